// Discovery at scale on the private test link: host B announces N peers
// (one avahi-publish each) whose probes one small responder process answers;
// one instance on host A finds, resolves and probes them all. Figures: time
// until all N are listed reachable, probes per second, CPU time and memory of
// the instance. Baseline in the same run: `avahi-browse -rpt` on host A
// resolving the same N services (DNS-SD resolution alone, no reachability),
// both with host A's daemon cache filled.
// --flood [N] (256 by default): N peers that all answer, and the discovery
// manager alone once they are listed reachable and settled: its resident
// memory, the share of a core its main-queue work takes (the mean and the
// 95th percentile of 10-s windows), the probe connections it opens (a minute,
// and to one target address), and the probes in flight and results queued
// for the main queue at their peak, next to their targets and bounds.
// Needs root (namespaces); prints a note and ends otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/DiscoveryPeers.h"
#include "network/BonjourDiscoveryManager.h"
#include "network/BonjourDiscoveryManagerImpl.h"
#include "network/BonjourProbe.h"
#include "network/BonjourProbeBudget.h"
#include "network/DiscoveryProbe.h"
#include "network/Packet.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLog.h"
#include "tests/support/AvahiTestLan.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;
using namespace ZolmarenScreen::Network;
using Host = Testing::AvahiTestLan::Host;
using SteadyClock = std::chrono::steady_clock;

namespace {

double Seconds(SteadyClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

size_t ResolvedLines(const std::string& output, size_t count) {
  std::istringstream in(output);
  std::map<std::string, bool> seen;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("=;")) continue;
    for (size_t i = 0; i < count; ++i) {
      if (line.find("\"id=" + PeerId(i) + "\"") != std::string::npos) seen[PeerId(i)] = true;
    }
  }
  return seen.size();
}

// In a forked child: host A's namespace and system bus, the log beside `out`.
void JoinHostA(const Testing::AvahiTestLan& lan, const std::filesystem::path& out) {
  if (!EnterNamespace(lan.Namespace(Host::A))) _exit(3);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", lan.BusAddress(Host::A).c_str(), 1);
  setenv("XDG_DATA_HOME", (out.parent_path() / "logs").c_str(), 1);
}

BonjourDiscoveryConfig InstanceConfig() {
  BonjourDiscoveryConfig config;
  config.id = "bench-instance";
  config.name = "Bench";
  config.width = 1920;
  config.height = 1080;
  config.tcpPort = 40999;
  return config;
}

struct InstanceFigures {
  double reachableSeconds = -1;
  size_t probesUntilReachable = 0;
  double steadyProbesPerSecond = 0;
  double cpuSeconds = 0;
  long maxRssKb = 0;
};

// The instance on host A, in a forked child (its own bus and namespace).
InstanceFigures MeasureInstance(const Testing::AvahiTestLan& lan, size_t count, const std::filesystem::path& out) {
  const pid_t child = fork();
  if (child == 0) {
    JoinHostA(lan, out);
    std::atomic<size_t> probes{0};
    Platform::SetSystemLogSinkForTesting([&](std::string_view line) {
      if (line.find("protocol probe start") != std::string_view::npos) ++probes;
    });
    InstanceFigures figures;
    {
      BonjourDiscoveryManager manager;
      const BonjourDiscoveryConfig config = InstanceConfig();
      const double cpuStart = ProcessCpuSeconds();
      const auto start = SteadyClock::now();
      manager.Start(config);
      const bool all = Platform::PumpMainQueueUntil(
          [&] {
            size_t reachable = 0;
            for (const auto& device : manager.Devices()) reachable += device.reachable ? 1 : 0;
            return reachable >= count;
          },
          std::chrono::minutes(3));
      if (all) {
        figures.reachableSeconds = Seconds(SteadyClock::now() - start);
        figures.probesUntilReachable = probes.load();
        const size_t before = probes.load();
        const auto steadyStart = SteadyClock::now();
        Platform::PumpMainQueueFor(std::chrono::seconds(9));
        figures.steadyProbesPerSecond =
            static_cast<double>(probes.load() - before) / Seconds(SteadyClock::now() - steadyStart);
      }
      figures.cpuSeconds = ProcessCpuSeconds() - cpuStart;
      manager.Stop();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    figures.maxRssKb = usage.ru_maxrss;
    std::ofstream(out.string()) << figures.reachableSeconds << " " << figures.probesUntilReachable << " "
                                << figures.steadyProbesPerSecond << " " << figures.cpuSeconds << " "
                                << figures.maxRssKb << "\n";
    Platform::SetSystemLogSinkForTesting({});
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  InstanceFigures figures;
  std::ifstream in(out.string());
  in >> figures.reachableSeconds >> figures.probesUntilReachable >> figures.steadyProbesPerSecond >>
      figures.cpuSeconds >> figures.maxRssKb;
  return figures;
}

// N announced peers on host B and the responder that answers their probes.
class Peers {
 public:
  Peers(const Testing::AvahiTestLan& lan, size_t count) {
    responder_ = fork();
    if (responder_ == 0) {
      if (!EnterNamespace(lan.Namespace(Host::B))) _exit(3);
      RunResponder(count);
    }
    for (size_t i = 0; i < count; ++i) {
      publishers_.push_back(lan.PublishOnHost(Host::B, "Bench Peer " + std::to_string(i), "_zolmarenscreen._tcp",
                                              static_cast<uint16_t>(kPeerBasePort + i),
                                              {"id=" + PeerId(i), "name=Peer " + std::to_string(i), "w=1920",
                                               "h=1080", "os=1", "dp=1"}));
    }
  }
  ~Peers() {
    publishers_.clear();
    kill(responder_, SIGTERM);
    waitpid(responder_, nullptr, 0);
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

 private:
  pid_t responder_ = -1;
  std::vector<std::unique_ptr<Testing::ChildProcess>> publishers_;
};

// "VmRSS" or "VmHWM" of this process, in MiB.
double StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Copies every list it is given, as the application's listener adapter does.
class CopyingListener : public BonjourDiscoveryListener {
 public:
  void OnBonjourDevicesChanged(const std::vector<BonjourDiscoveryDevice>& devices) override {
    last_ = devices;
    ++calls;
  }
  size_t calls = 0;

 private:
  std::vector<BonjourDiscoveryDevice> last_;
};

// Probe connections by target address, with the time each was opened.
class ConnectionLog {
 public:
  void Record(const std::string& address) {
    const double now = Seconds(SteadyClock::now().time_since_epoch());
    std::lock_guard lock(mutex_);
    times_[address].push_back(now);
    all_.push_back(now);
  }
  // The most connections opened within any one second, in all or to one address.
  size_t PeakPerSecond() const {
    std::lock_guard lock(mutex_);
    size_t peak = Peak(all_);
    return peak;
  }
  size_t PeakPerSecondToOneAddress() const {
    std::lock_guard lock(mutex_);
    size_t peak = 0;
    for (const auto& [address, times] : times_) peak = std::max(peak, Peak(times));
    return peak;
  }
  // Connections opened since `from` (steady seconds), in all and to the
  // address that got the most.
  std::pair<size_t, size_t> Since(double from) const {
    std::lock_guard lock(mutex_);
    size_t total = 0, most = 0;
    for (const auto& [address, times] : times_) {
      const size_t n = static_cast<size_t>(times.end() - std::lower_bound(times.begin(), times.end(), from));
      total += n;
      most = std::max(most, n);
    }
    return {total, most};
  }

 private:
  static size_t Peak(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    size_t peak = 0;
    for (size_t i = 0, j = 0; j < times.size(); ++j) {
      while (times[j] - times[i] >= 1.0) ++i;
      peak = std::max(peak, j - i + 1);
    }
    return peak;
  }
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<double>> times_;
  std::vector<double> all_;
};

struct FloodFigures {
  double reachableSeconds = -1;
  double reachable = 0;
  double rssStartMiB = 0;
  double rssMiB = 0;
  double peakRssMiB = 0;
  double mainCore = 0;
  double mainCoreMedian = 0;
  double mainCoreP95 = 0;
  double mainCoreMax = 0;
  double connectionsPerMinute = 0;
  double connectionsPerMinuteToOneAddress = 0;
  double peakConnectionsPerSecond = 0;
  double peakConnectionsPerSecondToOneAddress = 0;
  double probesPerSecond = 0;
  double publishesPerSecond = 0;
  double poolBacklogPeak = 0;
  double inFlightPeak = 0;
  double queuedPeak = 0;
};

constexpr double kFloodSettleSeconds = 10;
constexpr double kFloodWindowSeconds = 120;
constexpr int kFloodCpuWindows = 12;  // of 10 s each
constexpr double kFloodMemoryTargetMiB = 32;
constexpr double kFloodMainCoreTarget = 0.1;
constexpr double kFloodMainCoreP95Target = 0.2;

// The discovery manager alone on host A, in a forked child, until all N are
// reachable (or no more become so); then, once settled, a window in which its
// main queue's CPU time, its probes and its publishes are counted.
FloodFigures MeasureFlood(const Testing::AvahiTestLan& lan, size_t count, const std::filesystem::path& out) {
  const pid_t child = fork();
  if (child == 0) {
    JoinHostA(lan, out);
    // Probes started, and probe tasks waiting for or running on the worker pool.
    auto probes = std::make_shared<std::atomic<size_t>>(0);
    auto backlog = std::make_shared<std::atomic<size_t>>(0);
    auto backlogPeak = std::make_shared<std::atomic<size_t>>(0);
    FloodFigures figures;
    figures.rssStartMiB = StatusMiB("VmRSS");
    auto connections = std::make_shared<ConnectionLog>();
    {
      BonjourDiscoveryEnvironment environment;
      environment.probeAddress = [connections](const BonjourDiscoveryEndpoint& address, const std::string& id,
                                               bool modern, double timeout) {
        connections->Record(address.address);
        return ProbeNumericEndpoint(address, id, modern, timeout);
      };
      environment.runProbeTask = [probes, backlog, backlogPeak](std::function<void()> task) {
        ++*probes;
        const size_t now = ++*backlog;
        for (size_t peak = *backlogPeak; now > peak && !backlogPeak->compare_exchange_weak(peak, now);) {
        }
        Platform::PostToUtilityPool([backlog, task = std::move(task)] {
          task();
          --*backlog;
        });
      };
      BonjourDiscoveryManagerImpl manager(std::move(environment));
      auto listener = std::make_shared<CopyingListener>();
      manager.SetListener(listener);
      const BonjourDiscoveryConfig config = InstanceConfig();
      auto reachable = [&] {
        size_t n = 0;
        for (const auto& device : manager.Devices()) n += device.reachable ? 1 : 0;
        return n;
      };
      // Until all are reachable, or no more became reachable for 30 s.
      const auto start = SteadyClock::now();
      manager.Start(config);
      size_t listed = 0;
      auto lastGain = start;
      while (listed < count && SteadyClock::now() - lastGain < std::chrono::seconds(30)) {
        Platform::PumpMainQueueUntil([&] { return reachable() > listed; }, std::chrono::seconds(1));
        if (const size_t now = reachable(); now > listed) {
          listed = now;
          lastGain = SteadyClock::now();
        }
      }
      figures.reachableSeconds = Seconds(lastGain - start);
      Platform::PumpMainQueueFor(std::chrono::seconds(static_cast<int>(kFloodSettleSeconds)));
      const size_t probesBefore = probes->load();
      const size_t publishesBefore = listener->calls;
      const double cpuBefore = ThreadCpuSeconds();
      const auto windowStart = SteadyClock::now();
      std::vector<double> cores;
      for (int i = 0; i < kFloodCpuWindows; ++i) {
        const double cpu = ThreadCpuSeconds();
        const auto at = SteadyClock::now();
        Platform::PumpMainQueueFor(std::chrono::seconds(static_cast<int>(kFloodWindowSeconds / kFloodCpuWindows)));
        cores.push_back((ThreadCpuSeconds() - cpu) / Seconds(SteadyClock::now() - at));
      }
      const double window = Seconds(SteadyClock::now() - windowStart);
      figures.mainCore = (ThreadCpuSeconds() - cpuBefore) / window;
      std::sort(cores.begin(), cores.end());
      figures.mainCoreMedian = cores[cores.size() / 2];
      figures.mainCoreP95 = cores[static_cast<size_t>(std::ceil(0.95 * static_cast<double>(cores.size()))) - 1];
      figures.mainCoreMax = cores.back();
      const auto [inWindow, toOne] = connections->Since(Seconds(windowStart.time_since_epoch()));
      figures.connectionsPerMinute = static_cast<double>(inWindow) * 60 / window;
      figures.connectionsPerMinuteToOneAddress = static_cast<double>(toOne) * 60 / window;
      figures.peakConnectionsPerSecond = static_cast<double>(connections->PeakPerSecond());
      figures.peakConnectionsPerSecondToOneAddress = static_cast<double>(connections->PeakPerSecondToOneAddress());
      figures.probesPerSecond = static_cast<double>(probes->load() - probesBefore) / window;
      figures.publishesPerSecond = static_cast<double>(listener->calls - publishesBefore) / window;
      figures.reachable = static_cast<double>(reachable());
      figures.rssMiB = StatusMiB("VmRSS");
      figures.peakRssMiB = StatusMiB("VmHWM");
      figures.poolBacklogPeak = static_cast<double>(backlogPeak->load());
      figures.inFlightPeak = static_cast<double>(manager.probesInFlightPeak);
      {
        std::lock_guard lock(manager.probeResults->mutex);
        figures.queuedPeak = static_cast<double>(manager.probeResults->peak);
      }
      // What keeps a peer from being listed reachable.
      for (size_t i = 0; i < count; ++i) {
        auto it = manager.devices.find(PeerId(i));
        if (it == manager.devices.end()) {
          std::fprintf(stderr, "not listed: %s\n", PeerId(i).c_str());
        } else if (!it->second.reachable) {
          const DeviceRecord& record = it->second;
          std::fprintf(stderr, "not reachable: %s onBonjour=%d current=%d pending=%d inFlight=%d candidates=%s\n",
                       PeerId(i).c_str(), record.onBonjour, record.browseSession == manager.browseSession,
                       record.selectionPending, record.probeInFlight,
                       EndpointListDescription(record.endpoints).c_str());
        }
      }
      manager.Stop();
    }
    std::ofstream file(out.string());
    for (double value : {figures.reachableSeconds, figures.reachable, figures.rssStartMiB, figures.rssMiB,
                         figures.peakRssMiB, figures.mainCore, figures.probesPerSecond, figures.publishesPerSecond,
                         figures.poolBacklogPeak, figures.inFlightPeak, figures.queuedPeak, figures.mainCoreMedian,
                         figures.mainCoreP95, figures.mainCoreMax, figures.connectionsPerMinute,
                         figures.connectionsPerMinuteToOneAddress, figures.peakConnectionsPerSecond,
                         figures.peakConnectionsPerSecondToOneAddress}) {
      file << value << " ";
    }
    file << "\n";
    file.close();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  FloodFigures figures;
  std::ifstream in(out.string());
  in >> figures.reachableSeconds >> figures.reachable >> figures.rssStartMiB >> figures.rssMiB >>
      figures.peakRssMiB >> figures.mainCore >> figures.probesPerSecond >> figures.publishesPerSecond >>
      figures.poolBacklogPeak >> figures.inFlightPeak >> figures.queuedPeak >> figures.mainCoreMedian >>
      figures.mainCoreP95 >> figures.mainCoreMax >> figures.connectionsPerMinute >>
      figures.connectionsPerMinuteToOneAddress >> figures.peakConnectionsPerSecond >>
      figures.peakConnectionsPerSecondToOneAddress;
  return figures;
}

int RunFlood(const Testing::AvahiTestLan& lan, size_t count) {
  Testing::TempDir dir;
  Peers peers(lan, count);
  // Every service is registered on B and known to A's daemon first.
  Testing::WaitFor([&] { return ResolvedLines(lan.BrowseOnHost(Host::B, "_zolmarenscreen._tcp"), count) == count; },
                   std::chrono::minutes(3));
  Testing::WaitFor([&] { return ResolvedLines(lan.BrowseOnHost(Host::A, "_zolmarenscreen._tcp"), count) == count; },
                   std::chrono::minutes(3));
  const std::string loadBefore = LoadAverage(true);
  const FloodFigures f = MeasureFlood(lan, count, dir.Path() / "flood-figures");
  std::printf("discovery flood: %zu peers answering, the discovery manager alone (load average %s before, %s after)\n",
              count, loadBefore.c_str(), LoadAverage(true).c_str());
  std::printf("  %-44s %10.2f\n", "last one listed reachable after (s)", f.reachableSeconds);
  std::printf("  %-44s %10.0f of %zu\n", "reachable once settled", f.reachable, count);
  std::printf("  %-44s %10.1f   target < %.0f (%s)\n", "resident memory once settled (MiB)", f.rssMiB,
              kFloodMemoryTargetMiB, f.rssMiB < kFloodMemoryTargetMiB ? "met" : "MISSED");
  std::printf("  %-44s %10.1f   (before start %.1f)\n", "peak resident memory (MiB)", f.peakRssMiB, f.rssStartMiB);
  std::printf("  %-44s %10.3f   target < %.1f (%s)\n", "main-queue work once settled (cores)", f.mainCore,
              kFloodMainCoreTarget, f.mainCore < kFloodMainCoreTarget ? "met" : "MISSED");
  std::printf("  %-44s %10.3f   median %.3f, max %.3f; target <= %.1f (%s)\n",
              "main thread, 95th percentile of 10-s windows", f.mainCoreP95, f.mainCoreMedian, f.mainCoreMax,
              kFloodMainCoreP95Target, f.mainCoreP95 <= kFloodMainCoreP95Target ? "met" : "MISSED");
  std::printf("  %-44s %10.1f\n", "probes per second once settled", f.probesPerSecond);
  // A device that answered is probed again after a minute: at most one
  // connection a device a minute once all are listed, and never more than the
  // budget allows (all the peers here share host B's address).
  std::printf("  %-44s %10.0f   bound %zu (%zu devices once a minute; %zu a second in all)\n",
              "probe connections a minute once settled", f.connectionsPerMinute,
              std::min<size_t>(count, kMaxProbeConnectionsPerSecond * 60), count, kMaxProbeConnectionsPerSecond);
  std::printf("  %-44s %10.0f   bound %zu (%zu a second)\n", "connections a minute to one target address",
              f.connectionsPerMinuteToOneAddress, kMaxProbeConnectionsPerAddress * 60, kMaxProbeConnectionsPerAddress);
  std::printf("  %-44s %10.0f   bound %zu (%s)\n", "connections in any one second, peak", f.peakConnectionsPerSecond,
              kMaxProbeConnectionsPerSecond,
              f.peakConnectionsPerSecond <= static_cast<double>(kMaxProbeConnectionsPerSecond) ? "held" : "EXCEEDED");
  std::printf("  %-44s %10.0f   bound %zu (%s)\n", "to one target address in one second, peak",
              f.peakConnectionsPerSecondToOneAddress, kMaxProbeConnectionsPerAddress,
              f.peakConnectionsPerSecondToOneAddress <= static_cast<double>(kMaxProbeConnectionsPerAddress)
                  ? "held"
                  : "EXCEEDED");
  std::printf("  %-44s %10.1f\n", "device lists published per second", f.publishesPerSecond);
  // Counted until each task returns, just after its result was queued.
  std::printf("  %-44s %10.0f\n", "probe tasks on the worker pool at peak", f.poolBacklogPeak);
  std::printf("  %-44s %10.0f   bound %zu\n", "probes in flight at peak", f.inFlightPeak, kMaxProbesInFlight);
  std::printf("  %-44s %10.0f   bound %zu\n", "results queued for the main queue at peak", f.queuedPeak,
              kMaxProbesInFlight);
  std::printf("memory: the whole process (GLib, the Avahi client, the log writer included); main-queue work: CPU\n"
              "time of the main thread over %.0f s (and each 10 s of it), from %.0f s after the last one became\n"
              "reachable; connections: those the probes opened, by target address (peaks over the whole run).\n",
              kFloodWindowSeconds, kFloodSettleSeconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<size_t> flood;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--flood") {
      flood = 256;
      if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) {
        flood = std::strtoul(argv[++i], nullptr, 10);
      }
    }
  }
  if (geteuid() != 0) {
    std::printf("discovery scale: skipped (the test link needs root)\n");
    return 0;
  }
  Testing::AvahiTestLan lan;
  if (!lan.Available()) {
    std::printf("discovery scale: skipped (no test link: ip, dbus-daemon and avahi-daemon are needed)\n");
    return 0;
  }
  if (flood) return RunFlood(lan, *flood);
  Testing::TempDir dir;
  std::printf("%6s %14s %12s %14s %10s %10s %16s %8s\n", "peers", "reachable s", "probes", "probes/s steady",
              "cpu s", "rss MiB", "avahi-browse s", "ratio");
  for (size_t count : {10u, 50u, 200u}) {
    auto peers = std::make_unique<Peers>(lan, count);
    // Every service is registered on B before anything is measured on A.
    Testing::WaitFor([&] { return ResolvedLines(lan.BrowseOnHost(Host::B, "_zolmarenscreen._tcp"), count) == count; },
                     std::chrono::minutes(2));

    // Baseline: avahi-browse on A until it has resolved all N, with A's
    // daemon cache already filled (as the instance will find it).
    Testing::WaitFor([&] { return ResolvedLines(lan.BrowseOnHost(Host::A, "_zolmarenscreen._tcp"), count) == count; },
                     std::chrono::minutes(2));
    // The median of three runs, each until all N are resolved.
    std::vector<double> runs;
    for (int run = 0; run < 3; ++run) {
      const auto browseStart = SteadyClock::now();
      size_t resolved = 0;
      while (resolved < count && SteadyClock::now() - browseStart < std::chrono::minutes(2)) {
        resolved = ResolvedLines(lan.BrowseOnHost(Host::A, "_zolmarenscreen._tcp"), count);
      }
      runs.push_back(Seconds(SteadyClock::now() - browseStart));
    }
    std::sort(runs.begin(), runs.end());
    const double browseSeconds = runs[1];

    const InstanceFigures figures = MeasureInstance(lan, count, dir.Path() / ("figures-" + std::to_string(count)));
    const double ratio = browseSeconds > 0 ? figures.reachableSeconds / browseSeconds : 0;
    std::printf("%6zu %14.2f %12zu %14.1f %10.2f %10.1f %16.2f %8.1fx\n", count, figures.reachableSeconds,
                figures.probesUntilReachable, figures.steadyProbesPerSecond, figures.cpuSeconds,
                static_cast<double>(figures.maxRssKb) / 1024.0, browseSeconds, ratio);
    std::fflush(stdout);

    peers.reset();
    // The withdrawals reach A before the next round.
    Testing::WaitFor([&] { return ResolvedLines(lan.BrowseOnHost(Host::A, "_zolmarenscreen._tcp"), count) == 0; },
                     std::chrono::seconds(30));
  }
  std::printf("reachable s: instance start until all peers are listed reachable (resolution, settling, one TCP\n"
              "probe each); avahi-browse s: resolution alone; ratio = reachable s / avahi-browse s.\n");
  return 0;
}
