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

TEST(ConsentDialogTest, UnansweredQuestionClosesItselfAsTimedOut) {
  Testing::XServer server;
  ASSERT_TRUE(server.Started());
  // Markup in a peer's name is shown as it stands, never interpreted.
  EXPECT_EQ(Ask(200ms, "Allow \u201c<b>Bravo</b> & co\u201d to view this screen?"),
            (std::vector<ConsentAnswer>{ConsentAnswer::TimedOut}));
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
