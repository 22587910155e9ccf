#pragma once
// What the local user answered each peer: a peer allowed to show its screen
// here is not asked again while its shares go on, and a peer refused (Deny,
// or no answer in time) is refused without a question for a while, so that it
// cannot ask again and again. Peers are named by their host as the owner
// knows it. An Allow holds for the address it was given to, through the share
// it was given for and every share from that address that starts within 10
// minutes of the last one's end (a restart or a reconnect is not asked
// about); then it is forgotten, since an address can pass to another machine
// over a day (a DHCP lease). A refusal holds for every address of the device
// it came from, so that a machine with several addresses cannot ask again at
// once from another. Any thread; the object's own lock is a leaf.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ConsentDialog.h"

namespace ZolmarenScreen::ShareScreen {

inline constexpr uint64_t kConsentRefusalCooldownMs = 30'000;
// How long an Allow outlasts the last share of its peer here.
inline constexpr uint64_t kConsentAllowanceAfterShareMs = 600'000;
// The line the question whether a peer may show its screen here ends with.
inline constexpr std::string_view kConsentAllowanceNote =
    "An Allow lasts until 10 minutes after its last share here ends.";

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
  // A share from `host` shows here now (one at a time: another host's share
  // ends the one before); an Allow for that host holds while it runs.
  void ShareStarted(const std::string& host, uint64_t nowMs);
  // The share showing here ended: an Allow for its host holds for
  // kConsentAllowanceAfterShareMs more.
  void ShareEnded(uint64_t nowMs);

 private:
  struct Refusal {
    std::vector<std::string> hosts;
    uint64_t untilMs = 0;
    bool logged = false;
  };
  void DropExpiredLocked(uint64_t nowMs);
  void EndShareLocked(uint64_t nowMs);

  std::mutex mutex_;
  // The hosts allowed to show their screen here, each with the time its
  // Allow lapses unless a share of its host still runs then.
  std::map<std::string, uint64_t> allowedToShowUntil_;
  std::string showingHost_;  // whose share shows here now; empty when none
  std::vector<Refusal> refused_;
};

}  // namespace ZolmarenScreen::ShareScreen
