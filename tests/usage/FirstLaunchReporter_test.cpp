// ZM_TSAN
// The first-launch reporter and the start signals against a scripted HTTPS
// server on 127.0.0.1.

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"
#include "tests/usage/UsageTestSupport.h"
#include "usage/ZolmarenScreenFirstLaunchReporter.h"
#include "usage/ZolmarenScreenStartSignals.h"

namespace ZolmarenScreen {
namespace {

constexpr const char* kValidId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

class FirstLaunchReporterTest : public Testing::UsageServerTest {
 protected:
  std::unique_ptr<ZolmarenScreenFirstLaunchReporter> MakeReporter() {
    return std::make_unique<ZolmarenScreenFirstLaunchReporter>(*defaults, Configuration(), Environment());
  }
  nlohmann::json State() { return defaults->Dictionary(kFirstLaunchStateDefaultsKey).value_or(nlohmann::json()); }
};

TEST_F(FirstLaunchReporterTest, StoredStateDecidesWhatIsSent) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> stored;
    bool sends;
    bool sameId;  // the stored identifier is the one sent
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, true, false},
      {"recorded", nlohmann::json{{"eventId", kValidId}, {"recorded", true}}, false, false},
      {"recorded as a number", nlohmann::json{{"eventId", kValidId}, {"recorded", 1}}, false, false},
      {"not recorded", nlohmann::json{{"eventId", kValidId}, {"recorded", false}}, true, true},
      {"recorded, foreign id", nlohmann::json{{"eventId", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"}, {"recorded", true}},
       true, false},
      {"recorded as text", nlohmann::json{{"eventId", kValidId}, {"recorded", "YES"}}, true, true},
      {"not a dictionary", nlohmann::json("recorded"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      defaults->Set(kFirstLaunchStateDefaultsKey, *c.stored);
    } else {
      defaults->Remove(kFirstLaunchStateDefaultsKey);
    }
    const size_t before = server->RequestCount();
    const size_t recordedBefore = log.CountContaining("recorded first-launch id=");
    auto reporter = MakeReporter();
    reporter->Start();
    reporter->Flush();
    if (!c.sends) {
      EXPECT_EQ(server->Settled(before), before);
      EXPECT_EQ(State(), *c.stored);
      continue;
    }
    ASSERT_TRUE(server->WaitForRequests(before + 1));
    const auto request = server->Requests().back();
    EXPECT_EQ(request.path, "/api/zolmaren/screen/first-launch");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    const auto body = request.Json();
    ASSERT_EQ(body.size(), 1u);
    const std::string id = body["eventId"];
    EXPECT_TRUE(ZMScreenIsUUIDv4(id));
    EXPECT_EQ(id == kValidId, c.sameId) << id;
    const auto line = log.WaitFor("recorded first-launch id=", recordedBefore + 1);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(id), std::string::npos);
    reporter->Flush();
    EXPECT_EQ(State(), (nlohmann::json{{"eventId", id}, {"recorded", true}}));
    reporter->Stop();
  }
}

TEST_F(FirstLaunchReporterTest, RejectionWaitsForTheNextLaunchWithTheSameId) {
  server->Push({404, {}});
  auto first = MakeReporter();
  first->Start();
  ASSERT_TRUE(log.WaitFor("first-launch rejected id="));
  first->Flush();
  EXPECT_EQ(timers.Count(), 0u);
  EXPECT_EQ(State()["recorded"], false);
  first->Stop();
  first.reset();

  auto second = MakeReporter();
  second->Start();
  ASSERT_TRUE(log.WaitFor("recorded first-launch"));
  ASSERT_EQ(server->Settled(2), 2u);
  const auto requests = server->Requests();
  EXPECT_EQ(requests[0].body, requests[1].body);
  second->Stop();
}

TEST_F(FirstLaunchReporterTest, BackOffTakesALargerRetryAfter) {
  // (Retry-After of the second failure, the delay after it)
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 10}, {"3", 10}, {"60", 60}, {"900", 300}};
  for (const auto& [retryAfter, delay] : cases) {
    SCOPED_TRACE(retryAfter.value_or("none"));
    defaults->Remove(kFirstLaunchStateDefaultsKey);
    server->Push({503, {}});
    if (retryAfter) {
      server->Push({503, {{"retry-after", *retryAfter}}});
    } else {
      server->Push({503, {}});
    }
    // Counted before each request can end.
    const size_t retries = log.CountContaining("retry first-launch");
    auto reporter = MakeReporter();
    reporter->Start();
    ASSERT_TRUE(log.WaitFor("retry first-launch", retries + 1));
    auto first = timers.Take(5);
    ASSERT_TRUE(first);
    const std::string line = "status=503 delay=" + std::to_string(delay) + "s error=None";
    const size_t lines = log.CountContaining(line);
    first->task();
    ASSERT_TRUE(log.WaitFor(line, lines + 1));
    EXPECT_TRUE(timers.Take(delay));
    reporter->Stop();
  }
}

TEST_F(FirstLaunchReporterTest, RedirectIsFollowedAndOnlyTheLastAnswerCounts) {
  server->Push({301, {{"Location", server->BaseURL() + "/moved"}}});
  server->Push({200, {}});
  auto reporter = MakeReporter();
  reporter->Start();
  ASSERT_TRUE(log.WaitFor("recorded first-launch"));
  reporter->Flush();
  EXPECT_EQ(State()["recorded"], true);
  ASSERT_EQ(server->Settled(2), 2u);
  const auto requests = server->Requests();
  EXPECT_EQ(requests[1].path, "/moved");
  reporter->Stop();
}

TEST_F(FirstLaunchReporterTest, StartSignalsCarryTheirEventAndVersion) {
  const std::vector<std::pair<std::function<void(const UsageSessionConfiguration&)>, std::string>> signals = {
      {SendExtendScreenStartedSignal, "extend"}, {SendMirrorScreenStartedSignal, "mirror"}};
  size_t count = 0;
  for (const auto& [send, kind] : signals) {
    SCOPED_TRACE(kind);
    send(Configuration());
    ASSERT_TRUE(server->WaitForRequests(++count));
    const auto request = server->Requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/zolmaren/screen/mac-" + kind);
    EXPECT_EQ(request.Header("content-type"), "application/json");
    EXPECT_EQ(request.Header("cache-control"), "no-store");
    EXPECT_EQ(request.Json(), (nlohmann::json{{"event", kind + "-screen-started"}, {"version", "3.2.0"}}));
  }
  // Nothing is logged or kept, and a failure is not retried.
  server->Push({503, {}});
  SendExtendScreenStartedSignal(Configuration());
  ASSERT_TRUE(server->WaitForRequests(++count));
  SendScreenStartedSignalToURL("not a url", "extend-screen-started");
  EXPECT_EQ(log.CountContaining("[Usage]"), 0u);
  EXPECT_EQ(timers.Count(), 0u);
}

TEST_F(FirstLaunchReporterTest, StartSignalToAnUntrustedServerIsNotSent) {
  auto other = Testing::TestCertificate::Make(dir.Path(), "other");
  ASSERT_TRUE(other);
  auto configuration = Configuration();
  configuration.http.trustedCertificates = other->certificate;
  SendMirrorScreenStartedSignal(configuration);
  ASSERT_TRUE(server->WaitForTlsFailures(1));
  EXPECT_EQ(server->Settled(0u), 0u);
}

}  // namespace
}  // namespace ZolmarenScreen
