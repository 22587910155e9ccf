// The sending side: sender start (the display, the encoder ladder, the
// bring-up with one undo), the frame path
// capture -> encode worker -> encoder -> send worker -> media-packet sender,
// key frames, the rate log, the display-sleep stop, and the stop.

#include <algorithm>
#include <utility>

#include "sharescreen/ShareScreenEncoderLadder.h"
#include "sharescreen/ShareScreenFrameSize.h"
#include "sharescreen/mac/MacVirtualDisplayCandidateSizes.h"

#include "log/ZolmarenLog.h"
#include "network/Packet.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

// --- Start/stop lock ----------------------------------------------------------------------

ShareScreenManagerImpl::StartStopLock::StartStopLock(ShareScreenManagerImpl& impl) : impl_(impl) {
  // This thread is already inside a start or stop, and waiting for the mutex would be waiting for
  // itself. The lock is left unowned, and the caller has to ask Owns(): StartSender then fails,
  // and StopSender leaves its stop to the holder.
  if (impl_.startStopOwner.load() == std::this_thread::get_id()) return;  // nested: the holder finishes first
  if (impl_.environment.isMainThread()) {
    // A start on another thread may be waiting for the main thread right now.
    while (!impl_.startStopMutex.try_lock()) impl_.environment.pumpMainQueue(std::chrono::milliseconds(5));
  } else {
    impl_.startStopMutex.lock();
  }
  // The owner is written only while the mutex is held and cleared before it is released, so a
  // thread that reads its own id here is certain to be the holder.
  impl_.startStopOwner.store(std::this_thread::get_id());
  owns_ = true;
}

ShareScreenManagerImpl::StartStopLock::~StartStopLock() {
  // A nested lock took nothing, so it must neither run the deferred stop nor release the mutex,
  // which belongs to the outer one.
  if (!owns_) return;
  // The deferred stop needs the lock, so it runs before the unlock. It also runs before the held
  // commands are collected, so the Stop Client it sends is among them.
  impl_.RunDeferredStop();
  std::vector<HeldSend> held = std::exchange(impl_.heldSends, {});
  impl_.startStopOwner.store(std::thread::id{});
  impl_.startStopMutex.unlock();
  // What was said meanwhile goes out now, in the order it was said: a peer
  // that does not read holds this thread, never a start or stop waiting for
  // the lock.
  for (auto& send : held) send.sender(send.type, std::move(send.payload));
}

// The exchange clears the request, so several stops deferred during one start run as a single
// stop.
void ShareScreenManagerImpl::RunDeferredStop() {
  if (!deferredStopPending.exchange(false)) return;
  ZolmarenLog("[Zolmaren Screen][ShareScreen] deferred sender stop runs now");
  StopSenderLocked();
}

// --- Start ---------------------------------------------------------------------------------

namespace {

constexpr const char* kImageFrameName = "Image Frame";

}  // namespace

bool ShareScreenManagerImpl::StartEncoder(ShareScreenCodec codec, const ShareScreenConfig& config) {
  EngineVideoEncoder& encoder = EncoderFor(codec);
  // The handler may only change while the encoder has no session.
  encoder.Stop();
  // The encoder's output does not say which codec made it, so the handler carries the codec along
  // to QueueEncodedFrame, which writes it into the frame header.
  encoder.SetFrameHandler([this, codec](EngineEncodedFrame frame) {
    QueueEncodedFrame(codec, std::move(frame.data), frame.width, frame.height, frame.timestamp, frame.keyFrame);
  });
  return encoder.Start(config.width, config.height, config.fps, config.bitrate, config.quality, config.maxQP,
                       config.baseQP, config.profile, config.chroma);
}

// The worker gets two functions: the first sends one payload and says whether that worked, the
// second takes the result and updates the counters and the key-frame state. A failed packet is
// thus reported through HandleFrameSendResult, not to whoever queued it.
bool ShareScreenManagerImpl::StartFrameSendWorker() {
  const bool started = sendWorker.Start(
      [this](ShareScreenFrameSendWorker::Buffer buffer) {
        return SendMediaPacket(Network::kImageFramePacketType, std::move(buffer.payload));
      },
      [this](const ShareScreenFrameSendWorker::Result& result) { HandleFrameSendResult(result); });
  if (started) ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] frame send worker started");
  return started;
}

bool ShareScreenManagerImpl::StartFrameEncodeWorker(ShareScreenCodec codec) {
  const bool started =
      encodeWorker.Start([this, codec](const ShareScreenFrameEncodeWorker::Frame& frame) { EncodeFrame(codec, frame); });
  if (started) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] color conversion and encode worker started codec=%@",
                CodecName(codec));
  }
  return started;
}

// The callbacks hold the manager weakly, so the tracker does not keep it alive. The image callback
// returns whether the image was sent, and false once the manager is gone; position states have no
// such answer.
bool ShareScreenManagerImpl::StartCursorTracker(uint32_t displayId) {
  std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
  return cursorTracker->Start(
      displayId,
      [weak](const ShareScreenCursorState& state) {
        if (auto self = weak.lock()) self->SendCursorState(state);
      },
      [weak](ShareScreenCursorImage image) {
        auto self = weak.lock();
        return self ? self->SendCursorImage(std::move(image)) : false;
      });
}

// Capture is asked for exactly the stream's size. HandleCapturedSurface relies on this, since it
// drops surfaces of another size instead of scaling them.
bool ShareScreenManagerImpl::StartCapture(uint32_t displayId, const ShareScreenConfig& config) {
  return capture->Start(displayId, config.width, config.height, config.fps, false, CapturePixelFormat(config));
}

// 1. The display the sender captures: a virtual display for an Extend (the
// requested size, then smaller ones, until one is usable), the main display
// at its physical size for a Mirror. Fixes the stream's size in `working`.
std::optional<ShareScreenManagerImpl::SenderDisplay> ShareScreenManagerImpl::ChooseSenderDisplay(
    const ShareScreenConfig& config) {
  SenderDisplay chosen;
  chosen.stream = config;
  // `working` refers into `chosen`, so the size and bitrate set below are what the caller gets
  // back, while `config` keeps the requested values.
  ShareScreenConfig& working = chosen.stream;
  if (config.virtualDisplay) {
    const auto candidates = MacVirtualDisplayCandidateSizes(config.width, config.height);
    size_t attempt = 0;
    for (const auto& candidate : candidates) {
      ++attempt;
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] virtual display candidate attempt=%zu/%zu original=%ux%u candidate=%ux%u "
          "hiDPI=%@",
          attempt, candidates.size(), config.width, config.height, candidate.width, candidate.height, config.hiDPI);
      if (!virtualDisplay->Create(candidate.width, candidate.height, config.hiDPI,
                                  VirtualDisplayPlacement(config.placement))) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] virtual display candidate failed candidate=%ux%u", candidate.width,
                    candidate.height);
        continue;
      }
      const uint32_t id = virtualDisplay->DisplayId();
      const auto g = virtualDisplay->Geometry();
      if (id == 0 || !g.IsUsable()) {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] virtual display candidate rejected candidate=%ux%u display=%u "
            "mode=%ux%u pixel=%ux%u capture=%ux%u",
            candidate.width, candidate.height, id, g.modeWidth, g.modeHeight, g.pixelWidth, g.pixelHeight,
            g.captureWidth, g.captureHeight);
        // This display was created but cannot be used, so it has to go before the next size is
        // tried.
        virtualDisplay->Remove();
        continue;
      }
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] virtual display candidate active original=%ux%u selected=%ux%u "
          "capture=%ux%u attempt=%zu/%zu",
          config.width, config.height, candidate.width, candidate.height, g.captureWidth, g.captureHeight, attempt,
          candidates.size());
      // The stream takes the size that is really captured, which may differ from the candidate,
      // and the bitrate is worked out again for it. If either side is zero, the requested size and
      // bitrate stay.
      if (g.captureWidth != 0 && g.captureHeight != 0) {
        working.width = g.captureWidth;
        working.height = g.captureHeight;
        working.bitrate = ShareScreenBitrateForSize(working.width, working.height, working.bitrateCap);
      }
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] sender virtual display geometry selectedMode=%ux%u selectedPixel=%ux%u "
          "exact=%@ backingScale=%.2f capture=%ux%u bitrate=%u bitrateCap=%u",
          g.modeWidth, g.modeHeight, g.pixelWidth, g.pixelHeight, g.exact, g.backingScale, g.captureWidth,
          g.captureHeight, working.bitrate, working.bitrateCap);
      chosen.displayId = id;
      chosen.geometry = g;
      // The first usable display wins and stays up. Removing it after a later failure is the job
      // of the undo step that StartSender registered before calling this.
      return chosen;
    }
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] sender start failed: all virtual display candidates unavailable "
        "original=%ux%u attempts=%zu",
        config.width, config.height, candidates.size());
    return std::nullopt;
  }
  chosen.displayId = environment.mainDisplayId();
  chosen.physical = PhysicalPixelSizeForDisplay(chosen.displayId);
  if (chosen.displayId != 0 && chosen.physical.width != 0 && chosen.physical.height != 0) {
    // A negotiated size must not be replaced, because StartSender gives up on a negotiated start
    // whose size changed. On a 3024x1964 display an accepted 1920x1080 stays 1920x1080, while a
    // start without a negotiation takes 3024x1964.
    if (!config.negotiated) {
      working.width = chosen.physical.width;
      working.height = chosen.physical.height;
    }
    working.bitrate = ShareScreenBitrateForSize(working.width, working.height, working.bitrateCap);
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] mirror sender main display geometry requested=%ux%u physical=%ux%u "
        "capture=%ux%u negotiated=%@ bitrate=%u bitrateCap=%u",
        config.width, config.height, chosen.physical.width, chosen.physical.height, working.width, working.height,
        config.negotiated, working.bitrate, working.bitrateCap);
    return chosen;
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen] mirror sender physical display size unavailable; fallback capture=%ux%u",
              working.width, working.height);
  // An unknown physical size alone does not end the start: the stream then keeps the requested
  // size and bitrate. Only a display id of zero leaves nothing to capture.
  if (chosen.displayId == 0) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender start failed: display id is zero");
    return std::nullopt;
  }
  return chosen;
}

namespace {

// Called before an attempt with `active` false, and again with `active` true once its encoder
// runs. A start line without its active line therefore marks an attempt that failed. The Requested
// step logs nothing in either call.
void LogEncoderAttempt(const EncoderAttempt& a, const ShareScreenConfig& stream, bool active) {
  using Step = EncoderAttempt::Step;
  const ShareScreenConfig& c = a.config;
  const char* hidpi = a.step == Step::HiDPI4K ? "4K fallback" : "resolution downgrade";
  switch (a.step) {
    case Step::Requested:
      break;
    case Step::HevcWide4K:
      if (active) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC wide-4K retry active using=%ux%u fps=%u bitrate=%u", c.width,
                    c.height, c.fps, c.bitrate);
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] HEVC wide-4K retry start original=%ux%u using=%ux%u fps=%u bitrate=%u",
            stream.width, stream.height, c.width, c.height, c.fps, c.bitrate);
      }
      break;
    case Step::HevcScaled:
      if (active) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC scaled retry active scale=%u%% using=%ux%u fps=%u bitrate=%u",
                    a.percent, c.width, c.height, c.fps, c.bitrate);
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] HEVC scaled retry start scale=%u%% original=%ux%u using=%ux%u fps=%u "
            "bitrate=%u",
            a.percent, stream.width, stream.height, c.width, c.height, c.fps, c.bitrate);
      }
      break;
    case Step::MirrorSmaller:
      if (active) {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] %@ mirror resolution fallback active using=%ux%u fps=%u bitrate=%u "
            "receiverNotification=StartClient",
            CodecName(a.codec), c.width, c.height, c.fps, c.bitrate);
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] %@ mirror resolution fallback start candidate=%zu/%zu original=%ux%u "
            "using=%ux%u fps=%u bitrate=%u",
            CodecName(a.codec), a.index, a.count, stream.width, stream.height, c.width, c.height, c.fps, c.bitrate);
      }
      break;
    case Step::H264Fallback:
      if (active) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] H264 fallback active using=%ux%u fps=%u bitrate=%u", c.width,
                    c.height, c.fps, c.bitrate);
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] HEVC encoder unavailable; H264 fallback start size=%ux%u fps=%u "
            "bitrate=%u",
            c.width, c.height, c.fps, c.bitrate);
      }
      break;
    case Step::HiDPIWide4K:
      if (active) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] H264 HiDPI wide-4K fallback active using=%ux%u fps=%u bitrate=%u",
                    c.width, c.height, c.fps, c.bitrate);
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] H264 HiDPI wide-4K fallback start reason=hardware-encoder-unavailable "
            "original=%ux%u downgraded=%ux%u fps=%u bitrate=%u",
            a.fromWidth, a.fromHeight, c.width, c.height, c.fps, c.bitrate);
      }
      break;
    case Step::HiDPI4K:
    case Step::HiDPIDowngrade:
      if (active) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] H264 HiDPI %s active using=%ux%u bitrate=%u", hidpi, c.width,
                    c.height, c.bitrate);
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] H264 HiDPI %s start reason=hardware-encoder-unavailable "
            "original=%ux%u downgraded=%ux%u bitrate=%u",
            hidpi, a.fromWidth, a.fromHeight, c.width, c.height, c.bitrate);
      }
      break;
  }
}

}  // namespace

// Brings a sender up in three stages: the display, the encoder, then BringUpSender for the rest. A
// sender already running is stopped first. Before each stage `standing` is asked whether the start
// is still wanted; an empty one means the start cannot be withdrawn. On a false return after the
// undo list exists, everything registered in it is taken down again.
bool ShareScreenManagerImpl::StartSender(const ShareScreenConfig& config, uint32_t requestId,
                                         const std::function<bool()>& standing) {
  // Its owner's start ended meanwhile (the user's Stop, a newer start, quit):
  // the next step does not come up, and what came up goes again.
  const auto withdrawn = [&standing, requestId](const char* step) {
    if (!standing || standing()) return false;
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender start withdrawn before the %s requestId=%u", step, requestId);
    return true;
  };
  StartStopLock lock(*this);
  // Another thread's start or stop is waited for, so the lock is missing only when this thread is
  // itself inside one.
  if (!lock.Owns()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender start failed: a start, stop or rebuild is running requestId=%u",
                requestId);
    return false;
  }
  // Cleared so that a reason left by an earlier attempt is not read as this one's. Below, only the
  // failure to start any encoder sets a new reason.
  lastStartFailure.store(ShareStartFailure::None);
  // The permission is checked before the old sender is stopped, so a start blocked here leaves a
  // running stream untouched.
  if (!environment.screenCaptureAccess()) {
    ZolmarenLog("[Zolmaren Screen][Permission] sender start blocked: screen and system audio recording access missing");
    return false;
  }
  ZolmarenLog("[Zolmaren Screen][Permission] sender screen and system audio recording access granted");
  StopSenderLocked();

  // Everything brought up below goes again, in reverse, unless the start
  // reaches its end.
  StartUndo undo;
  // Registered before ChooseSenderDisplay, which may create the display and then fail or be
  // followed by a failure. For a mirror it also runs, with no display created by this start.
  undo.Then([this] { virtualDisplay->Remove(); });
  if (withdrawn("display")) return false;
  auto display = ChooseSenderDisplay(config);
  if (!display) return false;
  ShareScreenConfig working = display->stream;
  // A negotiated stream has exactly the accepted size.
  if (config.negotiated && (working.width != config.width || working.height != config.height)) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen][Video Negotiation] fixed candidate geometry unavailable requested=%ux%u "
        "actual=%ux%u",
        config.width, config.height, working.width, working.height);
    return false;
  }
  // The old sender is stopped and capture has not begun, so nothing counts frames while these are
  // reset. A zero lastKeyFrameSentMs means no key frame has been sent yet, which keeps the
  // cooldown in RequestEncoderKeyFrame from holding back the first request.
  frameCounters.ResetSender();
  suppressedKeyFrameRequests.store(0);
  keyFramePending.store(false);
  lastKeyFrameSentMs.store(0);
  lastSendMs.store(EngineNowMs());
  pingSentMs.store(0);
  awaitingPong.store(false);
  // A negotiated stream keeps its accepted frame rate. The fixed 60 applies only to forced H264
  // without a negotiation, and is set before the ladder is built from `working`.
  if (config.forceH264 && !config.negotiated) working.fps = 60;

  // 2. The encoder: the first session of the ladder that starts.
  undo.Then([this] { StopEncoders(); });
  if (withdrawn("encoder")) return false;
  const auto ladder = EncoderFallbackLadder(working, display->geometry);
  const EncoderAttempt* running = nullptr;
  // The attempts are tried in the ladder's order, and the first encoder that starts stays running.
  // `running` points into `ladder`, which must therefore outlive it.
  for (const auto& attempt : ladder) {
    LogEncoderAttempt(attempt, working, false);
    if (StartEncoder(attempt.codec, attempt.config)) {
      LogEncoderAttempt(attempt, working, true);
      running = &attempt;
      break;
    }
  }
  if (running == nullptr) {
    // This reason tells a missing encoder apart from the other failures, which leave the reason at
    // None. The log below reads both ends of the ladder, so the ladder must hold at least one
    // attempt.
    lastStartFailure.store(ShareStartFailure::NoEncoder);
    if (config.negotiated) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen][Video Negotiation] fixed candidate encoder unavailable codec=%@ profile=%s "
          "chroma=%s size=%ux%u fps=%u action=next-candidate",
          CodecName(ladder.front().codec), working.profile, working.chroma, working.width, working.height,
          working.fps);
    } else {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] encoder start failed codec=%@ size=%ux%u", "H264",
                  ladder.back().config.width, ladder.back().config.height);
    }
    return false;
  }
  const ShareScreenCodec codec = running->codec;
  // From here on the stream has the size, frame rate and bitrate of the attempt that succeeded,
  // which may be lower than those asked for. The original `config` is still passed on for the
  // display's kind and placement.
  working = running->config;
  // 3. The bring-up, in order.
  if (withdrawn("bring-up")) return false;
  return BringUpSender(*display, working, codec, config, requestId, undo, [&withdrawn] {
    return !withdrawn("capture");
  });
}

// Starts each receiver before what feeds it: the viewer hears Start Client, then come the send
// worker, the encode worker, the cursor and, last, capture. Each step that came up adds its undo,
// so a failure takes them down in reverse. `sending` turns true only at the end, and the frame
// path discards whatever is captured before that.
bool ShareScreenManagerImpl::BringUpSender(SenderDisplay& display, const ShareScreenConfig& working,
                                           ShareScreenCodec codec, const ShareScreenConfig& config,
                                           uint32_t requestId, StartUndo& undo,
                                           const std::function<bool()>& standing) {
  const bool extend = config.virtualDisplay;
  uint32_t displayId = display.displayId;
  // A fallback changed the size: the display follows it.
  if (extend && (working.width != display.geometry.captureWidth || working.height != display.geometry.captureHeight)) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] rebuilding virtual display for native fallback capture previous=%ux%u "
        "requested=%ux%u hiDPI=%@",
        display.geometry.captureWidth, display.geometry.captureHeight, working.width, working.height, config.hiDPI);
    // The encoder already runs at the fallback size, so the display is built again to match. If
    // the display captured 5120x2880 and the encoder started at 3840x2160, the new display must
    // capture exactly 3840x2160. No further sizes are tried: any other result ends the start.
    if (!virtualDisplay->Create(working.width, working.height, config.hiDPI,
                                VirtualDisplayPlacement(config.placement))) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] sender start failed: native fallback virtual display unavailable "
          "requested=%ux%u",
          working.width, working.height);
      return false;
    }
    const uint32_t id = virtualDisplay->DisplayId();
    const auto g = virtualDisplay->Geometry();
    if (id == 0 || g.captureWidth != working.width || g.captureHeight != working.height) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] sender start failed: native fallback virtual display mismatch "
          "requested=%ux%u actual=%ux%u display=%u",
          working.width, working.height, g.captureWidth, g.captureHeight, id);
      return false;
    }
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] native fallback virtual display ready display=%u mode=%ux%u pixel=%ux%u "
        "capture=%ux%u exact=%@",
        id, g.modeWidth, g.modeHeight, g.pixelWidth, g.pixelHeight, g.captureWidth, g.captureHeight, g.exact);
    displayId = id;
    display.geometry = g;
  }
  // The frame path checks these from the first captured frame on.
  senderVideoInfo.store(working.videoInfo);
  activeStream.Store({working.width, working.height, working.fps, codec});
  // No real frame has a size of 0x0, so after this undo the size checks in HandleCapturedSurface
  // and EncodeFrame turn away every frame that still arrives.
  undo.Then([this] { activeStream.Resize(0, 0, 0); });
  // Start Client: what comes and over which transport. It and the Stop Client
  // of its undo go at once, not after the start/stop lock as the rest said
  // under it: the share layer decides the transport as the Start Client is
  // sent, and the frames captured from here on, the first key frame among
  // them, go by that decision. They go to the peer that has just answered
  // this start's negotiation or asked for the stream.
  uint32_t flags = (working.negotiated && working.transport != "webrtc-rtp-v2") ? kShareScreenStartClientFlagsTcpMedia
                                                                                : kShareScreenStartClientFlagsRtp;
  // The flag follows the encoder that really started, not `forceH264`: a stream that fell back
  // from HEVC must be announced as H264 too.
  if (codec == ShareScreenCodec::H264) flags |= kShareScreenCommandFlagH264;
  if (working.negotiated) flags |= kShareScreenCommandFlagNegotiated;
  if (working.videoInfo) flags |= kShareScreenCommandFlagVideoInfo;
  if (!SendCommand(ShareScreenCommandType::StartClient, working.width, working.height, 0, flags, requestId,
                   LockedSend::Now)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender start failed: start client command was not sent");
    return false;
  }
  // From here a failure also tells the viewer.
  undo.Then([this, requestId] {
    SendCommand(ShareScreenCommandType::StopClient, 0, 0, 0, 0, requestId, LockedSend::Now);
  });
  if (!StartFrameSendWorker()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender start failed: frame send worker unavailable");
    return false;
  }
  undo.Then([this] { StopFrameSendWorker(); });
  if (!StartFrameEncodeWorker(codec)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender start failed: color conversion and encode worker unavailable");
    return false;
  }
  undo.Then([this] { StopFrameEncodeWorker(); });
  if (working.cursor) {
    if (!StartCursorTracker(displayId)) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen][Cursor] sender start failed: cursor tracker unavailable");
      return false;
    }
    undo.Then([this] { cursorTracker->Stop(); });
    // The viewer has no cursor image yet, and one that asked for this stream has just cleared its
    // cache. Without the resend, a cursor that keeps its shape might not be shown.
    cursorTracker->RequestImageResend();
  }
  // The last chance to withdraw before anything on the screen is captured.
  if (!standing()) return false;
  if (!StartCapture(displayId, working)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender start failed: capture unavailable display=%u", displayId);
    return false;
  }
  // Past this point the undo list no longer takes anything down, so no step below may fail and
  // return false.
  undo.Keep();

  // Running.
  activeSenderRequestId.store(requestId);
  activeDisplayId.store(displayId);
  activeMirror.store(!extend);
  // The source size is that of the captured display, which for a mirror can differ from the
  // stream: a 3024x1964 screen sent at 1920x1080 keeps 3024x1964 here. An Extend uses the stream's
  // size, as does a mirror whose physical size is below 2 in either direction.
  if (extend || display.physical.width < 2 || display.physical.height < 2) {
    sourceWidth.store(working.width);
    sourceHeight.store(working.height);
  } else {
    sourceWidth.store(display.physical.width);
    sourceHeight.store(display.physical.height);
  }
  {
    Platform::MutexLock configLock(configMutex);
    senderConfig = working;
  }
  lastPointerSequence.store(0);
  {
    // Pointer input is taken from the peer this sender belongs to.
    Platform::MutexLock callbackLock(callbackMutex);
    // A sender started for a peer's request belongs to the peer recorded with that id. Id 0 is
    // excluded, since it names no request and would otherwise match an empty record; such a sender
    // belongs to the session's peer.
    sendingPeerId = (requestId != 0 && requestId == remoteMirrorPeerRequestId) ? remoteMirrorPeerId : sessionPeer.id;
  }
  // Opens the frame path and key-frame requests. It comes after the configuration and the peer are
  // stored, so a frame let through finds them complete, and before the timers and the sleep
  // monitor, whose handlers do nothing for a sender while it is false.
  sending.store(true);
  StartFrameRateLogTimer();
  StartSenderPingTimer();
  StartSenderDisplaySleepMonitor();
  NotifyServiceState();
  // A stream without a negotiation has no VideoReady to wait for.
  if (const NegotiationState session = negotiation.Snapshot(); !session.active || !session.senderRole) {
    NotifyStreamShown();
  }
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] sender started display=%u virtual=%@ hiDPI=%@ placement=%u size=%ux%u fps=%u "
      "bitrate=%u bitrateCap=%u codec=%@ quality=%.2f maxQP=%u baseQP=%u cursor=%@",
      displayId, extend, working.hiDPI, working.placement, working.width, working.height, working.fps,
      working.bitrate, working.bitrateCap, CodecName(codec), double(working.quality), working.maxQP, working.baseQP,
      working.cursor ? "UDPState/TCPImageMetalOverlay" : "Hidden");
  return true;
}

// --- Stop ----------------------------------------------------------------------------------

void ShareScreenManagerImpl::StopSender() {
  // A start or stop on another thread is waited for, and the stop then runs here. Only a call made
  // from inside this thread's own start or rebuild is put off.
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

// The caller must hold the start/stop lock. StartSender also calls this when nothing is running,
// so each step must accept a part that is already stopped; the Stop Client and the notices go out
// only if a sender really ran. Parts stop from the source onwards: capture, encode worker,
// encoders, send worker.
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
  if (ReplaceTimer(TimerSlot::SenderPing, nullptr)) {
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
    // The lock keeps RetryStartClientForLegacyTcpMedia from copying a half-cleared configuration.
    // It sees either the whole old one or a cleared one, which it turns down when the width or
    // height is zero.
    Platform::MutexLock lock(configMutex);
    StopEncoders();
    senderConfig = ShareScreenConfig{};
    activeStream.Resize(0, 0, 0);
    sourceWidth.store(0);
    sourceHeight.store(0);
    activeMirror.store(false);
  }
  // 10.
  StopFrameSendWorker();
  // 11, 12.
  const uint32_t requestId = activeSenderRequestId.load();
  if (wasSending) {
    // Sent without LockedSend::Now, so it is held until the start/stop lock is released. The id is
    // passed along here, before the lines below clear it.
    SendCommand(ShareScreenCommandType::StopClient, 0, 0, 0, 0, requestId);
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender stopped");
  }
  activeSenderRequestId.store(0);
  activeDisplayId.store(0);
  lastPointerSequence.store(0);
  {
    Platform::MutexLock lock(callbackMutex);
    sendingPeerId.clear();
  }
  // The display goes only after capture has stopped reading from it.
  virtualDisplay->Remove();
  if (wasSending) {
    NotifyServiceState();
    // Skipped when no sender was running, so that a negotiated start, which comes through here
    // first, does not lose the negotiation it belongs to.
    ResetVideoNegotiation();
  }
}

// --- Pipeline pieces --------------------------------------------------------------------

EngineVideoEncoder& ShareScreenManagerImpl::EncoderFor(ShareScreenCodec codec) {
  // Any codec other than H265 gets the H264 encoder.
  return codec == ShareScreenCodec::H265 ? *hevcEncoder : *h264Encoder;
}

void ShareScreenManagerImpl::StopEncoders() {
  h264Encoder->Stop();
  hevcEncoder->Stop();
}

void ShareScreenManagerImpl::StopFrameEncodeWorker() {
  // Read before the worker stops: the frames still waiting then will not be encoded, and they are
  // added to the capture drops so that the totals account for them.
  const size_t discarded = encodeWorker.PendingFrameCount();
  encodeWorker.Stop();
  frameCounters.CaptureDropped(uint32_t(discarded));
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] color conversion and encode worker stopped discardedFrames=%zu",
              discarded);
}

void ShareScreenManagerImpl::StopFrameSendWorker() {
  const size_t discarded = sendWorker.PendingBufferCount();
  sendWorker.Stop();
  if (discarded > 0) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] frame send worker stopped discardedBuffers=%zu", discarded);
  }
}

// --- Frame path ----------------------------------------------------------------------------

void ShareScreenManagerImpl::HandleCapturedSurface(const Platform::PixelBufferRef& surface, uint64_t captureTimeUs) {
  // Capture starts shortly before `sending` is set, so the first surfaces may be dropped here.
  if (!sending.load() || !surface) return;
  const uint32_t width = uint32_t(surface->Width());
  const uint32_t height = uint32_t(surface->Height());
  // Frames of another size (a rebuild in progress) go before any copy.
  const ActiveStream running = activeStream.Load();
  if (width != running.width || height != running.height) return;
  // Counted only after the size check, so surfaces left over from a rebuild appear neither as
  // captured nor as dropped.
  frameCounters.Captured();
  size_t replaced = 0;
  // Two kinds of loss are counted. An accepted frame may push out older ones that were still
  // waiting, and `replaced` says how many; a refused frame is itself the loss.
  if (encodeWorker.Enqueue(surface, captureTimeUs, width, height, replaced)) {
    frameCounters.CaptureDropped(uint32_t(replaced));
  } else {
    frameCounters.CaptureDropped();
  }
}

void ShareScreenManagerImpl::EncodeFrame(ShareScreenCodec codec, const ShareScreenFrameEncodeWorker::Frame& frame) {
  // Checked again because the frame waited in a queue: the sender may have stopped, or the stream
  // may have changed its size, since HandleCapturedSurface let it in.
  const ActiveStream running = activeStream.Load();
  if (!sending.load() || frame.width != running.width || frame.height != running.height) return;
  if (!EncoderFor(codec).Encode(frame.surface, frame.captureTimeUs)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] encode frame failed codec=%@", CodecName(codec));
  }
}

// Wraps one encoder output in a frame header and hands it to the send worker. It only queues, so a
// slow connection shows up as a growing queue and does not block the encoder's callback in the
// send itself.
void ShareScreenManagerImpl::QueueEncodedFrame(ShareScreenCodec codec, std::vector<uint8_t> bytes, uint32_t width,
                                               uint32_t height, uint64_t captureTimeUs, bool keyFrame) {
  if (!sending.load()) return;
  frameCounters.Encoded();
  // Taken before the timestamp is added, so the logs show the encoder's own output. The timestamp
  // has to go in before the header is made, because the header states the final byte count.
  const size_t frameBytes = bytes.size();
  if (senderVideoInfo.load()) PrependCaptureTimestampSEI(codec, captureTimeUs, bytes);
  // The number is taken before the queue limit is checked, so a dropped frame leaves a gap: if 41
  // is dropped, 42 follows 40.
  const uint32_t sequence = frameCounters.NextSequence();
  const auto header = MakeShareScreenFrameHeader(uint32_t(codec), sequence, width, height, bytes.size(), keyFrame);
  auto payload = MakeShareScreenFramePayload(header, bytes);
  if (payload.empty()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] packetType=%s failed to build payload sequence=%u bytes=%zu",
                kImageFrameName, sequence, bytes.size());
    return;
  }
  // The payload now holds the frame's bytes, so the encoder's buffer is released before the
  // payload waits in the queue.
  bytes = {};
  // A peer that stops reading must not make the queue grow without bound:
  // delta frames beyond the bound are dropped until the next key frame
  // replaces the queue.
  if (!keyFrame && sendWorker.PendingByteCount() + payload.size() > kMaxQueuedFrameBytes) {
    frameCounters.CaptureDropped();
    if (queueBoundLog.ShouldLog(EngineNowMs())) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen][Media] packetType=%s dropped reason=send-queue-full sequence=%u "
          "queuedBytes=%zu pendingBuffers=%zu",
          kImageFrameName, sequence, sendWorker.PendingByteCount(), sendWorker.PendingBufferCount());
    }
    // Later delta frames build on the one just dropped, so the viewer needs a new key frame to
    // recover. Passing false keeps the cooldown, so a full queue does not ask for a key frame with
    // each dropped frame.
    RequestEncoderKeyFrame(false);
    return;
  }
  ShareScreenFrameSendWorker::Buffer buffer;
  buffer.payload = std::move(payload);
  buffer.sequence = sequence;
  buffer.codec = uint32_t(codec);
  buffer.frameBytes = frameBytes;
  buffer.keyFrame = keyFrame;
  size_t pending = 0, discarded = 0;
  if (!sendWorker.Enqueue(std::move(buffer), pending, discarded)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] queue packetType=%s failed sequence=%u bytes=%zu codec=%@",
                kImageFrameName, sequence, frameBytes, CodecName(codec));
    return;
  }
  if (discarded > 0) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen][Media] packetType=%s buffer replaced by latest key frame sequence=%u "
        "discardedBuffers=%zu pendingBuffers=%zu",
        kImageFrameName, sequence, discarded, pending);
  }
}

// Receives the outcome of each send attempt. Only a successful one counts as sent and moves
// lastSendMs.
void ShareScreenManagerImpl::HandleFrameSendResult(const ShareScreenFrameSendWorker::Result& result) {
  const char* codec = CodecName(result.codec);
  if (result.sent) {
    const auto sent = frameCounters.Sent(result.keyFrame);
    const uint64_t now = EngineNowMs();
    lastSendMs.store(now);
    if (result.keyFrame) {
      // The cooldown runs from the moment a key frame was really sent, not from when it was
      // requested or encoded. Clearing the pending mark afterwards leaves only the cooldown to
      // hold back the next request.
      lastKeyFrameSentMs.store(now);
      keyFramePending.store(false);
      ZolmarenSendLog(
          "[Zolmaren Screen][ShareScreen][Media] sent packetType=%s frameType=I Frame count=%u sequence=%u "
          "bytes=%zu pFramesBefore=%u codec=%@ pendingBuffers=%zu",
          kImageFrameName, sent.total, result.sequence, size_t(result.frameBytes), sent.pFramesBefore, codec,
          result.pendingBuffers);
    }
    return;
  }
  // A key frame that did not go out must not hold back the next request.
  if (result.keyFrame) keyFramePending.store(false);
  ZolmarenSendLog(
      "[Zolmaren Screen][ShareScreen][Media] send packetType=%s failed sequence=%u bytes=%zu codec=%@ "
      "pendingBuffers=%zu",
      kImageFrameName, result.sequence, size_t(result.frameBytes), codec, result.pendingBuffers);
}

// --- Key frames --------------------------------------------------------------------------

void ShareScreenManagerImpl::RequestEncoderKeyFrame(bool transportStart) {
  // Asks the running encoder for a key frame, at most one at a time and not within the cooldown
  // after the last one sent. A start of the transport passes both limits, because its viewer has
  // nothing to decode from yet.
  if (!sending.load()) return;
  const uint64_t now = EngineNowMs();
  const uint64_t last = lastKeyFrameSentMs.load();
  // The times are unsigned, so the difference is taken only when it is positive. If another thread
  // stores 5010 after `now` was read as 5000, the result is 0, which counts as still cooling, and
  // not a huge number.
  const uint64_t elapsed = now > last ? now - last : 0;
  if (transportStart) {
    keyFramePending.store(true);
  } else {
    const bool pending = keyFramePending.load();
    const bool cooling = last != 0 && elapsed < kKeyFrameCooldownMs;
    if (pending || cooling) {
      // Only the first request held back is logged. The count is reported and reset when one is
      // next accepted: five suppressed requests give one line here and previouslySuppressed=5
      // below.
      if (suppressedKeyFrameRequests.fetch_add(1) == 0) {
        ZolmarenReceiveLog(
            "[Zolmaren Screen][ShareScreen][Media] key frame request suppressed reason=%@ remainingCooldownMs=%llu",
            pending ? "pending" : "cooldown",
            (unsigned long long)(pending ? 0 : kKeyFrameCooldownMs - elapsed));
      }
      return;
    }
    bool expected = false;
    // Two threads can both pass the check above. The exchange lets one of them go on to the
    // encoder, and the other is counted as suppressed.
    if (!keyFramePending.compare_exchange_strong(expected, true)) {
      suppressedKeyFrameRequests.fetch_add(1);
      return;
    }
  }
  const auto codec = activeStream.Load().codec;
  EncoderFor(codec).RequestKeyFrame();
  const uint32_t suppressed = suppressedKeyFrameRequests.exchange(0);
  ZolmarenReceiveLog(
      "[Zolmaren Screen][ShareScreen][Media] key frame request accepted codec=%@ cooldownMs=%llu "
      "previouslySuppressed=%u transportStart=%@",
      CodecName(codec), (unsigned long long)kKeyFrameCooldownMs, suppressed, transportStart);
}

// Announces the running stream once more, now with the flags for the older TCP transport. Nothing
// is restarted: the size, request id and codec are those of the current sender. True means the
// command was sent or accepted for sending, not that the viewer has switched.
bool ShareScreenManagerImpl::RetryStartClientForLegacyTcpMedia() {
  if (!sending.load()) return false;
  ShareScreenConfig config;
  {
    Platform::MutexLock lock(configMutex);
    config = senderConfig;
  }
  // The sender may have stopped since the first check; its cleared configuration then has no size
  // to announce.
  if (config.width == 0 || config.height == 0) return false;
  uint32_t flags = kShareScreenStartClientFlagsLegacyTcpMedia;
  if (config.videoInfo) flags |= kShareScreenCommandFlagVideoInfo;
  if (config.negotiated) flags |= kShareScreenCommandFlagNegotiated;
  if (activeStream.Load().codec == ShareScreenCodec::H264) flags |= kShareScreenCommandFlagH264;
  const uint32_t requestId = activeSenderRequestId.load();
  const bool sent = SendCommand(ShareScreenCommandType::StartClient, config.width, config.height, 0, flags, requestId);
  ZolmarenSendLog(
      "[Zolmaren Screen][ShareScreen][TCP Media] retry legacy StartClient result=%@ requestId=%u size=%ux%u "
      "flags=0x%08x",
      sent ? "Sent" : "Failed", requestId, config.width, config.height, flags);
  return sent;
}

// --- Rate log ----------------------------------------------------------------------------

void ShareScreenManagerImpl::StartFrameRateLogTimer() {
  // One timer serves both directions, so it may already be running for the receiver. It is
  // replaced and a new window begins, opened before the timer starts so that the first tick has a
  // beginning to measure from.
  if (ReplaceTimer(TimerSlot::RateLog, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Rate] update rate logging stopped");
  }
  frameCounters.StartWindow(EngineNowMs());
  const double interval = double(kRateLogIntervalMs) / 1000.0;
  auto timer = MakeTimer(interval, &ShareScreenManagerImpl::HandleFrameRateLogTimer);
  EngineTimer* started = timer.get();
  ReplaceTimer(TimerSlot::RateLog, std::move(timer));
  started->Start();
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Rate] update rate logging started interval=%.1fs", interval);
}

void ShareScreenManagerImpl::HandleFrameRateLogTimer() {
  using Totals = ShareScreenFrameCounters::Totals;
  // The window is taken once per tick and used for both lines, because taking it again would begin
  // a new one. Rate is given a member pointer that picks the counter to turn into a per-second
  // figure.
  const auto window = frameCounters.NextWindow(EngineNowMs());
  const Totals& current = window.current;
  if (sending.load()) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen][Rate] sender window=%.2fs captureFPS=%.1f encodeFPS=%.1f sendFPS=%.1f "
        "captureDropFPS=%.1f totals=%u/%u/%u captureDrops=%u pendingCaptureFrames=%zu pendingBuffers=%zu codec=%@",
        window.seconds, window.Rate(&Totals::captured), window.Rate(&Totals::encoded), window.Rate(&Totals::sent),
        window.Rate(&Totals::drops), current.captured, current.encoded, current.sent, current.drops,
        encodeWorker.PendingFrameCount(), sendWorker.PendingBufferCount(), CodecName(activeStream.Load().codec));
  }
  if (receiving.load()) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen][Rate] receiver window=%.2fs receiveFPS=%.1f decodeFPS=%.1f renderFPS=%.1f "
        "totals=%u/%u/%u",
        window.seconds, window.Rate(&Totals::received), window.Rate(&Totals::decoded),
        window.Rate(&Totals::rendered), current.received, current.decoded, current.rendered);
  }
}

void ShareScreenManagerImpl::StopFrameRateLogTimerIfIdle() {
  // The timer goes only when neither direction needs it. StopSenderLocked therefore clears
  // `sending` before calling this, or the log would keep running.
  if (sending.load() || receiving.load()) return;
  if (ReplaceTimer(TimerSlot::RateLog, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Rate] update rate logging stopped");
  }
}

// --- Display sleep -------------------------------------------------------------------------

void ShareScreenManagerImpl::StartSenderDisplaySleepMonitor() {
  // Ends an earlier observer first, so that one display sleep does not reach two of them.
  StopSenderDisplaySleepMonitor();
  std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
  auto observer = environment.makeDisplaySleepObserver([weak] {
    auto self = weak.lock();
    if (!self || !self->sending.load()) return;
    ZolmarenLog("[Zolmaren Screen][ShareScreen] sender display is sleeping; stopping share screen");
    // This stop goes on to StopSenderDisplaySleepMonitor, so the observer can be stopped and
    // destroyed while its own callback is still running. `self` keeps the manager alive until the
    // stop has returned.
    self->StopSender();
  });
  {
    Platform::MutexLock lock(timerMutex);
    displaySleepObserver = std::move(observer);
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen] sender display sleep monitor started");
}

void ShareScreenManagerImpl::StopSenderDisplaySleepMonitor() {
  std::unique_ptr<EngineDisplaySleepObserver> previous;
  {
    // The observer is moved out under the lock but stopped after it, so its Stop never runs with
    // timerMutex held. A second call finds nothing and returns.
    Platform::MutexLock lock(timerMutex);
    previous = std::move(displaySleepObserver);
  }
  if (!previous) return;
  previous->Stop();
  ZolmarenLog("[Zolmaren Screen][ShareScreen] sender display sleep monitor stopped");
}

// --- Configuration of a requested mirror ------------------------------------------------

ShareScreenFrameSize ShareScreenManagerImpl::PhysicalPixelSizeForDisplay(uint32_t displayId) {
  // No display gives an empty size, which ChooseSenderDisplay treats as unknown.
  if (displayId == 0) return {};
  return environment.physicalPixelSize(displayId);
}

// Turns a peer's request into a sender configuration. The command carries only a size, a bitrate
// cap and flags, so the rest gets fixed values here. It starts out as not negotiated, and in that
// form ChooseSenderDisplay later replaces the size with the main display's physical one when that
// is known.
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
  // A cap of 0 in the command means none was given, and 400'000'000 is used. A given cap such as
  // 20'000'000 is kept as it is.
  config.bitrateCap = header.bitrateCap != 0 ? header.bitrateCap : 400'000'000;
  const auto physical = PhysicalPixelSizeForDisplay(environment.mainDisplayId());
  // Each side falls back on its own. HandleRequestStartServerCommand turns away requests with a
  // zero side, so the display's size is used only for a header that did not pass that check.
  config.width = header.width != 0 ? header.width : physical.width;
  config.height = header.height != 0 ? header.height : physical.height;
  // Comes last because it depends on the final size and cap.
  config.bitrate = ShareScreenBitrateForSize(config.width, config.height, config.bitrateCap);
  return config;
}

}  // namespace ZolmarenScreen::ShareScreen
