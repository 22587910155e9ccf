// Power, screen, lid and network-path gating; starting the network and
// discovery.

#include "app/ZolmarenScreenAppDelegateImpl.h"
#include "log/ZolmarenLog.h"
#include "platform/MainQueue.h"

namespace ZolmarenScreen::App {

const char* NetworkStatusName(NetworkStatus status) {
  switch (status) {
    case NetworkStatus::Stopped: return "Stopped";
    case NetworkStatus::Starting: return "Starting";
    case NetworkStatus::Ready: return "Ready";
    case NetworkStatus::Failed: return "Failed";
  }
  return "Unknown";
}

const char* NetworkPathStatusName(uint32_t status) {
  switch (status) {
    case 0: return "Invalid";
    case 1: return "Satisfied";
    case 2: return "Unsatisfied";
    case 3: return "Satisfiable";
    default: return "Unknown";
  }
}

NetworkStartupConfig ZolmarenScreenAppDelegateImpl::MakeNetworkStartupConfig() const {
  NetworkStartupConfig config;
  config.localId = instanceId_;
  config.multicastGroup.clear();
  config.multicastPort = 0;
  config.tcpPort = 0;
  config.udpPort = 0;
  config.includeLoopback = false;
  config.enableMulticast = false;
  config.listenTcp = true;
  return config;
}

Network::BonjourDiscoveryConfig ZolmarenScreenAppDelegateImpl::MakeBonjourDiscoveryConfig() const {
  Network::BonjourDiscoveryConfig config;
  config.id = instanceId_;
  config.name = deviceName_;
  config.width = displayResolution_.width;
  config.height = displayResolution_.height;
  config.osType = 1;
  config.tcpPort = shareManager_ ? shareManager_->LocalTcpPort() : 0;
  config.resolveTimeout = 5.0;
  config.refreshInterval = 10.0;
  config.endpointSettleDelay = 1.0;
  config.probeInterval = 3.0;
  config.probeTimeout = 1.0;
  config.unreachableTtl = 7.5;
  config.includesPeerToPeer = true;
  return config;
}

void ZolmarenScreenAppDelegateImpl::StartAppPowerObserver() {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  powerObserver_ = env_.makePowerObserver([weak](Platform::SystemPowerEvent event) {
    if (auto self = weak.lock()) self->HandlePowerEvent(event);
  });
  ZolmarenLog("[Zolmaren Screen][Power] app power observer started lidClosed=%@", lidClosed_);
}

void ZolmarenScreenAppDelegateImpl::StopAppPowerObserver() {
  powerObserver_.reset();
  ZolmarenLog("[Zolmaren Screen][Power] app power observer stopped");
}

void ZolmarenScreenAppDelegateImpl::HandlePowerEvent(Platform::SystemPowerEvent event) {
  const std::string name = Platform::SystemPowerEventName(event);
  switch (event) {
    case Platform::SystemPowerEvent::WillSleep:
      ZolmarenLog("[Zolmaren Screen][Power] will sleep notification=%@", name);
      systemSleeping_ = true;
      PauseNetworkForPowerReason("system will sleep");
      break;
    case Platform::SystemPowerEvent::DidWake:
      ZolmarenLog("[Zolmaren Screen][Power] did wake notification=%@", name);
      systemSleeping_ = false;
      EvaluateLidStateForReason("system did wake");
      break;
    case Platform::SystemPowerEvent::ScreensDidSleep:
      ZolmarenLog("[Zolmaren Screen][Power] screens did sleep notification=%@", name);
      screensSleeping_ = true;
      UpdateLidStateForReason("screens did sleep");
      PauseNetworkForPowerReason(lidClosed_ ? "screens did sleep; lid closed" : "screens did sleep");
      break;
    case Platform::SystemPowerEvent::ScreensDidWake:
      ZolmarenLog("[Zolmaren Screen][Power] screens did wake notification=%@", name);
      screensSleeping_ = false;
      EvaluateLidStateForReason("screens did wake");
      break;
    case Platform::SystemPowerEvent::ScreenParametersChanged:
      ZolmarenLog("[Zolmaren Screen][Power] screen parameters changed notification=%@", name);
      displayResolution_ = env_.mainScreenResolution();
      UpdateBonjourServiceTXTRecord();
      EvaluateLidStateForReason("screen parameters changed");
      break;
  }
}

bool ZolmarenScreenAppDelegateImpl::IsLidClosedNow() { return env_.isLidClosed(); }

bool ZolmarenScreenAppDelegateImpl::IsSleepOrLidBlockingNetwork() const {
  return systemSleeping_ || screensSleeping_ || lidClosed_;
}

void ZolmarenScreenAppDelegateImpl::UpdateLidStateForReason(const std::string& reason) {
  const bool old = lidClosed_;
  lidClosed_ = IsLidClosedNow();
  if (old == lidClosed_) {
    ZolmarenLog("[Zolmaren Screen][Power] lid state checked closed=%@ reason=%@", lidClosed_, reason);
  } else {
    ZolmarenLog("[Zolmaren Screen][Power] lid state changed closed=%@ reason=%@", lidClosed_, reason);
  }
}

void ZolmarenScreenAppDelegateImpl::EvaluateLidStateForReason(const std::string& reason) {
  UpdateLidStateForReason(reason);
  if (lidClosed_) {
    PauseNetworkForPowerReason(reason + "; lid closed");
  } else {
    ResumeNetworkAfterPowerIfAllowedForReason(reason);
  }
}

void ZolmarenScreenAppDelegateImpl::PauseNetworkForPowerReason(const std::string& reason) {
  if (terminating_) return;
  const bool wasPaused = networkPausedForPower_;
  networkPausedForPower_ = true;
  StopDiscovery();
  devices_.clear();  // after the stop: a list published while stopping goes too
  shareScreenServiceRunning_ = shareStreamReported_ = false;
  SetStatusLine(lidClosed_ ? "Network paused: lid closed" : "Network paused: sleeping");
  const bool stopNetwork = shareManager_ && (networkStatus_ != NetworkStatus::Stopped || HasActiveShareScreen());
  ZolmarenLog("[Zolmaren Screen][Power] pause network reason=%@ wasPaused=%@ stopNetwork=%@", reason, wasPaused,
              stopNetwork);
  if (stopNetwork) {
    shareManager_->UninitializeNetwork();  // reports Stopped, whose handling rebuilds the menu
  } else {
    RebuildDeviceMenuItems();
  }
}

void ZolmarenScreenAppDelegateImpl::ResumeNetworkAfterPowerIfAllowedForReason(const std::string& reason) {
  if (terminating_) return;
  if (IsSleepOrLidBlockingNetwork()) {
    ZolmarenLog("[Zolmaren Screen][Power] resume blocked reason=%@ systemSleeping=%@ screensSleeping=%@ lidClosed=%@",
                reason, systemSleeping_, screensSleeping_, lidClosed_);
    return;
  }
  if (networkPausedForPower_ || networkStatus_ != NetworkStatus::Ready) {
    networkPausedForPower_ = false;
    ZolmarenLog("[Zolmaren Screen][Power] resume network reason=%@", reason);
    InitializeNetworkIfAllowedForReason(reason);
    return;
  }
  ZolmarenLog("[Zolmaren Screen][Power] resume skipped reason=%@ network already ready", reason);
  StartDiscovery();
}

void ZolmarenScreenAppDelegateImpl::InitializeNetworkIfAllowedForReason(const std::string& reason) {
  if (terminating_ || !shareManager_) return;
  lidClosed_ = IsLidClosedNow();
  if (IsSleepOrLidBlockingNetwork()) {
    networkPausedForPower_ = true;
    SetStatusLine(lidClosed_ ? "Network paused: lid closed" : "Network paused: sleeping");
    ZolmarenLog(
        "[Zolmaren Screen][Power] initialize network blocked reason=%@ systemSleeping=%@ screensSleeping=%@ "
        "lidClosed=%@",
        reason, systemSleeping_, screensSleeping_, lidClosed_);
    StopDiscovery();
    RebuildDeviceMenuItems();
    return;
  }
  if (networkStatus_ == NetworkStatus::Starting || networkStatus_ == NetworkStatus::Ready) {
    ZolmarenLog("[Zolmaren Screen][Discovery] initialize network skipped reason=%@ status=%@", reason,
                NetworkStatusName(networkStatus_));
    if (networkStatus_ == NetworkStatus::Ready) StartDiscovery();
    return;
  }
  networkPausedForPower_ = false;
  const NetworkStartupConfig config = MakeNetworkStartupConfig();
  ZolmarenLog(
      "[Zolmaren Screen][Discovery] initialize network reason=%@ discovery=Bonjour includeLoopback=%@ "
      "enableMulticast=%@ listenTcp=%@",
      reason, config.includeLoopback, config.enableMulticast, config.listenTcp);
  networkStatus_ = NetworkStatus::Starting;
  shareManager_->InitializeNetwork(config);
}

void ZolmarenScreenAppDelegateImpl::StartNetworkPathObserver() {
  if (networkPathMonitor_) return;
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  networkPathMonitor_ = env_.makePathMonitor([weak](const Platform::NetworkPath& path) {
    // The monitor reports on the main queue already; the handler still only
    // posts, so a report never runs inside the monitor's own call.
    Platform::PostToMainQueue([weak, path] {
      if (auto self = weak.lock()) self->HandleNetworkPathChanged(path.status, path.usesWiFi, path.usesWired);
    });
  });
  ZolmarenLog("[Zolmaren Screen][Discovery] network path observer started");
}

void ZolmarenScreenAppDelegateImpl::StopNetworkPathObserver() {
  if (!networkPathMonitor_) return;
  networkPathMonitor_.reset();
  ZolmarenLog("[Zolmaren Screen][Discovery] network path observer stopped");
}

void ZolmarenScreenAppDelegateImpl::HandleNetworkPathChanged(Platform::NetworkPathStatus status, bool usesWiFi,
                                                             bool usesWired) {
  if (terminating_) return;
  const char* statusName = NetworkPathStatusName(static_cast<uint32_t>(status));
  ZolmarenLog(
      "[Zolmaren Screen][Discovery] network path changed status=%@ wifi=%@ wired=%@ discovery=%@ network=%@ "
      "powerPaused=%@ systemSleeping=%@ screensSleeping=%@ lidClosed=%@",
      statusName, usesWiFi, usesWired, discoveryEnabled_, NetworkStatusName(networkStatus_), networkPausedForPower_,
      systemSleeping_, screensSleeping_, lidClosed_);
  // A share that streams keeps discovery off here, until its end is reported;
  // a share that is still starting does not.
  if (networkPausedForPower_ || IsSleepOrLidBlockingNetwork() || status != Platform::NetworkPathStatus::Satisfied ||
      ShareHoldsDiscoveryOff()) {
    return;
  }
  switch (networkStatus_) {
    case NetworkStatus::Stopped:
    case NetworkStatus::Failed:
      ZolmarenLog("[Zolmaren Screen][Discovery] recover network from path status=%@ previous=%@", "Satisfied",
                  NetworkStatusName(networkStatus_));
      InitializeNetworkIfAllowedForReason("network path recovered");
      break;
    case NetworkStatus::Ready:
      if (discoveryEnabled_) {
        RefreshBonjourDiscoveryForReason("network path changed", false);
      } else {
        StartDiscovery();
      }
      break;
    case NetworkStatus::Starting:
      break;
  }
}

void ZolmarenScreenAppDelegateImpl::HandleNetworkStatus(NetworkStatus status, const std::string& message) {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueue([weak, status, message] {
    auto self = weak.lock();
    if (!self) return;
    self->networkStatus_ = status;
    self->SetStatusLine(message.empty() ? std::string("Network status changed") : message);
    ZolmarenLog("[Zolmaren Screen][Discovery] network status=%@ message=%@", NetworkStatusName(status), message);
    if (status == NetworkStatus::Ready) {
      if (self->networkPausedForPower_ || self->IsSleepOrLidBlockingNetwork()) {
        ZolmarenLog(
            "[Zolmaren Screen][Discovery] ready but discovery remains paused powerPaused=%@ systemSleeping=%@ "
            "screensSleeping=%@ lidClosed=%@",
            self->networkPausedForPower_, self->systemSleeping_, self->screensSleeping_, self->lidClosed_);
        self->StopDiscovery();
      } else {
        self->StartDiscovery();
      }
    } else {
      self->StopDiscovery();
    }
    self->RebuildDeviceMenuItems();
  });
}

void ZolmarenScreenAppDelegateImpl::StartDiscovery() {
  if (terminating_) return;
  if (networkPausedForPower_ || IsSleepOrLidBlockingNetwork()) {
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] start deferred because powerPaused=%@ systemSleeping=%@ screensSleeping=%@ "
        "lidClosed=%@",
        networkPausedForPower_, systemSleeping_, screensSleeping_, lidClosed_);
    return;
  }
  if (ShareHoldsDiscoveryOff()) return;
  if (networkStatus_ != NetworkStatus::Ready) {
    ZolmarenLog("[Zolmaren Screen][Discovery] start deferred because network is %@", NetworkStatusName(networkStatus_));
    return;
  }
  if (discoveryEnabled_) return;
  if (!shareManager_ || shareManager_->LocalTcpPort() == 0) {
    ZolmarenLog("[Zolmaren Screen][Discovery] start deferred because local TCP port is unavailable");
    return;
  }
  discoveryEnabled_ = true;
  displayResolution_ = env_.mainScreenResolution();
  const Network::BonjourDiscoveryConfig config = MakeBonjourDiscoveryConfig();
  if (bonjourDiscovery_) bonjourDiscovery_->Start(config);
  RebuildDeviceMenuItems();
}

void ZolmarenScreenAppDelegateImpl::HandleDnsSdAvailabilityChanged(bool available, const std::string& error) {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueue([weak, available, error] {
    auto self = weak.lock();
    if (!self || self->terminating_) return;
    // A service that fails without a word is still named.
    self->dnsSdUnavailableError_ = available ? std::string() : (error.empty() ? std::string("not working") : error);
    ZolmarenLog("[Zolmaren Screen][Discovery] DNS-SD service changed available=%@ error=%@", available, error);
    self->RebuildDeviceMenuItems();
  });
}

void ZolmarenScreenAppDelegateImpl::StopDiscovery() {
  if (!discoveryEnabled_ && !(bonjourDiscovery_ && bonjourDiscovery_->IsRunning())) return;
  discoveryEnabled_ = false;
  if (bonjourDiscovery_) bonjourDiscovery_->Stop();
  ZolmarenLog("[Zolmaren Screen][Discovery] stopped Bonjour discovery");
}

void ZolmarenScreenAppDelegateImpl::RefreshBonjourDiscoveryForReason(const std::string& reason, bool force) {
  if (!discoveryEnabled_ || networkStatus_ != NetworkStatus::Ready || networkPausedForPower_ ||
      IsSleepOrLidBlockingNetwork() || shareScreenServiceRunning_) {
    return;
  }
  displayResolution_ = env_.mainScreenResolution();
  if (bonjourDiscovery_) {
    bonjourDiscovery_->UpdateLocalDevice(displayResolution_.width, displayResolution_.height, 1);
    bonjourDiscovery_->Refresh(reason, force);
  }
  RebuildDeviceMenuItems();
}

void ZolmarenScreenAppDelegateImpl::RefreshNow() {
  if (!discoveryEnabled_) {
    ZolmarenLog("[Zolmaren Screen][Discovery] refresh ignored because discovery is not running");
    return;
  }
  RefreshBonjourDiscoveryForReason("manual refresh", true);
}

void ZolmarenScreenAppDelegateImpl::UpdateBonjourServiceTXTRecord() {
  displayResolution_ = env_.mainScreenResolution();
  if (bonjourDiscovery_) bonjourDiscovery_->UpdateLocalDevice(displayResolution_.width, displayResolution_.height, 1);
}

}  // namespace ZolmarenScreen::App
