// ZM_TSAN
// Devices and share control: the configurations built for Extend and Mirror,
// the refusals, active-share tracking, the cooldown, the listener adapters
// and the changes made to the delegate's share bookkeeping.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/Clock.h"
#include "tests/app/AppTestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

constexpr double kReferenceDate = 978307200.0;

class ShareControlTest : public AppFixture {
 public:
  ShareControlTest()
      : clock_(Platform::WallTime(std::chrono::seconds(static_cast<int64_t>(kReferenceDate) + 800000000))),
        override_(clock_) {}

  double Now() const { return App::SecondsSinceReferenceDate(); }
  bool Offered(const std::string& id) {
    auto found = D().devices_.find(id);
    return found != D().devices_.end() && D().IsOffered(found->second, Now());
  }
  void Service(bool running) {
    world_.ShareListener()->OnShareScreenServiceChanged(running);
    Settle();
  }
  // Launches, starts an Extend to "d1" that is still negotiating, and has an
  // update relaunch wait for it (`resumed` turns true when it may go on).
  void StartPendingShare(bool* resumed) {
    Launch();
    Devices({Device("d1", "Pad", 1)});
    D().ShareScreenToDevice("d1", 1);
    ASSERT_TRUE(D().shareScreenServiceRunning_);
    EXPECT_TRUE(D().ShouldPostponeRelaunchForUpdate([resumed] { *resumed = true; }));
    world_.journal.Clear();
  }

  Platform::ManualClock clock_;
  Platform::ScopedClockOverride override_;
};

TEST_F(ShareControlTest, ExtendConfigurationTable) {
  struct Case {
    const char* name;
    uint32_t width, height, osType;
    const char* interfaceName;
    int placement;
    uint32_t expectWidth, expectHeight, bitrate, cap, placementValue;
    bool hiDPI;
  };
  const Case cases[] = {
      {"0x0 falls back to 1280x720", 0, 0, 2, "eth0", 1, 1280, 720, 20000000, 400000000, 1, false},
      {"2560x1440 wired", 2560, 1440, 1, "eth0", 1, 2560, 1440, 80000000, 400000000, 1, true},
      {"3840x2160 wired", 3840, 2160, 1, "eth0", 2, 3840, 2160, 180000000, 400000000, 2, true},
      {"3840x2160 over Wi-Fi", 3840, 2160, 4, "wlan0", 1, 3840, 2160, 100000000, 100000000, 1, false},
      {"one side zero", 1920, 0, 3, "eth0", 7, 1280, 720, 20000000, 400000000, 1, false},
  };
  Launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devices({Device("d1", "Pad", c.osType, "fe80::1", 5000, c.interfaceName, c.width, c.height)});
    world_.lastConfig.reset();
    D().ShareScreenToDevice("d1", c.placement);
    ASSERT_TRUE(world_.lastConfig);
    const App::ShareScreenConfig& config = *world_.lastConfig;
    EXPECT_EQ(config.width, c.expectWidth);
    EXPECT_EQ(config.height, c.expectHeight);
    EXPECT_EQ(config.bitrate, c.bitrate);
    EXPECT_EQ(config.bitrateCap, c.cap);
    EXPECT_EQ(config.placement, c.placementValue);
    EXPECT_EQ(config.hiDPI, c.hiDPI);
    EXPECT_EQ(config.fps, 60u);
    EXPECT_TRUE(config.virtualDisplay);
    EXPECT_EQ(config.profile, "main");
    EXPECT_EQ(config.chroma, "420");
    EXPECT_EQ(world_.lastTarget->address, "fe80::1");
    D().StopShareScreen();
    Service(false);
  }
}

TEST_F(ShareControlTest, MirrorConfigurationUsesThisScreen) {
  world_.resolution = {2560, 1600};
  Launch();
  Devices({Device("d1", "Pad", 2, "fe80::1", 5000, "wlan0", 2732, 2048)});
  D().MirrorScreenToDevice("d1");
  ASSERT_TRUE(world_.lastConfig);
  EXPECT_EQ(world_.lastConfig->width, 2560u);
  EXPECT_EQ(world_.lastConfig->height, 1600u);
  EXPECT_EQ(world_.lastConfig->bitrate, 88888888u);
  EXPECT_EQ(world_.lastConfig->bitrateCap, 100000000u);
  EXPECT_FALSE(world_.lastConfig->virtualDisplay);
  EXPECT_FALSE(world_.lastConfig->hiDPI);
  EXPECT_EQ(world_.lastConfig->placement, 1u);
  EXPECT_EQ(world_.journal.Count("usage.MirrorSignal"), 1u);
}

TEST_F(ShareControlTest, RefusalsLogRebuildAndStartNothing) {
  struct Case {
    const char* name;
    bool mirror;
    std::function<void(Network::BonjourDiscoveryDevice&, ShareControlTest&)> change;
    std::string line;
  };
  const Case cases[] = {
      {"unknown device", false, [](auto& d, auto&) { d.id = "other"; },
       "selected device is no longer available id=d1"},
      {"cooling down", false, [](auto& d, auto& t) { d.cooldownUntil = t.Now() + 4.25; d.cooldownReason = "peer left"; },
       "selected device is in cooldown id=d1 name=Pad reason=peer left remaining=4.2s"},
      {"unreachable", false, [](auto& d, auto&) { d.reachable = false; }, "selected device is not TCP reachable id=d1"},
      {"no port", false, [](auto& d, auto&) { d.activeEndpoint.port = 0; d.endpoints[0].port = 0; },
       "selected device is not TCP reachable id=d1"},
      {"mirror to an unknown device", true, [](auto& d, auto&) { d.id = "other"; },
       "selected mirror device is no longer available id=d1"},
      {"mirror to osType 0", true, [](auto& d, auto&) { d.osType = 0; },
       "mirror screen blocked: unsupported target osType=0 id=d1 name=Pad"},
      {"mirror to osType 5", true, [](auto& d, auto&) { d.osType = 5; },
       "mirror screen blocked: unsupported target osType=5 id=d1 name=Pad"},
      {"mirror while cooling down", true, [](auto& d, auto& t) { d.cooldownUntil = t.Now() + 9.96; },
       "selected mirror device is in cooldown id=d1 name=Pad reason= remaining=10.0s"},
  };
  Launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = Device("d1", "Pad", 2);
    c.change(device, *this);
    Devices({device});
    world_.journal.Clear();
    log_.Clear();
    const size_t rebuilds = D().menuRebuildCount_;
    if (c.mirror) {
      D().MirrorScreenToDevice("d1");
    } else {
      D().ShareScreenToDevice("d1", 1);
    }
    EXPECT_TRUE(log_.Has(c.line)) << c.line;
    EXPECT_TRUE(world_.journal.Entries("share.Start").empty());
    EXPECT_GT(D().menuRebuildCount_, rebuilds);
    EXPECT_FALSE(D().shareScreenServiceRunning_);
  }
}

TEST_F(ShareControlTest, MissingPermissionShowsTheWindowInsteadOfStarting) {
  world_.screenCapture = false;
  Launch();
  EXPECT_EQ(world_.windowsShown["Screen Recording Permission"], 1);  // at launch
  Devices({Device("d1", "Pad", 2)});
  D().ShareScreenToDevice("d1", 1);
  EXPECT_TRUE(log_.Has("start share screen blocked: screen recording permission missing"));
  EXPECT_EQ(world_.windowsShown["Screen Recording Permission"], 2);
  EXPECT_EQ(world_.windowsBuilt["Screen Recording Permission"], 1);
  EXPECT_TRUE(world_.journal.Entries("share.Start").empty());
}

TEST_F(ShareControlTest, EncoderAlertOnlyForAMissingEncoder) {
  Launch();
  Devices({Device("d1", "Pad", 2)});
  world_.startResult = false;
  world_.lastStartFailure = 0;
  D().ShareScreenToDevice("d1", 1);
  EXPECT_EQ(world_.journal.Count("alert Encoder Not Supported"), 0u);
  world_.lastStartFailure = 1;
  D().ShareScreenToDevice("d1", 1);
  EXPECT_EQ(world_.journal.Count("alert Encoder Not Supported"), 1u);
  EXPECT_FALSE(D().shareScreenServiceRunning_);
}

// The share manager's start goes on after the click: the share shows as
// starting at once, and its result, when it comes, does what a start's
// success or failure does. A stop while it starts ends it idle, and so does
// the engine's report that the start failed (the other device answered at
// once that it is busy) when it comes before the start's own result.
TEST_F(ShareControlTest, AStartShowsAsStartingAtOnceAndTakesItsResultLater) {
  struct Case {
    const char* name;
    bool mirror;
    bool stopFirst;
    bool started;
    int32_t failure;
    bool failedFirst = false;
  };
  const Case cases[] = {
      {"extend runs", false, false, true, 0},
      {"mirror runs", true, false, true, 0},
      {"extend finds no encoder", false, false, false, 1},
      {"mirror fails", true, false, false, 0},
      {"stopped while starting", false, true, true, 0},
      {"the other device is busy", false, true, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch();
    Devices({Device("d1", "Pad", 1)});
    world_.holdStarts = true;
    world_.journal.Clear();
    if (c.mirror) {
      D().MirrorScreenToDevice("d1");
    } else {
      D().ShareScreenToDevice("d1", 1);
    }
    // The click returned with the start still on its way.
    EXPECT_EQ(world_.journal.Count(c.mirror ? "share.StartMirrorScreenTo" : "share.StartShareScreenTo"), 1u);
    ASSERT_TRUE(world_.heldStart);
    const std::string starting = c.mirror ? "Starting mirror screen..." : "Starting share screen...";
    EXPECT_EQ(Header(), starting);
    ASSERT_TRUE(MenuEntry("Stop Share Screen"));
    EXPECT_TRUE(MenuEntry("Stop Share Screen")->enabled);
    EXPECT_EQ(D().activeShareDeviceId_, "d1");
    EXPECT_TRUE(world_.discoveryRunning);
    EXPECT_TRUE(world_.journal.Entries("usage.").empty());

    if (c.stopFirst) {
      auto late = world_.heldStart;
      if (c.failedFirst) {
        App::NetworkEndpoint peer;
        peer.address = "fe80::1";
        world_.ShareListener()->OnShareScreenStartFailed(App::ShareStartFailure::PeerBusy, peer);
        Settle();
      } else {
        D().StopShareScreen();
      }
      // Even a result that came late changes nothing.
      late(true, App::ShareStartFailure::None);
      Settle();
      EXPECT_EQ(Header(), "Found devices (1)");
      EXPECT_FALSE(MenuEntry("Stop Share Screen")->enabled);
      EXPECT_FALSE(D().hasActiveShareDevice_);
      EXPECT_FALSE(D().shareScreenServiceRunning_);
      EXPECT_TRUE(world_.discoveryRunning);
      EXPECT_TRUE(world_.journal.Entries("usage.").empty());
    } else {
      world_.startResult = c.started;
      world_.lastStartFailure = c.failure;
      ASSERT_TRUE(world_.FinishHeldStart());
      Settle();
      if (c.started) {
        // Running: the header waits for the engine's report of the stream.
        EXPECT_EQ(Header(), starting);
        EXPECT_EQ(world_.journal.Count(c.mirror ? "usage.MirrorSignal" : "usage.ExtendSignal"), 1u);
        EXPECT_FALSE(world_.discoveryRunning);
        EXPECT_EQ(D().activeShareDeviceId_, "d1");
      } else {
        EXPECT_EQ(Header(), "Found devices (1)");
        EXPECT_FALSE(MenuEntry("Stop Share Screen")->enabled);
        EXPECT_FALSE(D().hasActiveShareDevice_);
        EXPECT_TRUE(world_.discoveryRunning);
        EXPECT_TRUE(world_.journal.Entries("usage.").empty());
        EXPECT_EQ(world_.journal.Count("alert Encoder Not Supported"), c.failure == 1 ? 1u : 0u);
        if (c.mirror) {
          EXPECT_EQ(D().mirrorScreenStartState_, App::MirrorScreenStartState::StartFailed);
        }
      }
    }
    Terminate();
    world_.holdStarts = false;
    world_.startResult = true;
    world_.lastStartFailure = 0;
  }
}

TEST_F(ShareControlTest, SuccessfulStartClearsACooldownAndStopsDiscovery) {
  Launch();
  auto device = Device("d1", "Pad", 1);
  Devices({device});
  D().devices_["d1"].cooldownUntil = Now() - 1;  // expired but still carried
  D().devices_["d1"].cooldownReason = "old";
  world_.journal.Clear();
  D().ShareScreenToDevice("d1", 2);
  EXPECT_EQ(D().devices_["d1"].cooldownUntil, 0);
  EXPECT_EQ(D().devices_["d1"].cooldownReason, "");
  EXPECT_TRUE(D().hasActiveShareDevice_);
  EXPECT_EQ(D().activeShareDeviceId_, "d1");
  const std::vector<std::string> expected = {"share.StartShareScreenTo", "usage.ExtendSignal", "discovery.Stop"};
  std::vector<std::string> calls;
  for (const auto& entry : world_.journal.Entries()) {
    if (entry.rfind("share.", 0) == 0 || entry.rfind("usage.", 0) == 0 || entry.rfind("discovery.", 0) == 0) {
      calls.push_back(entry);
    }
  }
  EXPECT_EQ(calls, expected);
}

TEST_F(ShareControlTest, UserStopSkipsTheCooldownAPeerDropDoesNot) {
  struct Case {
    const char* name;
    bool userStop;
    bool offeredAfter;
    const char* line;
  };
  const Case cases[] = {
      {"user stop", true, true, "skip device cooldown after local stop activeId=d1"},
      {"the peer ends it", false, false, "device cooldown id=d1 name=Pad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch();
    Devices({Device("d1", "Pad", 1)});
    D().ShareScreenToDevice("d1", 1);
    Service(true);
    world_.sending = true;
    world_.journal.Clear();
    if (c.userStop) D().StopShareScreen();
    world_.sending = false;
    Service(false);
    EXPECT_TRUE(log_.Has(c.line));
    EXPECT_EQ(Offered("d1"), c.offeredAfter);
    EXPECT_EQ(world_.journal.Count("discovery.Start"), 1u);  // discovery back after the share
    EXPECT_EQ(world_.journal.Count("discovery.CooldownDevice d1 10 share screen stopped unexpectedly"),
              c.userStop ? 0u : 1u);
    if (!c.userStop) {
      // The delegate's record says so at once; after ten seconds the next
      // snapshot (here: the same device, reachable again) offers it again.
      clock_.Advance(std::chrono::milliseconds(10100));
      Devices({Device("d1", "Pad", 1)});
      EXPECT_TRUE(Offered("d1"));
    }
    Terminate();
    delegate_.reset();
    log_.Clear();
  }
}

// A peer that shared to this machine connects from its temporary port: its
// device is still found, by address.
TEST_F(ShareControlTest, ReceiveSideCooldownMatchesThePeerByAddress) {
  Launch();
  Devices({Device("d1", "Pad", 1, "fe80::1", 5000), Device("d2", "Other", 1, "fe80::2", 5000)});
  auto listener = world_.ShareListener();
  listener->OnShareScreenPeerConnected(App::NetworkEndpoint{"fe80::1%eth0", 53211, 2, "eth0"});
  Settle();
  EXPECT_EQ(D().activeShareDeviceId_, "d1");
  listener->OnShareScreenPeerDisconnected(App::NetworkEndpoint{"fe80::1%eth0", 53211, 2, "eth0"});
  Settle();
  EXPECT_FALSE(Offered("d1"));
  EXPECT_TRUE(Offered("d2"));
  EXPECT_EQ(world_.journal.Count("discovery.CooldownDevice d1 10 active peer disconnected"), 1u);
  // An address nobody has: the skip line, nothing cooled.
  listener->OnShareScreenPeerConnected(App::NetworkEndpoint{"fe80::9", 40000, 0, ""});
  Settle();
  EXPECT_EQ(D().activeShareDeviceId_, "");
  listener->OnShareScreenPeerDisconnected(App::NetworkEndpoint{"fe80::9", 40000, 0, ""});
  Settle();
  EXPECT_TRUE(log_.Has("cooldown skipped reason=active peer disconnected activeId= endpoint=[fe80::9]:40000"));
  EXPECT_TRUE(Offered("d2"));
}

TEST_F(ShareControlTest, ExactEndpointMatchWinsOverAnAddressMatch) {
  Launch();
  Devices({Device("d1", "First", 1, "fe80::1", 5000), Device("d2", "Second", 1, "fe80::1", 6000)});
  const App::DeviceRecord* record = D().FindRecordByEndpoint(App::NetworkEndpoint{"fe80::1", 6000, 0, ""});
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->id, "d2");
}

// A negotiation that ends without a sender ("no_common_format", an abort)
// never reports a running service: the share is over when the control
// connection goes, and discovery comes back.
TEST_F(ShareControlTest, ShareEndingBeforeASenderStartsClearsTheRunningFlag) {
  bool resumed = false;
  StartPendingShare(&resumed);
  world_.ShareListener()->OnShareScreenPeerDisconnected(world_.lastTarget.value());
  Settle();
  EXPECT_FALSE(D().shareScreenServiceRunning_);
  EXPECT_EQ(world_.journal.Count("discovery.Start"), 1u);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(world_.image.pixels.empty(), false);
  EXPECT_EQ(D().iconState_, App::StatusIconState::NoDevices);  // the peer is cooling down
  EXPECT_EQ(world_.journal.Count("usage.ReportSuccessfulConnection 1"), 0u);  // never counted
}

// A share started here whose sender has not run yet can be stopped from the
// menu: the share is over at once (no service report will come), the device
// is offered again and discovery comes back.
TEST_F(ShareControlTest, StopEndsAShareThatHasNotStartedStreaming) {
  bool resumed = false;
  StartPendingShare(&resumed);
  const Platform::StatusMenuEntry* stop = MenuEntry("Stop Share Screen");
  ASSERT_NE(stop, nullptr);
  EXPECT_TRUE(stop->enabled);
  world_.trayHandlers.activated(stop->tag);
  Settle();
  EXPECT_EQ(world_.journal.Count("share.StopShareScreen"), 1u);
  EXPECT_FALSE(D().shareScreenServiceRunning_);
  EXPECT_EQ(world_.journal.Count("discovery.Start"), 1u);
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(MenuEntry("Stop Share Screen")->enabled);
  EXPECT_EQ(Header(), "Found devices (1)");
  // The control connection closing after our stop cools nothing down.
  world_.ShareListener()->OnShareScreenPeerDisconnected(world_.lastTarget.value());
  Settle();
  EXPECT_TRUE(Offered("d1"));
  EXPECT_EQ(world_.journal.Count("discovery.CooldownDevice d1 10 active peer disconnected"), 0u);
}

// The engine's terminal report ends the share this application waits for,
// from whatever thread it comes; only a missing encoder shows the alert.
TEST_F(ShareControlTest, StartFailureEndsTheShareWaitingForIt) {
  using F = App::ShareStartFailure;
  const F reasons[] = {F::NoEncoder, F::NoCommonFormat, F::PeerAborted, F::SenderStartFailed,
                       F::NegotiationTimedOut};
  for (F reason : reasons) {
    SCOPED_TRACE(Share::ShareStartFailureName(reason));
    bool resumed = false;
    StartPendingShare(&resumed);
    auto listener = world_.ShareListener();
    const App::NetworkEndpoint peer = world_.lastTarget.value();
    std::thread([listener, reason, peer] { listener->OnShareScreenStartFailed(reason, peer); }).join();
    Settle();
    EXPECT_FALSE(D().shareScreenServiceRunning_);
    EXPECT_FALSE(D().hasActiveShareDevice_);
    EXPECT_EQ(world_.journal.Count("discovery.Start"), 1u);
    EXPECT_TRUE(resumed);
    EXPECT_FALSE(MenuEntry("Stop Share Screen")->enabled);
    EXPECT_EQ(D().iconState_, App::StatusIconState::DevicesAvailable);
    EXPECT_EQ(world_.journal.Count("alert Encoder Not Supported"), reason == F::NoEncoder ? 1u : 0u);
    EXPECT_TRUE(log_.Has(std::string("share start failed reason=") + Share::ShareStartFailureName(reason)));
    EXPECT_EQ(world_.journal.Count("usage.ReportSuccessfulConnection 1"), 0u);
    Terminate();
    delegate_.reset();
    log_.Clear();
  }
}

// A report that is not about the share this application waits for (a
// refused start from a peer, a late report while another share streams)
// changes nothing and shows nothing.
TEST_F(ShareControlTest, StartFailureOfAnotherShareChangesNothing) {
  Launch();
  Devices({Device("d1", "Pad", 1), Device("d2", "Other", 1, "fe80::2")});
  auto listener = world_.ShareListener();
  listener->OnShareScreenStartFailed(App::ShareStartFailure::NoEncoder, App::NetworkEndpoint{"fe80::2", 5000, 2, ""});
  Settle();
  EXPECT_EQ(world_.journal.Count("alert Encoder Not Supported"), 0u);
  D().ShareScreenToDevice("d1", 1);
  world_.sending = true;
  Service(true);
  world_.journal.Clear();
  listener->OnShareScreenStartFailed(App::ShareStartFailure::Refused, App::NetworkEndpoint{"fe80::2", 5000, 2, ""});
  Settle();
  EXPECT_TRUE(D().shareScreenServiceRunning_);
  EXPECT_TRUE(D().hasActiveShareDevice_);
  EXPECT_EQ(world_.journal.Count("discovery.Start"), 0u);
  EXPECT_TRUE(MenuEntry("Stop Share Screen")->enabled);
  EXPECT_EQ(world_.journal.Count("alert Encoder Not Supported"), 0u);
}

// The share manager learns what discovery lists: each device's label as its
// menu rows show it and every address it was found at (link-local ones with
// their zone). The empty list a stopped discovery publishes is not what it
// found: the last list stays.
TEST_F(ShareControlTest, TheShareManagerKnowsTheListedDevices) {
  Launch();
  auto pad = Device("d1", "Evil\n\u202ePad", 1, "fe80::1", 5000, "eth0");
  Network::BonjourDiscoveryEndpoint second = pad.endpoints[0];
  second.address = "fe80::2";
  second.interfaceName = "eth1";
  pad.endpoints.push_back(second);
  Devices({pad});
  ASSERT_EQ(world_.knownDevices.size(), 1u);
  const App::KnownDevice& known = world_.knownDevices[0];
  EXPECT_EQ(known.label, App::MenuLabelName("Evil\n\u202ePad"));
  ASSERT_NE(MenuEntry("Mirror Screen to " + known.label), nullptr) << "the label the menu shows";
  EXPECT_EQ(known.addresses, (std::vector<std::string>{"fe80::1%eth0", "fe80::2%eth1"}));

  D().ShareScreenToDevice("d1", 1);  // holds discovery off, which publishes an empty list
  Devices({});
  EXPECT_EQ(world_.knownDevices.size(), 1u);
}

// A listed device's Extend size goes to the capability warm-up once it is
// reachable, once per device and size: an update that lists it again hands
// nothing on, a change of its size hands the new one on.
TEST_F(ShareControlTest, AListedReachableDevicesExtendSizeIsWarmedUp) {
  Launch();
  const std::string prefix = "share.PrepareExtendVideoCapabilities";
  auto unreachable = Device("d2", "Far", 2, "fe80::2", 5000, "eth0", 3000, 2000);
  unreachable.reachable = false;
  Devices({Device("d1", "Pad", 1, "fe80::1", 5000, "eth0", 2732, 2048), unreachable});
  EXPECT_EQ(world_.journal.Entries(prefix), std::vector<std::string>{prefix + " 2732x2048"});

  world_.journal.Clear();
  Devices({Device("d1", "Pad", 1, "fe80::1", 5000, "eth0", 2732, 2048), unreachable});
  Devices({Device("d1", "Pad renamed", 1, "fe80::3", 5000, "eth0", 2732, 2048), unreachable});
  EXPECT_TRUE(world_.journal.Entries(prefix).empty());

  auto reached = unreachable;
  reached.reachable = true;
  Devices({Device("d1", "Pad", 1, "fe80::1", 5000, "eth0", 2048, 1536), reached});
  auto entries = world_.journal.Entries(prefix);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{prefix + " 2048x1536", prefix + " 3000x2000"}));
}

TEST_F(ShareControlTest, SuccessfulConnectionIsReportedWhenTheShareRuns) {
  Launch();
  Devices({Device("d1", "Pad", 3)});
  D().ShareScreenToDevice("d1", 1);
  EXPECT_EQ(world_.journal.Count("usage.ReportSuccessfulConnection 3"), 0u);
  Service(true);
  EXPECT_EQ(world_.journal.Count("usage.ReportSuccessfulConnection 3"), 1u);
  Service(false);
  Service(true);  // a running service without a new start is not counted again
  EXPECT_EQ(world_.journal.Count("usage.ReportSuccessfulConnection 3"), 1u);
}

// Events from a receive thread reach the delegate on the main thread in the
// order they were sent.
TEST_F(ShareControlTest, AdapterEventsArriveOnTheMainThreadInOrder) {
  Launch();
  Devices({Device("d1", "Pad", 1)});
  auto listener = world_.ShareListener();
  std::thread receive([listener] {
    const App::NetworkEndpoint peer{"fe80::1", 5000, 2, "eth0"};
    for (int i = 0; i < 20; ++i) {
      listener->OnShareScreenPeerConnected(peer);
      listener->OnShareScreenServiceChanged(true);
      listener->OnShareScreenServiceChanged(false);
      listener->OnShareScreenPeerDisconnected(peer);
    }
    listener->OnNetworkStatusChanged(App::NetworkStatus::Ready, "last");
  });
  receive.join();
  log_.Clear();
  Settle();
  std::vector<std::string> kinds;
  for (const auto& line : log_.Lines("[ShareScreen] ")) {
    if (line.find("active peer connected") != std::string::npos) kinds.push_back("C");
    if (line.find("service state changed running=YES") != std::string::npos) kinds.push_back("Y");
    if (line.find("service state changed running=NO") != std::string::npos) kinds.push_back("N");
    if (line.find("active peer disconnected") != std::string::npos) kinds.push_back("D");
  }
  ASSERT_EQ(kinds.size(), 80u);
  for (size_t i = 0; i < kinds.size(); i += 4) {
    EXPECT_EQ(kinds[i] + kinds[i + 1] + kinds[i + 2] + kinds[i + 3], "CYND") << i;
  }
  EXPECT_EQ(MenuTitles().front(), "last");
}

TEST_F(ShareControlTest, LateEventsAfterTheDelegateIsGoneDoNothing) {
  Launch();
  auto listener = world_.ShareListener();
  auto discoveryListener = world_.discoveryListener.lock();
  Terminate();
  delegate_.reset();
  listener->OnShareScreenServiceChanged(false);
  listener->OnShareScreenPeerDisconnected(App::NetworkEndpoint{"fe80::1", 1, 0, ""});
  discoveryListener->OnBonjourDevicesChanged({Device("d1", "Pad")});
  Settle();
  SUCCEED();
}

TEST(EndpointHelpersTest, DescriptionsAndMatching) {
  EXPECT_EQ(App::EndpointDescription(App::NetworkEndpoint{}), "[unknown]:0 scope=0 interface=unknown-iface");
  EXPECT_EQ(App::EndpointListDescription({}), "[]");
  EXPECT_EQ(App::EndpointListDescription({App::NetworkEndpoint{"fe80::1", 5, 2, "eth0"}, App::NetworkEndpoint{"::1", 6, 0, ""}}),
            "[[fe80::1]:5 scope=2 interface=eth0, [::1]:6 scope=0 interface=unknown-iface]");
  struct Case {
    const char* address;
    const char* stripped;
  };
  for (const Case& c : {Case{"fe80::1%eth0", "fe80::1"}, Case{"%eth0", ""}, Case{"fe80::1", "fe80::1"}}) {
    EXPECT_EQ(App::StripScopeSuffix(c.address), c.stripped);
  }
  struct Match {
    App::NetworkEndpoint a, b;
    bool matches;
  };
  const Match matches[] = {
      {{"fe80::1%eth0", 5000, 2, "eth0"}, {"fe80::1", 5000, 7, "wlan0"}, true},
      {{"fe80::1", 5000, 0, ""}, {"fe80::1", 5001, 0, ""}, false},
      {{"fe80::1", 0, 0, ""}, {"fe80::1", 0, 0, ""}, false},
      {{"", 5000, 0, ""}, {"", 5000, 0, ""}, false},
  };
  for (const Match& m : matches) EXPECT_EQ(App::EndpointMatchesForCooldown(m.a, m.b), m.matches);
  EXPECT_EQ(App::ShareBitrate(1280, 720, 400000000), 20000000u);
  EXPECT_EQ(App::ShareBitrate(2560, 1440, 400000000), 80000000u);
  EXPECT_EQ(App::ShareBitrate(3840, 2160, 400000000), 180000000u);
  EXPECT_EQ(App::ShareBitrate(3840, 2160, 100000000), 100000000u);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
