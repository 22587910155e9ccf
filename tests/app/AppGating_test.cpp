// The network and discovery gating on sleep, screens, lid and network path,
// driven through fake events.

#include <gtest/gtest.h>

#include "tests/app/AppTestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

using E = Platform::SystemPowerEvent;
using P = Platform::NetworkPathStatus;

// Turns fake power, path and share events into an ordered list of calls on the share and discovery
// managers, and compares that list with what gating should let through. A test sets the fake
// world's flags, launches the app, brings it into a starting state, fires events and then reads
// the calls, the menu header and the log. The journal and the log gather entries through all of
// these steps, so where a test clears them decides what counts.
class GatingTest : public AppFixture {
 public:
  // The share manager's and discovery manager's calls since the last mark.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const auto& entry : world_.journal.Entries()) {
      // rfind with position 0 matches only at the start of the entry, so one that merely contains
      // "share." further on is left out. Journal order is kept, which lets a comparison catch a
      // network that goes down before discovery stops.
      if (entry.rfind("share.", 0) == 0 || entry.rfind("discovery.", 0) == 0) calls.push_back(entry);
    }
    return calls;
  }
  // Without this, the setup's own calls would count: a first WillSleep leaves "discovery.Stop" in
  // the journal, and a scenario expecting no calls after a second one would fail.
  void Mark() {
    world_.journal.Clear();
    log_.Clear();
  }
};

TEST_F(GatingTest, Scenarios) {
  struct Scenario {
    const char* name;
    // May be null, and the loop tests for that; events is called untested, so each scenario must
    // supply it.
    std::function<void(GatingTest&)> before;  // after launch, before the mark
    std::function<void(GatingTest&)> events;
    // Compared in every scenario: an empty list demands that neither manager is called, unlike the
    // empty strings below.
    std::vector<std::string> calls;
    std::string header;     // "" = not checked
    std::string logLine;    // "" = not checked
  };
  const std::vector<Scenario> scenarios = {
      {"will sleep pauses: discovery off, devices gone, network down",
       [](GatingTest& t) { t.Devices({Device("a1", "Alpha")}); },
       [](GatingTest& t) { t.Power(E::WillSleep); },
       {"discovery.Stop", "share.UninitializeNetwork"},
       "Discovery paused (sleep)",
       "pause network reason=system will sleep wasPaused=NO stopNetwork=YES"},
      {"sleep while the network is already stopped: not uninitialised again",
       [](GatingTest& t) { t.Power(E::WillSleep); },
       [](GatingTest& t) { t.Power(E::WillSleep); },
       {},
       "Discovery paused (sleep)",
       "pause network reason=system will sleep wasPaused=YES stopNetwork=NO"},
      {"did wake after a pause starts the network and discovery with a fresh size",
       [](GatingTest& t) {
         t.Power(E::WillSleep);
         // The size changes during the sleep. The expected "discovery.Start" carries no size, so
         // WakeStartsDiscoveryWithTheNewSize checks the numbers.
         t.world_.resolution = {3024, 1964};
       },
       [](GatingTest& t) { t.Power(E::DidWake); },
       {"share.InitializeNetwork", "discovery.Start"},
       "No devices found",
       "resume network reason=system did wake"},
      {"lid closed while the screens sleep, then screen wake: stays paused",
       [](GatingTest& t) { t.Power(E::ScreensDidSleep); },
       [](GatingTest& t) {
         // Set before the event, because the expected reason, "screens did wake; lid closed",
         // depends on the lid as found when the wake is handled.
         t.world_.lidClosed = true;
         t.Power(E::ScreensDidWake);
       },
       {},
       "Discovery paused (lid closed)",
       "pause network reason=screens did wake; lid closed wasPaused=YES stopNetwork=NO"},
      {"screens sleep with the lid closed: the reason says so",
       [](GatingTest& t) { t.world_.lidClosed = true; },
       [](GatingTest& t) { t.Power(E::ScreensDidSleep); },
       {"discovery.Stop", "share.UninitializeNetwork"},
       "Discovery paused (lid closed)",
       "pause network reason=screens did sleep; lid closed"},
      {"a Ready status after will sleep keeps discovery off",
       [](GatingTest& t) { t.Power(E::WillSleep); },
       [](GatingTest& t) {
         t.world_.ShareListener()->OnNetworkStatusChanged(App::NetworkStatus::Ready, "Network ready");
         t.Settle();
       },
       {},
       "",
       "ready but discovery remains paused powerPaused=YES systemSleeping=YES"},
      {"an unsatisfied path only logs",
       nullptr,
       [](GatingTest& t) { t.Path(P::Unsatisfied); },
       {},
       "No devices found",
       "network path changed status=Unsatisfied"},
      {"a satisfied path while ready refreshes without force",
       nullptr,
       [](GatingTest& t) { t.Path(P::Satisfied); },
       {"discovery.UpdateLocalDevice 2560x1600 1", "discovery.Refresh network path changed noforce"},
       "",
       ""},
      {"a satisfied path while failed starts the network again",
       [](GatingTest& t) {
         t.world_.reportOnInitialize = App::NetworkStatus::Ready;
         // The failure belongs to the setup, so the path event alone must bring the network and
         // then discovery up, where the ready case above only updates and refreshes.
         t.world_.ShareListener()->OnNetworkStatusChanged(App::NetworkStatus::Failed, "socket gone");
         t.Settle();
       },
       [](GatingTest& t) { t.Path(P::Satisfied); },
       {"share.InitializeNetwork", "discovery.Start"},
       "No devices found",
       "recover network from path status=Satisfied previous=Failed"},
      {"a satisfied path while a share runs does nothing",
       [](GatingTest& t) {
         t.world_.sending = true;
         t.world_.ShareListener()->OnShareScreenServiceChanged(true);
         t.Settle();
       },
       [](GatingTest& t) { t.Path(P::Satisfied); },
       {},
       "",
       ""},
      {"a satisfied path while a share is still starting brings discovery back",
       [](GatingTest& t) {
         t.Devices({Device("d", "Pad", 2)});
         // The share has been asked for, but sending is still false and no service change was
         // reported, which is the state between idle and streaming.
         t.D().ShareScreenToDevice("d", 1);
       },
       [](GatingTest& t) { t.Path(P::Satisfied); },
       {"discovery.Start"},
       "Starting share screen...",  // the menu still says the share is on its way
       ""},
      {"a satisfied path after the engine ended a share that streamed, before its report, does nothing",
       [](GatingTest& t) {
         // Same start as the running share above; afterwards only the flag falls, so the last
         // report the app received still says that a share runs.
         t.world_.sending = true;
         t.world_.ShareListener()->OnShareScreenServiceChanged(true);
         t.Settle();
         t.world_.sending = false;  // stopped by the peer; the report is on its way
       },
       [](GatingTest& t) { t.Path(P::Satisfied); },
       {},
       "",
       ""},
      {"a screen change re-announces the size even with discovery off",
       [](GatingTest& t) { t.Power(E::WillSleep); },
       [](GatingTest& t) {
         // The announced size must be the new one although the log line shows the resume itself is
         // blocked by sleep.
         t.world_.resolution = {1920, 1200};
         t.Power(E::ScreenParametersChanged);
       },
       {"discovery.UpdateLocalDevice 1920x1200 1"},
       "",
       "resume blocked reason=screen parameters changed systemSleeping=YES"},
      {"discovery started twice: the second does nothing",
       nullptr,
       [](GatingTest& t) { t.D().StartDiscovery(); },
       {},
       "",
       ""},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The world outlives each pass, so whatever a scenario changed is put back before Launch. A
    // lid left closed by one scenario would block the network at the next launch, and its expected
    // stop calls would never come.
    world_.lidClosed = false;
    world_.resolution = {2560, 1600};
    world_.reportOnInitialize = App::NetworkStatus::Ready;
    world_.screenCapture = true;
    world_.sending = false;
    Launch();
    if (s.before) s.before(*this);
    Mark();
    s.events(*this);
    EXPECT_EQ(Calls(), s.calls);
    if (!s.header.empty()) {
      EXPECT_EQ(Header(), s.header);
    }
    if (!s.logLine.empty()) {
      EXPECT_TRUE(log_.Has(s.logLine)) << s.logLine;
    }
    Terminate();
    delegate_.reset();
    // Cleared last, after the delegate is gone, so that calls made while shutting down don't reach
    // the next pass.
    world_.journal.Clear();
  }
}

TEST_F(GatingTest, WakeStartsDiscoveryWithTheNewSize) {
  Launch();
  Power(E::WillSleep);
  EXPECT_TRUE(D().devices_.empty());
  world_.resolution = {3024, 1964};
  Power(E::DidWake);
  // An ASSERT, since the lines below dereference the config and must not run without one.
  ASSERT_TRUE(world_.lastDiscoveryConfig);
  EXPECT_EQ(world_.lastDiscoveryConfig->width, 3024u);
  EXPECT_EQ(world_.lastDiscoveryConfig->height, 1964u);
  EXPECT_EQ(MenuTitles().front(), "Network ready");
}

TEST_F(GatingTest, LidClosedAtLaunchBlocksTheNetwork) {
  world_.lidClosed = true;
  Launch();
  EXPECT_EQ(world_.journal.Count("share.InitializeNetwork"), 0u);
  EXPECT_EQ(MenuTitles().front(), "Network paused: lid closed");
  EXPECT_EQ(Header(), "Discovery paused (lid closed)");
  EXPECT_TRUE(log_.Has("initialize network blocked reason=launch systemSleeping=NO screensSleeping=NO lidClosed=YES"));
  world_.lidClosed = false;
  Power(E::ScreenParametersChanged);  // the lid is read again at every screen change
  // The journal was not cleared after launch, so a count of 1 means that the screen change made
  // the only call.
  EXPECT_EQ(world_.journal.Count("share.InitializeNetwork"), 1u);
  EXPECT_EQ(world_.journal.Count("discovery.Start"), 1u);
}

TEST_F(GatingTest, StopWithoutDiscoveryLogsNothing) {
  // The closed lid keeps discovery from starting at launch, which leaves StopDiscovery nothing to
  // stop.
  world_.lidClosed = true;
  Launch();
  log_.Clear();
  D().StopDiscovery();
  EXPECT_FALSE(log_.Has("stopped Bonjour discovery"));
}

TEST_F(GatingTest, StartupConfigs) {
  Launch();
  const App::NetworkStartupConfig network = D().MakeNetworkStartupConfig();
  EXPECT_EQ(network.localId, D().instanceId_);
  // Port 0 in a socket bind lets the system pick a free port.
  EXPECT_EQ(network.tcpPort, 0);
  EXPECT_EQ(network.udpPort, 0);
  EXPECT_FALSE(network.includeLoopback);
  EXPECT_FALSE(network.enableMulticast);
  EXPECT_TRUE(network.listenTcp);
  const Network::BonjourDiscoveryConfig discovery = D().MakeBonjourDiscoveryConfig();
  EXPECT_DOUBLE_EQ(discovery.resolveTimeout, 5.0);
  EXPECT_DOUBLE_EQ(discovery.refreshInterval, 10.0);
  EXPECT_DOUBLE_EQ(discovery.endpointSettleDelay, 1.0);
  EXPECT_DOUBLE_EQ(discovery.probeInterval, 3.0);
  EXPECT_DOUBLE_EQ(discovery.probeTimeout, 1.0);
  // Longer than two probe intervals plus one probe timeout (2 x 3.0 + 1.0 = 7.0), a relation to
  // look at when changing any of the three.
  EXPECT_DOUBLE_EQ(discovery.unreachableTtl, 7.5);
  EXPECT_TRUE(discovery.includesPeerToPeer);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
