// ZM_TSAN
// The daily reporter on a manual clock against a scripted HTTPS server on
// 127.0.0.1: reporting days in Asia/Taipei, the boundary timer, retries bound
// to their day, stored receipts, and the day-change notifications.

#include <gtest/gtest.h>

#include <ctime>

#include "platform/CalendarDay.h"
#include "platform/Clock.h"
#include "platform/DayChangeNotifications.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "tests/support/PowerTestBus.h"
#include "tests/usage/UsageTestSupport.h"
#include "usage/ZolmarenScreenMacHostReporter.h"

namespace ZolmarenScreen {
namespace {

using namespace std::chrono_literals;

Platform::WallTime Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return Platform::WallClock::from_time_t(timegm(&parts));
}

TEST(CalendarDayTest, DaysChangeAtTaipeiMidnightWhateverTheLocalZone) {
  struct Case {
    Platform::WallTime time;
    const char* text;
    Platform::WallTime nextStart;
  };
  const std::vector<Case> cases = {
      {Utc(2026, 12, 16, 15, 59, 59), "2026-12-16", Utc(2026, 12, 16, 16, 0, 0)},
      {Utc(2026, 12, 16, 16, 0, 0), "2026-12-17", Utc(2026, 12, 17, 16, 0, 0)},
      {Utc(2026, 12, 16, 0, 0, 0), "2026-12-16", Utc(2026, 12, 16, 16, 0, 0)},
      {Utc(2026, 12, 31, 16, 30, 0), "2027-01-01", Utc(2027, 1, 1, 16, 0, 0)},
      {Utc(2028, 2, 28, 16, 0, 0), "2028-02-29", Utc(2028, 2, 29, 16, 0, 0)},
  };
  for (const char* local : {"UTC", "America/New_York", "Pacific/Kiritimati"}) {
    Testing::ScopedEnv zone("TZ", local);
    tzset();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(local) + " " + c.text);
      const auto day = Platform::CalendarDayInTimeZone("Asia/Taipei", c.time);
      ASSERT_TRUE(day);
      EXPECT_EQ(day->text, c.text);
      EXPECT_EQ(day->nextStart, c.nextStart);
      EXPECT_EQ(day->nextStart - day->start, 24h);
    }
  }
  tzset();
  EXPECT_FALSE(Platform::CalendarDayInTimeZone("Nowhere/Atlantis", Utc(2026, 1, 1, 0, 0, 0)));
}

class MacHostReporterTest : public Testing::UsageServerTest {
 protected:
  std::unique_ptr<ZolmarenScreenMacHostReporter> MakeReporter() {
    auto environment = Environment();
    environment.observeDayChanges = [this](std::function<void()> handler) {
      std::lock_guard lock(handlerMutex);
      dayChanged = std::move(handler);
      return std::unique_ptr<Platform::DayChangeObserver>();
    };
    return std::make_unique<ZolmarenScreenMacHostReporter>(*defaults, Configuration(), environment);
  }
  nlohmann::json Receipts() {
    return defaults->Dictionary(kMacHostReportsDefaultsKey).value_or(nlohmann::json::object());
  }

  Platform::ManualClock clock{Utc(2026, 12, 16, 2, 0, 0)};
  Platform::ScopedClockOverride clockOverride{clock};
  std::mutex handlerMutex;
  std::function<void()> dayChanged;
};

TEST_F(MacHostReporterTest, OneEventPerReportingDay) {
  for (int launch = 0; launch < 3; ++launch) {
    SCOPED_TRACE(launch);
    auto reporter = MakeReporter();
    reporter->Start();
    reporter->Start();  // a second start only checks the day again
    if (launch == 0) {
      ASSERT_TRUE(log.WaitFor("recorded MacHost day=2026-12-16"));
    }
    reporter->Flush();
    reporter->Stop();
    reporter->Flush();
    clock.Advance(3h);
  }
  EXPECT_EQ(server->Settled(1u), 1u);
  EXPECT_EQ(log.CountContaining("queued MacHost day=2026-12-16 timeZone=Asia/Taipei id="), 1u);
  const auto request = server->Requests()[0];
  EXPECT_EQ(request.path, "/api/zolmaren/screen/mac-host");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Json()["count"], 1);
  const auto receipts = Receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts["2026-12-16"]["eventId"], request.Json()["eventId"]);
  EXPECT_EQ(receipts["2026-12-16"]["recorded"], true);
  EXPECT_TRUE(log.WaitFor("receiptSaved=YES"));

  // 11:00 Taipei the next day.
  clock.SetWall(Utc(2026, 12, 17, 3, 0, 0));
  auto reporter = MakeReporter();
  reporter->Start();
  ASSERT_TRUE(log.WaitFor("recorded MacHost day=2026-12-17"));
  reporter->Flush();
  EXPECT_EQ(Receipts().size(), 2u);
  EXPECT_NE(Receipts()["2026-12-17"]["eventId"], Receipts()["2026-12-16"]["eventId"]);
  reporter->Stop();
}

TEST_F(MacHostReporterTest, DayFlipsAtSixteenHundredUtc) {
  clock.SetWall(Utc(2026, 12, 16, 15, 59, 0));
  auto reporter = MakeReporter();
  reporter->Start();
  ASSERT_TRUE(log.WaitFor("recorded MacHost day=2026-12-16"));
  reporter->Flush();
  // The boundary timer is armed for 16:00 UTC, a minute away.
  auto boundary = timers.Take(60);
  ASSERT_TRUE(boundary);
  clock.Advance(60s);
  boundary->task();
  ASSERT_TRUE(log.WaitFor("recorded MacHost day=2026-12-17"));
  EXPECT_EQ(server->Settled(2u), 2u);
  reporter->Stop();
}

TEST_F(MacHostReporterTest, BoundaryTimerIsArmedAtLeastATenthOfASecondAhead) {
  // 50 ms before the boundary (or past it, after a clock change) the timer
  // still waits 0.1 s, so that it never fires into the old day.
  clock.SetWall(Utc(2026, 12, 16, 15, 59, 59) + 950ms);
  auto reporter = MakeReporter();
  reporter->Start();
  reporter->Flush();
  const auto delays = timers.Delays();
  ASSERT_FALSE(delays.empty());
  EXPECT_NEAR(delays.back(), 0.1, 1e-6);
  reporter->Stop();
}

TEST_F(MacHostReporterTest, RetryOfAnEarlierDayEndsAtTheBoundary) {
  clock.SetWall(Utc(2026, 12, 16, 15, 58, 0));
  server->Push({503, {{"Retry-After", "300"}}});
  auto reporter = MakeReporter();
  reporter->Start();
  ASSERT_TRUE(log.WaitFor("MacHost failed day=2026-12-16"));
  EXPECT_TRUE(log.WaitFor("status=503 error=None retry=YES delay=300s"));
  reporter->Flush();
  auto boundary = timers.Take(120);
  ASSERT_TRUE(boundary);
  auto retry = timers.Take(300);
  ASSERT_TRUE(retry);
  clock.Advance(120s);
  boundary->task();
  ASSERT_TRUE(log.WaitFor("recorded MacHost day=2026-12-17"));
  // The old day's retry comes too late: it sends nothing.
  clock.Advance(180s);
  retry->task();
  reporter->Flush();
  EXPECT_EQ(server->Settled(2u), 2u);
  EXPECT_EQ(log.CountContaining("sending MacHost"), 2u);
  const auto receipts = Receipts();
  EXPECT_EQ(receipts["2026-12-16"]["recorded"], false);
  EXPECT_EQ(receipts["2026-12-16"]["attempts"], 1);
  EXPECT_EQ(receipts["2026-12-17"]["recorded"], true);
  reporter->Stop();
}

TEST_F(MacHostReporterTest, FailuresOfTheDay) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* line;
    std::optional<int> retry;  // the retry delay armed, if any
  };
  const std::vector<Case> cases = {
      {301, {{"Location", "/elsewhere"}}, "status=301 error=None retry=next-launch delay=0s", std::nullopt},
      {404, {}, "status=404 error=None retry=next-launch delay=0s", std::nullopt},
      {503, {{"retry-after", "30"}}, "status=503 error=None retry=YES delay=30s", 30},
      {429, {}, "status=429 error=None retry=YES delay=5s", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    defaults->Remove(kMacHostReportsDefaultsKey);
    server->Push({c.status, c.headers});
    const size_t before = server->RequestCount();
    const size_t lines = log.CountContaining(c.line);  // before the request can end
    auto reporter = MakeReporter();
    reporter->Start();
    ASSERT_TRUE(log.WaitFor(c.line, lines + 1));
    reporter->Flush();
    EXPECT_EQ(server->Settled(before + 1), before + 1);
    if (c.retry) {
      EXPECT_TRUE(timers.Take(*c.retry));
      EXPECT_EQ(Receipts()["2026-12-16"]["attempts"], 1);
    }
    // A check on the same day sends nothing: rejected, or waiting to retry.
    reporter->DayMayHaveChanged();
    reporter->Flush();
    EXPECT_EQ(server->Settled(before + 1), before + 1);
    reporter->Stop();
  }
}

TEST_F(MacHostReporterTest, StoredReceiptsAreValidatedAndOldDaysPruned) {
  const std::string kept = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  defaults->Set(kMacHostReportsDefaultsKey,
                {{"2026-12-16", {{"eventId", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"}, {"recorded", true}}},
                 {"2026-12-1", {{"eventId", kept}, {"recorded", false}}},
                 {"2026-11-30", {{"eventId", kept}, {"recorded", true}, {"attempts", 3}}},
                 {"2026-01-01", {{"eventId", kept}, {"recorded", false}}},
                 {"2026-12-15", "recorded"}});
  auto reporter = MakeReporter();
  reporter->Start();
  // Today's entry had a foreign identifier: a new one is made and sent.
  ASSERT_TRUE(log.WaitFor("recorded MacHost day=2026-12-16"));
  reporter->Flush();
  const auto receipts = Receipts();
  EXPECT_EQ(receipts.size(), 2u) << receipts.dump();
  EXPECT_TRUE(ZMScreenIsUUIDv4(receipts["2026-12-16"]["eventId"].get<std::string>()));
  EXPECT_NE(receipts["2026-12-16"]["eventId"], "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(receipts["2026-11-30"],
            (nlohmann::json{{"eventId", kept}, {"recorded", true}, {"attempts", 3}}));
  reporter->Stop();
}

TEST_F(MacHostReporterTest, DayChangeNotificationsRunACheck) {
  auto reporter = MakeReporter();
  reporter->Start();
  ASSERT_TRUE(log.WaitFor("recorded MacHost day=2026-12-16"));
  std::function<void()> notify;
  {
    std::lock_guard lock(handlerMutex);
    notify = dayChanged;
  }
  ASSERT_TRUE(notify);
  // Same day: nothing new.
  notify();
  reporter->DayMayHaveChanged();
  reporter->Flush();
  EXPECT_EQ(server->Settled(1u), 1u);
  // The clock was set forward past the boundary.
  clock.SetWall(Utc(2026, 12, 18, 1, 0, 0));
  notify();
  ASSERT_TRUE(log.WaitFor("recorded MacHost day=2026-12-18"));
  // The menu opening after that finds nothing to do.
  reporter->DayMayHaveChanged();
  reporter->Flush();
  EXPECT_EQ(server->Settled(2u), 2u);
  EXPECT_FALSE(Receipts().contains("2026-12-17"));
  reporter->Stop();
}

TEST(DayChangeObserverTest, WakeFromLogindIsReported) {
  Platform::BindMainQueueToCurrentThread();
  Testing::PowerTestBus bus(Testing::PowerTestBus::Kind::System);
  ASSERT_TRUE(bus.Available());
  Testing::ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
  Testing::FakePowerServices services(bus, {.login1 = true});
  ASSERT_TRUE(services.Ready());
  std::vector<Platform::DayChangeNotification> seen;
  auto observer = Platform::DayChangeObserver::Create(
      [&seen](Platform::DayChangeNotification notification) { seen.push_back(notification); });
  // The subscription reaches the bus some time after the observer is made:
  // signal until one arrives. Going to sleep is no day change; waking is.
  for (int i = 0; i < 300 && seen.empty(); ++i) {
    ASSERT_TRUE(services.EmitPrepareForSleep(true));
    ASSERT_TRUE(services.EmitPrepareForSleep(false));
    Platform::PumpMainQueueFor(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(seen.empty());
  for (auto notification : seen) EXPECT_EQ(notification, Platform::DayChangeNotification::DidWake);
  EXPECT_EQ(Platform::DayChangeNotificationName(seen[0]), "NSWorkspaceDidWakeNotification");
  observer.reset();
  Platform::PumpMainQueueFor(std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace ZolmarenScreen
