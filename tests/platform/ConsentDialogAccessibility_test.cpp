// The consent question read by an assistive technology through the
// accessibility bus (the bus launcher on a private session bus), every object
// and its text to the extents of each character, as a screen reader does: no
// GLib, GDK, GTK or ATK critical comes of it. Its own program: the
// accessibility bridge is loaded once, when GTK starts.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/ConsentDialog.h"
#include "platform/MainQueue.h"
#include "tests/platform/AccessibilityTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using namespace std::chrono_literals;

TEST(ConsentDialogAccessibilityTest, AScreenReaderReadsTheQuestionWithoutACritical) {
  if (!Testing::AccessibilityReader::Installed()) GTEST_SKIP() << "no at-spi2-core or its Python binding";
  Testing::AccessibilityReader reader;
  ASSERT_TRUE(reader.Started());

  std::vector<ConsentAnswer> answers;
  ConsentQuestion question;
  question.title = "Zolmaren Screen";
  question.text = "\u201cBravo\u201d wants to show its screen here.";
  question.allowLabel = "Allow";
  question.denyLabel = "Deny";
  question.timeout = std::chrono::minutes(10);  // only the withdrawal closes it
  const uint64_t ticket = AskConsent(question, [&](ConsentAnswer answer) { answers.push_back(answer); });

  // The whole tree, read again until it holds the question's buttons.
  const std::string tree = reader.ReadTreeUntil("push button\tAllow");
  EXPECT_NE(tree.find("alert\tQuestion"), std::string::npos) << tree;
  EXPECT_NE(tree.find("push button\tDeny"), std::string::npos) << tree;

  WithdrawConsentQuestion(ticket);
  EXPECT_TRUE(PumpMainQueueUntil([&] { return !answers.empty(); }, 30s));
  std::string criticals;
  for (const std::string& line : Testing::AccessibilityReader::Criticals()) criticals += line + "\n";
  EXPECT_TRUE(criticals.empty()) << criticals;
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
