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
// The session itself (ShareScreenVideoNegotiationSession) reads and changes
// its state under its own lock; this file sends what it returns, and runs
// the starts, stops and probes, with no lock held.

#include <algorithm>
#include <utility>

#include "log/ZolmarenLog.h"
#include "network/Packet.h"
#include "sharescreen/ShareScreenManagerImpl.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"

namespace ZolmarenScreen::ShareScreen {

namespace {

constexpr const char* kVideoNegotiationName = "Video Negotiation";

bool SameStream(const VideoCandidate& a, const VideoCandidate& b) {
  return a.width == b.width && a.height == b.height && a.codec == b.codec;
}

uint32_t HalfSide(uint32_t side) { return side < 6 ? 2 : side / 2; }

// A start without negotiation keeps to what this machine's probe found: HEVC
// only when the probe found it (an encoder it refused here would not keep the
// stream's rate), H.264 otherwise.
ShareScreenConfig LegacyStartConfig(ShareScreenConfig config, const VideoCapabilities& probed) {
  auto found = [&probed](ShareScreenCodec codec) {
    return std::any_of(probed.formats.begin(), probed.formats.end(),
                       [codec](const VideoFormatCapability& f) { return f.codec == codec && f.chroma == "420"; });
  };
  if (!found(ShareScreenCodec::H265) && found(ShareScreenCodec::H264)) config.forceH264 = true;
  return config;
}

}  // namespace

// --- Beginning ------------------------------------------------------------------------------

bool ShareScreenManagerImpl::BeginExtendVideoNegotiation(const ShareScreenConfig& config,
                                                         const ShareScreenSenderBegin& begin) {
  return BeginSenderVideoNegotiation(config, VideoNegotiationOperation::Extend, begin);
}

bool ShareScreenManagerImpl::BeginMirrorVideoNegotiation(const ShareScreenConfig& config,
                                                         const ShareScreenSenderBegin& begin) {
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
  return BeginSenderVideoNegotiation(mirror, VideoNegotiationOperation::Mirror, begin);
}

bool ShareScreenManagerImpl::BeginSenderVideoNegotiation(const ShareScreenConfig& config,
                                                         VideoNegotiationOperation operation,
                                                         const ShareScreenSenderBegin& begin) {
  if (sending.load() || receiving.load()) return false;
  // The probe may run trials for seconds (a size not tried before): the
  // user's Stop, a newer start or quit can come meanwhile, and then nothing
  // of this start comes up (no display, encoder or sender), nor does its
  // probe run another trial.
  const auto standing = [&begin] { return begin.Standing(); };
  const auto withdrawn = [&standing, operation](const char* when) {
    if (standing()) return false;
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] %s start withdrawn %s",
                VideoNegotiationOperationName(operation), when);
    return true;
  };
  if (withdrawn("before the capability probe")) return false;
  const uint32_t id = negotiation.NextRequestId();
  const uint32_t logicalWidth = config.hiDPI ? HalfSide(config.width) : config.width;
  const uint32_t logicalHeight = config.hiDPI ? HalfSide(config.height) : config.height;
  VideoCapabilities capabilities =
      environment.probeCapabilities(VideoCapabilityDirection::Encode, operation, config.width, config.height,
                                    logicalWidth, logicalHeight, config.hiDPI ? 2.0f : 1.0f, id, true,
                                    MaximumNegotiatedChromaName(), [&standing] { return !standing(); });
  if (withdrawn("during the capability probe")) return false;
  if (capabilities.formats.empty()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] %s preflight found no hardware encoder; using "
                "legacy fallback",
                VideoNegotiationOperationName(operation));
    return StartSender(config, 0, standing);
  }
  const size_t formats = capabilities.formats.size();
  VideoNegotiationMessage message;
  message.type = VideoNegotiationMessageType::VideoCapabilities;
  message.requestId = id;
  message.capabilities = capabilities;
  negotiation.OpenAsSender(operation, id, config, std::move(capabilities), false);
  // The deadline runs before the message goes out: an answer may come back
  // before SendVideoNegotiation returns, and it must find a deadline to stop.
  StartVideoNegotiationTimeoutTimer();
  const bool sent = SendVideoNegotiation(message, begin.send);
  // A start that ended while its session opened: a Stop that came before
  // the session found none to end, and a send refused for it is no peer
  // without negotiation.
  if (withdrawn("as its capabilities went out")) {
    EndVideoNegotiation("", false);
    return false;
  }
  if (!sent) {
    EndVideoNegotiation("", false);
    return StartSender(LegacyStartConfig(config, message.capabilities), 0, standing);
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
  negotiation.OpenAsRemoteStartViewer(requestId, config);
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
      logicalHeight, backingScale, header.requestId, true, MaximumNegotiatedChromaName(), {});
  const size_t formats = capabilities.formats.size();
  VideoNegotiationMessage message;
  message.type = VideoNegotiationMessageType::VideoCapabilities;
  message.requestId = header.requestId;
  message.capabilities = capabilities;
  negotiation.OpenAsSender(VideoNegotiationOperation::Mirror, header.requestId, config, std::move(capabilities),
                           true);
  negotiation.Bound(EngineNowMs() + kAnsweringNegotiationBoundMs);
  if (formats > 0) StartVideoNegotiationTimeoutTimer(kAnsweringNegotiationTimeoutMs);
  if (formats > 0 && SendVideoNegotiation(message)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] Mirror source capabilities sent requestId=%u "
                "formats=%zu source=%ux%u",
                header.requestId, formats, config.width, config.height);
    return true;
  }
  StopVideoNegotiationTimeoutTimer();
  negotiation.End();
  return false;
}

// --- Sending, reset and time-out ----------------------------------------------------------------

bool ShareScreenManagerImpl::SendVideoNegotiation(const VideoNegotiationMessage& message,
                                                  const ShareScreenManager::PacketSender& via) {
  auto sender = via ? via : CopyPacketSender();
  auto payload = BuildVideoNegotiationPayload(message);
  const size_t bytes = payload.size();
  const bool sent = sender && !payload.empty() && sender(Network::kVideoNegotiationPacketType, std::move(payload));
  ZolmarenSendLog("[Zolmaren Screen][ShareScreen][Video Negotiation] packetType=%s message=%s result=%@ "
                  "requestId=%u epoch=%u negotiationId=%s bytes=%zu",
                  kVideoNegotiationName, VideoNegotiationMessageTypeName(message.type), sent ? "Sent" : "Failed",
                  message.requestId, message.streamEpoch, message.negotiationId, bytes);
  return sent;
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
  const NegotiationState ended = negotiation.End();
  if (!ended.active) return;
  // A viewer that accepted a candidate and ends before the commit tells the
  // sender, whose session would otherwise wait for a VideoReady that never
  // comes.
  if (tellPeer && !ended.senderRole && !ended.committed && !ended.currentCandidate.negotiationId.empty()) {
    auto abort =
        MakeVideoNegotiationMessage(VideoNegotiationMessageType::VideoAbort, ended.requestId, ended.currentCandidate);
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
  negotiation.SetDeadline(EngineNowMs() + timeoutMs);
  auto timer = MakeTimer(0.25, &ShareScreenManagerImpl::HandleVideoNegotiationTimeoutTimer);
  timer->Start();
  ReplaceTimer(TimerSlot::NegotiationTimeout, std::move(timer));
}

void ShareScreenManagerImpl::StopVideoNegotiationTimeoutTimer() {
  negotiation.SetDeadline(0);
  ReplaceTimer(TimerSlot::NegotiationTimeout, nullptr);
}

void ShareScreenManagerImpl::HandleVideoNegotiationTimeoutTimer() {
  // The wait was lifted (the picture flows): nothing left to watch.
  if (!negotiation.DeadlineSet()) {
    ReplaceTimer(TimerSlot::NegotiationTimeout, nullptr);
    return;
  }
  const uint64_t now = EngineNowMs();
  if (!negotiation.DeadlinePassed(now)) return;
  using Kind = ShareScreenVideoNegotiationSession::Expiry::Kind;
  const auto expiry = negotiation.Expire(sending.load() || receiving.load(), now);
  StopVideoNegotiationTimeoutTimer();
  if (expiry.kind == Kind::Answering) {
    ExpireAnsweringVideoNegotiation(expiry.state, expiry.bound);
    return;
  }
  if (expiry.kind != Kind::NoAnswer) return;
  const NegotiationState& session = expiry.state;
  if (session.operation != VideoNegotiationOperation::Extend) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] peer did not answer v1 capability request; "
                "Mirror ends");
    // The viewer holds its session (and this machine's claim on it) until
    // told: the next start must find it free.
    auto abort = MakeVideoNegotiationMessage(VideoNegotiationMessageType::VideoAbort, session.requestId,
                                             session.currentCandidate);
    abort.reason = "negotiation_timed_out";
    SendVideoNegotiation(abort);
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] aborted requestId=%u epoch=%u reason=%s",
                session.requestId, session.currentCandidate.streamEpoch, abort.reason);
    ReportStartFailure(ShareStartFailure::NegotiationTimedOut);
    return;
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] peer did not answer v1 capability request; "
              "starting legacy Extend");
  if (!StartSender(LegacyStartConfig(session.senderConfiguration, session.localCapabilities), 0)) {
    ReportStartFailure(ShareStartFailure::SenderStartFailed);
  }
}

void ShareScreenManagerImpl::NoteAnsweringProgress(const NegotiationState& session) {
  if (session.answering && !sending.load() && !receiving.load()) {
    StartVideoNegotiationTimeoutTimer(kAnsweringNegotiationTimeoutMs);
  }
}

void ShareScreenManagerImpl::WaitForFirstDecodedFrame() {
  StopVideoNegotiationTimeoutTimer();
  const uint64_t bound = negotiation.BoundAt();
  if (bound == 0) return;
  const uint64_t now = EngineNowMs();
  StartVideoNegotiationTimeoutTimer(bound > now ? bound - now : 0);
}

void ShareScreenManagerImpl::ExpireAnsweringVideoNegotiation(const NegotiationState& session, bool bound) {
  const bool ran = sending.load() || receiving.load();
  if (bound) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] answering bound passed before the first decoded "
                "frame requestId=%u role=%s boundMs=%llu running=%@ action=abort",
                session.requestId, session.senderRole ? "sender" : "viewer",
                (unsigned long long)kAnsweringNegotiationBoundMs, ran);
  } else {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] answering deadline passed requestId=%u role=%s "
                "timeoutMs=%llu running=%@ action=abort",
                session.requestId, session.senderRole ? "sender" : "viewer",
                (unsigned long long)kAnsweringNegotiationTimeoutMs, ran);
  }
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
  using Action = ShareScreenVideoNegotiationSession::CapabilitiesStep::Action;
  const VideoCapabilities& peer = message.capabilities;
  // The viewer's record of its own display, for a session these
  // capabilities open; the viewer role uses it for nothing else.
  std::optional<ShareScreenConfig> viewerConfig;
  if (negotiation.OpensViewerSession(message)) {
    const ShareScreenFrameSize mainSize = PhysicalPixelSizeForDisplay(environment.mainDisplayId());
    viewerConfig.emplace();
    viewerConfig->width = mainSize.width;
    viewerConfig->height = mainSize.height;
    viewerConfig->virtualDisplay = false;
  }
  const auto step = negotiation.TakePeerCapabilities(message, viewerConfig ? &*viewerConfig : nullptr);
  if (step.action == Action::Ignore) return true;
  const bool answerAsViewer = step.action == Action::AnswerAsViewer;
  const bool chooseAsSender = step.action == Action::ChooseAsSender;
  const VideoNegotiationOperation operation = step.operation;
  // The peer has answered this machine's capabilities. A session the peer
  // began waits for its next message anew; repeating its opening does not
  // move the deadline.
  if (!step.answering) {
    StopVideoNegotiationTimeoutTimer();
  } else if (step.opened || chooseAsSender) {
    if (step.opened) negotiation.Bound(EngineNowMs() + kAnsweringNegotiationBoundMs);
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
        backingScale, message.requestId, true, MaximumNegotiatedChromaName(), {});
    // The probe ran without the session's lock: its result goes only to the
    // session it was made for.
    if (!negotiation.TakeLocalCapabilities(message.requestId, decode)) return true;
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
    const size_t candidates = step.candidates;
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] capability intersection requestId=%u "
                "candidates=%zu",
                message.requestId, candidates);
    if (candidates == 0) return TryNextVideoCandidate("no_common_format");
    return SendCurrentVideoOffer();
  }
  return true;
}

bool ShareScreenManagerImpl::HandleVideoExchangeMessage(const VideoNegotiationMessage& message) {
  const auto current = negotiation.SnapshotOf(message.requestId);
  if (!current) {
    ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Video Negotiation] stale message ignored requestId=%u",
                       message.requestId);
    return true;
  }
  const NegotiationState& session = *current;
  using Type = VideoNegotiationMessageType;

  if (message.type == Type::VideoOffer && !session.senderRole) {
    const VideoCandidate& offered = message.candidate;
    const bool supported = VideoCandidateSupported(offered, session.peerCapabilities, session.localCapabilities);
    if (supported && !negotiation.TakeOffer(message.requestId, offered)) return true;
    // An offer this side can take moves the session on; one it rejects does
    // not, and leaves the wait where it was.
    if (supported) NoteAnsweringProgress(session);
    auto answer =
        MakeVideoNegotiationMessage(supported ? Type::VideoAccept : Type::VideoReject, offered.requestId, offered);
    answer.requestId = message.requestId;
    answer.streamEpoch = message.streamEpoch;
    answer.negotiationId = message.negotiationId;
    if (!supported) answer.reason = "unsupported_profile";
    SendVideoNegotiation(answer);
    return true;
  }

  // Everything after the offer must name the current candidate; a late or
  // duplicate message of an earlier one changes nothing. A VideoAbort that
  // names no candidate at all ends the whole request (a side that gives up
  // before any offer).
  const bool wholeRequestAbort =
      message.type == Type::VideoAbort && message.streamEpoch == 0 && message.negotiationId.empty();
  if (!wholeRequestAbort && !NamesVideoCandidate(message, session.currentCandidate)) return true;

  switch (message.type) {
    case Type::VideoReject:
      if (!session.senderRole) return true;
      // The peer's answer to this side's offer; the candidates are few.
      NoteAnsweringProgress(session);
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
      // The viewer shows the stream now: until here its user may still be
      // asked, and a stop is a refusal.
      if (negotiation.TakePeerReady(session.requestId) && sending.load()) NotifyStreamShown();
      auto commit = MakeVideoNegotiationMessage(Type::VideoCommit, session.requestId, session.currentCandidate);
      commit.candidate = session.currentCandidate;
      return SendVideoNegotiation(commit);
    }

    case Type::VideoCommit: {
      if (session.senderRole || !SameStream(message.candidate, session.currentCandidate)) return true;
      if (!negotiation.CommitAsViewer(message)) return true;
      // The bound stays until a frame decodes, however early the commit.
      SendVideoNegotiation(
          MakeVideoNegotiationMessage(Type::VideoCommitAck, session.requestId, session.currentCandidate));
      return true;
    }

    case Type::VideoCommitAck: {
      if (!session.senderRole || !negotiation.CommitAsSender(session.requestId)) return true;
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
      // A peer that another share holds says so: its user is told that,
      // not that it ended the start.
      const bool busy = session.senderRole && message.reason == kVideoAbortReasonBusy;
      if (!ran) ReportStartFailure(busy ? ShareStartFailure::PeerBusy : ShareStartFailure::PeerAborted);
      return true;
    }

    default:
      return true;
  }
}

// --- Candidates and abort -----------------------------------------------------------------------------

bool ShareScreenManagerImpl::SendCurrentVideoOffer() {
  const auto offer = negotiation.OfferCurrentCandidate();
  if (!offer) return false;
  const VideoCandidate& c = offer->candidate;
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] candidate offer requestId=%u epoch=%u codec=%s "
              "profile=%s chroma=%s bitDepth=%u fixedSize=%ux%u fps=%u transport=%s",
              offer->requestId, c.streamEpoch, CodecName(c.codec), c.profile, c.chroma, c.bitDepth, c.width,
              c.height, c.fps, c.transport);
  return SendVideoNegotiation(*offer);
}

bool ShareScreenManagerImpl::TryNextVideoCandidate(const std::string& reason) {
  const auto next = negotiation.NextCandidate();
  if (!next) return false;
  const NegotiationState& session = *next;
  const bool entryLeft = session.candidateIndex < session.candidates.size();
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] candidate failed reason=%s next=%@", reason,
              entryLeft);
  if (entryLeft) return SendCurrentVideoOffer();

  auto abort =
      MakeVideoNegotiationMessage(VideoNegotiationMessageType::VideoAbort, session.requestId, session.currentCandidate);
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
  const NegotiationState session = negotiation.Snapshot();
  if (!session.active) return false;
  auto abort =
      MakeVideoNegotiationMessage(VideoNegotiationMessageType::VideoAbort, session.requestId, session.currentCandidate);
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
  if (auto ready = negotiation.CountDecodedFrame(width, height)) SendVideoNegotiation(*ready);
}

std::optional<VideoCandidate> ShareScreenManagerImpl::NegotiatedStartClientCandidate(
    const ShareScreenCommandHeader& header) {
  const ShareScreenCodec codec =
      (header.flags & kShareScreenCommandFlagH264) != 0 ? ShareScreenCodec::H264 : ShareScreenCodec::H265;
  const auto match = negotiation.MatchStartClient(header.width, header.height, codec);
  if (match.candidate) return match.candidate;
  // The sender would otherwise wait for a VideoReady that never comes. Only
  // the session ends: a stream already running and a pending remote start
  // stay as they are.
  if (match.viewerSession) EndVideoNegotiation("offer_mismatch", true);
  return std::nullopt;
}

void ShareScreenManagerImpl::SendVideoProbeReady(const VideoCandidate& candidate) {
  VideoNegotiationMessage ready =
      MakeVideoNegotiationMessage(VideoNegotiationMessageType::VideoProbeReady, 0, candidate);
  const uint32_t sessionRequestId = negotiation.RequestId();
  ready.requestId = sessionRequestId != 0 ? sessionRequestId : candidate.requestId;
  SendVideoNegotiation(ready);
}

bool ShareScreenManagerImpl::CurrentNegotiatedVideoFormat(ShareScreenCodec& codec, std::string& profile,
                                                          std::string& chroma, uint32_t& bitDepth) {
  return negotiation.CurrentFormat(codec, profile, chroma, bitDepth);
}

}  // namespace ZolmarenScreen::ShareScreen
