// The control protocol: dispatch of engine packets, commands out and in, the
// viewer's Start Client, the sender's Ping/Pong heartbeat and video info.

#include <utility>

#include "log/ZolmarenLog.h"
#include "network/Packet.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

namespace {

constexpr const char* kControlCommandName = "Control Command";

bool IsHeartbeat(ShareScreenCommandType command) {
  return command == ShareScreenCommandType::Ping || command == ShareScreenCommandType::Pong;
}

}  // namespace

std::string ShareScreenManagerImpl::CommandName(ShareScreenCommandType command) const {
  const char* name = ShareScreenCommandName(command);
  return name != nullptr ? name : "";
}

bool ShareScreenManagerImpl::SendCommand(ShareScreenCommandType command, uint32_t width, uint32_t height,
                                         uint32_t bitrateCap, uint32_t flags, uint32_t requestId,
                                         LockedSend locked) {
  auto sender = CopyPacketSender(locked);
  const bool quiet = IsHeartbeat(command);
  if (!sender) {
    if (!quiet) {
      ZolmarenSendLog(
          "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=%@ result=Failed "
          "reason=sender-unavailable requestId=%u",
          kControlCommandName, CommandName(command), requestId);
    }
    return false;
  }
  const auto header = MakeShareScreenCommandHeader(command, width, height, bitrateCap, flags, requestId);
  auto payload = MakeShareScreenCommandPayload(header);
  const size_t payloadBytes = payload.size();
  const bool sent = !payload.empty() && sender(Network::kControlCommandPacketType, std::move(payload));
  if (sent) {
    lastSendMs.store(EngineNowMs());
    if (!quiet) {
      ZolmarenSendLog(
          "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=%@ result=Sent version=%u "
          "payloadBytes=%zu requestId=%u size=%ux%u flags=0x%08x bitrateCap=%u",
          kControlCommandName, CommandName(command), header.version, payloadBytes, requestId, width, height, flags,
          bitrateCap);
    }
  } else if (!quiet) {
    ZolmarenSendLog("[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=%@ result=Failed requestId=%u",
                    kControlCommandName, CommandName(command), requestId);
  }
  return sent;
}

bool ShareScreenManagerImpl::HandleNetworkPacket(uint32_t packetType, const std::vector<uint8_t>& payload,
                                                 bool receivedOverRtp, const ShareScreenPeer& from) {
  switch (packetType) {
    case Network::kControlCommandPacketType:
      HandleCommandPacket(payload, from);
      return true;
    case Network::kImageFramePacketType:
      HandleFramePacket(payload, receivedOverRtp);
      return true;
    case Network::kPointerInputPacketType:
      HandlePointerInputPacket(payload, from);
      return true;
    case Network::kCursorDataPacketType:
      HandleCursorPayload(payload);
      return true;
    case Network::kVideoNegotiationPacketType:
      return HandleVideoNegotiationPacket(payload);
    default:
      return false;
  }
}

void ShareScreenManagerImpl::HandleCommandPacket(const std::vector<uint8_t>& payload, const ShareScreenPeer& from) {
  // First: time synchronisation uses the arrival time.
  const uint64_t arrivalUs = EngineNowUs();
  ShareScreenCommandHeader header;
  if (!ParseShareScreenCommandPayload(payload, header)) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s result=Rejected reason=invalid-payload "
        "payloadBytes=%zu",
        kControlCommandName, payload.size());
    return;
  }
  if (!IsHeartbeat(header.command)) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=%@ version=%u payloadBytes=%zu "
        "requestId=%u size=%ux%u bitrateCap=%u",
        kControlCommandName, CommandName(header.command), header.version, payload.size(), header.requestId,
        header.width, header.height, header.bitrateCap);
  }
  switch (header.command) {
    case ShareScreenCommandType::StartClient:
      HandleStartClientCommand(header, from);
      break;
    case ShareScreenCommandType::StopClient:
      if (receiving.load()) NoteSessionEnd(ShareEndReason::PeerStoppedSending);
      StopReceiver();
      ZolmarenLog("[Zolmaren Screen][ShareScreen] client stopped by command");
      break;
    case ShareScreenCommandType::RequestStartServer:
      HandleRequestStartServerCommand(header, from);
      break;
    case ShareScreenCommandType::RequestStopServer:
      HandleRequestStopServerCommand(header);
      break;
    case ShareScreenCommandType::Ping:
      if (receiving.load()) {
        receiverLastActivityMs.store(EngineNowMs());
        SendCommand(ShareScreenCommandType::Pong, 0, 0, 0, 0, 0);
      }
      break;
    case ShareScreenCommandType::Pong:
      if (sending.load()) awaitingPong.store(false);
      break;
    case ShareScreenCommandType::RequestStartAccepted:
    case ShareScreenCommandType::RequestStartRejected:
    case ShareScreenCommandType::RequestStartFailed:
      HandleRemoteStartResponse(header);
      break;
    case ShareScreenCommandType::RequestKeyFrame:
      RequestEncoderKeyFrame(false);
      break;
    case ShareScreenCommandType::FrameSize:
    case ShareScreenCommandType::StreamConfig:
      HandleStreamConfigurationCommand(header);
      break;
    case ShareScreenCommandType::VideoInfo:
      HandleVideoInfoCommand(header);
      break;
    case ShareScreenCommandType::TimeSyncRequest: {
      // Answered at once, sending or not.
      const auto response = MakeShareScreenTimeSyncCommandHeader(ShareScreenCommandType::TimeSyncResponse,
                                                                 header.requestId, header.t1, arrivalUs, EngineNowUs());
      SendTimeSyncCommand(response);
      break;
    }
    case ShareScreenCommandType::TimeSyncResponse:
      HandleTimeSyncResponse(header, arrivalUs);
      break;
    default:
      ZolmarenReceiveLog(
          "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=Unknown result=Ignored commandValue=%u",
          kControlCommandName, uint32_t(header.command));
      break;
  }
}

void ShareScreenManagerImpl::HandleStartClientCommand(const ShareScreenCommandHeader& header,
                                                      const ShareScreenPeer& from) {
  // One receiver start, stop or answer of the user's at a time: a Deny that
  // lands while a repeated Start Client is handled comes before or after it.
  StartStopLock startStop(*this);
  const uint32_t r = header.requestId;
  // 1. A request id must answer this machine's pending remote start.
  if (r != 0) {
    const auto state = remoteStartState.load();
    const bool pending = state == RemoteSenderStartState::Pending || state == RemoteSenderStartState::Accepted;
    if (!pending || r != pendingRemoteStartId.load()) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] ignore stale StartClient requestId=%u activeRequestId=%u state=%@",
                  r, pendingRemoteStartId.load(), RemoteSenderStartStateName(state));
      SendCommand(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, r);
      return;
    }
  }
  if (sending.load()) {
    // A viewer never starts beside this machine's own running sender.
    ZolmarenLog("[Zolmaren Screen][ShareScreen] ignore StartClient while sending requestId=%u", r);
    if (r != 0 && TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState::StartFailed)) {
      pendingRemoteStartId.store(0);
    }
    SendCommand(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, r);
    return;
  }
  // 2. The dedicated TCP media connection must be supported.
  if ((header.flags & kShareScreenCommandFlagTcpMedia) == 0) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen][TCP Media] reject StartClient without dedicated TCP media support "
        "requestId=%u",
        r);
    if (r != 0 && TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState::StartFailed)) {
      pendingRemoteStartId.store(0);
    }
    SendCommand(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, r);
    return;
  }
  // A peer's stream comes in while its mirror request awaits the user: the
  // question goes, and the requester hears that its request was rejected.
  if (consentRequestId.load() != 0) ReleaseRemoteMirrorClaim("start-client", true);
  // 3. A negotiated stream must be the candidate this machine accepted.
  const bool negotiated = (header.flags & kShareScreenCommandFlagNegotiated) != 0;
  VideoCandidate candidate;
  if (!negotiated) {
    ResetVideoNegotiation();
  } else {
    auto matching = NegotiatedStartClientCandidate(header);
    if (!matching) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen][Video Negotiation] StartClient rejected reason=offer-mismatch "
          "requestId=%u size=%ux%u",
          r, header.width, header.height);
      SendCommand(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, r);
      return;
    }
    candidate = *matching;
  }
  // Nothing of a peer is shown here without the user's yes. A start this
  // machine asked for (r != 0) was the user's own; a question still open for
  // this peer's stream stays open.
  bool ask = false;
  if (r == 0) {
    const auto check =
        consentMemory.Lookup(ConsentHosts(ConsentPeerKey(from)), ConsentQuestionKind::ViewHere, EngineNowMs());
    if (check.verdict == ShareScreenConsentMemory::Verdict::Refused) {
      if (check.firstRefusal) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] StartClient refused without asking reason=recently-refused "
                    "cooldownMs=%llu",
                    (unsigned long long)kConsentRefusalCooldownMs);
      }
      SendCommand(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, r);
      EndVideoNegotiation("start_refused", true);
      ReportStartFailure(ShareStartFailure::Refused, false);
      return;
    }
    ask = check.verdict == ShareScreenConsentMemory::Verdict::Ask;
  }
  bool questionOpen = false;
  {
    Platform::MutexLock lock(receiverStateMutex);
    questionOpen = ask && receiving.load() && viewConsentPending.load();
    if (!questionOpen) viewConsentPending.store(ask);
  }
  // The sender learns that its stream shows (VideoReady) only after the yes.
  if (negotiated && ask) negotiation.WithholdReady();
  // 4 to 10: decoders, window, receiving flag, timers.
  if (!StartReceiver(header, negotiated, candidate)) {
    WithdrawViewConsent();
    if (r != 0 && TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState::StartFailed)) {
      pendingRemoteStartId.store(0);
    }
    SendCommand(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, r);
    return;
  }
  // An Allow for this peer holds while its share runs.
  consentMemory.ShareStarted(ConsentPeerKey(from), EngineNowMs());
  // 11. The remote start this answers has started.
  if (r != 0 && TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState::Started)) {
    pendingRemoteStartId.store(0);
  }
  NotifyServiceState();
  if (negotiated) {
    // The stream runs: its heartbeat, not the negotiation's deadline, notices
    // a silent peer. A session the peer began stays under its bound until
    // the first frame decodes.
    WaitForFirstDecodedFrame();
    SendVideoProbeReady(candidate);
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen][TCP Media] client ready size=%ux%u requestId=%u", header.width,
              header.height, r);
  if (ask && !questionOpen) AskToShowHere(from);
}

void ShareScreenManagerImpl::HandleRequestStopServerCommand(const ShareScreenCommandHeader& header) {
  const uint32_t active = activeSenderRequestId.load();
  if (header.requestId != 0 && active != 0 && header.requestId != active) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] ignore stale mirror sender stop requestId=%u activeRequestId=%u",
                header.requestId, active);
    return;
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen] remote requested mirror sender stop requestId=%u", header.requestId);
  // A question still open for this request is withdrawn with its claim.
  const uint32_t asking = consentRequestId.load();
  if (asking != 0 && (header.requestId == 0 || header.requestId == asking)) {
    ReleaseRemoteMirrorClaim("peer-stopped");
  }
  // With nothing running, the peer gives up what it began: its negotiation
  // and its claim on a mirror end here too.
  const bool ran = sending.load() || receiving.load();
  const NegotiationState session = negotiation.Snapshot();
  const bool negotiating = session.active;
  const bool claimed = acceptedRemoteMirrorId.load() != 0;
  // A viewer shows a negotiated stream this machine began only after its
  // user's yes, and says so with VideoReady: a stop before that is its
  // refusal (its user said no, or had just said no), not a lost stream. The
  // stop reports the stream's end as any stop does; the reason, which the
  // owner reads as the last start failure, is set before it.
  const bool declined = header.requestId == 0 && sending.load() && session.active && session.senderRole &&
                        !session.answering && !session.peerReady;
  if (declined) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] stream declined by peer before it was shown requestId=%u",
                session.requestId);
    lastStartFailure.store(ShareStartFailure::Declined);
  }
  NoteSessionEnd(sending.load() ? ShareEndReason::PeerStoppedViewing : ShareEndReason::PeerStoppedSending);
  StopSender();
  StopReceiver();
  if (!ran && (negotiating || claimed || asking != 0)) {
    EndVideoNegotiation("", false);
    ReleaseRemoteMirrorClaim("peer-stopped");
    ReportStartFailure(ShareStartFailure::PeerAborted);
  }
}

void ShareScreenManagerImpl::HandleVideoInfoCommand(const ShareScreenCommandHeader& header) {
  const bool on = (header.flags & kShareScreenCommandFlagVideoInfo) != 0;
  if (sending.load()) {
    senderVideoInfo.store(on);
    SetSenderConfigVideoInfo(on);
  }
  if (receiving.load()) renderWindow->SetVideoInfoVisible(on);
  ZolmarenLog("[Zolmaren Screen][ShareScreen] video info %@ by peer", on ? "enabled" : "disabled");
}

// --- Heartbeat ------------------------------------------------------------------------

void ShareScreenManagerImpl::StartSenderPingTimer() {
  if (ReplaceTimer(TimerSlot::SenderPing, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Control TCP] Ping/Pong heartbeat stopped");
  }
  auto timer = MakeTimer(kSenderPingIntervalMs / 1000.0, &ShareScreenManagerImpl::HandleSenderPingTimer);
  EngineTimer* started = timer.get();
  ReplaceTimer(TimerSlot::SenderPing, std::move(timer));
  started->Start();
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Control TCP] Ping/Pong heartbeat started intervalMs=%llu timeoutMs=%llu",
              (unsigned long long)kSenderPingIntervalMs, (unsigned long long)kSenderPongTimeoutMs);
}

void ShareScreenManagerImpl::HandleSenderPingTimer() {
  if (!sending.load()) return;
  const uint64_t now = EngineNowMs();
  if (awaitingPong.load()) {
    const uint64_t sentAt = pingSentMs.load();
    const uint64_t waited = now > sentAt ? now - sentAt : 0;
    if (waited < kSenderPongTimeoutMs) return;
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=Pong result=Timeout waitMs=%llu "
        "action=Stop Sender",
        kControlCommandName, (unsigned long long)waited);
    NoteSessionEnd(ShareEndReason::ConnectionLost);
    StopSender();
    return;
  }
  const uint64_t last = lastSendMs.load();
  const uint64_t idle = now > last ? now - last : 0;
  if (idle < kSenderPingIntervalMs) return;
  pingSentMs.store(now);
  awaitingPong.store(true);
  if (!SendCommand(ShareScreenCommandType::Ping, 0, 0, 0, 0, 0)) {
    awaitingPong.store(false);
    pingSentMs.store(0);
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=Ping result=Failed idleMs=%llu "
        "action=Stop Sender",
        kControlCommandName, (unsigned long long)idle);
    StopSender();
  }
}

// --- Video info and chroma --------------------------------------------------------------

bool ShareScreenManagerImpl::SetVideoInfoEnabled(bool enabled) {
  if (sending.load()) {
    senderVideoInfo.store(enabled);
    SetSenderConfigVideoInfo(enabled);
  }
  if (receiving.load()) renderWindow->SetVideoInfoVisible(enabled);
  if (sending.load() || receiving.load() || IsRemoteSenderStartPending()) {
    return SendCommand(ShareScreenCommandType::VideoInfo, 0, 0, 0, enabled ? uint32_t(kShareScreenCommandFlagVideoInfo) : 0u, 0);
  }
  return false;
}

void ShareScreenManagerImpl::SetSenderConfigVideoInfo(bool on) {
  if (configOwner.load() == std::this_thread::get_id()) {
    // Main-queue work run while this thread rebuilds the stream: after it.
    std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
    environment.postToMainQueue([weak, on] {
      if (auto self = weak.lock()) self->SetSenderConfigVideoInfo(on);
    });
    return;
  }
  Platform::MutexLock lock(configMutex);
  senderConfig.videoInfo = on;
}

void ShareScreenManagerImpl::SetVideoInfoNetworkInterface(const std::string& name) {
  renderWindow->SetVideoInfoNetworkInterface(name);
}

void ShareScreenManagerImpl::SetMaximumNegotiatedChroma(const std::string& chroma) {
  const uint32_t value = chroma == "420" ? 0 : chroma == "422" ? 1 : 2;
  if (maximumNegotiatedChroma.exchange(value) != value) {
    static const char* const kNames[] = {"4:2:0", "4:2:2", "4:4:4"};
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] maximum chroma changed maximum=%s", kNames[value]);
  }
}

std::string ShareScreenManagerImpl::MaximumNegotiatedChromaName() const {
  switch (maximumNegotiatedChroma.load()) {
    case 0: return "420";
    case 1: return "422";
    default: return "444";
  }
}

}  // namespace ZolmarenScreen::ShareScreen
