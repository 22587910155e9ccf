// The toolkit's accessible objects once their widget is destroyed: the
// accessibility bridge may keep one a few seconds longer (it has just reported
// it in an event) and list its states to an assistive technology meanwhile.
// Each kind of widget the windows and the menu are made of answers a state set
// that says "defunct", never none (which made the bridge print ATK and GObject
// criticals), and asking makes no critical.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Window.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

std::vector<std::string> gCriticals;

void RecordCritical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if ((level & G_LOG_LEVEL_CRITICAL) != 0) {
    gCriticals.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

struct WidgetCase {
  const char* name;
  GtkWidget* (*make)();
};

void PrintTo(const WidgetCase& c, std::ostream* out) { *out << c.name; }

class DefunctAccessibleTest : public ::testing::TestWithParam<WidgetCase> {
 protected:
  static void SetUpTestSuite() { x_ = new Testing::XServer(); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(x_->Started());
    ASSERT_TRUE(EnsureWindowSystem());
    gCriticals.clear();
    g_log_set_default_handler(&RecordCritical, nullptr);
  }
  void TearDown() override { g_log_set_default_handler(&g_log_default_handler, nullptr); }

  static Testing::XServer* x_;
};

Testing::XServer* DefunctAccessibleTest::x_ = nullptr;

TEST_P(DefunctAccessibleTest, AnAccessibleOutlivingItsWidgetSaysItIsDefunct) {
  GtkWidget* widget = GetParam().make();
  g_object_ref_sink(widget);
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  ASSERT_NE(accessible, nullptr);
  g_object_ref(accessible);  // as the bridge holds what it has just reported

  AtkStateSet* alive = atk_object_ref_state_set(accessible);
  ASSERT_NE(alive, nullptr);
  EXPECT_FALSE(atk_state_set_contains_state(alive, ATK_STATE_DEFUNCT));
  g_object_unref(alive);

  gtk_widget_destroy(widget);
  g_object_unref(widget);
  AtkStateSet* gone = atk_object_ref_state_set(accessible);
  ASSERT_NE(gone, nullptr) << "no state set for a destroyed " << GetParam().name;
  EXPECT_TRUE(atk_state_set_contains_state(gone, ATK_STATE_DEFUNCT));
  g_object_unref(gone);
  g_object_unref(accessible);

  std::string criticals;
  for (const std::string& line : gCriticals) criticals += line + "\n";
  EXPECT_TRUE(criticals.empty()) << criticals;
}

INSTANTIATE_TEST_SUITE_P(
    Widgets, DefunctAccessibleTest,
    ::testing::Values(
        WidgetCase{"Window", [] { return gtk_window_new(GTK_WINDOW_TOPLEVEL); }},
        WidgetCase{"MessageDialog",
                   [] {
                     return gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                                   "%s", "question");
                   }},
        WidgetCase{"Label", [] { return gtk_label_new("label"); }},
        WidgetCase{"Button", [] { return gtk_button_new_with_label("button"); }},
        WidgetCase{"CheckButton", [] { return gtk_check_button_new_with_label("check"); }},
        WidgetCase{"LinkButton", [] { return gtk_link_button_new("https://example.invalid/"); }},
        WidgetCase{"MenuItem", [] { return gtk_menu_item_new_with_label("item"); }},
        WidgetCase{"CheckMenuItem", [] { return gtk_check_menu_item_new_with_label("checked item"); }},
        WidgetCase{"Entry", [] { return gtk_entry_new(); }}),
    [](const ::testing::TestParamInfo<WidgetCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ZolmarenScreen::Platform
