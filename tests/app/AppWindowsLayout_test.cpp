// The permission and About windows and the question whether a peer's screen
// may show here (its count of the seconds left shown) as GTK lays them out,
// at text scales 1.0, 1.5 and 2, on a large screen and a laptop's: every
// label and button inside its window, none over another, no wrapped text cut
// short, the window no larger than its content needs (or the screen allows:
// the content scrolls) and on the screen, every button reached with Tab and
// clicked there; every button with a name of its own for assistive
// technologies; the application's icon; Escape closes a window and dismisses
// an alert, which carries a title and a parent. Each case runs in a child
// process of its own (the text scale is read once, when GTK starts) on a
// private X server.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "platform/ConsentDialog.h"
#include "platform/Window.h"
#include "sharescreen/ShareScreenEnvironment.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/GtkWindowTestSupport.h"
#include "tests/support/ForkedTest.h"

// Xlib last: its macros (None, Status) would rename what comes after.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace ZolmarenScreen::Testing {
namespace {

struct Box {
  std::string what;
  int x, y, width, height;
};

// The labels (outside buttons) and buttons of a window, in the window's
// coordinates; a label whose wrapped text needs more height than it got is
// reported.
void Collect(GtkWidget* widget, GtkWidget* window, std::vector<Box>* boxes, std::vector<GtkWidget*>* buttons) {
  if (!gtk_widget_get_visible(widget)) return;
  const bool button = GTK_IS_BUTTON(widget);
  if (button || GTK_IS_LABEL(widget)) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
    std::string what = button ? std::string("button ") + gtk_button_get_label(GTK_BUTTON(widget))
                              : std::string("label ") + gtk_label_get_text(GTK_LABEL(widget));
    boxes->push_back({what, x, y, allocation.width, allocation.height});
    if (!button) {
      int minimum = 0, natural = 0;
      gtk_widget_get_preferred_height_for_width(widget, allocation.width, &minimum, &natural);
      EXPECT_LE(minimum, allocation.height) << what << ": text cut short";
    }
    if (button) {
      buttons->push_back(widget);
      return;  // its own label is part of it
    }
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next) {
      Collect(GTK_WIDGET(child->data), window, boxes, buttons);
    }
    g_list_free(children);
  }
}

// The window on the screen: its place and size in root coordinates.
GdkRectangle OnScreen(GtkWidget* widget) {
  GdkRectangle box{};
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &box.x, &box.y);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &x, &y);
  box.x += x;
  box.y += y;
  box.width = gtk_widget_get_allocated_width(widget);
  box.height = gtk_widget_get_allocated_height(widget);
  return box;
}

GtkWidget* ScrolledWindowOf(GtkWidget* widget) {
  for (GtkWidget* at = widget; at != nullptr; at = gtk_widget_get_parent(at)) {
    if (GTK_IS_SCROLLED_WINDOW(at)) return at;
  }
  return nullptr;
}

// `scrolls`: the content may be taller than the window (a small screen); the
// window is then as tall as the screen allows and no wider. `leastBoxes`: the
// labels and buttons the window has at least.
void CheckLayout(const std::string& title, int screenWidth, int screenHeight, bool scrolls = false,
                 size_t leastBoxes = 5) {
  GtkWindow* window = MappedWindow(title);
  ASSERT_NE(window, nullptr) << title;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_LE(height, screenHeight) << title;
  EXPECT_LE(width, screenWidth) << title;
  const GdkRectangle place = OnScreen(GTK_WIDGET(window));
  EXPECT_GE(place.x, 0) << title;
  EXPECT_GE(place.y, 0) << title;
  EXPECT_LE(place.x + place.width, screenWidth) << title;
  EXPECT_LE(place.y + place.height, screenHeight) << title;
  std::printf("[ %s ] %d x %d at %d, %d\n", title.c_str(), width, height, place.x, place.y);
  std::vector<Box> boxes;
  std::vector<GtkWidget*> buttons;
  Collect(GTK_WIDGET(window), GTK_WIDGET(window), &boxes, &buttons);
  EXPECT_GE(boxes.size(), leastBoxes) << title;
  int bottom = 0;
  for (const Box& box : boxes) {
    EXPECT_GE(box.x, 0) << title << ": " << box.what;
    EXPECT_LE(box.x + box.width, width) << title << ": " << box.what;
    if (scrolls) continue;
    EXPECT_GE(box.y, 0) << title << ": " << box.what;
    EXPECT_LE(box.y + box.height, height) << title << ": " << box.what;
    bottom = std::max(bottom, box.y + box.height);
  }
  // No empty half below the content: at most the margin and a little more.
  if (!scrolls) {
    EXPECT_LE(height - bottom, 40) << title;
  }
  for (size_t i = 0; i < boxes.size(); ++i) {
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      const Box& a = boxes[i];
      const Box& b = boxes[j];
      const bool overlap = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
      EXPECT_FALSE(overlap) << title << ": " << a.what << " over " << b.what;
    }
  }
  std::set<std::string> names;
  for (GtkWidget* button : buttons) {
    const char* name = atk_object_get_name(gtk_widget_get_accessible(button));
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(names.insert(name).second) << title << ": two buttons named " << name;
  }
  // The application's icon, by name (the install tree's, or the theme's stand-in).
  const char* icon = gtk_window_get_icon_name(window);
  if (icon == nullptr) icon = gtk_window_get_default_icon_name();
  ASSERT_NE(icon, nullptr);
  EXPECT_STREQ(icon, Platform::ApplicationIconName());
}

// A key as the keyboard would type it (XTest), into the window given the focus.
void PressKey(GtkWindow* window, KeySym key) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_WINDOW_XDISPLAY(gdkWindow);
  XSetInputFocus(display, GDK_WINDOW_XID(gdkWindow), RevertToParent, CurrentTime);
  const KeyCode code = XKeysymToKeycode(display, key);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

void PressEscape(GtkWindow* window) { PressKey(window, XK_Escape); }

// A click of the first button, as a hand does (XTest), at the middle of `box`.
void ClickAt(GtkWindow* window, const GdkRectangle& box) {
  Display* display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(GTK_WIDGET(window)));
  const int x = box.x + box.width / 2;
  const int y = box.y + box.height / 2;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeMotionEvent(display, -1, x + 1, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

// Every button of the window is reached with Tab, as a keyboard user does,
// and is then wholly on the screen and in the window's visible part.
// Returns the titles in the order reached.
std::vector<std::string> TabThroughButtons(const std::string& title, int screenWidth, int screenHeight) {
  std::vector<std::string> reached;
  GtkWindow* window = MappedWindow(title);
  if (window == nullptr) return reached;
  std::vector<Box> boxes;
  std::vector<GtkWidget*> buttons;
  Collect(GTK_WIDGET(window), GTK_WIDGET(window), &boxes, &buttons);
  std::set<GtkWidget*> seen;
  for (size_t press = 0; press < buttons.size() * 2 + 4 && seen.size() < buttons.size(); ++press) {
    GtkWidget* before = gtk_window_get_focus(window);
    PressKey(window, XK_Tab);
    Platform::PumpMainQueueUntil([&] { return gtk_window_get_focus(window) != before; }, 30s);
    GtkWidget* focus = gtk_window_get_focus(window);
    if (focus == nullptr || !GTK_IS_BUTTON(focus) || !seen.insert(focus).second) continue;
    // The scrolling follows the focus; let it land.
    Platform::PumpMainQueueFor(200ms);
    const std::string name = gtk_button_get_label(GTK_BUTTON(focus));
    reached.push_back(name);
    const GdkRectangle box = OnScreen(focus);
    EXPECT_GE(box.x, 0) << title << ": " << name;
    EXPECT_GE(box.y, 0) << title << ": " << name;
    EXPECT_LE(box.x + box.width, screenWidth) << title << ": " << name;
    EXPECT_LE(box.y + box.height, screenHeight) << title << ": " << name;
    if (GtkWidget* scroller = ScrolledWindowOf(focus)) {
      const GdkRectangle visible = OnScreen(scroller);
      EXPECT_GE(box.y, visible.y) << title << ": " << name << " scrolled out of view";
      EXPECT_LE(box.y + box.height, visible.y + visible.height) << title << ": " << name << " scrolled out of view";
    }
  }
  EXPECT_EQ(seen.size(), buttons.size()) << title << ": not every button is reached with Tab";
  return reached;
}

class WindowsLayoutTest : public AppFixture {
 public:
  void RunAtScale(const char* scale, int screenWidth = 2560, int screenHeight = 1600) {
    RunInChild([&] {
      ::setenv("GDK_DPI_SCALE", scale, 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      XServer x(XServer::Kind::Xvfb, screenWidth, screenHeight);
      ASSERT_TRUE(x.Started());
      ASSERT_TRUE(Platform::EnsureWindowSystem());
      world_.screenCapture = false;  // the permission window opens at launch
      Launch();
      D().env_.makeWindow = [](const Platform::WindowSpec& spec) { return Platform::FixedWindow::Create(spec); };
      D().screenRecordingPermissionWindow_.reset();  // the stand-in launch made
      D().ShowScreenRecordingPermissionWindow();
      D().ShowAbout();
      for (const char* title : {"Screen Recording Permission", "About Zolmaren Screen"}) {
        ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return MappedWindow(title) != nullptr; }, 30s)) << title;
      }
      // Let the layout settle (allocations follow the mapping).
      Platform::PumpMainQueueFor(300ms);
      const bool small = screenHeight < 1600;
      CheckLayout("Screen Recording Permission", screenWidth, screenHeight, small);
      CheckLayout("About Zolmaren Screen", screenWidth, screenHeight, small);
      {
        // The question, its count shown: the question's line, the count's and
        // the two buttons. Withdrawn, it answers Deny.
        ShareScreen::ShareScreenEnvironment share = ShareScreen::MakeShareScreenEnvironment({});
        std::optional<Platform::ConsentAnswer> answer;
        share.askViewConsent("\u2068Living Room Media Workstation\u2069", 10min,
                             [&](Platform::ConsentAnswer given) { answer = given; });
        ASSERT_TRUE(Platform::PumpMainQueueUntil([] { return MappedWindow("Zolmaren Screen") != nullptr; }, 30s));
        Platform::PumpMainQueueFor(300ms);
        CheckLayout("Zolmaren Screen", screenWidth, screenHeight, false, 4);
        share.withdrawViewConsent();
        ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return answer.has_value(); }, 30s));
      }
      if (small) {
        // On a small screen every button of About is reached and can be
        // clicked: the last one, the bug report, as a hand does.
        const auto reached = TabThroughButtons("About Zolmaren Screen", screenWidth, screenHeight);
        EXPECT_EQ(std::count(reached.begin(), reached.end(), "Bug Report..."), 1);
        GtkWindow* about = MappedWindow("About Zolmaren Screen");
        ASSERT_NE(about, nullptr);
        auto focused = [&] {
          GtkWidget* focus = gtk_window_get_focus(about);
          return focus != nullptr && GTK_IS_BUTTON(focus) ? std::string(gtk_button_get_label(GTK_BUTTON(focus)))
                                                          : std::string();
        };
        for (size_t press = 0; press < reached.size() + 2 && focused() != "Bug Report..."; ++press) {
          GtkWidget* before = gtk_window_get_focus(about);
          PressKey(about, XK_Tab);
          Platform::PumpMainQueueUntil([&] { return gtk_window_get_focus(about) != before; }, 30s);
        }
        ASSERT_EQ(focused(), "Bug Report...");
        Platform::PumpMainQueueFor(200ms);
        ClickAt(about, OnScreen(gtk_window_get_focus(about)));
        EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.drafts.size() == 1; }, 30s));
      }

      // Escape closes the window, as the close button does.
      PressEscape(MappedWindow("About Zolmaren Screen"));
      EXPECT_TRUE(Platform::PumpMainQueueUntil([] { return MappedWindow("About Zolmaren Screen") == nullptr; }, 30s));

      // An alert: titled, with a parent, dismissed by Escape.
      bool checked = false;
      std::function<void()> answer = [&] {
        GtkWindow* alert = MappedWindow("Zolmaren Screen");
        if (alert == nullptr || !GTK_IS_MESSAGE_DIALOG(alert)) {
          Platform::PostToMainQueueAfter(20ms, answer);
          return;
        }
        EXPECT_NE(gtk_window_get_transient_for(alert), nullptr);
        checked = true;
        PressEscape(alert);
      };
      Platform::PostToMainQueueAfter(20ms, answer);
      EXPECT_TRUE(Platform::RunModalAlert(Platform::AlertSpec{Platform::AlertStyle::Informational, "What's New",
                                                              "Text.", "Continue"}));
      EXPECT_TRUE(checked);
      Terminate();
      delegate_.reset();
    });
  }
};

TEST_F(WindowsLayoutTest, AtTextScaleOne) { RunAtScale("1.0"); }
TEST_F(WindowsLayoutTest, AtTextScaleOneAndAHalf) { RunAtScale("1.5"); }
TEST_F(WindowsLayoutTest, AtTextScaleTwo) { RunAtScale("2"); }
// A laptop's screen.
TEST_F(WindowsLayoutTest, OnA1366By768ScreenAtTextScaleOneAndAHalf) { RunAtScale("1.5", 1366, 768); }
TEST_F(WindowsLayoutTest, OnA1366By768ScreenAtTextScaleTwo) { RunAtScale("2", 1366, 768); }

}  // namespace
}  // namespace ZolmarenScreen::Testing
