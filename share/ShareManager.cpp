// The share manager's handle and core: construction and the order of
// tear-down, network start and stop, the public operations, and the two
// reports the engine makes (service state, remote-start state).

#include "share/ShareManager.h"

#include <chrono>
#include <random>
#include <thread>

#include "log/ZolmarenLog.h"
#include "network/MacNetworkUtility.h"
#include "platform/MainQueue.h"
#include "platform/Threads.h"
#include "share/ShareManagerImpl.h"

namespace ZolmarenScreen::Share {

namespace {

constexpr const char* kDefaultMulticastGroup = "ff12::5e3:2ee3";
constexpr uint16_t kDefaultMulticastPort = 12003;
// How long the manager's end waits for a connection event in flight.
constexpr std::chrono::milliseconds kEventEndWait{700};

const char* ChromaText(bool priority) { return priority ? "420" : "444"; }
const char* ChromaLabel(bool priority) { return priority ? "4:2:0" : "4:4:4"; }

}  // namespace

// --- Construction and tear-down ----------------------------------------------------------------

ShareManagerImpl::ShareManagerImpl(ShareManagerEnvironment env) : environment(std::move(env)) {
  if (!environment.makeEngine) environment.makeEngine = [] { return MakeShareScreenEngine(); };
  if (!environment.postToMainQueue) {
    environment.postToMainQueue = [](std::function<void()> task) { Platform::PostToMainQueue(std::move(task)); };
  }
  packetFactory = std::make_shared<Network::PacketFactory>();
  networkManager = std::make_unique<Network::NetworkManager>(packetFactory);
  engine = environment.makeEngine();
  signallingQueue = std::make_unique<Platform::SerialQueue>("bundle.zolmaren.screen.rtp-signalling");
  controlOutbox = std::make_unique<Platform::SerialQueue>("bundle.zolmaren.screen.control-outbox");
}

ShareManagerImpl::~ShareManagerImpl() {
  // A send still being written ended with the network's stop (Shutdown),
  // which closed its connection; what is still queued is dropped.
  std::unique_ptr<Platform::SerialQueue> outbox;
  {
    std::lock_guard lock(mutex);
    outbox = std::move(controlOutbox);
  }
  outbox.reset();
  // A signal being handled ends soon (its session is closed); the rest are dropped.
  signallingQueue.reset();
  // The last reference may be the fallback thread's own, or a start thread's.
  Platform::JoinOrRelease(fallbackThread);
  Platform::JoinOrRelease(startThread);
  // Only the members remain: the engine goes before the network manager, and
  // the shared packet factory last.
  engine.reset();
  networkManager.reset();
  packetFactory.reset();
}

void ShareManagerImpl::Attach() {
  adapter = std::make_shared<ShareManagerNetworkAdapter>(weak_from_this());
  networkManager->SetListener(adapter);
  if (!engine) return;
  // Plain pointers: the handle stops every share and the network (which
  // ends a send stalled on a peer), and the engine goes before anything these
  // callbacks use; its destruction joins every thread of its own, so no call
  // through them is left running.
  engine->SetPacketSender([this](uint32_t type, const std::vector<uint8_t>& payload) {
    return SendControlPacket(type, payload);
  });
  engine->SetPacketSenderBinder([this] { return BindControlPacketSender(); });
  engine->SetMediaPacketSender([this](uint32_t type, const std::vector<uint8_t>& payload) {
    return SendMediaPacket(type, payload);
  });
  engine->SetCursorStatePacketSender([this](uint32_t type, const std::vector<uint8_t>& payload) {
    return SendCursorStatePacket(type, payload);
  });
  engine->SetSessionEndHandler([this](ShareEndReason reason) {
    if (auto target = CurrentListener()) target->OnShareScreenEnded(reason);
  });
  engine->SetServiceStateHandler([this](bool active) { HandleServiceStateChanged(active); });
  engine->SetStreamShownHandler([this] {
    if (auto target = CurrentListener()) target->OnShareScreenStreamShown();
  });
  engine->SetRemoteSenderStartStateHandler([this](uint32_t state) { HandleRemoteSenderStartStateChanged(state); });
  engine->SetStartFailureHandler(
      [this](ShareStartFailure reason, bool tellUser) { HandleShareScreenStartFailed(reason, tellUser); });
}

void ShareManagerImpl::Shutdown() {
  // A start under way ends its connect at once and gives no result any more;
  // its begin's probe stops at its next trial and brings nothing up, and its
  // thread undoes what it began by itself. The share then stops as
  // StopShareScreen stops it: the media first (a frame stalled on a viewer
  // that stopped reading ends at once), the engine with its goodbyes bounded,
  // then the network, which ends every send still waiting on a peer. Only
  // then is the start thread waited for, a bounded time, so that nothing of
  // it outlives quit, before the engine is destroyed.
  {
    std::lock_guard lock(startMutex);
    startsEnded = true;
  }
  StopShareScreen();
  UninitializeNetwork();
  networkManager->SetListener({});
  if (adapter) adapter->Detach();
  ResetRtpSession();
  JoinFallbackThread();
  AwaitStartThreadAtEnd();
  {
    std::lock_guard lock(mutex);
    listener.reset();
    hasPeerEndpoint = false;
    hasCursorEndpoint = false;
    controlConnection.reset();
    mediaConnection.reset();
  }
}

ShareManager::ShareManager() : ShareManager(ShareManagerEnvironment{}) {}

ShareManager::ShareManager(ShareManagerEnvironment environment) {
  auto impl = std::make_shared<ShareManagerImpl>(std::move(environment));
  impl->Attach();
  impl_ = std::move(impl);
}

ShareManager::~ShareManager() {
  impl_->Shutdown();
  // A connection thread in the middle of an event holds a reference until the
  // event ends, which is soon with the network down. It is waited for, a
  // bounded time, so that the machinery goes here rather than on that thread,
  // perhaps after the program has begun to exit; past the bound, it goes when
  // that event ends.
  const auto alone = [this] { return impl_.use_count() == 1; };
  bool done;
  if (Platform::IsMainThread()) {
    done = Platform::PumpMainQueueUntil(alone, kEventEndWait);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + kEventEndWait;
    while (!(done = alone()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (!done) ZolmarenLog("[Zolmaren Screen][ShareManager] still held by another thread at the end; let go");
  impl_.reset();
}

// --- Listener and status -----------------------------------------------------------------------

std::shared_ptr<ShareManagerListener> ShareManagerImpl::CurrentListener() {
  std::lock_guard lock(mutex);
  return listener.lock();
}

void ShareManagerImpl::SetNetworkStatus(NetworkStatus status, const std::string& message) {
  std::shared_ptr<ShareManagerListener> target;
  {
    std::lock_guard lock(mutex);
    networkStatus = status;
    target = listener.lock();
  }
  if (target) target->OnNetworkStatusChanged(status, message);
}

void ShareManager::SetListener(const std::shared_ptr<ShareManagerListener>& listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->listener = listener;
}

std::shared_ptr<ShareManagerListener> ShareManager::Listener() const { return impl_->CurrentListener(); }

NetworkStatus ShareManager::GetNetworkStatus() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->networkStatus;
}

// --- Network -----------------------------------------------------------------------------------

bool ShareManagerImpl::InitializeNetwork(const NetworkStartupConfig& startup) {
  SetNetworkStatus(NetworkStatus::Starting, "Network starting");
  Network::NetworkConfig config;
  config.localId = startup.localId;
  if (!startup.enableMulticast) {
    config.multicastGroup.clear();
  } else {
    config.multicastGroup = startup.multicastGroup.empty() ? kDefaultMulticastGroup : startup.multicastGroup;
  }
  config.multicastPort = startup.multicastPort == 0 ? kDefaultMulticastPort : startup.multicastPort;
  config.tcpPort = startup.tcpPort;
  config.udpPort = startup.udpPort;
  config.includeLoopback = startup.includeLoopback;
  config.enableMulticast = startup.enableMulticast;
  config.listenTcp = startup.listenTcp;
  if (!networkManager->Start(config)) {
    SetNetworkStatus(NetworkStatus::Failed, "Network failed to start");
    return false;
  }
  ZolmarenLog("[Zolmaren Screen][ShareManager] network ready tcpPort=%u udpPort=%u allocation=%s",
              networkManager->LocalTcpPort(), networkManager->LocalUdpPort(),
              startup.tcpPort != 0 ? "configured" : "automatic");
  SetNetworkStatus(NetworkStatus::Ready, "Network ready");
  return true;
}

void ShareManagerImpl::UninitializeNetwork() {
  StopShareScreen();
  networkManager->Stop();
  SetNetworkStatus(NetworkStatus::Stopped, "Network stopped");
}

bool ShareManager::InitializeNetwork(const NetworkStartupConfig& config) { return impl_->InitializeNetwork(config); }
void ShareManager::UninitializeNetwork() { impl_->UninitializeNetwork(); }
uint16_t ShareManager::LocalTcpPort() const { return impl_->networkManager->LocalTcpPort(); }
uint16_t ShareManager::LocalUdpPort() const { return impl_->networkManager->LocalUdpPort(); }

std::shared_ptr<Network::PacketFactory> ShareManager::GetNetworkPacketFactory() const {
  return impl_->packetFactory;
}

bool ShareManager::ConnectNetwork(const std::string& host, uint16_t port) {
  if (port == 0 || host.empty()) return false;
  return impl_->networkManager->Connect(host, port, {}) != nullptr;
}

bool ShareManager::ConnectNetwork(const NetworkEndpoint& endpoint, uint16_t port) {
  if (port == 0) port = endpoint.port;
  const auto host = Network::MacNetworkUtility::ScopedAddress(endpoint.address, endpoint.interfaceName);
  return impl_->networkManager->Connect(host, port, endpoint.interfaceName) != nullptr;
}

bool ShareManager::SendNetworkPacket(uint32_t type, const std::vector<uint8_t>& payload) {
  return impl_->networkManager->SendToAll(Network::RawPacket(type, payload));
}

bool ShareManager::SendNetworkDiscovery(const std::vector<uint8_t>& bytes, const std::string& interfaceName) {
  return impl_->networkManager->SendDiscovery(bytes, interfaceName);
}

// --- Starting and stopping a share -------------------------------------------------------------

bool ShareManager::StartShareScreenTo(const std::string& host, uint16_t port,
                                      const ShareScreen::ShareScreenConfig& config) {
  return impl_->StartScreenSenderToInterface(host, port, {}, config, false, impl_->SupersedeStart());
}

bool ShareManager::StartShareScreenTo(const NetworkEndpoint& endpoint, uint16_t port,
                                      const ShareScreen::ShareScreenConfig& config) {
  if (port == 0) port = endpoint.port;
  const auto host = Network::MacNetworkUtility::ScopedAddress(endpoint.address, endpoint.interfaceName);
  return impl_->StartScreenSenderToInterface(host, port, endpoint.interfaceName, config, false,
                                             impl_->SupersedeStart());
}

bool ShareManager::StartMirrorScreenTo(const NetworkEndpoint& endpoint, uint16_t port,
                                       const ShareScreen::ShareScreenConfig& config) {
  if (port == 0) port = endpoint.port;
  const auto host = Network::MacNetworkUtility::ScopedAddress(endpoint.address, endpoint.interfaceName);
  return impl_->StartScreenSenderToInterface(host, port, endpoint.interfaceName, config, true,
                                             impl_->SupersedeStart());
}

void ShareManager::BeginShareScreenTo(const NetworkEndpoint& endpoint, uint16_t port,
                                      const ShareScreen::ShareScreenConfig& config, ShareStartCompletion done) {
  if (port == 0) port = endpoint.port;
  const auto host = Network::MacNetworkUtility::ScopedAddress(endpoint.address, endpoint.interfaceName);
  impl_->StartScreenSenderAsync(host, port, endpoint.interfaceName, config, false, std::move(done));
}

void ShareManager::BeginMirrorScreenTo(const NetworkEndpoint& endpoint, uint16_t port,
                                       const ShareScreen::ShareScreenConfig& config, ShareStartCompletion done) {
  if (port == 0) port = endpoint.port;
  const auto host = Network::MacNetworkUtility::ScopedAddress(endpoint.address, endpoint.interfaceName);
  impl_->StartScreenSenderAsync(host, port, endpoint.interfaceName, config, true, std::move(done));
}

bool ShareManager::StartMirrorScreenFrom(const NetworkEndpoint& endpoint, uint16_t port,
                                         const ShareScreen::ShareScreenConfig& config) {
  return impl_->StartMirrorScreenFrom(endpoint, port, config);
}

bool ShareManager::StartShareScreen(const ShareScreen::ShareScreenConfig& /*config*/) {
  ZolmarenLog(
      "[Zolmaren Screen][ShareManager] sender start rejected: a control and dedicated media TCP connection are "
      "required");
  return false;
}

void ShareManager::StopShareScreen() { impl_->StopShareScreen(); }

bool ShareManagerImpl::ReleaseControlConnectionLocked(const Network::TcpConnection* expected) {
  auto current = controlConnection.lock();
  // A claim made since carries a newer session: it keeps its connection.
  if (current && current.get() != expected) return false;
  controlConnection.reset();
  ++outboxEra;  // should the connection be claimed again, the outbox says nothing more of this session on it
  hasPeerEndpoint = false;
  hasCursorEndpoint = false;
  if (engine) engine->SetSessionPeer({});
  return current != nullptr;
}

bool ShareManagerImpl::ReleaseControlConnection(const Network::TcpConnection* expected, bool withMedia) {
  if (withMedia) {
    {
      std::lock_guard lock(mutex);
      auto current = controlConnection.lock();
      if (current && current.get() != expected) return false;
    }
    ResetMediaConnection();
  }
  std::lock_guard lock(mutex);
  return ReleaseControlConnectionLocked(expected);
}

void ShareManagerImpl::StopShareScreen() {
  // 1. A start under way ends: its connect at once, what it began once its
  //    engine call returns (on its own thread, without this one waiting).
  SupersedeStart();
  // The session this stop ends: a claim made while it runs is not its to release.
  std::shared_ptr<Network::TcpConnection> stopped;
  {
    std::lock_guard lock(mutex);
    stopped = controlConnection.lock();
  }
  // 2. What carries the media goes: a frame or cursor image stalled on a
  //    viewer that stopped reading fails at once, so the engine's stop below,
  //    which joins the thread that sends it, does not wait for the peer.
  ResetMediaConnection();
  // 3. The engine stops; its goodbyes on the control connection go out within
  //    one short bound together.
  if (engine) {
    const auto deadline = std::chrono::steady_clock::now() + kGoodbyeBound;
    {
      std::lock_guard lock(mutex);
      if (goodbyeStops++ == 0 || deadline < goodbyeDeadline) goodbyeDeadline = deadline;
    }
    if (engine->IsReceiving() || engine->IsRemoteSenderStartPending()) engine->RequestRemoteSenderStop();
    engine->CancelRemoteSenderStart();
    engine->StopSender();
    engine->StopReceiver();
    {
      std::lock_guard lock(mutex);
      --goodbyeStops;
    }
  }
  // 4. The session lets go of the control connection, which stays open in the
  //    network manager until the peer closes it or the network stops.
  ReleaseControlConnection(stopped.get(), false);
}

bool ShareManagerImpl::StartMirrorScreenFrom(const NetworkEndpoint& endpoint, uint16_t port,
                                             const ShareScreen::ShareScreenConfig& config) {
  if (port == 0) port = endpoint.port;
  if (endpoint.address.empty() || port == 0) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] mirror start rejected: target address and Bonjour port are required");
    return false;
  }
  const uint16_t localUdpPort = networkManager->LocalUdpPort();
  if (localUdpPort == 0) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] mirror start rejected: local cursor UDP port is unavailable");
    return false;
  }
  if (!engine) return false;
  SupersedeStart();
  const auto host = Network::MacNetworkUtility::ScopedAddress(endpoint.address, endpoint.interfaceName);
  auto connection = networkManager->Connect(host, port, endpoint.interfaceName);
  if (!connection) return false;
  const auto peer = ToNetworkEndpoint(*connection);
  // Claimed as a peer claims: another device's share that holds this
  // machine goes on untouched, and the request fails as busy. This
  // machine's own earlier share, if one still runs, gives way first.
  const bool busyBefore = EngineBusy();
  bool free;
  {
    std::lock_guard lock(mutex);
    free = ControlClaimFreeLocked(*connection, ControlClaimant::ThisMachine, busyBefore);
  }
  if (free) {
    engine->StopSender();
    engine->StopReceiver();
  }
  // Checked again and claimed in one step.
  const bool engineBusy = EngineBusy();
  bool claimed = false;
  bool priority = false;
  if (free) {
    std::lock_guard lock(mutex);
    claimed = ClaimControlConnectionLocked(*connection, peer, ControlClaimant::ThisMachine, engineBusy, nullptr);
    if (claimed) {
      priority = performancePriority;
      cursorEndpoint = peer;
      cursorEndpoint.port = port;
      hasCursorEndpoint = true;
    }
  }
  if (!claimed) {
    RefuseBusyStart(connection, peer, true);
    return false;
  }
  const auto interfaceName = connection->InterfaceName();
  engine->SetVideoInfoNetworkInterface(interfaceName);
  ConfigureVideoNegotiationPolicy(interfaceName, priority);
  if (engine->RequestRemoteSenderStart(config, localUdpPort)) {
    StartMediaConnectionFallback(connection, host, port, endpoint.interfaceName);
    return true;
  }
  ReleaseControlConnection(connection.get(), true);
  return false;
}

// --- Engine state ------------------------------------------------------------------------------

bool ShareManager::IsShareScreenSending() const { return impl_->engine && impl_->engine->IsSending(); }
bool ShareManager::IsShareScreenReceiving() const { return impl_->engine && impl_->engine->IsReceiving(); }
bool ShareManager::IsMirrorScreenStartPending() const {
  return impl_->engine && impl_->engine->IsRemoteSenderStartPending();
}
ShareStartFailure ShareManager::LastShareScreenStartFailure() const {
  return impl_->engine ? impl_->engine->LastStartFailure() : ShareStartFailure::None;
}

std::shared_ptr<ShareScreenRtpSession> ShareManager::ReadyRtpSession() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rtpReady ? impl_->rtpSession : nullptr;
}

void ShareManager::SetVideoInfoEnabled(bool enabled) {
  if (impl_->engine) impl_->engine->SetVideoInfoEnabled(enabled);
}

void ShareManager::SetKnownDevices(std::vector<KnownDevice> devices) {
  impl_->claimQuieting.SetKnownDevices(devices);
  if (impl_->engine) impl_->engine->SetKnownDevices(std::move(devices));
}

void ShareManager::SetPerformancePriorityEnabled(bool enabled) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->performancePriority = enabled;
  }
  if (!impl_->engine) return;
  impl_->engine->SetMaximumNegotiatedChroma(ChromaText(enabled));
  ZolmarenLog(
      "[Zolmaren Screen][ShareManager][Video Negotiation] performance priority changed enabled=%@ maximumChroma=%s",
      enabled, ChromaLabel(enabled));
}

void ShareManagerImpl::ConfigureVideoNegotiationPolicy(const std::string& interfaceName, bool priority) {
  if (!engine) return;
  engine->SetMaximumNegotiatedChroma(ChromaText(priority));
  ZolmarenLog(
      "[Zolmaren Screen][ShareManager][Video Negotiation] user policy interface=%s performancePriority=%@ "
      "maximumChroma=%s",
      interfaceName.empty() ? std::string("unknown") : interfaceName, priority, ChromaLabel(priority));
}

// --- The engine's reports ----------------------------------------------------------------------

namespace {

// The ends of a peer's claim that count against it: every one without a
// stream but this user's answer, which the engine remembers itself.
bool EndsPeersClaimWithoutStream(ShareStartFailure reason) { return reason != ShareStartFailure::Refused; }

}  // namespace

void ShareManagerImpl::QuietPeerIfItKeepsFailing(Network::TcpConnection& connection, const NetworkEndpoint& peer) {
  const auto quiet = claimQuieting.EndedWithoutStream(peer.address);
  if (quiet.count() == 0) return;
  ZolmarenLog("[Zolmaren Screen][ShareManager] host quieted: its negotiations keep ending without a stream "
              "quietMs=%lld remote=%s:%u",
              (long long)quiet.count(), peer.address, peer.port);
  connection.Abort(ShareClaimQuieting::kCloseReason);
}

void ShareManagerImpl::HandleServiceStateChanged(bool active) {
  bool newerShare = false;
  std::string startedPeer;  // the peer whose claim got its stream going
  std::shared_ptr<Network::TcpConnection> ended;  // the ended share's control connection
  {
    std::lock_guard lock(mutex);
    if (active) {
      serviceControlConnection = controlConnection;
      serviceReported = true;
      auto current = controlConnection.lock();
      if (current && current == peerClaim.lock() && hasPeerEndpoint) {
        startedPeer = peerEndpoint.address;
        peerClaim.reset();  // its stream runs: nothing of this claim counts against the peer any more
      }
    } else {
      // The stop of a share can be reported after this machine started the
      // next one: that one's connections are not the ended share's to release.
      auto current = controlConnection.lock();
      ended = serviceReported ? serviceControlConnection.lock() : current;
      newerShare = current && current != ended;
      serviceControlConnection.reset();
      serviceReported = false;
    }
  }
  if (!startedPeer.empty()) claimQuieting.StreamStarted(startedPeer);
  if (newerShare) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] share screen stopped; the share started since keeps its connections");
  } else if (!active) {
    NetworkEndpoint peer;
    {
      std::lock_guard lock(mutex);
      peer = peerEndpoint;
    }
    // The engine ended the session itself (the window's close, the peer's
    // stop, a time-out) and the connection stays open: what the outbox still
    // holds of it must not reach a session the peer begins on it next.
    const bool wasAlive = ReleaseControlConnection(ended.get(), true);
    if (wasAlive) {
      ZolmarenLog("[Zolmaren Screen][ShareManager] released control connection after share screen stopped remote=%s:%u",
                  peer.address, peer.port);
    }
  }
  if (auto target = CurrentListener()) target->OnShareScreenServiceChanged(active);
  // A capability that came while the sender was still starting is taken up now.
  if (active && signallingQueue) {
    std::weak_ptr<ShareManagerImpl> weak = weak_from_this();
    signallingQueue->Post([weak] {
      if (auto self = weak.lock()) self->ResumePendingRtpCapability();
    });
  }
}

void ShareManagerImpl::HandleRemoteSenderStartStateChanged(uint32_t state) {
  const bool active = engine && (engine->IsSending() || engine->IsReceiving());
  NetworkEndpoint peer;
  {
    std::lock_guard lock(mutex);
    if (hasPeerEndpoint) peer = peerEndpoint;
  }
  const auto reported = state > 6 ? MirrorScreenStartState::StartFailed : MirrorScreenStartState(state);
  const bool ended = reported == MirrorScreenStartState::Idle || reported == MirrorScreenStartState::Rejected ||
                     reported == MirrorScreenStartState::StartFailed || reported == MirrorScreenStartState::TimedOut;
  if (!active && ended) ReleaseControlConnection(ReportedConnection(), true);
  if (auto target = CurrentListener()) target->OnMirrorScreenStartStateChanged(reported, peer);
}

void ShareManagerImpl::HandleShareScreenStartFailed(ShareStartFailure reason, bool tellUser) {
  // The engine holds nothing of the session any more: neither does this side.
  if (engine && (engine->IsSending() || engine->IsReceiving())) return;
  // The session is the one of the connection this report is about; a claim
  // made since keeps its connection and its media.
  const Network::TcpConnection* reported = ReportedConnection();
  NetworkEndpoint peer;
  std::shared_ptr<Network::TcpConnection> held;
  bool peersClaim = false;
  {
    std::lock_guard lock(mutex);
    auto current = controlConnection.lock();
    if (!current || current.get() == reported) {
      held = current;
      peersClaim = held && held == peerClaim.lock();
      if (peersClaim) peerClaim.reset();  // counted once, below
      // The peer of the connection the session was on; none when the share
      // already let go of it.
      if (hasPeerEndpoint) peer = peerEndpoint;
    }
  }
  // Also what is left of a session already let go (its media among it).
  const bool released = ReleaseControlConnection(reported, true);
  ZolmarenLog("[Zolmaren Screen][ShareManager] share ended before it ran reason=%s released=%@ remote=%s:%u",
              ShareStartFailureName(reason), released, peer.address, peer.port);
  if (released && peersClaim && EndsPeersClaimWithoutStream(reason)) QuietPeerIfItKeepsFailing(*held, peer);
  if (!tellUser) return;
  if (auto target = CurrentListener()) target->OnShareScreenStartFailed(reason, peer);
}

// --- Helpers -----------------------------------------------------------------------------------

const char* SenderTransportName(SenderTransport transport) {
  switch (transport) {
    case SenderTransport::Undecided: return "Undecided";
    case SenderTransport::AwaitingRTP: return "AwaitingRTP";
    case SenderTransport::RTP: return "RTP";
    case SenderTransport::TCP: return "TCP";
  }
  return "Unknown";
}

NetworkEndpoint ToNetworkEndpoint(const Network::TcpConnection& connection) {
  NetworkEndpoint endpoint;
  endpoint.address = connection.RemoteAddress();
  endpoint.port = connection.RemotePort();
  endpoint.interfaceName = connection.InterfaceName();
  if (endpoint.address.find('%') != std::string::npos) {
    endpoint.scopeId = Network::MacNetworkUtility::InterfaceIndexForName(endpoint.interfaceName).value_or(0);
  }
  return endpoint;
}

bool SameEndpoint(const NetworkEndpoint& a, const NetworkEndpoint& b) {
  return a.address == b.address && a.port == b.port;
}

std::string PeerId(const NetworkEndpoint& endpoint) {
  return "[" + endpoint.address + "]:" + std::to_string(endpoint.port);
}

uint64_t ShareManager::GenerateMediaSessionId() {
  // Tokens only tell one handshake from another; the random part keeps two
  // machines started at the same instant apart.
  static thread_local std::random_device device;
  const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  const uint64_t high = uint64_t(device()) << 32;
  const uint64_t low = uint64_t(device());
  const uint64_t token = now ^ high ^ low;
  return token == 0 ? 1 : token;
}

}  // namespace ZolmarenScreen::Share
