// ZM_TSAN: endpoint selection and the probe state machine on the DNS-SD fake
// with a manual clock and scripted probe answers: settling, the probe pass,
// stale results, the unreachable TTL, removal, cooldown, host names.
#include <gtest/gtest.h>

#include "tests/network/BonjourImplFixture.h"

namespace ZolmarenScreen::Network {
namespace {

using Testing::BonjourImplTest;
using Testing::PeerTxtDictionary;
using Testing::SocketAddress6;
using namespace std::chrono_literals;

class BonjourReachabilityTest : public BonjourImplTest {
 protected:
  void SetUp() override {
    impl_->Start(Config());
    Pump();
    log_.Clear();
  }
  void Sighting(const std::string& id, const std::vector<BonjourDiscoveryEndpoint>& endpoints,
                const std::string& dp = "1") {
    impl_->UpdateBonjourDevice("svc-" + id, PeerTxtDictionary(id, "Peer " + id, dp), endpoints, "resolve");
  }
  // A device found, settled and probed with the given answers.
  void Reachable(const std::string& id, const std::vector<BonjourDiscoveryEndpoint>& endpoints) {
    for (const auto& endpoint : endpoints) probe_.Set(endpoint.address, 1.0);
    Sighting(id, endpoints);
    Settle();
    ASSERT_TRUE(Record(id)->reachable);
    probe_.ClearCalls();
    log_.Clear();
  }
  void Pass(double afterSeconds) {
    Advance(afterSeconds);
    impl_->ProbeDiscoveredDevices();
    Pump();
  }
};

TEST_F(BonjourReachabilityTest, CandidatesSettleBeforeOneProbeChoosesAmongThem) {
  probe_.Set("fd00::a", 5.0);
  probe_.Set("fd00::b", 3.9);
  Sighting("abc", {Ep("fd00::a")});
  Pass(0.5);  // before the settle deadline: nothing
  EXPECT_TRUE(probe_.Calls().empty());
  const uint64_t generation = Record("abc")->selectionGeneration;
  Sighting("abc", {Ep("fd00::b")});  // moves the deadline to now + 1 s
  EXPECT_GT(Record("abc")->selectionGeneration, generation);
  Pass(0.7);
  EXPECT_TRUE(probe_.Calls().empty());
  Pass(0.3);
  EXPECT_TRUE(log_.Has("endpoint candidates settled name=Peer abc candidates=2; selecting lowest RTT"));
  EXPECT_EQ(probe_.Calls(), (std::vector<std::string>{"fd00::a%0 abc", "fd00::b%0 abc"}));
  const DeviceRecord& record = *Record("abc");
  EXPECT_TRUE(record.reachable);
  EXPECT_EQ(record.activeEndpoint.address, "fd00::b");
  EXPECT_DOUBLE_EQ(record.lastProbeSuccess, BonjourNow());
  EXPECT_TRUE(listener_->Last().at(0).reachable);
  EXPECT_TRUE(log_.Has("TCPProbe summary packetType=Discovery Probe Request expectedResponse=Discovery Probe Response "
                       "name=Peer abc results=[{[fd00::a]:5000 scope=0 interface=unknown-iface result=passed "
                       "roundTripMs=5.000}; {[fd00::b]:5000 scope=0 interface=unknown-iface result=passed "
                       "roundTripMs=3.900}] selected={endpoint=[fd00::b]:5000 scope=0 interface=unknown-iface "
                       "roundTripMs=3.900} reachableCandidates=2"));
  EXPECT_TRUE(log_.Has("probe success packetType=Discovery Probe Response name=Peer abc endpoint=[fd00::b]:5000"));
  EXPECT_FALSE(impl_->unavailableTracking);
}

TEST_F(BonjourReachabilityTest, SettleDelayBelowZeroActsAsZeroAndLegacyPeersGetThePing) {
  BonjourDiscoveryConfig config = Config();
  config.endpointSettleDelay = -3;
  impl_->Start(config);
  probe_.Set("fd00::a", 1.0);
  Sighting("abc", {Ep("fd00::a")}, "0");
  EXPECT_TRUE(log_.Has("settle=0.00s reason=resolve"));
  Pass(0);
  EXPECT_EQ(probe_.Calls(), (std::vector<std::string>{"fd00::a%0 legacy abc"}));
  EXPECT_TRUE(log_.Has("probe success packetType=Legacy Discovery Ping"));
}

TEST_F(BonjourReachabilityTest, FinalisationAddsLateAddressesOfTheDevicesServiceAndSettlesAgain) {
  const auto a = SocketAddress6("fd00::a", 5000, 0);
  const auto b = SocketAddress6("fd00::b", 5000, 0);
  FindAndResolve("svc", {a, b}, Testing::PeerTxt("abc"));
  ASSERT_NE(Record("abc"), nullptr);
  ASSERT_EQ(Record("abc")->endpoints.size(), 2u);
  // The second pass reports the same addresses; meanwhile one candidate was
  // withdrawn, so the service holds an address the device lacks.
  dnsSd_->ResolveService("svc", "peer.local", 5000, {a, b}, Testing::PeerTxt("abc"));
  Pump();
  Record("abc")->endpoints.pop_back();
  Advance(2.0);
  impl_->ProbeDiscoveredDevices();
  Pump();
  EXPECT_TRUE(log_.Has("endpoint candidates expanded while settling name=Peer candidates=[[fd00::a]:5000 scope=0 "
                       "interface=unknown-iface, [fd00::b]:5000 scope=0 interface=unknown-iface]"));
  EXPECT_TRUE(log_.Has("reason=additional Bonjour endpoint"));
  EXPECT_TRUE(Record("abc")->selectionPending);
  EXPECT_TRUE(probe_.Calls().empty());
}

TEST_F(BonjourReachabilityTest, ResultsOvertakenByARestartOrAResetChangeNothing) {
  threadedProbes_ = true;
  probe_.Set("fd00::a", 1.0);
  probe_.CloseGate();
  Sighting("abc", {Ep("fd00::a")});
  Settle();
  ASSERT_TRUE(PumpUntil([&] { return probe_.Calls().size() == 1; }));
  // Stop and start again: the result belongs to another session.
  impl_->Stop();
  impl_->Start(Config());
  probe_.OpenGate();
  ASSERT_TRUE(PumpUntil([&] { return log_.Has("protocol probe ignored stale session id=abc"); }));
  EXPECT_FALSE(Record("abc")->reachable);

  // Seen again and settled; a new candidate resets the probe while it runs.
  probe_.CloseGate();
  Sighting("abc", {Ep("fd00::a")});
  Settle();
  ASSERT_TRUE(PumpUntil([&] { return probe_.Calls().size() == 2; }));
  Sighting("abc", {Ep("fd00::b")});
  probe_.OpenGate();
  ASSERT_TRUE(PumpUntil([&] { return log_.Has("protocol probe ignored stale generation id=abc"); }));
  EXPECT_TRUE(Record("abc")->selectionPending);
  EXPECT_FALSE(Record("abc")->reachable);

  // After Stop alone the result is dropped silently: the settled probe's
  // answer is in, the next probe waits at the gate when the manager stops.
  Settle();
  ASSERT_TRUE(PumpUntil([&] { return Record("abc")->reachable; }));
  const size_t calls = probe_.Calls().size();
  probe_.CloseGate();
  Pass(60);
  ASSERT_TRUE(PumpUntil([&] { return probe_.Calls().size() > calls; }));
  impl_->Stop();
  log_.Clear();
  probe_.OpenGate();
  Platform::PumpMainQueueFor(200ms);
  EXPECT_FALSE(log_.Has("protocol probe"));
}

// A device that answered stays current until a probe fails; it turns
// unreachable once its failures in a row span the TTL.
TEST_F(BonjourReachabilityTest, AnAnnouncedDeviceTurnsUnreachableOnceItsFailuresSpanTheTtl) {
  Reachable("abc", {Ep("fd00::a"), Ep("fd00::b")});
  const auto active = Record("abc")->activeEndpoint;
  probe_.Set("fd00::a", std::nullopt);
  probe_.Set("fd00::b", std::nullopt);
  const size_t calls = listener_->Calls();
  Pass(30);
  Pass(29);  // not probed again before a minute has passed
  EXPECT_TRUE(probe_.Calls().empty());
  EXPECT_TRUE(Record("abc")->reachable);
  Pass(1);  // a minute: the first failure
  Pass(3);  // retried after a probe interval
  EXPECT_TRUE(Record("abc")->reachable);
  EXPECT_EQ(log_.Count("protocol probe failed expectedPacketType=Discovery Probe Response id=abc"), 2u);
  EXPECT_TRUE(log_.Has("stale=3.0s reachable=YES"));
  Pass(3);  // the next retry waits twice as long
  EXPECT_EQ(log_.Count("protocol probe failed"), 2u);
  Pass(3);
  EXPECT_FALSE(Record("abc")->reachable);
  EXPECT_EQ(log_.Count("mark unreachable but retain Bonjour device id=abc"), 1u);
  EXPECT_TRUE(log_.Has("stale=9.0s candidates="));
  EXPECT_EQ(Record("abc")->activeEndpoint.ToString(), active.ToString());
  EXPECT_FALSE(listener_->Last().at(0).reachable);
  Pass(12);
  EXPECT_EQ(log_.Count("mark unreachable but retain"), 1u);  // once
  EXPECT_GT(listener_->Calls(), calls);
  EXPECT_TRUE(impl_->unavailableTracking);
}

TEST_F(BonjourReachabilityTest, AServiceRemovedStaysWhileItAnswersAndGoesOnceLost) {
  const auto a = SocketAddress6("fd00::a", 5000, 0);
  probe_.Set("fd00::a", 1.0);
  FindAndResolve("svc", {a}, Testing::PeerTxt("abc"));
  Pass(2.0);  // the second resolution pass holds the selection for 2 s
  ASSERT_TRUE(Record("abc")->reachable);

  dnsSd_->RemoveService({"svc", "_zolmarenscreen._tcp.", "local."});
  Pump();
  EXPECT_TRUE(log_.Has("Bonjour removed; retaining device for protocol probe id=abc name=Peer service=svc"));
  EXPECT_TRUE(log_.Has("reason=Bonjour removed"));
  EXPECT_FALSE(Record("abc")->onBonjour);
  Pass(30);
  Pass(30);  // probed again a minute after
  EXPECT_TRUE(Record("abc")->reachable);  // still answering

  probe_.Set("fd00::a", std::nullopt);
  Pass(60);
  ASSERT_NE(Record("abc"), nullptr);
  Pass(3);
  ASSERT_NE(Record("abc"), nullptr);
  Pass(6);
  EXPECT_EQ(Record("abc"), nullptr);
  EXPECT_TRUE(log_.Has("remove device after Bonjour and protocol probe loss id=abc name=Peer stale=9.0s"));
  EXPECT_TRUE(listener_->Last().empty());
}

TEST_F(BonjourReachabilityTest, ANotAnnouncedLostDeviceIsExpiredByThePass) {
  Reachable("abc", {Ep("fd00::a")});
  DeviceRecord& record = *Record("abc");
  record.onBonjour = false;
  // Its probes began to fail; the next one is not due: only the expiry acts.
  record.probeFailures = 1;
  record.failingSince = BonjourNow();
  record.nextProbeAt = BonjourNow() + 100;
  Pass(7.4);
  EXPECT_NE(Record("abc"), nullptr);
  Pass(0.1);
  EXPECT_EQ(Record("abc"), nullptr);
  EXPECT_TRUE(log_.Has("expire device after Bonjour and protocol probe loss id=abc name=Peer abc stale=7.5s "
                       "reason=timer"));
}

TEST_F(BonjourReachabilityTest, ACoolingDeviceIsNeitherProbedNorExpired) {
  Reachable("abc", {Ep("fd00::a")});
  impl_->CooldownDevice("abc", 10, "share ended");
  Record("abc")->onBonjour = false;
  log_.Clear();
  Pass(3);
  Pass(3);
  Pass(3);  // 9 s: stale, but cooling
  EXPECT_TRUE(probe_.Calls().empty());
  EXPECT_NE(Record("abc"), nullptr);
  EXPECT_FALSE(log_.Has("protocol probe"));
  impl_->ProbeDeviceWithId("abc", "manual");
  EXPECT_TRUE(log_.Has("protocol probe skipped cooldown id=abc name=Peer abc remaining=1.0s reason=share ended"));
  Pass(1.5);  // the cooldown is over: probed, and the success clears it
  EXPECT_EQ(probe_.Calls().size(), 1u);
  EXPECT_TRUE(Record("abc")->reachable);
  EXPECT_EQ(Record("abc")->cooldownUntil, 0);
  EXPECT_EQ(Record("abc")->cooldownReason, "");
}

// A reachable device whose announcement has not changed is probed once a
// minute; a change of its announcement probes it at once.
TEST_F(BonjourReachabilityTest, ReachableDevicesAreProbedOnceAMinuteSoonerWhenTheirAnnouncementChanges) {
  Reachable("abc", {Ep("fd00::a")});
  // The timer may fire a little early against the pass before.
  for (double interval : {60.0, 60.0, 59.6, 60.4, 60.0}) {
    for (int i = 0; i < 6; ++i) Pass(interval / 6);
  }
  EXPECT_EQ(probe_.Calls().size(), 5u);
  Pass(30.0);  // not due yet
  EXPECT_EQ(probe_.Calls().size(), 5u);
  probe_.Set("fd00::b", 1.0);
  Sighting("abc", {Ep("fd00::a"), Ep("fd00::b")});
  Settle();
  EXPECT_EQ(probe_.Calls().size(), 7u);  // both candidates, at once
  EXPECT_TRUE(Record("abc")->reachable);
}

// A device that does not answer is tried again after a probe interval, then
// twice as late each time, up to a minute.
TEST_F(BonjourReachabilityTest, FailedDevicesAreRetriedWithBackOff) {
  Sighting("abc", {Ep("fd00::a")});
  Settle();
  ASSERT_EQ(probe_.Calls().size(), 1u);
  std::vector<int> probedAt;
  for (int second = 1; second <= 300; ++second) {
    const size_t before = probe_.Calls().size();
    Pass(1);
    if (probe_.Calls().size() > before) probedAt.push_back(second);
  }
  EXPECT_EQ(probedAt, (std::vector<int>{3, 9, 21, 45, 93, 153, 213, 273}));
  ASSERT_NE(Record("abc"), nullptr);  // announced: kept, unreachable
  EXPECT_FALSE(Record("abc")->reachable);
}

// However many devices are due at once, an instance opens at most 20 probe
// connections in any second, and at most 2 to one address.
TEST_F(BonjourReachabilityTest, ProbeConnectionsAreBoundedPerInstanceAndPerAddress) {
  impl_->StopTimers();
  const size_t count = 60;
  for (size_t i = 0; i < count; ++i) {
    const std::string own = "fd00::" + std::to_string(i + 100);
    probe_.Set(own, 1.0);
    // Every fifth device also names one shared address (a host on the link
    // that announces services for someone else's address).
    std::vector<BonjourDiscoveryEndpoint> endpoints{Ep(own)};
    if (i % 5 == 0) endpoints.push_back(Ep("fd00::1"));
    Sighting("d" + std::to_string(i), endpoints);
  }
  Advance(1.0);
  std::vector<size_t> all, shared;  // connections started at each step of a quarter second
  auto shared_calls = [&] {
    size_t n = 0;
    for (const auto& call : probe_.Calls()) n += call.starts_with("fd00::1%") ? 1 : 0;
    return n;
  };
  impl_->ProbeDiscoveredDevices();
  for (int step = 0; step < 60; ++step) {
    const size_t before = probe_.Calls().size(), sharedBefore = shared_calls();
    // The wake-ups set by now (each may set the next).
    for (size_t due = scheduler_.Pending(); due > 0 && scheduler_.RunNext(); --due) {
    }
    Pump();
    all.push_back(probe_.Calls().size() - before);
    shared.push_back(shared_calls() - sharedBefore);
    Advance(0.25);
  }
  // Every window of four steps lies within one second.
  for (size_t i = 0; i + 4 <= all.size(); ++i) {
    EXPECT_LE(all[i] + all[i + 1] + all[i + 2] + all[i + 3], kMaxProbeConnectionsPerSecond) << i;
    EXPECT_LE(shared[i] + shared[i + 1] + shared[i + 2] + shared[i + 3], kMaxProbeConnectionsPerAddress) << i;
  }
  size_t reachable = 0;
  for (const auto& device : impl_->Devices()) reachable += device.reachable ? 1 : 0;
  EXPECT_EQ(reachable, count);  // every device probed all the same, within the bounds
  EXPECT_EQ(probe_.Calls().size(), count + count / 5);
}

TEST_F(BonjourReachabilityTest, CallsThatFindNothingToDoLogNothing) {
  Reachable("abc", {Ep("fd00::a")});
  impl_->ProbeDeviceWithId("", "x");
  impl_->ProbeDeviceWithId("unknown", "x");
  impl_->ScheduleEndpointSelection("unknown", "x");
  impl_->Stop();
  log_.Clear();
  impl_->ProbeDeviceWithId("abc", "x");
  impl_->ScheduleEndpointSelection("abc", "x");
  impl_->ProbeDiscoveredDevices();
  Pump();
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(probe_.Calls().empty());
}

// A crowd of devices due at once: only a bounded number of probes go to the
// worker pool; the rest wait for a slot, still in flight for their devices,
// so that no pass starts them twice or expires them meanwhile.
TEST_F(BonjourReachabilityTest, ProbesInFlightAreBoundedAndTheRestWaitForASlot) {
  impl_->StopTimers();  // only the test's passes, however slow the machine
  threadedProbes_ = true;
  probe_.CloseGate();
  const size_t count = kMaxProbesInFlight * 3;
  auto address = [](size_t i) { return "fd00::" + std::to_string(i + 1); };
  for (size_t i = 0; i < count; ++i) {
    probe_.Set(address(i), 1.0);
    Sighting("d" + std::to_string(i), {Ep(address(i))});
  }
  Settle();
  ASSERT_TRUE(PumpUntil([&] { return probe_.Calls().size() == kMaxProbesInFlight; }));
  for (double after : {3.0, 3.0, 3.0}) Pass(after);
  EXPECT_EQ(probe_.Calls().size(), kMaxProbesInFlight);
  EXPECT_EQ(log_.Count("protocol probe start"), kMaxProbesInFlight);
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(Record("d" + std::to_string(i))->probeInFlight) << i;
  EXPECT_EQ(log_.Count("expire device"), 0u);

  probe_.OpenGate();
  ASSERT_TRUE(PumpUntil([&] {
    size_t reachable = 0;
    for (const auto& device : impl_->Devices()) reachable += device.reachable ? 1 : 0;
    // The connection budget frees as the clock moves on, and its wake-up
    // starts the probes it held.
    Advance(0.05);
    for (size_t due = scheduler_.Pending(); due > 0 && scheduler_.RunNext(); --due) {
    }
    return reachable == count;
  }));
  EXPECT_EQ(probe_.Calls().size(), count);  // each once
  EXPECT_EQ(impl_->probesInFlightPeak, kMaxProbesInFlight);
  EXPECT_LE(impl_->probeResults->peak, kMaxProbesInFlight);
  EXPECT_EQ(impl_->probesInFlight, 0u);
}

// Results that come back together are applied in one main-queue turn, and
// the list is published once for all of them.
TEST_F(BonjourReachabilityTest, ResultsThatArriveTogetherArePublishedOnce) {
  impl_->StopTimers();
  const size_t count = kMaxProbesInFlight;
  for (size_t i = 0; i < count; ++i) Reachable("d" + std::to_string(i), {Ep("fd00::" + std::to_string(i + 1))});
  const size_t calls = listener_->Calls();
  Advance(60.0);
  impl_->ProbeDiscoveredDevices();  // every device is due; each probe ends at once
  Pump();
  EXPECT_EQ(probe_.Calls().size(), count);
  EXPECT_EQ(log_.Count("probe success"), count);
  EXPECT_EQ(listener_->Calls(), calls + 1);
  for (const auto& device : listener_->Last()) EXPECT_DOUBLE_EQ(device.lastProbeSuccess, BonjourNow());
}

TEST_F(BonjourReachabilityTest, HostNamesResolveThroughTheAddressQueryWithinTheProbeDeadline) {
  threadedProbes_ = true;
  BonjourDiscoveryConfig config = Config();
  config.probeTimeout = 5.0;
  impl_->Start(config);
  probe_.Set("fd00::1", 4.0);
  probe_.Set("fd00::2", 2.0);
  // A service with IPv4 only: the host name is the candidate.
  std::vector<uint8_t> ipv4(16, 0);
  ipv4[0] = AF_INET;
  FindAndResolve("svc", {ipv4}, Testing::PeerTxt("abc"), "peer.local");
  ASSERT_EQ(Record("abc")->endpoints.size(), 1u);
  EXPECT_EQ(Record("abc")->endpoints[0].ToString(), "[peer.local]:5000 scope=0 interface=unknown-iface");
  Pass(2.0);
  ASSERT_TRUE(PumpUntil([&] { return dnsSd_->LiveAddressQueries() == 1; }));
  for (const char* address : {"fd00::1", "fd00::2"}) {
    Platform::DnsSdAddressReply reply;
    reply.flags = Platform::kDnsSdFlagAdd;
    reply.interfaceIndex = Lo();
    reply.address = Testing::Ipv6Bytes(address);
    dnsSd_->ReplyToAddressQueries("peer.local", reply);
  }
  ASSERT_TRUE(PumpUntil([&] { return Record("abc")->reachable; }));
  EXPECT_EQ(probe_.Calls().size(), 2u);
  EXPECT_TRUE(log_.Has("{[peer.local]:5000 scope=0 interface=unknown-iface result=passed roundTripMs=2.000}"));
  EXPECT_EQ(Record("abc")->activeEndpoint.address, "peer.local");
  ASSERT_TRUE(PumpUntil([&] { return dnsSd_->LiveAddressQueries() == 0; }));  // released after use

  // A host name nobody answers for fails at the probe deadline.
  config.probeTimeout = 0.2;
  impl_->Start(config);
  FindAndResolve("svc", {ipv4}, Testing::PeerTxt("abc"), "silent.local");
  Pass(2.0);
  ASSERT_TRUE(PumpUntil([&] { return log_.Has("{[silent.local]:5000 scope=0 interface=unknown-iface result=failed}"); }));
  EXPECT_EQ(probe_.Calls().size(), 2u);
}

}  // namespace
}  // namespace ZolmarenScreen::Network
