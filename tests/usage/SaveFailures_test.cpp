// ZM_TSAN
// A store that cannot be saved postpones each reporter's send by 5 seconds;
// nothing goes out before the state it depends on is stored.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/Clock.h"
#include "platform/DayChangeNotifications.h"
#include "tests/usage/UsageTestSupport.h"
#include "usage/ZolmarenScreenClientConnectionReporter.h"
#include "usage/ZolmarenScreenFirstLaunchReporter.h"
#include "usage/ZolmarenScreenMacHostReporter.h"

namespace ZolmarenScreen {
namespace {

class SaveFailuresTest : public Testing::UsageServerTest {
 protected:
  UsageReporterEnvironment FailingEnvironment() {
    auto environment = Environment();
    environment.synchronize = [this](Platform::UserDefaults&, std::string_view) { return saves.load(); };
    environment.observeDayChanges = [](std::function<void()>) { return std::unique_ptr<Platform::DayChangeObserver>(); };
    return environment;
  }

  std::atomic<bool> saves{false};
};

TEST_F(SaveFailuresTest, EachReporterWaitsFiveSecondsAndTriesAgain) {
  struct Reporter {
    std::function<void()> start;
    std::function<void()> stop;
  };
  struct Case {
    const char* name;
    std::function<Reporter()> make;
    const char* line;
    const char* path;
  };
  std::unique_ptr<ZolmarenScreenClientConnectionReporter> client;
  std::unique_ptr<ZolmarenScreenFirstLaunchReporter> firstLaunch;
  std::unique_ptr<ZolmarenScreenMacHostReporter> macHost;
  const std::vector<Case> cases = {
      {"client",
       [&] {
         client = std::make_unique<ZolmarenScreenClientConnectionReporter>(*defaults, Configuration(),
                                                                           FailingEnvironment());
         return Reporter{[&] {
                           client->Start();
                           client->ReportSuccessfulConnectionToOSType(1);
                         },
                         [&] {
                           client->Flush();
                           client.reset();
                         }};
       },
       "client outbox could not be saved; retrying in 5s", "/api/zolmaren/screen/mac-client"},
      {"first launch",
       [&] {
         firstLaunch =
             std::make_unique<ZolmarenScreenFirstLaunchReporter>(*defaults, Configuration(), FailingEnvironment());
         return Reporter{[&] { firstLaunch->Start(); },
                         [&] {
                           firstLaunch->Flush();
                           firstLaunch.reset();
                         }};
       },
       "unable to save first-launch ID; retrying in 5s", "/api/zolmaren/screen/first-launch"},
      {"daily",
       [&] {
         macHost = std::make_unique<ZolmarenScreenMacHostReporter>(*defaults, Configuration(), FailingEnvironment());
         return Reporter{[&] { macHost->Start(); },
                         [&] {
                           macHost->Flush();
                           macHost.reset();
                         }};
       },
       "unable to save MacHost ID; retrying in 5s", "/api/zolmaren/screen/mac-host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saves = false;
    const size_t before = server->RequestCount();
    Reporter reporter = c.make();
    reporter.start();
    ASSERT_TRUE(log.WaitFor(c.line));
    auto retry = timers.Take(5);
    ASSERT_TRUE(retry);
    EXPECT_EQ(server->Settled(before), before);
    saves = true;
    retry->task();
    ASSERT_TRUE(server->WaitForRequests(before + 1));
    EXPECT_EQ(server->Requests().back().path, c.path);
    reporter.stop();
  }
}

}  // namespace
}  // namespace ZolmarenScreen
