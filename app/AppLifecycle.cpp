// Launch and terminate, the local identity, the release notice and the login
// item.

#include <iomanip>
#include <random>
#include <sstream>

#include "app/ZolmarenScreenAppDelegateImpl.h"
#include "log/ZolmarenLog.h"
#include "platform/AccessRights.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace ZolmarenScreen::App {

namespace {

// Forwards the share manager's events to the delegate, which it holds weakly.
class AppShareListener final : public ShareControlListener {
 public:
  explicit AppShareListener(std::weak_ptr<ZolmarenScreenAppDelegateImpl> delegate) : delegate_(std::move(delegate)) {}

  void OnNetworkStatusChanged(NetworkStatus status, const std::string& message) override {
    if (auto delegate = delegate_.lock()) delegate->HandleNetworkStatus(status, message);
  }
  void OnNetworkConnectionError(const NetworkEndpoint& endpoint, const std::string& message) override {
    ZolmarenLog("[Zolmaren Screen][Network] TCP connection error endpoint=%@ message=%@; network service remains ready",
                EndpointDescription(endpoint), message);
  }
  void OnShareScreenPeerConnected(const NetworkEndpoint& endpoint) override {
    if (auto delegate = delegate_.lock()) delegate->HandleShareScreenPeerConnected(endpoint);
  }
  void OnShareScreenPeerDisconnected(const NetworkEndpoint& endpoint) override {
    if (auto delegate = delegate_.lock()) delegate->HandleShareScreenPeerDisconnected(endpoint);
  }
  void OnMirrorScreenStartStateChanged(MirrorScreenStartState state, const NetworkEndpoint& endpoint) override {
    if (auto delegate = delegate_.lock()) delegate->HandleMirrorScreenStartStateChanged(state, endpoint);
  }
  void OnShareScreenEnded(ShareEndReason reason) override {
    if (auto delegate = delegate_.lock()) delegate->HandleShareScreenEnded(reason);
  }
  void OnShareScreenServiceChanged(bool active) override {
    if (auto delegate = delegate_.lock()) delegate->HandleShareScreenServiceChanged(active);
  }
  void OnShareScreenStreamShown() override {
    if (auto delegate = delegate_.lock()) delegate->HandleShareScreenStreamShown();
  }
  void OnShareScreenStartFailed(ShareStartFailure reason, const NetworkEndpoint& peer) override {
    if (auto delegate = delegate_.lock()) delegate->HandleShareScreenStartFailed(reason, peer);
  }

 private:
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> delegate_;
};

class AppBonjourDiscoveryListener final : public Network::BonjourDiscoveryListener {
 public:
  explicit AppBonjourDiscoveryListener(std::weak_ptr<ZolmarenScreenAppDelegateImpl> delegate)
      : delegate_(std::move(delegate)) {}
  void OnBonjourDevicesChanged(const std::vector<Network::BonjourDiscoveryDevice>& devices) override {
    if (auto delegate = delegate_.lock()) delegate->HandleBonjourDevicesChanged(devices);
  }
  void OnBonjourServiceAvailabilityChanged(bool available, const std::string& error) override {
    if (auto delegate = delegate_.lock()) delegate->HandleDnsSdAvailabilityChanged(available, error);
  }

 private:
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> delegate_;
};

const char* LoginItemStatusName(Platform::AutostartStatus status) {
  switch (status) {
    case Platform::AutostartStatus::NotRegistered: return "NotRegistered";
    case Platform::AutostartStatus::Enabled: return "Enabled";
    case Platform::AutostartStatus::RequiresApproval: return "RequiresApproval";
    case Platform::AutostartStatus::NotFound: return "NotFound";
  }
  return "Unknown";
}

}  // namespace

bool IsValidInstanceId(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string GenerateInstanceId(uint32_t seed) {
  std::mt19937_64 generator(seed);
  std::uniform_int_distribution<uint64_t> distribution(0, UINT64_MAX);
  const uint64_t first = distribution(generator);
  const uint64_t second = distribution(generator);
  std::ostringstream text;
  text << std::hex << std::nouppercase << std::setfill('0') << std::setw(16) << first << std::setw(16) << second;
  return text.str();
}

ZolmarenScreenAppDelegateImpl::ZolmarenScreenAppDelegateImpl(AppEnvironment environment)
    : env_(DefaultAppEnvironment(std::move(environment))),
      defaults_(env_.userDefaults ? env_.userDefaults : &Platform::UserDefaults::Standard()) {
  devices_.max_load_factor(1.0f);
}

ZolmarenScreenAppDelegateImpl::~ZolmarenScreenAppDelegateImpl() = default;

void ZolmarenScreenAppDelegateImpl::ApplicationDidFinishLaunching() {
  // 1. Every flag starts cleared; the switches and the lid are read next.
  discoveryEnabled_ = shareScreenServiceRunning_ = terminating_ = menuTracking_ = pendingMenuRebuild_ = false;
  networkPausedForPower_ = systemSleeping_ = screensSleeping_ = lidClosed_ = false;
  hasActiveShareDevice_ = suppressNextSharePeerCooldown_ = false;
  networkStatus_ = NetworkStatus::Stopped;
  mirrorScreenStartState_ = MirrorScreenStartState::Idle;

  // 2. The two persisted switches.
  showVideoInfoEnabled_ = defaults_->Bool(kShowVideoInfoKey);
  performancePriorityEnabled_ = defaults_->Bool(kPerformancePriorityKey);

  // 3. The lid; no path monitor yet.
  lidClosed_ = IsLidClosedNow();
  networkPathMonitor_.reset();

  // 4, 5. Local identity.
  LoadInstanceId();
  LoadDeviceName();
  displayResolution_ = env_.mainScreenResolution();
  ZolmarenLog("[Zolmaren Screen][Discovery] local identity id=%@ name=%@ resolution=%ux%u osType=%u", instanceId_,
              deviceName_, displayResolution_.width, displayResolution_.height, 1u);

  // 6. The update checker.
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  updaterController_ = env_.makeUpdateChecker(Platform::UpdateChecker::Handlers{
      [weak](const std::optional<Platform::UpdateOffer>& offer, const std::string& error, bool userInitiated) {
        if (auto self = weak.lock()) self->HandleUpdateCheckFinished(offer, error, userInitiated);
      }});
  const std::string feed = updaterController_ ? updaterController_->FeedURL() : std::string();
  ZolmarenLog("[Zolmaren Screen][Update] updater started feedURL=%@", feed.empty() ? std::string("none") : feed);
  if (updaterController_) updaterController_->CheckForUpdates(false);

  // 7. The usage reporters.
  usageReporting_ = env_.makeUsageReporting();
  if (usageReporting_) usageReporting_->StartReporters();

  // 8. The login item.
  EnsureLaunchAtLoginEnabled();

  // 9. The status item and its menu (the first device-list rebuild is inside).
  BuildStatusItem();
  BuildMenu();

  // Whatever needs a right the user has not granted asks through our windows.
  Platform::SetAccessRequestHandler([weak](Platform::AccessRight right) {
    auto self = weak.lock();
    if (!self) return;
    if (right == Platform::AccessRight::ScreenRecording) {
      self->ShowScreenRecordingPermissionWindow();
    } else {
      self->ShowAbout();
    }
  });

  // 10. The release notice and the permission check come after launching.
  Platform::PostToMainQueue([weak] {
    if (auto self = weak.lock()) {
      self->ShowReleaseNoticeIfNeeded();
      self->CheckScreenRecordingPermissionStatusAtStartup();
    }
  });

  // 11. The share manager and its listener.
  shareManager_ = env_.makeShareControl();
  shareListener_ = std::make_shared<AppShareListener>(weak);
  if (shareManager_) {
    shareManager_->SetListener(shareListener_);
    shareManager_->SetVideoInfoEnabled(showVideoInfoEnabled_);
    shareManager_->SetPerformancePriorityEnabled(performancePriorityEnabled_);
    // The codec trials run once, on a thread of their own, before anyone asks.
    shareManager_->PrepareVideoCapabilities(displayResolution_.width, displayResolution_.height);
  }

  // 12. The discovery manager and its listener.
  bonjourDiscovery_ = env_.makeDiscoveryControl();
  bonjourDiscoveryListener_ = std::make_shared<AppBonjourDiscoveryListener>(weak);
  if (bonjourDiscovery_) bonjourDiscovery_->SetListener(bonjourDiscoveryListener_);

  // 13. Power and path observers.
  StartAppPowerObserver();
  StartNetworkPathObserver();

  // 14. The network.
  InitializeNetworkIfAllowedForReason("launch");
}

void ZolmarenScreenAppDelegateImpl::ApplicationWillTerminate() {
  // 1. From here on the gating does nothing.
  terminating_ = true;
  // 2. The usage reporters.
  if (usageReporting_) usageReporting_->StopReporters();
  usageReporting_.reset();
  // 3. Observers and discovery.
  StopNetworkPathObserver();
  StopAppPowerObserver();
  StopDiscovery();
  // 4. Any share (its media first, its goodbyes to the peer bounded: a peer
  //    that stopped reading does not hold the quit) and the network.
  if (shareManager_) {
    shareManager_->StopShareScreen();
    shareManager_->UninitializeNetwork();
    shareManager_->SetListener(nullptr);
  }
  // 5. The discovery listener.
  if (bonjourDiscovery_) bonjourDiscovery_->SetListener(nullptr);
  // 6. Listeners and managers, discovery first.
  bonjourDiscoveryListener_.reset();
  bonjourDiscovery_.reset();
  shareListener_.reset();
  shareManager_.reset();
  Platform::SetAccessRequestHandler({});
  ZolmarenLog("[Zolmaren Screen][App] terminated");
}

void ZolmarenScreenAppDelegateImpl::LoadInstanceId() {
  const auto stored = defaults_->Object(kInstanceIdKey);
  if (stored && stored->is_string() && IsValidInstanceId(stored->get<std::string>())) {
    instanceId_ = stored->get<std::string>();
    return;
  }
  instanceId_ = GenerateInstanceId(env_.randomSeed());
  defaults_->SetString(kInstanceIdKey, instanceId_);
}

void ZolmarenScreenAppDelegateImpl::LoadDeviceName() {
  deviceName_ = env_.localizedHostName();
  if (deviceName_.empty()) deviceName_ = env_.hostName();
  if (deviceName_.empty()) deviceName_ = "Unknown Computer";
}

void ZolmarenScreenAppDelegateImpl::ShowReleaseNoticeIfNeeded() {
  if (env_.appVersion != kReleaseNoticeVersion) return;
  const auto stored = defaults_->String(kReleaseNoticeVersionKey);
  if (stored && *stored == kReleaseNoticeVersion) return;
  const bool shown = env_.runModalAlert(Platform::AlertSpec{
      Platform::AlertStyle::Informational, "What's New in Zolmaren Screen 3.2",
      "Mirror Screen now shares this computer's screen to the selected device.\n\nWired connections can now negotiate "
      "full-color 4:4:4 video when both devices support it.",
      "Continue"});
  if (!shown) return;  // no display: shown at a later launch
  defaults_->SetString(kReleaseNoticeVersionKey, kReleaseNoticeVersion);
  ZolmarenLog("[Zolmaren Screen][App] release notice shown version=%@", std::string(kReleaseNoticeVersion));
}

void ZolmarenScreenAppDelegateImpl::EnsureLaunchAtLoginEnabled() {
  const Platform::AutostartStatus status = env_.loginItemStatus();
  ZolmarenLog("[Zolmaren Screen][LoginItem] current status=%@ api=SMAppService", LoginItemStatusName(status));
  if (status == Platform::AutostartStatus::Enabled) return;
  std::string error;
  const bool registered = env_.registerLoginItem(&error);
  const Platform::AutostartStatus now = env_.loginItemStatus();
  if (registered || now == Platform::AutostartStatus::Enabled) {
    ZolmarenLog("[Zolmaren Screen][LoginItem] enabled at login status=%@ api=SMAppService", LoginItemStatusName(now));
    return;
  }
  ZolmarenLog("[Zolmaren Screen][LoginItem] enable at login failed status=%@ error=%@ api=SMAppService",
              LoginItemStatusName(now), error.empty() ? std::string("unknown") : error);
  if (now == Platform::AutostartStatus::RequiresApproval) {
    ZolmarenLog("[Zolmaren Screen][LoginItem] opening login items settings for approval");
    env_.openLoginItemsSettings();
  }
}

void EndRun() {
  Platform::CloseAllWindowsForTermination();
  Platform::QuitMainLoop();
}

void EndRunForTerminationSignal(int signal) {
  ZolmarenLog("[Zolmaren Screen][App] termination requested signal=%d", signal);
  EndRun();
}

// The thin handle.

ZolmarenScreenAppDelegate::ZolmarenScreenAppDelegate(AppEnvironment environment)
    : impl_(std::make_shared<ZolmarenScreenAppDelegateImpl>(std::move(environment))) {}

ZolmarenScreenAppDelegate::~ZolmarenScreenAppDelegate() = default;

void ZolmarenScreenAppDelegate::ApplicationDidFinishLaunching() { impl_->ApplicationDidFinishLaunching(); }
void ZolmarenScreenAppDelegate::ApplicationWillTerminate() { impl_->ApplicationWillTerminate(); }
bool ZolmarenScreenAppDelegate::ShouldPostponeRelaunchForUpdate(std::function<void()> resume) {
  return impl_->ShouldPostponeRelaunchForUpdate(std::move(resume));
}

}  // namespace ZolmarenScreen::App
