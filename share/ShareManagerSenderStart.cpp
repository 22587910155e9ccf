// Starting a share from this machine: the control connection, the engine's
// negotiation, and the media-fallback thread that builds the dedicated media
// connection and then watches the transport decision until frames flow.

#include "log/ZolmarenLog.h"
#include "platform/Threads.h"
#include "share/ShareManagerImpl.h"

namespace ZolmarenScreen::Share {

bool ShareManagerImpl::StartScreenSenderToInterface(const std::string& host, uint16_t port,
                                                    const std::string& interfaceName,
                                                    const ShareScreen::ShareScreenConfig& config, bool mirror) {
  if (engine) {
    engine->CancelRemoteSenderStart();
    engine->ClearLastStartFailure();
  }
  if (port == 0 || host.empty()) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start rejected: target address and Bonjour port are required");
    return false;
  }
  if (!engine) return false;
  auto connection = networkManager->Connect(host, port, interfaceName);
  if (!connection) return false;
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
  bool stillOurs = false;
  {
    // A negotiation that already ended (the peer answered at once) released the connection.
    std::lock_guard lock(mutex);
    stillOurs = controlConnection.lock() == connection;
  }
  if (begun && stillOurs) {
    ResumePendingRtpCapability();
    StartMediaConnectionFallback(connection, host, port, interfaceName);
    return true;
  }
  if (begun) return true;
  ResetMediaConnection();
  ForgetControlConnection();
  return false;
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
