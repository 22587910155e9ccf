// The question whether a peer may show its screen here, as the user reads it
// on a private X server: it names the device and says how long an Allow lasts.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/ConsentDialog.h"
#include "platform/MainQueue.h"
#include "sharescreen/ShareScreenEnvironment.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;

// The text of the question window on screen; empty while there is none.
std::string OpenQuestionText() {
  std::string text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window != nullptr && text.empty(); window = window->next) {
    if (!GTK_IS_MESSAGE_DIALOG(window->data) || !gtk_widget_get_mapped(GTK_WIDGET(window->data))) continue;
    gchar* shown = nullptr;
    g_object_get(window->data, "text", &shown, nullptr);
    if (shown != nullptr) text = shown;
    g_free(shown);
  }
  g_list_free(windows);
  return text;
}

TEST(ConsentQuestionTest, TheQuestionToShowAPeersScreenSaysHowLongAnAllowLasts) {
  Testing::XServer server(Testing::XServer::Kind::Xvfb, 1024, 768);
  ASSERT_TRUE(server.Started());
  ShareScreenEnvironment environment = MakeShareScreenEnvironment({});
  std::optional<Platform::ConsentAnswer> answer;
  environment.askViewConsent("\u2068Pad\u2069", 10min, [&](Platform::ConsentAnswer given) { answer = given; });
  std::string text;
  ASSERT_TRUE(Platform::PumpMainQueueUntil(
      [&] {
        text = OpenQuestionText();
        return !text.empty();
      },
      30s));
  EXPECT_EQ(text,
            "\u201c\u2068Pad\u2069\u201d wants to show its screen here.\n"
            "An Allow lasts until 10 minutes after its last share here ends.");
  environment.withdrawViewConsent();
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return answer.has_value(); }, 30s));
  EXPECT_EQ(*answer, Platform::ConsentAnswer::Deny);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
