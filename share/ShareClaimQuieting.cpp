#include "share/ShareClaimQuieting.h"

#include <algorithm>

#include "sharescreen/ShareScreenConsentMemory.h"

namespace ZolmarenScreen::Share {

using std::chrono::milliseconds;

void ShareClaimQuieting::ForgetStaleLocked(Platform::MonotonicTime now) {
  std::erase_if(hosts_, [now](const Host& host) { return now - host.lastHeard >= kLongestQuiet; });
}

std::string ShareClaimQuieting::KeyLocked(const std::string& host) const {
  for (const auto& listed : listedAddresses_) {
    if (ShareScreen::SameHostAddress(listed, host)) return host;
  }
  return {};
}

ShareClaimQuieting::Host* ShareClaimQuieting::FindLocked(const std::string& key) {
  auto found = std::find_if(hosts_.begin(), hosts_.end(), [&](const Host& known) {
    return key.empty() ? known.address.empty()
                       : !known.address.empty() && ShareScreen::SameHostAddress(known.address, key);
  });
  return found == hosts_.end() ? nullptr : &*found;
}

milliseconds ShareClaimQuieting::QuietFor(const std::string& host) {
  if (host.empty()) return milliseconds(0);
  const auto now = Platform::MonotonicNow();
  std::lock_guard lock(mutex_);
  ForgetStaleLocked(now);
  const Host* known = FindLocked(KeyLocked(host));
  if (!known || now >= known->quietUntil) return milliseconds(0);
  // Rounded up: a host quiet for less than a millisecond is still quiet.
  return std::chrono::ceil<milliseconds>(known->quietUntil - now);
}

milliseconds ShareClaimQuieting::EndedWithoutStream(const std::string& host) {
  if (host.empty()) return milliseconds(0);
  const auto now = Platform::MonotonicNow();
  std::lock_guard lock(mutex_);
  ForgetStaleLocked(now);
  const std::string key = KeyLocked(host);
  Host* known = FindLocked(key);
  if (!known) {
    hosts_.push_back({key, 0, {}, now});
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
  if (host.empty()) return;
  std::lock_guard lock(mutex_);
  if (Host* known = FindLocked(KeyLocked(host))) hosts_.erase(hosts_.begin() + (known - hosts_.data()));
}

void ShareClaimQuieting::SetKnownDevices(std::vector<ShareScreen::ShareScreenKnownDevice> devices) {
  std::vector<std::string> addresses;
  for (auto& device : devices) {
    for (auto& address : device.addresses) addresses.push_back(std::move(address));
  }
  std::lock_guard lock(mutex_);
  listedAddresses_ = std::move(addresses);
}

}  // namespace ZolmarenScreen::Share
