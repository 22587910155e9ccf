/*
 * Puts a discovery manager implementation into surroundings the test controls: when time passes,
 * what DNS-SD reports and how a probe ends. A service enters through FindAndResolve, Settle moves
 * the clock and runs a probe pass, and ScriptedProbe logs the call and answers by address. The
 * helpers pump the main queue between steps so that posted work runs before the next one. Probe
 * tasks run inline unless threadedProbes_ is set; then they run on threads that the gate can hold
 * and the destructor joins.
 */
#pragma once
// A discovery manager implementation on the DNS-SD fake with a manual clock,
// driven directly on the test's thread (the main queue), with scripted probe
// answers: the device table, resolution and reachability tests share it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "network/BonjourDiscoveryManagerImpl.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "tests/network/BonjourTestSupport.h"
#include "tests/support/DnsSdFake.h"

namespace ZolmarenScreen::Network::Testing {

using namespace std::chrono_literals;

// Probe answers by address text: a round-trip time, or a failure when none is
// set. Thread-safe: probes run on the test thread or on probe threads.
class ScriptedProbe {
 public:
  void Set(const std::string& address, std::optional<double> roundTripMs) {
    std::lock_guard lock(mutex_);
    answers_[address] = roundTripMs;
  }
  // Probes wait while the gate is closed.
  void CloseGate() {
    // Close the gate only with threaded probes. An inline probe would block the test thread, which
    // then could not open it again.
    std::lock_guard lock(mutex_);
    gateOpen_ = false;
  }
  void OpenGate() {
    std::lock_guard lock(mutex_);
    // The flag changes under the lock that waiting probes check it with, so no wake-up is lost.
    gateOpen_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::optional<double> Probe(const BonjourDiscoveryEndpoint& address, const std::string& id, bool modern) {
    std::unique_lock lock(mutex_);
    // The call is logged before the wait, so a test can see that a held probe has started. Address
    // fe80::1 with scope 4 and id dev gives "fe80::1%4 dev", or "fe80::1%4 legacy dev" when not
    // modern.
    calls_.push_back(address.address + "%" + std::to_string(address.scopeId) + (modern ? "" : " legacy") + " " + id);
    // Waiting releases the lock, so Set, Calls and OpenGate still work meanwhile. The answer is
    // looked up afterwards, so one set while the gate was closed counts. After 20 s the probe goes
    // on even with the gate closed.
    changed_.wait_for(lock, 20s, [&] { return gateOpen_; });
    auto it = answers_.find(address.address);
    // An address without an entry fails just like one set to no time.
    return it == answers_.end() ? std::nullopt : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::optional<double>> answers_;
  std::vector<std::string> calls_;
  bool gateOpen_ = true;
};

// 1 January 2030 00:00 UTC.
inline constexpr auto kFixtureWallStart = std::chrono::sys_seconds(std::chrono::seconds(1893456000));

inline std::vector<uint8_t> SocketAddress6(const std::string& text, uint16_t port, uint32_t scope) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // The port is stored in network byte order: 5000 is 0x1388 and becomes the bytes 13 88.
  address.sin6_port = htons(port);
  inet_pton(AF_INET6, text.c_str(), &address.sin6_addr);
  address.sin6_scope_id = scope;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  // Two pointers in the braces select the vector's range constructor, so this copies the whole
  // structure.
  return {bytes, bytes + sizeof address};
}

inline std::array<uint8_t, 16> Ipv6Bytes(const std::string& text) {
  std::array<uint8_t, 16> bytes{};
  inet_pton(AF_INET6, text.c_str(), bytes.data());
  return bytes;
}

inline Platform::DnsSdTxtRecord PeerTxt(const std::string& id, const std::string& name = "Peer",
                                       const std::string& w = "1920", const std::string& h = "1080",
                                       const std::string& os = "1", const std::string& dp = "1") {
  return Platform::MakeDnsSdTxtRecord({{"id", id}, {"name", name}, {"w", w}, {"h", h}, {"os", os}, {"dp", dp}});
}

inline Platform::DnsSdTxtDictionary PeerTxtDictionary(const std::string& id, const std::string& name = "Peer",
                                                      const std::string& dp = "1") {
  // The record is built and parsed again, so tests get the dictionary the parser really makes.
  // value() throws if the parser rejects it.
  return Platform::ParseDnsSdTxtRecord(PeerTxt(id, name, "1920", "1080", "1", dp)).value();
}

class BonjourImplTest : public ::testing::Test {
 protected:
  BonjourImplTest() : clockOverride_(clock_) {
    BonjourDiscoveryEnvironment environment;
    environment.dnsSd = dnsSd_;
    environment.interfaceAddresses = [] { return std::vector<InterfaceAddressEntry>{}; };
    environment.postToMainQueueAfter = scheduler_.Function();
    environment.probeAddress = [this](const BonjourDiscoveryEndpoint& address, const std::string& id, bool modern,
                                      double) { return probe_.Probe(address, id, modern); };
    // The flag is read for each task, so a test can switch to threads after construction. Inline,
    // the probe has ended when this returns.
    environment.runProbeTask = [this](std::function<void()> task) {
      if (!threadedProbes_) {
        task();
        return;
      }
      std::lock_guard lock(threadsMutex_);
      probeThreads_.emplace_back(std::move(task));
    };
    impl_.emplace(std::move(environment));
    impl_->SetListener(listener_);
  }
  ~BonjourImplTest() override {
    // The gate opens first, or a held probe would keep the joins below waiting for up to 20 s.
    probe_.OpenGate();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threadsMutex_);
      // The threads are moved out under the lock and joined without it, so a task that adds
      // another probe thread does not block against the join.
      threads.swap(probeThreads_);
    }
    for (auto& thread : threads) thread.join();
    impl_.reset();
    // Work that the probes posted runs now, while the fakes and the clock still exist.
    Pump();
  }

  void Pump() { Platform::PumpMainQueueFor(10ms); }
  bool PumpUntil(const std::function<bool()>& done) { return Platform::PumpMainQueueUntil(done, 20s); }
  void Advance(double seconds) {
    clock_.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }

  static BonjourDiscoveryConfig Config() {
    BonjourDiscoveryConfig config;
    config.id = "self-id";
    config.name = "Desk";
    config.width = 2560;
    config.height = 1440;
    config.tcpPort = 52000;
    return config;
  }

  // Loopback's interface: a name that always resolves.
  static uint32_t Lo() { return if_nametoindex("lo"); }

  // Scope 0 skips the name lookup, and an unknown scope also gives an empty name. Ep("fe80::1",
  // Lo()) gets the name "lo".
  static BonjourDiscoveryEndpoint Ep(const std::string& address, uint32_t scope = 0, uint16_t port = 5000) {
    char name[IF_NAMESIZE + 1] = {};
    return {address, port, scope, scope != 0 && if_indextoname(scope, name) ? name : ""};
  }

  // Points into the live table, or is null for an unknown id. Fetch it again after any step that
  // may remove the device.
  DeviceRecord* Record(const std::string& id) {
    auto it = impl_->devices.find(id);
    return it == impl_->devices.end() ? nullptr : &it->second;
  }

  // Finds and resolves a service on the resolver path (first pass).
  void FindAndResolve(const std::string& service, const std::vector<std::vector<uint8_t>>& addresses,
                      const Platform::DnsSdTxtRecord& txt, const std::string& host = "peer.local",
                      uint16_t port = 5000) {
    dnsSd_->FindService({service, "_zolmarenscreen._tcp.", "local."});
    Pump();
    dnsSd_->ResolveService(service, host, port, addresses, txt);
    Pump();
  }

  // Settles every pending selection: the clock passes the settle delay and a
  // timer pass runs.
  void Settle() {
    // The clock has to move before the pass, because the pass judges the settle delay by the
    // current time.
    Advance(1.0);
    impl_->ProbeDiscoveredDevices();
    Pump();
  }

  // Declared before the override that refers to it: members are built in this order and destroyed
  // in reverse.
  Platform::ManualClock clock_{Platform::WallTime(kFixtureWallStart)};
  Platform::ScopedClockOverride clockOverride_;
  ZolmarenScreen::Testing::LogCapture log_;
  std::shared_ptr<ZolmarenScreen::Testing::FakeDnsSd> dnsSd_ = std::make_shared<ZolmarenScreen::Testing::FakeDnsSd>();
  ZolmarenScreen::Testing::ManualScheduler scheduler_;
  std::shared_ptr<ZolmarenScreen::Testing::RecordingListener> listener_ =
      std::make_shared<ZolmarenScreen::Testing::RecordingListener>();
  ScriptedProbe probe_;
  bool threadedProbes_ = false;
  std::mutex threadsMutex_;
  std::vector<std::thread> probeThreads_;
  // Declared last, so the fakes, probe script and thread list its environment uses are all built
  // before it.
  std::optional<BonjourDiscoveryManagerImpl> impl_;
};

}  // namespace ZolmarenScreen::Network::Testing
