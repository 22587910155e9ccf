// Starting a share from this machine: the control connection, the engine's
// negotiation, and the media-fallback thread that builds the dedicated media
// connection and then watches the transport decision until frames flow.

#include "log/ZolmarenLog.h"
#include "platform/MainQueue.h"
#include "platform/Threads.h"
#include "share/ShareManagerImpl.h"

namespace ZolmarenScreen::Share {

namespace {

// How long the manager's end waits for a start thread it told to stop: the
// capability trial in hand ends first. Quit is to end within a second.
constexpr std::chrono::milliseconds kStartThreadEndWait{700};

}  // namespace

bool ShareManagerImpl::StartScreenSenderToInterface(const std::string& host, uint16_t port,
                                                    const std::string& interfaceName,
                                                    const ShareScreen::ShareScreenConfig& config, bool mirror,
                                                    uint64_t start, std::shared_ptr<Network::TcpConnection>* opened,
                                                    bool* busy) {
  if (port == 0 || host.empty()) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start rejected: target address and Bonjour port are required");
    return false;
  }
  if (!engine) return false;
  // Every step first asks whether this start still stands: a stale one must
  // not act on the session begun after it (a mirror request made since).
  if (!IsCurrentStart(start)) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start superseded before or during its connect");
    return false;
  }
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
  const auto peer = ToNetworkEndpoint(*connection);
  // Claimed as a peer claims: another device's share that holds this machine
  // (it may have come during the connect) goes on untouched, and this start
  // fails as busy. What is left of this machine's own last share goes first.
  const bool busyBefore = EngineBusy();
  bool free;
  {
    std::lock_guard lock(mutex);
    free = ControlClaimFreeLocked(*connection, ControlClaimant::ThisMachine, busyBefore);
  }
  if (free && IsCurrentStart(start)) {
    engine->CancelRemoteSenderStart();
    engine->ClearLastStartFailure();
  }
  if (!IsCurrentStart(start)) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start superseded after its connect");
    connection->Close();
    return false;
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
      // The peer's UDP socket listens at the port number of its TCP server.
      cursorEndpoint = peer;
      cursorEndpoint.address = host;
      cursorEndpoint.port = port;
      hasCursorEndpoint = true;
    }
  }
  if (!claimed) {
    if (busy) *busy = true;
    RefuseBusyStart(connection, peer, IsCurrentStart(start));
    return false;
  }
  engine->SetVideoInfoNetworkInterface(connection->InterfaceName());
  ConfigureVideoNegotiationPolicy(connection->InterfaceName(), priority);
  // The begin sends on this start's own connection, and only while the start
  // stands; it asks the same before its probe's every trial and before
  // anything it brings up.
  ShareScreen::ShareScreenSenderBegin begin;
  begin.standing = [this, start] { return IsCurrentStart(start); };
  begin.send = [this, start, connection](uint32_t type, std::vector<uint8_t> payload) {
    if (!IsCurrentStart(start)) return false;
    {
      std::lock_guard lock(mutex);
      if (controlConnection.lock() != connection) return false;
    }
    return connection->Send(Network::RawPacket(type, std::move(payload)));
  };
  const bool begun = mirror ? engine->BeginMirrorVideoNegotiation(config, begin)
                            : engine->BeginExtendVideoNegotiation(config, begin);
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
  ReleaseStartConnection(connection);
  return false;
}

void ShareManagerImpl::RefuseBusyStart(const std::shared_ptr<Network::TcpConnection>& connection,
                                       const NetworkEndpoint& peer, bool tellListener) {
  ZolmarenLog("[Zolmaren Screen][ShareManager] share start refused: this machine is busy with another device's share "
              "remote=%s:%u",
              peer.address, peer.port);
  connection->Close();
  if (!tellListener) return;
  if (auto target = CurrentListener()) target->OnShareScreenStartFailed(ShareStartFailure::Busy, peer);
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
  ReleaseStartConnection(connection);
  connection->Close();
}

void ShareManagerImpl::ReleaseStartConnection(const std::shared_ptr<Network::TcpConnection>& connection) {
  {
    std::lock_guard lock(mutex);
    if (controlConnection.lock() != connection) return;
  }
  ReleaseControlConnection(connection.get(), true);
}

void ShareManagerImpl::AwaitStartThreadAtEnd() {
  const auto ended = [this] {
    std::lock_guard lock(startMutex);
    return startThreadsRunning == 0;
  };
  bool done;
  if (Platform::IsMainThread()) {
    done = Platform::PumpMainQueueUntil(ended, kStartThreadEndWait);
  } else {
    std::unique_lock lock(startMutex);
    done = startThreadsEnded.wait_for(lock, kStartThreadEndWait, [this] { return startThreadsRunning == 0; });
  }
  std::thread thread;
  {
    std::lock_guard lock(startMutex);
    if (done) thread = std::move(startThread);
  }
  if (!done) {
    // A trial that outlasts the bound: the thread holds its own reference
    // and ends by itself, and the probe's process-wide state is never destroyed.
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start still running at the end; let go");
    return;
  }
  Platform::JoinOrRelease(thread);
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
    ++startThreadsRunning;
    startThread = std::thread([self = shared_from_this(), handover, host, port, interfaceName, config, mirror, start] {
      Platform::JoinOrRelease(handover->previous);
      self->RunAsyncStart(host, port, interfaceName, config, mirror, start, std::move(handover->done));
      std::lock_guard lock(self->startMutex);
      --self->startThreadsRunning;
      self->startThreadsEnded.notify_all();
    });
  } catch (const std::system_error& error) {
    ZolmarenLog("[Zolmaren Screen][ShareManager] sender start thread unavailable error=%s", error.what());
    --startThreadsRunning;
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
  bool busy = false;
  const bool started = StartScreenSenderToInterface(host, port, interfaceName, config, mirror, start, &opened, &busy);
  const ShareStartFailure failure = started ? ShareStartFailure::None
                                    : busy  ? ShareStartFailure::Busy
                                    : engine ? engine->LastStartFailure()
                                             : ShareStartFailure::None;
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
