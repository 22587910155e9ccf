#include "sharescreen/ShareScreenConsentMemory.h"

namespace ZolmarenScreen::ShareScreen {

ShareScreenConsentMemory::Check ShareScreenConsentMemory::Lookup(const std::string& peer, ConsentQuestionKind kind,
                                                                 uint64_t nowMs) {
  std::lock_guard lock(mutex_);
  if (auto it = refused_.find(peer); it != refused_.end()) {
    if (nowMs < it->second.untilMs) {
      const bool first = !it->second.logged;
      it->second.logged = true;
      return {Verdict::Refused, first};
    }
    refused_.erase(it);
  }
  if (kind == ConsentQuestionKind::ViewHere && allowedToShow_.count(peer) != 0) return {Verdict::Allowed, false};
  return {};
}

void ShareScreenConsentMemory::Remember(const std::string& peer, ConsentQuestionKind kind,
                                        Platform::ConsentAnswer answer, uint64_t nowMs) {
  std::lock_guard lock(mutex_);
  switch (answer) {
    case Platform::ConsentAnswer::Allow:
      refused_.erase(peer);
      if (kind == ConsentQuestionKind::ViewHere) allowedToShow_.insert(peer);
      break;
    case Platform::ConsentAnswer::Deny:
    case Platform::ConsentAnswer::TimedOut:
      refused_[peer] = {nowMs + kConsentRefusalCooldownMs, false};
      break;
    case Platform::ConsentAnswer::Unavailable:
      // Nobody could be asked: nothing was said about this peer.
      break;
  }
}

}  // namespace ZolmarenScreen::ShareScreen
