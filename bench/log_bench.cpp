// Lines per second through ZolmarenLog against plain write(2) calls of the
// same bytes to a file of the same kind: the limit a log line can reach.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/ZolmarenLog.h"
#include "platform/SystemLog.h"

using namespace ZolmarenScreen;

int main() {
  constexpr int kLines = 200000;
  char pattern[] = "/tmp/zm-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  // The system log costs the same for both; it is measured apart below.
  Platform::SetSystemLogSinkForTesting([](std::string_view) {});

  const std::string name = "Desk";
  ZolmarenLog("[Zolmaren Screen][Bench] warm-up");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Bench] frame sent index=%d name=%@ bytes=%u", i, name, 123456u);
  }
  const double logSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::string line = "[16/12 12:00:00] [Zolmaren Screen][ShareScreen][Bench] frame sent index=100000 name=Desk bytes=123456\n";
  int fd = open((dir + "/raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    if (write(fd, line.data(), line.size()) < 0) return 1;
  }
  const double rawSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);

  Platform::SetSystemLogSinkForTesting({});
  constexpr int kSyslogLines = 20000;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSyslogLines; ++i) Platform::WriteSystemLog(line);
  const double syslogSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("log lines/s (file, system log apart): %.0f\n", kLines / logSeconds);
  std::printf("write(2) lines/s (limit):            %.0f\n", kLines / rawSeconds);
  std::printf("ratio ZolmarenLog / write(2):        %.2f\n", rawSeconds / logSeconds);
  std::printf("system log lines/s:                   %.0f\n", kSyslogLines / syslogSeconds);
  std::filesystem::remove_all(dir);
  return 0;
}
