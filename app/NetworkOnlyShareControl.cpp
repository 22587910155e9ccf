#include "app/NetworkOnlyShareControl.h"

#include <mutex>

#include "log/ZolmarenLog.h"
#include "network/NetworkManager.h"

namespace ZolmarenScreen::App {

namespace {

class NetworkOnlyShareControl final : public ShareControl {
 public:
  NetworkOnlyShareControl() : adapter_(std::make_shared<Adapter>(this)) { network_.SetListener(adapter_); }
  ~NetworkOnlyShareControl() override {
    network_.Stop();
    network_.SetListener({});
  }

  void SetListener(const std::shared_ptr<ShareControlListener>& listener) override {
    std::lock_guard lock(mutex_);
    listener_ = listener;
  }

  bool InitializeNetwork(const NetworkStartupConfig& startup) override {
    SetStatus(NetworkStatus::Starting, "Network starting");
    Network::NetworkConfig config;
    config.localId = startup.localId;
    config.multicastGroup = startup.enableMulticast ? (startup.multicastGroup.empty() ? "ff12::5e3:2ee3" : startup.multicastGroup) : "";
    config.multicastPort = startup.multicastPort == 0 ? 12003 : startup.multicastPort;
    config.tcpPort = startup.tcpPort;
    config.udpPort = startup.udpPort;
    config.includeLoopback = startup.includeLoopback;
    config.enableMulticast = startup.enableMulticast;
    config.listenTcp = startup.listenTcp;
    if (!network_.Start(config)) {
      SetStatus(NetworkStatus::Failed, "Network failed to start");
      return false;
    }
    ZolmarenLog("[Zolmaren Screen][ShareManager] network ready tcpPort=%u udpPort=%u allocation=%s",
                network_.LocalTcpPort(), network_.LocalUdpPort(), startup.tcpPort != 0 ? "configured" : "automatic");
    SetStatus(NetworkStatus::Ready, "Network ready");
    return true;
  }

  void UninitializeNetwork() override {
    network_.Stop();
    SetStatus(NetworkStatus::Stopped, "Network stopped");
  }

  NetworkStatus GetNetworkStatus() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  uint16_t LocalTcpPort() const override { return network_.LocalTcpPort(); }

  bool StartShareScreenTo(const NetworkEndpoint&, uint16_t, const ShareScreenConfig&) override { return Refuse(); }
  bool StartMirrorScreenTo(const NetworkEndpoint&, uint16_t, const ShareScreenConfig&) override { return Refuse(); }
  void StopShareScreen() override {}
  bool IsShareScreenSending() const override { return false; }
  bool IsShareScreenReceiving() const override { return false; }
  bool IsMirrorScreenStartPending() const override { return false; }
  int32_t LastShareScreenStartFailure() const override { return 0; }
  void SetVideoInfoEnabled(bool) override {}
  void SetPerformancePriorityEnabled(bool) override {}

 private:
  class Adapter final : public Network::NetworkListener {
   public:
    explicit Adapter(NetworkOnlyShareControl* owner) : owner_(owner) {}
    void OnNetworkError(const std::string& message) override { owner_->SetStatus(NetworkStatus::Failed, message); }

   private:
    NetworkOnlyShareControl* owner_;
  };

  static bool Refuse() {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start rejected: this build has no share session");
    return false;
  }

  void SetStatus(NetworkStatus status, const std::string& message) {
    std::shared_ptr<ShareControlListener> listener;
    {
      std::lock_guard lock(mutex_);
      status_ = status;
      listener = listener_.lock();
    }
    if (listener) listener->OnNetworkStatusChanged(status, message);
  }

  mutable std::mutex mutex_;
  std::weak_ptr<ShareControlListener> listener_;
  NetworkStatus status_ = NetworkStatus::Stopped;
  std::shared_ptr<Adapter> adapter_;
  Network::NetworkManager network_;
};

}  // namespace

std::unique_ptr<ShareControl> MakeNetworkOnlyShareControl() { return std::make_unique<NetworkOnlyShareControl>(); }

}  // namespace ZolmarenScreen::App
