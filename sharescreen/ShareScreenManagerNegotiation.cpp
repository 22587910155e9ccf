// The video negotiation session: sender and viewer agree on codec, profile,
// chroma, bit depth, size, frame rate and transport before a stream starts.
//
//   sender                                   viewer
//   VideoCapabilities (encode)     ->        opens its session, probes decoders
//                                  <-        VideoCapabilities (decode)
//   VideoOffer (candidate i)       ->
//                                  <-        VideoAccept | VideoReject
//   StartSender, Start Client 0x40 ->        receiver start
//                                  <-        VideoProbeReady
//                                  <-        VideoReady (4 frames decoded)
//   VideoCommit                    ->
//                                  <-        VideoCommitAck
//
// Every read or change of the session happens under negotiationMutex;
// messages are built from a snapshot and sent after it is released, and
// starts, stops and probes run without it.

#include <utility>

#include "log/ZolmarenLog.h"
#include "network/Packet.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

namespace {

constexpr const char* kVideoNegotiationName = "Video Negotiation";

VideoNegotiationMessage MakeMessage(VideoNegotiationMessageType type, uint32_t requestId,
                                    const VideoCandidate& identity) {
  VideoNegotiationMessage message;
  message.type = type;
  message.requestId = requestId;
  message.streamEpoch = identity.streamEpoch;
  message.negotiationId = identity.negotiationId;
  return message;
}

bool SameIdentity(const VideoNegotiationMessage& message, const VideoCandidate& candidate) {
  return message.streamEpoch == candidate.streamEpoch && message.negotiationId == candidate.negotiationId;
}

bool SameStream(const VideoCandidate& a, const VideoCandidate& b) {
  return a.width == b.width && a.height == b.height && a.codec == b.codec;
}

uint32_t HalfSide(uint32_t side) { return side < 6 ? 2 : side / 2; }

}  // namespace

// --- Beginning ------------------------------------------------------------------------------

bool ShareScreenManagerImpl::BeginExtendVideoNegotiation(const ShareScreenConfig& config) {
  return BeginSenderVideoNegotiation(config, VideoNegotiationOperation::Extend);
}

bool ShareScreenManagerImpl::BeginMirrorVideoNegotiation(const ShareScreenConfig& config) {
  ShareScreenConfig mirror = config;
  mirror.virtualDisplay = false;
  const uint32_t displayId = environment.mainDisplayId();
  const ShareScreenFrameSize physical = PhysicalPixelSizeForDisplay(displayId);
  const Platform::DisplayRect bounds = environment.displayBounds(displayId);
  if (physical.width <= 1 || physical.height <= 1) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] Mirror start rejected: local main display "
                "geometry is unavailable");
    return false;
  }
  mirror.width = physical.width;
  mirror.height = physical.height;
  mirror.hiDPI = bounds.width < double(physical.width) || bounds.height < double(physical.height);
  mirror.bitrate = ShareScreenBitrateForSize(mirror.width, mirror.height, mirror.bitrateCap);
  return BeginSenderVideoNegotiation(mirror, VideoNegotiationOperation::Mirror);
}

bool ShareScreenManagerImpl::BeginSenderVideoNegotiation(const ShareScreenConfig& config,
                                                         VideoNegotiationOperation operation) {
  if (sending.load() || receiving.load()) return false;
  const uint32_t id = NextRequestId(negotiationCounter);
  const uint32_t logicalWidth = config.hiDPI ? HalfSide(config.width) : config.width;
  const uint32_t logicalHeight = config.hiDPI ? HalfSide(config.height) : config.height;
  VideoCapabilities capabilities =
      environment.probeCapabilities(VideoCapabilityDirection::Encode, operation, config.width, config.height,
                                    logicalWidth, logicalHeight, config.hiDPI ? 2.0f : 1.0f, id, true,
                                    MaximumNegotiatedChromaName());
  if (capabilities.formats.empty()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] %s preflight found no hardware encoder; using "
                "legacy fallback",
                VideoNegotiationOperationName(operation));
    return StartSender(config, 0);
  }
  const size_t formats = capabilities.formats.size();
  VideoNegotiationMessage message;
  message.type = VideoNegotiationMessageType::VideoCapabilities;
  message.requestId = id;
  message.capabilities = capabilities;
  {
    Platform::MutexLock lock(negotiationMutex);
    ResetVideoNegotiationLocked();
    negotiation.active = true;
    negotiation.senderRole = true;
    negotiation.operation = operation;
    negotiation.requestId = id;
    negotiation.senderConfiguration = config;
    negotiation.localCapabilities = std::move(capabilities);
  }
  // The deadline runs before the message goes out: an answer may come back
  // before SendVideoNegotiation returns, and it must find a deadline to stop.
  StartVideoNegotiationTimeoutTimer();
  if (!SendVideoNegotiation(message)) {
    EndVideoNegotiation("", false);
    return StartSender(config, 0);
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] %s started requestId=%u encodeFormats=%zu "
              "fixedSource=%ux%u",
              VideoNegotiationOperationName(operation), id, formats, config.width, config.height);
  return true;
}

void ShareScreenManagerImpl::MainDisplayProbeGeometry(ShareScreenFrameSize physical, uint32_t& logicalWidth,
                                                      uint32_t& logicalHeight, float& backingScale) {
  const Platform::DisplayRect bounds = environment.displayBounds(environment.mainDisplayId());
  logicalWidth = bounds.width >= 2 ? uint32_t(bounds.width) : 2;
  logicalHeight = bounds.height >= 2 ? uint32_t(bounds.height) : 2;
  backingScale = double(physical.width) > bounds.width && !bounds.IsEmpty() ? 2.0f : 1.0f;
}

void ShareScreenManagerImpl::OpenRemoteStartVideoNegotiation(uint32_t requestId, const ShareScreenConfig& config) {
  Platform::MutexLock lock(negotiationMutex);
  ResetVideoNegotiationLocked();
  negotiation.active = true;
  negotiation.senderRole = false;
  negotiation.operation = VideoNegotiationOperation::Mirror;
  negotiation.requestId = requestId;
  negotiation.senderConfiguration = config;
}

bool ShareScreenManagerImpl::BeginRequestedMirrorVideoNegotiation(const ShareScreenCommandHeader& header,
                                                                  ShareScreenConfig config) {
  const ShareScreenFrameSize physical = PhysicalPixelSizeForDisplay(environment.mainDisplayId());
  config.width = physical.width;
  config.height = physical.height;
  config.bitrate = ShareScreenBitrateForSize(config.width, config.height, config.bitrateCap);
  config.negotiated = true;
  uint32_t logicalWidth = 2, logicalHeight = 2;
  float backingScale = 1.0f;
  MainDisplayProbeGeometry(physical, logicalWidth, logicalHeight, backingScale);
  VideoCapabilities capabilities = environment.probeCapabilities(
      VideoCapabilityDirection::Encode, VideoNegotiationOperation::Mirror, config.width, config.height, logicalWidth,
      logicalHeight, backingScale, header.requestId, true, MaximumNegotiatedChromaName());
  const size_t formats = capabilities.formats.size();
  VideoNegotiationMessage message;
  message.type = VideoNegotiationMessageType::VideoCapabilities;
  message.requestId = header.requestId;
  message.capabilities = capabilities;
  {
    Platform::MutexLock lock(negotiationMutex);
    ResetVideoNegotiationLocked();
    negotiation.active = true;
    negotiation.senderRole = true;
    negotiation.answering = true;
    negotiation.operation = VideoNegotiationOperation::Mirror;
    negotiation.requestId = header.requestId;
    negotiation.senderConfiguration = config;
    negotiation.localCapabilities = std::move(capabilities);
  }
  if (formats > 0) StartVideoNegotiationTimeoutTimer(kAnsweringNegotiationTimeoutMs);
  if (formats > 0 && SendVideoNegotiation(message)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] Mirror source capabilities sent requestId=%u "
                "formats=%zu source=%ux%u",
                header.requestId, formats, config.width, config.height);
    return true;
  }
  StopVideoNegotiationTimeoutTimer();
  Platform::MutexLock lock(negotiationMutex);
  ResetVideoNegotiationLocked();
  return false;
}

// --- Sending, reset and time-out ----------------------------------------------------------------

bool ShareScreenManagerImpl::SendVideoNegotiation(const VideoNegotiationMessage& message) {
  auto sender = CopyPacketSender();
  auto payload = BuildVideoNegotiationPayload(message);
  const size_t bytes = payload.size();
  const bool sent = sender && !payload.empty() && sender(Network::kVideoNegotiationPacketType, std::move(payload));
  ZolmarenSendLog("[Zolmaren Screen][ShareScreen][Video Negotiation] packetType=%s message=%s result=%@ "
                  "requestId=%u epoch=%u negotiationId=%s bytes=%zu",
                  kVideoNegotiationName, VideoNegotiationMessageTypeName(message.type), sent ? "Sent" : "Failed",
                  message.requestId, message.streamEpoch, message.negotiationId, bytes);
  return sent;
}

void ShareScreenManagerImpl::ResetVideoNegotiationLocked() {
  negotiation = VideoNegotiationSession{};
  negotiationDecodedFrames.store(0);
}

// Every reset from outside the negotiation also releases a claimed remote
// mirror: a requested mirror that ends before its sender runs must not keep
// later requests out.
void ShareScreenManagerImpl::ResetVideoNegotiation() {
  EndVideoNegotiation("receiver_reset", true);
  ReleaseRemoteMirrorClaim("session-reset");
}

void ShareScreenManagerImpl::EndVideoNegotiation(const char* reason, bool tellPeer) {
  StopVideoNegotiationTimeoutTimer();
  VideoNegotiationSession ended;
  {
    Platform::MutexLock lock(negotiationMutex);
    ended = std::exchange(negotiation, VideoNegotiationSession{});
    negotiationDecodedFrames.store(0);
  }
  if (!ended.active) return;
  // A viewer that accepted a candidate and ends before the commit tells the
  // sender, whose session would otherwise wait for a VideoReady that never
  // comes.
  if (tellPeer && !ended.senderRole && !ended.committed && !ended.currentCandidate.negotiationId.empty()) {
    auto abort = MakeMessage(VideoNegotiationMessageType::VideoAbort, ended.requestId, ended.currentCandidate);
    abort.reason = reason;
    SendVideoNegotiation(abort);
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] aborted requestId=%u epoch=%u reason=%s",
                ended.requestId, ended.currentCandidate.streamEpoch, reason);
  }
  // A requested mirror that ends before its sender started gives up its claim.
  if (ended.senderRole && ended.operation == VideoNegotiationOperation::Mirror && ended.requestId != 0 &&
      acceptedRemoteMirrorId.load() == ended.requestId) {
    ReleaseRemoteMirrorClaim("negotiation-reset");
  }
}

void ShareScreenManagerImpl::StartVideoNegotiationTimeoutTimer(uint64_t timeoutMs) {
  StopVideoNegotiationTimeoutTimer();
  negotiationDeadlineMs.store(EngineNowMs() + timeoutMs);
  auto timer = MakeTimer(0.25, &ShareScreenManagerImpl::HandleVideoNegotiationTimeoutTimer);
  timer->Start();
  ReplaceTimer(TimerSlot::NegotiationTimeout, std::move(timer));
}

void ShareScreenManagerImpl::StopVideoNegotiationTimeoutTimer() {
  negotiationDeadlineMs.store(0);
  ReplaceTimer(TimerSlot::NegotiationTimeout, nullptr);
}

void ShareScreenManagerImpl::HandleVideoNegotiationTimeoutTimer() {
  const uint64_t deadline = negotiationDeadlineMs.load();
  if (deadline == 0 || EngineNowMs() < deadline) return;
  bool noAnswer = false;
  bool answeringExpired = false;
  VideoNegotiationSession session;
  {
    Platform::MutexLock lock(negotiationMutex);
    if (negotiation.active && negotiation.answering) {
      answeringExpired = !sending.load() && !receiving.load();
      session = negotiation;
    } else {
      noAnswer = negotiation.active && negotiation.senderRole && negotiation.peerCapabilities.formats.empty();
      if (noAnswer) session = negotiation;
      ResetVideoNegotiationLocked();
    }
  }
  StopVideoNegotiationTimeoutTimer();
  if (answeringExpired) {
    ExpireAnsweringVideoNegotiation(session);
    return;
  }
  if (!noAnswer) return;
  if (session.operation != VideoNegotiationOperation::Extend) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] peer did not answer v1 capability request; "
                "Mirror ends");
    ReportStartFailure(ShareStartFailure::NegotiationTimedOut);
    return;
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] peer did not answer v1 capability request; "
              "starting legacy Extend");
  if (!StartSender(session.senderConfiguration, 0)) ReportStartFailure(ShareStartFailure::SenderStartFailed);
}

void ShareScreenManagerImpl::ExpireAnsweringVideoNegotiation(const VideoNegotiationSession& session) {
  const bool ran = sending.load() || receiving.load();
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] answering deadline passed requestId=%u role=%s "
              "timeoutMs=%llu running=%@ action=abort",
              session.requestId, session.senderRole ? "sender" : "viewer",
              (unsigned long long)kAnsweringNegotiationTimeoutMs, ran);
  // The requester of a mirror hears that it failed, as after the last candidate.
  uint32_t claimed = session.requestId;
  if (session.senderRole && claimed != 0 && acceptedRemoteMirrorId.compare_exchange_strong(claimed, 0)) {
    SendCommand(ShareScreenCommandType::RequestStartFailed, 0, 0, 0, 0, session.requestId);
  }
  AbortActiveVideoNegotiation("negotiation_timed_out");
  if (!ran) ReportStartFailure(ShareStartFailure::NegotiationTimedOut);
}

// --- Incoming messages ------------------------------------------------------------------------------

bool ShareScreenManagerImpl::HandleVideoNegotiationPacket(const std::vector<uint8_t>& payload) {
  VideoNegotiationMessage message;
  std::string reason;
  if (!ParseVideoNegotiationPayload(payload, message, &reason)) {
    ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Video Negotiation] packetType=%s result=Rejected reason=%s "
                       "bytes=%zu",
                       kVideoNegotiationName, reason, payload.size());
    return true;
  }
  ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Video Negotiation] packetType=%s message=%s requestId=%u "
                     "epoch=%u negotiationId=%s bytes=%zu",
                     kVideoNegotiationName, VideoNegotiationMessageTypeName(message.type), message.requestId,
                     message.streamEpoch, message.negotiationId, payload.size());
  if (message.type == VideoNegotiationMessageType::VideoAbort) {
    ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Video Negotiation] abort reason=%s",
                       message.reason.empty() ? std::string("unknown") : message.reason);
  } else if (message.type == VideoNegotiationMessageType::VideoOffer) {
    const VideoCandidate& c = message.candidate;
    ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Video Negotiation] offer candidate codec=%s profile=%s "
                       "chroma=%s size=%ux%u fps=%u transport=%s",
                       CodecName(c.codec), c.profile, c.chroma, c.width, c.height, c.fps, c.transport);
  }
  if (message.type == VideoNegotiationMessageType::VideoCapabilities) return HandleVideoCapabilitiesMessage(message);
  return HandleVideoExchangeMessage(message);
}

bool ShareScreenManagerImpl::HandleVideoCapabilitiesMessage(const VideoNegotiationMessage& message) {
  const VideoCapabilities& peer = message.capabilities;
  const bool fromSender = peer.direction == VideoCapabilityDirection::Encode;
  bool answerAsViewer = false;
  bool chooseAsSender = false;
  bool opened = false;
  bool answering = false;
  VideoNegotiationOperation operation = VideoNegotiationOperation::Extend;
  ShareScreenConfig senderConfiguration;
  {
    Platform::MutexLock lock(negotiationMutex);
    if (!negotiation.active) {
      // Only a sender opens a session, and only for the two operations.
      if (!fromSender) return true;
      if (peer.operation != VideoNegotiationOperation::Extend && peer.operation != VideoNegotiationOperation::Mirror) {
        return true;
      }
      lock.unlock();
      // The viewer's record of its own display; the viewer role uses it for
      // nothing else.
      ShareScreenConfig viewerConfig;
      const ShareScreenFrameSize mainSize = PhysicalPixelSizeForDisplay(environment.mainDisplayId());
      viewerConfig.width = mainSize.width;
      viewerConfig.height = mainSize.height;
      viewerConfig.virtualDisplay = false;
      lock.lock();
      if (!negotiation.active) {
        ResetVideoNegotiationLocked();
        negotiation.active = true;
        negotiation.senderRole = false;
        negotiation.answering = true;
        negotiation.operation = peer.operation;
        negotiation.requestId = message.requestId;
        negotiation.peerCapabilities = peer;
        negotiation.senderConfiguration = viewerConfig;
        opened = true;
      }
    }
    if (message.requestId != negotiation.requestId || peer.operation != negotiation.operation) return true;
    if (negotiation.senderRole && !fromSender) {
      negotiation.peerCapabilities = peer;
      negotiation.candidates =
          SelectVideoCandidates(negotiation.localCapabilities, peer, negotiation.senderConfiguration.width,
                                negotiation.senderConfiguration.height, negotiation.senderConfiguration.bitrateCap, 3);
      negotiation.candidateIndex = 0;
      chooseAsSender = true;
    } else if (!negotiation.senderRole && fromSender) {
      negotiation.peerCapabilities = peer;
      answerAsViewer = true;
    }
    operation = negotiation.operation;
    senderConfiguration = negotiation.senderConfiguration;
    answering = negotiation.answering;
  }
  // The peer has answered this machine's capabilities. A session the peer
  // began waits for its next message anew; repeating its opening does not
  // move the deadline.
  if (!answering) {
    StopVideoNegotiationTimeoutTimer();
  } else if (opened || chooseAsSender) {
    StartVideoNegotiationTimeoutTimer(kAnsweringNegotiationTimeoutMs);
  }

  if (answerAsViewer) {
    const ShareScreenFrameSize local = PhysicalPixelSizeForDisplay(environment.mainDisplayId());
    const ShareScreenFrameSize source{peer.pixelWidth, peer.pixelHeight};
    const ShareScreenFrameSize probe = operation == VideoNegotiationOperation::Mirror ? source : local;
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] decode capability target operation=%s "
                "localDisplay=%ux%u sourceDisplay=%ux%u probe=%ux%u",
                VideoNegotiationOperationName(operation), local.width, local.height, source.width, source.height,
                probe.width, probe.height);
    uint32_t logicalWidth = 2, logicalHeight = 2;
    float backingScale = 1.0f;
    MainDisplayProbeGeometry(local, logicalWidth, logicalHeight, backingScale);
    VideoCapabilities decode = environment.probeCapabilities(
        VideoCapabilityDirection::Decode, operation, probe.width, probe.height, logicalWidth, logicalHeight,
        backingScale, message.requestId, true, MaximumNegotiatedChromaName());
    {
      Platform::MutexLock lock(negotiationMutex);
      // The probe ran without the lock: store its result only in the session
      // it was made for.
      if (!negotiation.active || negotiation.senderRole || negotiation.requestId != message.requestId) return true;
      negotiation.localCapabilities = decode;
    }
    VideoNegotiationMessage answer;
    answer.type = VideoNegotiationMessageType::VideoCapabilities;
    answer.requestId = message.requestId;
    answer.capabilities = decode;
    SendVideoNegotiation(answer);
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] decode capabilities requestId=%u formats=%zu",
                message.requestId, decode.formats.size());
    return true;
  }
  if (chooseAsSender) {
    size_t candidates = 0;
    {
      Platform::MutexLock lock(negotiationMutex);
      candidates = negotiation.candidates.size();
    }
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] capability intersection requestId=%u "
                "candidates=%zu",
                message.requestId, candidates);
    if (candidates == 0) return TryNextVideoCandidate("no_common_format");
    return SendCurrentVideoOffer();
  }
  return true;
}

bool ShareScreenManagerImpl::HandleVideoExchangeMessage(const VideoNegotiationMessage& message) {
  VideoNegotiationSession session;
  {
    Platform::MutexLock lock(negotiationMutex);
    if (negotiation.active && message.requestId == negotiation.requestId) session = negotiation;
  }
  if (!session.active) {
    ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Video Negotiation] stale message ignored requestId=%u",
                       message.requestId);
    return true;
  }
  using Type = VideoNegotiationMessageType;
  // The peer is not silent: a session it began waits for its next message
  // anew, until the stream starts.
  if (session.answering && !sending.load() && !receiving.load()) {
    StartVideoNegotiationTimeoutTimer(kAnsweringNegotiationTimeoutMs);
  }

  if (message.type == Type::VideoOffer && !session.senderRole) {
    const VideoCandidate& offered = message.candidate;
    const bool supported = VideoCandidateSupported(offered, session.peerCapabilities, session.localCapabilities);
    if (supported) {
      Platform::MutexLock lock(negotiationMutex);
      if (!negotiation.active || negotiation.requestId != message.requestId) return true;
      negotiation.currentCandidate = offered;
      negotiation.committed = false;
    }
    auto answer = MakeMessage(supported ? Type::VideoAccept : Type::VideoReject, offered.requestId, offered);
    answer.requestId = message.requestId;
    answer.streamEpoch = message.streamEpoch;
    answer.negotiationId = message.negotiationId;
    if (!supported) answer.reason = "unsupported_profile";
    SendVideoNegotiation(answer);
    return true;
  }

  // Everything after the offer must name the current candidate; a late or
  // duplicate message of an earlier one changes nothing.
  if (!SameIdentity(message, session.currentCandidate)) return true;

  switch (message.type) {
    case Type::VideoReject:
      if (!session.senderRole) return true;
      return TryNextVideoCandidate(message.reason.empty() ? std::string("rejected") : message.reason);

    case Type::VideoAccept: {
      if (!session.senderRole) return true;
      const VideoCandidate& c = session.currentCandidate;
      ShareScreenConfig config = session.senderConfiguration;
      config.width = c.width;
      config.height = c.height;
      config.fps = c.fps;
      config.bitrate = c.initialBitrate;
      config.bitrateCap = c.maximumBitrate;
      config.forceH264 = c.codec == ShareScreenCodec::H264;
      config.negotiated = true;
      config.profile = c.profile;
      config.chroma = c.chroma;
      config.transport = c.transport;
      uint32_t requestId = 0;
      const bool claimed = session.operation == VideoNegotiationOperation::Mirror &&
                           acceptedRemoteMirrorId.load() == session.requestId;
      if (claimed) requestId = session.requestId;
      const bool started = StartSender(config, requestId);
      if (claimed) {
        uint32_t expected = session.requestId;
        acceptedRemoteMirrorId.compare_exchange_strong(expected, 0);
      }
      if (!started) return TryNextVideoCandidate("encoder_or_capture_start_failed");
      if (session.answering) StopVideoNegotiationTimeoutTimer();  // the stream's heartbeat takes over
      const ActiveStream running = activeStream.Load();
      const uint32_t width = running.width;
      const uint32_t height = running.height;
      const uint32_t codec = uint32_t(running.codec);
      if (width == c.width && height == c.height && codec == uint32_t(c.codec)) return true;
      // A negotiated start never substitutes a size or codec; what runs is not
      // what the viewer accepted, so the stream is ended rather than retried.
      ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] pipeline changed candidate expected=%ux%u "
                  "codec=%s actual=%ux%u codec=%s action=abort",
                  c.width, c.height, CodecName(c.codec), width, height, CodecName(codec));
      AbortActiveVideoNegotiation("pipeline_changed_candidate");
      return true;
    }

    case Type::VideoProbeReady:
      if (session.senderRole) RequestEncoderKeyFrame(false);
      return true;

    case Type::VideoReady: {
      if (!session.senderRole || message.decodedFrames <= 3) return true;
      auto commit = MakeMessage(Type::VideoCommit, session.requestId, session.currentCandidate);
      commit.candidate = session.currentCandidate;
      return SendVideoNegotiation(commit);
    }

    case Type::VideoCommit: {
      if (session.senderRole || !SameStream(message.candidate, session.currentCandidate)) return true;
      {
        Platform::MutexLock lock(negotiationMutex);
        if (!negotiation.active || negotiation.requestId != session.requestId ||
            !SameIdentity(message, negotiation.currentCandidate)) {
          return true;
        }
        negotiation.committed = true;
      }
      if (session.answering) StopVideoNegotiationTimeoutTimer();
      SendVideoNegotiation(MakeMessage(Type::VideoCommitAck, session.requestId, session.currentCandidate));
      return true;
    }

    case Type::VideoCommitAck: {
      if (!session.senderRole) return true;
      {
        Platform::MutexLock lock(negotiationMutex);
        if (!negotiation.active || negotiation.requestId != session.requestId) return true;
        negotiation.committed = true;
      }
      if (session.answering) StopVideoNegotiationTimeoutTimer();
      RequestEncoderKeyFrame(false);
      const VideoCandidate& c = session.currentCandidate;
      ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] committed requestId=%u epoch=%u codec=%s "
                  "profile=%s chroma=%s fixedSize=%ux%u fps=%u",
                  session.requestId, c.streamEpoch, CodecName(c.codec), c.profile, c.chroma, c.width, c.height,
                  c.fps);
      return true;
    }

    case Type::VideoAbort: {
      const bool ran = session.senderRole ? sending.load() : receiving.load();
      if (session.senderRole) {
        StopSender();
      } else {
        // The peer ended it: nothing to tell it back.
        EndVideoNegotiation("", false);
        StopReceiver();
      }
      EndVideoNegotiation("", false);
      if (!ran) ReportStartFailure(ShareStartFailure::PeerAborted);
      return true;
    }

    default:
      return true;
  }
}

// --- Candidates and abort -----------------------------------------------------------------------------

bool ShareScreenManagerImpl::SendCurrentVideoOffer() {
  VideoNegotiationMessage offer;
  {
    Platform::MutexLock lock(negotiationMutex);
    if (!negotiation.active || !negotiation.senderRole || negotiation.candidateIndex >= negotiation.candidates.size()) {
      return false;
    }
    negotiation.currentCandidate = negotiation.candidates[negotiation.candidateIndex];
    offer = MakeMessage(VideoNegotiationMessageType::VideoOffer, negotiation.requestId, negotiation.currentCandidate);
    offer.candidate = negotiation.currentCandidate;
  }
  const VideoCandidate& c = offer.candidate;
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] candidate offer requestId=%u epoch=%u codec=%s "
              "profile=%s chroma=%s bitDepth=%u fixedSize=%ux%u fps=%u transport=%s",
              offer.requestId, c.streamEpoch, CodecName(c.codec), c.profile, c.chroma, c.bitDepth, c.width, c.height,
              c.fps, c.transport);
  return SendVideoNegotiation(offer);
}

bool ShareScreenManagerImpl::TryNextVideoCandidate(const std::string& reason) {
  bool entryLeft = false;
  VideoNegotiationSession session;
  {
    Platform::MutexLock lock(negotiationMutex);
    if (!negotiation.active || !negotiation.senderRole) return false;
    negotiation.candidateIndex += 1;
    entryLeft = negotiation.candidateIndex < negotiation.candidates.size();
    session = negotiation;
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] candidate failed reason=%s next=%@", reason,
              entryLeft);
  if (entryLeft) return SendCurrentVideoOffer();

  auto abort = MakeMessage(VideoNegotiationMessageType::VideoAbort, session.requestId, session.currentCandidate);
  abort.reason = "no_common_format";
  SendVideoNegotiation(abort);
  if (session.operation == VideoNegotiationOperation::Mirror) {
    uint32_t expected = session.requestId;
    if (expected != 0 && acceptedRemoteMirrorId.compare_exchange_strong(expected, 0)) {
      SendCommand(ShareScreenCommandType::RequestStartFailed, 0, 0, 0, 0, session.requestId);
    }
  }
  EndVideoNegotiation("", false);
  ReportStartFailure(reason == "encoder_or_capture_start_failed" ? ShareStartFailure::SenderStartFailed
                                                                 : ShareStartFailure::NoCommonFormat);
  return false;
}

bool ShareScreenManagerImpl::AbortActiveVideoNegotiation(const std::string& reason) {
  VideoNegotiationSession session;
  {
    Platform::MutexLock lock(negotiationMutex);
    if (!negotiation.active) return false;
    session = negotiation;
  }
  auto abort = MakeMessage(VideoNegotiationMessageType::VideoAbort, session.requestId, session.currentCandidate);
  abort.reason = reason;
  SendVideoNegotiation(abort);
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] aborted requestId=%u epoch=%u reason=%s",
              session.requestId, session.currentCandidate.streamEpoch, reason);
  // The peer has been told: the stops below must not tell it again.
  EndVideoNegotiation("", false);
  if (session.senderRole) {
    StopSender();
  } else {
    StopReceiver();
  }
  EndVideoNegotiation("", false);
  return true;
}

// --- Viewer side of the stream -------------------------------------------------------------------------

void ShareScreenManagerImpl::HandleNegotiationDecodedOutput(uint32_t width, uint32_t height) {
  VideoNegotiationMessage ready;
  {
    Platform::MutexLock lock(negotiationMutex);
    if (!negotiation.active || negotiation.senderRole || negotiation.committed ||
        negotiation.currentCandidate.width != width || negotiation.currentCandidate.height != height) {
      return;
    }
    ready = MakeMessage(VideoNegotiationMessageType::VideoReady, negotiation.requestId, negotiation.currentCandidate);
  }
  if (negotiationDecodedFrames.fetch_add(1) + 1 != kVideoReadyDecodedFrames) return;
  ready.decodedFrames = kVideoReadyDecodedFrames;
  SendVideoNegotiation(ready);
}

std::optional<VideoCandidate> ShareScreenManagerImpl::NegotiatedStartClientCandidate(
    const ShareScreenCommandHeader& header) {
  const ShareScreenCodec codec =
      (header.flags & kShareScreenCommandFlagH264) != 0 ? ShareScreenCodec::H264 : ShareScreenCodec::H265;
  bool viewerSession = false;
  {
    Platform::MutexLock lock(negotiationMutex);
    viewerSession = negotiation.active && !negotiation.senderRole;
    const VideoCandidate& c = negotiation.currentCandidate;
    if (viewerSession && c.width == header.width && c.height == header.height && c.codec == codec) return c;
  }
  // The sender would otherwise wait for a VideoReady that never comes. Only
  // the session ends: a stream already running and a pending remote start
  // stay as they are.
  if (viewerSession) EndVideoNegotiation("offer_mismatch", true);
  return std::nullopt;
}

void ShareScreenManagerImpl::SendVideoProbeReady(const VideoCandidate& candidate) {
  VideoNegotiationMessage ready = MakeMessage(VideoNegotiationMessageType::VideoProbeReady, 0, candidate);
  {
    Platform::MutexLock lock(negotiationMutex);
    ready.requestId = negotiation.requestId != 0 ? negotiation.requestId : candidate.requestId;
  }
  SendVideoNegotiation(ready);
}

bool ShareScreenManagerImpl::CurrentNegotiatedVideoFormat(ShareScreenCodec& codec, std::string& profile,
                                                          std::string& chroma, uint32_t& bitDepth) {
  Platform::MutexLock lock(negotiationMutex);
  const VideoCandidate& c = negotiation.currentCandidate;
  if (!negotiation.active || c.profile.empty() || c.chroma.empty() || c.bitDepth == 0) return false;
  codec = c.codec;
  profile = c.profile;
  chroma = c.chroma;
  bitDepth = c.bitDepth;
  return true;
}

ShareScreenManagerImpl::NegotiationStatus ShareScreenManagerImpl::CurrentNegotiationStatus() {
  Platform::MutexLock lock(negotiationMutex);
  NegotiationStatus status;
  status.active = negotiation.active;
  status.committed = negotiation.committed;
  status.width = negotiation.currentCandidate.width;
  status.height = negotiation.currentCandidate.height;
  return status;
}

}  // namespace ZolmarenScreen::ShareScreen
