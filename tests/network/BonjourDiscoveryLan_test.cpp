// The discovery manager on real Avahi daemons, two hosts on a private link.
// Each host's manager runs in a process of its own (one system bus per
// process): host A in a forked child of the test, host B in a child of that.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>

#include "network/BonjourDiscoveryManager.h"
#include "network/NetworkManager.h"
#include "platform/MainQueue.h"
#include "tests/network/BonjourTestSupport.h"
#include "tests/support/AvahiTestLan.h"
#include "tests/support/ForkedTest.h"

namespace ZolmarenScreen::Network {
namespace {

using namespace std::chrono_literals;
using Testing::AvahiTestLan;
using Testing::LogCapture;
using Testing::ScopedEnv;
using Host = AvahiTestLan::Host;

BonjourDiscoveryConfig Config(const std::string& id, const std::string& name, uint16_t port) {
  BonjourDiscoveryConfig config;
  config.id = id;
  config.name = name;
  config.width = 2560;
  config.height = 1440;
  config.tcpPort = port;
  return config;
}

bool PumpUntilLogged(const LogCapture& log, const std::string& text, std::chrono::milliseconds timeout = 20s) {
  return Platform::PumpMainQueueUntil([&] { return log.Has(text); }, timeout);
}

class BonjourDiscoveryLanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lan_.Available()) GTEST_SKIP() << "the test link needs root, ip, dbus-daemon and avahi-daemon";
  }

  // Runs `body` with a discovery manager on host A, in a forked child.
  void OnHostA(const std::function<void(BonjourDiscoveryManager&, LogCapture&)>& body) {
    Testing::RunInChild([&] {
      {
        ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", lan_.BusAddress(Host::A));
        LogCapture log;
        BonjourDiscoveryManager manager;
        body(manager, log);
        manager.Stop();
      }
      Platform::PumpMainQueueFor(50ms);
#if defined(__SANITIZE_ADDRESS__)
      // The child ends without the exit-time leak check: run it here.
      EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    });
  }

  std::string LinkLocal(Host host) const {
    std::string out;
    lan_.RunOnHost(host, "ip -6 -o addr show dev " + lan_.Interface(host) + " scope link", &out);
    auto at = out.find("inet6 ");
    if (at == std::string::npos) return {};
    return out.substr(at + 6, out.find('/', at) - at - 6);
  }

  // The resolved avahi-browse line of a service on host B, once it holds
  // every text; empty when it never does.
  std::string HostBLine(const std::string& escapedName, const std::vector<std::string>& texts = {}) const {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::istringstream in(lan_.BrowseOnHost(Host::B, "_zolmarenscreen._tcp"));
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("=;") || line.find(";" + escapedName + ";") == std::string::npos) continue;
        if (std::all_of(texts.begin(), texts.end(), [&](const auto& t) { return line.find(t) != std::string::npos; }))
          return line;
      }
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  AvahiTestLan lan_;
  Testing::TempDir dir_;
};

TEST_F(BonjourDiscoveryLanTest, TwoManagersPublishAndSeeEachOther) {
  const auto stopPeer = dir_ / "stop-peer";
  const auto peerSawUs = dir_ / "peer-saw-us";
  Testing::RunInChild([&] {
    // Host B first, before this process connects to any bus.
    const pid_t peer = fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
      int status = 1;
      {
        ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", lan_.BusAddress(Host::B));
        LogCapture log;
        BonjourDiscoveryManager manager;
        manager.Start(Config("bbbbbbbb-2222", "Bravo", 52002));
        if (PumpUntilLogged(log, "Bonjour found service=Zolmaren Screen-aaaaaaaa ")) {
          std::ofstream(peerSawUs.string()) << "yes";
          status = 0;
        }
        Platform::PumpMainQueueUntil([&] { return std::filesystem::exists(stopPeer); }, 60s);
        manager.Stop();
      }
      _exit(status);
    }
    {
      ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", lan_.BusAddress(Host::A));
      LogCapture log;
      BonjourDiscoveryManager manager;
      manager.Start(Config("aaaaaaaa-1111", "Alpha", 52001));
      EXPECT_TRUE(PumpUntilLogged(log, "Bonjour publish succeeded service=Zolmaren Screen-aaaaaaaa "
                                       "type=_zolmarenscreen._tcp. domain=local. port=52001"));
      EXPECT_TRUE(PumpUntilLogged(log, "Bonjour found service=Zolmaren Screen-bbbbbbbb type=_zolmarenscreen._tcp. "
                                       "domain=local."));
      EXPECT_TRUE(
          Platform::PumpMainQueueUntil([&] { return std::filesystem::exists(peerSawUs); }, 20s));
      EXPECT_FALSE(log.Has("Bonjour found service=Zolmaren Screen-aaaaaaaa "));  // never itself

      // Our record as the other host reads it (avahi-browse lists the TXT
      // strings last first).
      const std::string line = HostBLine("Zolmaren\\032Screen-aaaaaaaa");
      EXPECT_EQ(line, "=;" + lan_.Interface(Host::B) +
                          ";IPv6;Zolmaren\\032Screen-aaaaaaaa;_zolmarenscreen._tcp;local;zmhosta.local;" +
                          LinkLocal(Host::A) +
                          ";52001;\"dp=1\" \"os=1\" \"h=1440\" \"w=2560\" \"name=Alpha\" \"id=aaaaaaaa-1111\"");

      // A change of the local display reaches the other host.
      manager.UpdateLocalDevice(1280, 800, 1);
      EXPECT_NE(HostBLine("Zolmaren\\032Screen-aaaaaaaa", {"\"w=1280\"", "\"h=800\""}), "");
      manager.Stop();
    }
    std::ofstream(stopPeer.string()) << "stop";
    int status = 0;
    ASSERT_EQ(waitpid(peer, &status, 0), peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host B never saw host A";
  });
}

TEST_F(BonjourDiscoveryLanTest, NameConflictIsResolvedUnderAnAlternativeName) {
  auto holder = lan_.PublishOnHost(Host::B, "Zolmaren Screen-cccccccc", "_zolmarenscreen._tcp", 6000, {"id=other"});
  ASSERT_NE(HostBLine("Zolmaren\\032Screen-cccccccc"), "");
  OnHostA([&](BonjourDiscoveryManager& manager, LogCapture& log) {
    manager.Start(Config("cccccccc-3333", "Charlie", 52003));
    EXPECT_TRUE(PumpUntilLogged(log, "Bonjour publish succeeded service=Zolmaren Screen-cccccccc #2 "));
    EXPECT_TRUE(PumpUntilLogged(log, "Bonjour ignore own service by name=Zolmaren Screen-cccccccc #2"));
    EXPECT_NE(HostBLine("Zolmaren\\032Screen-cccccccc\\032\\0352", {";52003;", "\"id=cccccccc-3333\""}), "");
    EXPECT_NE(HostBLine("Zolmaren\\032Screen-cccccccc", {";6000;"}), "");
  });
}

TEST_F(BonjourDiscoveryLanTest, DaemonLossTakesTheErrorPathAndARestartedDaemonRecovers) {
  OnHostA([&](BonjourDiscoveryManager& manager, LogCapture& log) {
    manager.Start(Config("dddddddd-4444", "Delta", 52004));
    ASSERT_TRUE(PumpUntilLogged(log, "Bonjour publish succeeded service=Zolmaren Screen-dddddddd "));

    lan_.StopDaemon(Host::A);
    EXPECT_TRUE(PumpUntilLogged(log, "Bonjour publish failed service=Zolmaren Screen-dddddddd error="));
    EXPECT_TRUE(PumpUntilLogged(log, "Bonjour recovery scheduled reason=Bonjour publish error delayMs=1000"));
    // The recovery finds no daemon and waits longer before the next one.
    EXPECT_TRUE(PumpUntilLogged(log, "delayMs=2000", 5s));
    EXPECT_EQ(log.Count("Bonjour recovery scheduled"), 2u);
    EXPECT_TRUE(manager.IsRunning());

    // The daemon started here belongs to this process: stop it here too.
    struct StopAtEnd {
      AvahiTestLan& lan;
      ~StopAtEnd() { lan.StopDaemon(Host::A); }
    } stopAtEnd{lan_};
    ASSERT_TRUE(lan_.StartDaemon(Host::A));
    EXPECT_TRUE(Platform::PumpMainQueueUntil(
        [&] { return log.Count("Bonjour publish succeeded service=Zolmaren Screen-dddddddd ") == 2; }, 20s));
    EXPECT_NE(HostBLine("Zolmaren\\032Screen-dddddddd", {";52004;"}), "");
    manager.Stop();
  });
}

// Moves this (single-threaded, freshly forked) process into a host's
// namespace, so that its TCP server and probes use that host's link.
bool EnterNamespace(const std::string& name) {
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

BonjourDiscoveryConfig FastConfig(const std::string& id, const std::string& name, uint16_t port) {
  BonjourDiscoveryConfig config = Config(id, name, port);
  config.probeInterval = 1.0;
  config.probeTimeout = 0.5;
  config.unreachableTtl = 3.0;
  config.endpointSettleDelay = 0.5;
  return config;
}

std::optional<BonjourDiscoveryDevice> FindDevice(const BonjourDiscoveryManager& manager, const std::string& id) {
  for (const auto& device : manager.Devices()) {
    if (device.id == id) return device;
  }
  return std::nullopt;
}

bool FileExists(const std::filesystem::path& path) { return std::filesystem::exists(path); }

// Two instances, each with its own network manager answering probes and its
// own discovery manager, in the two hosts' namespaces. Host B has two global
// addresses (so its daemon announces those and not its link-local one).
TEST_F(BonjourDiscoveryLanTest, TwoInstancesProbeEachOtherFollowAnAddressLossAndForgetALostPeer) {
  ASSERT_EQ(lan_.RunOnHost(Host::A, "ip addr add fd5a::1/64 dev " + lan_.Interface(Host::A) + " nodad"), 0);
  for (const char* address : {"fd5a::2", "fd5a::3"}) {
    ASSERT_EQ(lan_.RunOnHost(Host::B, std::string("ip addr add ") + address + "/64 dev " + lan_.Interface(Host::B) +
                                          " nodad"),
              0);
  }
  // Restarted, each daemon announces its global addresses at once.
  for (Host host : {Host::A, Host::B}) {
    lan_.StopDaemon(host);
    ASSERT_TRUE(lan_.StartDaemon(host));
  }
  const auto bSawA = dir_ / "b-saw-a";
  const auto bStopAnswering = dir_ / "b-stop-answering";
  const auto bExit = dir_ / "b-exit";
  constexpr uint16_t kPort = 52011;  // each host has its own port space
  const std::string ifA = lan_.Interface(Host::A);

  Testing::RunInChild([&] {
    const pid_t peer = fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
      int status = 1;
      if (EnterNamespace(lan_.Namespace(Host::B))) {
        ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", lan_.BusAddress(Host::B));
        LogCapture log;
        NetworkManager network;
        NetworkConfig networkConfig;
        networkConfig.localId = "bbbbbbbb-2222";
        networkConfig.tcpPort = kPort;
        networkConfig.enableMulticast = false;
        if (network.Start(networkConfig)) {
          BonjourDiscoveryManager manager;
          manager.Start(FastConfig("bbbbbbbb-2222", "Bravo", kPort));
          const bool sawA = Platform::PumpMainQueueUntil(
              [&] {
                auto a = FindDevice(manager, "aaaaaaaa-1111");
                return a && a->reachable && a->activeEndpoint.address == "fd5a::1";
              },
              60s);
          if (sawA) std::ofstream(bSawA.string()) << "yes";
          Platform::PumpMainQueueUntil([&] { return FileExists(bStopAnswering); }, 120s);
          network.Stop();
          Platform::PumpMainQueueUntil([&] { return FileExists(bExit); }, 120s);
          manager.Stop();
          status = sawA ? 0 : 2;
        }
      }
      _exit(status);
    }
    struct PeerExit {
      std::filesystem::path exit;
      pid_t pid;
      ~PeerExit() {
        std::ofstream(exit.string()) << "exit";
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host B never saw host A reachable";
      }
    } peerExit{bExit, peer};

    ASSERT_TRUE(EnterNamespace(lan_.Namespace(Host::A)));
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", lan_.BusAddress(Host::A));
    LogCapture log;
    NetworkManager network;
    NetworkConfig networkConfig;
    networkConfig.localId = "aaaaaaaa-1111";
    networkConfig.tcpPort = kPort;
    networkConfig.enableMulticast = false;
    ASSERT_TRUE(network.Start(networkConfig));
    BonjourDiscoveryManager manager;
    manager.Start(FastConfig("aaaaaaaa-1111", "Alpha", kPort));

    // B is reachable through one of its global addresses.
    std::optional<BonjourDiscoveryDevice> b;
    ASSERT_TRUE(Platform::PumpMainQueueUntil(
        [&] {
          b = FindDevice(manager, "bbbbbbbb-2222");
          return b && b->reachable;
        },
        60s));
    EXPECT_EQ(b->name, "Bravo");
    EXPECT_EQ(b->activeEndpoint.port, kPort);
    const std::string active = b->activeEndpoint.address;
    EXPECT_TRUE(active == "fd5a::2" || active == "fd5a::3") << b->activeEndpoint.ToString();
    EXPECT_TRUE(b->activeEndpoint.interfaceName.empty() || b->activeEndpoint.interfaceName == ifA)
        << b->activeEndpoint.ToString();
    EXPECT_TRUE(log.Has("probe success packetType=Discovery Probe Response name=Bravo endpoint=[" + active + "]:"));
    EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return FileExists(bSawA); }, 60s)) << "B never saw A";
    EXPECT_FALSE(FindDevice(manager, "aaaaaaaa-1111"));  // never itself

    // The active address goes away on B: its scoped candidate leaves and the
    // other address is selected.
    const std::string other = active == "fd5a::2" ? "fd5a::3" : "fd5a::2";
    ASSERT_EQ(lan_.RunOnHost(Host::B, "ip addr del " + active + "/64 dev " + lan_.Interface(Host::B)), 0);
    EXPECT_TRUE(Platform::PumpMainQueueUntil(
        [&] {
          b = FindDevice(manager, "bbbbbbbb-2222");
          if (!b || !b->reachable || b->activeEndpoint.address != other) return false;
          return std::none_of(b->endpoints.begin(), b->endpoints.end(),
                              [&](const auto& e) { return e.address == active && e.interfaceName == ifA; });
        },
        60s))
        << (b ? b->activeEndpoint.ToString() : "no device");
    EXPECT_TRUE(log.Has("reason=interface-aware endpoint removed"));

    // B stops answering while still announced: unreachable, kept. A device
    // that answered is probed again only a minute after, so this takes that
    // minute and the failures' TTL. A late change of B's candidates (its
    // daemon's records of the removed address going) may start a new
    // selection meanwhile, which shows the device unreachable until its
    // probe: what counts is a probe that failed after the stop.
    log.Clear();
    std::ofstream(bStopAnswering.string()) << "stop";
    const auto failedSinceStop = [&] {
      for (const auto& line : log.Lines("protocol probe failed ")) {
        if (line.find(" id=bbbbbbbb-2222 name=Bravo ") != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(Platform::PumpMainQueueUntil(
        [&] {
          b = FindDevice(manager, "bbbbbbbb-2222");
          return b && !b->reachable && failedSinceStop();
        },
        150s))
        << (b ? b->activeEndpoint.ToString() : "no device");
    // Still announced, so still listed well past the failures' TTL.
    Platform::PumpMainQueueFor(6s);
    b = FindDevice(manager, "bbbbbbbb-2222");
    EXPECT_TRUE(b && !b->reachable);
    // B's daemon goes too: no longer announced and lost, so removed.
    lan_.StopDaemon(Host::B);
    EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return !FindDevice(manager, "bbbbbbbb-2222"); }, 60s));
    EXPECT_TRUE(log.Has("device after Bonjour and protocol probe loss id=bbbbbbbb-2222 name=Bravo"));
    manager.Stop();
    network.Stop();
  });
}

}  // namespace
}  // namespace ZolmarenScreen::Network
