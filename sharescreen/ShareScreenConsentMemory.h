#pragma once
// What the local user answered each peer, for as long as the application
// runs: a peer allowed to show its screen here is not asked again, and a peer
// refused (Deny, or no answer in time) is refused without a question for a
// while, so that it cannot ask again and again. Peers are named by their host
// as the owner knows it. An Allow holds for the address it was given to; a
// refusal for every address of the device it came from, so that a machine
// with several addresses cannot ask again at once from another. Any thread;
// the object's own lock is a leaf.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ConsentDialog.h"

namespace ZolmarenScreen::ShareScreen {

inline constexpr uint64_t kConsentRefusalCooldownMs = 30'000;

// Whether two host addresses name the same host: the same text, or equal
// without their "%" zones and the zones equal when both have one.
bool SameHostAddress(std::string_view a, std::string_view b);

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

  // `hosts`: the host that asks first, then the other addresses of its
  // device (none when it is not a listed device's).
  Check Lookup(const std::vector<std::string>& hosts, ConsentQuestionKind kind, uint64_t nowMs);
  // The user's answer to a question from hosts[0] (the rest as for Lookup).
  void Remember(const std::vector<std::string>& hosts, ConsentQuestionKind kind, Platform::ConsentAnswer answer,
                uint64_t nowMs);

 private:
  struct Refusal {
    std::vector<std::string> hosts;
    uint64_t untilMs = 0;
    bool logged = false;
  };
  void DropExpiredLocked(uint64_t nowMs);

  std::mutex mutex_;
  std::set<std::string> allowedToShow_;
  std::vector<Refusal> refused_;
};

}  // namespace ZolmarenScreen::ShareScreen
