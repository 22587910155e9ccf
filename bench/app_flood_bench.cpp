// The application on a LAN full of instances: host B of the private test link
// announces N peers that answer the discovery probe; the program itself runs
// on host A (its own X server, session bus and tray watcher) and a panel
// stand-in reads its menu over D-Bus (GetLayout) ten times a second.
// Figures, each next to its target:
//   menu read p50/p99/max during the flood (target p99 <= 250 ms),
//   the main thread's CPU after the first 10 s of the flood (<= 0.2 core),
//   memory growth over the idle instance (<= 50 MB),
//   SIGTERM to exit during the flood (<= 2 s),
//   after the flood ends (every announcement withdrawn and the responder
//   gone at once): until the menu lists no peer and the main thread is idle
//   again (<= 5 s).
// Baseline in the same run: the idle instance's menu read and main thread.
// Usage: zmb_app_flood [N] (256 by default). Needs root (namespaces).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/DiscoveryPeers.h"
#include "tests/e2e/TwoInstances.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;
using Host = Testing::AvahiTestLan::Host;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double Seconds(SteadyClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// User and system CPU seconds of one thread of a process (the main thread:
// its id is the process id).
double ThreadCpuSeconds(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (number == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

struct Read {
  double at = 0;     // seconds since the poller started
  double ms = 0;     // how long GetLayout took
  bool answered = false;
  std::string header;
};

// The panel stand-in: reads the menu for `seconds` into `out`.
std::unique_ptr<Testing::ChildProcess> StartPanel(const Testing::AppInstance& app, double seconds,
                                                  const std::filesystem::path& out) {
  const auto service = app.MenuService();
  if (!service) return nullptr;
  const std::string script = Testing::SourcePath("tests/app/tray_panel.py").string();
  return std::make_unique<Testing::ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", script, "poll", service->first, service->second,
                               std::to_string(seconds), out.string()},
      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + app.SessionBusAddress()});
}

std::vector<Read> Reads(const std::filesystem::path& file) {
  std::vector<Read> reads;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Read read;
    int answered = 0;
    fields >> read.at >> read.ms >> answered;
    read.answered = answered != 0;
    std::getline(fields >> std::ws, read.header);
    reads.push_back(read);
  }
  return reads;
}

struct Latency {
  size_t reads = 0;
  size_t unanswered = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Latency Summarise(const std::vector<Read>& reads, double from, double to) {
  std::vector<double> ms;
  Latency latency;
  for (const Read& read : reads) {
    if (read.at < from || read.at >= to) continue;
    ms.push_back(read.ms);
    latency.unanswered += read.answered ? 0 : 1;
  }
  latency.reads = ms.size();
  if (ms.empty()) return latency;
  std::sort(ms.begin(), ms.end());
  latency.p50 = ms[ms.size() / 2];
  latency.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  latency.max = ms.back();
  return latency;
}

// Waits until the newest read's header satisfies `done`; the time it took, or -1.
double WaitForHeader(const std::filesystem::path& file, const std::function<bool(const std::string&)>& done,
                     std::chrono::seconds timeout) {
  const auto start = SteadyClock::now();
  while (SteadyClock::now() - start < timeout) {
    const auto reads = Reads(file);
    if (!reads.empty() && reads.back().answered && done(reads.back().header)) return Seconds(SteadyClock::now() - start);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// The number of peers the header lists ("Found devices (N)"), else 0.
size_t Listed(const std::string& header) {
  static const std::string kPrefix = "Found devices (";
  return header.rfind(kPrefix, 0) == 0 ? std::strtoul(header.c_str() + kPrefix.size(), nullptr, 10) : 0;
}

// Ends every announcement at once (each publisher withdraws its service) and
// the responder; returns when they have all ended.
void EndFlood(std::vector<std::unique_ptr<Testing::ChildProcess>>& publishers, pid_t responder) {
  for (const auto& publisher : publishers) kill(publisher->Pid(), SIGTERM);
  kill(responder, SIGTERM);
  publishers.clear();
  waitpid(responder, nullptr, 0);
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  if (geteuid() != 0) {
    std::printf("app flood: skipped (the test link needs root)\n");
    return 0;
  }
  Testing::AvahiTestLan lan;
  if (!lan.Available()) {
    std::printf("app flood: skipped (no test link: ip, dbus-daemon and avahi-daemon are needed)\n");
    return 0;
  }
  Testing::TempDir dir;
  Testing::AppInstance app(lan, Testing::AppInstance::Options{});
  if (!app.Ready() || !app.Launch()) {
    std::printf("app flood: skipped (the instance did not start: X server, session bus or tray)\n");
    return 0;
  }

  // The idle instance: its menu read and its main thread, after it settled.
  std::this_thread::sleep_for(3s);
  const double idleRss = RssMiB(app.Pid());
  const double idleCpuStart = ThreadCpuSeconds(app.Pid(), app.Pid());
  auto panel = StartPanel(app, 5, dir / "idle");
  if (!panel) {
    std::printf("app flood: the instance has no menu on the session bus\n");
    return 1;
  }
  panel->Wait(60s);
  const double idleCores = (ThreadCpuSeconds(app.Pid(), app.Pid()) - idleCpuStart) / 5.0;
  const Latency idle = Summarise(Reads(dir / "idle"), 0, 1e9);

  // The flood: N peers answering the probe. The first 10 s are the arrival.
  constexpr double kFloodSeconds = 40;
  const pid_t responder = StartResponder(lan, Host::B, count);
  auto publishers = PublishPeers(lan, Host::B, count);
  const auto floodStart = SteadyClock::now();
  panel = StartPanel(app, kFloodSeconds, dir / "flood");
  double maxRss = idleRss;
  double cpuAt10 = -1;
  while (Seconds(SteadyClock::now() - floodStart) < kFloodSeconds) {
    maxRss = std::max(maxRss, RssMiB(app.Pid()));
    if (cpuAt10 < 0 && Seconds(SteadyClock::now() - floodStart) >= 10) cpuAt10 = ThreadCpuSeconds(app.Pid(), app.Pid());
    std::this_thread::sleep_for(250ms);
  }
  const double floodCores =
      (ThreadCpuSeconds(app.Pid(), app.Pid()) - cpuAt10) / (Seconds(SteadyClock::now() - floodStart) - 10);
  panel->Wait(60s);
  const auto floodReads = Reads(dir / "flood");
  const Latency flood = Summarise(floodReads, 0, 1e9);
  const Latency arrival = Summarise(floodReads, 0, 10);
  const Latency steady = Summarise(floodReads, 10, 1e9);
  size_t mostListed = 0;
  double listedAfter = -1;  // until nine in ten are listed
  for (const Read& read : floodReads) {
    if (!read.answered) continue;
    mostListed = std::max(mostListed, Listed(read.header));
    if (listedAfter < 0 && Listed(read.header) * 10 >= count * 9) listedAfter = read.at;
  }

  // SIGTERM while the flood goes on.
  const auto termStart = SteadyClock::now();
  app.Kill(SIGTERM);
  const int exitStatus = app.WaitForExit(30s);
  const double termSeconds = Seconds(SteadyClock::now() - termStart);

  // Once more with the flood already on, then the flood ends.
  double relistedAfter = -1;
  double goneAfter = -1;
  double idleAgainAfter = -1;
  if (app.Launch()) {
    panel = StartPanel(app, 180, dir / "recovery");
    relistedAfter = WaitForHeader(
        dir / "recovery", [&](const std::string& header) { return Listed(header) * 10 >= count * 9; }, 120s);
    const auto endStart = SteadyClock::now();
    EndFlood(publishers, responder);
    if (WaitForHeader(dir / "recovery", [](const std::string& header) { return header == "No devices found"; }, 60s) >=
        0) {
      goneAfter = Seconds(SteadyClock::now() - endStart);
    }
    // Idle: a whole half second in which the main thread used no more than the
    // idle instance did plus two hundredths of a core.
    double last = ThreadCpuSeconds(app.Pid(), app.Pid());
    while (Seconds(SteadyClock::now() - endStart) < 60) {
      std::this_thread::sleep_for(500ms);
      const double now = ThreadCpuSeconds(app.Pid(), app.Pid());
      if ((now - last) * 2 <= idleCores + 0.02) {
        idleAgainAfter = Seconds(SteadyClock::now() - endStart);
        break;
      }
      last = now;
    }
    panel.reset();
    app.Terminate();
  } else {
    EndFlood(publishers, responder);
  }

  std::printf("app flood: %zu announced peers answering the probe; the idle instance is the baseline\n", count);
  std::printf("%-44s %12s %12s %12s %8s\n", "figure", "flood", "idle", "target", "");
  std::printf("%-44s %12.1f %12.1f %12s %8s\n", "menu read p50 (ms)", flood.p50, idle.p50, "", "");
  std::printf("%-44s %12.1f %12.1f %12s %8s\n", "menu read p99 (ms)", flood.p99, idle.p99, "<= 250",
              Verdict(flood.p99 <= 250 && flood.unanswered == 0));
  std::printf("%-44s %12.1f %12.1f %12s %8s\n", "menu read max (ms)", flood.max, idle.max, "", "");
  std::printf("%-44s %12.1f %12s %12s %8s\n", "menu read p99, first 10 s (ms)", arrival.p99, "", "", "");
  std::printf("%-44s %12.1f %12s %12s %8s\n", "menu read p99, after 10 s (ms)", steady.p99, "", "", "");
  std::printf("%-44s %12zu %12zu %12s %8s\n", "menu reads unanswered (of all)", flood.unanswered, idle.unanswered,
              "0", "");
  std::printf("%-44s %12zu %12zu %12s %8s\n", "menu reads", flood.reads, idle.reads, "", "");
  std::printf("%-44s %12.3f %12.3f %12s %8s\n", "main thread after the first 10 s (cores)", floodCores, idleCores,
              "<= 0.2", Verdict(floodCores <= 0.2));
  std::printf("%-44s %12.1f %12.1f %12s %8s\n", "resident memory, highest (MiB)", maxRss, idleRss, "", "");
  std::printf("%-44s %12.1f %12s %12s %8s\n", "memory growth (MiB)", maxRss - idleRss, "", "<= 50",
              Verdict(maxRss - idleRss <= 50));
  std::printf("%-44s %12zu %12s %12zu %8s\n", "peers listed, most", mostListed, "", count, "");
  std::printf("%-44s %12.1f %12s %12s %8s\n", "nine in ten listed after (s)", listedAfter, "", "", "");
  std::printf("%-44s %12.1f %12s %12s %8s\n", "relaunched: nine in ten listed after (s)", relistedAfter, "", "", "");
  std::printf("%-44s %12.2f %12s %12s %8s\n", "SIGTERM to exit during the flood (s)", termSeconds, "", "<= 2",
              Verdict(termSeconds <= 2 && exitStatus == 0));
  std::printf("%-44s %12.2f %12s %12s %8s\n", "after the flood: no peer listed (s)", goneAfter, "", "<= 5",
              Verdict(goneAfter >= 0 && goneAfter <= 5));
  std::printf("%-44s %12.2f %12s %12s %8s\n", "after the flood: main thread idle again (s)", idleAgainAfter, "",
              "<= 5", Verdict(idleAgainAfter >= 0 && idleAgainAfter <= 5));
  std::printf("exit status after SIGTERM: %d; ratio of flood to idle menu read p99: %.1fx\n", exitStatus,
              idle.p99 > 0 ? flood.p99 / idle.p99 : 0.0);
  return 0;
}
