// What the application tells the user without being asked: a desktop
// notification, once, naming the peer and the reason, when a share cannot
// start or ends without the user's Stop; and the menu's header naming the
// DNS-SD service (Avahi) while it does not work.

#include <gtest/gtest.h>

#include "tests/app/AppTestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

class ShareNoticesTest : public AppFixture {
 public:
  void StartExtend(const std::string& name = "Pad") {
    Devices({Device("d1", name, 1)});
    D().ShareScreenToDevice("d1", 1);
    Settle();
  }
  App::NetworkEndpoint PeerEndpoint() const {
    App::NetworkEndpoint endpoint;
    endpoint.address = "fe80::1";
    endpoint.port = 5000;
    endpoint.scopeId = 2;
    endpoint.interfaceName = "eth0";
    return endpoint;
  }
};

// Every way a share ends without the user's Stop gives one notification.
TEST_F(ShareNoticesTest, FailedStartsAndUnexpectedEndsAreToldOnce) {
  const struct {
    const char* name;
    std::function<void(ShareNoticesTest&)> end;
    std::string summary;
    std::string body;
  } cases[] = {
      {"no common format",
       [](ShareNoticesTest& t) {
         t.world_.ShareListener()->OnShareScreenStartFailed(App::ShareStartFailure::NoCommonFormat, t.PeerEndpoint());
         t.world_.ShareListener()->OnShareScreenPeerDisconnected(t.PeerEndpoint());
       },
       "Screen sharing with \u2068Pad\u2069 could not start", "The two devices have no video format in common."},
      {"negotiation timed out",
       [](ShareNoticesTest& t) {
         t.world_.ShareListener()->OnShareScreenStartFailed(App::ShareStartFailure::NegotiationTimedOut,
                                                             t.PeerEndpoint());
       },
       "Screen sharing with \u2068Pad\u2069 could not start",
       "The other device stopped answering while the share started."},
      {"peer gone",
       [](ShareNoticesTest& t) {
         t.world_.ShareListener()->OnShareScreenServiceChanged(true);
         t.world_.ShareListener()->OnShareScreenPeerDisconnected(t.PeerEndpoint());
         t.world_.ShareListener()->OnShareScreenServiceChanged(false);
       },
       "Screen sharing with \u2068Pad\u2069 ended", "The other device disconnected."},
      {"link lost",
       [](ShareNoticesTest& t) {
         t.world_.ShareListener()->OnShareScreenServiceChanged(true);
         t.world_.ShareListener()->OnShareScreenServiceChanged(false);
       },
       "Screen sharing with \u2068Pad\u2069 ended", "The connection to the other device was lost."},
  };
  Launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.notifications.clear();
    log_.Clear();
    StartExtend();
    c.end(*this);
    Settle();
    ASSERT_EQ(world_.notifications.size(), 1u);
    EXPECT_EQ(world_.notifications[0].first, c.summary);
    EXPECT_EQ(world_.notifications[0].second, c.body);
    EXPECT_TRUE(log_.Has("[Zolmaren Screen][ShareScreen] share "));
    EXPECT_TRUE(log_.Has(" notice peer=Pad endpoint=[fe80::1]"));
    D().devices_.clear();
  }
}

// A share whose peer's user said no ends as the engine reports it (the
// sender's stream stops, the reason already set as its last start failure):
// told as not allowed (the sender cannot tell a no from a question that ran
// out there), not as a lost connection, and the device is not cooled
// down as after a fault.
TEST_F(ShareNoticesTest, ARefusalIsToldAsNotAllowed) {
  Launch();
  StartExtend();
  world_.ShareListener()->OnShareScreenServiceChanged(true);
  Settle();
  world_.lastStartFailure = int32_t(App::ShareStartFailure::Declined);
  world_.ShareListener()->OnShareScreenServiceChanged(false);
  Settle();
  ASSERT_EQ(world_.notifications.size(), 1u);
  EXPECT_EQ(world_.notifications[0].first, "Screen sharing with \u2068Pad\u2069 could not start");
  EXPECT_EQ(world_.notifications[0].second, "The other device did not allow the share.");
  EXPECT_TRUE(world_.journal.Entries("discovery.CooldownDevice").empty());
  EXPECT_FALSE(D().hasActiveShareDevice_);
}

// A notice names the device of the connection it is about: a host that is no
// listed device's, whose negotiation ended while the user's own share to a
// listed device starts, is named by its address alone, never by that device.
TEST_F(ShareNoticesTest, ANoticeNamesTheDeviceOfItsOwnConnection) {
  Launch();
  StartExtend();
  world_.ShareListener()->OnShareScreenStartFailed(App::ShareStartFailure::NegotiationTimedOut,
                                                   App::NetworkEndpoint{"fe80::66%eth0", 41000, 2, "eth0"});
  Settle();
  ASSERT_EQ(world_.notifications.size(), 1u);
  EXPECT_EQ(world_.notifications[0].first, "Screen sharing with \u2068fe80::66\u2069 could not start");
}

// A share that ran ends as the engine says why: what this machine's user
// decided (or left unanswered) is not told as a failure and leaves the other
// device offered; what the other device decided is told as such, and only a
// lost connection says so. An end the other side brought about cools its
// device down.
TEST_F(ShareNoticesTest, AnEndIsToldByWhyItEnded) {
  const struct {
    const char* name;
    bool receiving;  // the other device shares its screen here; else this machine shares to it
    App::ShareEndReason reason;
    std::string summary;  // empty: no notice
    std::string body;
    bool cooldown;
  } cases[] = {
      {"this user's Deny", true, App::ShareEndReason::ViewDenied, "", "", false},
      {"the window closed here", true, App::ShareEndReason::LocalStop, "", "", false},
      {"the question expired", true, App::ShareEndReason::ViewUnanswered,
       "Screen sharing with \u2068Pad\u2069 could not start", "The question expired before it was answered.", false},
      {"the sender stopped", true, App::ShareEndReason::PeerStoppedSending,
       "Screen sharing with \u2068Pad\u2069 ended", "The other device stopped sharing.", true},
      {"the viewer stopped", false, App::ShareEndReason::PeerStoppedViewing,
       "Screen sharing with \u2068Pad\u2069 ended", "The other device stopped showing the shared screen.", true},
      {"received, then lost", true, App::ShareEndReason::ConnectionLost,
       "Screen sharing with \u2068Pad\u2069 ended", "The connection to the other device was lost.", true},
      {"sent, then lost", false, App::ShareEndReason::ConnectionLost,
       "Screen sharing with \u2068Pad\u2069 ended", "The connection to the other device was lost.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch();
    auto listener = world_.ShareListener();
    if (c.receiving) {
      Devices({Device("d1", "Pad", 1)});
      App::NetworkEndpoint peer = PeerEndpoint();
      peer.port = 41000;  // the peer's own connection
      listener->OnShareScreenPeerConnected(peer);
      world_.receiving = true;
    } else {
      StartExtend();
      world_.sending = true;
    }
    listener->OnShareScreenServiceChanged(true);
    listener->OnShareScreenStreamShown();
    Settle();
    world_.sending = world_.receiving = false;
    listener->OnShareScreenEnded(c.reason);
    listener->OnShareScreenServiceChanged(false);
    Settle();
    if (c.summary.empty()) {
      EXPECT_TRUE(world_.notifications.empty());
    } else {
      ASSERT_EQ(world_.notifications.size(), 1u);
      EXPECT_EQ(world_.notifications[0].first, c.summary);
      EXPECT_EQ(world_.notifications[0].second, c.body);
    }
    EXPECT_EQ(world_.journal.Entries("discovery.CooldownDevice").empty(), !c.cooldown);
    EXPECT_EQ(Header(), c.cooldown ? "No devices found" : "Found devices (1)");
    EXPECT_FALSE(D().hasActiveShareDevice_);
    Terminate();
    delegate_.reset();
    world_.notifications.clear();
    world_.journal.Clear();
  }
}

// A share's notices name its device as it was named when the share started,
// though discovery has dropped it since (a record that goes and comes back
// during a start): never by the address alone.
TEST_F(ShareNoticesTest, ANoticeNamesTheDeviceAsTheShareStartedWithIt) {
  const struct {
    const char* name;
    std::function<void(ShareNoticesTest&)> end;
    std::string summary;
  } cases[] = {
      {"declined",
       [](ShareNoticesTest& t) {
         t.world_.ShareListener()->OnShareScreenServiceChanged(true);
         t.world_.lastStartFailure = int32_t(App::ShareStartFailure::Declined);
         t.world_.ShareListener()->OnShareScreenServiceChanged(false);
       },
       "Screen sharing with \u2068vm\u2069 could not start"},
      {"no common format",
       [](ShareNoticesTest& t) {
         App::NetworkEndpoint peer = t.PeerEndpoint();
         peer.address = "fe80::1%eth0";
         t.world_.ShareListener()->OnShareScreenStartFailed(App::ShareStartFailure::NoCommonFormat, peer);
       },
       "Screen sharing with \u2068vm\u2069 could not start"},
      {"lost",
       [](ShareNoticesTest& t) {
         t.world_.ShareListener()->OnShareScreenServiceChanged(true);
         t.world_.ShareListener()->OnShareScreenServiceChanged(false);
       },
       "Screen sharing with \u2068vm\u2069 ended"},
  };
  Launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.notifications.clear();
    world_.lastStartFailure = 0;
    StartExtend("vm");
    Devices({});  // discovery drops the device while the share starts
    c.end(*this);
    Settle();
    ASSERT_EQ(world_.notifications.size(), 1u);
    EXPECT_EQ(world_.notifications[0].first, c.summary);
  }
}

TEST_F(ShareNoticesTest, AMirrorThePeerRefusesIsTold) {
  Launch();
  Devices({Device("d1", "Pad", 1)});
  D().MirrorScreenToDevice("d1");
  world_.ShareListener()->OnMirrorScreenStartStateChanged(App::MirrorScreenStartState::Pending, PeerEndpoint());
  world_.ShareListener()->OnMirrorScreenStartStateChanged(App::MirrorScreenStartState::Rejected, PeerEndpoint());
  Settle();
  ASSERT_EQ(world_.notifications.size(), 1u);
  EXPECT_EQ(world_.notifications[0].first, "Screen sharing with \u2068Pad\u2069 could not start");
  EXPECT_EQ(world_.notifications[0].second, "The other device refused the request.");
}

TEST_F(ShareNoticesTest, TheUsersOwnStopIsNotTold) {
  Launch();
  StartExtend();
  world_.ShareListener()->OnShareScreenServiceChanged(true);
  Settle();
  D().StopShareScreen();
  world_.ShareListener()->OnShareScreenPeerDisconnected(PeerEndpoint());
  world_.ShareListener()->OnShareScreenServiceChanged(false);
  Settle();
  EXPECT_TRUE(world_.notifications.empty());
}

// A peer's name reaches the notification as text that cannot rearrange it.
TEST_F(ShareNoticesTest, APeersNameIsShownEscapedAndIsolated) {
  Launch();
  StartExtend("Evil\n\x1b[31m\u202eName");
  world_.ShareListener()->OnShareScreenStartFailed(App::ShareStartFailure::Refused, PeerEndpoint());
  Settle();
  ASSERT_EQ(world_.notifications.size(), 1u);
  const std::string& summary = world_.notifications[0].first;
  EXPECT_EQ(summary.find('\n'), std::string::npos);
  EXPECT_EQ(summary.find('\x1b'), std::string::npos);
  EXPECT_EQ(summary.rfind("Screen sharing with \u2068", 0), 0u) << summary;
  EXPECT_NE(summary.find("\u2069 could not start"), std::string::npos) << summary;
}

// A start refused because another device's share holds a machine says
// which side is busy: this computer, or the device the user chose.
TEST_F(ShareNoticesTest, AStartRefusedAsBusySaysWhichSideIsBusy) {
  const struct {
    App::ShareStartFailure failure;
    const char* text;
  } cases[] = {
      {App::ShareStartFailure::Busy, "This computer is busy with a share from another device."},
      {App::ShareStartFailure::PeerBusy, "The other device is busy with another share."},
  };
  Launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    world_.notifications.clear();
    StartExtend();
    world_.ShareListener()->OnShareScreenStartFailed(c.failure, PeerEndpoint());
    Settle();
    ASSERT_EQ(world_.notifications.size(), 1u);
    EXPECT_EQ(world_.notifications[0].first, "Screen sharing with \u2068Pad\u2069 could not start");
    EXPECT_EQ(world_.notifications[0].second, c.text);
    EXPECT_FALSE(D().hasActiveShareDevice_) << "the device is offered again at once";
    EXPECT_TRUE(world_.journal.Entries("discovery.CooldownDevice").empty());
  }
}

TEST_F(ShareNoticesTest, TheHeaderNamesAvahiWhileItDoesNotWork) {
  Launch();
  ASSERT_EQ(Header(), "No devices found");
  auto listener = world_.discoveryListener.lock();
  ASSERT_TRUE(listener);
  listener->OnBonjourServiceAvailabilityChanged(false, "Daemon not running");
  Settle();
  EXPECT_EQ(Header(), "Discovery unavailable: Avahi (Daemon not running)");
  listener->OnBonjourServiceAvailabilityChanged(true, "");
  Settle();
  EXPECT_EQ(Header(), "No devices found");
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
