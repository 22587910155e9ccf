#include "share/ShareClaimQuieting.h"

#include <algorithm>

#include "sharescreen/ShareScreenConsentMemory.h"

namespace ZolmarenScreen::Share {

using std::chrono::milliseconds;

void ShareClaimQuieting::ForgetStaleLocked(Platform::MonotonicTime now) {
  std::erase_if(hosts_, [now](const Host& host) { return now - host.lastHeard >= kLongestQuiet; });
}

ShareClaimQuieting::Host* ShareClaimQuieting::FindLocked(const std::string& host) {
  auto found = std::find_if(hosts_.begin(), hosts_.end(),
                            [&](const Host& known) { return ShareScreen::SameHostAddress(known.address, host); });
  return found == hosts_.end() ? nullptr : &*found;
}

milliseconds ShareClaimQuieting::QuietFor(const std::string& host) {
  const auto now = Platform::MonotonicNow();
  std::lock_guard lock(mutex_);
  ForgetStaleLocked(now);
  const Host* known = FindLocked(host);
  if (!known || now >= known->quietUntil) return milliseconds(0);
  // Rounded up: a host quiet for less than a millisecond is still quiet.
  return std::chrono::ceil<milliseconds>(known->quietUntil - now);
}

milliseconds ShareClaimQuieting::EndedWithoutStream(const std::string& host) {
  if (host.empty()) return milliseconds(0);
  const auto now = Platform::MonotonicNow();
  std::lock_guard lock(mutex_);
  ForgetStaleLocked(now);
  Host* known = FindLocked(host);
  if (!known) {
    hosts_.push_back({host, 0, {}, now});
    known = &hosts_.back();
  }
  ++known->endsInARow;
  if (known->endsInARow < 2) {
    known->lastHeard = now;
    return milliseconds(0);
  }
  // 30 s at the second end in a row, doubling with each one after it.
  milliseconds quiet = kFirstQuiet;
  for (unsigned n = 2; n < known->endsInARow && quiet < kLongestQuiet; ++n) quiet *= 2;
  quiet = std::min(quiet, kLongestQuiet);
  known->quietUntil = now + quiet;
  known->lastHeard = known->quietUntil;
  return quiet;
}

void ShareClaimQuieting::StreamStarted(const std::string& host) {
  std::lock_guard lock(mutex_);
  std::erase_if(hosts_, [&](const Host& known) { return ShareScreen::SameHostAddress(known.address, host); });
}

}  // namespace ZolmarenScreen::Share
