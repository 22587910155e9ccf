// The receiving side of the engine: the receiver start that a Start Client
// leads to, each frame validated, decoded and handed to the render window,
// the time-out when the sender falls silent, the HEVC decoder fallback to
// smaller stream configurations, the frame-size reports of a requested
// mirror, and StopReceiver.
//
// A frame goes: transport thread -> HandleFramePacket (parse in place, format
// and size checks, counters, a copy of the encoded bytes into the decode
// queue; the transport thread goes back to its socket) -> decode worker ->
// DecodeReceivedFrame (decode under the decoder lock) -> the decoder's output,
// delivered inside Decode, is kept until the lock is released ->
// HandleDecodedImage (negotiation's VideoReady, render window: newest frame
// wins) -> main thread. Nothing is sent or handed on under the lock: a send
// that stalls must never hold up StopReceiver. A queue that grows past its
// bounds (a decoder slower than the stream) is dropped up to the next key
// frame, which is asked for.
//
// Every receiver start is a receive session of its own: a frame carries the
// session it arrived in, is decoded only by decoders set up for that session
// and shown only while that session runs and its peer is allowed, so that
// nothing of a stopped session (a frame waiting for the decoder lock, an image
// whose VideoReady stalled on its peer) reaches a later session's decoders or
// window. Starts, stops and the user's answers are serialised by the
// start/stop lock.

#include <optional>
#include <utility>

#include "log/ZolmarenLog.h"
#include "network/Packet.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

namespace {

constexpr const char* kImageFrameName = "Image Frame";
constexpr const char* kControlCommandName = "Control Command";

bool IsValidSide(uint32_t side) { return side >= 2 && side <= 16384; }

// The outputs a decode on this thread delivers while the decoder lock is held,
// for the engine that decodes.
struct HeldDecodedImage {
  Platform::PixelBufferRef image;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t captureTimeUs = 0;
  uint64_t session = 0;
};
struct HeldDecodedImages {
  const ShareScreenManagerImpl* engine = nullptr;
  std::vector<HeldDecodedImage>* images = nullptr;
  uint64_t session = 0;
};
thread_local HeldDecodedImages tHeldImages;

// The engine whose image this thread is handing to the window: a stop made
// from inside that hand-off does not wait for it.
thread_local const ShareScreenManagerImpl* tHandingOffFor = nullptr;

// Marks this thread's decode: outputs wait in `images` until it ends.
class HoldDecodedImages {
 public:
  HoldDecodedImages(const ShareScreenManagerImpl* engine, std::vector<HeldDecodedImage>& images, uint64_t session)
      : previous_(tHeldImages) {
    tHeldImages = {engine, &images, session};
  }
  ~HoldDecodedImages() { tHeldImages = previous_; }
  HoldDecodedImages(const HoldDecodedImages&) = delete;
  HoldDecodedImages& operator=(const HoldDecodedImages&) = delete;

 private:
  HeldDecodedImages previous_;
};

}  // namespace

// --- Start and stop -------------------------------------------------------------------

bool ShareScreenManagerImpl::StartReceiver(const ShareScreenCommandHeader& header, bool negotiated,
                                           const VideoCandidate& candidate) {
  const uint32_t r = header.requestId;
  // A size a key frame could never change to is no size to start with.
  if (!IsValidShareScreenFrameSize({header.width, header.height})) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][TCP Media] reject StartClient invalid size=%ux%u requestId=%u",
                header.width, header.height, r);
    if (negotiated) EndVideoNegotiation("receiver_start_failed", true);
    return false;
  }
  if (!StartFrameDecodeWorker()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] frame decode worker failed to start requestId=%u", r);
    if (negotiated) EndVideoNegotiation("receiver_start_failed", true);
    return false;
  }
  // This start's session: the decoders take only its frames from here on; a
  // running receiver's frames still on their way (a repeated Start Client)
  // are of the session before and go undecoded and unshown.
  uint64_t session = 0;
  {
    Platform::MutexLock lock(receiverStateMutex);
    session = ++lastReceiveSession;
  }
  const std::string profile = negotiated ? candidate.profile : std::string("main");
  const std::string chroma = negotiated ? candidate.chroma : std::string("420");
  {
    Platform::MutexLock lock(decoderMutex);
    decoderSession = session;
    h264Decoder->Stop();
    hevcDecoder->Stop();
    h264Decoder->SetRequireHardwareDecoder(negotiated);
    h264Decoder->SetExpectedFormat(profile, chroma);
    hevcDecoder->SetExpectedFormat(profile, chroma);
  }
  {
    Platform::MutexLock lock(receiverStateMutex);
    receiveSession = session;
  }
  // An image of the session before that is being handed over lands before
  // this session's window is shown, or not at all.
  WaitForWindowHandOffs();
  renderWindow->SetVideoInfoKeyFrameSize(0);
  hevcFallback.Reset(header.width, header.height);
  frameCounters.ResetReceiver();
  lastKeyFrameRequestMs.store(0);
  lastCursorStateSequence.store(0);
  expectedFrameWidth.store(header.width);
  expectedFrameHeight.store(header.height);
  frameSizeSourceWidth.store(header.width);
  frameSizeSourceHeight.store(header.height);
  frameSizeRequestId.store(r);
  lastReportedFrameWidth.store(0);
  lastReportedFrameHeight.store(0);
  frameSizeReportsAllowed.store(r != 0 && !negotiated);
  receiverTransport.store(0);

  EngineRenderWindow::VideoInfoFormat format;
  format.codec = (header.flags & kShareScreenCommandFlagH264) != 0 ? 1 : 2;
  format.chroma = negotiated ? candidate.chroma : "420";
  format.bitDepth = negotiated ? candidate.bitDepth : 8;
  format.hardware = true;
  renderWindow->SetVideoInfoFormat(format);
  renderWindow->SetVideoInfoVisible((header.flags & kShareScreenCommandFlagVideoInfo) != 0);

  receiverLastActivityMs.store(EngineNowMs());
  // A peer not yet allowed shows nothing until the user says yes.
  if (!viewConsentPending.load()) renderWindow->ShowFullscreen(header.width, header.height);

  {
    Platform::MutexLock lock(cursorMutex);
    if (cachedCursorImagePresent) {
      renderWindow->DisplayCursorImage(cachedCursorImage);
      cachedCursorImage = {};
      cachedCursorImagePresent = false;
    }
    Platform::MutexLock state(receiverStateMutex);
    receiving.store(true);
  }

  if ((header.flags & kShareScreenCommandFlagTimeSync) != 0) {
    StartReceiverTimeSynchronization();
  } else {
    ResetReceiverTimeSynchronization();
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Time Sync] unavailable peerCapability=NO");
  }
  StartFrameRateLogTimer();
  StartReceiverTimeoutTimer();
  return true;
}

void ShareScreenManagerImpl::StopReceiver() {
  // Serialised with the receiver's start and the user's answer.
  StartStopLock startStop(*this);
  const bool wasReceiving = EndReceiveSession();
  WithdrawViewConsent();
  ResetReceiverTimeSynchronization();
  {
    Platform::MutexLock lock(cursorMutex);
    cachedCursorImage = {};
    cachedCursorImagePresent = false;
  }
  if (!wasReceiving) {
    if (TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState::Idle)) pendingRemoteStartId.store(0);
    return;
  }
  // An Allow for its peer now runs out 10 minutes from here.
  consentMemory.ShareEnded(EngineNowMs());
  StopFrameRateLogTimerIfIdle();
  const RemoteSenderStartState noted = remoteStartState.load();
  if (ReplaceTimer(TimerSlot::ReceiverTimeout, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] receiver timeout timer stopped");
  }
  expectedFrameWidth.store(0);
  expectedFrameHeight.store(0);
  frameSizeSourceWidth.store(0);
  frameSizeSourceHeight.store(0);
  frameSizeReportsAllowed.store(false);
  lastReportedFrameWidth.store(0);
  lastReportedFrameHeight.store(0);
  frameSizeRequestId.store(0);
  receiverTransport.store(0);
  lastCursorStateSequence.store(0);
  lastCursorImageRevision.store(0);
  lastKeyFrameRequestMs.store(0);
  hevcFallback.Reset(0, 0);
  ZolmarenLog("[Zolmaren Screen][ShareScreen] receiver stopped");
  // Queued frames go; a decode in progress ends before the decoders stop (the
  // decoder lock below waits for it), but what the worker hands on after the
  // lock (VideoReady to a peer that may not read) is not waited for.
  const size_t discarded = decodeWorker.PendingFrameCount();
  decodeWorker.StopWithoutWaiting();
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] frame decode worker stopped discardedFrames=%zu", discarded);
  {
    Platform::MutexLock lock(decoderMutex);
    h264Decoder->Stop();
    hevcDecoder->Stop();
  }
  // An image being handed over lands before the close, or not at all.
  WaitForWindowHandOffs();
  renderWindow->Close();
  if (noted == RemoteSenderStartState::Pending || noted == RemoteSenderStartState::Accepted ||
      noted == RemoteSenderStartState::Started) {
    SetRemoteStartIdle();
    pendingRemoteStartId.store(0);
  }
  NotifyServiceState();
  // A viewer that had not committed tells the sender why its stream ended.
  EndVideoNegotiation("receiver_stopped", true);
  ReleaseRemoteMirrorClaim("session-reset");
}

// --- Frames -----------------------------------------------------------------------------

void ShareScreenManagerImpl::HandleFramePacket(const std::vector<uint8_t>& payload, bool receivedOverRtp) {
  const std::optional<uint64_t> session = CurrentReceiveSession();
  if (!session) return;
  ShareScreenFrameHeader header;
  const uint8_t* frame = nullptr;
  size_t frameSize = 0;
  if (!ParseShareScreenFramePayload(payload, header, frame, frameSize)) {
    ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Media] receive packetType=%s invalid payload bytes=%zu",
                       kImageFrameName, payload.size());
    return;
  }
  const bool keyFrame = header.keyFrame != 0;
  const ShareScreenCodec codec = header.codec == 2 ? ShareScreenCodec::H265 : ShareScreenCodec::H264;

  // 3. A negotiated stream must keep the accepted format.
  const auto accepted = negotiation.ViewerStreamFormat();
  const bool receiverSession = accepted.has_value();
  if (accepted && (header.codec != uint32_t(accepted->codec) || header.width != accepted->width ||
                   header.height != accepted->height)) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Video Negotiation] frame rejected reason=unexpected_format codec=%s "
        "size=%ux%u expectedCodec=%s expectedSize=%ux%u",
        CodecName(header.codec), header.width, header.height, CodecName(accepted->codec), accepted->width,
        accepted->height);
    PostVideoNegotiationAbort("unexpected_format");
    return;
  }

  // 4. Size check.
  const uint32_t expectedWidth = expectedFrameWidth.load();
  const uint32_t expectedHeight = expectedFrameHeight.load();
  if (header.width != expectedWidth || header.height != expectedHeight) {
    const bool acceptable = keyFrame && IsValidSide(header.width) && IsValidSide(header.height) &&
                            (frameSizeReportsAllowed.load() || hevcFallback.WaitsFor(header.width, header.height));
    if (!acceptable) {
      ZolmarenReceiveLog(
          "[Zolmaren Screen][ShareScreen][Media] drop packetType=%s reason=unexpected-size sequence=%u "
          "received=%ux%u expected=%ux%u keyFrame=%@",
          kImageFrameName, header.sequence, header.width, header.height, expectedWidth, expectedHeight, keyFrame);
      return;
    }
    expectedFrameWidth.store(header.width);
    expectedFrameHeight.store(header.height);
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Media] packetType=%s frameType=I Frame dynamicSize=%ux%u previous=%ux%u",
        kImageFrameName, header.width, header.height, expectedWidth, expectedHeight);
  }

  const uint64_t captureTime = ExtractCaptureTimestampSEI(codec, frame, frameSize);

  const auto received = frameCounters.Received(keyFrame);
  const uint32_t n = received.total;
  receiverLastActivityMs.store(EngineNowMs());
  if (keyFrame) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Media] receive packetType=%s frameType=I Frame count=%u sequence=%u "
        "bytes=%zu pFramesBefore=%u size=%ux%u codec=%@",
        kImageFrameName, n, header.sequence, frameSize, received.pFramesBefore, header.width, header.height,
        CodecName(codec));
  }

  // 8. Decoded in order on the decode worker.
  ShareScreenFrameDecodeWorker::Frame queued;
  queued.bytes.assign(frame, frame + frameSize);
  queued.sequence = header.sequence;
  queued.count = n;
  queued.codec = uint32_t(codec);
  queued.width = header.width;
  queued.height = header.height;
  queued.captureTimeUs = captureTime;
  queued.keyFrame = keyFrame;
  queued.negotiated = receiverSession;
  queued.overRtp = receivedOverRtp;
  queued.session = *session;
  size_t discarded = 0;
  using Admission = ShareScreenFrameDecodeWorker::Admission;
  switch (decodeWorker.Enqueue(std::move(queued), discarded)) {
    case Admission::Queued:
      if (discarded > 0) {
        ZolmarenReceiveLog(
            "[Zolmaren Screen][ShareScreen][Media] drop packetType=%s reason=decode-queue-full sequence=%u "
            "discardedFrames=%zu action=decode-from-key-frame",
            kImageFrameName, header.sequence, discarded);
      }
      return;
    case Admission::NotRunning:
      return;
    case Admission::AwaitingKeyFrame: {
      RequestReceiverKeyFrame();  // again, should the first request have gone unanswered
      return;
    }
    case Admission::Overflow: {
      const std::optional<bool> sent = RequestReceiverKeyFrame();
      ZolmarenReceiveLog(
          "[Zolmaren Screen][ShareScreen][Media] drop packetType=%s reason=decode-queue-full sequence=%u "
          "discardedFrames=%zu action=wait-for-key-frame keyFrameRequested=%@",
          kImageFrameName, header.sequence, discarded + 1, sent.value_or(false));
      return;
    }
  }
}

void ShareScreenManagerImpl::DecodeReceivedFrame(const ShareScreenFrameDecodeWorker::Frame& frame) {
  const ShareScreenCodec codec = ShareScreenCodec(frame.codec);
  // 9. Decode under the decoder lock, which StopReceiver also takes; what the
  // decoder delivers meanwhile goes on once the lock is released.
  bool decoded = false;
  bool creationFailed = false;
  int32_t creationStatus = 0;
  std::vector<HeldDecodedImage> images;
  {
    Platform::MutexLock lock(decoderMutex);
    // Only a frame of the running session, into decoders set up for it.
    if (frame.session != decoderSession || CurrentReceiveSession() != frame.session) return;
    decodingSession.store(frame.session);
    // The overlay names the transport of the frame being shown.
    receiverTransport.store(frame.overRtp ? 2 : 1);
    EngineVideoDecoder& decoder = codec == ShareScreenCodec::H265 ? *hevcDecoder : *h264Decoder;
    HoldDecodedImages hold(this, images, frame.session);
    decoded = decoder.Decode(frame.bytes.data(), frame.bytes.size(), frame.width, frame.height, frame.captureTimeUs);
    if (!decoded && codec == ShareScreenCodec::H265) {
      creationFailed = decoder.LastSessionCreationFailed();
      creationStatus = decoder.LastSessionCreationStatus();
    }
  }
  if (frame.keyFrame) renderWindow->SetVideoInfoKeyFrameSize(frame.bytes.size());
  for (auto& held : images) DeliverDecodedImage(held.image, held.width, held.height, held.captureTimeUs, held.session);

  if (decoded) {
    if (codec == ShareScreenCodec::H265) CompleteHevcDecoderFallbackIfNeeded(frame.width, frame.height);
    const auto count = frameCounters.Decoded(frame.keyFrame);
    if (frame.keyFrame) {
      ZolmarenReceiveLog(
          "[Zolmaren Screen][ShareScreen][Media] decoded packetType=%s frameType=I Frame count=%u sequence=%u "
          "pFramesBefore=%u codec=%@",
          kImageFrameName, count.total, frame.sequence, count.pFramesBefore, CodecName(codec));
    }
    return;
  }

  // 12. Not decoded.
  if (frame.keyFrame && codec == ShareScreenCodec::H265 && creationFailed) {
    if (frame.negotiated) {
      PostVideoNegotiationAbort("decoder_create_failed");
      return;
    }
    if (RequestNextHevcDecoderFallback(frame.width, frame.height, creationStatus)) return;
  } else if (frame.keyFrame && codec == ShareScreenCodec::H264 && frame.negotiated) {
    PostVideoNegotiationAbort("decoder_create_failed");
    return;
  }
  RequestKeyFrameAfterDecodeFailure(frame.count, frame.bytes.size(), codec);
}

bool ShareScreenManagerImpl::StartFrameDecodeWorker() {
  std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
  // A worker let go by a stop from its own call holds the engine until it returns.
  return decodeWorker.Start([weak](const ShareScreenFrameDecodeWorker::Frame& frame) {
    if (auto self = weak.lock()) self->DecodeReceivedFrame(frame);
  });
}

bool ShareScreenManagerImpl::WaitUntilReceivedFramesDecoded(std::chrono::milliseconds timeout) const {
  return decodeWorker.WaitUntilIdle(timeout);
}

std::optional<uint64_t> ShareScreenManagerImpl::CurrentReceiveSession() {
  Platform::MutexLock lock(receiverStateMutex);
  if (!receiving.load()) return std::nullopt;
  return receiveSession;
}

bool ShareScreenManagerImpl::EndReceiveSession() {
  Platform::MutexLock lock(receiverStateMutex);
  receiveSession = ++lastReceiveSession;  // a number no frame carries
  return receiving.exchange(false);
}

void ShareScreenManagerImpl::WaitForWindowHandOffs() {
  Platform::MutexLock lock(receiverStateMutex);
  const size_t own = tHandingOffFor == this ? 1 : 0;
  windowHandOffsEnded.wait(lock, [&]() ZM_NO_THREAD_SAFETY_ANALYSIS { return windowHandOffs <= own; });
}

std::optional<bool> ShareScreenManagerImpl::RequestReceiverKeyFrame() {
  const uint64_t now = EngineNowMs();
  uint64_t last = lastKeyFrameRequestMs.load();
  if (last != 0 && now < last + kDecodeFailureKeyFrameIntervalMs) return std::nullopt;
  // A lost race means another thread has just asked.
  if (!lastKeyFrameRequestMs.compare_exchange_strong(last, now)) return std::nullopt;
  return SendCommand(ShareScreenCommandType::RequestKeyFrame, 0, 0, 0, 0, 0);
}

void ShareScreenManagerImpl::RequestKeyFrameAfterDecodeFailure(uint32_t frameCount, size_t bytes,
                                                               ShareScreenCodec codec) {
  const std::optional<bool> sent = RequestReceiverKeyFrame();
  if (!sent) return;
  ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Media] decode failed frame=%u bytes=%zu codec=%@ "
                     "keyFrameRequested=%@",
                     frameCount, bytes, CodecName(codec), *sent);
}

void ShareScreenManagerImpl::PostVideoNegotiationAbort(const char* reason) {
  std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
  environment.postToMainQueue([weak, reason = std::string(reason)] {
    if (auto self = weak.lock()) self->AbortActiveVideoNegotiation(reason);
  });
}

void ShareScreenManagerImpl::HandleDecodedImage(const Platform::PixelBufferRef& image, uint32_t width,
                                                uint32_t height, uint64_t captureTimeUs) {
  if (tHeldImages.engine == this && tHeldImages.images != nullptr) {
    tHeldImages.images->push_back({image, width, height, captureTimeUs, tHeldImages.session});
    return;
  }
  // From a decoder's thread of its own: the session of the frame it decodes.
  DeliverDecodedImage(image, width, height, captureTimeUs, decodingSession.load());
}

void ShareScreenManagerImpl::DeliverDecodedImage(const Platform::PixelBufferRef& image, uint32_t width,
                                                 uint32_t height, uint64_t captureTimeUs, uint64_t session) {
  if (CurrentReceiveSession() != session) return;
  // May wait for a peer that does not read; the session may end meanwhile.
  HandleNegotiationDecodedOutput(width, height);
  {
    // Checked again with the consent: not shown before the user's yes, nor
    // once the session has ended. A stop or a new start waits for a hand-off
    // that passed this check.
    Platform::MutexLock lock(receiverStateMutex);
    if (!receiving.load() || receiveSession != session || viewConsentPending.load()) return;
    ++windowHandOffs;
  }
  const ShareScreenManagerImpl* outer = std::exchange(tHandingOffFor, this);
  frameCounters.Rendered();
  const auto clock = timeSync.Current();
  renderWindow->DisplayFrame(image, width, height, captureTimeUs, clock.synchronized, clock.offsetUs, clock.roundTripUs,
                             static_cast<EngineRenderWindow::VideoTransport>(receiverTransport.load()));
  tHandingOffFor = outer;
  {
    Platform::MutexLock lock(receiverStateMutex);
    --windowHandOffs;
  }
  windowHandOffsEnded.notify_all();
}

// --- Time-out -----------------------------------------------------------------------------

void ShareScreenManagerImpl::StartReceiverTimeoutTimer() {
  if (ReplaceTimer(TimerSlot::ReceiverTimeout, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] receiver timeout timer stopped");
  }
  auto timer = MakeTimer(1.0, &ShareScreenManagerImpl::HandleReceiverTimeoutTimer);
  timer->Start();
  ReplaceTimer(TimerSlot::ReceiverTimeout, std::move(timer));
  ZolmarenLog("[Zolmaren Screen][ShareScreen] receiver timeout timer started");
}

void ShareScreenManagerImpl::HandleReceiverTimeoutTimer() {
  if (!receiving.load()) return;
  const uint64_t now = EngineNowMs();
  const uint64_t last = receiverLastActivityMs.load();
  const uint64_t idle = now > last ? now - last : 0;
  if (idle < kReceiverIdleTimeoutMs) return;
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Control TCP] receiver activity timeout reason=no-image-frame-or-ping "
              "idleMs=%llu action=Stop Receiver",
              static_cast<unsigned long long>(idle));
  NoteSessionEnd(ShareEndReason::ConnectionLost);
  StopReceiver();
}

// --- HEVC decoder fallback ------------------------------------------------------------------

void ShareScreenManagerImpl::CompleteHevcDecoderFallbackIfNeeded(uint32_t width, uint32_t height) {
  if (!hevcFallback.Complete(width, height)) return;
  ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC decoder fallback succeeded size=%ux%u", width, height);
}

bool ShareScreenManagerImpl::RequestNextHevcDecoderFallback(uint32_t width, uint32_t height, int32_t status) {
  const auto session = negotiation.CurrentStatus();
  if (session.active) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] decoder failed status=%d fixedSize=%ux%u "
                "action=Abort",
                status, session.width, session.height);
    PostVideoNegotiationAbort("decoder_create_failed");
    return true;
  }

  using Kind = ShareScreenHevcDecoderFallback::Step::Kind;
  const auto step = hevcFallback.Advance(width, height);
  switch (step.kind) {
    case Kind::None:
      return false;
    case Kind::Waiting:
      ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC decoder fallback waiting expected=%ux%u received=%ux%u "
                  "status=%d",
                  step.expected.width, step.expected.height, width, height, status);
      return true;
    case Kind::Exhausted:
      if (step.firstTime) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC decoder fallback exhausted attempts=%zu last=%ux%u "
                    "status=%d",
                    step.total, step.next.width, step.next.height, status);
      }
      return true;
    case Kind::Request:
      break;
  }
  const ShareScreenStreamConfig& next = step.next;
  const uint32_t requestId = frameSizeRequestId.load();
  const bool configSent = SendStreamConfig(next.width, next.height, next.fps, requestId);
  bool frameSizeSent = false;
  if (next.fps == 60) {
    // Senders that know only Frame Size resize at their own frame rate.
    frameSizeSent = SendCommand(ShareScreenCommandType::FrameSize, next.width, next.height, 0, 0, requestId);
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC decoder unavailable status=%d; StreamConfig fallback sent=%@ "
              "legacyFrameSize=%@ attempt=%zu/%zu current=%ux%u requested=%ux%u fps=%u requestId=%u",
              status, configSent, frameSizeSent, step.attempt, step.total, width, height, next.width,
              next.height, next.fps, requestId);
  if (!configSent && !frameSizeSent) hevcFallback.StopWaiting();
  return true;
}

bool ShareScreenManagerImpl::SendStreamConfig(uint32_t width, uint32_t height, uint32_t fps, uint32_t requestId) {
  auto sender = CopyPacketSender();
  if (!sender) return false;
  const auto header = MakeShareScreenStreamConfigCommandHeader(width, height, fps, requestId);
  auto payload = MakeShareScreenCommandPayload(header);
  const size_t payloadBytes = payload.size();
  const bool sent = !payload.empty() && sender(Network::kControlCommandPacketType, std::move(payload));
  if (sent) lastSendMs.store(EngineNowMs());
  ZolmarenSendLog(
      "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=%@ result=%@ version=%u payloadBytes=%zu "
      "requestId=%u size=%ux%u fps=%u",
      kControlCommandName, CommandName(ShareScreenCommandType::StreamConfig), sent ? "Sent" : "Failed",
      header.version, payloadBytes, requestId, width, height, fps);
  return sent;
}

// --- Frame-size reports ---------------------------------------------------------------------

void ShareScreenManagerImpl::SendReceiverFrameSize(uint32_t width, uint32_t height) {
  if (!receiving.load() || !frameSizeReportsAllowed.load()) return;
  if (!IsValidShareScreenFrameSize({width, height})) return;
  const uint32_t sourceWidth = frameSizeSourceWidth.load();
  const uint32_t sourceHeight = frameSizeSourceHeight.load();
  const ShareScreenFrameSize fitted = FitShareScreenFrameSize(sourceWidth, sourceHeight, width, height);
  if (!IsValidShareScreenFrameSize(fitted)) return;
  if (fitted.width == lastReportedFrameWidth.load() && fitted.height == lastReportedFrameHeight.load()) return;
  const uint32_t requestId = frameSizeRequestId.load();
  if (requestId == 0) return;
  if (!SendCommand(ShareScreenCommandType::FrameSize, fitted.width, fitted.height, 0, 0, requestId)) return;
  lastReportedFrameWidth.store(fitted.width);
  lastReportedFrameHeight.store(fitted.height);
  const bool keyFrameRequested = SendCommand(ShareScreenCommandType::RequestKeyFrame, 0, 0, 0, 0, requestId);
  ZolmarenLog("[Zolmaren Screen][ShareScreen] receiver FrameSize applied viewport=%ux%u sourceLimit=%ux%u "
              "requested=%ux%u requestId=%u keyFrameRequested=%@",
              width, height, sourceWidth, sourceHeight, fitted.width, fitted.height, requestId, keyFrameRequested);
}

}  // namespace ZolmarenScreen::ShareScreen
