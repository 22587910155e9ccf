#include "sharescreen/ShareScreenConsentMemory.h"

#include <algorithm>

namespace ZolmarenScreen::ShareScreen {

namespace {

std::pair<std::string_view, std::string_view> SplitZone(std::string_view host) {
  const size_t percent = host.find('%');
  if (percent == std::string_view::npos) return {host, {}};
  return {host.substr(0, percent), host.substr(percent + 1)};
}

bool Covers(const std::vector<std::string>& refused, const std::vector<std::string>& asking) {
  for (const auto& host : asking) {
    for (const auto& other : refused) {
      if (SameHostAddress(host, other)) return true;
    }
  }
  return false;
}

}  // namespace

bool SameHostAddress(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto [addressA, zoneA] = SplitZone(a);
  const auto [addressB, zoneB] = SplitZone(b);
  if (addressA.empty() || addressA != addressB) return false;
  return zoneA.empty() || zoneB.empty() || zoneA == zoneB;
}

void ShareScreenConsentMemory::DropExpiredLocked(uint64_t nowMs) {
  std::erase_if(refused_, [nowMs](const Refusal& refusal) { return nowMs >= refusal.untilMs; });
  std::erase_if(allowedToShowUntil_,
                [&](const auto& allowed) { return nowMs >= allowed.second && allowed.first != showingHost_; });
}

void ShareScreenConsentMemory::EndShareLocked(uint64_t nowMs) {
  if (auto allowed = allowedToShowUntil_.find(showingHost_); allowed != allowedToShowUntil_.end()) {
    allowed->second = std::max(allowed->second, nowMs + kConsentAllowanceAfterShareMs);
  }
  showingHost_.clear();
}

void ShareScreenConsentMemory::ShareStarted(const std::string& host, uint64_t nowMs) {
  std::lock_guard lock(mutex_);
  if (host == showingHost_) return;  // a restart of the share that runs
  if (!showingHost_.empty()) EndShareLocked(nowMs);
  showingHost_ = host;
}

void ShareScreenConsentMemory::ShareEnded(uint64_t nowMs) {
  std::lock_guard lock(mutex_);
  EndShareLocked(nowMs);
}

ShareScreenConsentMemory::Check ShareScreenConsentMemory::Lookup(const std::vector<std::string>& hosts,
                                                                 ConsentQuestionKind kind, uint64_t nowMs) {
  if (hosts.empty()) return {};
  std::lock_guard lock(mutex_);
  DropExpiredLocked(nowMs);
  for (auto& refusal : refused_) {
    if (!Covers(refusal.hosts, hosts)) continue;
    const bool first = !refusal.logged;
    refusal.logged = true;
    return {Verdict::Refused, first};
  }
  if (kind == ConsentQuestionKind::ViewHere && allowedToShowUntil_.count(hosts.front()) != 0) {
    return {Verdict::Allowed, false};
  }
  return {};
}

void ShareScreenConsentMemory::Remember(const std::vector<std::string>& hosts, ConsentQuestionKind kind,
                                        Platform::ConsentAnswer answer, uint64_t nowMs) {
  if (hosts.empty()) return;
  std::lock_guard lock(mutex_);
  DropExpiredLocked(nowMs);
  switch (answer) {
    case Platform::ConsentAnswer::Allow:
      // The address the yes was given to, and only that one.
      std::erase_if(refused_, [&](const Refusal& refusal) { return Covers(refusal.hosts, {hosts.front()}); });
      // Given while the share it was asked for shows: it holds while that
      // share runs, and after its end as after any.
      if (kind == ConsentQuestionKind::ViewHere) {
        uint64_t& until = allowedToShowUntil_[hosts.front()];
        until = std::max(until, nowMs + kConsentAllowanceAfterShareMs);
      }
      break;
    case Platform::ConsentAnswer::Deny:
    case Platform::ConsentAnswer::TimedOut:
      refused_.push_back({hosts, nowMs + kConsentRefusalCooldownMs, false});
      break;
    case Platform::ConsentAnswer::Unavailable:
      // Nobody could be asked: nothing was said about this peer.
      break;
  }
}

}  // namespace ZolmarenScreen::ShareScreen
