// The sending side: sender start with its encoder fallbacks, the frame path
// capture -> encode worker -> encoder -> send worker -> media-packet sender,
// key frames, the rate log, the display-sleep stop, and the stop.

#include <utility>

#include "log/ZolmarenLog.h"
#include "network/Packet.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

// --- Start/stop lock ----------------------------------------------------------------------

ShareScreenManagerImpl::StartStopLock::StartStopLock(ShareScreenManagerImpl& impl) : impl_(impl) {
  if (impl_.startStopOwner.load() == std::this_thread::get_id()) return;  // nested: the holder finishes first
  if (impl_.environment.isMainThread()) {
    // A start on another thread may be waiting for the main thread right now.
    while (!impl_.startStopMutex.try_lock()) impl_.environment.pumpMainQueue(std::chrono::milliseconds(5));
  } else {
    impl_.startStopMutex.lock();
  }
  impl_.startStopOwner.store(std::this_thread::get_id());
  owns_ = true;
}

ShareScreenManagerImpl::StartStopLock::~StartStopLock() {
  if (!owns_) return;
  impl_.RunDeferredStop();
  impl_.startStopOwner.store(std::thread::id{});
  impl_.startStopMutex.unlock();
}

void ShareScreenManagerImpl::RunDeferredStop() {
  if (!deferredStopPending.exchange(false)) return;
  ZolmarenLog("[Zolmaren Screen][ShareScreen] deferred sender stop runs now");
  StopSenderLocked();
}

// --- Start ---------------------------------------------------------------------------------

bool ShareScreenManagerImpl::StartSender(const ShareScreenConfig& config, uint32_t requestId) {
  lastStartFailure.store(0);
  ZolmarenLog("[Zolmaren Screen][ShareScreen] sender start failed: sender pipeline unavailable requestId=%u size=%ux%u",
              requestId, config.width, config.height);
  return false;
}

// --- Stop ----------------------------------------------------------------------------------

void ShareScreenManagerImpl::StopSender() {
  StartStopLock lock(*this);
  if (!lock.Owns()) {
    // Main-queue work run while this thread's own start or rebuild waits:
    // the holder stops when it is done.
    deferredStopPending.store(true);
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender stop deferred until the running start or rebuild ends");
    return;
  }
  StopSenderLocked();
}

void ShareScreenManagerImpl::StopSenderLocked() {
  // 1.
  const bool wasSending = sending.exchange(false);
  extendRebuildInFlight.store(false);
  // 2.
  ReleasePointerButtonsIfNeeded();
  // 3.
  StopFrameRateLogTimerIfIdle();
  // 4.
  cursorTracker->Stop();
  // 5.
  if (ReplaceTimer(senderPingTimer, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Control TCP] Ping/Pong heartbeat stopped");
  }
  StopSenderDisplaySleepMonitor();
  // 6.
  awaitingPong.store(false);
  pingSentMs.store(0);
  keyFramePending.store(false);
  senderVideoInfo.store(false);
  lastKeyFrameSentMs.store(0);
  suppressedKeyFrameRequests.store(0);
  // 7.
  capture->Stop();
  // 8.
  StopFrameEncodeWorker();
  // 9.
  {
    std::lock_guard lock(configMutex);
    StopEncoders();
    senderConfig = ShareScreenConfig{};
    activeWidth.store(0);
    activeHeight.store(0);
    activeFps.store(0);
    sourceWidth.store(0);
    sourceHeight.store(0);
    activeMirror.store(false);
  }
  // 10.
  StopFrameSendWorker();
  // 11, 12.
  const uint32_t requestId = activeSenderRequestId.load();
  if (wasSending) {
    SendCommand(ShareScreenCommandType::StopClient, 0, 0, 0, 0, requestId);
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender stopped");
  }
  activeSenderRequestId.store(0);
  activeDisplayId.store(0);
  lastPointerSequence.store(0);
  {
    std::lock_guard lock(callbackMutex);
    sendingPeerId.clear();
  }
  virtualDisplay->Remove();
  if (wasSending) {
    NotifyServiceState();
    ResetVideoNegotiation();
  }
}

// --- Pipeline pieces --------------------------------------------------------------------

EngineVideoEncoder& ShareScreenManagerImpl::EncoderFor(ShareScreenCodec codec) {
  return codec == ShareScreenCodec::H265 ? *hevcEncoder : *h264Encoder;
}

void ShareScreenManagerImpl::StopEncoders() {
  h264Encoder->Stop();
  hevcEncoder->Stop();
}

void ShareScreenManagerImpl::StopFrameEncodeWorker() {
  const size_t discarded = encodeWorker.PendingFrameCount();
  encodeWorker.Stop();
  captureDrops.fetch_add(uint32_t(discarded));
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] color conversion and encode worker stopped discardedFrames=%zu",
              discarded);
}

void ShareScreenManagerImpl::StopFrameSendWorker() {
  const size_t discarded = sendWorker.PendingBufferCount();
  sendWorker.Stop();
  queuedFrameBytes.store(0);
  if (discarded > 0) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] frame send worker stopped discardedBuffers=%zu", discarded);
  }
}

void ShareScreenManagerImpl::HandleCapturedSurface(const Platform::PixelBufferRef&, uint64_t) {}

void ShareScreenManagerImpl::RequestEncoderKeyFrame(bool) {}

bool ShareScreenManagerImpl::RetryStartClientForLegacyTcpMedia() { return false; }

// --- Rate log ----------------------------------------------------------------------------

void ShareScreenManagerImpl::StartFrameRateLogTimer() {
  if (ReplaceTimer(rateLogTimer, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Rate] update rate logging stopped");
  }
  {
    std::lock_guard lock(rateMutex);
    ratePrevious = {framesCaptured.load(), framesEncoded.load(), framesSent.load(), captureDrops.load(),
                    framesReceived.load(), framesDecoded.load(), framesRendered.load()};
  }
  rateLogLastTickMs.store(EngineNowMs());
  auto timer = MakeTimer(2.0, &ShareScreenManagerImpl::HandleFrameRateLogTimer);
  EngineTimer* started = timer.get();
  ReplaceTimer(rateLogTimer, std::move(timer));
  started->Start();
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Rate] update rate logging started interval=%.1fs", 2.0);
}

void ShareScreenManagerImpl::HandleFrameRateLogTimer() {}

void ShareScreenManagerImpl::StopFrameRateLogTimerIfIdle() {
  if (sending.load() || receiving.load()) return;
  if (ReplaceTimer(rateLogTimer, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Rate] update rate logging stopped");
  }
}

// --- Display sleep -------------------------------------------------------------------------

void ShareScreenManagerImpl::StartSenderDisplaySleepMonitor() {
  StopSenderDisplaySleepMonitor();
  std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
  auto observer = environment.makeDisplaySleepObserver([weak] {
    auto self = weak.lock();
    if (!self || !self->sending.load()) return;
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender display is sleeping; stopping share screen");
    self->StopSender();
  });
  {
    std::lock_guard lock(timerMutex);
    displaySleepObserver = std::move(observer);
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen] sender display sleep monitor started");
}

void ShareScreenManagerImpl::StopSenderDisplaySleepMonitor() {
  std::unique_ptr<EngineDisplaySleepObserver> previous;
  {
    std::lock_guard lock(timerMutex);
    previous = std::move(displaySleepObserver);
  }
  if (!previous) return;
  previous->Stop();
  ZolmarenLog("[Zolmaren Screen][ShareScreen] sender display sleep monitor stopped");
}

// --- Configuration of a requested mirror ------------------------------------------------

ShareScreenFrameSize ShareScreenManagerImpl::PhysicalPixelSizeForDisplay(uint32_t displayId) {
  if (displayId == 0) return {};
  return environment.physicalPixelSize(displayId);
}

ShareScreenConfig ShareScreenManagerImpl::MirrorSenderConfigFromCommand(const ShareScreenCommandHeader& header) {
  ShareScreenConfig config;
  config.fps = 60;
  config.quality = 0.8f;
  config.maxQP = 38;
  config.baseQP = 0;
  config.placement = 1;
  config.virtualDisplay = false;
  config.cursor = true;
  config.negotiated = false;
  config.profile = "main";
  config.chroma = "420";
  config.transport.clear();
  config.hiDPI = (header.flags & kShareScreenCommandFlagHiDPI) != 0;
  config.forceH264 = (header.flags & kShareScreenCommandFlagH264) != 0;
  config.videoInfo = (header.flags & kShareScreenCommandFlagVideoInfo) != 0;
  config.bitrateCap = header.bitrateCap != 0 ? header.bitrateCap : 400'000'000;
  const auto physical = PhysicalPixelSizeForDisplay(environment.mainDisplayId());
  config.width = header.width != 0 ? header.width : physical.width;
  config.height = header.height != 0 ? header.height : physical.height;
  config.bitrate = ShareScreenBitrateForSize(config.width, config.height, config.bitrateCap);
  return config;
}

}  // namespace ZolmarenScreen::ShareScreen
