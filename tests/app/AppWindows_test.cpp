// Update postponing, the permission and About windows, and the bug report
// handed to a stand-in mail composer.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/AccessRights.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/DisplayTestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

class WindowsTest : public AppFixture {
 public:
  void StartShare() {
    Devices({Device("d1", "Pad", 1)});
    D().ShareScreenToDevice("d1", 1);
    world_.ShareListener()->OnShareScreenServiceChanged(true);
    Settle();
    world_.sending = true;
  }
  void EndShare() {
    world_.sending = false;
    world_.ShareListener()->OnShareScreenServiceChanged(false);
    Settle();
  }
};

TEST_F(WindowsTest, RelaunchIsPostponedWhileSharingAndResumedOnceAtTheStop) {
  Launch();
  world_.alerts.clear();
  int resumed = 0;
  EXPECT_FALSE(D().ShouldPostponeRelaunchForUpdate([&] { ++resumed; }));  // nothing shared: go on at once
  EXPECT_TRUE(world_.alerts.empty());
  StartShare();
  EXPECT_TRUE(D().ShouldPostponeRelaunchForUpdate([&] { ++resumed; }));
  // The answer comes before the alert; the alert follows from the main queue.
  EXPECT_TRUE(world_.alerts.empty());
  Settle();
  ASSERT_EQ(world_.alerts.size(), 1u);
  EXPECT_EQ(world_.alerts[0].message, "Stop Share Screen to Finish Updating");
  D().FinishPendingUpdateInstallIfPossible();  // still sharing
  EXPECT_EQ(resumed, 0);
  EndShare();
  EXPECT_EQ(resumed, 1);
  D().FinishPendingUpdateInstallIfPossible();
  EndShare();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Update] resume postponed update install"));
}

// A share stopped while the alert is up (its nested loop runs the main
// queue) resumes the update only after the framework was told to wait.
TEST_F(WindowsTest, AShareStoppedInsideTheAlertResumesAfterTheAnswer) {
  Launch();
  StartShare();
  std::vector<std::string> order;
  bool answered = false;
  world_.alerts.clear();
  D().env_.runModalAlert = [&](const Platform::AlertSpec&) {
    order.push_back("alert");
    EndShare();
    return true;
  };
  const bool postponed = D().ShouldPostponeRelaunchForUpdate([&] { order.push_back(answered ? "resume" : "early"); });
  answered = true;
  order.push_back("answer");
  Settle();
  EXPECT_TRUE(postponed);
  EXPECT_EQ(order, (std::vector<std::string>{"answer", "alert", "resume"}));
}

TEST_F(WindowsTest, PermissionWindowAndAboutWindowAreBuiltOnce) {
  world_.screenCapture = false;
  Launch();
  EXPECT_EQ(world_.windowsBuilt["Screen Recording Permission"], 1);
  EXPECT_EQ(world_.labels["status"], "Screen Recording: Not enabled");
  EXPECT_TRUE(log_.Has("startup screen and system audio recording status=missing"));
  EXPECT_TRUE(log_.Has("startup accessibility status=missing purpose=iPad/Android-control optional=YES"));
  world_.trayHandlers.activated(App::kTagAbout);
  world_.screenCapture = true;
  world_.postEvent = true;
  world_.trayHandlers.activated(App::kTagAbout);
  EXPECT_EQ(world_.windowsBuilt["About Zolmaren Screen"], 1);
  EXPECT_EQ(world_.windowsShown["About Zolmaren Screen"], 2);
  EXPECT_EQ(world_.labels["screenRecordingStatus"], "Screen Recording: Enabled");
  EXPECT_EQ(world_.labels["accessibilityStatus"], "Remote Pointer Control: Enabled");
  EXPECT_EQ(world_.labels["status"], "Screen Recording: Enabled");
}

// "Check Now" only where the build names an update feed.
TEST_F(WindowsTest, AboutWindowOffersAnUpdateCheckOnlyWithAFeed) {
  for (const bool feed : {true, false}) {
    SCOPED_TRACE(feed ? "with a feed" : "without a feed");
    if (!feed) world_.feedURL.clear();
    Launch();
    world_.trayHandlers.activated(App::kTagAbout);
    const auto& buttons = world_.windowButtons["About Zolmaren Screen"];
    EXPECT_EQ(std::count(buttons.begin(), buttons.end(), "Check Now"), feed ? 1 : 0);
    EXPECT_EQ(std::count(buttons.begin(), buttons.end(), "Bug Report..."), 1);
    Terminate();
  }
}

TEST_F(WindowsTest, TheWindowsButtonsAreTheUsersGrant) {
  UseScratchUserDefaults();
  Platform::SetAccessGranted(Platform::AccessRight::ScreenRecording, false);
  world_.screenCapture = false;
  Launch();
  D().env_.preflightScreenCapture = [] { return Platform::PreflightScreenCaptureAccess(); };
  EXPECT_FALSE(Platform::PreflightScreenCaptureAccess());
  D().GrantAccessRight(false);
  EXPECT_TRUE(Platform::PreflightScreenCaptureAccess());
  EXPECT_EQ(world_.labels["status"], "Screen Recording: Enabled");
  Platform::SetAccessGranted(Platform::AccessRight::ScreenRecording, false);
}

// A stand-in "xdg-email" on PATH writes its arguments, one a line.
class BugReportTest : public WindowsTest {
 public:
  BugReportTest() : path_("PATH", bin_.Path().string() + ":/usr/bin:/bin") {
    const auto script = bin_ / "xdg-email";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (out_ / "args").string()
                          << ".tmp\"\nmv \"" << (out_ / "args").string() << ".tmp\" \"" << (out_ / "args").string()
                          << "\"\n";
    ::chmod(script.c_str(), 0755);
  }
  void UseRealComposer() {
    D().env_.canComposeEmail = [] { return Platform::CanComposeEmail(); };
    D().env_.composeEmail = [](const Platform::EmailDraft& draft) { return Platform::ComposeEmail(draft); };
  }
  std::vector<std::string> Arguments() {
    const auto file = out_ / "args";
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(file); }, 30s));
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir bin_;
  TempDir out_;
  TempDir logs_;
  ScopedEnv path_;
};

TEST_F(BugReportTest, FourDayFilesNewestFirst) {
  for (const char* name : {"ZolmarenScreen-2026-12-13.log", "ZolmarenScreen-2026-12-16.log", "other.log",
                           "ZolmarenScreen-2026-12-14.log", ".ZolmarenScreen-2026-12-01.log",
                           "ZolmarenScreen-2026-12-15.log", "ZolmarenScreen-2026-12-15.txt"}) {
    std::ofstream(logs_ / name) << "x\n";
  }
  world_.logFolder = logs_.Path();
  Launch();
  UseRealComposer();
  D().SendBugReport();
  const auto args = Arguments();
  const std::string body =
      "Please describe the problem here.\n\nZolmaren Screen Version 3.2.0 (320)\nAttached log files: 4";
  std::vector<std::string> expected = {"--utf8", "--subject", "Zolmaren Screen Bug Report - 3.2.0 (320)", "--body",
                                       "Please describe the problem here.", "", "Zolmaren Screen Version 3.2.0 (320)",
                                       "Attached log files: 4"};
  for (const char* day : {"16", "15", "14", "13"}) {
    expected.push_back("--attach");
    expected.push_back((logs_ / ("ZolmarenScreen-2026-12-" + std::string(day) + ".log")).string());
  }
  expected.push_back("support@zolmaren.example");
  EXPECT_EQ(args, expected);
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][BugReport] email composer opened attachments=4"));
}

TEST_F(BugReportTest, NoFilesGivesTheNoFilesSentence) {
  world_.logFolder = logs_.Path();
  Launch();
  UseRealComposer();
  D().SendBugReport();
  const auto args = Arguments();
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args.back(), "support@zolmaren.example");
  EXPECT_EQ(args[args.size() - 2], "No log files were found.");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--attach"), 0);
}

TEST_F(BugReportTest, WithoutAComposerAMailtoIsOpened) {
  world_.logFolder = logs_.Path() / "missing";
  Launch();
  D().env_.canComposeEmail = [] { return false; };
  D().SendBugReport();
  ASSERT_EQ(world_.openedURIs.size(), 1u);
  const std::string& uri = world_.openedURIs[0];
  EXPECT_EQ(uri.rfind("mailto:support@zolmaren.example?subject=Zolmaren%20Screen%20Bug%20Report%20-%203.2.0%20%28320%29&body=", 0), 0u)
      << uri;
  EXPECT_NE(uri.find("No%20log%20files%20were%20found."), std::string::npos);
  EXPECT_EQ(uri.find_first_of(" \n"), std::string::npos);
  EXPECT_TRUE(log_.Has("email fallback opened=YES attachments=0 logReadError="));
  EXPECT_FALSE(log_.Has("logReadError=none"));  // the folder could not be listed
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

namespace ZolmarenScreen::Testing {
namespace {

TEST_F(WindowsTest, ANewerVersionIsOfferedAndOpenedOnlyOnTheUsersWord) {
  std::optional<Platform::UpdateChecker::Handlers> handlers;
  world_.updaterCreated = [&](Platform::UpdateChecker::Handlers h) { handlers = h; };
  Launch();
  ASSERT_TRUE(handlers);
  world_.alerts.clear();
  handlers->finished(Platform::UpdateOffer{"3.3.0", "https://zolmaren.example/screen/"}, "", false);
  ASSERT_EQ(world_.alerts.size(), 1u);
  EXPECT_EQ(world_.alerts[0].message, "Zolmaren Screen 3.3.0 is available");
  EXPECT_TRUE(world_.openedURIs.empty());
  ASSERT_TRUE(world_.alerts[0].secondAction);
  world_.alerts[0].secondAction();
  EXPECT_EQ(world_.openedURIs, std::vector<std::string>{"https://zolmaren.example/screen/"});
  // A failed background check says nothing; one the user asked for does.
  world_.alerts.clear();
  handlers->finished(std::nullopt, "no route", false);
  EXPECT_TRUE(world_.alerts.empty());
  handlers->finished(std::nullopt, "no route", true);
  EXPECT_EQ(world_.alerts.size(), 1u);
  world_.journal.Clear();
  world_.trayHandlers.activated(App::kTagCheckForUpdates);
  EXPECT_EQ(world_.journal.Count("updater.check user"), 1u);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
