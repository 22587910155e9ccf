// Lines per second through ZolmarenLog against plain write(2) calls of the
// same bytes to a file of the same kind: the limit a log line can reach. Then
// (alone with --flood) the day file's growth under a hostile host: a share
// manager on loopback, as the application runs it, while one process
// connects, sends junk and closes 880 times a second and sends 20,000 frames
// on one connection it never claims; without the log's limits, with them, and
// with them once the day file holds its 64 MiB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "log/ZolmarenLog.h"
#include "network/Packet.h"
#include "platform/SystemLog.h"
#include "share/ShareManager.h"

using namespace ZolmarenScreen;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kFloodSeconds = 20;
constexpr int kJunkPerSecond = 880;
constexpr int kFrames = 20000;

int Throughput() {
  constexpr int kLines = 200000;
  char pattern[] = "/tmp/zm-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  // The system log costs the same for both; it is measured apart below.
  Platform::SetSystemLogSinkForTesting([](std::string_view) {});
  // Every line of one site is written here: the cost of a line that is kept.
  LogDetail::SetLogLimitsForTesting({.linesPerSecond = 0, .dayFileBytes = 0});

  const std::string name = "Desk";
  ZolmarenLog("[Zolmaren Screen][Bench] warm-up");
  auto start = SteadyClock::now();
  for (int i = 0; i < kLines; ++i) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Bench] frame sent index=%d name=%@ bytes=%u", i, name, 123456u);
  }
  const double logSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();

  // With the limits, all but ten lines a second of that site are left out.
  LogDetail::SetLogLimitsForTesting({});
  start = SteadyClock::now();
  for (int i = 0; i < kLines; ++i) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Bench] frame left out index=%d name=%@ bytes=%u", i, name, 123456u);
  }
  const double leftOutSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();

  const std::string line = "[16/12 12:00:00] [Zolmaren Screen][ShareScreen][Bench] frame sent index=100000 name=Desk bytes=123456\n";
  int fd = open((dir + "/raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  start = SteadyClock::now();
  for (int i = 0; i < kLines; ++i) {
    if (write(fd, line.data(), line.size()) < 0) return 1;
  }
  const double rawSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  close(fd);

  Platform::SetSystemLogSinkForTesting({});
  constexpr int kSyslogLines = 20000;
  start = SteadyClock::now();
  for (int i = 0; i < kSyslogLines; ++i) Platform::WriteSystemLog(line);
  const double syslogSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();

  std::printf("log lines/s (file, system log apart): %.0f\n", kLines / logSeconds);
  std::printf("write(2) lines/s (limit):            %.0f\n", kLines / rawSeconds);
  std::printf("ratio ZolmarenLog / write(2):        %.2f\n", rawSeconds / logSeconds);
  std::printf("lines/s of one site, left out:       %.0f\n", kLines / leftOutSeconds);
  std::printf("system log lines/s:                   %.0f\n", kSyslogLines / syslogSeconds);
  std::filesystem::remove_all(dir);
  return 0;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += size_t(sent);
  }
  return true;
}

// What the application's listener writes for each failed connection.
class AppLikeListener : public Share::ShareManagerListener {
 public:
  void OnNetworkConnectionError(const Share::NetworkEndpoint& endpoint, const std::string& message) override {
    ZolmarenLog("[Zolmaren Screen][Network] TCP connection error endpoint=%@ message=%@; network service remains ready",
                endpoint.address + ":" + std::to_string(endpoint.port), message);
  }
};

uint64_t FolderBytes(const std::filesystem::path& folder) {
  uint64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) bytes += entry.file_size(error);
  return bytes;
}

// One flood against a share manager of this process, with the log's limits
// as `mode` says ("none", "limits", "full"); prints the day file's growth.
int FloodChild(const std::string& mode, const char* resultFile) {
  char pattern[] = "/tmp/zm-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  // journald is no part of this; it limits itself.
  Platform::SetSystemLogSinkForTesting([](std::string_view) {});
  if (mode == "none") LogDetail::SetLogLimitsForTesting({.linesPerSecond = 0, .dayFileBytes = 0});
  const auto folder = *ZolmarenLogDirectoryURL();
  if (mode == "full") {
    std::filesystem::create_directories(folder);
    const time_t now = time(nullptr);
    const auto file = folder / LogDetail::DayFileName(*LogDetail::DayText(now));
    std::ofstream(file).close();
    std::filesystem::resize_file(file, 64u << 20);  // sparse: it takes no disk
  }

  auto listener = std::make_shared<AppLikeListener>();
  Share::ShareManager manager;
  manager.SetListener(listener);
  Share::NetworkStartupConfig config;
  config.localId = "bench-device";
  if (!manager.InitializeNetwork(config)) return 1;
  const uint16_t port = manager.LocalTcpPort();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t before = FolderBytes(folder);

  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::seconds(kFloodSeconds);
  std::atomic<int> junkSent{0}, framesSent{0};
  std::thread junk([&] {
    const std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF, 0xFF, 'J', 'U', 'N', 'K'};
    for (int i = 0; SteadyClock::now() < end; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1000000 / kJunkPerSecond));
      int fd = Bench::ConnectLoopback(port);
      if (fd < 0) continue;
      if (SendAll(fd, bytes)) ++junkSent;
      close(fd);
    }
  });
  std::thread frames([&] {
    int fd = Bench::ConnectLoopback(port);
    if (fd < 0) return;
    const auto frame = Network::RawPacket(Network::kImageFramePacketType, std::vector<uint8_t>(32, 0x5A)).Serialize();
    for (int i = 0; i < kFrames; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * kFloodSeconds * 1000000 / kFrames));
      if (!SendAll(fd, frame)) break;
      ++framesSent;
    }
    std::this_thread::sleep_until(end);
    close(fd);
  });
  junk.join();
  frames.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const uint64_t grown = FolderBytes(folder) - before;
  manager.UninitializeNetwork();
  std::printf("%-22s %12.0f %14.1f %12d %8d\n",
              mode == "none" ? "no limits" : mode == "limits" ? "limits" : "limits, file at 64 MiB",
              double(grown) / seconds * 60.0, double(grown) / seconds * 86400.0 / 1e6, junkSent.load(),
              framesSent.load());
  std::fflush(stdout);
  std::ofstream(resultFile) << double(grown) / seconds * 60.0;
  std::filesystem::remove_all(dir);
  return 0;
}

int Flood(const char* self) {
  std::printf("\nDay file growth while a host connects, sends junk and closes %d times a second and sends %d frames "
              "on one unclaimed connection, %d s each\n",
              kJunkPerSecond, kFrames, kFloodSeconds);
  std::printf("%-22s %12s %14s %12s %8s\n", "", "bytes/min", "MB/day", "junk conns", "frames");
  std::fflush(stdout);
  std::string resultFile = std::filesystem::temp_directory_path() / ("zm-bench-flood-" + std::to_string(getpid()));
  std::vector<double> perMinute;
  for (const char* mode : {"none", "limits", "full"}) {
    char* arguments[] = {const_cast<char*>(self), const_cast<char*>("--flood-child"), const_cast<char*>(mode),
                         resultFile.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self, nullptr, nullptr, arguments, environ) != 0) return 1;
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    double value = 0;
    std::ifstream(resultFile) >> value;
    perMinute.push_back(value);
  }
  std::filesystem::remove(resultFile);
  std::printf("ratio without / with limits: %.0f; once the file is full: %.0f\n", perMinute[0] / perMinute[1],
              perMinute[0] / std::max(perMinute[2], 1.0));
  std::printf("target: at most 10 lines a second from a site plus one count a second; at most 64 MiB a day, then "
              "only the counts\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--flood-child") == 0) return FloodChild(argv[2], argv[3]);
  if (argc == 2 && std::strcmp(argv[1], "--flood") == 0) return Flood(argv[0]);
  const int result = Throughput();
  return Flood(argv[0]) || result;
}
