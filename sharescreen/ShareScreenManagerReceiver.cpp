// The receiving side: receiver start after an accepted Start Client, frames
// to the decoders and the render window, the receiver's time-out, the HEVC
// decoder fallback, frame-size reports, and the stop.
//
// The frame path, the time-out, the decoder fallback and the frame-size
// reports are filled in with the receiver pipeline; until then frames are
// logged and dropped.

#include "log/ZolmarenLog.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

bool ShareScreenManagerImpl::StartReceiver(const ShareScreenCommandHeader& header, bool negotiated,
                                           const VideoCandidate& candidate) {
  {
    std::lock_guard lock(decoderMutex);
    h264Decoder->Stop();
    hevcDecoder->Stop();
    h264Decoder->SetRequireHardwareDecoder(negotiated);
    const std::string profile = negotiated ? candidate.profile : "main";
    const std::string chroma = negotiated ? candidate.chroma : "420";
    h264Decoder->SetExpectedFormat(profile, chroma);
    hevcDecoder->SetExpectedFormat(profile, chroma);
    renderWindow->SetVideoInfoKeyFrameSize(0);
  }
  framesReceived.store(0);
  framesDecoded.store(0);
  framesRendered.store(0);
  lastCursorStateSequence.store(0);

  EngineRenderWindow::VideoInfoFormat format;
  format.codec = (header.flags & kShareScreenCommandFlagH264) != 0 ? 1 : 2;
  format.chroma = negotiated ? candidate.chroma : "420";
  format.bitDepth = negotiated ? candidate.bitDepth : 8;
  format.hardware = true;
  renderWindow->SetVideoInfoFormat(format);
  renderWindow->SetVideoInfoVisible((header.flags & kShareScreenCommandFlagVideoInfo) != 0);

  receiverLastActivityMs.store(EngineNowMs());
  renderWindow->ShowFullscreen(header.width, header.height);
  {
    std::lock_guard lock(cursorMutex);
    if (cachedCursorImagePresent) {
      renderWindow->DisplayCursorImage(cachedCursorImage);
      cachedCursorImage = {};
      cachedCursorImagePresent = false;
    }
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
  const bool wasReceiving = receiving.exchange(false);
  ResetReceiverTimeSynchronization();
  {
    std::lock_guard lock(cursorMutex);
    cachedCursorImage = {};
    cachedCursorImagePresent = false;
  }
  if (!wasReceiving) {
    if (TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState::Idle)) pendingRemoteStartId.store(0);
    return;
  }
  StopFrameRateLogTimerIfIdle();
  const auto state = remoteStartState.load();
  if (ReplaceTimer(receiverTimeoutTimer, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] receiver timeout timer stopped");
  }
  lastCursorStateSequence.store(0);
  lastCursorImageRevision.store(0);
  ZolmarenLog("[Zolmaren Screen][ShareScreen] receiver stopped");
  {
    std::lock_guard lock(decoderMutex);
    h264Decoder->Stop();
    hevcDecoder->Stop();
  }
  renderWindow->Close();
  if (state == RemoteSenderStartState::Pending || state == RemoteSenderStartState::Accepted ||
      state == RemoteSenderStartState::Started) {
    SetRemoteStartIdle();
  }
  NotifyServiceState();
  ResetVideoNegotiation();
}

void ShareScreenManagerImpl::HandleFramePacket(const std::vector<uint8_t>& payload, bool receivedOverRtp) {
  if (!receiving.load()) return;
  static RateLimitedLog unavailableLog(1000);
  if (unavailableLog.ShouldLog(EngineNowMs())) {
    ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Media] frame dropped reason=receiver-pipeline-unavailable "
                       "bytes=%zu rtp=%@",
                       payload.size(), receivedOverRtp);
  }
}

void ShareScreenManagerImpl::HandleDecodedImage(const Platform::PixelBufferRef&, uint32_t, uint32_t, uint64_t) {}

void ShareScreenManagerImpl::StartReceiverTimeoutTimer() {
  if (ReplaceTimer(receiverTimeoutTimer, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] receiver timeout timer stopped");
  }
  auto timer = MakeTimer(1.0, &ShareScreenManagerImpl::HandleReceiverTimeoutTimer);
  EngineTimer* started = timer.get();
  ReplaceTimer(receiverTimeoutTimer, std::move(timer));
  started->Start();
  ZolmarenLog("[Zolmaren Screen][ShareScreen] receiver timeout timer started");
}

void ShareScreenManagerImpl::HandleReceiverTimeoutTimer() {
  if (!receiving.load()) return;
  const uint64_t now = EngineNowMs();
  const uint64_t last = receiverLastActivityMs.load();
  const uint64_t idle = now > last ? now - last : 0;
  if (idle < 5000) return;
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen][Control TCP] receiver activity timeout reason=no-image-frame-or-ping "
      "idleMs=%llu action=Stop Receiver",
      (unsigned long long)idle);
  StopReceiver();
}

void ShareScreenManagerImpl::SendReceiverFrameSize(uint32_t, uint32_t) {}

}  // namespace ZolmarenScreen::ShareScreen
