// HTTPS sessions on libcurl: one multi handle and one worker thread per
// session. Requests, cancels and the end of the session reach the worker
// through a locked list and a wake-up of its poll.

#include <curl/curl.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "log/ZolmarenLog.h"
#include "platform/HttpClient.h"

namespace ZolmarenScreen::Platform {

// Carries each request from the caller's thread to a session's worker and its result back to a
// completion. HttpSession::Create builds a SessionState shared by the CurlSession and its worker;
// Start files a Transfer there, and Run configures it, drives it and takes it out again. While
// libcurl works, the Transfer callbacks collect headers and body, which Finish turns into a result
// and Deliver hands over. The header lookup ignores case and returns the first match. Once a
// session is invalidated, Start refuses new requests, and the worker ends when nothing is left
// running.
std::optional<std::string> HttpResponse::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

namespace {

// A response body larger than this is cut: the system only ever reads small
// answers, and a server must not make it hold an unbounded one.
constexpr size_t kMaxBodyBytes = 1 << 20;
// Header lines beyond this count are dropped while the transfer goes on.
constexpr size_t kMaxHeaderCount = 200;

// Session workers still running. A session let go from its own completion
// leaves its worker to end by itself; the process must not run the TLS
// library's exit clean-up under a worker that still holds its locks, so exit
// waits a moment for them.
struct Workers {
  // Guards running; ended is signalled after each decrement.
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

Workers& LiveWorkers() {
  static Workers workers;
  return workers;
}

// The predicate is tested before waiting, so exit is not delayed when no worker runs. After two
// seconds the wait gives up and exit goes on regardless.
void WaitForWorkersAtExit() {
  Workers& workers = LiveWorkers();
  std::unique_lock lock(workers.mutex);
  workers.ended.wait_for(lock, std::chrono::seconds(2), [&] { return workers.running == 0; });
}

// The static initialiser runs once even when several threads arrive together. Its outcome is kept,
// so after a failure each later session creation fails too.
bool GlobalInit() {
  static const bool ok = [] {
    LiveWorkers();  // made first, so it outlives the handler below
    const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    // Registered after the libraries' own exit handlers, so it runs first.
    std::atexit(WaitForWorkersAtExit);
    return initialised;
  }();
  return ok;
}

// Strips white space at both ends, including the line break libcurl leaves on header lines: "
// text/html\r\n" becomes "text/html". Text of white space alone gives an empty string.
std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// One request with its libcurl handle and the answer collected so far. libcurl keeps raw pointers
// to this object and to errorBuffer, so it must stay at one address; it is therefore held by
// unique_ptr, and moving the pointer between containers is harmless. The easy handle must be out
// of the multi handle before the destructor frees it.
struct Transfer {
  uint64_t id = 0;
  HttpRequest request;
  HttpCompletion completion;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpResponse response;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (headerList) curl_slist_free_all(headerList);
    if (easy) curl_easy_cleanup(easy);
  }

  // libcurl calls this once per header line. The full length is returned even for lines that are
  // not stored, because any other count would abort the transfer. The blank line closing the
  // headers has no colon and is skipped.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim answer): only the last one counts.
      transfer->response.headers.clear();
      return length;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return length;
    if (transfer->response.headers.size() < kMaxHeaderCount) {
      transfer->response.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return length;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // With 1,048,000 bytes held, room is 576, so a 16,384-byte chunk adds 576 bytes. The full
    // length is still reported as taken, so an oversized answer ends as a normal, shortened
    // response and not as a write error.
    const size_t room = kMaxBodyBytes - std::min(kMaxBodyBytes, transfer->response.body.size());
    transfer->response.body.append(data, std::min(room, length));
    return length;
  }
};

// State shared by the session object, its tasks and the worker. The mutex guards both lists, the
// two flags and nextId; configuration and multi are set before the worker starts and are read
// without it. invalidated stops new requests, and cancelAll also ends those already accepted.
struct SessionState : std::enable_shared_from_this<SessionState> {
  HttpSessionConfiguration configuration;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> toAdd;
  std::vector<uint64_t> toCancel;
  bool invalidated = false;
  bool cancelAll = false;
  uint64_t nextId = 1;
  std::thread::id workerId;

  ~SessionState() {
    if (multi) curl_multi_cleanup(multi);
  }

  void Wake() { curl_multi_wakeup(multi); }

  // Hands the result to the configured deliver function, or runs the completion directly on the
  // calling thread. Call it without holding the mutex: a completion may start or cancel requests,
  // which takes the same lock.
  void Deliver(HttpCompletion completion, HttpResult result) {
    if (!completion) return;
    if (configuration.deliver) {
      configuration.deliver([completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
      });
    } else {
      completion(std::move(result));
    }
  }

  // Builds the easy handle for one transfer. On false there is no handle, and the caller must
  // report the failure.
  bool Configure(Transfer& transfer) {
    CURL* easy = curl_easy_init();
    if (!easy) return false;
    transfer.easy = easy;
    const HttpRequest& request = transfer.request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    // Keeps libcurl from using signals for timeouts, which would be unsound with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // HTTPS only, redirects included, with the peer's certificate and name checked.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (configuration.trustedCertificates) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, configuration.trustedCertificates->c_str());
      // Clears the default certificate directory, so that only the named file decides whom to
      // trust.
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    // Loopback never goes through a proxy.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // The cookie engine stays off: no cookie file or jar is ever named.
    const auto timeout = request.timeout.value_or(configuration.requestTimeout);
    // Rounds up to whole seconds, with a minimum of one: 1500 ms gives 2, and 0 gives 1. Together
    // with the limit of one byte per second this acts as an idle timeout, while the resource
    // timeout below bounds the whole transfer.
    const long idleSeconds = std::max<long>(1, static_cast<long>((timeout.count() + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::min<int64_t>(configuration.resourceTimeout.count(), INT32_MAX)));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, configuration.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      const std::string& body = request.body ? *request.body : std::string();
      // The size goes first: without it libcurl would measure the body as a C string and stop at a
      // zero byte. The copying option is needed because body may be a temporary that ends with
      // this block.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      // Replaces only the method word. With a body, libcurl uses its POST handling to send it
      // under that word.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
      }
    }
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
    }
    // Small bodies go at once, without waiting for a "100 Continue".
    transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    return true;
  }

  static HttpResult CancelledResult() {
    HttpResult result;
    result.error = "cancelled";
    result.cancelled = true;
    return result;
  }

  // Any completed HTTP exchange counts as a response, so a 404 arrives with its status and body,
  // not as an error. For a failed transfer the partial response is dropped and libcurl's detailed
  // message is preferred over the general text for the code.
  void Finish(std::unique_ptr<Transfer> transfer, CURLcode code) {
    HttpResult result;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && status > 0) {
      transfer->response.status = status;
      char* url = nullptr;
      if (curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
        transfer->response.url = url;
      }
      result.response = std::move(transfer->response);
    } else {
      result.error = transfer->errorBuffer[0] ? std::string(transfer->errorBuffer)
                                              : std::string(curl_easy_strerror(code));
    }
    Deliver(std::move(transfer->completion), std::move(result));
  }

  void Run() {
    pthread_setname_np(pthread_self(), "zm-http");
    // Touched by the worker alone, so it needs no lock.
    std::map<uint64_t, std::unique_ptr<Transfer>> running;
    while (true) {
      std::vector<std::unique_ptr<Transfer>> adds;
      std::vector<uint64_t> cancels;
      bool cancelEverything = false;
      bool ending = false;
      {
        // Lists and flags are taken in one locked step, and the work on them happens after the
        // lock is released, so callers are not held up by network activity or completions.
        std::lock_guard lock(mutex);
        adds.swap(toAdd);
        cancels.swap(toCancel);
        cancelEverything = cancelAll;
        ending = invalidated;
      }
      // Additions come before cancels: a request started and cancelled between two passes must
      // already be in running for its cancel to find it.
      for (auto& transfer : adds) {
        if (cancelEverything) {
          Deliver(std::move(transfer->completion), CancelledResult());
          continue;
        }
        if (!Configure(*transfer) || curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
          ZolmarenLog("[Zolmaren Screen][Network] HTTP request could not be started url=%@", transfer->request.url);
          HttpResult result;
          result.error = "the request could not be started";
          Deliver(std::move(transfer->completion), std::move(result));
          continue;
        }
        const uint64_t id = transfer->id;
        running.emplace(id, std::move(transfer));
      }
      if (cancelEverything) {
        // An id may now be listed twice; the second lookup finds nothing and is skipped, as is a
        // cancel for a request that has already finished.
        for (auto& [id, transfer] : running) cancels.push_back(id);
      }
      for (uint64_t id : cancels) {
        auto found = running.find(id);
        if (found == running.end()) continue;
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        running.erase(found);
        curl_multi_remove_handle(multi, transfer->easy);
        Deliver(std::move(transfer->completion), CancelledResult());
      }
      int stillRunning = 0;
      curl_multi_perform(multi, &stillRunning);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
        // The result is copied first because the message is no longer valid once its handle is
        // removed from the multi handle.
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi, message->easy_handle);
        if (!raw) continue;
        auto found = running.find(raw->id);
        if (found == running.end()) continue;
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        running.erase(found);
        Finish(std::move(transfer), code);
      }
      // An invalidated session ends only after its accepted requests have left running.
      if (ending && running.empty()) {
        std::lock_guard lock(mutex);
        if (toAdd.empty()) break;
        continue;
      }
      // Sleeps until there is socket activity, a libcurl timer, a wake-up or one second has
      // passed. A wake-up sent before this call is not lost: it makes the next poll return at
      // once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

// A caller's handle on one request. The weak pointer keeps a forgotten task from holding the
// session alive. Cancel only queues the id, so a request that finishes first still delivers its
// ordinary result.
class CurlTask final : public HttpTask {
 public:
  CurlTask(std::weak_ptr<SessionState> session, uint64_t id) : session_(std::move(session)), id_(id) {}
  void Cancel() override {
    auto session = session_.lock();
    if (!session) return;
    {
      std::lock_guard lock(session->mutex);
      session->toCancel.push_back(id_);
    }
    session->Wake();
  }

 private:
  std::weak_ptr<SessionState> session_;
  uint64_t id_;
};

class CurlSession final : public HttpSession {
 public:
  // The worker is counted before its thread exists, so the exit wait cannot miss one that is just
  // starting. If the thread cannot be created, the count is taken back and the exception passed
  // on.
  explicit CurlSession(std::shared_ptr<SessionState> state) : state_(std::move(state)) {
    {
      std::lock_guard lock(LiveWorkers().mutex);
      ++LiveWorkers().running;
    }
    auto ended = [] {
      Workers& workers = LiveWorkers();
      std::lock_guard lock(workers.mutex);
      --workers.running;
      workers.ended.notify_all();
    };
    try {
      thread_ = std::thread([state = state_, ended]() mutable {
        state->Run();
        // The session's transfers and handles go here when this is the last
        // holder, before the worker counts as ended.
        state.reset();
        ended();
      });
    } catch (...) {
      ended();
      throw;
    }
  }

  // Unless FinishTasksAndInvalidate was called earlier, dropping the session cancels its requests.
  // The join then waits until their completions have run or been handed to deliver, so the caller
  // must not hold a lock that those completions need. A detached worker keeps the state alive
  // through its own shared pointer.
  ~CurlSession() override {
    bool finishing = false;
    {
      std::lock_guard lock(state_->mutex);
      finishing = state_->invalidated && !state_->cancelAll;
      if (!finishing) {
        state_->invalidated = true;
        state_->cancelAll = true;
      }
    }
    state_->Wake();
    // Running requests of a finishing session end by themselves; a session
    // dropped from its own completion cannot wait for its worker either.
    if (finishing || std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // Queues the request and returns without waiting for it. Ids start at 1, which leaves 0 free to
  // mean that the session refused.
  std::shared_ptr<HttpTask> Start(HttpRequest request, HttpCompletion completion) override {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    uint64_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->invalidated) {
        id = state_->nextId++;
        transfer->id = id;
        state_->toAdd.push_back(std::move(transfer));
      }
    }
    // On refusal the transfer was not moved away, so its completion is still here to be told,
    // after the lock is released. The returned task has no session, and cancelling it does
    // nothing.
    if (id == 0) {
      HttpResult result;
      result.error = "the session is no longer valid";
      state_->Deliver(std::move(transfer->completion), std::move(result));
      return std::make_shared<CurlTask>(std::weak_ptr<SessionState>(), 0);
    }
    state_->Wake();
    return std::make_shared<CurlTask>(state_, id);
  }

  // Requests still queued or running finish with a cancelled result, delivered from the worker.
  void InvalidateAndCancel() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->invalidated = true;
      state_->cancelAll = true;
    }
    state_->Wake();
  }

  // Accepted requests run on to their own end. A later InvalidateAndCancel can still cut them
  // short.
  void FinishTasksAndInvalidate() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->invalidated = true;
    }
    state_->Wake();
  }

 private:
  std::shared_ptr<SessionState> state_;
  std::thread thread_;
};

}  // namespace

// Returns null when libcurl or the multi handle cannot be set up, so callers must check. The state
// is filled in completely before the CurlSession constructor starts the worker that reads it.
std::unique_ptr<HttpSession> HttpSession::Create(HttpSessionConfiguration configuration) {
  if (!GlobalInit()) {
    ZolmarenLog("[Zolmaren Screen][Network] HTTP library could not be initialised");
    return nullptr;
  }
  auto state = std::make_shared<SessionState>();
  state->configuration = std::move(configuration);
  state->multi = curl_multi_init();
  if (!state->multi) {
    ZolmarenLog("[Zolmaren Screen][Network] HTTP session could not be created");
    return nullptr;
  }
  return std::make_unique<CurlSession>(std::move(state));
}

}  // namespace ZolmarenScreen::Platform
