// The engine's public handle, its construction and destruction, the stored
// callbacks and the small helpers every part of the engine uses.

#include "sharescreen/ShareScreenManager.h"

#include <utility>

#include "log/ZolmarenLog.h"
#include "platform/Clock.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

uint64_t EngineNowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      Platform::MonotonicNow().time_since_epoch())
                      .count());
}

uint64_t EngineNowUs() { return Platform::MonotonicMicroseconds(); }

const char* CodecName(uint32_t codec) {
  switch (codec) {
    case 1: return "H264";
    case 2: return "H265";
    default: return "Unknown";
  }
}

uint32_t NextRequestId(std::atomic<uint32_t>& counter) {
  uint32_t id = counter.fetch_add(1) + 1;
  if (id == 0) id = counter.fetch_add(1) + 1;
  return id;
}

uint32_t CapturePixelFormat(const ShareScreenConfig& config) {
  if (config.negotiated && config.chroma != "420") return Platform::FourCC("BGRA");
  return Platform::FourCC("420f");
}

bool RateLimitedLog::ShouldLog(uint64_t nowMs) {
  if (!any_.exchange(true)) {
    last_.store(nowMs);
    return true;
  }
  uint64_t last = last_.load();
  while (nowMs >= last + intervalMs_) {
    if (last_.compare_exchange_weak(last, nowMs)) return true;
  }
  return false;
}

// --- Implementation object ------------------------------------------------------------

ShareScreenManagerImpl::ShareScreenManagerImpl(ShareScreenEnvironment env) : environment(std::move(env)) {
  virtualDisplay = environment.makeVirtualDisplay();
  capture = environment.makeScreenCapture();
  cursorTracker = environment.makeCursorTracker();
  h264Encoder = environment.makeEncoder(ShareScreenCodec::H264);
  hevcEncoder = environment.makeEncoder(ShareScreenCodec::H265);
  h264Decoder = environment.makeDecoder(ShareScreenCodec::H264);
  hevcDecoder = environment.makeDecoder(ShareScreenCodec::H265);
  renderWindow = environment.makeRenderWindow();
  if (!environment.runAnswerSend) {
    Platform::MutexLock lock(answerMutex);
    answerQueue = std::make_unique<Platform::SerialQueue>("bundle.zolmaren.screen.consent-answers");
  }
}

ShareScreenManagerImpl::~ShareScreenManagerImpl() = default;

void ShareScreenManagerImpl::Attach() {
  std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
  auto decoded = [weak](const Platform::PixelBufferRef& image, uint32_t width, uint32_t height, uint64_t timestamp) {
    if (auto self = weak.lock()) self->HandleDecodedImage(image, width, height, timestamp);
  };
  h264Decoder->SetFrameHandler(decoded);
  hevcDecoder->SetFrameHandler(decoded);
  capture->SetFrameHandler([weak](const Platform::PixelBufferRef& surface, uint64_t captureTimeUs) {
    if (auto self = weak.lock()) self->HandleCapturedSurface(surface, captureTimeUs);
  });
  renderWindow->SetFrameSizeHandler([weak](uint32_t width, uint32_t height) {
    if (auto self = weak.lock()) self->SendReceiverFrameSize(width, height);
  });
  // The stop closes the window: it runs after the window's own event.
  renderWindow->SetCloseRequestHandler([weak, post = environment.postToMainQueue] {
    post([weak] {
      if (auto self = weak.lock()) self->HandleReceiverWindowCloseRequest();
    });
  });
  // A withdrawn pointer grant ends the peer's input at once, whatever it holds.
  auto observer = environment.observePostEventAccessWithdrawal([weak] {
    if (auto self = weak.lock()) self->ReleasePointerButtonsIfNeeded("grant-withdrawn");
  });
  Platform::MutexLock lock(timerMutex);
  grantObserver = std::move(observer);
}

void ShareScreenManagerImpl::Shutdown() {
  if (shutDown.exchange(true)) return;
  StopVideoNegotiationTimeoutTimer();
  ReleaseRemoteMirrorClaim("engine-destroyed");
  StopSender();
  StopReceiver();
  decodeWorker.Stop();
  // An answer still queued is not sent; one being sent ends first.
  std::unique_ptr<Platform::SerialQueue> answers;
  {
    Platform::MutexLock lock(answerMutex);
    answersEnded = true;
    answers = std::move(answerQueue);
  }
  answers.reset();
  // Whatever a stop left behind (a remote-start time-out, a deferred slot).
  ReplaceTimer(TimerSlot::RemoteStartTimeout, nullptr);
  ReplaceTimer(TimerSlot::SenderPing, nullptr);
  ReplaceTimer(TimerSlot::ReceiverTimeout, nullptr);
  ReplaceTimer(TimerSlot::NegotiationTimeout, nullptr);
  ReplaceTimer(TimerSlot::RateLog, nullptr);
  StopSenderDisplaySleepMonitor();
  std::unique_ptr<EngineGrantObserver> grants;
  {
    Platform::MutexLock lock(timerMutex);
    grants = std::move(grantObserver);
  }
  grants.reset();
  // The decoders and the render window must not call back into a dying engine.
  h264Decoder->SetFrameHandler(nullptr);
  hevcDecoder->SetFrameHandler(nullptr);
  renderWindow->SetFrameSizeHandler(nullptr);
  renderWindow->SetCloseRequestHandler(nullptr);
}

bool ShareScreenManagerImpl::ReplaceTimer(TimerSlot slot, std::unique_ptr<EngineTimer> timer) {
  std::unique_ptr<EngineTimer> previous;
  {
    Platform::MutexLock lock(timerMutex);
    previous = std::exchange(timers[size_t(slot)], std::move(timer));
  }
  if (!previous) return false;
  previous->Stop();
  return true;
}

std::unique_ptr<EngineTimer> ShareScreenManagerImpl::MakeTimer(double intervalSeconds,
                                                               void (ShareScreenManagerImpl::*tick)()) {
  std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
  return environment.makeTimer(intervalSeconds, [weak, tick] {
    if (auto self = weak.lock()) ((*self).*tick)();
  });
}

ShareScreenManager::PacketSender ShareScreenManagerImpl::CopyPacketSender(LockedSend locked) {
  ShareScreenManager::PacketSender sender;
  ShareScreenManager::PacketSenderBinder binder;
  {
    Platform::MutexLock lock(callbackMutex);
    sender = packetSender;
    binder = packetSenderBinder;
  }
  if (!binder || startStopOwner.load() != std::this_thread::get_id()) return sender;
  if (locked == LockedSend::Now) {
    // Sent at once under the lock: what the holder said before goes first,
    // on the connections it was said on, so that a peer hears it all in the
    // order it was said (the Stop Client of a sender that a start replaces
    // before the start's own Start Client).
    for (auto& send : std::exchange(heldSends, {})) send.sender(send.type, std::move(send.payload));
    return sender;
  }
  // Said under the start/stop lock: held until the lock is let go, on the
  // connection the session is on now (see StartStopLock).
  auto bound = binder();
  if (!bound) {
    return [](uint32_t, std::vector<uint8_t>) { return false; };  // no connection to take it
  }
  return [this, bound = std::move(bound)](uint32_t type, std::vector<uint8_t> payload) {
    heldSends.push_back({bound, type, std::move(payload)});
    return true;
  };
}

ShareScreenManager::PacketSender ShareScreenManagerImpl::CopyMediaPacketSender() {
  Platform::MutexLock lock(callbackMutex);
  return mediaPacketSender;
}

ShareScreenManager::PacketSender ShareScreenManagerImpl::CopyCursorStatePacketSender() {
  Platform::MutexLock lock(callbackMutex);
  return cursorStatePacketSender;
}

ShareScreenPeer ShareScreenManagerImpl::SessionPeer() {
  Platform::MutexLock lock(callbackMutex);
  return sessionPeer;
}

void ShareScreenManagerImpl::NotifyServiceState() {
  ShareScreenManager::ServiceStateHandler handler;
  ShareScreenManager::SessionEndHandler endHandler;
  {
    Platform::MutexLock lock(callbackMutex);
    handler = serviceStateHandler;
    endHandler = sessionEndHandler;
  }
  const bool active = sending.load() || receiving.load();
  // A reason is told once, with the end it was noted for.
  const ShareEndReason reason = pendingEndReason.exchange(ShareEndReason::ConnectionLost);
  if (!active) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] session ended reason=%s", ShareEndReasonName(reason));
    if (endHandler) endHandler(reason);
  }
  if (handler) handler(active);
}

void ShareScreenManagerImpl::NoteSessionEnd(ShareEndReason reason) {
  if (sending.load() || receiving.load()) pendingEndReason.store(reason);
}

void ShareScreenManagerImpl::NotifyStreamShown() {
  ShareScreenManager::StreamShownHandler handler;
  {
    Platform::MutexLock lock(callbackMutex);
    handler = streamShownHandler;
  }
  if (handler) handler();
}

void ShareScreenManagerImpl::ReportStartFailure(ShareStartFailure reason, bool tellUser) {
  if (sending.load() || receiving.load() || IsRemoteSenderStartPending()) return;
  // A candidate that failed for want of an encoder says so.
  if (reason == ShareStartFailure::SenderStartFailed && lastStartFailure.load() == ShareStartFailure::NoEncoder) {
    reason = ShareStartFailure::NoEncoder;
  }
  lastStartFailure.store(reason);
  if (tellUser) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] session ended before it ran reason=%s", ShareStartFailureName(reason));
  }
  ShareScreenManager::StartFailureHandler handler;
  {
    Platform::MutexLock lock(callbackMutex);
    handler = startFailureHandler;
  }
  if (handler) handler(reason, tellUser);
}

// --- Handle ---------------------------------------------------------------------------

namespace {

template <typename Callback>
void ReplaceCallback(ShareScreenManagerImpl& impl, Callback ShareScreenManagerImpl::*slot, Callback callback) {
  Callback previous;
  {
    Platform::MutexLock lock(impl.callbackMutex);
    previous = std::exchange(impl.*slot, std::move(callback));
  }
  // `previous` is destroyed here, after the lock is released.
}

}  // namespace

ShareScreenManager::ShareScreenManager() : ShareScreenManager(ShareScreenEnvironment{}) {}

ShareScreenManager::ShareScreenManager(ShareScreenEnvironment environment)
    : impl_(std::make_shared<ShareScreenManagerImpl>(MakeShareScreenEnvironment(std::move(environment)))) {
  impl_->Attach();
}

ShareScreenManager::~ShareScreenManager() {
  impl_->Shutdown();
  impl_.reset();
}

void ShareScreenManager::SetPacketSender(PacketSender sender) {
  ReplaceCallback(*impl_, &ShareScreenManagerImpl::packetSender, std::move(sender));
}

void ShareScreenManager::SetPacketSenderBinder(PacketSenderBinder binder) {
  ReplaceCallback(*impl_, &ShareScreenManagerImpl::packetSenderBinder, std::move(binder));
}

void ShareScreenManager::SetMediaPacketSender(PacketSender sender) {
  ReplaceCallback(*impl_, &ShareScreenManagerImpl::mediaPacketSender, std::move(sender));
}

void ShareScreenManager::SetCursorStatePacketSender(PacketSender sender) {
  ReplaceCallback(*impl_, &ShareScreenManagerImpl::cursorStatePacketSender, std::move(sender));
}

void ShareScreenManager::SetServiceStateHandler(ServiceStateHandler handler) {
  ReplaceCallback(*impl_, &ShareScreenManagerImpl::serviceStateHandler, std::move(handler));
}

void ShareScreenManager::SetRemoteSenderStartStateHandler(RemoteSenderStartStateHandler handler) {
  ReplaceCallback(*impl_, &ShareScreenManagerImpl::remoteStartStateHandler, std::move(handler));
}

void ShareScreenManager::SetStartFailureHandler(StartFailureHandler handler) {
  ReplaceCallback(*impl_, &ShareScreenManagerImpl::startFailureHandler, std::move(handler));
}

void ShareScreenManager::SetSessionEndHandler(SessionEndHandler handler) {
  ReplaceCallback(*impl_, &ShareScreenManagerImpl::sessionEndHandler, std::move(handler));
}

void ShareScreenManager::SetStreamShownHandler(StreamShownHandler handler) {
  ReplaceCallback(*impl_, &ShareScreenManagerImpl::streamShownHandler, std::move(handler));
}

void ShareScreenManager::SetSessionPeer(const ShareScreenPeer& peer) {
  Platform::MutexLock lock(impl_->callbackMutex);
  impl_->sessionPeer = peer;
}

void ShareScreenManager::SetKnownDevices(std::vector<ShareScreenKnownDevice> devices) {
  {
    Platform::MutexLock lock(impl_->callbackMutex);
    std::swap(impl_->knownDevices, devices);
  }
  // The last list is destroyed here, after the lock is released.
}

void ShareScreenManager::ClearLastStartFailure() { impl_->lastStartFailure.store(ShareStartFailure::None); }
ShareStartFailure ShareScreenManager::LastStartFailure() const { return impl_->lastStartFailure.load(); }

bool ShareScreenManager::BeginExtendVideoNegotiation(const ShareScreenConfig& config,
                                                     const ShareScreenSenderBegin& begin) {
  return impl_->BeginExtendVideoNegotiation(config, begin);
}

bool ShareScreenManager::BeginMirrorVideoNegotiation(const ShareScreenConfig& config,
                                                     const ShareScreenSenderBegin& begin) {
  return impl_->BeginMirrorVideoNegotiation(config, begin);
}

bool ShareScreenManager::StartSender(const ShareScreenConfig& config) { return impl_->StartSender(config, 0); }
void ShareScreenManager::StopSender() { impl_->StopSender(); }
bool ShareScreenManager::IsSending() const { return impl_->sending.load(); }

bool ShareScreenManager::RequestRemoteSenderStart(const ShareScreenConfig& config, uint16_t cursorUdpPort) {
  return impl_->RequestRemoteSenderStart(config, cursorUdpPort);
}

bool ShareScreenManager::RequestRemoteSenderStop() { return impl_->RequestRemoteSenderStop(); }
void ShareScreenManager::CancelRemoteSenderStart() { impl_->CancelRemoteSenderStart(); }
void ShareScreenManager::FailRemoteSenderStart() { impl_->FailRemoteSenderStart(); }
bool ShareScreenManager::IsRemoteSenderStartPending() const { return impl_->IsRemoteSenderStartPending(); }
void ShareScreenManager::HandleControlConnectionClosed() { impl_->HandleControlConnectionClosed(); }

void ShareScreenManager::StopReceiver() { impl_->StopReceiver(); }
bool ShareScreenManager::IsReceiving() const { return impl_->receiving.load(); }

bool ShareScreenManager::CurrentNegotiatedVideoFormat(ShareScreenCodec& codec, std::string& profile,
                                                      std::string& chroma, uint32_t& bitDepth) const {
  return impl_->CurrentNegotiatedVideoFormat(codec, profile, chroma, bitDepth);
}

void ShareScreenManager::RequestSenderKeyFrame(bool transportStart) { impl_->RequestEncoderKeyFrame(transportStart); }
bool ShareScreenManager::RetryStartClientForLegacyTcpMedia() { return impl_->RetryStartClientForLegacyTcpMedia(); }

bool ShareScreenManager::SetVideoInfoEnabled(bool enabled) { return impl_->SetVideoInfoEnabled(enabled); }
void ShareScreenManager::SetVideoInfoNetworkInterface(const std::string& name) {
  impl_->SetVideoInfoNetworkInterface(name);
}
void ShareScreenManager::SetMaximumNegotiatedChroma(const std::string& chroma) {
  impl_->SetMaximumNegotiatedChroma(chroma);
}

bool ShareScreenManager::HandleNetworkPacket(uint32_t packetType, const std::vector<uint8_t>& payload,
                                             bool receivedOverRtp, const ShareScreenPeer& from) {
  return impl_->HandleNetworkPacket(packetType, payload, receivedOverRtp, from);
}

bool ShareScreenManager::WaitUntilReceivedFramesDecoded(std::chrono::milliseconds timeout) const {
  return impl_->WaitUntilReceivedFramesDecoded(timeout);
}

}  // namespace ZolmarenScreen::ShareScreen
