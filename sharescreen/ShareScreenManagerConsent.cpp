// The user's questions before a peer's screen is shown here: a Start Client
// from a peer the user has not allowed yet starts the receiver with its window
// held back (the stream is taken, nothing is shown, and a negotiated stream's
// VideoReady waits) and asks; a yes shows the window, sends the VideoReady
// and is remembered for that peer's address until 10 minutes after its last
// share here ends (ShareScreenConsentMemory), a no or no answer refuses the
// start as any refused Start Client is refused, and keeps the peer's device
// from asking again for a while. The question names the peer as the menu
// names its device. The window itself lets the user end the share at any time.

#include "log/ZolmarenLog.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

namespace {

// Text that is not a listed device's label, as a label is shown: control
// characters escaped, the whole isolated (U+2068 ... U+2069) so that nothing
// in it can reorder the question around it.
std::string IsolatedLabel(const std::string& text) {
  return IsolatedPeerText(text);
}

}  // namespace

std::optional<ShareScreenKnownDevice> ShareScreenManagerImpl::KnownDeviceAt(const std::string& host) {
  if (host.empty()) return std::nullopt;
  Platform::MutexLock lock(callbackMutex);
  for (const auto& device : knownDevices) {
    for (const auto& address : device.addresses) {
      if (SameHostAddress(address, host)) return device;
    }
  }
  return std::nullopt;
}

std::string ShareScreenManagerImpl::ConsentDeviceName(const ShareScreenPeer& from) {
  // No sender named: the packet came over the session's own transport.
  const ShareScreenPeer peer = from.id.empty() && from.host.empty() ? SessionPeer() : from;
  if (auto device = KnownDeviceAt(peer.host); device && !device->label.empty()) return device->label;
  std::string text = peer.name;
  if (text.empty()) text = peer.host.substr(0, peer.host.find('%'));
  if (text.empty()) text = peer.id;
  if (text.empty()) text = "Unknown device";
  return IsolatedLabel(text);
}

std::string ShareScreenManagerImpl::ConsentPeerKey(const ShareScreenPeer& from) {
  if (!from.host.empty()) return from.host;
  if (!from.id.empty()) return from.id;
  const ShareScreenPeer session = SessionPeer();
  return session.host.empty() ? session.id : session.host;
}

std::vector<std::string> ShareScreenManagerImpl::ConsentHosts(const std::string& peerKey) {
  std::vector<std::string> hosts{peerKey};
  if (auto device = KnownDeviceAt(peerKey)) {
    for (auto& address : device->addresses) {
      if (!SameHostAddress(address, peerKey)) hosts.push_back(std::move(address));
    }
  }
  return hosts;
}

void ShareScreenManagerImpl::AskToShowHere(const ShareScreenPeer& from) {
  const uint64_t generation = viewConsentGeneration.fetch_add(1) + 1;
  const std::string deviceName = ConsentDeviceName(from);
  ZolmarenLog("[Zolmaren Screen][ShareScreen] StartClient awaiting consent device=%@", deviceName);
  std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
  environment.askViewConsent(deviceName, kScreenConsentTimeout,
                             [weak, generation, key = ConsentPeerKey(from)](Platform::ConsentAnswer answer) {
                               if (auto self = weak.lock()) self->ContinueReceiverAfterConsent(generation, key, answer);
                             });
}

void ShareScreenManagerImpl::ContinueReceiverAfterConsent(uint64_t generation, const std::string& peerKey,
                                                          Platform::ConsentAnswer answer) {
  uint64_t session = 0;
  std::optional<VideoNegotiationMessage> ready;
  {
    // Serialised with the receiver's starts and stops; what the peer hears
    // goes out after it, on the answer thread: a peer whose connection does
    // not drain holds neither this answer nor the starts and stops.
    StartStopLock startStop(*this);
    const auto current = CurrentReceiveSession();
    if (generation != viewConsentGeneration.load() || !viewConsentPending.load() || !current || shutDown.load()) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] StartClient consent answer ignored answer=%s reason=withdrawn",
                  Platform::ConsentAnswerName(answer));
      return;
    }
    session = *current;
    consentMemory.Remember(ConsentHosts(peerKey), ConsentQuestionKind::ViewHere, answer, EngineNowMs());
    if (answer != Platform::ConsentAnswer::Allow) {
      const char* why = answer == Platform::ConsentAnswer::Deny        ? "user-denied"
                        : answer == Platform::ConsentAnswer::TimedOut ? "consent-timed-out"
                                                                       : "consent-unavailable";
      ZolmarenLog("[Zolmaren Screen][ShareScreen] StartClient not allowed reason=%s", why);
      // The user decided, or let the question lapse: no loss to tell.
      NoteSessionEnd(answer == Platform::ConsentAnswer::TimedOut ? ShareEndReason::ViewUnanswered
                                                                 : ShareEndReason::ViewDenied);
    } else {
      {
        Platform::MutexLock lock(receiverStateMutex);
        viewConsentPending.store(false);
      }
      ZolmarenLog("[Zolmaren Screen][ShareScreen] StartClient allowed by user");
      renderWindow->ShowFullscreen(expectedFrameWidth.load(), expectedFrameHeight.load());
      // The sender hears that the stream shows only now: a stop before this
      // is the refusal it is.
      ready = negotiation.ReleaseReady();
    }
  }
  std::weak_ptr<ShareScreenManagerImpl> weak = weak_from_this();
  if (answer == Platform::ConsentAnswer::Allow) {
    if (!ready) return;
    PostAnswerSend([weak, session, ready = std::move(*ready)] {
      auto self = weak.lock();
      if (self && self->CurrentReceiveSession() == session) self->SendVideoNegotiation(ready);
    });
    return;
  }
  // Refused as a Start Client that cannot be served is refused: the peer
  // hears it before what the stop says, on the session's connection, and the
  // stop does not wait for it to be sent.
  PostAnswerSend([weak, session] {
    if (auto self = weak.lock()) self->StopReceiverSession(session, true);
  });
}

void ShareScreenManagerImpl::PostAnswerSend(std::function<void()> send) {
  if (environment.runAnswerSend) {
    environment.runAnswerSend(std::move(send));
    return;
  }
  Platform::MutexLock lock(answerMutex);
  if (answersEnded || !answerQueue) return;
  answerQueue->Post(std::move(send));
}

void ShareScreenManagerImpl::StopReceiverSession(uint64_t session, bool refused) {
  StartStopLock startStop(*this);
  if (CurrentReceiveSession() != session) return;
  if (refused) SendCommand(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, 0);
  StopReceiver();
}

void ShareScreenManagerImpl::WithdrawViewConsent() {
  viewConsentGeneration.fetch_add(1);  // an answer still to come is stale now
  bool pending = false;
  {
    Platform::MutexLock lock(receiverStateMutex);
    pending = viewConsentPending.exchange(false);
  }
  if (pending) environment.withdrawViewConsent();
}

void ShareScreenManagerImpl::HandleReceiverWindowCloseRequest() {
  if (!receiving.load()) return;
  ZolmarenLog("[Zolmaren Screen][ShareScreen] receiver window closed by user action=Stop");
  NoteSessionEnd(ShareEndReason::LocalStop);
  // As the Stop item: the peer is asked to stop sending, this side stops.
  RequestRemoteSenderStop();
  StopReceiver();
}

}  // namespace ZolmarenScreen::ShareScreen
