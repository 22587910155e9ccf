#pragma once
// The delegate's state and machinery, shared by its source files: launch and
// terminate (AppLifecycle.cpp), gating (AppGating.cpp), devices and share
// control with the listener adapters (AppShareControl.cpp), the status item
// and its menu (AppStatusMenu.cpp), and the windows, alerts, update
// postponing and bug report (AppWindows.cpp). Everything runs on the main
// thread unless a method says otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/AppEnvironment.h"
#include "app/ZolmarenScreenAppDelegate.h"
#include "network/BonjourDiscoveryTypes.h"
#include "platform/Clock.h"

namespace ZolmarenScreen::Platform {
class UserDefaults;
}

namespace ZolmarenScreen::App {

inline constexpr const char* kShowVideoInfoKey = "ZolmarenScreenShowVideoInfo";
inline constexpr const char* kPerformancePriorityKey = "ZolmarenScreenPerformancePriority";
inline constexpr const char* kInstanceIdKey = "ZolmarenScreenInstanceId";
inline constexpr const char* kReleaseNoticeVersionKey = "ZolmarenScreenReleaseNoticeVersion";
inline constexpr const char* kReleaseNoticeVersion = "3.2.0";
inline constexpr double kShareCooldownSeconds = 10.0;

// The delegate's copy of one discovered device.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::string serviceName;
  std::vector<NetworkEndpoint> candidates;
  NetworkEndpoint activeEndpoint;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t osType = 0;
  double cooldownUntil = 0;  // seconds since 1 January 2001
  std::string cooldownReason;
  bool reachable = false;
};

enum class StatusIconState : int { NoDevices = 0, DevicesAvailable = 1, Connected = 2 };

// Menu tags of the fixed items; device rows count from kDeviceRowTagBase.
enum MenuTag : int {
  kTagNone = 0,
  kTagStopShareScreen = 1,
  kTagToggleVideoInfo = 2,
  kTagTogglePerformancePriority = 3,
  kTagCheckForUpdates = 4,
  kTagAbout = 5,
  kTagQuit = 6,
  kDeviceRowTagBase = 1000,
};

// Instance-id rules.
bool IsValidInstanceId(const std::string& text);
std::string GenerateInstanceId(uint32_t seed);

// Endpoint helpers.
std::string EndpointDescription(const NetworkEndpoint& endpoint);
std::string EndpointListDescription(const std::vector<NetworkEndpoint>& endpoints);
std::string StripScopeSuffix(const std::string& address);
bool EndpointMatchesForCooldown(const NetworkEndpoint& a, const NetworkEndpoint& b);
NetworkEndpoint ToNetworkEndpoint(const Network::BonjourDiscoveryEndpoint& endpoint);

// The engine's bitrate rule.
uint32_t ShareBitrate(uint32_t width, uint32_t height, uint32_t bitrateCap);

// A peer's name as a menu row shows it: control characters, line breaks and
// bidirectional controls as visible escapes ("\n", "\x1B", "\u202E"), bytes
// that are not UTF-8 as "\xNN", and the whole between FIRST STRONG ISOLATE
// and POP DIRECTIONAL ISOLATE, so that the name cannot reorder the row.
std::string MenuLabelName(std::string_view name);

const char* NetworkPathStatusName(uint32_t status);
const char* StatusIconStateName(StatusIconState state);
// The state's icon in the icon theme (app/desktop/zolmaren-screen-*.svg, drawn
// like StatusIconStrokes).
const char* StatusIconName(StatusIconState state);
std::vector<Platform::IconStroke> StatusIconStrokes();

class ZolmarenScreenAppDelegateImpl : public std::enable_shared_from_this<ZolmarenScreenAppDelegateImpl> {
 public:
  explicit ZolmarenScreenAppDelegateImpl(AppEnvironment environment);
  ~ZolmarenScreenAppDelegateImpl();

  // ---- lifecycle (AppLifecycle.cpp)
  void ApplicationDidFinishLaunching();
  void ApplicationWillTerminate();
  void ShowReleaseNoticeIfNeeded();
  void EnsureLaunchAtLoginEnabled();
  void LoadInstanceId();
  void LoadDeviceName();

  // ---- gating (AppGating.cpp)
  void StartAppPowerObserver();
  void StopAppPowerObserver();
  void HandlePowerEvent(Platform::SystemPowerEvent event);
  bool IsLidClosedNow();
  bool IsSleepOrLidBlockingNetwork() const;
  void UpdateLidStateForReason(const std::string& reason);
  void EvaluateLidStateForReason(const std::string& reason);
  void PauseNetworkForPowerReason(const std::string& reason);
  void ResumeNetworkAfterPowerIfAllowedForReason(const std::string& reason);
  void InitializeNetworkIfAllowedForReason(const std::string& reason);
  void StartNetworkPathObserver();
  void StopNetworkPathObserver();
  void HandleNetworkPathChanged(Platform::NetworkPathStatus status, bool usesWiFi, bool usesWired);
  void HandleNetworkStatus(NetworkStatus status, const std::string& message);  // any thread
  void StartDiscovery();
  void StopDiscovery();
  void RefreshBonjourDiscoveryForReason(const std::string& reason, bool force);
  void RefreshNow();
  void UpdateBonjourServiceTXTRecord();
  NetworkStartupConfig MakeNetworkStartupConfig() const;
  Network::BonjourDiscoveryConfig MakeBonjourDiscoveryConfig() const;

  // ---- devices and share control (AppShareControl.cpp)
  void HandleBonjourDevicesChanged(std::vector<Network::BonjourDiscoveryDevice> devices);  // any thread
  // Tells the share manager the devices discovery lists: each one's menu
  // label and addresses.
  void PublishKnownDevices();
  // Hands the share manager the Extend size of each reachable device that
  // was not reachable at that size in `previous`.
  void PrepareExtendCapabilities(const std::unordered_map<std::string, DeviceRecord>& previous);
  void HandleDnsSdAvailabilityChanged(bool available, const std::string& error);           // any thread
  void ShareScreenToDevice(const std::string& deviceId, int placement);
  void MirrorScreenToDevice(const std::string& deviceId);
  // Whether the device picked for a share ("" for Extend, "mirror " for
  // Mirror) is out of cooldown and reachable; else logs why and rebuilds the menu.
  bool SelectedDeviceCanShare(const DeviceRecord& record, const char* kind);
  // Shows the share as starting and starts it; FinishShareStart takes the result.
  void BeginShareStart(const DeviceRecord& target, bool mirror, const ShareScreenConfig& config);
  void FinishShareStart(uint64_t start, const DeviceRecord& target, bool mirror, bool started,
                        ShareStartFailure failure);
  void StopShareScreen();
  void HandleShareScreenPeerConnected(const NetworkEndpoint& endpoint);     // any thread
  void HandleShareScreenPeerDisconnected(const NetworkEndpoint& endpoint);  // any thread
  void HandleShareScreenEnded(ShareEndReason reason);                      // any thread
  void HandleShareScreenServiceChanged(bool active);                        // any thread
  void HandleShareScreenStreamShown();                                      // any thread
  void HandleMirrorScreenStartStateChanged(MirrorScreenStartState state, const NetworkEndpoint& endpoint);  // any thread
  void HandleShareScreenStartFailed(ShareStartFailure reason, const NetworkEndpoint& peer);                 // any thread
  void CooldownActiveShareDeviceForReason(const std::string& reason, const NetworkEndpoint& endpoint);
  void ShowEncoderUnsupportedAlert();
  ShareScreenConfig MakeExtendConfig(const DeviceRecord& record, int placement) const;
  ShareScreenConfig MakeMirrorConfig(const DeviceRecord& record);
  bool IsOffered(const DeviceRecord& record, double now) const;
  const DeviceRecord* FindRecordByEndpoint(const NetworkEndpoint& endpoint) const;
  // The name a notice about this connection gives its device: the share's
  // device as it was named when the share started, else the listed device
  // at that address, else the address.
  std::string ShareNoticeDeviceName(const NetworkEndpoint& peer) const;
  void ClearActiveShareDevice();
  bool HasActiveShareOnEngine() const;
  // A share started here (or reported running) whose sender does not run:
  // the negotiation is still on, or it ended without the engine saying so.
  bool ShareStartPending() const { return shareScreenServiceRunning_ && !HasActiveShareOnEngine(); }
  // Discovery stays off while a share streams, and after the engine ended a
  // share that streamed until its end is reported here (the report puts the
  // peer in cooldown, which a restarted discovery would forget).
  bool ShareHoldsDiscoveryOff() const {
    return shareScreenServiceRunning_ && (shareStreamReported_ || HasActiveShareOnEngine());
  }
  void EndShareWithoutService();

  // ---- status item and menu (AppStatusMenu.cpp)
  void BuildStatusItem();
  void BuildMenu();
  void RebuildDeviceMenuItems();
  // A rebuild for a device change: at once, or once the publication interval
  // since the last rebuild has passed (changes meanwhile share it).
  void ScheduleDeviceMenuRebuild();
  // The tag of a device's row (kept from the last rebuild), entered in `listed`.
  int DeviceRowTag(const std::string& action, const std::string& deviceId, std::unordered_map<std::string, int>& listed);
  void UpdateStatusIcon();
  void MenuWillOpen();
  void MenuDidClose();
  void MenuItemChosen(int tag);
  void ToggleVideoInfo();
  void TogglePerformancePriority();
  void Quit();
  void SetStatusLine(const std::string& text);
  std::vector<Platform::StatusMenuEntry> MenuEntries() const;
  void PublishMenu();
  Platform::IconImage StatusImageForState(StatusIconState state) const;

  // ---- windows, alerts, update, bug report (AppWindows.cpp)
  bool HasActiveShareScreen() const;
  bool ShouldPostponeRelaunchForUpdate(std::function<void()> resume);
  void FinishPendingUpdateInstallIfPossible();
  void CheckScreenRecordingPermissionStatusAtStartup();
  bool EnsureScreenRecordingPermissionWithPrompt(bool prompt);
  void RefreshScreenRecordingPermissionStatusLabels();
  void ShowScreenRecordingPermissionWindow();
  // The permission window's one button: "Allow Screen Recording" grants the
  // right, "Done" (once granted) only closes the window; both close it.
  void AnswerScreenRecordingPermissionWindow();
  std::string ScreenRecordingPermissionButtonTitle() const;
  void ShowAbout();
  void CheckForUpdates();
  void SendBugReport();
  void GrantAccessRight(bool accessibility);
  // The user's "Turn Off": the right is withdrawn at once; a share that
  // records this screen stops with the screen-recording right.
  void WithdrawAccessRight(bool accessibility);
  // The About window's button of a right: withdraws it when granted, else grants it.
  void ToggleAccessRight(bool accessibility);
  std::string ScreenRecordingPermissionStatusText() const;
  std::string AccessibilityPermissionStatusText() const;
  // A share that could not start, or that ended without the user's Stop:
  // one desktop notification naming the device of the peer's connection and
  // the reason, and a log line. Once per share: the next one that starts may
  // be told about again.
  void NotifyShareEnded(const NetworkEndpoint& peer, bool started, const std::string& reason);
  void HandleUpdateCheckFinished(const std::optional<Platform::UpdateOffer>& offer, const std::string& error,
                                 bool userInitiated);

  // ---- state (main thread)
  AppEnvironment env_;
  Platform::UserDefaults* defaults_ = nullptr;

  std::unique_ptr<Platform::StatusItem> statusItem_;
  bool statusItemMissingLogged_ = false;
  std::string statusLine_ = "Network stopped";
  std::string deviceHeader_ = "No devices found";
  std::vector<Platform::StatusMenuEntry> deviceRows_;
  struct RowAction {
    std::string deviceId;
    int placement = 1;
    bool mirror = false;
  };
  // A device's rows keep their tags while it is listed, so the menu updates
  // only the rows that changed. Keys: "action:id" with the actions "extend",
  // "right", "left" and "mirror".
  std::unordered_map<std::string, int> rowTags_;
  std::unordered_map<int, RowAction> rowActions_;
  int nextRowTag_ = kDeviceRowTagBase;
  bool stopShareScreenEnabled_ = false;
  StatusIconState iconState_ = StatusIconState::NoDevices;
  bool iconShown_ = false;  // the item shows iconState_'s image
  std::string iconToolTip_ = "Zolmaren Screen";
  size_t menuRebuildCount_ = 0;  // applied rebuilds, for tests
  Platform::MonotonicTime lastMenuRebuild_{};
  bool menuRebuildScheduled_ = false;

  std::unique_ptr<Platform::FixedWindow> aboutWindow_;
  std::unique_ptr<Platform::FixedWindow> screenRecordingPermissionWindow_;
  std::unique_ptr<Platform::UpdateChecker> updaterController_;
  std::unique_ptr<UsageReporting> usageReporting_;
  std::function<void()> pendingUpdateInstallHandler_;
  std::unique_ptr<Platform::NetworkPathMonitor> networkPathMonitor_;
  std::unique_ptr<Platform::SystemPowerObserver> powerObserver_;

  bool discoveryEnabled_ = false;
  bool shareScreenServiceRunning_ = false;
  bool shareStreamReported_ = false;  // the engine said the current share runs
  uint64_t shareStartGeneration_ = 0;  // the start whose result is awaited; a stop moves it on
  bool terminating_ = false;
  bool menuTracking_ = false;
  bool pendingMenuRebuild_ = false;
  bool networkPausedForPower_ = false;
  bool systemSleeping_ = false;
  bool screensSleeping_ = false;
  bool lidClosed_ = false;
  bool hasActiveShareDevice_ = false;
  bool suppressNextSharePeerCooldown_ = false;
  bool showVideoInfoEnabled_ = false;
  bool performancePriorityEnabled_ = false;
  MirrorScreenStartState mirrorScreenStartState_ = MirrorScreenStartState::Idle;
  // The device type of a share started here, reported to the usage reporter
  // once the share is running (not when the start call returns).
  std::optional<uint32_t> pendingConnectionReportOsType_;
  // The current share's end has been told (NotifyShareEnded).
  bool shareEndNotified_ = false;
  // Why the share that ran ended, as the engine told it just before its
  // service change; read (and put back) by that change.
  ShareEndReason shareEndReason_ = ShareEndReason::ConnectionLost;
  // A share started here whose viewer does not show it yet (its question
  // may be open there): the menu's header says it is starting.
  bool shareAwaitingViewer_ = false;
  bool shareStartIsMirror_ = false;
  // The device of the share that started last (here or by a peer), as it was
  // then: the notices about it name it so, whatever discovery drops since.
  DeviceRecord shareDevice_;

  std::unique_ptr<ShareControl> shareManager_;
  std::shared_ptr<ShareControlListener> shareListener_;
  std::unique_ptr<DiscoveryControl> bonjourDiscovery_;
  std::shared_ptr<Network::BonjourDiscoveryListener> bonjourDiscoveryListener_;

  std::unordered_map<std::string, DeviceRecord> devices_;
  std::string activeShareDeviceId_;
  NetworkEndpoint activeShareEndpoint_;
  // The DNS-SD service's error while it does not work (the menu's header
  // names it), empty while it does.
  std::string dnsSdUnavailableError_;
  std::string instanceId_;
  std::string deviceName_;
  DisplayResolution displayResolution_;
  NetworkStatus networkStatus_ = NetworkStatus::Stopped;
};

double SecondsSinceReferenceDate();

}  // namespace ZolmarenScreen::App
