// ZM_TSAN
// The HTTPS session layer against a scripted server on 127.0.0.1: one
// completion per request, delivered where asked, cancel and invalidation,
// HTTPS only, redirects followed or refused, header lookup.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/HttpClient.h"
#include "tests/usage/UsageTestSupport.h"

namespace ZolmarenScreen {
namespace {

using Platform::HttpResult;
using Platform::HttpSession;

// Collects completions and says how many arrived.
struct Completions {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HttpResult> results;

  Platform::HttpCompletion Add() {
    return [this](HttpResult result) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(result));
      changed.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, Testing::kUsageWait, [&] { return results.size() >= count; });
  }
  std::vector<HttpResult> Results() {
    std::lock_guard lock(mutex);
    return results;
  }
};

class HttpClientTest : public Testing::UsageServerTest {
 protected:
  std::unique_ptr<HttpSession> MakeSession(bool followRedirects = false) {
    Platform::HttpSessionConfiguration configuration;
    configuration.trustedCertificates = certificate->certificate;
    configuration.followRedirects = followRedirects;
    configuration.deliver = [this](std::function<void()> task) {
      ++delivered;
      task();
    };
    return HttpSession::Create(configuration);
  }
  Platform::HttpRequest Post(const std::string& path) {
    Platform::HttpRequest request;
    request.url = server->BaseURL() + path;
    request.headers = {{"X-Probe", "one"}};
    request.body = "{\"a\":1}";
    return request;
  }

  std::atomic<int> delivered{0};
};

TEST(HttpResponseTest, HeaderNamesMatchInAnyCase) {
  Platform::HttpResponse response;
  response.headers = {{"retry-after", "30"}, {"Content-Type", "text/plain"}, {"Retry-After", "99"}};
  EXPECT_EQ(response.HeaderValue("Retry-After"), "30");
  EXPECT_EQ(response.HeaderValue("RETRY-AFTER"), "30");
  EXPECT_EQ(response.HeaderValue("content-type"), "text/plain");
  EXPECT_EQ(response.HeaderValue("Retry"), std::nullopt);
  EXPECT_EQ(response.HeaderValue("Retry-After-X"), std::nullopt);
}

TEST_F(HttpClientTest, AnswersReachTheirCompletionThroughTheDelivery) {
  server->Push({201, {{"Retry-After", "7"}}});
  auto session = MakeSession();
  ASSERT_TRUE(session);
  Completions completions;
  session->Start(Post("/first"), completions.Add());
  ASSERT_TRUE(completions.WaitFor(1));
  const auto result = completions.Results()[0];
  ASSERT_TRUE(result.response);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.response->status, 201);
  EXPECT_EQ(result.response->HeaderValue("retry-after"), "7");
  EXPECT_EQ(result.response->body, "{}");
  EXPECT_EQ(delivered.load(), 1);
  ASSERT_EQ(server->Settled(1), 1u);
  const auto request = server->Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/first");
  EXPECT_EQ(request.Header("X-Probe"), "one");
  EXPECT_EQ(request.Header("Expect"), std::nullopt);
  EXPECT_EQ(request.body, "{\"a\":1}");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOrRefusedAsConfigured) {
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    server->Push({302, {{"Location", "/final"}}});
    if (follow) server->Push({200, {}});
    const size_t before = server->RequestCount();
    auto session = MakeSession(follow);
    Completions completions;
    session->Start(Post("/start"), completions.Add());
    ASSERT_TRUE(completions.WaitFor(1));
    const auto result = completions.Results()[0];
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->status, follow ? 200 : 302);
    EXPECT_EQ(result.response->HeaderValue("Location").has_value(), !follow);
    EXPECT_EQ(server->Settled(before + (follow ? 2 : 1)), before + (follow ? 2 : 1));
  }
}

TEST_F(HttpClientTest, OnlyHttpsIsSpoken) {
  auto session = MakeSession(true);
  Completions completions;
  auto request = Post("/plain");
  request.url = "http://127.0.0.1:" + std::to_string(Testing::ClosedLoopbackPort()) + "/plain";
  session->Start(request, completions.Add());
  // A redirect from HTTPS to plain HTTP is not followed either.
  server->Push({301, {{"Location", "http://127.0.0.1:1/x"}}});
  session->Start(Post("/downgrade"), completions.Add());
  ASSERT_TRUE(completions.WaitFor(2));
  for (const auto& result : completions.Results()) {
    EXPECT_FALSE(result.response);
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.cancelled);
  }
}

TEST_F(HttpClientTest, CancelEndsTheRequestWithOneCancelledCompletion) {
  server->Push({200, {}, true});
  auto session = MakeSession();
  Completions completions;
  auto task = session->Start(Post("/held"), completions.Add());
  ASSERT_TRUE(server->WaitForRequests(1));
  task->Cancel();
  task->Cancel();
  ASSERT_TRUE(completions.WaitFor(1));
  EXPECT_TRUE(server->WaitForDisconnects(1));
  server->Release();
  // The session still works, and the cancelled request got one completion.
  session->Start(Post("/after"), completions.Add());
  ASSERT_TRUE(completions.WaitFor(2));
  const auto results = completions.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].cancelled);
  EXPECT_FALSE(results[0].response);
  ASSERT_TRUE(results[1].response);
  EXPECT_EQ(results[1].response->status, 200);
}

TEST_F(HttpClientTest, InvalidatedSessionCancelsAndRefusesRequests) {
  server->Push({200, {}, true});
  auto session = MakeSession();
  Completions completions;
  session->Start(Post("/held"), completions.Add());
  ASSERT_TRUE(server->WaitForRequests(1));
  session->InvalidateAndCancel();
  session->Start(Post("/late"), completions.Add());
  ASSERT_TRUE(completions.WaitFor(2));
  session.reset();
  const auto results = completions.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const HttpResult& r) { return r.cancelled; }), 1);
  for (const auto& result : results) EXPECT_TRUE(result.error);
  EXPECT_EQ(server->Settled(1u), 1u);
}

TEST_F(HttpClientTest, DroppingTheSessionCancelsWhatIsRunning) {
  server->Push({200, {}, true});
  auto session = MakeSession();
  Completions completions;
  session->Start(Post("/held"), completions.Add());
  ASSERT_TRUE(server->WaitForRequests(1));
  session.reset();
  // The completion came before the session was gone, exactly once.
  const auto results = completions.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].cancelled);
}

TEST_F(HttpClientTest, FinishingSessionLetsItsRequestComplete) {
  server->Push({200, {}, true});
  auto session = MakeSession();
  Completions completions;
  session->Start(Post("/held"), completions.Add());
  session->FinishTasksAndInvalidate();
  session.reset();
  ASSERT_TRUE(server->WaitForRequests(1));
  server->Release();
  ASSERT_TRUE(completions.WaitFor(1));
  const auto result = completions.Results()[0];
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->status, 200);
}

}  // namespace
}  // namespace ZolmarenScreen
