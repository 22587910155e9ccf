// The consent question read by an assistive technology through the
// accessibility bus (the bus launcher on a private session bus), every object
// and its text to the extents of each character, as a screen reader does,
// while it is open and again just after a hand's click on Allow closed it: no
// GLib, GDK, GTK or ATK critical comes of it. The seconds left before it
// answers by itself are read as a line of it, and read again later they are
// fewer. Its own program: the accessibility bridge is loaded once, when GTK
// starts.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/ConsentDialog.h"
#include "platform/MainQueue.h"
#include "tests/platform/AccessibilityTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/GtkHandTestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using namespace std::chrono_literals;

// The seconds left that a label of the tree reads, as the reader prints it
// ("<application>\t<depth>\tlabel\t<text>"); none when no label counts.
std::optional<int> SecondsLeft(const std::string& tree) {
  static const std::regex counting("\tlabel\t[^\n]*\u201cDeny\u201d[^\n]* ([0-9]+) seconds?");
  std::smatch match;
  if (!std::regex_search(tree, match, counting)) return std::nullopt;
  return std::stoi(match[1].str());
}

TEST(ConsentDialogAccessibilityTest, AScreenReaderReadsTheQuestionOpenAndJustAnsweredWithoutACritical) {
  if (!Testing::AccessibilityReader::Installed()) GTEST_SKIP() << "no at-spi2-core or its Python binding";
  Testing::AccessibilityReader reader;
  ASSERT_TRUE(reader.Started());

  std::vector<ConsentAnswer> answers;
  ConsentQuestion question;
  question.title = "Zolmaren Screen";
  question.text = "\u201cBravo\u201d wants to show its screen here.";
  question.allowLabel = "Allow";
  question.denyLabel = "Deny";
  question.timeout = std::chrono::minutes(10);  // only the click closes it
  AskConsent(question, [&](ConsentAnswer answer) { answers.push_back(answer); });

  // The whole tree, read again until it holds the question's buttons.
  const std::string tree = reader.ReadTreeUntil("push button\tAllow");
  EXPECT_NE(tree.find("alert\tQuestion"), std::string::npos) << tree;
  EXPECT_NE(tree.find("push button\tDeny"), std::string::npos) << tree;

  // The count falls as time passes: read, wait a second and a half, read
  // again until it is lower (the reads themselves may be slow).
  const std::optional<int> first = SecondsLeft(tree);
  ASSERT_TRUE(first.has_value()) << tree;
  EXPECT_GT(*first, 0);
  EXPECT_LE(*first, 600);
  PumpMainQueueFor(1500ms);
  std::optional<int> later;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    later = SecondsLeft(reader.ReadTreeUntil("push button\tAllow"));
  } while ((!later || *later >= *first) && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(later.has_value());
  EXPECT_LT(*later, *first);

  // The click tells the bridge of the button's states; it keeps the objects it
  // told of for a few seconds, their widgets gone, and a read lists them.
  GtkWidget* allow = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr && allow == nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data)) allow = ZolmarenScreen::Testing::ButtonNamed(GTK_WIDGET(item->data), "Allow");
  }
  g_list_free(toplevels);
  ASSERT_NE(allow, nullptr);
  ZolmarenScreen::Testing::ClickWidget(allow);
  ASSERT_TRUE(PumpMainQueueUntil([&] { return !answers.empty(); }, 30s));
  EXPECT_EQ(answers.front(), ConsentAnswer::Allow);
  const std::string after = reader.ReadTreeUntil("done");
  EXPECT_EQ(after.find("push button\tAllow"), std::string::npos) << after;
  EXPECT_FALSE(SecondsLeft(after).has_value()) << after;

  std::string criticals;
  for (const std::string& line : Testing::AccessibilityReader::Criticals()) criticals += line + "\n";
  EXPECT_TRUE(criticals.empty()) << criticals;
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
