// The user's questions before a peer's screen is shown here: a Start Client
// from a peer the user has not allowed yet starts the receiver with its window
// held back (the stream is taken, nothing is shown) and asks; a yes shows the
// window and is remembered for that peer, a no or no answer refuses the start
// as any refused Start Client is refused, and keeps the peer from asking again
// for a while. The window itself lets the user end the share at any time.

#include "log/ZolmarenLog.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

std::string ShareScreenManagerImpl::ConsentDeviceName(const ShareScreenPeer& from) {
  const ShareScreenPeer session = SessionPeer();
  std::string deviceName = from.name;
  if (deviceName.empty() && (from.id.empty() || from.id == session.id)) deviceName = session.name;
  if (deviceName.empty()) deviceName = from.id.empty() ? session.id : from.id;
  if (deviceName.empty()) deviceName = "Unknown device";
  return deviceName;
}

std::string ShareScreenManagerImpl::ConsentPeerKey(const ShareScreenPeer& from) {
  if (!from.host.empty()) return from.host;
  if (!from.id.empty()) return from.id;
  const ShareScreenPeer session = SessionPeer();
  return session.host.empty() ? session.id : session.host;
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
  // Serialised with the receiver's starts and stops.
  StartStopLock startStop(*this);
  if (generation != viewConsentGeneration.load() || !viewConsentPending.load() || !receiving.load() ||
      shutDown.load()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] StartClient consent answer ignored answer=%s reason=withdrawn",
                Platform::ConsentAnswerName(answer));
    return;
  }
  consentMemory.Remember(peerKey, ConsentQuestionKind::ViewHere, answer, EngineNowMs());
  if (answer == Platform::ConsentAnswer::Allow) {
    {
      Platform::MutexLock lock(receiverStateMutex);
      viewConsentPending.store(false);
    }
    ZolmarenLog("[Zolmaren Screen][ShareScreen] StartClient allowed by user");
    renderWindow->ShowFullscreen(expectedFrameWidth.load(), expectedFrameHeight.load());
    return;
  }
  const char* why = answer == Platform::ConsentAnswer::Deny        ? "user-denied"
                    : answer == Platform::ConsentAnswer::TimedOut ? "consent-timed-out"
                                                                   : "consent-unavailable";
  ZolmarenLog("[Zolmaren Screen][ShareScreen] StartClient not allowed reason=%s", why);
  // Refused as a Start Client that cannot be served is refused.
  SendCommand(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, 0);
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
  // As the Stop item: the peer is asked to stop sending, this side stops.
  RequestRemoteSenderStop();
  StopReceiver();
}

}  // namespace ZolmarenScreen::ShareScreen
