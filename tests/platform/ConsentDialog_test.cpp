// The consent question on a private X server: it answers exactly once, by
// itself when nobody answers, and at once when there is no display.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/ConsentDialog.h"
#include "platform/MainQueue.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using namespace std::chrono_literals;

std::vector<ConsentAnswer> Ask(std::chrono::milliseconds timeout, const std::string& text) {
  std::vector<ConsentAnswer> answers;
  ConsentQuestion question;
  question.title = "Zolmaren Screen";
  question.text = text;
  question.timeout = timeout;
  AskConsent(question, [&](ConsentAnswer answer) {
    EXPECT_TRUE(IsMainThread());
    answers.push_back(answer);
  });
  EXPECT_TRUE(PumpMainQueueUntil([&] { return !answers.empty(); }, 30s));
  // Whatever the window still does afterwards, it answers no more.
  PumpMainQueueFor(100ms);
  return answers;
}

// First: once the window system is up in a process it stays up.
TEST(ConsentDialogTest, NoDisplayAnswersUnavailable) {
  Testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  EXPECT_EQ(Ask(200ms, "Allow \u201cBravo\u201d to view this screen?"),
            (std::vector<ConsentAnswer>{ConsentAnswer::Unavailable}));
}

// One X server for the questions of this program: the window system stays
// bound to the display it first opened.
class ConsentDialogXTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Testing::XServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->Started()); }
  static Testing::XServer* server_;
};

Testing::XServer* ConsentDialogXTest::server_ = nullptr;

TEST_F(ConsentDialogXTest, UnansweredQuestionClosesItselfAsTimedOut) {
  // Markup in a peer's name is shown as it stands, never interpreted.
  EXPECT_EQ(Ask(200ms, "Allow \u201c<b>Bravo</b> & co\u201d to view this screen?"),
            (std::vector<ConsentAnswer>{ConsentAnswer::TimedOut}));
}

TEST_F(ConsentDialogXTest, WithdrawnQuestionClosesWithDeny) {
  std::vector<ConsentAnswer> answers;
  ConsentQuestion question;
  question.text = "Allow \u201cBravo\u201d to view this screen?";
  question.timeout = std::chrono::minutes(10);  // only the withdrawal can close it in time
  const uint64_t ticket = AskConsent(question, [&](ConsentAnswer answer) { answers.push_back(answer); });
  EXPECT_NE(ticket, 0u);
  WithdrawConsentQuestion(ticket);
  WithdrawConsentQuestion(ticket + 1000);  // unknown: nothing
  ASSERT_TRUE(PumpMainQueueUntil([&] { return !answers.empty(); }, 30s));
  WithdrawConsentQuestion(ticket);  // again: nothing
  PumpMainQueueFor(100ms);
  EXPECT_EQ(answers, (std::vector<ConsentAnswer>{ConsentAnswer::Deny}));
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
