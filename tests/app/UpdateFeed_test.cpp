// Update checks: the feed's format, version order, and the HTTPS exchange
// with a loopback server whose certificate is trusted only when the test
// says so.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/MainQueue.h"
#include "platform/UpdateFeed.h"
#include "tests/support/TestSupport.h"
#include "tests/usage/UsageTestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

using namespace std::chrono_literals;

TEST(UpdateFeedTest, FeedFormat) {
  struct Case {
    const char* body;
    bool valid;
  };
  const Case cases[] = {
      {R"({"version": "3.3.0", "url": "https://zolmaren.example/screen/"})", true},
      {R"({"version": "3.3", "url": "https://zolmaren.example/"})", true},
      {R"({"version": "3.3.0", "url": "http://zolmaren.example/"})", false},       // not https
      {R"j({"version": "3.3.0", "url": "javascript:alert(1)"})j", false},
      {R"({"version": "3.3.0", "url": "https://a.example/x y"})", false},          // a space
      {R"({"version": "3.3.0-beta", "url": "https://zolmaren.example/"})", false},
      {R"({"version": "3..0", "url": "https://zolmaren.example/"})", false},
      {R"({"version": 33, "url": "https://zolmaren.example/"})", false},
      {R"({"url": "https://zolmaren.example/"})", false},
      {R"(["3.3.0"])", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Platform::ParseUpdateFeed(c.body).has_value(), c.valid) << c.body;
}

TEST(UpdateFeedTest, VersionOrder) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {{"3.2.1", "3.2.0", true},  {"3.10.0", "3.9.9", true}, {"3.2", "3.2.0", false},
                        {"3.2.0.1", "3.2.0", true}, {"3.1.9", "3.2.0", false}, {"4", "3.99.99", true},
                        {"", "3.2.0", false},       {"x", "3.2.0", false}};
  for (const Case& c : cases) EXPECT_EQ(Platform::IsNewerVersion(c.candidate, c.current), c.newer) << c.candidate;
}

class FeedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform::BindMainQueueToCurrentThread();
    certificate_ = TestCertificate::Make(dir_.Path(), "feed");
    if (!certificate_) GTEST_SKIP() << "openssl could not make a certificate";
  }
  std::string Serve(const std::string& body) {
    std::ofstream(dir_ / "body") << body;
    const std::string script = SourcePath("tests/app/feed_server.py").string();
    server_.emplace(std::vector<std::string>{"/usr/bin/python3", script, certificate_->certificate.string(),
                                             certificate_->key.string(), (dir_ / "body").string(),
                                             (dir_ / "port").string()});
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ / "port"); }, 60s));
    std::ifstream in(dir_ / "port");
    std::string port;
    in >> port;
    return "https://127.0.0.1:" + port + "/feed.json";
  }
  struct Outcome {
    bool done = false;
    std::optional<Platform::UpdateOffer> offer;
    std::string error;
  };
  Outcome Check(const std::string& url, bool trust) {
    Outcome outcome;
    Platform::HttpSessionConfiguration http;
    if (trust) http.trustedCertificates = certificate_->certificate;
    auto checker = Platform::UpdateChecker::Create(
        url, "3.2.0",
        Platform::UpdateChecker::Handlers{[&](const std::optional<Platform::UpdateOffer>& offer,
                                              const std::string& error, bool) {
          outcome.done = true;
          outcome.offer = offer;
          outcome.error = error;
        }},
        http);
    checker->CheckForUpdates(true);
    EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return outcome.done; }, 60s));
    return outcome;
  }

  TempDir dir_;
  std::optional<TestCertificate> certificate_;
  std::optional<ChildProcess> server_;
};

TEST_F(FeedServerTest, ANewerVersionIsOfferedWithItsLink) {
  const auto url = Serve(R"({"version": "3.3.0", "url": "https://zolmaren.example/screen/"})");
  const auto outcome = Check(url, true);
  ASSERT_TRUE(outcome.offer) << outcome.error;
  EXPECT_EQ(outcome.offer->version, "3.3.0");
  EXPECT_EQ(outcome.offer->link, "https://zolmaren.example/screen/");
}

TEST_F(FeedServerTest, TheSameVersionOffersNothing) {
  const auto url = Serve(R"({"version": "3.2.0", "url": "https://zolmaren.example/screen/"})");
  const auto outcome = Check(url, true);
  EXPECT_FALSE(outcome.offer);
  EXPECT_EQ(outcome.error, "");
}

TEST_F(FeedServerTest, AnUntrustedCertificateIsRefused) {
  const auto url = Serve(R"({"version": "9.0.0", "url": "https://zolmaren.example/screen/"})");
  const auto outcome = Check(url, false);
  EXPECT_FALSE(outcome.offer);
  EXPECT_FALSE(outcome.error.empty());
}

TEST_F(FeedServerTest, AnHttpFeedIsNeverFetched) {
  const auto outcome = Check("http://127.0.0.1:9/feed.json", true);
  EXPECT_FALSE(outcome.offer);
  EXPECT_EQ(outcome.error, "the update feed is not an https address");
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
