// The rights the user grants, taken back in the About window: its button of a
// granted right reads "Turn Off", and a click on it, as a hand does (XTest),
// withdraws the right. Withdrawn remote pointer control stops the injection
// of a running share's pointer input at once: a real engine sends this
// screen, its peer's pointer input arriving before and after the click, on a
// private X server, with the grant read from the user defaults as the
// program reads it.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/AccessRights.h"
#include "platform/DisplayServices.h"
#include "platform/Window.h"
#include "sharescreen/ShareScreenManager.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/GtkWindowTestSupport.h"
#include "tests/sharescreen/ShareScreenEngineFakes.h"
#include "tests/support/DisplayTestSupport.h"
#include "tests/support/ForkedTest.h"
#include "tests/support/GtkHandTestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

using ShareScreen::ShareScreenPointerEventType;

// A label in the widget's tree reads `text`.
bool HasLabel(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_LABEL(widget)) return text == gtk_label_get_text(GTK_LABEL(widget));
  bool found = false;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr && !found; child = child->next) {
      found = HasLabel(GTK_WIDGET(child->data), text);
    }
    g_list_free(children);
  }
  return found;
}

std::string LabelOf(GtkWidget* button) { return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : ""; }

class PermissionsTest : public AppFixture {};

TEST_F(PermissionsTest, TurningOffRemotePointerControlStopsARunningSharesInputAtOnce) {
  RunInChild([&] {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    XServer x(XServer::Kind::Xvfb, 1366, 768);
    ASSERT_TRUE(x.Started());
    ASSERT_TRUE(Platform::EnsureWindowSystem());
    GrantDisplayAccess(true, true);

    // A running share sending this screen, its pointer grant the user's own.
    ShareScreen::EngineTesting::EngineFakes fakes;
    ShareScreen::ShareScreenEnvironment environment = fakes.Environment(false);
    environment.postEventAccess = [] { return Platform::PreflightPostEventAccess(); };
    ShareScreen::EngineTesting::RecordingSender sender;  // outlives the engine, which sends as it ends
    ShareScreen::ShareScreenManager engine(environment);
    sender.Install(engine);
    const ShareScreen::ShareScreenPeer viewer{"peer-b", "Bravo"};
    engine.SetSessionPeer(viewer);
    ShareScreen::ShareScreenConfig mirror;
    mirror.virtualDisplay = false;
    ASSERT_TRUE(engine.StartSender(mirror));
    uint32_t sequence = 0;
    auto peerMoves = [&](float fraction) {
      ShareScreen::ShareScreenPointerInput input;
      input.sequence = ++sequence;
      input.event = ShareScreenPointerEventType::MouseMoved;
      input.x = input.y = fraction;
      input.clickCount = 1;
      EXPECT_TRUE(engine.HandleNetworkPacket(Network::kPointerInputPacketType,
                                             ShareScreen::MakeShareScreenPointerInputPayload(input), false, viewer));
    };
    auto pointer = [] {
      const auto at = Platform::CurrentPointerLocation();
      return at ? std::pair<int, int>{int(at->x), int(at->y)} : std::pair<int, int>{-1, -1};
    };
    peerMoves(0.5f);
    EXPECT_EQ(pointer(), (std::pair<int, int>{683, 384})) << "granted: the peer drives the pointer";

    Launch([](App::AppEnvironment& env) {
      env.makeWindow = [](const Platform::WindowSpec& spec) { return Platform::FixedWindow::Create(spec); };
      env.preflightScreenCapture = [] { return Platform::PreflightScreenCaptureAccess(); };
      env.preflightPostEvent = [] { return Platform::PreflightPostEventAccess(); };
    });
    D().ShowAbout();
    ASSERT_TRUE(Platform::PumpMainQueueUntil([] { return MappedWindow("About Zolmaren Screen") != nullptr; }, 30s));
    GtkWidget* about = GTK_WIDGET(MappedWindow("About Zolmaren Screen"));
    // Each granted right offers to withdraw it.
    GtkWidget* screen = ButtonNamed(about, "Turn Off Screen Recording");
    GtkWidget* control = ButtonNamed(about, "Turn Off Remote Pointer Control");
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(LabelOf(screen), "Turn Off");
    EXPECT_EQ(LabelOf(control), "Turn Off");
    Platform::PumpMainQueueFor(300ms);  // the layout settles after the mapping

    ClickWidget(control);
    ASSERT_TRUE(Platform::PumpMainQueueUntil([] { return !Platform::PreflightPostEventAccess(); }, 30s));
    EXPECT_EQ(LabelOf(control), "Allow");
    EXPECT_EQ(atk_object_get_name(gtk_widget_get_accessible(control)), std::string("Allow Remote Pointer Control"));
    EXPECT_TRUE(log_.Has("[Zolmaren Screen][Permission] user withdrew right=accessibility"));
    EXPECT_TRUE(Platform::PreflightScreenCaptureAccess()) << "the other right stays";

    // The share runs on; its peer's input moves nothing now.
    ASSERT_TRUE(engine.IsSending());
    const auto before = pointer();
    peerMoves(0.25f);
    peerMoves(0.75f);
    EXPECT_EQ(pointer(), before);

    // Allowed again, the input is injected again.
    ClickWidget(control);
    ASSERT_TRUE(Platform::PumpMainQueueUntil([] { return Platform::PreflightPostEventAccess(); }, 30s));
    EXPECT_EQ(LabelOf(control), "Turn Off");
    peerMoves(0.5f);
    EXPECT_EQ(pointer(), (std::pair<int, int>{683, 384}));

    engine.StopSender();
    Terminate();
    delegate_.reset();
  });
}

// The permission window never offers what is done: its Allow, clicked as a
// hand does, grants the right and closes the window (it stood open with
// "Enabled" above a button that still read "Allow Screen Recording"); open
// while the right is granted in About, its button reads "Done" and closes it.
TEST_F(PermissionsTest, ThePermissionWindowShowsOneStateAfterItsAllow) {
  RunInChild([&] {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    XServer x(XServer::Kind::Xvfb, 1366, 768);
    ASSERT_TRUE(x.Started());
    ASSERT_TRUE(Platform::EnsureWindowSystem());
    GrantDisplayAccess(false, false);
    Launch([](App::AppEnvironment& env) {
      env.makeWindow = [](const Platform::WindowSpec& spec) { return Platform::FixedWindow::Create(spec); };
      env.preflightScreenCapture = [] { return Platform::PreflightScreenCaptureAccess(); };
      env.preflightPostEvent = [] { return Platform::PreflightPostEventAccess(); };
    });
    const std::string title = "Screen Recording Permission";
    auto shown = [&] { return MappedWindow(title) != nullptr; };
    D().ShowScreenRecordingPermissionWindow();
    ASSERT_TRUE(Platform::PumpMainQueueUntil(shown, 30s));
    GtkWidget* window = GTK_WIDGET(MappedWindow(title));
    GtkWidget* allow = ButtonNamed(window, "Allow Screen Recording");
    ASSERT_NE(allow, nullptr);
    Platform::PumpMainQueueFor(300ms);  // the layout settles after the mapping

    ClickWidget(allow);
    ASSERT_TRUE(Platform::PumpMainQueueUntil([] { return Platform::PreflightScreenCaptureAccess(); }, 30s));
    EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return !shown(); }, 30s)) << "still open: " << LabelOf(allow);

    // Withdrawn, asked again, and granted in About meanwhile.
    D().ToggleAccessRight(false);
    ASSERT_FALSE(Platform::PreflightScreenCaptureAccess());
    D().ShowScreenRecordingPermissionWindow();
    ASSERT_TRUE(Platform::PumpMainQueueUntil(shown, 30s));
    EXPECT_EQ(LabelOf(allow), "Allow Screen Recording");
    D().ToggleAccessRight(false);
    ASSERT_TRUE(Platform::PreflightScreenCaptureAccess());
    EXPECT_EQ(LabelOf(allow), "Done");
    EXPECT_TRUE(HasLabel(window, "Screen Recording: Enabled"));
    Platform::PumpMainQueueFor(300ms);
    ClickWidget(allow);
    EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return !shown(); }, 30s));
    EXPECT_TRUE(Platform::PreflightScreenCaptureAccess()) << "Done takes nothing back";

    Terminate();
    delegate_.reset();
  });
}

// Screen recording withdrawn while this screen is shared ends that share.
TEST_F(PermissionsTest, WithdrawingScreenRecordingStopsTheShareThatRecords) {
  UseScratchUserDefaults();
  Platform::SetAccessGranted(Platform::AccessRight::ScreenRecording, true);
  Launch([](App::AppEnvironment& env) {
    env.preflightScreenCapture = [] { return Platform::PreflightScreenCaptureAccess(); };
  });
  Devices({Device("d1", "Pad", 1)});
  D().ShareScreenToDevice("d1", 1);
  world_.ShareListener()->OnShareScreenServiceChanged(true);
  Settle();
  world_.sending = true;
  world_.trayHandlers.activated(App::kTagAbout);
  EXPECT_EQ(world_.buttonTitles["screenRecordingButton"], "Turn Off");
  EXPECT_EQ(world_.buttonTitles["accessibilityButton"], "Allow");
  world_.journal.Clear();
  D().ToggleAccessRight(false);
  EXPECT_FALSE(Platform::PreflightScreenCaptureAccess());
  EXPECT_EQ(world_.buttonTitles["screenRecordingButton"], "Allow");
  EXPECT_EQ(world_.labels["screenRecordingStatus"], "Screen Recording: Not enabled");
  EXPECT_EQ(world_.journal.Count("share.StopShareScreen"), 1u);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
