// Starting a share from this machine: the control connection, the engine's
// negotiation, and the media-fallback thread that builds the dedicated media
// connection and then watches the transport decision until frames flow.

#include "log/ZolmarenLog.h"
#include "platform/Threads.h"
#include "share/ShareManagerImpl.h"

namespace ZolmarenScreen::Share {

bool ShareManagerImpl::StartScreenSenderToInterface(const std::string& host, uint16_t port,
                                                    const std::string& interfaceName,
                                                    const ShareScreen::ShareScreenConfig& config, bool mirror,
                                                    uint64_t start, std::shared_ptr<Network::TcpConnection>* opened) {
  if (engine) {
    engine->CancelRemoteSenderStart();
    engine->ClearLastStartFailure();
  }
  if (port == 0 || host.empty()) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start rejected: target address and Bonjour port are required");
    return false;
  }
  if (!engine) return false;
  // The connect is held where a stop can end it at once.
  auto connection = networkManager->CreateConnection();
  bool current;
  {
    std::lock_guard lock(startMutex);
    current = startGeneration == start && !startsEnded;
    if (current) startConnection = connection;
  }
  if (!current) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start superseded before or during its connect");
    return false;
  }
  const bool connected = networkManager->Connect(connection, host, port, interfaceName);
  {
    std::lock_guard lock(startMutex);
    if (startConnection == connection) startConnection.reset();
  }
  if (!connected) {
    if (!IsCurrentStart(start)) {
      ZolmarenLog("[Zolmaren Screen][ShareManager] sender start superseded before or during its connect");
    }
    return false;
  }
  if (!IsCurrentStart(start)) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start superseded after its connect");
    connection->Close();
    return false;
  }
  const auto peer = ToNetworkEndpoint(*connection);
  bool priority;
  {
    std::lock_guard lock(mutex);
    controlConnection = connection;
    peerEndpoint = peer;
    hasPeerEndpoint = true;
    priority = performancePriority;
    engine->SetSessionPeer(PeerId(peer));
  }
  engine->SetVideoInfoNetworkInterface(connection->InterfaceName());
  ConfigureVideoNegotiationPolicy(connection->InterfaceName(), priority);
  {
    // The peer's UDP socket listens at the port number of its TCP server.
    std::lock_guard lock(mutex);
    cursorEndpoint = peer;
    cursorEndpoint.address = host;
    cursorEndpoint.port = port;
    hasCursorEndpoint = true;
  }
  const bool begun =
      mirror ? engine->BeginMirrorVideoNegotiation(config) : engine->BeginExtendVideoNegotiation(config);
  if (!IsCurrentStart(start)) {
    // A stop came while the engine began: what it began ends now.
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start superseded during the negotiation begin begun=%@",
                begun);
    AbandonStart(connection, begun);
    return false;
  }
  bool stillOurs = false;
  {
    // A negotiation that already ended (the peer answered at once) released the connection.
    std::lock_guard lock(mutex);
    stillOurs = controlConnection.lock() == connection;
  }
  if (begun && stillOurs) {
    ResumePendingRtpCapability();
    StartMediaConnectionFallback(connection, host, port, interfaceName);
  }
  if (begun) {
    if (opened) *opened = connection;
    return true;
  }
  ResetMediaConnection();
  ForgetControlConnection();
  return false;
}

uint64_t ShareManagerImpl::SupersedeStart() {
  std::shared_ptr<Network::TcpConnection> connecting;
  uint64_t next;
  {
    std::lock_guard lock(startMutex);
    next = ++startGeneration;
    connecting = std::move(startConnection);
  }
  if (connecting) connecting->CancelConnect();
  return next;
}

bool ShareManagerImpl::IsCurrentStart(uint64_t start) {
  std::lock_guard lock(startMutex);
  return startGeneration == start && !startsEnded;
}

void ShareManagerImpl::AbandonStart(const std::shared_ptr<Network::TcpConnection>& connection, bool begun) {
  // Only what this start began is stopped: a begin the engine refused (a
  // peer's share holds it) leaves that share alone.
  if (begun && engine) engine->StopSender();
  bool current = false;
  {
    std::lock_guard lock(mutex);
    current = controlConnection.lock() == connection;
  }
  if (current) {
    ResetMediaConnection();
    std::lock_guard lock(mutex);
    if (controlConnection.lock() == connection) {
      controlConnection.reset();
      hasPeerEndpoint = false;
      hasCursorEndpoint = false;
      if (engine) engine->SetSessionPeer({});
    }
  }
  connection->Close();
}

void ShareManagerImpl::StartScreenSenderAsync(const std::string& host, uint16_t port,
                                              const std::string& interfaceName,
                                              const ShareScreen::ShareScreenConfig& config, bool mirror,
                                              ShareStartCompletion done) {
  const uint64_t start = SupersedeStart();
  // Starts run one at a time: this one's thread first waits for the one before,
  // which ends soon now that it is superseded. Held apart from the thread's
  // function so that both stay in hand should the thread not start.
  struct Handover {
    std::thread previous;
    ShareStartCompletion done;
  };
  auto handover = std::make_shared<Handover>();
  handover->done = std::move(done);
  std::lock_guard lock(startMutex);
  handover->previous = std::move(startThread);
  try {
    startThread = std::thread([self = shared_from_this(), handover, host, port, interfaceName, config, mirror, start] {
      Platform::JoinOrRelease(handover->previous);
      self->RunAsyncStart(host, port, interfaceName, config, mirror, start, std::move(handover->done));
    });
  } catch (const std::system_error& error) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start thread unavailable error=%s", error.what());
    startThread = std::move(handover->previous);
    std::weak_ptr<ShareManagerImpl> weak = weak_from_this();
    environment.postToMainQueue([weak, start, done = std::move(handover->done)] {
      auto self = weak.lock();
      if (self && self->IsCurrentStart(start) && done) done(false, ShareStartFailure::None);
    });
  }
}

void ShareManagerImpl::RunAsyncStart(const std::string& host, uint16_t port, const std::string& interfaceName,
                                     const ShareScreen::ShareScreenConfig& config, bool mirror, uint64_t start,
                                     ShareStartCompletion done) {
  std::shared_ptr<Network::TcpConnection> opened;
  const bool started = StartScreenSenderToInterface(host, port, interfaceName, config, mirror, start, &opened);
  const ShareStartFailure failure = !started && engine ? engine->LastStartFailure() : ShareStartFailure::None;
  {
    std::lock_guard lock(startMutex);
    if (startGeneration == start && !startsEnded) {
      // Posted under the lock: once a stop or the end has passed it, nothing is.
      std::weak_ptr<ShareManagerImpl> weak = weak_from_this();
      environment.postToMainQueue([weak, start, started, failure, done = std::move(done)] {
        // A stop or a newer start on the main thread since: not this start's result to give.
        auto self = weak.lock();
        if (self && self->IsCurrentStart(start) && done) done(started, failure);
      });
      return;
    }
  }
  if (started) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start superseded as it ended");
    AbandonStart(opened, true);
  }
}

void ShareManagerImpl::ResumePendingRtpCapability() {
  if (!engine || !engine->IsSending() || senderTransport.load() != SenderTransport::AwaitingRTP) return;
  std::shared_ptr<Network::TcpConnection> control;
  ShareScreen::ShareScreenCodec codec;
  {
    std::lock_guard lock(mutex);
    if (!rtpCapabilityPending || rtpReady || rtpOfferInProgress) return;
    control = controlConnection.lock();
    codec = pendingCapabilityCodec;
  }
  if (control) StartRtpOffer(control, codec);
}

void ShareManagerImpl::JoinFallbackThread() {
  std::thread previous;
  {
    std::lock_guard lock(fallbackMutex);
    previous = std::move(fallbackThread);
  }
  // A stop reached from the fallback thread itself (a failed send that ends
  // the share) lets it go instead: it holds its own reference and ends at its
  // next generation check.
  Platform::JoinOrRelease(previous);
}

void ShareManagerImpl::StartMediaConnectionFallback(const std::shared_ptr<Network::TcpConnection>& control,
                                                    const std::string& host, uint16_t port,
                                                    const std::string& interfaceName) {
  const uint64_t started = ++generation;
  ResetTcpMediaConnection();
  JoinFallbackThread();
  std::thread thread;
  try {
    thread = std::thread([self = shared_from_this(), control, host, port, interfaceName, started] {
      self->RunMediaFallback(control, host, port, interfaceName, started);
    });
  } catch (const std::system_error& error) {
    // The share goes on without a media connection; RTP may still carry it.
    ZolmarenLog("[Zolmaren Screen][ShareManager][TCP Media] fallback thread unavailable error=%s", error.what());
    return;
  }
  std::lock_guard lock(fallbackMutex);
  fallbackThread = std::move(thread);
}

void ShareManagerImpl::RunMediaFallback(std::shared_ptr<Network::TcpConnection> control, std::string host,
                                        uint16_t port, std::string interfaceName, uint64_t started) {
  const auto current = [&] { return generation.load() == started; };
  const bool ok = PrepareMediaConnection(control, host, port, interfaceName, started);
  if (!current()) return;
  if (!ok) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareManager][TCP Media] asynchronous fallback unavailable; RTP negotiation remains active");
    // The thread still watches the decision: should TCP media be chosen all
    // the same, the share ends visibly instead of sending nothing.
  } else {
    ZolmarenLog("[Zolmaren Screen][ShareManager][TCP Media] asynchronous fallback ready");
  }

  const auto sending = [&] { return engine && engine->IsSending(); };
  PollUntil([&] { return sending() || !current(); }, environment.timings.senderStartWait);
  if (!sending() || !current()) return;

  if (senderTransport.load() == SenderTransport::AwaitingRTP) {
    const bool decided =
        PollUntil([&] { return !sending() || !current() || senderTransport.load() != SenderTransport::AwaitingRTP; },
                  environment.timings.transportDecisionWait);
    if (!decided) {
      // What HandleRtpFailure does next: a required transport is offered once more.
      const bool required = rtpRequired.load();
      const bool offerAgain = required && !rtpRetryUsed.load();
      ZolmarenLog(
          "[Zolmaren Screen][RTP] transport decision timed out before first video frame; rtpRequired=%@ action=%s",
          required, offerAgain ? "offer-rtp-again" : "select-tcp-fallback");
      HandleRtpFailure(0);
      return;
    }
    if (!sending() || !current()) return;
  }

  if (senderTransport.load() != SenderTransport::RTP) {
    if (!HasConnectedMediaConnection()) {
      FailShareWithoutMediaConnection("media-handshake-failed");
      return;
    }
    engine->RetryStartClientForLegacyTcpMedia();
  }
  engine->RequestSenderKeyFrame(false);
}

bool ShareManagerImpl::HasConnectedMediaConnection() {
  std::shared_ptr<Network::TcpConnection> media;
  {
    std::lock_guard lock(mutex);
    media = mediaConnection.lock();
  }
  return media && media->IsConnected();
}

void ShareManagerImpl::FailShareWithoutMediaConnection(const char* reason) {
  const uint64_t failed = generation.load();
  ZolmarenLog(
      "[Zolmaren Screen][ShareManager][TCP Media] share stopped: TCP media selected without a media connection "
      "reason=%s",
      reason);
  // Stopping the sender hands work to the main thread and ends with a media
  // reset that joins the fallback thread: it runs there, not here.
  std::weak_ptr<ShareManagerImpl> weak = weak_from_this();
  environment.postToMainQueue([weak, failed] {
    auto self = weak.lock();
    if (!self || !self->engine || self->generation.load() != failed) return;
    self->engine->StopSender();
    self->engine->StopReceiver();
  });
}

}  // namespace ZolmarenScreen::Share
