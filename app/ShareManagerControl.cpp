#include "app/ShareManagerControl.h"

#include <mutex>

#include "share/ShareManager.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"

namespace ZolmarenScreen::App {

namespace {

ShareScreen::ShareScreenConfig ToEngine(const ShareScreenConfig& config) {
  ShareScreen::ShareScreenConfig engine;
  engine.width = config.width;
  engine.height = config.height;
  engine.fps = config.fps;
  engine.bitrate = config.bitrate;
  engine.bitrateCap = config.bitrateCap;
  engine.quality = static_cast<float>(config.quality);
  engine.maxQP = config.maxQP;
  engine.baseQP = config.baseQP;
  engine.placement = config.placement;
  engine.virtualDisplay = config.virtualDisplay;
  engine.hiDPI = config.hiDPI;
  engine.cursor = config.cursor;
  engine.videoInfo = config.videoInfo;
  engine.forceH264 = config.forceH264;
  engine.negotiated = config.negotiated;
  engine.profile = config.profile;
  engine.chroma = config.chroma;
  engine.transport = config.transport;
  return engine;
}

// Whether a share runs, told to the capability warm-up, which runs no
// background trial meanwhile. Shared by the control and the listener adapter:
// a share's events come on the manager's threads, the warm-up is made and
// ended on the main thread.
struct ShareActivity {
  std::mutex mutex;
  bool active = false;
  ShareScreen::VideoCapabilityWarmUp* probe = nullptr;

  void SetActive(bool value) {
    std::lock_guard lock(mutex);
    active = value;
    if (probe) probe->SetShareActive(value);
  }
  void Attach(ShareScreen::VideoCapabilityWarmUp* value) {
    std::lock_guard lock(mutex);
    probe = value;
    if (probe) probe->SetShareActive(active);
  }
};

// The share manager's listener: each event goes on to the application's
// listener (AppShareListener), which this adapter holds weakly.
class AppShareListenerBridge final : public Share::ShareManagerListener {
 public:
  AppShareListenerBridge(std::weak_ptr<ShareControlListener> target, std::weak_ptr<ShareActivity> activity)
      : target_(std::move(target)), activity_(std::move(activity)) {}

  void OnNetworkStatusChanged(Share::NetworkStatus status, const std::string& message) override {
    if (auto target = target_.lock()) target->OnNetworkStatusChanged(status, message);
  }
  void OnNetworkConnectionError(const Share::NetworkEndpoint& endpoint, const std::string& error) override {
    if (auto target = target_.lock()) target->OnNetworkConnectionError(endpoint, error);
  }
  void OnShareScreenPeerConnected(const Share::NetworkEndpoint& endpoint) override {
    if (auto target = target_.lock()) target->OnShareScreenPeerConnected(endpoint);
  }
  void OnShareScreenPeerDisconnected(const Share::NetworkEndpoint& endpoint) override {
    if (auto target = target_.lock()) target->OnShareScreenPeerDisconnected(endpoint);
  }
  void OnMirrorScreenStartStateChanged(Share::MirrorScreenStartState state, const Share::NetworkEndpoint& peer) override {
    if (auto target = target_.lock()) {
      target->OnMirrorScreenStartStateChanged(state, peer);
    }
  }
  void OnShareScreenEnded(Share::ShareEndReason reason) override {
    if (auto target = target_.lock()) target->OnShareScreenEnded(reason);
  }
  void OnShareScreenServiceChanged(bool active) override {
    if (auto activity = activity_.lock()) activity->SetActive(active);
    if (auto target = target_.lock()) target->OnShareScreenServiceChanged(active);
  }
  void OnShareScreenStreamShown() override {
    if (auto target = target_.lock()) target->OnShareScreenStreamShown();
  }
  void OnShareScreenStartFailed(Share::ShareStartFailure reason, const Share::NetworkEndpoint& peer) override {
    if (auto target = target_.lock()) target->OnShareScreenStartFailed(reason, peer);
  }

 private:
  std::weak_ptr<ShareControlListener> target_;
  std::weak_ptr<ShareActivity> activity_;
};

class ShareManagerControl final : public ShareControl {
 public:
  ~ShareManagerControl() override {
    // The warm-up goes first (it waits for the trial in hand); a late share
    // event finds it detached.
    activity_->Attach(nullptr);
    capabilityProbe_.reset();
  }
  void SetListener(const std::shared_ptr<ShareControlListener>& listener) override {
    bridge_ = listener ? std::make_shared<AppShareListenerBridge>(listener, activity_) : nullptr;
    manager_.SetListener(bridge_);
  }
  bool InitializeNetwork(const NetworkStartupConfig& config) override { return manager_.InitializeNetwork(config); }
  void UninitializeNetwork() override { manager_.UninitializeNetwork(); }
  NetworkStatus GetNetworkStatus() const override { return manager_.GetNetworkStatus(); }
  uint16_t LocalTcpPort() const override { return manager_.LocalTcpPort(); }
  void StartShareScreenTo(const NetworkEndpoint& endpoint, uint16_t port, const ShareScreenConfig& config,
                          ShareStartCompletion done) override {
    manager_.BeginShareScreenTo(endpoint, port, ToEngine(config), std::move(done));
  }
  void StartMirrorScreenTo(const NetworkEndpoint& endpoint, uint16_t port, const ShareScreenConfig& config,
                           ShareStartCompletion done) override {
    manager_.BeginMirrorScreenTo(endpoint, port, ToEngine(config), std::move(done));
  }
  void StopShareScreen() override { manager_.StopShareScreen(); }
  bool IsShareScreenSending() const override { return manager_.IsShareScreenSending(); }
  bool IsShareScreenReceiving() const override { return manager_.IsShareScreenReceiving(); }
  bool IsMirrorScreenStartPending() const override { return manager_.IsMirrorScreenStartPending(); }
  ShareStartFailure LastShareScreenStartFailure() const override { return manager_.LastShareScreenStartFailure(); }
  void SetVideoInfoEnabled(bool enabled) override { manager_.SetVideoInfoEnabled(enabled); }
  void SetPerformancePriorityEnabled(bool enabled) override { manager_.SetPerformancePriorityEnabled(enabled); }
  void PrepareVideoCapabilities(uint32_t displayWidth, uint32_t displayHeight) override {
    if (!capabilityProbe_) {
      capabilityProbe_ = std::make_unique<ShareScreen::VideoCapabilityWarmUp>(displayWidth, displayHeight);
      activity_->Attach(capabilityProbe_.get());
    }
  }
  void PrepareExtendVideoCapabilities(uint32_t width, uint32_t height) override {
    if (capabilityProbe_) capabilityProbe_->PrepareExtendSize(width, height);
  }
  void SetKnownDevices(std::vector<KnownDevice> devices) override { manager_.SetKnownDevices(std::move(devices)); }

 private:
  std::shared_ptr<AppShareListenerBridge> bridge_;
  Share::ShareManager manager_;
  std::shared_ptr<ShareActivity> activity_ = std::make_shared<ShareActivity>();
  // Stopped first: it waits for the trial in hand.
  std::unique_ptr<ShareScreen::VideoCapabilityWarmUp> capabilityProbe_;
};

}  // namespace

std::unique_ptr<ShareControl> MakeShareManagerControl() { return std::make_unique<ShareManagerControl>(); }

}  // namespace ZolmarenScreen::App
