// ZM_TSAN
// The client-connection reporter against a scripted HTTPS server on
// 127.0.0.1: outcome classes, back-off with Retry-After, the stored outbox
// across instances, stop during a request, and the outbox's bound.

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "tests/usage/UsageTestSupport.h"
#include "usage/ZolmarenScreenClientConnectionReporter.h"

namespace ZolmarenScreen {
namespace {

using Platform::UserDefaults;
using Testing::UsageTestServer;

class ClientReporterTest : public Testing::UsageServerTest {
 protected:
  std::unique_ptr<ZolmarenScreenClientConnectionReporter> MakeReporter(
      std::optional<UsageSessionConfiguration> configuration = std::nullopt) {
    return std::make_unique<ZolmarenScreenClientConnectionReporter>(
        *defaults, configuration.value_or(Configuration()), Environment());
  }

  nlohmann::json Outbox() { return defaults->Dictionary(kClientReportsDefaultsKey).value_or(nlohmann::json::object()); }
};

TEST(ClientMetricTest, MetricsAndIdentifiers) {
  const std::vector<std::pair<uint32_t, std::optional<std::string>>> metrics = {
      {0, std::nullopt},        {1, "mac-client"}, {2, "ios-client"}, {3, "android-client"},
      {4, "win-client"},        {5, std::nullopt}, {0xFFFFFFFF, std::nullopt}};
  for (const auto& [osType, metric] : metrics) EXPECT_EQ(ZolmarenScreenClientMetricForOSType(osType), metric) << osType;

  const std::vector<std::pair<std::string, bool>> identifiers = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},    // upper case parses too
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", false},   // version 1
      {"3f2504e0-4f89-41d3-ca0c-0305e82c3301", false},   // variant 110
      {"3f2504e0-4f89-41d3-7a0c-0305e82c3301", false},   // variant 0
      {"3f2504e04f8941d39a0c0305e82c3301", false},       // no hyphens
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false},    // short
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", false},   // not hex
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", false},
      {"", false}};
  for (const auto& [text, valid] : identifiers) EXPECT_EQ(ZMScreenIsUUIDv4(text), valid) << text;

  for (int i = 0; i < 64; ++i) {
    const std::string id = ZMScreenNewEventIdentifier();
    ASSERT_TRUE(ZMScreenIsUUIDv4(id)) << id;
    EXPECT_EQ(id, nlohmann::json(id).get<std::string>());
    EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; })) << id;
  }
}

TEST(ClientMetricTest, BackOffSchedule) {
  // (failures, Retry-After, delay)
  const std::vector<std::tuple<int, double, double>> cases = {
      {1, 0, 5},    {2, 0, 10},    {3, 0, 20},  {4, 0, 40}, {5, 0, 80},    {6, 0, 160},
      {7, 0, 300},  {9, 0, 300},   {1, 2, 5},   {1, 30, 30}, {1, 1000, 300}, {4, 20, 40}};
  for (const auto& [failures, retryAfter, delay] : cases) {
    EXPECT_EQ(UsageDetail::RetryDelaySeconds(failures, retryAfter), delay) << failures << " " << retryAfter;
  }
}

TEST_F(ClientReporterTest, OutcomeClasses) {
  struct Case {
    const char* name;
    int status;  // 0: the connection is refused
    std::vector<std::pair<std::string, std::string>> headers;
    bool removed;  // the event left the outbox
    int attempts;  // stored attempts when it did not
    const char* line;
  };
  const std::vector<Case> cases = {
      {"accepted", 200, {}, true, 0, "recorded client metric=win-client"},
      {"accepted 204", 204, {}, true, 0, "recorded client metric=win-client"},
      {"not found", 404, {}, false, 0, "status=404 error=None retry=next-launch delay=0s"},
      {"redirect refused", 301, {{"Location", "/elsewhere"}}, false, 0, "status=301 error=None retry=next-launch delay=0s"},
      {"request time-out", 408, {}, false, 1, "status=408 error=None retry=YES delay=5s"},
      {"too many", 429, {}, false, 1, "status=429 error=None retry=YES delay=5s"},
      {"server error", 503, {}, false, 1, "status=503 error=None retry=YES delay=5s"},
      {"refused", 0, {}, false, 1, "status=0 error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults->Remove(kClientReportsDefaultsKey);
    auto configuration = Configuration();
    if (c.status == 0) {
      configuration.baseURL = "https://127.0.0.1:" + std::to_string(Testing::ClosedLoopbackPort());
    } else {
      server->Push({c.status, c.headers});
    }
    const size_t requestsBefore = server->RequestCount();
    const size_t linesBefore = log.CountContaining(c.line);
    auto reporter = MakeReporter(configuration);
    reporter->Start();
    reporter->ReportSuccessfulConnectionToOSType(4);
    ASSERT_TRUE(log.WaitFor(c.line, linesBefore + 1));
    reporter->Flush();
    const auto outbox = Outbox();
    if (c.removed) {
      EXPECT_TRUE(outbox.empty()) << outbox.dump();
    } else {
      ASSERT_EQ(outbox.size(), 1u) << outbox.dump();
      EXPECT_EQ(outbox.begin().value()["attempts"], c.attempts);
      EXPECT_EQ(outbox.begin().value()["metric"], "win-client");
    }
    if (c.status != 0) {
      // One request: a redirect is not followed.
      EXPECT_EQ(server->Settled(requestsBefore + 1), requestsBefore + 1);
      const auto request = server->Requests().back();
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, "/api/zolmaren/screen/win-client");
      EXPECT_EQ(request.Header("Content-Type"), "application/json");
      EXPECT_EQ(request.Header("Cookie"), std::nullopt);
      const auto body = request.Json();
      EXPECT_EQ(body["count"], 1);
      ASSERT_TRUE(body["eventId"].is_string());
      EXPECT_TRUE(ZMScreenIsUUIDv4(body["eventId"].get<std::string>()));
      EXPECT_EQ(body.size(), 2u);
      if (!c.removed) {
        EXPECT_TRUE(outbox.contains(body["eventId"].get<std::string>()));
      }
    }
    reporter->Stop();
  }
}

TEST_F(ClientReporterTest, RetryAfterIsReadInAnyCaseAndClamped) {
  // (header name, value, delay after the first failure)
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"Retry-After", "1000", 300}, {"retry-after", "1000", 300}, {"Retry-After", "2", 5},
      {"retry-after", "2", 5},      {"RETRY-AFTER", "30", 30},    {"Retry-After", "soon", 5},
      {"Retry-After", "-40", 5}};
  for (const auto& [name, value, delay] : cases) {
    SCOPED_TRACE(name + ": " + value);
    defaults->Remove(kClientReportsDefaultsKey);
    server->Push({429, {{name, value}}});
    const std::string line = "status=429 error=None retry=YES delay=" + std::to_string(delay) + "s";
    const size_t lines = log.CountContaining(line);  // before the request can end
    auto reporter = MakeReporter();
    reporter->Start();
    reporter->ReportSuccessfulConnectionToOSType(1);
    ASSERT_TRUE(log.WaitFor(line, lines + 1));
    EXPECT_TRUE(timers.Take(delay));
    reporter->Stop();
  }
}

TEST_F(ClientReporterTest, AttemptsStopAtSevenAndTheDelayAtFiveMinutes) {
  const std::vector<int> delays = {5, 10, 20, 40, 80, 160, 300, 300, 300};
  for (size_t i = 0; i < delays.size(); ++i) server->Push({500, {}});
  auto reporter = MakeReporter();
  reporter->Start();
  reporter->ReportSuccessfulConnectionToOSType(2);
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(server->WaitForRequests(i + 1));
    auto retry = timers.Take(delays[i]);
    ASSERT_TRUE(retry) << "no retry armed after " << delays[i] << "s";
    reporter->Flush();
    EXPECT_EQ(Outbox().begin().value()["attempts"], std::min<int>(static_cast<int>(i) + 1, 7));
    retry->task();
  }
  // Every retry sends the same event.
  ASSERT_TRUE(server->WaitForRequests(delays.size() + 1));
  const auto requests = server->Requests();
  for (const auto& request : requests) EXPECT_EQ(request.body, requests.front().body);
  reporter->Stop();
}

TEST_F(ClientReporterTest, RejectedEventGoesOutAgainFromTheNextInstance) {
  server->Push({404, {}});
  auto first = MakeReporter();
  first->Start();
  first->ReportSuccessfulConnectionToOSType(3);
  ASSERT_TRUE(log.WaitFor("retry=next-launch"));
  // Not retried in this run, not even after another event.
  server->Push({200, {}});
  first->ReportSuccessfulConnectionToOSType(1);
  ASSERT_TRUE(log.WaitFor("recorded client metric=mac-client"));
  first->Stop();
  first->Flush();
  first.reset();
  ASSERT_EQ(server->Settled(2u), 2u);
  ASSERT_EQ(Outbox().size(), 1u);

  auto second = MakeReporter();
  second->Start();
  ASSERT_TRUE(log.WaitFor("recorded client metric=android-client"));
  second->Flush();
  EXPECT_TRUE(Outbox().empty());
  ASSERT_EQ(server->Settled(3), 3u);
  const auto requests = server->Requests();
  EXPECT_EQ(requests[2].path, "/api/zolmaren/screen/android-client");
  EXPECT_EQ(requests[2].body, requests[0].body);
}

TEST_F(ClientReporterTest, StopCancelsTheRequestAndItsLateCompletionChangesNothing) {
  server->Push({200, {}, true});
  auto reporter = MakeReporter();
  reporter->Start();
  reporter->ReportSuccessfulConnectionToOSType(1);
  ASSERT_TRUE(server->WaitForRequests(1));
  // A new run right after the stop sends the event again; the cancelled
  // request's completion, which comes in the new run, belongs to the old one:
  // it must neither count as a failure nor free the new run's request slot.
  reporter->Stop();
  reporter->Start();
  // The request's connection goes away.
  ASSERT_TRUE(server->WaitForDisconnects(1));
  ASSERT_TRUE(server->WaitForRequests(2));
  server->Release();
  ASSERT_TRUE(log.WaitFor("recorded client metric=mac-client"));
  reporter->Flush();
  EXPECT_EQ(log.CountContaining("client failed"), 0u);
  EXPECT_EQ(log.CountContaining("sending client"), 2u);
  EXPECT_TRUE(Outbox().empty());
  ASSERT_EQ(server->Settled(2), 2u);
  const auto requests = server->Requests();
  EXPECT_EQ(requests[0].body, requests[1].body);
  reporter->Stop();
}

TEST_F(ClientReporterTest, LoadKeepsOnlyValidEntries) {
  const std::string upper = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  defaults->Set(kClientReportsDefaultsKey,
                {{upper, {{"metric", "ios-client"}, {"attempts", 12}}},
                 {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", {{"metric", "mac-client"}, {"attempts", 0}}},
                 {"8d2a6f3e-3b1c-4c55-8f0e-2a3b4c5d6e7f", {{"metric", "linux-client"}, {"attempts", 0}}},
                 {"9d2a6f3e-3b1c-4c55-8f0e-2a3b4c5d6e7f", "mac-client"},
                 {"ad2a6f3e-3b1c-4c55-8f0e-2a3b4c5d6e7f", {{"attempts", 1}}}});
  server->Push({503, {}});
  auto reporter = MakeReporter();
  reporter->Start();
  // The stored count (12, read as 7) stays at 7: the delay is the longest.
  ASSERT_TRUE(log.WaitFor("client failed metric=ios-client id=" + upper + " status=503"));
  EXPECT_TRUE(timers.Take(300));
  reporter->Flush();
  const auto outbox = Outbox();
  ASSERT_EQ(outbox.size(), 1u) << outbox.dump();
  EXPECT_EQ(outbox[upper]["attempts"], 7);
  ASSERT_EQ(server->Settled(1u), 1u);
  EXPECT_EQ(server->Requests()[0].Json()["eventId"], upper);
  EXPECT_EQ(server->Requests()[0].path, "/api/zolmaren/screen/ios-client");
  reporter->Stop();
}

TEST_F(ClientReporterTest, UnknownPlatformsAndStoppedReportersQueueNothing) {
  auto reporter = MakeReporter();
  reporter->ReportSuccessfulConnectionToOSType(1);  // not started: lost
  reporter->Start();
  reporter->ReportSuccessfulConnectionToOSType(0);
  reporter->ReportSuccessfulConnectionToOSType(5);
  reporter->Flush();
  EXPECT_EQ(log.CountContaining("client POST skipped reason=unknown-platform osType=0"), 1u);
  EXPECT_EQ(log.CountContaining("client POST skipped reason=unknown-platform osType=5"), 1u);
  EXPECT_EQ(log.CountContaining("sending client"), 0u);
  EXPECT_TRUE(Outbox().empty());
  reporter->Stop();
  reporter->ReportSuccessfulConnectionToOSType(1);  // stopped: lost
  reporter->Flush();
  EXPECT_TRUE(Outbox().empty());
  EXPECT_EQ(server->Settled(0u), 0u);
}

TEST_F(ClientReporterTest, EventsGoOneAtATime) {
  server->Push({200, {}, true});
  auto reporter = MakeReporter();
  reporter->Start();
  reporter->ReportSuccessfulConnectionToOSType(1);
  reporter->ReportSuccessfulConnectionToOSType(4);
  reporter->Flush();
  // Both are stored, one is on its way.
  EXPECT_EQ(Outbox().size(), 2u);
  EXPECT_EQ(log.CountContaining("sending client"), 1u);
  ASSERT_TRUE(server->WaitForRequests(1));
  server->Release();
  ASSERT_TRUE(log.WaitFor("recorded client", 2));
  reporter->Flush();
  EXPECT_TRUE(Outbox().empty());
  ASSERT_EQ(server->Settled(2), 2u);
  const auto requests = server->Requests();
  // Oldest first.
  EXPECT_EQ(requests[0].path, "/api/zolmaren/screen/mac-client");
  EXPECT_EQ(requests[1].path, "/api/zolmaren/screen/win-client");
  reporter->Stop();
}

TEST_F(ClientReporterTest, OutboxDropsItsOldestEventsPastItsLimit) {
  nlohmann::json stored = nlohmann::json::object();
  std::vector<std::string> ids;
  for (size_t i = 0; i < kClientReportsOutboxLimit; ++i) {
    ids.push_back(ZMScreenNewEventIdentifier());
    stored[ids.back()] = {{"metric", "mac-client"}, {"attempts", 0}, {"queued", 1000 + static_cast<int64_t>(i)}};
  }
  defaults->Set(kClientReportsDefaultsKey, stored);
  // The oldest event is on its way and stays there.
  server->Push({400, {}, true});
  auto reporter = MakeReporter();
  reporter->Start();
  ASSERT_TRUE(server->WaitForRequests(1));
  EXPECT_EQ(server->Requests()[0].Json()["eventId"], ids[0]);
  reporter->ReportSuccessfulConnectionToOSType(4);
  reporter->ReportSuccessfulConnectionToOSType(4);
  reporter->Flush();
  const auto outbox = Outbox();
  EXPECT_EQ(outbox.size(), kClientReportsOutboxLimit);
  EXPECT_FALSE(outbox.contains(ids[0]));
  EXPECT_FALSE(outbox.contains(ids[1]));
  EXPECT_TRUE(outbox.contains(ids[2]));
  EXPECT_EQ(log.CountContaining("client outbox full; dropped oldest metric=mac-client id=" + ids[0]), 1u);
  EXPECT_EQ(log.CountContaining("client outbox full; dropped oldest metric=mac-client id=" + ids[1]), 1u);
  reporter->Stop();
}

TEST_F(ClientReporterTest, UntrustedCertificateIsRefused) {
  auto other = Testing::TestCertificate::Make(dir.Path(), "other");
  ASSERT_TRUE(other);
  auto configuration = Configuration();
  configuration.http.trustedCertificates = other->certificate;
  auto reporter = MakeReporter(configuration);
  reporter->Start();
  reporter->ReportSuccessfulConnectionToOSType(1);
  // No HTTP answer: retried later, and the server never saw the request.
  ASSERT_TRUE(log.WaitFor("client failed metric=mac-client"));
  EXPECT_EQ(log.CountContaining("status=0"), 1u);
  EXPECT_TRUE(timers.Take(5));
  EXPECT_TRUE(server->WaitForTlsFailures(1));
  EXPECT_EQ(server->Settled(0u), 0u);
  reporter->Stop();
}

}  // namespace
}  // namespace ZolmarenScreen
