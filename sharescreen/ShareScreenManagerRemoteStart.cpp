// Remote sender start, both ways: this machine asking the peer to send its
// screen here (the requester's state machine and its time-out), and the peer
// asking this machine to mirror its main display, which first asks the local
// user.

#include <utility>

#include "log/ZolmarenLog.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

namespace {

// A request is open in two states: Pending, before the peer has answered, and Accepted, after its
// yes but before its stream has started. The time-out, the peer's responses and a lost connection
// may end a request only from these two, so they leave a state such as Started alone.
bool IsPendingState(RemoteSenderStartState state) {
  return state == RemoteSenderStartState::Pending || state == RemoteSenderStartState::Accepted;
}

}  // namespace

// --- Requester side ---------------------------------------------------------------------

bool ShareScreenManagerImpl::IsRemoteSenderStartPending() const { return IsPendingState(remoteStartState.load()); }

// True means only that the request was sent. The peer's answer comes later through
// HandleRemoteStartResponse, or the time-out ends the wait, and both reach the caller through the
// state handler. An ended state such as TimedOut or Rejected does not block a new request.
bool ShareScreenManagerImpl::RequestRemoteSenderStart(const ShareScreenConfig& config, uint16_t cursorUdpPort) {
  const bool isSending = sending.load();
  const bool isReceiving = receiving.load();
  const bool pending = IsRemoteSenderStartPending();
  if (isSending || isReceiving || pending) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] request remote sender start rejected locally sending=%@ receiving=%@ "
        "pending=%@",
        isSending, isReceiving, pending);
    return false;
  }
  const uint32_t id = NextRequestId(remoteStartCounter);
  {
    // The cursor image, its flag and its revision describe an earlier stream. They are reset
    // together under the lock, so that no old shape is drawn over the new stream and its first
    // image is not compared with an old revision.
    Platform::MutexLock lock(cursorMutex);
    cachedCursorImage = {};
    cachedCursorImagePresent = false;
    lastCursorImageRevision.store(0);
  }
  lastCursorStateSequence.store(0);
  // The id is stored before the state becomes Pending. HandleRemoteStartResponse reads them the
  // other way round, so once it sees the new Pending it also sees this id.
  pendingRemoteStartId.store(id);
  const auto previous = remoteStartState.exchange(RemoteSenderStartState::Pending);
  if (previous != RemoteSenderStartState::Pending) {
    NotifyRemoteSenderStartStateTransition(previous, RemoteSenderStartState::Pending);
  }
  // The time-out and the negotiation are in place before the command leaves, so even an immediate
  // answer finds them. The deadline covers the whole wait until the stream starts: an Accepted
  // response does not extend it.
  ArmRemoteStartTimeout();
  OpenRemoteStartVideoNegotiation(id, config);

  uint32_t flags = kShareScreenRequestStartServerFlags;
  if (config.hiDPI) flags |= kShareScreenCommandFlagHiDPI;
  if (config.forceH264) flags |= kShareScreenCommandFlagH264;
  if (config.videoInfo) flags |= kShareScreenCommandFlagVideoInfo;
  flags = ShareScreenCommandFlagsWithCursorUdpPort(flags, cursorUdpPort);
  const bool sent = SendCommand(ShareScreenCommandType::RequestStartServer, config.width, config.height,
                                config.bitrateCap, flags, id);
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] request remote sender start result=%@ requestId=%u size=%ux%u hiDPI=%@ "
      "forceH264=%@ cursorUdpPort=%u flags=0x%08x bitrateCap=%u",
      sent, id, config.width, config.height, config.hiDPI, config.forceH264, uint32_t(cursorUdpPort), flags,
      config.bitrateCap);
  if (sent) return true;
  // Nothing went out, so no answer can come. The move to StartFailed also stops the timer. The id
  // is cleared here only if this call ended the request, because a time-out that came first has
  // already taken it.
  ResetVideoNegotiation();
  if (TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState::StartFailed)) pendingRemoteStartId.store(0);
  return false;
}

// Only sends the command: the local state, the timer and the negotiation stay as they are. After
// SetRemoteStartIdle the command would carry id 0, because that call clears the id.
bool ShareScreenManagerImpl::RequestRemoteSenderStop() {
  const uint32_t id = pendingRemoteStartId.load();
  const bool sent = SendCommand(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, id);
  ZolmarenLog("[Zolmaren Screen][ShareScreen] request remote sender stop result=%@ requestId=%u", sent, id);
  return sent;
}

// Goes to Idle from whatever state it finds, unlike TransitionRemoteSenderStartStateIfPending. The
// handler hears of it only when the state really changed.
void ShareScreenManagerImpl::SetRemoteStartIdle() {
  const auto previous = remoteStartState.exchange(RemoteSenderStartState::Idle);
  pendingRemoteStartId.store(0);
  if (previous != RemoteSenderStartState::Idle) {
    NotifyRemoteSenderStartStateTransition(previous, RemoteSenderStartState::Idle);
  }
}

void ShareScreenManagerImpl::CancelRemoteSenderStart() {
  if (remoteStartState.load() != RemoteSenderStartState::Idle) SetRemoteStartIdle();
  ResetVideoNegotiation();
}

// Unlike CancelRemoteSenderStart, this keeps a state that has already ended or started and reports
// nothing for it. The negotiation is reset in either case.
void ShareScreenManagerImpl::FailRemoteSenderStart() {
  if (TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState::StartFailed)) pendingRemoteStartId.store(0);
  ResetVideoNegotiation();
}

// Returns false, changing nothing, when the request is no longer open. A failed exchange reloads
// `state`, so the check runs again on the fresh value: if Pending was read and another thread then
// stored TimedOut, the next round sees TimedOut and returns false instead of overwriting it.
bool ShareScreenManagerImpl::TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState to) {
  auto state = remoteStartState.load();
  do {
    if (!IsPendingState(state)) return false;
    if (state == to) return true;
  } while (!remoteStartState.compare_exchange_weak(state, to));
  NotifyRemoteSenderStartStateTransition(state, to);
  return true;
}

void ShareScreenManagerImpl::NotifyRemoteSenderStartStateTransition(RemoteSenderStartState from,
                                                                    RemoteSenderStartState to) {
  // Leaving the open states ends the time-out. The deadline is zeroed first, so a tick that comes
  // before the timer is gone returns at once. Pending to Accepted skips this block and keeps the
  // timer running.
  if (!IsPendingState(to)) {
    remoteStartDeadlineMs.store(0);
    if (ReplaceTimer(TimerSlot::RemoteStartTimeout, nullptr)) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] remote sender start timeout timer stopped");
    }
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen] remote sender start state %@ -> %@", RemoteSenderStartStateName(from),
              RemoteSenderStartStateName(to));
  ShareScreenManager::RemoteSenderStartStateHandler handler;
  {
    // The handler is copied under the lock and called outside it, so it may call back into the
    // manager without meeting callbackMutex held by its own thread.
    Platform::MutexLock lock(callbackMutex);
    handler = remoteStartStateHandler;
  }
  if (handler) handler(to);
}

// The timer polls every half second and compares the clock with the stored deadline, so the
// time-out takes effect at the first tick at or after the deadline, not exactly on it.
void ShareScreenManagerImpl::ArmRemoteStartTimeout() {
  if (ReplaceTimer(TimerSlot::RemoteStartTimeout, nullptr)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] remote sender start timeout timer stopped");
  }
  remoteStartDeadlineMs.store(EngineNowMs() + kRemoteStartTimeoutMs);
  auto timer = MakeTimer(0.5, &ShareScreenManagerImpl::HandleRemoteStartTimeoutTimer);
  // The pointer is taken before the move empties `timer`. The timer starts only once its slot owns
  // it, so whoever ends the request from then on finds it there to stop.
  EngineTimer* started = timer.get();
  ReplaceTimer(TimerSlot::RemoteStartTimeout, std::move(timer));
  started->Start();
  ZolmarenLog("[Zolmaren Screen][ShareScreen] remote sender start timeout timer started timeoutMs=%llu requestId=%u",
              (unsigned long long)kRemoteStartTimeoutMs, pendingRemoteStartId.load());
}

void ShareScreenManagerImpl::HandleRemoteStartTimeoutTimer() {
  const uint64_t deadline = remoteStartDeadlineMs.load();
  if (deadline == 0 || EngineNowMs() < deadline) return;
  // Only Pending or Accepted may time out: a Start Client that a receive
  // thread is handling right now may have moved the state to Started.
  auto state = remoteStartState.load();
  do {
    if (!IsPendingState(state)) return;
  } while (!remoteStartState.compare_exchange_weak(state, RemoteSenderStartState::TimedOut));
  // The exchange takes the id for the stop command and clears it in one step. The handler is told
  // last, so a new request it makes from there gets its own id, which nothing here clears
  // afterwards.
  const uint32_t id = pendingRemoteStartId.exchange(0);
  const bool stopSent = SendCommand(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, id);
  ZolmarenLog("[Zolmaren Screen][ShareScreen] remote sender start timed out requestId=%u stopSent=%@", id, stopSent);
  NotifyRemoteSenderStartStateTransition(state, RemoteSenderStartState::TimedOut);
}

void ShareScreenManagerImpl::HandleRemoteStartResponse(const ShareScreenCommandHeader& header) {
  const auto state = remoteStartState.load();
  const uint32_t pendingId = pendingRemoteStartId.load();
  // Zero stands for "no request" and therefore never matches. With request 8 open, a late answer
  // to request 7 is only logged and cannot end request 8.
  const bool matches = IsPendingState(state) && header.requestId != 0 && header.requestId == pendingId;
  switch (header.command) {
    case ShareScreenCommandType::RequestStartAccepted:
      if (matches) {
        // Only Pending becomes Accepted, so a repeated Accepted changes nothing and is not
        // reported again. The id stays, because a StartFailed for the same request may still
        // follow.
        auto expected = RemoteSenderStartState::Pending;
        if (remoteStartState.compare_exchange_strong(expected, RemoteSenderStartState::Accepted)) {
          NotifyRemoteSenderStartStateTransition(RemoteSenderStartState::Pending, RemoteSenderStartState::Accepted);
        }
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] ignore stale Accepted response requestId=%u activeRequestId=%u state=%@",
            header.requestId, pendingId, RemoteSenderStartStateName(state));
      }
      break;
    case ShareScreenCommandType::RequestStartRejected:
      if (matches) {
        if (TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState::Rejected)) pendingRemoteStartId.store(0);
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] ignore stale Rejected response requestId=%u activeRequestId=%u state=%@",
            header.requestId, pendingId, RemoteSenderStartStateName(state));
      }
      break;
    case ShareScreenCommandType::RequestStartFailed:
      if (matches) {
        if (TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState::StartFailed)) {
          pendingRemoteStartId.store(0);
        }
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] ignore stale StartFailed response requestId=%u activeRequestId=%u "
            "state=%@",
            header.requestId, pendingId, RemoteSenderStartStateName(state));
      }
      break;
    default:
      break;
  }
}

// --- Sender side: the peer asks this machine to mirror --------------------------------

void ShareScreenManagerImpl::HandleRequestStartServerCommand(const ShareScreenCommandHeader& header,
                                                             const ShareScreenPeer& from) {
  const uint32_t r = header.requestId;
  // Id 0 cannot be served, since 0 in acceptedRemoteMirrorId means that no request holds the
  // claim.
  const bool valid =
      r != 0 && header.width != 0 && header.height != 0 && (header.flags & kShareScreenCommandFlagTcpMedia) != 0;
  bool claimed = false;
  if (valid) {
    // The claim goes from 0 to this id in one step, so of two requests arriving together one wins.
    // It is held while the user is asked, which keeps a second question from opening.
    uint32_t expected = 0;
    claimed = acceptedRemoteMirrorId.compare_exchange_strong(expected, r);
  }
  if (sending.load() || !claimed || receiving.load()) {
    RejectRemoteMirrorRequest(header, claimed, valid);
    return;
  }
  // A peer the user has just refused does not ask again at once.
  const auto check =
      consentMemory.Lookup(ConsentHosts(ConsentPeerKey(from)), ConsentQuestionKind::MirrorToPeer, EngineNowMs());
  if (check.verdict == ShareScreenConsentMemory::Verdict::Refused) {
    // Only the first request turned away after a refusal is logged, so a peer that keeps asking
    // does not fill the log. Each one still gets its Rejected answer and need not wait for its
    // time-out.
    if (check.firstRefusal) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] remote mirror sender request refused without asking requestId=%u "
                  "reason=recently-refused cooldownMs=%llu",
                  r, (unsigned long long)kConsentRefusalCooldownMs);
    }
    RejectRemoteMirrorRequest(header, true, true, false);
    ReportStartFailure(ShareStartFailure::Refused, false);
    return;
  }
  // Nothing leaves this machine without the user's yes. The question closes
  // by itself before the requester's own time-out.
  const std::string deviceName = ConsentDeviceName(from);
  // fetch_add returns the old value, so with the counter at 4 this question gets generation 5.
  // ReleaseRemoteMirrorClaim then raises it to 6, and an answer that still carries 5 is ignored.
  const uint64_t generation = consentGeneration.fetch_add(1) + 1;
  consentRequestId.store(r);
  ZolmarenLog("[Zolmaren Screen][ShareScreen] remote mirror sender request awaiting consent requestId=%u device=%@",
              r, deviceName);
  // An open question must not keep the manager alive, hence the weak pointer. The header and the
  // peer are captured by value, because the references end with this call.
  std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
  environment.askScreenConsent(deviceName, kScreenConsentTimeout,
                               [weak, header, from, generation](Platform::ConsentAnswer answer) {
                                 if (auto self = weak.lock()) {
                                   self->ContinueRemoteMirrorAfterConsent(header, from, generation, answer);
                                 }
                               });
}

void ShareScreenManagerImpl::ContinueRemoteMirrorAfterConsent(const ShareScreenCommandHeader& header,
                                                              const ShareScreenPeer& from, uint64_t generation,
                                                              Platform::ConsentAnswer answer) {
  const uint32_t r = header.requestId;
  // An answer counts only for the latest question, while its request still holds the claim and the
  // manager is not shutting down. A withdrawn answer is neither remembered nor sent to the
  // requester.
  if (generation != consentGeneration.load() || acceptedRemoteMirrorId.load() != r || shutDown.load()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] remote mirror consent answer ignored requestId=%u answer=%s reason=%s",
                r, Platform::ConsentAnswerName(answer), "withdrawn");
    return;
  }
  uint32_t asking = r;
  consentRequestId.compare_exchange_strong(asking, 0);
  consentMemory.Remember(ConsentHosts(ConsentPeerKey(from)), ConsentQuestionKind::MirrorToPeer, answer,
                         EngineNowMs());
  if (answer != Platform::ConsentAnswer::Allow) {
    const char* why = answer == Platform::ConsentAnswer::Deny        ? "user-denied"
                      : answer == Platform::ConsentAnswer::TimedOut ? "consent-timed-out"
                                                                     : "consent-unavailable";
    ZolmarenLog("[Zolmaren Screen][ShareScreen] remote mirror sender request not allowed requestId=%u reason=%s", r,
                why);
    RejectRemoteMirrorRequest(header, true, true);
    ReportStartFailure(ShareStartFailure::Refused);
    return;
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen] remote mirror sender request allowed by user requestId=%u", r);
  // Checked again because the user took time to answer, and this machine may have begun to send or
  // receive meanwhile.
  if (sending.load() || receiving.load()) {
    RejectRemoteMirrorRequest(header, true, true);
    return;
  }
  ServeRemoteMirrorRequest(header, from);
}

void ShareScreenManagerImpl::ServeRemoteMirrorRequest(const ShareScreenCommandHeader& header,
                                                      const ShareScreenPeer& from) {
  const uint32_t r = header.requestId;
  ShareScreenConfig config = MirrorSenderConfigFromCommand(header);
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] remote requested mirror sender start requestedSize=%ux%u hiDPI=%@ "
      "forceH264=%@ flags=0x%08x bitrate=%u bitrateCap=%u",
      header.width, header.height, config.hiDPI, config.forceH264, header.flags, config.bitrate, config.bitrateCap);
  {
    // The sender that starts for this request belongs to the peer that asked.
    Platform::MutexLock lock(callbackMutex);
    // BringUpSender compares its request id with this pair to decide which peer the new sender
    // belongs to, so both are set before any start.
    remoteMirrorPeerId = from.id;
    remoteMirrorPeerRequestId = r;
  }
  if (!SendCommand(ShareScreenCommandType::RequestStartAccepted, 0, 0, 0, header.flags & kShareScreenCommandFlagNegotiated,
                   r)) {
    // Here and below the claim is given up only if it is still this request's, so one taken
    // meanwhile by another request survives.
    uint32_t expected = r;
    acceptedRemoteMirrorId.compare_exchange_strong(expected, 0);
    ZolmarenLog("[Zolmaren Screen][ShareScreen] remote mirror sender request abandoned: Accepted response was not sent");
    ReportStartFailure(ShareStartFailure::SenderStartFailed);
    return;
  }
  if ((header.flags & kShareScreenCommandFlagNegotiated) != 0) {
    // On success the claim stays held when this returns, and StartSender is not called here. Only
    // a negotiation that could not begin gives the claim back and reports StartFailed.
    if (!BeginRequestedMirrorVideoNegotiation(header, config)) {
      ResetVideoNegotiation();
      uint32_t expected = r;
      acceptedRemoteMirrorId.compare_exchange_strong(expected, 0);
      SendCommand(ShareScreenCommandType::RequestStartFailed, 0, 0, 0, 0, r);
      ReportStartFailure(ShareStartFailure::SenderStartFailed);
    }
    return;
  }
  // The claim is held through the whole start. When it is released, a successful start has already
  // set `sending`, which turns further requests away in its place.
  const bool started = StartSender(config, r);
  uint32_t expected = r;
  acceptedRemoteMirrorId.compare_exchange_strong(expected, 0);
  if (!started) {
    const bool sent = SendCommand(ShareScreenCommandType::RequestStartFailed, 0, 0, 0, 0, r);
    ZolmarenLog("[Zolmaren Screen][ShareScreen] remote mirror sender StartFailed responseSent=%@", sent);
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen] remote requested mirror sender result=%@", started);
  if (!started) ReportStartFailure(ShareStartFailure::SenderStartFailed);
}

// `claimed` must be false for a request that never got the claim, or its rejection could free
// another's. `log` silences only the log line; the response is sent regardless.
void ShareScreenManagerImpl::RejectRemoteMirrorRequest(const ShareScreenCommandHeader& header, bool claimed,
                                                       bool validRequest, bool log) {
  if (claimed) {
    uint32_t expected = header.requestId;
    acceptedRemoteMirrorId.compare_exchange_strong(expected, 0);
  }
  const bool sent = SendCommand(ShareScreenCommandType::RequestStartRejected, 0, 0, 0, 0, header.requestId);
  if (!log) return;
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] remote mirror sender request rejected requestId=%u sending=%@ receiving=%@ "
      "validRequest=%@ responseSent=%@",
      header.requestId, sending.load(), receiving.load(), validRequest, sent);
}

void ShareScreenManagerImpl::ReleaseRemoteMirrorClaim(const char* reason, bool answerRequester) {
  consentGeneration.fetch_add(1);  // an answer still to come is stale now
  const uint32_t asking = consentRequestId.exchange(0);
  if (asking != 0) {
    environment.withdrawScreenConsent();
    // A requester that did not end its request itself still waits for an answer.
    if (answerRequester) {
      const bool sent = SendCommand(ShareScreenCommandType::RequestStartRejected, 0, 0, 0, 0, asking);
      ZolmarenLog("[Zolmaren Screen][ShareScreen] remote mirror consent withdrawn requestId=%u reason=%s "
                  "responseSent=%@",
                  asking, reason, sent);
    }
  }
  // Released even when no question was open, since a request the user has already allowed may
  // still hold the claim.
  const uint32_t released = acceptedRemoteMirrorId.exchange(0);
  if (released != 0) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] remote mirror claim released requestId=%u reason=%s", released,
                reason);
  }
}

void ShareScreenManagerImpl::HandleControlConnectionClosed() {
  ReleaseRemoteMirrorClaim("connection-closed");
  FailRemoteSenderStart();
}

}  // namespace ZolmarenScreen::ShareScreen
