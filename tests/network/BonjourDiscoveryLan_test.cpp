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

#include "network/BonjourDiscoveryManager.h"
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

}  // namespace
}  // namespace ZolmarenScreen::Network
