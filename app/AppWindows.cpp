// The permission window, the About window, the alerts, update checks and
// postponing an update's relaunch, and the bug report.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/ZolmarenScreenAppDelegateImpl.h"
#include "log/ZolmarenLog.h"
#include "platform/AccessRights.h"
#include "platform/MainQueue.h"

namespace ZolmarenScreen::App {

namespace {

constexpr const char* kSupportEmailAddress = "support@zolmaren.example";
constexpr const char* kWebsitePage = "https://zolmaren.example/screen/";
constexpr const char* kWebRtcProjectPage = "https://webrtc.org/";

// The id is what SetLabelText later finds the label by. Labels whose text stays as built leave it
// empty.
Platform::WindowElement Label(std::string text, double size, int weight, Platform::TextColour colour,
                              std::string id = {}) {
  Platform::WindowElement element;
  element.kind = Platform::WindowElement::Kind::Label;
  element.id = std::move(id);
  element.text = std::move(text);
  element.fontSize = size;
  element.fontWeight = weight;
  element.colour = colour;
  return element;
}

// `accessibleName`: for a title that does not tell the button from the
// window's others.
Platform::WindowElement Button(std::string title, std::function<void()> action, std::string accessibleName = {},
                               std::string id = {}) {
  Platform::WindowElement element;
  element.kind = Platform::WindowElement::Kind::Button;
  element.id = std::move(id);
  element.text = std::move(title);
  element.accessibleName = std::move(accessibleName);
  // Runs at each press, which may come long after the window was built. The actions in this file
  // therefore capture a weak pointer and do nothing once the object is gone.
  element.action = std::move(action);
  return element;
}

// Leaves icon, centring and button placement at their defaults. Callers that need them set them on
// the result before copying it into the window's spec.
Platform::WindowSection Section(std::vector<Platform::WindowElement> texts,
                                std::vector<Platform::WindowElement> buttons = {}) {
  Platform::WindowSection section;
  section.texts = std::move(texts);
  section.buttons = std::move(buttons);
  return section;
}

// A peer's name as a notification shows it: control characters as visible
// escapes, the whole isolated (U+2068 ... U+2069) so that right-to-left
// marks inside cannot reorder the sentence around it.
std::string PeerNameForNotice(const std::string& name) {
  return IsolatedPeerText(name);
}

constexpr int kRegular = 400;
constexpr int kSemibold = 600;
using Colour = Platform::TextColour;

}  // namespace

std::string CurrentAppBuildString();

// The service flag counts on its own, so a share that is still starting is already active here,
// before the engine is asked. Without a share manager there is no engine to ask and the answer is
// no.
bool ZolmarenScreenAppDelegateImpl::HasActiveShareScreen() const {
  if (shareScreenServiceRunning_) return true;
  if (!shareManager_) return false;
  return HasActiveShareOnEngine();
}

// False lets the relaunch go ahead now, and `resume` is not kept. True makes it wait: `resume` is
// stored until FinishPendingUpdateInstallIfPossible calls it. A second postponement replaces the
// stored handler, so only the latest one is called.
bool ZolmarenScreenAppDelegateImpl::ShouldPostponeRelaunchForUpdate(std::function<void()> resume) {
  if (!HasActiveShareScreen()) return false;
  pendingUpdateInstallHandler_ = std::move(resume);
  ZolmarenLog("[Zolmaren Screen][Update] postpone update relaunch until share screen stops");
  // The answer goes back first; the alert follows from the main queue, so a
  // share that stops while the alert is up cannot resume the update before
  // the framework has heard that it waits.
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueue([weak] {
    if (auto self = weak.lock()) {
      self->env_.runModalAlert(Platform::AlertSpec{
          Platform::AlertStyle::Informational, "Stop Share Screen to Finish Updating",
          "Zolmaren Screen will install the update after the current screen sharing session stops.", "OK"});
    }
  });
  return true;
}

// Nothing here watches the share, so this has to be called after a share has stopped. It does
// nothing while no update waits or a share is still active, so an extra call does no harm.
void ZolmarenScreenAppDelegateImpl::FinishPendingUpdateInstallIfPossible() {
  if (!pendingUpdateInstallHandler_ || HasActiveShareScreen()) return;
  // The member is emptied before the handler runs, so that a call coming back here from inside
  // resume() finds nothing waiting and cannot start the install twice. The explicit nullptr is
  // needed because a moved-from std::function may still hold something.
  auto resume = std::move(pendingUpdateInstallHandler_);
  pendingUpdateInstallHandler_ = nullptr;
  ZolmarenLog("[Zolmaren Screen][Update] resume postponed update install");
  resume();
}

// Gives one notice per share, though several paths may report the same end: the first sets
// shareEndNotified_, and later calls return until the flag is cleared. While the application is
// terminating there is no notice. With `started` false the sentence ends in "could not start"
// instead of "ended".
void ZolmarenScreenAppDelegateImpl::NotifyShareEnded(const NetworkEndpoint& peer, bool started,
                                                     const std::string& reason) {
  if (shareEndNotified_ || terminating_) return;
  shareEndNotified_ = true;
  // The device of the connection the notice is about (ShareNoticeDeviceName).
  std::string name = ShareNoticeDeviceName(peer);
  // Filled in before the sentence is put together, so an unnamed peer gives "Screen sharing with
  // the other device ended" rather than a gap.
  if (name.empty()) name = "the other device";
  const std::string summary =
      "Screen sharing with " + PeerNameForNotice(name) + (started ? " ended" : " could not start");
  // The notification function may be unset; the notice then goes only to the log, with shown
  // false. The flag set above stays set either way, so a notice that was not shown is not tried
  // again.
  const bool shown = env_.showNotification && env_.showNotification(summary, reason);
  ZolmarenLog("[Zolmaren Screen][ShareScreen] share %@ notice peer=%@ endpoint=%@ reason=%@ shown=%@",
              started ? "ended" : "start failed", name, EndpointDescription(peer), reason, shown);
}

// Both the menu item and the About window's "Check Now" button lead here. Without an updater the
// call does nothing.
void ZolmarenScreenAppDelegateImpl::CheckForUpdates() {
  if (updaterController_) updaterController_->CheckForUpdates(true);
}

// Tests the offer first, then the error; with neither, the running version is the newest. An offer
// is shown whoever asked for the check, while a failure or "up to date" raises an alert only when
// the user asked, so that background checks stay quiet.
void ZolmarenScreenAppDelegateImpl::HandleUpdateCheckFinished(const std::optional<Platform::UpdateOffer>& offer,
                                                              const std::string& error, bool userInitiated) {
  if (offer) {
    ZolmarenLog("[Zolmaren Screen][Update] newer version available version=%@ link=%@", offer->version, offer->link);
    std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
    // The button's action keeps its own copy, so it does not depend on the caller's offer still
    // existing when the button is pressed.
    const std::string link = offer->link;
    env_.runModalAlert(Platform::AlertSpec{Platform::AlertStyle::Informational,
                                           "Zolmaren Screen " + offer->version + " is available",
                                           "You have version " + env_.appVersion +
                                               ". The new version can be downloaded from:\n" + offer->link,
                                           "Later", "Open Download Page", [weak, link] {
                                             if (auto self = weak.lock()) self->env_.openURI(link);
                                           }});
    return;
  }
  if (!error.empty()) {
    ZolmarenLog("[Zolmaren Screen][Update] update check failed error=%@", error);
    if (userInitiated) {
      env_.runModalAlert(Platform::AlertSpec{Platform::AlertStyle::Informational, "Update Check Failed", error, "OK"});
    }
    return;
  }
  ZolmarenLog("[Zolmaren Screen][Update] no newer version");
  if (userInitiated) {
    env_.runModalAlert(Platform::AlertSpec{Platform::AlertStyle::Informational, "You're up to date!",
                                           "Zolmaren Screen " + env_.appVersion + " is the newest version.", "OK"});
  }
}

// Asks for the right at each call and stores nothing, so a window shows a change only after
// RefreshScreenRecordingPermissionStatusLabels has put the new text in.
std::string ZolmarenScreenAppDelegateImpl::ScreenRecordingPermissionStatusText() const {
  return env_.preflightScreenCapture() ? "Screen Recording: Enabled" : "Screen Recording: Not enabled";
}

std::string ZolmarenScreenAppDelegateImpl::AccessibilityPermissionStatusText() const {
  return env_.preflightPostEvent() ? "Remote Pointer Control: Enabled" : "Remote Pointer Control: Not enabled";
}

// Only a missing screen recording right opens the window. The pointer right is optional, so its
// absence is just logged.
void ZolmarenScreenAppDelegateImpl::CheckScreenRecordingPermissionStatusAtStartup() {
  const bool screen = env_.preflightScreenCapture();
  const bool accessibility = env_.preflightPostEvent();
  ZolmarenLog("[Zolmaren Screen][Permission] startup screen and system audio recording status=%@",
              screen ? "granted" : "missing");
  ZolmarenLog("[Zolmaren Screen][Permission] startup accessibility status=%@ purpose=iPad/Android-control optional=YES",
              accessibility ? "granted" : "missing");
  RefreshScreenRecordingPermissionStatusLabels();
  if (!screen) ShowScreenRecordingPermissionWindow();
}

// Returns whether the right is there now. With `prompt` set the window opens, but the result is
// still false, since the answer comes later through the window's button; the caller has to try
// again after that. Without `prompt` a missing right is only logged.
bool ZolmarenScreenAppDelegateImpl::EnsureScreenRecordingPermissionWithPrompt(bool prompt) {
  if (env_.preflightScreenCapture()) {
    ZolmarenLog("[Zolmaren Screen][Permission] screen and system audio recording access granted");
    RefreshScreenRecordingPermissionStatusLabels();
    return true;
  }
  ZolmarenLog("[Zolmaren Screen][Permission] screen and system audio recording access missing");
  RefreshScreenRecordingPermissionStatusLabels();
  if (prompt) ShowScreenRecordingPermissionWindow();
  return false;
}

// Brings whichever of the two windows exists in line with the current rights. The ids must match
// those given in ShowAbout and ShowScreenRecordingPermissionWindow. It runs after each grant or
// withdrawal and before either window is shown.
void ZolmarenScreenAppDelegateImpl::RefreshScreenRecordingPermissionStatusLabels() {
  const std::string screen = ScreenRecordingPermissionStatusText();
  if (aboutWindow_) {
    aboutWindow_->SetLabelText("screenRecordingStatus", screen);
    aboutWindow_->SetLabelText("accessibilityStatus", AccessibilityPermissionStatusText());
    // A granted right offers to withdraw it, a missing one to grant it.
    for (const bool accessibility : {false, true}) {
      const bool granted = accessibility ? env_.preflightPostEvent() : env_.preflightScreenCapture();
      const std::string title = granted ? "Turn Off" : "Allow";
      // Both buttons carry the same short title, so the accessible name adds the right: "Turn Off"
      // becomes "Turn Off Screen Recording" or "Turn Off Remote Pointer Control".
      aboutWindow_->SetButtonTitle(accessibility ? "accessibilityButton" : "screenRecordingButton", title,
                                   title + (accessibility ? " Remote Pointer Control" : " Screen Recording"));
    }
  }
  if (screenRecordingPermissionWindow_) {
    // The button says what it does now: below "Enabled" there is nothing
    // left to allow.
    screenRecordingPermissionWindow_->SetLabelText("status", screen);
    // No accessible name is given: this window has a single button, and its title is enough to
    // tell what it does.
    screenRecordingPermissionWindow_->SetButtonTitle("allowButton", ScreenRecordingPermissionButtonTitle(), "");
  }
}

// The machine has no permission pages of its own: the grant is the user's
// answer in our own window, kept in the user defaults.
void ZolmarenScreenAppDelegateImpl::GrantAccessRight(bool accessibility) {
  // In these methods true stands for the pointer right (EventPosting) and false for screen
  // recording.
  Platform::SetAccessGranted(accessibility ? Platform::AccessRight::EventPosting : Platform::AccessRight::ScreenRecording,
                             true);
  ZolmarenLog("[Zolmaren Screen][Permission] user granted right=%@",
              accessibility ? "accessibility" : "screen-recording");
  // Comes after the right is stored, so that the windows read the new state and not the old one.
  RefreshScreenRecordingPermissionStatusLabels();
}

// Takes back one right and refreshes the windows before a running share is touched. Only screen
// recording ends a share, and only one this computer sends; receiving needs no recording here and
// goes on.
void ZolmarenScreenAppDelegateImpl::WithdrawAccessRight(bool accessibility) {
  Platform::SetAccessGranted(accessibility ? Platform::AccessRight::EventPosting : Platform::AccessRight::ScreenRecording,
                             false);
  ZolmarenLog("[Zolmaren Screen][Permission] user withdrew right=%@",
              accessibility ? "accessibility" : "screen-recording");
  RefreshScreenRecordingPermissionStatusLabels();
  // The engine reads the pointer grant for every event a peer sends; a
  // screen being recorded for a peer stops with its right.
  if (!accessibility && shareManager_ && shareManager_->IsShareScreenSending()) {
    ZolmarenLog("[Zolmaren Screen][Permission] screen recording withdrawn while sharing; stopping the share");
    StopShareScreen();
  }
}

// The right as it stands at the click decides, not the title on the button, so a title that is out
// of date cannot lead to granting a right twice.
void ZolmarenScreenAppDelegateImpl::ToggleAccessRight(bool accessibility) {
  const bool granted = accessibility ? env_.preflightPostEvent() : env_.preflightScreenCapture();
  if (granted) {
    WithdrawAccessRight(accessibility);
  } else {
    GrantAccessRight(accessibility);
  }
}

// Tests the same right as AnswerScreenRecordingPermissionWindow, so title and action agree: "Allow
// Screen Recording" grants and closes, "Done" only closes.
std::string ZolmarenScreenAppDelegateImpl::ScreenRecordingPermissionButtonTitle() const {
  return env_.preflightScreenCapture() ? "Done" : "Allow Screen Recording";
}

// Allow grants the right and closes the window: what it asked for is done.
// Done (the right granted meanwhile, in About) only closes it.
void ZolmarenScreenAppDelegateImpl::AnswerScreenRecordingPermissionWindow() {
  if (!env_.preflightScreenCapture()) GrantAccessRight(false);
  if (screenRecordingPermissionWindow_) screenRecordingPermissionWindow_->Close();
}

// The window is built on the first call and used again afterwards. If makeWindow gives none, the
// member stays empty, nothing is shown and the next call tries again.
void ZolmarenScreenAppDelegateImpl::ShowScreenRecordingPermissionWindow() {
  if (!screenRecordingPermissionWindow_) {
    std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
    Platform::WindowSpec spec;
    spec.title = "Screen Recording Permission";
    spec.textWidth = 400;
    Platform::WindowSection heading =
        Section({Label("Screen Recording Required", 22, kSemibold, Colour::Label),
                 Label("Zolmaren Screen needs Screen Recording permission to capture this computer's display.", 13,
                       kRegular, Colour::Secondary)});
    heading.icon = true;
    heading.iconSize = 64;
    Platform::WindowSection status = Section(
        {Label(ScreenRecordingPermissionStatusText(), 14, kSemibold, Colour::Label, "status"),
         Label("Allow Zolmaren Screen to record the screen here; you can turn it off again in the About window "
               "at any time.",
               12.5, kRegular, Colour::Secondary)},
        {Button(
            ScreenRecordingPermissionButtonTitle(),
            [weak] {
              if (auto self = weak.lock()) self->AnswerScreenRecordingPermissionWindow();
            },
            "", "allowButton")});
    status.buttonsBelow = true;
    // The sections are copied here, so their icon and button settings have to be made above this
    // line.
    spec.sections = {heading, status};
    screenRecordingPermissionWindow_ = env_.makeWindow(spec);
  }
  // A window kept from an earlier call still shows the texts of that time, so they are renewed
  // before it appears.
  RefreshScreenRecordingPermissionStatusLabels();
  if (screenRecordingPermissionWindow_) screenRecordingPermissionWindow_->Show();
}

// Built once and kept, like the permission window. The version text and the presence of the
// Updates section are therefore fixed on the first opening; only the two rights are refreshed
// later.
void ZolmarenScreenAppDelegateImpl::ShowAbout() {
  if (!aboutWindow_) {
    std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
    // Makes a button action for one address. The address is captured by value, because the action
    // outlives this function.
    auto open = [weak](std::string uri) {
      return [weak, uri] {
        if (auto self = weak.lock()) self->env_.openURI(uri);
      };
    };
    Platform::WindowSpec spec;
    spec.title = "About Zolmaren Screen";
    spec.textWidth = 360;
    Platform::WindowSection name = Section(
        {Label("Zolmaren Screen", 26, kSemibold, Colour::Label),
         Label("Version " + env_.appVersion + " (" + env_.appBuild + ")", 14, kRegular, Colour::Secondary)},
        {Button("Zolmaren Website", open(kWebsitePage))});
    name.icon = true;
    name.iconSize = 80;
    name.buttonsBelow = true;
    Platform::WindowSection bugReport = Section({}, {Button("Bug Report...", [weak] {
                                                    if (auto self = weak.lock()) self->SendBugReport();
                                                  })});
    bugReport.centred = true;
    // Copies `name` and `bugReport`, so their settings must be complete by now. The order of the
    // list is the order of the sections, which the insertion further down relies on.
    spec.sections = {
        name,
        Section({Label(ScreenRecordingPermissionStatusText(), 15, kSemibold, Colour::Label, "screenRecordingStatus"),
                 Label("Zolmaren Screen asks for Screen Recording permission only when Extend Screen or Mirror Screen "
                       "needs to capture this computer's display.",
                       12.5, kRegular, Colour::Secondary)},
                {Button(
                    "Allow",
                    [weak] {
                      if (auto self = weak.lock()) self->ToggleAccessRight(false);
                    },
                    "Allow Screen Recording", "screenRecordingButton")}),
        Section({Label(AccessibilityPermissionStatusText(), 15, kSemibold, Colour::Label, "accessibilityStatus"),
                 Label("Optional for Extend Screen and Mirror Screen. Enable it only when another device needs to "
                       "control this computer's pointer and clicks.",
                       12.5, kRegular, Colour::Secondary)},
                {Button(
                    "Allow",
                    [weak] {
                      if (auto self = weak.lock()) self->ToggleAccessRight(true);
                    },
                    "Allow Remote Pointer Control", "accessibilityButton")}),
        Section({Label("Local Network / DNS-SD", 15, kSemibold, Colour::Label),
                 Label("Discovery uses the DNS-SD/mDNS service _zolmarenscreen._tcp.local, through the Avahi daemon, "
                       "to find nearby devices on the same local network. Without a running Avahi daemon no device "
                       "can be found.",
                       12.5, kRegular, Colour::Secondary)}),
        Section({Label("WebRTC Transport", 15, kSemibold, Colour::Label),
                 Label("The RTP/WebRTC video and pointer transport speaks standard WebRTC, built on libnice, OpenSSL, "
                       "libsrtp and usrsctp.",
                       12.5, kRegular, Colour::Secondary)},
                {Button("Project Page", open(kWebRtcProjectPage), "WebRTC Project Page")}),
        bugReport,
        Section({Label("Copyright Zolmaren. Zolmaren Screen extends or mirrors your screen to nearby devices.", 11.5,
                       kRegular, Colour::Tertiary)}),
    };
    // A build without an update feed never looks for updates.
    if (updaterController_ && !updaterController_->FeedURL().empty()) {
      Platform::WindowSection updates = Section(
          {Label("Updates", 15, kSemibold, Colour::Label),
           Label("Zolmaren Screen looks for new versions on its web site and tells you when one is available; it "
                 "never installs anything by itself.",
                 12.5, kRegular, Colour::Secondary)},
          {Button(
              "Check Now",
              [weak] {
                if (auto self = weak.lock()) self->CheckForUpdates();
              },
              "Check for Updates Now")});
      // The list has seven sections, the last two being the bug report and the footer. end() - 2
      // points at index 5, the bug report, so the new section takes index 5 and those two move
      // down to 6 and 7. Another section added at the end would need a larger offset.
      spec.sections.insert(spec.sections.end() - 2, std::move(updates));  // before the bug report and footer
    }
    aboutWindow_ = env_.makeWindow(spec);
  }
  // Also replaces the "Allow" titles the two buttons were built with, which would be wrong for a
  // right that is already granted.
  RefreshScreenRecordingPermissionStatusLabels();
  if (aboutWindow_) aboutWindow_->Show();
}

// Gathers the log files, writes a draft and tries the mail composer with the files attached. If
// there is no composer, or it does not open, a mailto link carries the subject and body only.
// Trouble reading the log folder does not stop the report; it ends up in the log line of that
// second way.
void ZolmarenScreenAppDelegateImpl::SendBugReport() {
  ZolmarenLog("[Zolmaren Screen][BugReport] email composition requested");
  std::vector<std::filesystem::path> files;
  std::string listingError;
  // Without a log folder the list stays empty and no error is noted.
  if (const auto folder = env_.logDirectory()) {
    std::error_code error;
    std::filesystem::directory_iterator it(*folder, error);
    if (error) {
      listingError = error.message();
    } else {
      // The error_code form of increment does not throw; on an error it turns the iterator into
      // the end iterator, so the loop stops and the files found so far are kept.
      for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // With position 0, rfind compares only at the start of the name, which makes it a "starts
        // with" test.
        const bool prefix = name.rfind("ZolmarenScreen-", 0) == 0;
        // The length is checked first because size() - 4 is unsigned: for "abc" it would wrap to a
        // huge position and compare would throw. "ZolmarenScreen-1.log" passes both tests,
        // "ZolmarenScreen-1.log.gz" fails this one.
        const bool suffix = name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0;
        if (prefix && suffix) files.push_back(it->path());
      }
      // Tells a listing that broke off from one that simply reached its end, as both leave the
      // loop the same way.
      if (error) listingError = error.message();
    }
  }
  // A directory is listed in no set order, so the files are sorted by name, highest first:
  // "ZolmarenScreen-b.log" comes before "ZolmarenScreen-a.log".
  std::sort(files.begin(), files.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.filename().string() > b.filename().string();
  });
  const std::string subject = "Zolmaren Screen Bug Report - " + env_.appVersion + " (" + env_.appBuild + ")";
  std::string body = "Please describe the problem here.\n\nZolmaren Screen Version " + env_.appVersion + " (" +
                     env_.appBuild + ")\n";
  body += files.empty() ? "No log files were found." : "Attached log files: " + std::to_string(files.size());

  if (env_.canComposeEmail()) {
    Platform::EmailDraft draft{kSupportEmailAddress, subject, body, files};
    // Returns only when the composer really opened. If it did not, control falls through to the
    // mailto link, so the user still gets a way to write.
    if (env_.composeEmail(draft)) {
      ZolmarenLog("[Zolmaren Screen][BugReport] email composer opened attachments=%zu", files.size());
      return;
    }
  }
  const bool opened = env_.openURI(Platform::MailtoURI(kSupportEmailAddress, subject, body));
  ZolmarenLog("[Zolmaren Screen][BugReport] email fallback opened=%@ attachments=0 logReadError=%@", opened,
              listingError.empty() ? std::string("none") : listingError);
}

}  // namespace ZolmarenScreen::App
