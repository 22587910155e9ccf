// The discovery manager's own logic over the in-memory DNS-SD fake: what it
// publishes, start/stop/restart rules, self-recovery timing, error recovery.
#include "network/BonjourDiscoveryManager.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "network/BonjourDiscoveryManagerImpl.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "tests/network/BonjourTestSupport.h"
#include "tests/support/DnsSdFake.h"

namespace ZolmarenScreen::Network {
namespace {

using namespace std::chrono_literals;
using Testing::FakeDnsSd;
using Testing::LogCapture;
using Testing::ManualScheduler;
using Testing::RecordingListener;

// 1 January 2030 00:00 UTC: a plain wall time for the manual clock.
constexpr auto kWallStart = std::chrono::sys_seconds(std::chrono::seconds(1893456000));

// Builds the interface list as one IPv6 entry that is up and, by default, not loopback. The
// address carries the zone "%eth0", but the manager's signature shows the scope number in its
// place: OneInterface("fe80::1", 2) is logged as eth0/6/fe80::1%2. Changing the scope alone is
// therefore enough to look like a changed network.
std::vector<InterfaceAddressEntry> OneInterface(const std::string& address, uint32_t scope) {
  InterfaceAddressEntry entry;
  entry.interfaceName = "eth0";
  entry.up = true;
  entry.family = InterfaceAddressEntry::Family::IPv6;
  entry.numericAddress = address + "%eth0";
  entry.scopeId = scope;
  return {entry};
}

// The defaults make a config that Start accepts. A port of 0 is the way to get one that it
// refuses.
BonjourDiscoveryConfig Config(const std::string& id = "0123456789abcdef", uint16_t port = 52000) {
  BonjourDiscoveryConfig config;
  config.id = id;
  config.name = "Desk";
  config.width = 2560;
  config.height = 1440;
  config.tcpPort = port;
  return config;
}

// Copies the characters without a terminating zero, so the result compares equal to a raw TXT
// value or to a whole TXT record.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Runs a manager whose DNS-SD service, interface list, wall clock and delayed calls are all
// supplied by the test. Work posted to the main queue runs when a test pumps; delayed work waits
// in scheduler_ until RunNext; and time moves when a test advances clock_. These are three
// separate controls, and a test has to work each one it depends on.
class BonjourDiscoveryManagerTest : public ::testing::Test {
 protected:
  // The clock override is in place before the manager is built, so the manager reads the manual
  // clock from its first moment. The interface lambda reads interfaces_ again at each call, so a
  // test changes the network by assigning to that field while the manager runs.
  BonjourDiscoveryManagerTest() : clockOverride_(clock_) {
    BonjourDiscoveryEnvironment environment;
    environment.dnsSd = dnsSd_;
    environment.interfaceAddresses = [this] { return interfaces_; };
    environment.postToMainQueueAfter = scheduler_.Function();
    manager_.emplace(std::move(environment));
    manager_->SetListener(listener_);
  }

  // Gives callbacks posted to the main queue a chance to run. It does not run what was handed to
  // scheduler_, so a pending recovery stays pending across a pump.
  void Pump() { Platform::PumpMainQueueFor(20ms); }
  // Manual seconds since the fixture was built. It equals the time since Start when a test starts
  // the manager before its first Advance.
  double Elapsed() const {
    return std::chrono::duration<double>(clock_.Wall() - Platform::WallTime(kWallStart)).count();
  }

  // Declared before clockOverride_, which is constructed from it. Members are destroyed in reverse
  // order, so the override ends while the clock still exists.
  Platform::ManualClock clock_{Platform::WallTime(kWallStart)};
  Platform::ScopedClockOverride clockOverride_;
  LogCapture log_;
  std::shared_ptr<FakeDnsSd> dnsSd_ = std::make_shared<FakeDnsSd>();
  ManualScheduler scheduler_;
  // An empty optional stands for an enumeration that failed, which is different from a list with
  // no entries.
  std::optional<std::vector<InterfaceAddressEntry>> interfaces_ = OneInterface("fe80::1", 2);
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  // Optional so that a test can destroy the manager halfway and then run work still queued for it.
  // Declared last, so it is destroyed before the fake, the scheduler and the interface list that
  // its environment refers to.
  std::optional<BonjourDiscoveryManager> manager_;
};

TEST_F(BonjourDiscoveryManagerTest, StartPublishesTheServiceWithExactlySixTxtKeys) {
  manager_->Start(Config());
  Pump();
  ASSERT_TRUE(manager_->IsRunning());
  auto publications = dnsSd_->Publications();
  ASSERT_EQ(publications.size(), 1u);
  const auto& published = publications[0];
  EXPECT_EQ(published.service.name, "Zolmaren Screen-01234567");
  EXPECT_EQ(published.service.type, "_zolmarenscreen._tcp.");
  EXPECT_EQ(published.service.domain, "local.");
  EXPECT_EQ(published.port, 52000);
  EXPECT_TRUE(published.includesPeerToPeer);
  // Each TXT entry is a length byte followed by its text: "id=0123456789abcdef" has 19 characters,
  // hence \x13, and "name=Desk" has 9. The last literal is split because d is a hex digit, so
  // "\x04dp=1" would be read as the escape \x04d.
  const std::string expected = std::string("\x13id=0123456789abcdef") + "\x09name=Desk" + "\x06w=2560" + "\x06h=1440" +
                               "\x04os=1" + "\x04" "dp=1";
  EXPECT_EQ(published.txt, Bytes(expected));
  auto dictionary = Platform::ParseDnsSdTxtRecord(published.txt);
  ASSERT_TRUE(dictionary);
  EXPECT_EQ(dictionary->size(), 6u);
  EXPECT_EQ(dnsSd_->LiveBrowsers(), 1);
  EXPECT_EQ(dnsSd_->LiveScopedBrowses(), 1);
  // A start reports the device list once, even though no peer is known yet.
  EXPECT_EQ(listener_->Calls(), 1u);
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour manager start service=Zolmaren Screen-01234567 "
                       "type=_zolmarenscreen._tcp. domain=local. tcpPort=52000 interfaces=eth0/6/fe80::1%2"));
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour browser will search"));
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour refresh timer started interval=10.0s"));
  EXPECT_TRUE(
      log_.Has("[Zolmaren Screen][Discovery] protocol probe timer started interval=3.0s timeout=1.0s ttl=7.5s"));
}

TEST_F(BonjourDiscoveryManagerTest, InstanceNameUsesTheFirstEightBytesOfTheId) {
  // An id shorter than eight bytes is used whole, and an empty one leaves just the prefix with its
  // dash.
  const struct {
    std::string id;
    std::string name;
  } cases[] = {
      {"0123456789abcdef", "Zolmaren Screen-01234567"},
      {"abcdefgh", "Zolmaren Screen-abcdefgh"},
      {"abcde", "Zolmaren Screen-abcde"},
      {"", "Zolmaren Screen-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BonjourServiceName(c.id), c.name) << c.id;
    // From the second case on the manager is already running, so this is a restart. The single
    // publication checked below also shows that the previous name was withdrawn.
    manager_->Start(Config(c.id));
    Pump();
    ASSERT_EQ(dnsSd_->Publications().size(), 1u);
    EXPECT_EQ(dnsSd_->Publications()[0].service.name, c.name);
  }
}

TEST_F(BonjourDiscoveryManagerTest, UpdateLocalDeviceRewritesTheTxtRecordWithoutPublishingAgain) {
  manager_->UpdateLocalDevice(800, 600, 3);  // stopped: only remembered
  EXPECT_FALSE(log_.Has("Bonjour TXT updated"));
  manager_->Start(Config());
  auto published = dnsSd_->Publications().at(0);
  auto dictionary = Platform::ParseDnsSdTxtRecord(published.txt).value();
  EXPECT_EQ(dictionary["w"], Bytes("2560"));  // Start takes the config it is given

  manager_->UpdateLocalDevice(1920, 1080, 2);
  // The count stays at 1 while txtUpdates rises: the new data goes into the existing registration
  // instead of a second one.
  EXPECT_EQ(dnsSd_->PublishCount(), 1);
  published = dnsSd_->Publications().at(0);
  EXPECT_EQ(published.txtUpdates, 1);
  dictionary = Platform::ParseDnsSdTxtRecord(published.txt).value();
  // The record is rebuilt whole, so the keys that did not change, such as dp, have to be there
  // again.
  EXPECT_EQ(dictionary.size(), 6u);
  EXPECT_EQ(dictionary["w"], Bytes("1920"));
  EXPECT_EQ(dictionary["h"], Bytes("1080"));
  EXPECT_EQ(dictionary["os"], Bytes("2"));
  EXPECT_EQ(dictionary["dp"], Bytes("1"));
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour TXT updated service=Zolmaren Screen-01234567 "
                       "id=0123456789abcdef name=Desk resolution=1920x1080 osType=2"));
}

TEST_F(BonjourDiscoveryManagerTest, StartWithoutPortIsRejected) {
  // While stopped: a log line and nothing else.
  manager_->Start(Config("abc", 0));
  Pump();
  EXPECT_TRUE(log_.Has(
      "[Zolmaren Screen][Discovery] Bonjour manager start rejected: local TCP port is unavailable"));
  EXPECT_EQ(dnsSd_->PublishCount(), 0);
  EXPECT_EQ(listener_->Calls(), 0u);
  EXPECT_FALSE(manager_->IsRunning());

  // While running: the manager stops and publishes its list once.
  manager_->Start(Config());
  // Taken after the accepted start, which calls the listener itself, so that the comparison below
  // sees just the effect of the refused one.
  const size_t calls = listener_->Calls();
  manager_->Start(Config("abc", 0));
  // A refused start does not leave the old configuration running: publication, browser and scoped
  // browse are all taken down.
  EXPECT_FALSE(manager_->IsRunning());
  EXPECT_TRUE(dnsSd_->Publications().empty());
  EXPECT_EQ(dnsSd_->LiveBrowsers(), 0);
  EXPECT_EQ(dnsSd_->LiveScopedBrowses(), 0);
  EXPECT_EQ(listener_->Calls(), calls + 1);
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour manager stopped"));
}

TEST_F(BonjourDiscoveryManagerTest, SecondStartRestartsPublishingBrowsingAndTimers) {
  manager_->Start(Config());
  // Forgets the first start's lines. Without this each "timer started" count below would be 2
  // instead of 1.
  log_.Clear();
  manager_->Start(Config("fedcba9876543210", 52001));
  Pump();
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour manager start requested while active; restarting"));
  EXPECT_EQ(log_.Count("Bonjour refresh timer stopped"), 1u);
  EXPECT_EQ(log_.Count("protocol probe timer stopped"), 1u);
  EXPECT_EQ(log_.Count("Bonjour refresh timer started"), 1u);
  EXPECT_EQ(log_.Count("protocol probe timer started"), 1u);
  // PublishCount adds up over the fake's life, while Publications lists what is live now. Together
  // they show that the old service was replaced and not joined by a second; the browse counts
  // below work the same way.
  EXPECT_EQ(dnsSd_->PublishCount(), 2);
  ASSERT_EQ(dnsSd_->Publications().size(), 1u);
  EXPECT_EQ(dnsSd_->Publications()[0].service.name, "Zolmaren Screen-fedcba98");
  EXPECT_EQ(dnsSd_->Publications()[0].port, 52001);
  EXPECT_EQ(dnsSd_->BrowseCount(), 2);
  EXPECT_EQ(dnsSd_->LiveBrowsers(), 1);
  EXPECT_EQ(dnsSd_->LiveScopedBrowses(), 1);
  EXPECT_TRUE(manager_->IsRunning());
}

TEST_F(BonjourDiscoveryManagerTest, StopAndRefreshWhileStoppedDoNothing) {
  manager_->Stop();
  manager_->Refresh("network path changed", true);
  manager_->UpdateLocalDevice(1, 2, 1);
  Pump();
  EXPECT_EQ(listener_->Calls(), 0u);
  // Stopped calls leave no discovery log line at all, not even a refusal.
  EXPECT_TRUE(log_.Lines("[Discovery]").empty());

  manager_->Start(Config());
  manager_->Stop();
  // The first Stop has already reported the list. A second one must not report it again, nor log
  // another "stopped".
  const size_t calls = listener_->Calls();
  manager_->Stop();
  manager_->Refresh("network path changed", true);
  EXPECT_EQ(listener_->Calls(), calls);
  EXPECT_EQ(log_.Count("Bonjour manager stopped"), 1u);
  EXPECT_EQ(dnsSd_->PublishCount(), 1);
  EXPECT_EQ(log_.Count("Bonjour TXT updated"), 0u);
}

// The back-off used at one restart sets the wait until the next. Start makes the first one due at
// 30 s; that restart uses 30, so the next is due at 60; that one uses 60, giving 120 and then 180.
// The following one would come at 240 s, past the 210 s that the 21 ticks cover.
TEST_F(BonjourDiscoveryManagerTest, SelfRecoveryRestartsAfter30Then60SecondBackOffs) {
  manager_->Start(Config());
  std::vector<double> restarts;
  for (int tick = 1; tick <= 21; ++tick) {
    clock_.Advance(10s);
    const int before = dnsSd_->PublishCount();
    manager_->Refresh("periodic timer", false);
    // A restart publishes again, so a higher count within one tick marks the moment it happened.
    if (dnsSd_->PublishCount() != before) restarts.push_back(Elapsed());
  }
  EXPECT_EQ(restarts, (std::vector<double>{30, 60, 120, 180}));
  std::vector<std::string> backoffs;
  std::regex pattern("unavailableFor=([0-9.]+)s backoff=([0-9.]+)s nextBackoff=([0-9.]+)s");
  // Reads the three figures from the log. unavailableFor grows 30, 60, 120, 180, so it runs from
  // the first start and is not reset by the restarts in between.
  for (const auto& line : log_.Lines("Bonjour self-recovery triggered")) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, pattern)) << line;
    backoffs.push_back(match[1].str() + "/" + match[2].str() + "/" + match[3].str());
  }
  EXPECT_EQ(backoffs, (std::vector<std::string>{"30.0/30.0/60.0", "60.0/60.0/60.0", "120.0/60.0/60.0",
                                                "180.0/60.0/60.0"}));
  // These restarts are not forced and no interface changed, which leaves the missing reachable
  // device as their cause.
  EXPECT_EQ(log_.Count("reason=self recovery: no reachable device force=NO selfRecovery=YES reachableDevice=NO "
                       "interfaceChanged=NO activeService=Zolmaren Screen-01234567 activeBrowser=YES cached=0"),
            4u);
  // Every periodic refresh re-sets the TXT data.
  EXPECT_EQ(log_.Count("Bonjour TXT updated"), 21u);
}

TEST_F(BonjourDiscoveryManagerTest, InterfaceChangeRestartsAtTheNextRefresh) {
  manager_->Start(Config());
  clock_.Advance(10s);
  interfaces_ = OneInterface("fe80::1", 3);  // a new scope id
  manager_->Refresh("periodic timer", false);
  // Ten seconds after Start the 30 s self-recovery is not yet due, so the new scope is what causes
  // this restart.
  EXPECT_EQ(dnsSd_->PublishCount(), 2);
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] network interfaces changed reason=periodic timer "
                       "previous=eth0/6/fe80::1%2 current=eth0/6/fe80::1%3"));
  EXPECT_TRUE(log_.Has("reason=periodic timer force=NO selfRecovery=NO reachableDevice=NO interfaceChanged=YES"));

  // A loopback or utun change does not count.
  auto entries = OneInterface("fe80::1", 3);
  // The signature leaves these entries out, so it stays equal to the one taken at the previous
  // refresh and nothing restarts.
  entries.push_back({"utun3", true, false, InterfaceAddressEntry::Family::IPv6, "fe80::9", 9});
  entries.push_back({"lo", true, true, InterfaceAddressEntry::Family::IPv6, "::1", 0});
  interfaces_ = entries;
  clock_.Advance(10s);
  manager_->Refresh("periodic timer", false);
  EXPECT_EQ(dnsSd_->PublishCount(), 2);

  // An enumeration that fails gives an empty signature: a change too.
  interfaces_ = std::nullopt;
  // This makes 21 s since Start, still short of a self-recovery, so the lost signature alone has
  // to explain the third publish.
  clock_.Advance(1s);
  manager_->Refresh("periodic timer", false);
  EXPECT_EQ(dnsSd_->PublishCount(), 3);
}

TEST_F(BonjourDiscoveryManagerTest, ForcedRefreshRestartsAtOnceAndAdvancesTheSchedule) {
  manager_->Start(Config());
  clock_.Advance(5s);
  manager_->Refresh("network path changed", true);
  EXPECT_EQ(dnsSd_->PublishCount(), 2);
  EXPECT_TRUE(log_.Has("reason=network path changed force=YES selfRecovery=NO"));
  // The forced restart used the 30 s back-off: the next self-recovery is due
  // 30 s after it, not 30 s after Start.
  clock_.Advance(25s);  // 30 s after Start
  // The forced restart at 5 s moved the next recovery to 5 + 30 = 35 s. At 30 s, when the original
  // schedule would have fired, nothing may happen.
  manager_->Refresh("periodic timer", false);
  EXPECT_EQ(dnsSd_->PublishCount(), 2);
  clock_.Advance(10s);  // 35 s after the forced restart
  manager_->Refresh("periodic timer", false);
  EXPECT_EQ(dnsSd_->PublishCount(), 3);
  // The forced restart used up the 30 s step, so the first self-recovery after it already runs
  // with 60 s.
  EXPECT_TRUE(log_.Has("backoff=60.0s nextBackoff=60.0s"));
}

TEST_F(BonjourDiscoveryManagerTest, TwoErrorsWithinASecondScheduleOneRecovery) {
  manager_->Start(Config());
  Pump();
  dnsSd_->FailPublications({-12, "publish broke"});
  dnsSd_->FailBrowsers({-13, "browse broke"});
  // The third field is the error code; this makes a third failure, on the scoped browse, before
  // anything is delivered.
  dnsSd_->ReplyToScopedBrowses({0, 0, -14, "", "", ""});
  Pump();
  // The pump delivers all three failures. The first one schedules the recovery and gives it its
  // reason; the other two are logged but add no second recovery.
  EXPECT_EQ(log_.Count("Bonjour recovery scheduled"), 1u);
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour recovery scheduled reason=Bonjour publish error "
                       "delayMs=1000"));
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour publish failed service=Zolmaren Screen-01234567 "
                       "error={ DnsSdErrorCode = -12; DnsSdErrorMessage = \"publish broke\"; }"));
  EXPECT_TRUE(log_.Has("Bonjour browser failed error={ DnsSdErrorCode = -13;"));
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] interface-aware Bonjour browse error=-14"));
  ASSERT_EQ(scheduler_.Pending(), 1u);
  EXPECT_EQ(scheduler_.NextDelay(), 1s);
  // Runs the delayed call at once, without moving the clock. The recovery is a forced restart, so
  // it does not wait for the self-recovery schedule.
  scheduler_.RunNext();
  EXPECT_EQ(dnsSd_->PublishCount(), 2);
  EXPECT_TRUE(log_.Has("reason=Bonjour publish error force=YES selfRecovery=NO"));
  EXPECT_EQ(dnsSd_->Publications().size(), 1u);
}

TEST_F(BonjourDiscoveryManagerTest, StopOrRestartVoidsAPendingRecovery) {
  manager_->Start(Config());
  dnsSd_->FailPublications({-12, "x"});
  Pump();
  ASSERT_EQ(scheduler_.Pending(), 1u);
  manager_->Stop();
  // The recovery is still queued after Stop and does run. It has to notice by itself that its run
  // of the manager has ended, or it would start a stopped manager again.
  scheduler_.RunNext();
  EXPECT_EQ(dnsSd_->PublishCount(), 1);
  EXPECT_FALSE(manager_->IsRunning());

  manager_->Start(Config());
  dnsSd_->FailBrowsers({-13, "x"});
  Pump();
  // A fresh recovery is queued here, so the one voided above did not block later scheduling.
  ASSERT_EQ(scheduler_.Pending(), 1u);
  manager_->Refresh("network path changed", true);  // a restart in the meantime
  // Counted after the forced restart, which has already done the recovery's work. The queued call
  // must not tear down and publish the service a second time.
  const int count = dnsSd_->PublishCount();
  scheduler_.RunNext();
  EXPECT_EQ(dnsSd_->PublishCount(), count);
}

TEST_F(BonjourDiscoveryManagerTest, RecoveryBacksOffWhileTheServiceStaysAbsent) {
  dnsSd_->SetAvailable(false);
  manager_->Start(Config());
  Pump();
  EXPECT_TRUE(log_.Has("interface-aware Bonjour browse failed error=-65563"));
  std::vector<long long> delays;
  // Each attempt fails and queues exactly one successor. The delay doubles from 1 s to 32 s, and
  // the next step, 64 s, is cut to 60 s and stays there. clock_ does not move in this loop, so the
  // growth comes from failed attempts and not from elapsed time.
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(scheduler_.Pending(), 1u) << i;
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.NextDelay()).count());
    scheduler_.RunNext();
    Pump();
  }
  EXPECT_EQ(delays, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  EXPECT_TRUE(log_.Has("Bonjour recovery scheduled reason=interface-aware Bonjour browse error delayMs=60000"));

  // Once the service is back and publishing succeeds, a new error is retried
  // after one second again.
  dnsSd_->SetAvailable(true);
  // Runs the recovery that the last pass of the loop left queued; this time it finds the service.
  scheduler_.RunNext();
  // The confirmed publication is what puts the delay back to its first step. The failure that
  // follows is then retried after 1 s and not after 60 s.
  dnsSd_->ConfirmPublications();
  Pump();
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour publish succeeded service=Zolmaren Screen-01234567 "
                       "type=_zolmarenscreen._tcp. domain=local. port=52000"));
  dnsSd_->DropService();
  Pump();
  ASSERT_EQ(scheduler_.Pending(), 1u);
  EXPECT_EQ(scheduler_.NextDelay(), 1s);
}

// The listener hears when the DNS-SD service stops working and when it works
// again, once per change, with the service's own words.
TEST_F(BonjourDiscoveryManagerTest, TheServiceGoingAndComingBackIsReportedOncePerChange) {
  manager_->Start(Config());
  dnsSd_->ConfirmPublications();
  Pump();
  EXPECT_TRUE(listener_->Availability().empty());  // it worked from the start: nothing to tell
  dnsSd_->DropService();
  Pump();
  ASSERT_EQ(scheduler_.Pending(), 1u);
  scheduler_.RunNext();  // the retry fails too
  Pump();
  // Two failures in a row give one report: the listener hears about the change of state, not about
  // each attempt.
  EXPECT_EQ(listener_->Availability(), std::vector<std::string>{"unavailable: Service not running"});
  dnsSd_->SetAvailable(true);
  ASSERT_EQ(scheduler_.Pending(), 1u);
  scheduler_.RunNext();
  dnsSd_->ConfirmPublications();
  Pump();
  EXPECT_EQ(listener_->Availability(),
            (std::vector<std::string>{"unavailable: Service not running", "available"}));
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] DNS-SD service available=NO error=Service not running"));
}

// A service missing from the start is reported in its own words too, not by
// the number of its error.
TEST_F(BonjourDiscoveryManagerTest, TheServiceMissingAtStartIsReportedInItsOwnWords) {
  dnsSd_->SetAvailable(false);
  manager_->Start(Config());
  Pump();
  // With the service absent, both publishing and browsing fail during this one start, yet the
  // listener gets a single message carrying the service's text.
  EXPECT_EQ(listener_->Availability(), std::vector<std::string>{"unavailable: Service not running"});
}

TEST_F(BonjourDiscoveryManagerTest, WorkQueuedForADestroyedManagerDoesNothing) {
  manager_->Start(Config());
  dnsSd_->FailPublications({-12, "x"});
  Pump();
  ASSERT_EQ(scheduler_.Pending(), 1u);
  // Destroying the manager also withdraws its publication, as the empty list at the end shows. The
  // recovery stays in scheduler_, so it must not rely on the manager still existing.
  manager_.reset();
  scheduler_.RunNext();  // finds the manager gone
  Pump();
  EXPECT_EQ(dnsSd_->PublishCount(), 1);
  EXPECT_TRUE(dnsSd_->Publications().empty());
}

TEST_F(BonjourDiscoveryManagerTest, ProbeNowFromAnotherThreadIsPostedAndDroppedOnceTheManagerIsGone) {
  manager_->Start(Config());
  // The join makes sure the request has been posted before the manager is destroyed. The main
  // queue has not run in between, so the pass is still waiting at that point.
  std::thread([this] { manager_->ProbeNow(); }).join();
  manager_.reset();  // the posted pass finds the manager gone
  Pump();
  // There is no result to compare: a pass that used the destroyed manager would show up as a crash
  // or a sanitizer report.
  SUCCEED();
}

TEST_F(BonjourDiscoveryManagerTest, FoundServicesAreResolvedAndTheOwnOneIgnored) {
  manager_->Start(Config());
  dnsSd_->FindService({"Zolmaren Screen-01234567", "_zolmarenscreen._tcp.", "local."});
  dnsSd_->FindService({"Zolmaren Screen-peer0001", "_zolmarenscreen._tcp.", "local."}, true);
  Pump();
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour ignore own service by name=Zolmaren Screen-01234567"));
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] Bonjour found service=Zolmaren Screen-peer0001 "
                       "type=_zolmarenscreen._tcp. domain=local. moreComing=YES"));
  auto resolvers = dnsSd_->Resolvers();
  // Two services were announced but one resolver exists, because the manager's own name is dropped
  // before resolving.
  ASSERT_EQ(resolvers.size(), 1u);
  EXPECT_EQ(resolvers[0].service.name, "Zolmaren Screen-peer0001");
  EXPECT_EQ(resolvers[0].resolveCount, 1);
  EXPECT_DOUBLE_EQ(resolvers[0].lastTimeout, 5.0);

  dnsSd_->RemoveService({"Zolmaren Screen-peer0001", "_zolmarenscreen._tcp.", "local."});
  Pump();
  EXPECT_TRUE(log_.Has("Bonjour removed service=Zolmaren Screen-peer0001"));
  // Once the service is removed its resolver is released too, so no later answer can come from it.
  EXPECT_TRUE(dnsSd_->Resolvers().empty());
}

// The table itself is filled by resolution; these drive the implementation
// directly with records in place.
class BonjourDeviceTableTest : public BonjourDiscoveryManagerTest {
 protected:
  // The base fixture still builds its own manager_ on the same fake, scheduler and listener. These
  // tests never start that one, so the counts they read come from impl_.
  BonjourDeviceTableTest() {
    BonjourDiscoveryEnvironment environment;
    environment.dnsSd = dnsSd_;
    environment.interfaceAddresses = [this] { return interfaces_; };
    environment.postToMainQueueAfter = scheduler_.Function();
    impl_.emplace(std::move(environment));
    impl_->SetListener(listener_);
  }

  // Writes a device straight into the table, as if it had been announced in the current browse
  // session and had just answered a probe. Call it after Start, because it copies the session in
  // force. For "aa" it gives the active endpoint fe80::a%eth0 and the unscoped candidate fd00::aa.
  // The listener is not told, and the returned reference ends with the record.
  DeviceRecord& AddReachable(const std::string& id, const std::string& address) {
    DeviceRecord& record = impl_->devices[id];
    record.id = id;
    record.name = "Peer " + id;
    record.endpoints = {{address + "%eth0", 52000, 2, "eth0"}, {"fd00::" + id, 52000, 0, ""}};
    record.activeEndpoint = record.endpoints[0];
    record.reachable = true;
    record.onBonjour = true;
    record.browseSession = impl_->browseSession;
    record.lastProbeSuccess = BonjourNow();
    record.lastSeen = BonjourNow();
    return record;
  }

  // A member of the derived class, so it is destroyed before the base fixture's fake, scheduler
  // and interface list.
  std::optional<BonjourDiscoveryManagerImpl> impl_;
};

TEST_F(BonjourDeviceTableTest, CooldownDeviceMakesItUnreachableUntilTheGivenTime) {
  impl_->Start(Config());
  AddReachable("aa", "fe80::a");
  const size_t calls = listener_->Calls();
  // An unknown id changes nothing, so the listener is not called.
  impl_->CooldownDevice("unknown", 10, "share ended");
  EXPECT_EQ(listener_->Calls(), calls);

  impl_->CooldownDevice("aa", 10, "share ended");
  ASSERT_EQ(listener_->Calls(), calls + 1);
  auto devices = listener_->Last();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_FALSE(devices[0].reachable);
  // Stored as a point in time, not a duration. The manual clock stands still between the call and
  // this check, so the sum matches.
  EXPECT_DOUBLE_EQ(devices[0].cooldownUntil, BonjourNow() + 10);
  EXPECT_EQ(devices[0].cooldownReason, "share ended");
  // The earlier probe success is wiped along with the reachable state, while the device itself
  // stays in the list.
  EXPECT_EQ(devices[0].lastProbeSuccess, 0);
  EXPECT_EQ(impl_->Devices().size(), 1u);
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] device cooldown id=aa name=Peer aa "
                       "activeEndpoint=[fe80::a%eth0]:52000 scope=2 interface=eth0 seconds=10.0 reason=share ended"));
}

TEST_F(BonjourDeviceTableTest, CooldownEndpointMatchesByAddressWithoutZoneAndPort) {
  // Addresses are compared after the zone is cut off: fe80::a%eth1 and the stored fe80::a%eth0
  // both become fe80::a. The port has to match as well, and an empty address or port 0 matches
  // nothing.
  const struct {
    BonjourDiscoveryEndpoint endpoint;
    bool matches;
  } cases[] = {
      {{"fe80::a", 52000, 0, ""}, true},          // zone and scope are not compared
      {{"fe80::a%eth1", 52000, 7, "eth1"}, true},
      {{"fd00::aa", 52000, 0, ""}, true},          // a candidate, not the active endpoint
      {{"fe80::a", 52001, 2, "eth0"}, false},
      {{"fe80::b", 52000, 2, "eth0"}, false},
      {{"", 52000, 2, "eth0"}, false},
      {{"fe80::a", 0, 2, "eth0"}, false},
  };
  impl_->Start(Config());
  for (const auto& c : cases) {
    // Starts each case with a fresh record; otherwise the cooldown from an earlier match would
    // still hold the device unreachable.
    impl_->devices.clear();
    AddReachable("aa", "fe80::a");
    const size_t calls = listener_->Calls();
    impl_->CooldownEndpoint(c.endpoint, 10, "closed");
    EXPECT_EQ(listener_->Calls(), calls + (c.matches ? 1 : 0)) << EndpointDescription(c.endpoint);
    EXPECT_EQ(impl_->devices["aa"].reachable, !c.matches) << EndpointDescription(c.endpoint);
  }
}

// A restart keeps the devices seen lately, unreachable, with their endpoints;
// one whose last sighting is a probe TTL old is no longer announced and is
// removed by the pass the start runs at once.
TEST_F(BonjourDeviceTableTest, RestartKeepsRecentDevicesUnreachableAndRemovesLostOnes) {
  impl_->Start(Config());
  DeviceRecord& record = AddReachable("aa", "fe80::a");
  AddReachable("bb", "fe80::b");
  // Copied before the restart, to compare with what the restarted manager still holds.
  const auto endpoints = record.endpoints;
  // A periodic refresh with a reachable device only re-sets the TXT data.
  const int publishes = dnsSd_->PublishCount();
  // Both devices were last seen at the old time. The next two lines refresh "aa" alone, so "bb" is
  // now 100 s old and "aa" 5 s; with the 7.5 s probe TTL that keeps the first and expires the
  // second.
  clock_.Advance(100s);
  record.lastProbeSuccess = BonjourNow();
  record.lastSeen = BonjourNow() - 5;
  impl_->Refresh("periodic timer", false);
  // A hundred seconds is well past the first 30 s back-off, but "aa" is reachable, so no
  // self-recovery is due.
  EXPECT_EQ(dnsSd_->PublishCount(), publishes);
  EXPECT_FALSE(impl_->unavailableTracking);

  impl_->Stop();
  auto stopped = listener_->Last();
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_TRUE(stopped[0].reachable);  // Stop shows the devices as they were
  EXPECT_TRUE(stopped[1].reachable);

  impl_->Start(Config());
  auto started = listener_->Last();
  // Last holds the list as it stands after the start's own expiry pass, so "bb" is already gone
  // from it.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].id, "aa");
  EXPECT_FALSE(started[0].reachable);
  EXPECT_EQ(started[0].lastProbeSuccess, 0);
  ASSERT_EQ(started[0].endpoints.size(), endpoints.size());
  EXPECT_EQ(started[0].activeEndpoint.address, "fe80::a%eth0");
  // The new browse has not announced the device yet; the record is carried over from before the
  // restart.
  EXPECT_FALSE(impl_->devices["aa"].onBonjour);
  // No device is reachable after the restart, so the time without one is being measured again.
  EXPECT_TRUE(impl_->unavailableTracking);
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] expire device after Bonjour and protocol probe loss id=bb "
                       "name=Peer bb stale=100.0s reason=timer"));
}

TEST_F(BonjourDeviceTableTest, InterfaceChangeRestartsEvenWithAReachableDeviceAndKeepsTheSchedule) {
  impl_->Start(Config());
  AddReachable("aa", "fe80::a");
  // Puts the back-off into its initial state, so the values checked at the end show what the
  // interface change alone does to it.
  impl_->ResetSelfRecovery();
  interfaces_->push_back({"eth1", true, false, InterfaceAddressEntry::Family::IPv4, "10.1.2.3", 0});
  const int publishes = dnsSd_->PublishCount();
  impl_->Refresh("periodic timer", false);
  EXPECT_EQ(dnsSd_->PublishCount(), publishes + 1);
  EXPECT_TRUE(log_.Has("reason=periodic timer force=NO selfRecovery=NO reachableDevice=YES interfaceChanged=YES"));
  // The back-off did not advance; the restart made the device unreachable
  // until it is probed again, so the clock runs from now.
  EXPECT_DOUBLE_EQ(impl_->nextRecoveryAt, BonjourNow() + 30);
  // Unlike a forced refresh, a restart for changed interfaces uses up no back-off step: no step is
  // recorded as used and the next one is still 30 s.
  EXPECT_EQ(impl_->lastRecoveryBackoff, 0);
  EXPECT_EQ(impl_->recoveryBackoff, 30.0);
  // Entries are joined with a semicolon as name, IP version and address. The IPv6 address carries
  // its scope, the IPv4 one has none.
  EXPECT_EQ(impl_->interfaceSignature, "eth0/6/fe80::1%2;eth1/4/10.1.2.3");
}

TEST(BonjourEndpointTest, Descriptions) {
  // An empty address and an empty interface name each get a placeholder, so a log line never has a
  // blank field for them.
  EXPECT_EQ(EndpointDescription({}), "[unknown]:0 scope=0 interface=unknown-iface");
  EXPECT_EQ(EndpointDescription({"fe80::1", 5000, 4, "eth0"}), "[fe80::1]:5000 scope=4 interface=eth0");
  // These two bytes are not valid UTF-8. The address prints as nothing, which keeps it distinct
  // from the "unknown" of an empty address.
  EXPECT_EQ(EndpointDescription({"\xff\xfe", 1, 0, ""}), "[]:1 scope=0 interface=unknown-iface");
  EXPECT_EQ(EndpointListDescription({}), "[]");
  EXPECT_EQ(EndpointListDescription({{"a", 1, 0, ""}, {"b", 2, 3, "x"}}),
            "[[a]:1 scope=0 interface=unknown-iface, [b]:2 scope=3 interface=x]");
}

}  // namespace
}  // namespace ZolmarenScreen::Network
