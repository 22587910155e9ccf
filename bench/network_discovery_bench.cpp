// Discovery at scale on the private test link: host B announces N peers
// (one avahi-publish each) whose probes one small responder process answers;
// one instance on host A finds, resolves and probes them all. Figures: time
// until all N are listed reachable, probes per second, CPU time and memory of
// the instance. Baseline in the same run: `avahi-browse -rpt` on host A
// resolving the same N services (DNS-SD resolution alone, no reachability),
// both with host A's daemon cache filled.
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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "network/BonjourDiscoveryManager.h"
#include "network/DiscoveryProbe.h"
#include "network/Packet.h"
#include "platform/MainQueue.h"
#include "platform/SystemLog.h"
#include "tests/support/AvahiTestLan.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;
using namespace ZolmarenScreen::Network;
using Host = Testing::AvahiTestLan::Host;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kBasePort = 41000;

double Seconds(SteadyClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

std::string PeerId(size_t i) { return "bench-peer-" + std::to_string(i); }

bool EnterNamespace(const std::string& name) {
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// Answers the discovery probe of peer i on port kBasePort + i, all N in one
// poll loop, until killed.
[[noreturn]] void RunResponder(size_t count) {
  struct Socket {
    int fd;
    size_t peer;
    bool listening;
    std::vector<uint8_t> buffer;
  };
  std::vector<Socket> sockets;
  for (size_t i = 0; i < count; ++i) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(kBasePort + i));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) _exit(3);
    sockets.push_back({fd, i, true, {}});
  }
  for (;;) {
    std::vector<pollfd> polls;
    for (const auto& s : sockets) polls.push_back({s.fd, POLLIN, 0});
    if (poll(polls.data(), polls.size(), -1) < 0) continue;
    std::vector<Socket> added;
    for (size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      Socket& s = sockets[k];
      if (s.listening) {
        const int connection = accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) added.push_back({connection, s.peer, false, {}});
        continue;
      }
      uint8_t chunk[512];
      const ssize_t got = recv(s.fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        close(s.fd);
        s.fd = -1;
        continue;
      }
      s.buffer.insert(s.buffer.end(), chunk, chunk + got);
      PacketHeader header;
      if (s.buffer.size() < kPacketHeaderSize) continue;
      if (!Packet::TryReadHeader(s.buffer.data(), s.buffer.size(), header) ||
          header.length > kPacketHeaderSize + kDiscoveryProbeMaxPayloadSize) {
        close(s.fd);
        s.fd = -1;
        continue;
      }
      if (s.buffer.size() < header.length) continue;
      std::vector<uint8_t> payload(s.buffer.begin() + kPacketHeaderSize, s.buffer.begin() + header.length);
      DiscoveryProbeMessage request;
      std::vector<uint8_t> reply;
      if (header.type == kDiscoveryProbeRequestPacketType && ParseDiscoveryProbePayload(payload, request) &&
          request.deviceId == PeerId(s.peer)) {
        reply = RawPacket(kDiscoveryProbeResponsePacketType, MakeDiscoveryProbePayload(request.nonce, request.deviceId))
                    .Serialize();
      } else if (header.type == kLegacyDiscoveryPingPacketType) {
        reply = RawPacket(kLegacyDiscoveryPingPacketType, payload).Serialize();
      }
      if (!reply.empty()) (void)send(s.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      s.buffer.clear();
    }
    std::erase_if(sockets, [](const Socket& s) { return s.fd < 0; });
    sockets.insert(sockets.end(), added.begin(), added.end());
  }
}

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
    if (!EnterNamespace(lan.Namespace(Host::A))) _exit(3);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", lan.BusAddress(Host::A).c_str(), 1);
    setenv("XDG_DATA_HOME", (out.parent_path() / "logs").c_str(), 1);
    std::atomic<size_t> probes{0};
    Platform::SetSystemLogSinkForTesting([&](std::string_view line) {
      if (line.find("protocol probe start") != std::string_view::npos) ++probes;
    });
    InstanceFigures figures;
    {
      BonjourDiscoveryManager manager;
      BonjourDiscoveryConfig config;
      config.id = "bench-instance";
      config.name = "Bench";
      config.width = 1920;
      config.height = 1080;
      config.tcpPort = 40999;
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

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf("discovery scale: skipped (the test link needs root)\n");
    return 0;
  }
  Testing::AvahiTestLan lan;
  if (!lan.Available()) {
    std::printf("discovery scale: skipped (no test link: ip, dbus-daemon and avahi-daemon are needed)\n");
    return 0;
  }
  Testing::TempDir dir;
  std::printf("%6s %14s %12s %14s %10s %10s %16s %8s\n", "peers", "reachable s", "probes", "probes/s steady",
              "cpu s", "rss MiB", "avahi-browse s", "ratio");
  for (size_t count : {10u, 50u, 200u}) {
    const pid_t responder = fork();
    if (responder == 0) {
      if (!EnterNamespace(lan.Namespace(Host::B))) _exit(3);
      RunResponder(count);
    }
    std::vector<std::unique_ptr<Testing::ChildProcess>> publishers;
    for (size_t i = 0; i < count; ++i) {
      publishers.push_back(lan.PublishOnHost(Host::B, "Bench Peer " + std::to_string(i), "_zolmarenscreen._tcp",
                                             static_cast<uint16_t>(kBasePort + i),
                                             {"id=" + PeerId(i), "name=Peer " + std::to_string(i), "w=1920", "h=1080",
                                              "os=1", "dp=1"}));
    }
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

    publishers.clear();
    kill(responder, SIGTERM);
    waitpid(responder, nullptr, 0);
    // The withdrawals reach A before the next round.
    Testing::WaitFor([&] { return ResolvedLines(lan.BrowseOnHost(Host::A, "_zolmarenscreen._tcp"), count) == 0; },
                     std::chrono::seconds(30));
  }
  std::printf("reachable s: instance start until all peers are listed reachable (resolution, settling, one TCP\n"
              "probe each); avahi-browse s: resolution alone; ratio = reachable s / avahi-browse s.\n");
  return 0;
}
