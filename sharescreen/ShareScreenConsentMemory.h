#pragma once
// What the local user answered each peer, for as long as the application
// runs: a peer allowed to show its screen here is not asked again, and a peer
// refused (Deny, or no answer in time) is refused without a question for a
// while, so that it cannot ask again and again. Peers are named by their host
// as the owner knows it. Any thread; the object's own lock is a leaf.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/ConsentDialog.h"

namespace ZolmarenScreen::ShareScreen {

inline constexpr uint64_t kConsentRefusalCooldownMs = 30'000;

enum class ConsentQuestionKind {
  ViewHere,       // the peer wants to show its screen here (its Start Client)
  MirrorToPeer,   // the peer wants this screen (its Request Start Server)
};

class ShareScreenConsentMemory {
 public:
  enum class Verdict {
    Ask,
    Allowed,  // answered Allow before (showing here only)
    Refused,  // refused within the cooldown
  };
  struct Check {
    Verdict verdict = Verdict::Ask;
    // The first request refused within this cooldown: the one that is logged.
    bool firstRefusal = false;
  };

  Check Lookup(const std::string& peer, ConsentQuestionKind kind, uint64_t nowMs);
  // The user's answer to a question about `peer`.
  void Remember(const std::string& peer, ConsentQuestionKind kind, Platform::ConsentAnswer answer, uint64_t nowMs);

 private:
  struct Refusal {
    uint64_t untilMs = 0;
    bool logged = false;
  };
  std::mutex mutex_;
  std::set<std::string> allowedToShow_;
  std::map<std::string, Refusal> refused_;
};

}  // namespace ZolmarenScreen::ShareScreen
