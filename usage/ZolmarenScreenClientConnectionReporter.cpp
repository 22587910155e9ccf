/*
 * Keeps connection events in an outbox, held in memory and mirrored to user defaults, and posts
 * them one at a time, oldest first. Report adds an event and saves it, SendNext saves again and
 * starts a request, and Complete removes the event, sets it aside or schedules a retry. The public
 * methods hand their work to one serial queue, so the fields of Impl need no lock. A generation
 * number, raised by Start and Stop, lets callbacks of an earlier run be recognised and ignored.
 */
#include "usage/ZolmarenScreenClientConnectionReporter.h"

#include <map>
#include <set>

#include "log/ZolmarenLog.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "usage/UsageReporterQueue.h"

namespace ZolmarenScreen {

using UsageDetail::AfterDelayWeakly;
using UsageDetail::Outcome;
using UsageDetail::PostWeakly;

namespace {

// The stored metric becomes part of the request path, so Load accepts just the four names that
// ZolmarenScreenClientMetricForOSType can return. A platform added there must be added here too,
// or its events are lost at the next launch.
bool IsClientMetric(const std::string& metric) {
  return metric == "win-client" || metric == "mac-client" || metric == "ios-client" || metric == "android-client";
}

// Wall-clock time, because the value is stored and compared with values from other launches.
int64_t WallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Platform::WallNow().time_since_epoch()).count();
}

}  // namespace

struct ZolmarenScreenClientConnectionReporter::Impl : std::enable_shared_from_this<Impl> {
  struct Entry {
    std::string metric;
    int attempts = 0;
    int64_t queued = 0;  // wall-clock milliseconds; 0 for events from before the field existed
  };

  Impl(Platform::UserDefaults& defaults, UsageSessionConfiguration configuration, UsageReporterEnvironment environment)
      : defaults(defaults), baseURL(std::move(configuration.baseURL)), environment(std::move(environment)) {
    // Runs before the session exists, so nothing can be sent from a half-loaded outbox.
    Load();
    session = Platform::HttpSession::Create(UsageDetail::RefusingRedirectsSession(std::move(configuration.http)));
  }

  ~Impl() {
    // The session goes first: its worker ends, and no completion is left.
    session.reset();
  }

  // All of the below runs on the queue.

  void Load() {
    const auto stored = defaults.Dictionary(kClientReportsDefaultsKey);
    if (!stored) return;
    for (const auto& [id, value] : stored->items()) {
      // A malformed entry is skipped on its own. It also disappears from the defaults at the next
      // WriteOutbox, which rewrites the dictionary from `pending`.
      if (!ZMScreenIsUUIDv4(id) || !value.is_object()) continue;
      const auto metric = value.find("metric");
      if (metric == value.end() || !metric->is_string() || !IsClientMetric(metric->get<std::string>())) continue;
      Entry entry;
      entry.metric = metric->get<std::string>();
      const auto attempts = value.find("attempts");
      if (attempts != value.end() && attempts->is_number()) {
        // Brings the count into the range Complete writes: a stored 12 becomes 7, a stored -1
        // becomes 0.
        entry.attempts = static_cast<int>(std::clamp(attempts->get<double>(), 0.0, 7.0));
      }
      const auto queued = value.find("queued");
      // Without the field `queued` stays 0, which sorts before freshly stamped events, so such
      // entries are sent first.
      if (queued != value.end() && queued->is_number_integer()) entry.queued = queued->get<int64_t>();
      pending.emplace(id, entry);
    }
  }

  bool WriteOutbox() {
    nlohmann::json outbox = nlohmann::json::object();
    for (const auto& [id, entry] : pending) {
      outbox[id] = {{"metric", entry.metric}, {"attempts", entry.attempts}, {"queued", entry.queued}};
    }
    defaults.Set(kClientReportsDefaultsKey, std::move(outbox));
    // False means the save is not confirmed; the events themselves are still in `pending`.
    return UsageDetail::Synchronize(*this, kClientReportsDefaultsKey);
  }

  // The oldest event first, so that a long outbox drains in order.
  std::map<std::string, Entry>::iterator Oldest(bool skipRejected) {
    auto best = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      // Sending skips refused events; trimming the outbox does not, so a refused event can be
      // dropped to make room.
      if (skipRejected && rejected.contains(it->first)) continue;
      // The strict comparison lets the first in map order win a tie, that is, the smaller
      // identifier.
      if (best == pending.end() || it->second.queued < best->second.queued) best = it;
    }
    return best;
  }

  void Start() {
    if (running) return;
    running = true;
    ++generation;
    rejected.clear();
    SendNext();
  }

  void Stop() {
    running = false;
    // A completion or timer already on its way carries the old number and returns without touching
    // anything.
    ++generation;
    // The timer of a stopped run no longer clears this flag, so it has to be cleared here.
    waitingForRetry = false;
    if (task) task->Cancel();
    task.reset();
  }

  void Report(const std::optional<std::string>& metric, uint32_t osType) {
    // An event reported before Start or after Stop is discarded, not queued.
    if (!running) return;
    if (!metric) {
      ZolmarenLog("[Zolmaren Screen][Usage] client POST skipped reason=unknown-platform osType=%u", osType);
      return;
    }
    const std::string id = ZMScreenNewEventIdentifier();
    // Added before the trimming below: with 100 events waiting, this is the 101st and the oldest
    // one goes.
    pending[id] = Entry{*metric, 0, WallMilliseconds()};
    // A server that rejects forever must not make the outbox grow without end.
    while (pending.size() > kClientReportsOutboxLimit) {
      auto oldest = Oldest(false);
      ZolmarenLog("[Zolmaren Screen][Usage] client outbox full; dropped oldest metric=%@ id=%@ limit=%zu",
                  oldest->second.metric, oldest->first, kClientReportsOutboxLimit);
      // Comes before the erase from `pending`, which destroys the key that `oldest` refers to.
      rejected.erase(oldest->first);
      pending.erase(oldest);
    }
    if (!WriteOutbox()) {
      ZolmarenLog("[Zolmaren Screen][Usage] client event could not be saved; retained for retry metric=%@ id=%@",
                  *metric, id);
    }
    // Called even when the save failed, since SendNext saves again before it sends.
    SendNext();
  }

  void SendNext() {
    // Keeps to one request at a time. Giving up here loses nothing: Complete or the retry timer
    // calls again later.
    if (!running || task || waitingForRetry || !session) return;
    auto next = Oldest(true);
    if (next == pending.end()) return;
    const std::string id = next->first;
    // Copies, because Report may drop the entry from `pending` while its request is in flight.
    const Entry sent = next->second;
    // Nothing leaves before the outbox is saved, so an event whose request is cut short is found
    // at the next launch under the same identifier.
    if (!WriteOutbox()) {
      ZolmarenLog("[Zolmaren Screen][Usage] client outbox could not be saved; retrying in 5s");
      ScheduleRetryAfter(5);
      return;
    }
    const nlohmann::json body = {{"count", 1}, {"eventId", id}};
    ZolmarenLog("[Zolmaren Screen][Usage] sending client metric=%@ id=%@", sent.metric, id);
    // A weak pointer, so that a request in flight does not keep the reporter alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    const uint64_t sentGeneration = generation;
    task = session->Start(UsageDetail::UsageRequest(baseURL, sent.metric, body.dump()),
                          [weak, id, sent, sentGeneration](Platform::HttpResult result) {
                            auto self = weak.lock();
                            if (!self) return;
                            // Moves the result over to the reporter's queue, where `pending` and
                            // `task` may be touched.
                            PostWeakly<Impl>(self, [id, sent, sentGeneration, result = std::move(result)](Impl& impl) {
                              impl.Complete(id, sent, sentGeneration, result);
                            });
                          });
  }

  void Complete(const std::string& id, const Entry& sent, uint64_t sentGeneration, const Platform::HttpResult& result) {
    // A late completion must not go on to reset `task`, which could belong to a newer run.
    if (!running || sentGeneration != generation) return;
    // Must come before SendNext, which does nothing while `task` is set.
    task.reset();
    const long status = UsageDetail::StatusOf(result);
    switch (UsageDetail::ClassifyOutcome(result)) {
      case Outcome::Success:
        pending.erase(id);
        // The result is not needed: if the removal is not saved, the event is sent again at a
        // later launch under the same identifier.
        WriteOutbox();
        ZolmarenLog("[Zolmaren Screen][Usage] recorded client metric=%@ id=%@ status=%ld", sent.metric, id, status);
        SendNext();
        return;
      case Outcome::Rejected:
        // Kept for the next launch, not sent again in this run.
        rejected.insert(id);
        WriteOutbox();
        ZolmarenLog("[Zolmaren Screen][Usage] client failed metric=%@ id=%@ status=%ld error=%@ retry=%@ delay=%.0fs",
                    sent.metric, id, status, UsageDetail::ErrorTextOf(result), "next-launch", 0.0);
        // A refusal holds back just this event; the next one goes out at once.
        SendNext();
        return;
      case Outcome::Retryable: {
        // The count starts from the copy taken at sending: 0 becomes 1 and waits 5 s, 3 becomes 4
        // and waits 40 s, unless Retry-After asks for more.
        const int attempts = std::min(sent.attempts + 1, 7);
        // An event the outbox dropped meanwhile stays dropped.
        if (auto found = pending.find(id); found != pending.end()) found->second.attempts = attempts;
        WriteOutbox();
        const double delay = UsageDetail::RetryDelaySeconds(attempts, UsageDetail::RetryAfterSeconds(result));
        ZolmarenLog("[Zolmaren Screen][Usage] client failed metric=%@ id=%@ status=%ld error=%@ retry=%@ delay=%.0fs",
                    sent.metric, id, status, UsageDetail::ErrorTextOf(result), "YES", delay);
        // The wait holds back the whole outbox, not just this event; new events are saved
        // meanwhile but not sent.
        ScheduleRetryAfter(delay);
        return;
      }
    }
  }

  void ScheduleRetryAfter(double seconds) {
    waitingForRetry = true;
    const uint64_t scheduledGeneration = generation;
    AfterDelayWeakly<Impl>(shared_from_this(), seconds, [scheduledGeneration](Impl& impl) {
      // A timer left from an earlier run must not cut short a wait of the present one.
      if (!impl.running || impl.generation != scheduledGeneration) return;
      impl.waitingForRetry = false;
      impl.SendNext();
    });
  }

  Platform::UserDefaults& defaults;
  const std::string baseURL;
  UsageReporterEnvironment environment;
  bool running = false;
  bool closed = false;  // the handle is gone
  bool waitingForRetry = false;
  std::map<std::string, Entry> pending;
  // Kept in memory only, which is why refused events get another try in the next process.
  std::set<std::string> rejected;
  // Non-null exactly while a request of the current run awaits its completion on the queue.
  std::shared_ptr<Platform::HttpTask> task;
  uint64_t generation = 0;
  Platform::SerialQueue queue{std::string(Platform::BundleInfo::kIdentifier) + ".client-reporter",
                              Platform::QueuePriority::Utility};
  std::unique_ptr<Platform::HttpSession> session;
};

ZolmarenScreenClientConnectionReporter::ZolmarenScreenClientConnectionReporter()
    : ZolmarenScreenClientConnectionReporter(Platform::UserDefaults::Standard(), UsageSessionConfiguration{}) {}

ZolmarenScreenClientConnectionReporter::ZolmarenScreenClientConnectionReporter(
    Platform::UserDefaults& defaults, UsageSessionConfiguration configuration, UsageReporterEnvironment environment)
    : impl_(std::make_shared<Impl>(defaults, std::move(configuration), std::move(environment))) {}

ZolmarenScreenClientConnectionReporter::~ZolmarenScreenClientConnectionReporter() { UsageDetail::CloseAndRelease(impl_); }

void ZolmarenScreenClientConnectionReporter::Start() {
  PostWeakly<Impl>(impl_, [](Impl& impl) { impl.Start(); });
}

void ZolmarenScreenClientConnectionReporter::Stop() {
  PostWeakly<Impl>(impl_, [](Impl& impl) { impl.Stop(); });
}

void ZolmarenScreenClientConnectionReporter::ReportSuccessfulConnectionToOSType(uint32_t osType) {
  // The metric is taken on the caller's thread.
  auto metric = ZolmarenScreenClientMetricForOSType(osType);
  // `osType` travels along just for the log line Report writes when there is no metric.
  PostWeakly<Impl>(impl_, [metric, osType](Impl& impl) { impl.Report(metric, osType); });
}

// An empty task on the serial queue returns after the work ahead of it; a request still in flight
// is not waited for.
void ZolmarenScreenClientConnectionReporter::Flush() { impl_->queue.Sync([] {}); }

}  // namespace ZolmarenScreen
