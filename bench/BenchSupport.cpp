#include "bench/BenchSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace ZolmarenScreen::Bench {

volatile sig_atomic_t gBenchStop = 0;

bool EnterTwoInstanceBench() {
  if (geteuid() != 0) {
    std::printf("needs root for the namespaces and Xorg\n");
    return false;
  }
  unsetenv("DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, [](int) { gBenchStop = 1; });
  signal(SIGTERM, [](int) { gBenchStop = 1; });
  return true;
}

pid_t Spawn(const std::vector<std::string>& args, const char* stderrFile) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile != nullptr ? stderrFile : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

pid_t StartXvfb(std::string* display, int firstNumber, const std::string& size) {
  int number = firstNumber + int(getpid() % 300);
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
    ++number;
  }
  *display = ":" + std::to_string(number);
  const pid_t pid = Spawn({"Xvfb", *display, "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"});
  if (pid < 0) return -1;
  const std::string probe = "xdpyinfo -display " + *display + " >/dev/null 2>&1";
  for (int i = 0; i < 100; ++i) {
    if (std::system(probe.c_str()) == 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Stop(pid);
  return -1;
}

double CpuSeconds(const rusage& usage) {
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(port);
  target.sin6_addr = in6addr_loopback;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

std::string LoadAverage(bool allThree) {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  if (allThree) {
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  } else {
    std::snprintf(text, sizeof text, "%.1f", load[0]);
  }
  return text;
}

BusyLoad::BusyLoad(int count) {
  for (int i = 0; i < count; ++i) {
    const pid_t pid = Spawn({"sh", "-c", "while :; do :; done"});
    if (pid > 0) pids_.push_back(pid);
  }
}

BusyLoad::~BusyLoad() {
  for (const pid_t pid : pids_) Stop(pid);
}

}  // namespace ZolmarenScreen::Bench
