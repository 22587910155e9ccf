// Resizing a running stream at the viewer's request: a Mirror restarts its
// encoder and capture at a size fitted to its display; an Extend rebuilds its
// virtual display at the requested size on the main thread, with rollback.

#include <utility>

#include "log/ZolmarenLog.h"
#include "sharescreen/ShareScreenFrameSize.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

namespace {

// Checks a viewer's resize request, then applies it by tearing down and restarting the running
// pipeline. A Mirror request is handled on the calling thread, while an Extend request is posted
// to the main queue and guarded by extendRebuildInFlight. Both paths take the start/stop lock
// before configMutex and repeat the session checks under them, because the first checks read the
// atomics unlocked. A failed start is followed by one at the previous configuration, and if that
// fails too the sender is stopped.
bool SameStream(const ShareScreenStreamConfig& config, const ShareScreenManagerImpl::ActiveStream& running) {
  return config.width == running.width && config.height == running.height && config.fps == running.fps;
}

}  // namespace

void ShareScreenManagerImpl::HandleStreamConfigurationCommand(const ShareScreenCommandHeader& header) {
  // Only StreamConfig carries its own fps and must be version 3; the other command keeps the fps
  // of the running stream.
  const bool streamConfig = header.command == ShareScreenCommandType::StreamConfig;
  const std::string name = CommandName(header.command);
  // 1.
  const ShareScreenStreamConfig requested{header.width, header.height, streamConfig ? header.fps : activeStream.Load().fps};
  // 2.
  if (!IsValidShareScreenStreamConfig(requested) || header.flags != 0 || header.bitrateCap != 0 ||
      (streamConfig && header.version != 3)) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Control TCP] command=%@ result=Rejected reason=invalid-fields requestId=%u "
        "requested=%ux%u@%u flags=0x%08x bitrateCap=%u",
        name, header.requestId, requested.width, requested.height, requested.fps, header.flags, header.bitrateCap);
    return;
  }
  // 3.
  const uint32_t activeRequestId = activeSenderRequestId.load();
  const bool mirror = activeMirror.load();
  // A provisional check, since the session can still end or change before the locks are held.
  // Request id 0 is refused for a Mirror, but an Extend accepts it when the active id is also 0.
  if (!sending.load() || header.requestId != activeRequestId || (mirror && header.requestId == 0)) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Control TCP] command=%@ result=Ignored reason=inactive-or-stale-session "
        "requestId=%u activeRequestId=%u requested=%ux%u@%u",
        name, header.requestId, activeRequestId, requested.width, requested.height, requested.fps);
    return;
  }
  // 4. A negotiated stream keeps its size.
  const auto session = negotiation.CurrentStatus();
  if (session.active) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Video Negotiation] command=%@ result=Ignored "
        "reason=dynamic_resolution_not_supported requestId=%u committed=%@ fixedSize=%ux%u",
        name, header.requestId, session.committed, session.width, session.height);
    return;
  }
  // 5.
  ShareScreenStreamConfig fitted = requested;
  // A Mirror's size depends on its source display as well as the request. An Extend keeps the
  // requested size, because its display is created to match.
  if (mirror) {
    const auto size = FitShareScreenFrameSize(sourceWidth.load(), sourceHeight.load(), requested.width,
                                              requested.height);
    fitted = {size.width, size.height, requested.fps};
  }
  if (!IsValidShareScreenStreamConfig(fitted)) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Control TCP] command=%@ result=Rejected reason=invalid-fitted-config "
        "requestId=%u requested=%ux%u@%u",
        name, header.requestId, requested.width, requested.height, requested.fps);
    return;
  }
  // 6.
  ZolmarenReceiveLog(
      "[Zolmaren Screen][ShareScreen][Control TCP] command=%@ result=Accepted requestId=%u requested=%ux%u@%u "
      "capture=%ux%u@%u",
      name, header.requestId, requested.width, requested.height, requested.fps, fitted.width, fitted.height,
      fitted.fps);
  if (!mirror) {
    // 8. The virtual display is rebuilt on the main thread.
    bool expected = false;
    // Claims the single rebuild slot. A request arriving while one is pending is dropped, not
    // queued, so the viewer has to ask again. Every return path of
    // RebuildExtendSenderForStreamConfig must clear the flag, or later Extend requests would all
    // be ignored.
    if (!extendRebuildInFlight.compare_exchange_strong(expected, true)) {
      ZolmarenReceiveLog(
          "[Zolmaren Screen][ShareScreen][Control TCP] command=%@ result=Ignored reason=extend-rebuild-in-flight "
          "requestId=%u requested=%ux%u@%u",
          name, header.requestId, requested.width, requested.height, requested.fps);
      return;
    }
    // The queued task must not keep the manager alive; if the manager is gone by then, the task
    // does nothing. The request id is copied because header is a reference that may not outlive
    // this call.
    std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
    const uint32_t requestId = header.requestId;
    environment.postToMainQueue([weak, fitted, requestId] {
      if (auto self = weak.lock()) self->RebuildExtendSenderForStreamConfig(fitted, requestId);
    });
    return;
  }
  // 7. Mirror: restart encoder and capture here, under the configuration lock.
  StartStopLock startStop(*this);
  if (!startStop.Owns()) return;
  bool rollbackFailed = false;
  {
    Platform::MutexLock lock(configMutex);
    ConfigLockOwner owner(*this);
    // The session may have ended, switched mode or changed id while waiting for the locks. An
    // unchanged stream also returns here: with 1280x720 at 30 running, a request fitted to
    // 1280x720 at 30 causes no restart, but one at 60 does.
    if (!sending.load() || !activeMirror.load() || activeSenderRequestId.load() != header.requestId ||
        SameStream(fitted, activeStream.Load())) {
      return;
    }
    const ShareScreenConfig previous = senderConfig;
    // Copying keeps every setting the viewer cannot change, including bitrateCap, from which the
    // bitrate for the new size is derived.
    ShareScreenConfig next = previous;
    next.width = fitted.width;
    next.height = fitted.height;
    next.fps = fitted.fps;
    next.bitrate = ShareScreenBitrateForSize(next.width, next.height, next.bitrateCap);
    const auto codec = activeStream.Load().codec;
    const uint32_t displayId = activeDisplayId.load();
    // Capture stops before the worker that encodes its frames.
    capture->Stop();
    StopFrameEncodeWorker();
    if (RestartMirrorPipeline(next, codec, displayId)) {
      senderConfig = next;
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] mirror StreamConfig active size=%ux%u fps=%u codec=%@ bitrate=%u "
          "forceIFrame=YES",
          next.width, next.height, next.fps, CodecName(codec), next.bitrate);
    } else {
      // The failed attempt may have stopped at any step, so these calls can reach parts that are
      // already stopped.
      capture->Stop();
      StopFrameEncodeWorker();
      // senderConfig still holds the previous values, as it is assigned only on success. The
      // restart also sets activeStream back to the old size.
      const bool rolledBack = RestartMirrorPipeline(previous, codec, displayId);
      ZolmarenLog("[Zolmaren Screen][ShareScreen] mirror StreamConfig failed requested=%ux%u fps=%u rollback=%@",
                  next.width, next.height, next.fps, rolledBack);
      rollbackFailed = !rolledBack;
    }
  }
  // Runs after configMutex is released but with the start/stop lock still held. A successful
  // rollback skips it and the stream goes on at its old size.
  if (rollbackFailed) StopSenderLocked();
}

// Expects capture and the encode worker to be stopped already. On failure the encoder may still be
// running and activeStream may already hold the new size, so the caller must retry with a usable
// configuration or stop the sender. The display and source size stay as they are.
bool ShareScreenManagerImpl::RestartMirrorPipeline(const ShareScreenConfig& config, ShareScreenCodec codec,
                                                   uint32_t displayId) {
  // StartEncoder ends the running session before it installs its handler.
  if (!StartEncoder(codec, config)) return false;
  if (!StartFrameEncodeWorker(codec)) return false;
  // Frames of the new size are taken from the first one on.
  activeStream.Resize(config.width, config.height, config.fps);
  // Capture starts last, once the encoder, worker and stream size are ready for its frames.
  if (!StartCapture(displayId, config)) {
    StopFrameEncodeWorker();
    return false;
  }
  return true;
}

// Expects extendRebuildInFlight to be set by the caller and clears it on each way out.
void ShareScreenManagerImpl::RebuildExtendSenderForStreamConfig(const ShareScreenStreamConfig& config,
                                                                uint32_t requestId) {
  StartStopLock startStop(*this);
  if (!startStop.Owns()) {
    // Posted work run inside this thread's own start: that start decides the size.
    extendRebuildInFlight.store(false);
    return;
  }
  bool rollbackFailed = false;
  {
    Platform::MutexLock lock(configMutex);
    ConfigLockOwner owner(*this);
    // 1.
    if (!sending.load() || activeMirror.load() || activeSenderRequestId.load() != requestId ||
        SameStream(config, activeStream.Load())) {
      extendRebuildInFlight.store(false);
      return;
    }
    // 2.
    const ShareScreenConfig previous = senderConfig;
    ShareScreenConfig next = previous;
    next.width = config.width;
    next.height = config.height;
    next.fps = config.fps;
    next.bitrate = ShareScreenBitrateForSize(next.width, next.height, next.bitrateCap);
    const auto codec = activeStream.Load().codec;
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] Extend StreamConfig rebuild start previous=%ux%u@%u requested=%ux%u@%u "
        "codec=%@",
        previous.width, previous.height, previous.fps, next.width, next.height, next.fps, CodecName(codec));
    // 3, 4.
    StopExtendPipelineForFrameSizeRebuild();
    // Unlike the Mirror path, success needs no assignment here: the start method stores
    // senderConfig itself.
    if (StartExtendPipelineForFrameSize(next, codec)) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] Extend StreamConfig rebuild active size=%ux%u fps=%u codec=%@ bitrate=%u",
                  senderConfig.width, senderConfig.height, senderConfig.fps, CodecName(codec), senderConfig.bitrate);
    } else {
      // 5.
      StopExtendPipelineForFrameSizeRebuild();
      // Uses the local copy because a start that failed at capture has already overwritten
      // senderConfig. The old display is gone, so a new one is created and its id may differ.
      const bool rolledBack = StartExtendPipelineForFrameSize(previous, codec);
      ZolmarenLog("[Zolmaren Screen][ShareScreen] Extend StreamConfig rebuild failed requested=%ux%u fps=%u rollback=%@",
                  next.width, next.height, next.fps, rolledBack);
      rollbackFailed = !rolledBack;
    }
  }
  // 6.
  extendRebuildInFlight.store(false);
  if (rollbackFailed) StopSenderLocked();
}

// Stops the users of the virtual display before removing it. It also runs after a failed start
// that has already unwound, so its steps must tolerate stopped parts. The stream and sender
// settings are left for the next start to replace.
void ShareScreenManagerImpl::StopExtendPipelineForFrameSizeRebuild() {
  capture->Stop();
  StopFrameEncodeWorker();
  cursorTracker->Stop();
  // The send worker keeps running: joining it would wait for a frame send in
  // progress, which a viewer that stopped reading holds for as long as the
  // transport lets it, and this runs on the main thread. The frames queued
  // for the old size go; the new encoder's first frame is a key frame.
  const size_t discarded = sendWorker.DropQueued();
  if (discarded > 0) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] frame send queue dropped for rebuild discardedBuffers=%zu",
                discarded);
  }
  StopEncoders();
  virtualDisplay->Remove();
}

// Returns false with the display removed if any step after its creation fails. A failure at
// capture still leaves activeDisplayId, activeStream, the source size and senderConfig at the new
// values, so the caller must start again or stop the sender.
bool ShareScreenManagerImpl::StartExtendPipelineForFrameSize(const ShareScreenConfig& config, ShareScreenCodec codec) {
  // 1, 2.
  if (!config.virtualDisplay) return false;
  if (!virtualDisplay->Create(config.width, config.height, config.hiDPI, VirtualDisplayPlacement(config.placement))) {
    return false;
  }
  // 3. Exactly the size asked for, or nothing.
  const uint32_t id = virtualDisplay->DisplayId();
  const auto geometry = virtualDisplay->Geometry();
  // With 1920x1080 requested, a display whose capture size comes out as 3840x2160 is refused here.
  // Nothing else has started yet, so removing the display is the whole cleanup.
  if (id == 0 || !geometry.IsUsable() || geometry.captureWidth != config.width ||
      geometry.captureHeight != config.height) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] Extend FrameSize virtual display mismatch requested=%ux%u actual=%ux%u "
        "display=%u",
        config.width, config.height, geometry.captureWidth, geometry.captureHeight, id);
    virtualDisplay->Remove();
    return false;
  }
  // 4.
  ShareScreenConfig working = config;
  working.bitrate = ShareScreenBitrateForSize(working.width, working.height, working.bitrateCap);
  // 5 to 7; 8 unwinds in reverse.
  // The send worker is left running (see StopExtendPipelineForFrameSizeRebuild).
  auto unwind = [&] {
    // Capture is not stopped here because starting it is the last step. The false result lets each
    // failing step return unwind() directly.
    cursorTracker->Stop();
    StopFrameEncodeWorker();
    StopEncoders();
    virtualDisplay->Remove();
    return false;
  };
  // Short-circuiting fixes the order: encoder, then send worker, then encode worker. During a
  // rebuild the send worker is normally still running and is not started twice.
  if (!StartEncoder(codec, working) || (!sendWorker.IsRunning() && !StartFrameSendWorker()) ||
      !StartFrameEncodeWorker(codec)) {
    return unwind();
  }
  if (working.cursor) {
    if (!StartCursorTracker(id)) return unwind();
    cursorTracker->RequestImageResend();
  }
  // Published before capture starts, so the first frames meet the new size. Source and stream size
  // are equal because the geometry check demanded an exact match.
  activeDisplayId.store(id);
  activeStream.Resize(working.width, working.height, working.fps);
  sourceWidth.store(working.width);
  sourceHeight.store(working.height);
  senderConfig = working;  // the caller holds the configuration lock
  if (!StartCapture(id, working)) return unwind();
  return true;
}

}  // namespace ZolmarenScreen::ShareScreen
