#pragma once
// Two real instances of the application on a private link, for the
// end-to-end tests. Each instance runs the program itself in its own network
// namespace (one host of AvahiTestLan: its own system bus and Avahi daemon),
// with its own X server (the sender's is Xorg with the dummy driver, so the
// virtual display can exist), its own session bus with a tray watcher on it,
// and its own home, configuration and data folders.
//
// The user's commands go through the tray menu exactly as a panel sends them:
// the status item's D-Bus menu is read and its items clicked on the
// instance's session bus. The tests never reach into the engine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/AvahiTestLan.h"
#include "tests/support/PowerTestBus.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {

inline constexpr std::chrono::seconds kE2eDeadline{60};

// One row of the tray menu as a panel shows it.
struct MenuRow {
  int depth = 0;
  bool enabled = false;
  std::string label;
};

class AppInstance {
 public:
  struct Options {
    AvahiTestLan::Host host = AvahiTestLan::Host::A;
    XServer::Kind display = XServer::Kind::Xvfb;
    int width = 1280;
    int height = 720;
    bool grantEventPosting = false;
    bool logind = false;  // a logind stand-in (python3-dbusmock) on the host's system bus
  };

  AppInstance(const AvahiTestLan& lan, Options options);
  ~AppInstance();
  AppInstance(const AppInstance&) = delete;
  AppInstance& operator=(const AppInstance&) = delete;

  // Whether the X server, the session bus and the tray watcher run.
  bool Ready() const { return ready_; }
  const std::string& Display() const { return x_->Display(); }
  const Options& Settings() const { return options_; }

  // Starts the program (again) and waits until its status item is registered.
  bool Launch();
  bool Running() const;
  pid_t Pid() const;
  void Kill(int signal);  // the program only; its X server and buses stay
  // Waits for the program to end; its exit status, or -1.
  int WaitForExit(std::chrono::milliseconds timeout);
  // Ends a running program as the session does (SIGTERM); its exit status.
  int Terminate();
  // What the program wrote to its standard output and error (sanitizer
  // reports land there).
  std::string Output() const;

  // The whole log so far (the daily files of the data folder).
  std::string Log() const;
  // Waits until the log holds `text` after `from` characters; the position
  // after the match, or npos.
  size_t WaitForLog(const std::string& text, size_t from = 0,
                    std::chrono::milliseconds timeout = kE2eDeadline) const;

  std::vector<MenuRow> Menu() const;
  // Where a panel reads the menu: the status item's bus name and object path
  // on the instance's session bus (empty before it registered).
  std::optional<std::pair<std::string, std::string>> MenuService() const;
  std::string SessionBusAddress() const;
  // The label of the first enabled row that starts with `prefix`, if any.
  std::optional<std::string> FindRow(const std::string& prefix) const;
  bool WaitForRow(const std::string& prefix, std::chrono::milliseconds timeout = kE2eDeadline) const;
  // Clicks the first enabled row that starts with `prefix`, as a panel does.
  bool Click(const std::string& prefix) const;

  // The fraction of this instance's screen within `tolerance` of the colour.
  double ScreenShare(int r, int g, int b, int tolerance) const;
  bool WaitForScreenShare(int r, int g, int b, int tolerance, double atLeast,
                          std::chrono::milliseconds timeout = kE2eDeadline) const;
  // The same for every pixel of an area of the screen.
  double AreaShare(int r, int g, int b, int tolerance, int x, int y, int width, int height) const;
  // RandR monitors of this instance's screen ("xrandr --listmonitors" lines).
  std::vector<std::string> Monitors() const;

  // A window at a place on this instance's screen that shows the colour
  // (re-colourable with SetPatternColour).
  bool ShowPattern(int x, int y, int width, int height, const std::string& colour);
  void SetPatternColour(const std::string& colour);

  std::string Namespace() const { return lan_.Namespace(options_.host); }

  // A user's click at a place on this instance's screen; where its pointer is.
  bool ClickAt(int x, int y) const;
  bool MovePointer(int x, int y) const;
  std::optional<std::pair<int, int>> PointerPosition() const;

  // Answers the question window with this title on this instance's screen
  // as a user does: its Allow button clicked, or Escape.
  bool AnswerQuestion(const std::string& title, bool allow) const;

  // With the logind stand-in: the Manager's PrepareForSleep, and its lid.
  bool PrepareForSleep(bool starting) const;
  bool SetLidClosed(bool closed) const;
  // Any row, enabled or not, that starts with `prefix` (headers included).
  bool ShowsRow(const std::string& prefix) const;

 private:
  std::string RunPanel(const std::vector<std::string>& arguments) const;
  std::string RunScreen(const std::vector<std::string>& arguments) const;
  int Logind(const std::string& method, const std::string& arguments) const;

  const AvahiTestLan& lan_;
  Options options_;
  TempDir home_;
  std::unique_ptr<XServer> x_;
  std::optional<PowerTestBus> session_;
  std::optional<ChildProcess> watcher_;
  std::unique_ptr<ChildProcess> app_;
  std::unique_ptr<ChildProcess> pattern_;
  std::unique_ptr<ChildProcess> logind_;
  mutable int runs_ = 0;
  bool ready_ = false;
};

// The sender (Xorg dummy) on host A and the receiver (Xvfb) on host B, both
// launched and each listing the other as reachable.
class TwoInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual AppInstance::Options SenderOptions() const;
  virtual AppInstance::Options ReceiverOptions() const;

  // Both instances list each other with a menu row that starts a share.
  bool WaitUntilBothListEachOther();

  std::optional<AvahiTestLan> lan_;
  std::unique_ptr<AppInstance> sender_;
  std::unique_ptr<AppInstance> receiver_;
};

}  // namespace ZolmarenScreen::Testing
