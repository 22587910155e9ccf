#pragma once
// The usage tests' fixtures: self-signed certificates, a scripted HTTPS
// server on 127.0.0.1 (usage_test_server.py), a timer the test fires by hand,
// and the log lines the code under test wrote.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "tests/support/TestSupport.h"
#include "usage/UsageReporting.h"

namespace ZolmarenScreen::Testing {

inline constexpr auto kUsageWait = std::chrono::seconds(30);

// This folder in the source tree.
inline std::filesystem::path UsageTestFolder() { return SourcePath("tests/usage"); }

// A self-signed certificate for 127.0.0.1 with its key, made with openssl.
struct TestCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;

  static std::optional<TestCertificate> Make(const std::filesystem::path& folder, const std::string& name) {
    TestCertificate made{folder / (name + ".crt"), folder / (name + ".key")};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        made.key.string() + "' -out '" + made.certificate.string() + "' 2>/dev/null";
    if (RunCommand(command) != 0) return std::nullopt;
    return made;
  }
};

class UsageTestServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> Header(const std::string& name) const {
      for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
      }
      return std::nullopt;
    }
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  };

  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hold = false;
  };

  explicit UsageTestServer(const TestCertificate& certificate) {
    const auto script = UsageTestFolder() / "usage_test_server.py";
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl("/usr/bin/python3", "python3", script.c_str(), certificate.certificate.c_str(), certificate.key.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    if (pid_ < 0) return;
    reader_ = std::thread([this] { ReadEvents(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kUsageWait, [this] { return port_ != 0 || ended_; });
  }

  ~UsageTestServer() {
    if (input_ >= 0) close(input_);  // the server exits when its input ends
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) close(output_);
  }

  bool Started() {
    std::lock_guard lock(mutex_);
    return port_ != 0;
  }
  std::string BaseURL() {
    std::lock_guard lock(mutex_);
    return "https://127.0.0.1:" + std::to_string(port_);
  }

  void Push(const Response& response) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : response.headers) headers.push_back({name, value});
    Send({{"cmd", "push"}, {"status", response.status}, {"headers", headers}, {"hold", response.hold}});
  }
  void Release() { Send({{"cmd", "release"}}); }

  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t RequestCount() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = kUsageWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }
  // The number of requests seen, once at least `expected` were (the
  // server's report of a request may come after its answer).
  size_t Settled(size_t expected) {
    WaitForRequests(expected);
    return RequestCount();
  }
  bool WaitForTlsFailures(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kUsageWait, [&] { return tlsFailures_ >= count; });
  }
  bool WaitForDisconnects(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kUsageWait, [&] { return disconnects_ >= count; });
  }

 private:
  void Send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t wrote = write(input_, line.data() + done, line.size() - done);
      if (wrote <= 0) return;
      done += static_cast<size_t>(wrote);
    }
  }

  void ReadEvents() {
    std::string pending;
    char buffer[4096];
    while (true) {
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        const auto event = nlohmann::json::parse(pending.substr(0, newline), nullptr, false);
        pending.erase(0, newline + 1);
        if (event.is_discarded() || !event.is_object()) continue;
        std::lock_guard lock(mutex_);
        const std::string kind = event.value("event", "");
        if (kind == "port") {
          port_ = event.value("port", 0);
        } else if (kind == "request") {
          Request request;
          request.method = event.value("method", "");
          request.path = event.value("path", "");
          request.body = event.value("body", "");
          for (const auto& header : event["headers"]) {
            request.headers.emplace_back(header[0].get<std::string>(), header[1].get<std::string>());
          }
          requests_.push_back(std::move(request));
        } else if (kind == "disconnected") {
          ++disconnects_;
        } else if (kind == "tls-failed") {
          ++tlsFailures_;
        }
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int port_ = 0;
  bool ended_ = false;
  size_t disconnects_ = 0;
  size_t tlsFailures_ = 0;
  std::vector<Request> requests_;
};

// Delayed work the test fires by hand: each entry remembers its delay.
class ManualTimers {
 public:
  struct Entry {
    std::chrono::nanoseconds delay;
    std::function<void()> task;
  };

  std::function<void(std::chrono::nanoseconds, std::function<void()>)> Hook() {
    return [this](std::chrono::nanoseconds delay, std::function<void()> task) {
      std::lock_guard lock(mutex_);
      entries_.push_back({delay, std::move(task)});
      changed_.notify_all();
    };
  }

  size_t Count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Waits for an armed timer whose delay is `seconds` (within half a
  // second), takes the latest such out and returns it.
  std::optional<Entry> Take(double seconds) {
    std::unique_lock lock(mutex_);
    std::optional<Entry> taken;
    changed_.wait_for(lock, kUsageWait, [&] {
      // The latest one: an earlier timer of the same length was overtaken.
      auto found = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& entry) {
        return std::abs(std::chrono::duration<double>(entry.delay).count() - seconds) < 0.5;
      });
      if (found == entries_.rend()) return false;
      taken = std::move(*found);
      entries_.erase(std::next(found).base());
      return true;
    });
    return taken;
  }

  // The delays armed so far, in seconds, without taking them.
  std::vector<double> Delays() {
    std::lock_guard lock(mutex_);
    std::vector<double> delays;
    for (const auto& entry : entries_) delays.push_back(std::chrono::duration<double>(entry.delay).count());
    return delays;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    Platform::SetSystemLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    });
  }
  ~LogCapture() { Platform::SetSystemLogSinkForTesting(nullptr); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t CountContaining(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  // Waits until `count` lines contain `text`; returns the last of them.
  std::optional<std::string> WaitFor(const std::string& text, size_t count = 1) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> last;
    changed_.wait_for(lock, kUsageWait, [&] {
      size_t seen = 0;
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) {
          ++seen;
          if (seen == count) {
            last = line;
            return true;
          }
        }
      }
      return false;
    });
    return last;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A port on 127.0.0.1 where nothing listens.
inline int ClosedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A scratch home, a scripted server with a certificate the client trusts, a
// defaults file, hand-fired timers and the log.
class UsageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificate = TestCertificate::Make(dir.Path(), "server");
    ASSERT_TRUE(certificate) << "openssl could not make a certificate";
    server.emplace(*certificate);
    ASSERT_TRUE(server->Started());
    defaults = std::make_unique<Platform::UserDefaults>(dir / "defaults.json");
  }

  UsageSessionConfiguration Configuration() {
    UsageSessionConfiguration configuration;
    configuration.baseURL = server->BaseURL();
    configuration.http.trustedCertificates = certificate->certificate;
    return configuration;
  }

  UsageReporterEnvironment Environment() {
    UsageReporterEnvironment environment;
    environment.afterDelay = timers.Hook();
    return environment;
  }

  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  LogCapture log;
  ManualTimers timers;
  std::optional<TestCertificate> certificate;
  std::optional<UsageTestServer> server;
  std::unique_ptr<Platform::UserDefaults> defaults;
};

}  // namespace ZolmarenScreen::Testing
