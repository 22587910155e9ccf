// Service resolution on the DNS-SD fake: the resolver path with its second
// pass and TXT monitoring, the endpoints of a resolved service, removals, and
// the interface-scoped path (browse, resolve and address query per service
// and interface).
#include <gtest/gtest.h>

#include "tests/network/BonjourImplFixture.h"

namespace ZolmarenScreen::Network {
namespace {

using Testing::BonjourImplTest;
using Testing::Ipv6Bytes;
using Testing::PeerTxt;
using Testing::SocketAddress6;

const Platform::DnsSdServiceName kService{"svc", "_zolmarenscreen._tcp.", "local."};

class StaticResolver final : public Platform::DnsSdResolver {
 public:
  StaticResolver(std::string host, uint16_t port, std::vector<std::vector<uint8_t>> addresses)
      : host_(std::move(host)), port_(port), addresses_(std::move(addresses)) {}
  const Platform::DnsSdServiceName& Service() const override { return kService; }
  void Resolve(std::chrono::duration<double>) override {}
  void Stop() override {}
  void StartMonitoring() override {}
  void StopMonitoring() override {}
  std::string HostName() const override { return host_; }
  uint16_t Port() const override { return port_; }
  std::vector<std::vector<uint8_t>> Addresses() const override { return addresses_; }
  Platform::DnsSdTxtRecord TxtRecord() const override { return {}; }

 private:
  std::string host_;
  uint16_t port_;
  std::vector<std::vector<uint8_t>> addresses_;
};

TEST(BonjourServiceEndpointsTest, IPv6AddressesOrElseTheHostName) {
  const uint32_t lo = if_nametoindex("lo");
  std::vector<uint8_t> ipv4(16, 0);
  ipv4[0] = AF_INET;
  auto shortEntry = SocketAddress6("fd00::1", 5000, 0);
  shortEntry.resize(20);
  const struct {
    const char* what;
    std::string host;
    uint16_t port;
    std::vector<std::vector<uint8_t>> addresses;
    std::string expected;
  } cases[] = {
      {"IPv6 addresses in order", "h.local", 5000,
       {SocketAddress6("fd00::1", 5000, 0), SocketAddress6("fd00::2", 5000, 0)},
       "[[fd00::1]:5000 scope=0 interface=unknown-iface, [fd00::2]:5000 scope=0 interface=unknown-iface]"},
      {"the same socket address twice gives one endpoint", "h.local", 5000,
       {SocketAddress6("fd00::1", 5000, 0), SocketAddress6("fd00::1", 5000, 0)},
       "[[fd00::1]:5000 scope=0 interface=unknown-iface]"},
      {"a link-local address keeps its scope, not its zone", "h.local", 5000, {SocketAddress6("fe80::1", 5000, lo)},
       "[[fe80::1]:5000 scope=" + std::to_string(lo) + " interface=lo]"},
      {"without a service port the address's port counts", "", 0, {SocketAddress6("fd00::1", 6000, 0)},
       "[[fd00::1]:6000 scope=0 interface=unknown-iface]"},
      {"IPv4 only: the host name", "h.local", 5000, {ipv4}, "[[h.local]:5000 scope=0 interface=unknown-iface]"},
      {"a short entry is skipped", "h.local", 5000, {shortEntry}, "[[h.local]:5000 scope=0 interface=unknown-iface]"},
      {"neither: nothing", "", 5000, {ipv4}, "[]"},
      {"no port anywhere: nothing", "h.local", 0, {SocketAddress6("fd00::1", 0, 0)}, "[]"},
  };
  for (const auto& c : cases) {
    StaticResolver resolver(c.host, c.port, c.addresses);
    EXPECT_EQ(EndpointListDescription(EndpointsFromBonjourService(resolver)), c.expected) << c.what;
  }
}

class BonjourResolutionTest : public BonjourImplTest {
 protected:
  void SetUp() override {
    impl_->Start(Config());
    Pump();
    log_.Clear();
  }
  int ResolveCount() {
    auto resolvers = dnsSd_->Resolvers();
    return resolvers.empty() ? -1 : resolvers[0].resolveCount;
  }
};

TEST_F(BonjourResolutionTest, FirstResolutionAsksForExactlyOneMorePassThenTxtChangesUpdate) {
  const auto a = SocketAddress6("fd00::a", 5000, 0);
  FindAndResolve("svc", {a}, PeerTxt("abc"));
  EXPECT_TRUE(log_.Has("Bonjour resolved service=svc host=peer.local port=5000 addresses=1"));
  EXPECT_TRUE(log_.Has("Bonjour found device id=abc name=Peer service=svc"));
  EXPECT_EQ(log_.Count("Bonjour additional resolve requested service=svc pass=2"), 1u);
  ASSERT_EQ(dnsSd_->Resolvers().size(), 1u);  // the first resolver went with its replacement
  EXPECT_EQ(ResolveCount(), 1);
  EXPECT_FALSE(dnsSd_->Resolvers()[0].monitoring);
  EXPECT_EQ(impl_->resolvePasses["svc"], 1u);

  dnsSd_->ResolveService("svc", "peer.local", 5000, {a}, PeerTxt("abc"));
  Pump();
  EXPECT_EQ(impl_->resolvePasses["svc"], 2u);
  EXPECT_EQ(log_.Count("Bonjour additional resolve requested"), 1u);
  EXPECT_TRUE(log_.Has("Bonjour refresh device id=abc name=Peer service=svc"));
  EXPECT_TRUE(dnsSd_->Resolvers()[0].monitoring);

  dnsSd_->ChangeTxt("svc", PeerTxt("abc", "Renamed"));
  Pump();
  EXPECT_TRUE(log_.Has("Bonjour TXT received service=svc bytes="));
  EXPECT_TRUE(log_.Has("Bonjour updated device id=abc name=Renamed service=svc"));
  EXPECT_TRUE(log_.Has("reason=txt"));
  EXPECT_EQ(Record("abc")->name, "Renamed");
}

TEST_F(BonjourResolutionTest, SecondPassMovesAPendingSelectionAndItsFailureEndsTheWait) {
  const auto a = SocketAddress6("fd00::a", 5000, 0);
  FindAndResolve("svc", {a}, PeerTxt("abc"));
  const double found = BonjourNow();
  EXPECT_DOUBLE_EQ(Record("abc")->selectionDeadline, found + 2.0);  // at least 2 s for the second pass

  Advance(0.3);
  dnsSd_->FailResolve("svc", {-65560, "Timeout"});
  Pump();
  EXPECT_TRUE(log_.Has("Bonjour resolve failed service=svc error={ DnsSdErrorCode = -65560;"));
  EXPECT_EQ(impl_->resolvePasses["svc"], 2u);
  EXPECT_DOUBLE_EQ(Record("abc")->selectionDeadline, found + 0.3 + 1.0);

  // A failed first pass asks for no second one (it is retried instead).
  dnsSd_->FindService({"other", "_zolmarenscreen._tcp.", "local."});
  Pump();
  dnsSd_->FailResolve("other", {-65560, "Timeout"});
  Pump();
  EXPECT_EQ(impl_->resolvePasses["other"], 0u);
  EXPECT_EQ(log_.Count("Bonjour additional resolve requested service=other"), 0u);
}

long long DelayMs(const ZolmarenScreen::Testing::ManualScheduler& scheduler) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.NextDelay()).count();
}

const std::vector<long long> kRetryDelays{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};

// One lost answer must not hide a device until it announces itself again: a
// first resolution that failed is tried again with a fresh resolver, a second
// later, then twice as late each time up to a minute, while the service is
// listed.
TEST_F(BonjourResolutionTest, AFailedFirstResolutionIsRetriedWithBackOffWhileListed) {
  dnsSd_->FindService(kService);
  Pump();
  std::vector<long long> delays;
  for (size_t i = 0; i < kRetryDelays.size(); ++i) {
    dnsSd_->FailResolve("svc", {-65560, "Timeout"});
    Pump();
    ASSERT_EQ(scheduler_.Pending(), 1u) << i;
    delays.push_back(DelayMs(scheduler_));
    scheduler_.RunNext();
    ASSERT_EQ(dnsSd_->Resolvers().size(), 1u) << i;
    EXPECT_EQ(ResolveCount(), 1) << i;
  }
  EXPECT_EQ(delays, kRetryDelays);
  EXPECT_EQ(log_.Count("Bonjour resolve retried service=svc"), kRetryDelays.size());
  dnsSd_->ResolveService("svc", "peer.local", 5000, {SocketAddress6("fd00::a", 5000, 0)}, PeerTxt("abc"));
  Pump();
  ASSERT_NE(Record("abc"), nullptr);
  EXPECT_EQ(impl_->resolvePasses["svc"], 1u);

  // Found again while a retry waits: resolved at once, and the retry does
  // nothing. Gone from the browse: its retry does nothing either.
  const Platform::DnsSdServiceName other{"other", "_zolmarenscreen._tcp.", "local."};
  dnsSd_->FindService(other);
  Pump();
  dnsSd_->FailResolve("other", {-65560, "Timeout"});
  Pump();
  dnsSd_->FindService(other);
  Pump();
  ASSERT_EQ(scheduler_.Pending(), 1u);
  scheduler_.RunNext();
  dnsSd_->FailResolve("other", {-65560, "Timeout"});
  Pump();
  ASSERT_EQ(scheduler_.Pending(), 1u);
  EXPECT_EQ(DelayMs(scheduler_), 1000);  // a new find starts the waits again
  dnsSd_->RemoveService(other);
  Pump();
  scheduler_.RunNext();
  EXPECT_EQ(log_.Count("Bonjour resolve retried service=other"), 0u);
  for (const auto& resolver : dnsSd_->Resolvers()) EXPECT_NE(resolver.service.name, "other");
}

TEST_F(BonjourResolutionTest, UnresolvableServicesAndRefindsAndRemovalsWithAnotherService) {
  std::vector<uint8_t> ipv4(16, 0);
  ipv4[0] = AF_INET;
  FindAndResolve("empty", {ipv4}, PeerTxt("zzz"), "");
  EXPECT_TRUE(log_.Has("Bonjour service unresolved service=empty reason=resolve host= port=5000 addresses=1"));
  EXPECT_TRUE(impl_->devices.empty());

  // Found again: the earlier resolver stops, the new one starts at pass 0.
  FindAndResolve("svc", {SocketAddress6("fd00::a", 5000, 0)}, PeerTxt("abc"));
  dnsSd_->FindService(kService);
  Pump();
  EXPECT_EQ(impl_->resolvePasses["svc"], 0u);

  // The same device under a second service name: removing one keeps it.
  FindAndResolve("svc2", {SocketAddress6("fd00::a", 5000, 0)}, PeerTxt("abc"));
  Record("abc")->reachable = true;
  dnsSd_->RemoveService({"svc2", "_zolmarenscreen._tcp.", "local."});
  Pump();
  EXPECT_TRUE(log_.Has("Bonjour service removed but device still has another service id=abc name=Peer service=svc2"));
  EXPECT_TRUE(Record("abc")->onBonjour);
  EXPECT_TRUE(Record("abc")->reachable);
}

class BonjourScopedResolutionTest : public BonjourResolutionTest {
 protected:
  void Browse(const std::string& name, uint32_t index, bool add = true) {
    Platform::DnsSdBrowseReply reply;
    reply.flags = add ? Platform::kDnsSdFlagAdd : 0;
    reply.interfaceIndex = index;
    reply.serviceName = name;
    reply.regType = "_zolmarenscreen._tcp.";
    reply.replyDomain = "local.";
    dnsSd_->ReplyToScopedBrowses(reply);
    Pump();
  }
  void Resolve(const std::string& name, const std::string& host, uint16_t port, const std::string& id = "abc") {
    Platform::DnsSdResolveReply reply;
    reply.interfaceIndex = Lo();
    reply.hostTarget = host;
    reply.port = port;
    reply.txtRecord = PeerTxt(id);
    dnsSd_->ReplyToScopedResolves(name, reply);
    Pump();
  }
  void Address(const std::string& host, const std::string& address, bool add = true, uint32_t index = 0) {
    Platform::DnsSdAddressReply reply;
    reply.flags = add ? Platform::kDnsSdFlagAdd : 0;
    reply.interfaceIndex = index != 0 ? index : Lo();
    reply.address = Ipv6Bytes(address);
    dnsSd_->ReplyToAddressQueries(host, reply);
    Pump();
  }
  BonjourDiscoveryEndpoint Scoped(const std::string& address) const { return Ep(address, Lo()); }
};

TEST_F(BonjourScopedResolutionTest, EachServiceAndInterfaceIsResolvedOnItsOwn) {
  Browse("Zolmaren Screen-self-id", Lo());  // our own instance: skipped silently
  EXPECT_EQ(dnsSd_->LiveScopedResolves(), 0);
  EXPECT_TRUE(log_.Lines().empty());

  Browse("svc", 4);
  Browse("svc", 7);
  Browse("svc", 7);
  EXPECT_EQ(dnsSd_->LiveScopedResolves(), 2);
  EXPECT_TRUE(impl_->scopedResolutions.contains(std::string("svc\x1f") + "4"));
  EXPECT_TRUE(impl_->scopedResolutions.contains(std::string("svc\x1f") + "7"));
  EXPECT_TRUE(log_.Has("interface-aware Bonjour found service=svc interface="));

  Browse("svc", Lo());
  Resolve("svc", "peer.local.", 5000);
  EXPECT_EQ(dnsSd_->LiveAddressQueries(), 3);  // the fake answers every resolution of the name
  Address("peer.local.", "fe80::a");
  ASSERT_NE(Record("abc"), nullptr);
  EXPECT_EQ(Record("abc")->endpoints[0].ToString(), Scoped("fe80::a").ToString());
  EXPECT_TRUE(log_.Has("reason=interface-aware resolve"));
  // Unknown interface: ignored.
  Address("peer.local.", "fe80::b", true, 999999);
  EXPECT_EQ(Record("abc")->endpoints.size(), 1u);
  // Port 0 in the resolve reply: addresses are ignored.
  Browse("zero", Lo());
  Resolve("zero", "zero.local.", 0, "zzz");
  Address("zero.local.", "fe80::c");
  EXPECT_EQ(Record("zzz"), nullptr);
}

TEST_F(BonjourScopedResolutionTest, RemovedAddressesLeaveTheDeviceOneByOne) {
  Browse("svc", Lo());
  Resolve("svc", "peer.local.", 5000);
  Address("peer.local.", "fe80::a");
  Address("peer.local.", "fe80::b");
  ASSERT_EQ(Record("abc")->endpoints.size(), 2u);
  Record("abc")->activeEndpoint = Scoped("fe80::a");
  Record("abc")->selectionPending = false;
  log_.Clear();
  const size_t calls = listener_->Calls();

  Address("peer.local.", "fe80::a", false);
  EXPECT_EQ(EndpointListDescription(Record("abc")->endpoints), EndpointListDescription({Scoped("fe80::b")}));
  EXPECT_EQ(Record("abc")->activeEndpoint.ToString(), Scoped("fe80::b").ToString());
  EXPECT_TRUE(log_.Has("reason=interface-aware endpoint removed"));
  EXPECT_EQ(listener_->Calls(), calls + 1);

  // The browse reports the service gone on this interface: the last one goes.
  Record("abc")->reachable = true;
  log_.Clear();
  Browse("svc", Lo(), false);
  EXPECT_TRUE(Record("abc")->endpoints.empty());
  EXPECT_FALSE(Record("abc")->reachable);
  EXPECT_EQ(Record("abc")->activeEndpoint.ToString(), BonjourDiscoveryEndpoint{}.ToString());
  EXPECT_FALSE(log_.Has("endpoint selection pending"));
  EXPECT_EQ(dnsSd_->LiveScopedResolves(), 0);
  EXPECT_EQ(dnsSd_->LiveAddressQueries(), 0);
}

TEST_F(BonjourScopedResolutionTest, AnAddressAnotherServiceOfTheDeviceStillAnnouncesStays) {
  for (const char* name : {"svcA", "svcB"}) {
    Browse(name, Lo());
    Resolve(name, std::string(name) + ".local.", 5000);
    Address(std::string(name) + ".local.", "fe80::a");
    Address(std::string(name) + ".local.", "fe80::b");
  }
  ASSERT_EQ(Record("abc")->endpoints.size(), 2u);
  Address("svcA.local.", "fe80::a", false);
  EXPECT_EQ(Record("abc")->endpoints.size(), 2u);
  EXPECT_TRUE(log_.Has("interface-aware endpoint kept; another service still announces it id=abc"));
  Address("svcB.local.", "fe80::a", false);
  EXPECT_EQ(EndpointListDescription(Record("abc")->endpoints), EndpointListDescription({Scoped("fe80::b")}));
}

// A global address reaches the device on both paths: once from the resolver
// (no scope) and once per interface. Nothing announces a still-valid address
// again, yet neither candidate may go while its resolution still holds it:
// not at a TXT change long after the last announcement, nor at any pass.
TEST_F(BonjourScopedResolutionTest, ADeviceSeenOnBothPathsKeepsBothCandidatesAndStaysReachable) {
  probe_.Set("fd00::1", 1.0);
  FindAndResolve("svc", {SocketAddress6("fd00::1", 5000, 0)}, PeerTxt("abc"));
  dnsSd_->ResolveService("svc", "peer.local", 5000, {SocketAddress6("fd00::1", 5000, 0)}, PeerTxt("abc"));
  Pump();  // the second pass: TXT changes are followed from now on
  Browse("svc", Lo());
  Resolve("svc", "peer.local.", 5000);
  Address("peer.local.", "fd00::1");
  const std::string both = EndpointListDescription({Ep("fd00::1"), Scoped("fd00::1")});
  ASSERT_EQ(EndpointListDescription(Record("abc")->endpoints), both);
  Advance(2.0);  // past the wait for the resolver's second pass
  impl_->ProbeDiscoveredDevices();
  Pump();
  ASSERT_TRUE(Record("abc")->reachable);
  const double settled = BonjourNow();

  int txtChanges = 0;
  for (const double after : {10.0, 301.0}) {
    SCOPED_TRACE(after);
    // The timer passes and periodic refreshes meanwhile, every probe answered.
    while (BonjourNow() + 3.0 <= settled + after) {
      Advance(3.0);
      impl_->ProbeDiscoveredDevices();
      impl_->Refresh("periodic timer", false);
      Pump();
    }
    Advance(settled + after - BonjourNow());
    log_.Clear();
    dnsSd_->ChangeTxt("svc", PeerTxt("abc", "Renamed " + std::to_string(++txtChanges)));
    Pump();
    ASSERT_TRUE(log_.Has("Bonjour updated device id=abc"));
    EXPECT_EQ(EndpointListDescription(Record("abc")->endpoints), both);
    EXPECT_TRUE(Record("abc")->reachable);
    EXPECT_FALSE(Record("abc")->selectionPending);
    EXPECT_FALSE(log_.Has("endpoint selection pending"));
    ASSERT_FALSE(listener_->Last().empty());
    EXPECT_TRUE(listener_->Last()[0].reachable);
    EXPECT_EQ(listener_->Last()[0].endpoints.size(), 2u);
  }
}

TEST_F(BonjourScopedResolutionTest, FailuresAreLoggedAndBrowseErrorsScheduleOneRecovery) {
  Platform::DnsSdBrowseReply error;
  error.error = -65537;
  dnsSd_->ReplyToScopedBrowses(error);
  dnsSd_->ReplyToScopedBrowses(error);
  Pump();
  EXPECT_EQ(log_.Count("interface-aware Bonjour browse error=-65537"), 2u);
  EXPECT_EQ(log_.Count("Bonjour recovery scheduled reason=interface-aware Bonjour browse callback error"), 1u);
  EXPECT_EQ(scheduler_.Pending(), 1u);

  Browse("svc", Lo());
  Platform::DnsSdResolveReply failed;
  failed.interfaceIndex = Lo();
  failed.error = -65540;
  dnsSd_->ReplyToScopedResolves("svc", failed);
  Pump();
  EXPECT_TRUE(log_.Has("interface-aware resolve failed service=svc interface=lo error=-65540"));
  EXPECT_EQ(dnsSd_->LiveScopedResolves(), 0);  // over: asked again later
  EXPECT_TRUE(impl_->scopedResolutions.contains(std::string("svc\x1f") + std::to_string(Lo())));  // kept

  Browse("svc3", Lo());
  dnsSd_->SetAvailable(false);
  Resolve("svc3", "peer.local.", 5000);
  EXPECT_TRUE(log_.Has("interface-aware address query failed service=svc3 interface=lo error=-65563"));
  Browse("svc2", Lo());
  EXPECT_TRUE(log_.Has("interface-aware resolve start failed service=svc2 interface=lo error=-65563"));
  EXPECT_FALSE(impl_->scopedResolutions.contains(std::string("svc2\x1f") + std::to_string(Lo())));
}

// The same on the interface-scoped path: a failed resolve is asked again with
// back-off while the browse lists the service on that interface, and a new
// announcement resolves it at once.
TEST_F(BonjourScopedResolutionTest, AFailedResolutionIsRetriedWithBackOffAndANewAnnouncementResolvesAtOnce) {
  Browse("svc", Lo());
  Platform::DnsSdResolveReply failed;
  failed.interfaceIndex = Lo();
  failed.error = -65540;
  std::vector<long long> delays;
  for (size_t i = 0; i < kRetryDelays.size(); ++i) {
    dnsSd_->ReplyToScopedResolves("svc", failed);
    Pump();
    ASSERT_EQ(dnsSd_->LiveScopedResolves(), 0) << i;
    ASSERT_EQ(scheduler_.Pending(), 1u) << i;
    delays.push_back(DelayMs(scheduler_));
    scheduler_.RunNext();
    ASSERT_EQ(dnsSd_->LiveScopedResolves(), 1) << i;
  }
  EXPECT_EQ(delays, kRetryDelays);
  Resolve("svc", "peer.local.", 5000);
  Address("peer.local.", "fd00::a");
  ASSERT_NE(Record("abc"), nullptr);
  EXPECT_EQ(Record("abc")->endpoints.size(), 1u);

  Browse("svc2", Lo());
  dnsSd_->ReplyToScopedResolves("svc2", failed);
  Pump();
  ASSERT_EQ(dnsSd_->LiveScopedResolves(), 1);
  Browse("svc2", Lo());  // announced again: resolved now
  EXPECT_EQ(dnsSd_->LiveScopedResolves(), 2);
  ASSERT_EQ(scheduler_.Pending(), 1u);
  scheduler_.RunNext();  // the retry that waited does nothing
  EXPECT_EQ(dnsSd_->LiveScopedResolves(), 2);
  EXPECT_EQ(log_.Count("interface-aware resolve retried service=svc2"), 0u);

  // Removed by the browse: nothing more is asked.
  dnsSd_->ReplyToScopedResolves("svc2", failed);
  Pump();
  Browse("svc2", Lo(), false);
  ASSERT_EQ(scheduler_.Pending(), 1u);
  scheduler_.RunNext();
  EXPECT_EQ(dnsSd_->LiveScopedResolves(), 1);
  EXPECT_EQ(log_.Count("interface-aware resolve retried service=svc2"), 0u);
}

// Whatever a host on the link puts into service names, host names and TXT
// values reaches the log only as visible escapes, as in the menu: nothing that
// starts a line or turns the rest of one around.
TEST_F(BonjourScopedResolutionTest, PeerTextReachesTheLogOnlyEscaped) {
  const std::string hostile = "evil\xE2\x80\xAEtxt.exe\xC2\x85\xE2\x80\xA8\xFF\n[01/01 00:00:00] forged";
  FindAndResolve(hostile, {SocketAddress6("fd00::a", 5000, 0)}, PeerTxt("abc", hostile), hostile + ".local");
  Browse(hostile, Lo());
  Resolve(hostile, hostile + ".local.", 5000, "def");
  Address(hostile + ".local.", "fd00::b");
  Platform::DnsSdResolveReply failed;
  failed.interfaceIndex = Lo();
  failed.error = -65540;
  dnsSd_->ReplyToScopedResolves(hostile, failed);
  Pump();
  const auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  size_t escaped = 0;
  for (const auto& line : lines) {
    for (const char* raw : {"\xE2\x80\xAE", "\xC2\x85", "\xE2\x80\xA8", "\xFF", "\n"}) {
      EXPECT_EQ(line.find(raw), std::string::npos) << line;
    }
    if (line.find("evil\\u202Etxt.exe\\u0085\\u2028\\xFF\\n[01/01 00:00:00] forged") != std::string::npos) ++escaped;
  }
  EXPECT_GE(escaped, 6u);  // found, resolved, device, scoped found and resolve failure lines among them
}

}  // namespace
}  // namespace ZolmarenScreen::Network
