// The device table update: the TXT rules, the endpoint-list helpers and what
// one sighting does to a row (found, refreshed, updated, reset, ignored), and
// the bounds that keep an announcement flood small.
#include <gtest/gtest.h>

#include "tests/network/BonjourImplFixture.h"

namespace ZolmarenScreen::Network {
namespace {

using Testing::BonjourImplTest;
using Testing::PeerTxtDictionary;

Platform::DnsSdTxtDictionary Txt(std::initializer_list<std::pair<const char*, std::string>> entries) {
  Platform::DnsSdTxtDictionary txt;
  for (const auto& [key, value] : entries) txt[key] = std::vector<uint8_t>(value.begin(), value.end());
  return txt;
}

TEST(BonjourTxtTest, NumberRule) {
  const struct {
    std::string text;
    uint32_t value;
  } cases[] = {
      {"1920", 1920},       {" 1920", 1920},      {"1920 ", 0},          {"0x10", 0},
      {"abc", 0},           {"", 0},              {"+7", 7},             {"-1", 4294967295u},
      {"4294967295", 4294967295u},                {"4294967296", 4294967295u},
      {"99999999999999999999999", 4294967295u},   {"12a", 0},            {"-", 0},
      {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(BonjourTxtNumber(c.text), c.value) << "'" << c.text << "'";
}

TEST(BonjourTxtTest, ValuesAreUtf8TextUpToTheFirstZeroByte) {
  Platform::DnsSdTxtDictionary txt = Txt({{"id", "abc"}, {"name", "Caf\xc3\xa9"}, {"bad", "\xff\xfe"}});
  txt["zero"] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(StringFromTXTRecord(txt, "id"), "abc");
  EXPECT_EQ(StringFromTXTRecord(txt, "name"), "Caf\xc3\xa9");
  EXPECT_EQ(StringFromTXTRecord(txt, "bad"), "");
  EXPECT_EQ(StringFromTXTRecord(txt, "zero"), "ab");
  EXPECT_EQ(StringFromTXTRecord(txt, "missing"), "");
}

TEST(BonjourEndpointListTest, MergeCompareAndListed) {
  const BonjourDiscoveryEndpoint a{"fe80::a", 5000, 2, "eth0"};
  const BonjourDiscoveryEndpoint b{"fd00::b", 5000, 0, ""};
  const BonjourDiscoveryEndpoint c{"fd00::c", 5000, 0, ""};
  auto text = [](const std::vector<BonjourDiscoveryEndpoint>& list) { return EndpointListDescription(list); };

  EXPECT_EQ(text(MergeObservedEndpoints({a, b}, {b, c, c})), text({a, b, c}));
  EXPECT_EQ(text(MergeObservedEndpoints({a, a}, {a})), text({a, a}));  // the old list is kept as it is
  EXPECT_EQ(text(MergeObservedEndpoints({}, {c, a})), text({c, a}));

  const struct {
    std::vector<BonjourDiscoveryEndpoint> x, y;
    bool same;
  } lists[] = {
      {{a, b}, {b, a}, true}, {{a}, {a, b}, false}, {{}, {}, true}, {{a}, {b}, false},
      {{a}, {{"fe80::a", 5000, 2, "eth1"}}, false},  // strict: the interface name counts
  };
  for (const auto& l : lists) EXPECT_EQ(SameEndpointList(l.x, l.y), l.same) << text(l.x) << " vs " << text(l.y);

  const struct {
    BonjourDiscoveryEndpoint endpoint;
    bool listed;
  } listed[] = {
      {a, true},
      {{"fe80::a%eth0", 5000, 2, "eth0"}, true},   // zone suffix dropped
      {{"fe80::a", 5000, 2, "other"}, true},       // interface name not compared
      {{"fe80::a", 5000, 3, "eth0"}, false},       // another scope
      {{"fe80::a", 5001, 2, "eth0"}, false},
  };
  for (const auto& l : listed) EXPECT_EQ(ContainsRemoteEndpoint({a, b}, l.endpoint), l.listed) << l.endpoint.ToString();
  EXPECT_FALSE(ContainsRemoteEndpoint({}, a));
}

class BonjourDeviceUpdateTest : public BonjourImplTest {
 protected:
  void SetUp() override {
    impl_->Start(Config());
    Pump();
    log_.Clear();
  }
  void Update(const Platform::DnsSdTxtDictionary& txt, const std::vector<BonjourDiscoveryEndpoint>& endpoints,
              const std::string& service = "Zolmaren Screen-abc", const std::string& reason = "resolve") {
    impl_->UpdateBonjourDevice(service, txt, endpoints, reason);
  }
  void MakeReachable(const std::string& id) {
    DeviceRecord& record = *Record(id);
    record.selectionPending = false;
    record.reachable = true;
    record.lastProbeSuccess = BonjourNow();
  }
};

TEST_F(BonjourDeviceUpdateTest, FoundRefreshedAndAnotherAddressLater) {
  const auto a = Ep("fd00::a");
  const auto b = Ep("fd00::b");
  const size_t calls = listener_->Calls();
  Update(Txt({{"id", "abc"}, {"name", ""}, {"w", "1920"}, {"h", "1080"}, {"os", "1"}, {"dp", "1"}}), {a});
  ASSERT_NE(Record("abc"), nullptr);
  EXPECT_EQ(listener_->Calls(), calls + 1);
  auto devices = listener_->Last();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Zolmaren Screen-abc");
  EXPECT_EQ(devices[0].activeEndpoint.address, "fd00::a");
  EXPECT_TRUE(Record("abc")->selectionPending);
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour found device id=abc name=Zolmaren Screen-abc "
                       "service=Zolmaren Screen-abc activeEndpoint=[fd00::a]:5000 scope=0 interface=unknown-iface "
                       "endpoints=[[fd00::a]:5000 scope=0 interface=unknown-iface] resolution=1920x1080 osType=1 "
                       "reachable=NO reason=resolve"));
  EXPECT_TRUE(log_.Has("endpoint selection pending name=Zolmaren Screen-abc candidates=[[fd00::a]:5000 scope=0 "
                       "interface=unknown-iface] settle=1.00s reason=resolve"));
  EXPECT_EQ(impl_->serviceDeviceIds["Zolmaren Screen-abc"], "abc");

  // Seen again alike: a refresh line, no publish while unreachable.
  const auto txt = Txt({{"id", "abc"}, {"name", ""}, {"w", "1920"}, {"h", "1080"}, {"os", "1"}, {"dp", "1"}});
  Update(txt, {a});
  EXPECT_EQ(listener_->Calls(), calls + 1);
  EXPECT_TRUE(log_.Has("Bonjour refresh device id=abc "));
  // Once reachable, a refresh publishes and asks for a probe.
  MakeReachable("abc");
  Update(txt, {a});
  EXPECT_EQ(listener_->Calls(), calls + 2);
  EXPECT_TRUE(Record("abc")->reachable);
  EXPECT_TRUE(log_.Has("protocol probe start packetType=Discovery Probe Request"));

  // A second address: appended, unreachable, the active endpoint kept, a new selection.
  const uint64_t generation = Record("abc")->probeGeneration;
  Update(txt, {b});
  DeviceRecord& record = *Record("abc");
  EXPECT_EQ(EndpointListDescription(record.endpoints), EndpointListDescription({a, b}));
  EXPECT_FALSE(record.reachable);
  EXPECT_EQ(record.activeEndpoint.address, "fd00::a");
  EXPECT_TRUE(record.selectionPending);
  EXPECT_GT(record.probeGeneration, generation);
  EXPECT_TRUE(log_.Has("Bonjour updated device id=abc "));
}

TEST_F(BonjourDeviceUpdateTest, ActiveEndpointStaysWhileListedByAddressPortAndScope) {
  const struct {
    const char* what;
    BonjourDiscoveryEndpoint active;
    uint32_t scopeAfter;
    std::string interfaceAfter;
  } cases[] = {
      {"same address, port and scope, another interface name", {"fe80::1", 5000, 4, "wlan4"}, 4, "wlan4"},
      {"zone suffix on the active endpoint", {"fe80::1%eth4", 5000, 4, "eth4"}, 4, "eth4"},
      {"another scope: the first candidate takes over", {"fe80::1", 5000, 5, "eth4"}, 4, "eth4"},
      {"another port: the first candidate takes over", {"fe80::1", 5001, 4, "wlan4"}, 4, "eth4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    impl_->devices.clear();
    DeviceRecord& record = impl_->devices["abc"];
    record.id = "abc";
    record.endpoints = {{"fe80::1", 5000, 4, "eth4"}};
    record.activeEndpoint = c.active;
    record.browseSession = impl_->browseSession;
    record.discoveryProtocol = 1;
    Update(PeerTxtDictionary("abc"), {Ep("fd00::2")});
    EXPECT_EQ(Record("abc")->activeEndpoint.scopeId, c.scopeAfter);
    EXPECT_EQ(Record("abc")->activeEndpoint.interfaceName, c.interfaceAfter);
    EXPECT_EQ(Record("abc")->endpoints.size(), 2u);
  }
  // A device whose candidates all went takes the first of the next update.
  impl_->devices.clear();
  DeviceRecord& emptied = impl_->devices["abc"];
  emptied.id = "abc";
  emptied.browseSession = impl_->browseSession;
  Update(PeerTxtDictionary("abc"), {Ep("fd00::9")});
  EXPECT_EQ(Record("abc")->activeEndpoint.address, "fd00::9");
}

TEST_F(BonjourDeviceUpdateTest, WhatResetsTheProbeState) {
  const auto a = Ep("fd00::a");
  const struct {
    const char* what;
    Platform::DnsSdTxtDictionary txt;
    bool restart;
    bool reset;
    bool visible;
  } cases[] = {
      {"nothing changed", PeerTxtDictionary("abc"), false, false, false},
      {"only the name", PeerTxtDictionary("abc", "Renamed"), false, false, true},
      {"only dp", PeerTxtDictionary("abc", "Peer", "0"), false, true, true},
      {"first sighting after a restart", PeerTxtDictionary("abc"), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    impl_->devices.clear();
    Update(PeerTxtDictionary("abc"), {a});
    MakeReachable("abc");
    if (c.restart) {
      impl_->StopBonjourDiscovery();
      impl_->StartBonjourDiscovery();
      MakeReachable("abc");
    }
    log_.Clear();
    Update(c.txt, {a});
    const DeviceRecord& record = *Record("abc");
    EXPECT_EQ(record.reachable, !c.reset);
    EXPECT_EQ(record.selectionPending, c.reset);
    EXPECT_EQ(log_.Has("Bonjour updated device"), c.visible);
    EXPECT_EQ(log_.Has("Bonjour refresh device"), !c.visible);
    EXPECT_EQ(log_.Has("endpoint selection pending"), c.reset);
    EXPECT_EQ(log_.Has("protocol probe start"), !c.reset);
  }
}

TEST_F(BonjourDeviceUpdateTest, InvalidRecordsAndTheOwnIdLeaveTheTableAlone) {
  Update(PeerTxtDictionary("abc"), {Ep("fd00::a")});
  const uint32_t width = Record("abc")->width;
  const size_t calls = listener_->Calls();
  const struct {
    const char* what;
    Platform::DnsSdTxtDictionary txt;
    const char* line;
  } cases[] = {
      {"w 0", Txt({{"id", "abc"}, {"w", "0"}, {"h", "1080"}, {"os", "1"}}),
       "Bonjour ignore service=Zolmaren Screen-abc reason=resolve invalid values width=0 height=1080 osType=1 "
       "txtKeys=(h, id, os, w)"},
      {"h missing", Txt({{"id", "abc"}, {"w", "5"}, {"os", "1"}}), "invalid values width=5 height=0 osType=1"},
      {"os 5", Txt({{"id", "abc"}, {"w", "5"}, {"h", "5"}, {"os", "5"}}), "invalid values width=5 height=5 osType=5"},
      {"os -1", Txt({{"id", "abc"}, {"w", "5"}, {"h", "5"}, {"os", "-1"}}),
       "invalid values width=5 height=5 osType=4294967295"},
      {"no id", Txt({{"name", "x"}, {"w", "5"}}),
       "Bonjour ignore service=Zolmaren Screen-abc reason=resolve missing id txtKeys=(name, w)"},
      {"id not UTF-8", Txt({{"id", "\xff"}}), "missing id txtKeys=(id)"},
      {"own id", PeerTxtDictionary("self-id"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    Update(c.txt, {Ep("fd00::b")});
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.Has(c.line)) << (log_.Lines().empty() ? "" : log_.Lines().back());
    } else {
      EXPECT_TRUE(log_.Lines().empty());
    }
    EXPECT_EQ(impl_->devices.size(), 1u);
    EXPECT_EQ(Record("abc")->width, width);
    EXPECT_EQ(Record("abc")->endpoints.size(), 1u);
    EXPECT_EQ(listener_->Calls(), calls);
  }
}

TEST_F(BonjourDeviceUpdateTest, PeerTextIsKeptForDisplayButLoggedEscaped) {
  Update(PeerTxtDictionary("abc", "Evil\n[01/01 00:00:00] [Zolmaren Screen][Discovery] forged"), {Ep("fd00::a")});
  ASSERT_EQ(listener_->Last().size(), 1u);
  EXPECT_EQ(listener_->Last()[0].name, "Evil\n[01/01 00:00:00] [Zolmaren Screen][Discovery] forged");
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_TRUE(log_.Has("name=Evil\\n[01/01 00:00:00] [Zolmaren Screen][Discovery] forged service="));
}

TEST_F(BonjourDeviceUpdateTest, AFloodOfDevicesOrAddressesStaysBounded) {
  for (size_t i = 0; i < kMaxBonjourDevices + 10; ++i) {
    Update(PeerTxtDictionary("id" + std::to_string(i)), {Ep("fd00::1")}, "svc" + std::to_string(i));
  }
  EXPECT_EQ(impl_->devices.size(), kMaxBonjourDevices);
  EXPECT_EQ(log_.Count("device table full"), 10u);
  // A known device is still updated when the table is full.
  Update(PeerTxtDictionary("id0", "Again"), {Ep("fd00::1")}, "svc0");
  EXPECT_EQ(Record("id0")->name, "Again");

  impl_->devices.clear();
  std::vector<BonjourDiscoveryEndpoint> many;
  for (int i = 0; i < 40; ++i) many.push_back(Ep("fd00::" + std::to_string(i + 1)));
  Update(PeerTxtDictionary("abc"), many);
  EXPECT_EQ(Record("abc")->endpoints.size(), kMaxEndpointsPerDevice);
  EXPECT_TRUE(log_.Has("Bonjour endpoint limit id=abc service=Zolmaren Screen-abc kept=16 dropped=24"));
}

TEST_F(BonjourDeviceUpdateTest, OverTheBoundTheOldestCandidateNeitherActiveNorHeldGoes) {
  // Candidates are never dropped for their age alone.
  std::vector<BonjourDiscoveryEndpoint> first;
  for (int i = 1; i <= static_cast<int>(kMaxEndpointsPerDevice); ++i) first.push_back(Ep("fd00::" + std::to_string(i)));
  Update(PeerTxtDictionary("abc"), first);
  Record("abc")->activeEndpoint = Ep("fd00::1");  // the oldest, but active
  // Still held by the resolver of a service of the device: 4 stays.
  FindAndResolve("svc2", {Testing::SocketAddress6("fd00::4", 5000, 0)}, Testing::PeerTxt("abc"));
  dnsSd_->ResolveService("svc2", "peer.local", 5000, {Testing::SocketAddress6("fd00::4", 5000, 0)},
                         Testing::PeerTxt("abc"));  // the second pass
  Pump();
  Advance(1000);
  Update(PeerTxtDictionary("abc"), {Ep("fd00::3")});  // 3 announced again
  EXPECT_EQ(Record("abc")->endpoints.size(), kMaxEndpointsPerDevice);

  // Still held by a scoped resolution of the device: 2 stays.
  auto resolution = std::make_unique<ScopedBonjourResolution>();
  resolution->deviceId = "abc";
  resolution->endpoints = {Ep("fd00::2")};
  impl_->scopedResolutions.emplace("svc\x1f" "1", std::move(resolution));
  Advance(1);
  log_.Clear();
  Update(PeerTxtDictionary("abc"), {Ep("fd00::a1"), Ep("fd00::a2")});
  // 5 and 6 go: the oldest announced that are neither active (1), nor held
  // (2, 4), nor announced lately (3).
  std::vector<BonjourDiscoveryEndpoint> expected = {Ep("fd00::1"), Ep("fd00::2"), Ep("fd00::3"), Ep("fd00::4")};
  for (int i = 7; i <= static_cast<int>(kMaxEndpointsPerDevice); ++i) expected.push_back(Ep("fd00::" + std::to_string(i)));
  expected.push_back(Ep("fd00::a1"));
  expected.push_back(Ep("fd00::a2"));
  EXPECT_EQ(EndpointListDescription(Record("abc")->endpoints), EndpointListDescription(expected));
  EXPECT_TRUE(log_.Has("Bonjour endpoint limit id=abc service=Zolmaren Screen-abc kept=16 dropped=2"));
  EXPECT_TRUE(Record("abc")->selectionPending);
}

}  // namespace
}  // namespace ZolmarenScreen::Network
