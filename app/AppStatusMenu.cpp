// The status item, its icon and its menu: the fixed items, the device rows
// (rebuilt only while the menu is closed) and the two persisted switches.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "app/ZolmarenScreenAppDelegateImpl.h"
#include "log/ZolmarenLog.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace ZolmarenScreen::App {

namespace {

// Both sides of the square icon. The strokes in StatusIconStrokes are plain numbers laid out on
// this 18-point square, so changing this value alone leaves them at their old size and place.
constexpr int kIconPoints = 18;

// Needs a format with exactly one %zu, to match the size_t. A longer result is cut at 127
// characters and still ends with a null.
std::string Format(const char* format, size_t count) {
  char text[128];
  std::snprintf(text, sizeof text, format, count);
  return text;
}

}  // namespace

std::string MenuLabelName(std::string_view name) { return IsolatedPeerText(name); }

const char* StatusIconStateName(StatusIconState state) {
  switch (state) {
    case StatusIconState::NoDevices: return "No Devices";
    case StatusIconState::DevicesAvailable: return "Devices Available";
    case StatusIconState::Connected: return "Connected";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler that checks
  // switches over enums can warn when a new state lacks its name.
  return "Unknown";
}

const char* StatusIconName(StatusIconState state) {
  switch (state) {
    case StatusIconState::NoDevices: return "zolmaren-screen-no-devices";
    case StatusIconState::DevicesAvailable: return "zolmaren-screen-devices-available";
    case StatusIconState::Connected: return "zolmaren-screen-connected";
  }
  return "";
}

std::vector<Platform::IconStroke> StatusIconStrokes() {
  using Shape = Platform::IconStroke::Shape;
  // The strokes centre on x = 9, half of kIconPoints: the screen runs from 2 to 2 + 14 = 16, the
  // base from 6.5 to 11.5. The stand and the base lie at smaller y than the screen, so y grows
  // upwards: the stand leaves the screen's lower edge at 3.5 and meets the base at 1.8.
  std::vector<Platform::IconStroke> strokes(3);
  // The screen.
  strokes[0].shape = Shape::RoundedRect;
  strokes[0].x = 2;
  strokes[0].y = 3.5;
  strokes[0].width = 14;
  strokes[0].height = 10;
  strokes[0].radius = 2;
  strokes[0].lineWidth = 1.7;
  // The stand.
  strokes[1].shape = Shape::Line;
  strokes[1].x = 9;
  strokes[1].y = 3.5;
  strokes[1].x2 = 9;
  strokes[1].y2 = 1.8;
  strokes[1].lineWidth = 1.5;
  // The base.
  strokes[2].shape = Shape::Line;
  strokes[2].x = 6.5;
  strokes[2].y = 1.8;
  strokes[2].x2 = 11.5;
  strokes[2].y2 = 1.8;
  strokes[2].lineWidth = 1.5;
  return strokes;
}

Platform::IconImage ZolmarenScreenAppDelegateImpl::StatusImageForState(StatusIconState state) const {
  Platform::IconColour colour;
  // Points at the local colour, so it holds only for the length of this call. A state outside the
  // three cases passes null instead of a colour.
  const Platform::IconColour* chosen = &colour;
  switch (state) {
    case StatusIconState::NoDevices: colour = {0.55, 0.55, 0.55, 1.0}; break;
    case StatusIconState::DevicesAvailable: colour = {1.0, 1.0, 1.0, 1.0}; break;
    case StatusIconState::Connected: colour = {0.20, 0.78, 0.35, 1.0}; break;  // the desktop's usual green
    default: chosen = nullptr; break;
  }
  return Platform::DrawIconStrokes(kIconPoints, kIconPoints, 2.0, chosen, StatusIconStrokes());
}

// The handlers hold a weak pointer: this object keeps the status item, and a strong one could keep
// the object alive through its own member. weak_from_this works only once a shared_ptr owns the
// object; called from a constructor it would be empty and no handler would act.
void ZolmarenScreenAppDelegateImpl::BuildStatusItem() {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::StatusItemHandlers handlers;
  handlers.activated = [weak](int tag) {
    if (auto self = weak.lock()) self->MenuItemChosen(tag);
  };
  handlers.menuWillOpen = [weak] {
    if (auto self = weak.lock()) self->MenuWillOpen();
  };
  handlers.menuDidClose = [weak] {
    if (auto self = weak.lock()) self->MenuDidClose();
  };
  statusItem_ = env_.makeStatusItem(std::move(handlers));
  // Without a tray the application goes on, because PublishMenu and UpdateStatusIcon check
  // statusItem_ before using it. The flag keeps the log to one line if this runs again.
  if (!statusItem_) {
    if (!statusItemMissingLogged_) {
      ZolmarenLog("[Zolmaren Screen][UI] no tray on this desktop; running without a status item");
      statusItemMissingLogged_ = true;
    }
    return;
  }
  statusItem_->SetImage(StatusImageForState(StatusIconState::NoDevices), StatusIconName(StatusIconState::NoDevices));
  statusItem_->SetToolTip("Zolmaren Screen");
  iconShown_ = false;  // the first update sets its state's image and tooltip
  ZolmarenLog("[Zolmaren Screen][UI] status item built kind=%@", statusItem_->Kind());
}

// Runs after BuildStatusItem, since publishing does nothing without a status item. The starting
// texts go out first, so the tray has a complete menu at once; the rebuild then replaces header
// and rows with what the devices and the share state give.
void ZolmarenScreenAppDelegateImpl::BuildMenu() {
  statusLine_ = "Network stopped";
  deviceHeader_ = "No devices found";
  deviceRows_.clear();
  rowActions_.clear();
  stopShareScreenEnabled_ = false;
  PublishMenu();
  RebuildDeviceMenuItems();
}

// Builds the whole menu from the stored members and changes none of them. What the tray holds is
// therefore a snapshot: a changed member shows only after the next PublishMenu. The status line
// and the device header are disabled items that serve as text.
std::vector<Platform::StatusMenuEntry> ZolmarenScreenAppDelegateImpl::MenuEntries() const {
  std::vector<Platform::StatusMenuEntry> entries;
  auto item = [](std::string title, bool enabled, int tag) {
    Platform::StatusMenuEntry entry;
    entry.title = std::move(title);
    entry.enabled = enabled;
    entry.tag = tag;
    return entry;
  };
  Platform::StatusMenuEntry separator;
  separator.separator = true;
  entries.push_back(item(statusLine_, false, kTagNone));
  entries.push_back(separator);
  entries.push_back(item(deviceHeader_, false, kTagNone));
  entries.insert(entries.end(), deviceRows_.begin(), deviceRows_.end());
  entries.push_back(separator);
  // The enabled state was worked out by the last RebuildDeviceMenuItems, not here, so a share that
  // starts or stops needs a rebuild before this item follows.
  entries.push_back(item("Stop Share Screen", stopShareScreenEnabled_, kTagStopShareScreen));
  auto videoInfo = item("Show Stream Statistics", true, kTagToggleVideoInfo);
  videoInfo.checkable = true;
  videoInfo.checked = showVideoInfoEnabled_;
  entries.push_back(videoInfo);
  auto priority = item("Prioritize Performance", true, kTagTogglePerformancePriority);
  priority.checkable = true;
  priority.checked = performancePriorityEnabled_;
  priority.toolTip =
      "Uses the most efficient color format for new video negotiations. Changes apply to the next "
      "screen-sharing session.";
  entries.push_back(priority);
  // A build without an update feed has nothing to check.
  if (updaterController_ && !updaterController_->FeedURL().empty()) {
    entries.push_back(item("Check for Updates...", true, kTagCheckForUpdates));
  }
  entries.push_back(item("About", true, kTagAbout));
  auto quit = item("Quit", true, kTagQuit);
  quit.keyEquivalent = "q";
  entries.push_back(quit);
  return entries;
}

void ZolmarenScreenAppDelegateImpl::PublishMenu() {
  if (statusItem_) statusItem_->SetMenu(MenuEntries());
}

// While the menu is open only the member changes. The text reaches the tray when MenuDidClose
// publishes, directly or through a pending rebuild.
void ZolmarenScreenAppDelegateImpl::SetStatusLine(const std::string& text) {
  statusLine_ = text;
  // The status line is its own item: it changes even while the menu is open.
  if (!menuTracking_) PublishMenu();
}

// Works out the state afresh each time. A running share service, or a manager that sends or
// receives, gives Connected even when no device is on offer; otherwise one offered device is
// enough for DevicesAvailable.
void ZolmarenScreenAppDelegateImpl::UpdateStatusIcon() {
  const double now = SecondsSinceReferenceDate();
  size_t offered = 0;
  for (const auto& [id, record] : devices_) offered += IsOffered(record, now) ? 1 : 0;
  StatusIconState state = StatusIconState::NoDevices;
  if (shareScreenServiceRunning_ ||
      (shareManager_ && (shareManager_->IsShareScreenSending() || shareManager_->IsShareScreenReceiving()))) {
    state = StatusIconState::Connected;
  } else if (offered != 0) {
    state = StatusIconState::DevicesAvailable;
  }
  static const char* const kToolTips[] = {"Zolmaren Screen: no devices found", "Zolmaren Screen: devices available",
                                          "Zolmaren Screen: connected"};
  // The tray redraws (and a panel reads the image again) only on a change.
  const bool changed = state != iconState_ || !iconShown_;
  iconState_ = state;
  // The state's numeric value is the index, so the texts must stay in the order of the
  // enumerators, and a new state needs a text here too.
  iconToolTip_ = kToolTips[static_cast<int>(state)];
  // iconShown_ turns true only when an image was really set. Without a status item it stays as it
  // was, so a state worked out meanwhile is not taken for one already shown.
  if (statusItem_ && changed) {
    statusItem_->SetImage(StatusImageForState(state), StatusIconName(state));
    statusItem_->SetToolTip(iconToolTip_);
    iconShown_ = true;
  }
  ZolmarenLog("[Zolmaren Screen][UI] update icon state=%@ reachable=%zu tracked=%zu", StatusIconStateName(state),
              offered, devices_.size());
}

// Turns devices_ and the share state into the header, the rows, their actions and the Stop item,
// then publishes them. The first case that holds sets the header: mirror pending, starting,
// active, nothing offered, devices offered. Rows are made only in the last case, so the menu
// offers no second start while a share is starting or active.
void ZolmarenScreenAppDelegateImpl::RebuildDeviceMenuItems() {
  // The flag makes MenuDidClose run the rebuild later. The icon is not part of the open menu, so
  // it is brought up to date at once.
  if (menuTracking_) {
    pendingMenuRebuild_ = true;
    UpdateStatusIcon();
    ZolmarenLog("[Zolmaren Screen][UI] defer device list rebuild while menu is open");
    return;
  }
  deviceRows_.clear();
  rowActions_.clear();
  std::unordered_map<std::string, int> listedTags;
  const bool shareActive =
      shareManager_ && (shareManager_->IsShareScreenSending() || shareManager_->IsShareScreenReceiving());
  const bool mirrorPending = shareManager_ && shareManager_->IsMirrorScreenStartPending();
  // A share started here that neither runs nor failed yet, or whose sender
  // runs while the other device does not show it yet (its user may still be
  // asked there): the user sees it is on its way, and no second start is
  // offered meanwhile.
  const bool starting = (!shareActive && shareScreenServiceRunning_ && !shareStreamReported_) ||
                        (shareAwaitingViewer_ && shareScreenServiceRunning_);
  // One reading of the clock for the whole list, so that every record is judged at the same
  // moment.
  const double now = SecondsSinceReferenceDate();
  std::vector<DeviceRecord> offered;
  for (const auto& [id, record] : devices_) {
    if (IsOffered(record, now)) offered.push_back(record);
  }
  if (mirrorPending) {
    deviceHeader_ = mirrorScreenStartState_ == MirrorScreenStartState::Accepted ? "Mirror request accepted; starting..."
                                                                                : "Starting mirror screen...";
  } else if (starting) {
    deviceHeader_ =
        shareAwaitingViewer_ && shareStartIsMirror_ ? "Starting mirror screen..." : "Starting share screen...";
  } else if (shareActive) {
    deviceHeader_ = "Share screen active";
  } else if (offered.empty()) {
    // Sleep and lid are tested before the discovery states, so a network paused for power is not
    // reported as "No devices found".
    if (networkPausedForPower_ || IsSleepOrLidBlockingNetwork()) {
      deviceHeader_ = lidClosed_ ? "Discovery paused (lid closed)" : "Discovery paused (sleep)";
    } else {
      deviceHeader_ = !discoveryEnabled_             ? "Discovery paused"
                      : dnsSdUnavailableError_.empty() ? "No devices found"
                                                       : "Discovery unavailable: Avahi (" + dnsSdUnavailableError_ + ")";
    }
  } else {
    // Devices still on offer stay listed while discovery is off: three of them then give
    // "Discovery paused (3)".
    deviceHeader_ = Format(discoveryEnabled_ ? "Found devices (%zu)" : "Discovery paused (%zu)", offered.size());
    // Byte order of the UTF-8 names; a prefix sorts first.
    std::stable_sort(offered.begin(), offered.end(),
                     [](const DeviceRecord& a, const DeviceRecord& b) { return a.name < b.name; });
    for (const DeviceRecord& record : offered) {
      Platform::StatusMenuEntry extend;
      const std::string label = MenuLabelName(record.name);
      extend.title = "Extend Screen to " + label;
      // This parent row gets a tag but no entry in rowActions_, so choosing it does nothing. The
      // actions belong to the two rows of its submenu.
      extend.tag = DeviceRowTag("extend", record.id, listedTags);
      // 1 stands for right and 2 for left. The number passes unchanged through RowAction to
      // ShareScreenToDevice.
      for (int placement : {1, 2}) {
        Platform::StatusMenuEntry place;
        place.title = placement == 1 ? "Place Virtual Display on Right" : "Place Virtual Display on Left";
        place.tag = DeviceRowTag(placement == 1 ? "right" : "left", record.id, listedTags);
        rowActions_[place.tag] = RowAction{record.id, placement, false};
        extend.submenu.push_back(place);
      }
      deviceRows_.push_back(extend);
      // Other osType values get the extend row alone. Within the range, a device with id "ab" uses
      // four tag keys: extend:ab, right:ab, left:ab and mirror:ab.
      if (record.osType >= 1 && record.osType <= 4) {
        Platform::StatusMenuEntry mirror;
        mirror.title = "Mirror Screen to " + label;
        mirror.tag = DeviceRowTag("mirror", record.id, listedTags);
        // The placement of a mirror row is not used: MenuItemChosen passes on only the device id.
        rowActions_[mirror.tag] = RowAction{record.id, 1, true};
        deviceRows_.push_back(mirror);
      }
    }
  }
  // Replaced only after the loop, because DeviceRowTag still looks up the old tags there. When no
  // rows were made the new map is empty, so all tags are dropped and the next list draws fresh
  // numbers.
  rowTags_ = std::move(listedTags);  // a device that leaves the list gives up its tags
  // Whatever the application believes runs or is starting can be stopped.
  stopShareScreenEnabled_ = mirrorPending || shareActive || shareScreenServiceRunning_;
  // The count and the time feed ScheduleDeviceMenuRebuild. A rebuild deferred by an open menu
  // returns before this point and so starts no new interval.
  ++menuRebuildCount_;
  lastMenuRebuild_ = Platform::MonotonicNow();
  PublishMenu();
  ZolmarenLog("[Zolmaren Screen][UI] rebuild device list reachable=%zu tracked=%zu shareActive=%@ mirrorPending=%@",
              offered.size(), devices_.size(), shareActive, mirrorPending);
  UpdateStatusIcon();
}

// Keeps a row's tag the same from one rebuild to the next: a key in rowTags_ keeps its number, a
// new one takes the next. A click on a slightly older menu thus still reaches the device it named.
// The caller's map collects the keys now in use.
int ZolmarenScreenAppDelegateImpl::DeviceRowTag(const std::string& action, const std::string& deviceId,
                                                std::unordered_map<std::string, int>& listed) {
  std::string key = action + ":" + deviceId;
  const auto found = rowTags_.find(key);
  const int tag = found != rowTags_.end() ? found->second : nextRowTag_++;
  listed.emplace(std::move(key), tag);
  return tag;
}

// Limits how often device changes rebuild the menu. With an interval of 1 s and the last rebuild
// at 10.0, a call at 10.3 sets a timer for 0.7 s, and further calls before it fires return at
// once. The first rebuild does not wait, as there is no earlier time to measure from.
void ZolmarenScreenAppDelegateImpl::ScheduleDeviceMenuRebuild() {
  if (menuRebuildScheduled_) return;  // the scheduled rebuild reads the newest devices
  const Platform::MonotonicTime now = Platform::MonotonicNow();
  const Platform::MonotonicTime due = lastMenuRebuild_ + env_.menuPublicationInterval;
  if (menuRebuildCount_ == 0 || now >= due) {
    RebuildDeviceMenuItems();
    return;
  }
  menuRebuildScheduled_ = true;
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueueAfter(due - now, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the rebuild, so that a later device change can schedule again.
    self->menuRebuildScheduled_ = false;
    if (!self->terminating_) self->RebuildDeviceMenuItems();
  });
}

// From here on SetStatusLine, the two switches and the device rebuild hold back new menus until
// MenuDidClose.
void ZolmarenScreenAppDelegateImpl::MenuWillOpen() { menuTracking_ = true; }

void ZolmarenScreenAppDelegateImpl::MenuDidClose() {
  // Must come first: with the flag still set, RebuildDeviceMenuItems would defer itself again and
  // the rows would stay old.
  menuTracking_ = false;
  if (pendingMenuRebuild_) {
    pendingMenuRebuild_ = false;
    RebuildDeviceMenuItems();
  } else {
    PublishMenu();  // a status line written while open
  }
}

// Fixed tags are matched before the device rows, so the numbers from nextRowTag_ must stay clear
// of the kTag values; a row sharing one would trigger the fixed item instead.
void ZolmarenScreenAppDelegateImpl::MenuItemChosen(int tag) {
  switch (tag) {
    case kTagStopShareScreen: StopShareScreen(); return;
    case kTagToggleVideoInfo: ToggleVideoInfo(); return;
    case kTagTogglePerformancePriority: TogglePerformancePriority(); return;
    case kTagCheckForUpdates: CheckForUpdates(); return;
    case kTagAbout: ShowAbout(); return;
    case kTagQuit: Quit(); return;
    default: break;
  }
  const auto found = rowActions_.find(tag);
  if (found == rowActions_.end()) return;  // a row of a menu that has changed since
  // A copy, because a rebuild during the call below would clear rowActions_ and leave a reference
  // dangling.
  const RowAction action = found->second;
  if (action.mirror) {
    MirrorScreenToDevice(action.deviceId);
  } else {
    ShareScreenToDevice(action.deviceId, action.placement);
  }
}

// The new value is saved and kept for the menu even without a share manager; an existing one is
// told at once. If the menu is open, the check mark follows when it closes.
void ZolmarenScreenAppDelegateImpl::ToggleVideoInfo() {
  showVideoInfoEnabled_ = !showVideoInfoEnabled_;
  defaults_->SetBool(kShowVideoInfoKey, showVideoInfoEnabled_);
  if (shareManager_) shareManager_->SetVideoInfoEnabled(showVideoInfoEnabled_);
  if (!menuTracking_) PublishMenu();
  ZolmarenLog("[Zolmaren Screen][UI] show video info enabled=%@", showVideoInfoEnabled_);
}

void ZolmarenScreenAppDelegateImpl::TogglePerformancePriority() {
  performancePriorityEnabled_ = !performancePriorityEnabled_;
  defaults_->SetBool(kPerformancePriorityKey, performancePriorityEnabled_);
  if (shareManager_) shareManager_->SetPerformancePriorityEnabled(performancePriorityEnabled_);
  if (!menuTracking_) PublishMenu();
  ZolmarenLog("[Zolmaren Screen][UI] performance priority enabled=%@ maximumChroma=%s appliesTo=next-negotiation",
              performancePriorityEnabled_, performancePriorityEnabled_ ? "4:2:0" : "4:4:4");
}

// Only asks the environment to end the application; nothing is torn down here.
void ZolmarenScreenAppDelegateImpl::Quit() {
  ZolmarenLog("[Zolmaren Screen][App] quit requested");
  env_.requestTermination();
}

}  // namespace ZolmarenScreen::App
