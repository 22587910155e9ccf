#include "network/BonjourProbeBudget.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

#include "network/BonjourProbe.h"
#include "network/MacNetworkUtility.h"

namespace ZolmarenScreen::Network {
namespace {

constexpr double kWindowSeconds = 1.0;

bool IsNumericIpv6(const std::string& address) {
  in6_addr parsed{};
  const std::string plain = StripScope(address);
  return !plain.empty() && inet_pton(AF_INET6, plain.c_str(), &parsed) == 1;
}

// When `count` more fit beside `times` (in order) under `bound` a second.
double FitTime(const std::deque<double>& times, size_t count, size_t bound, double now) {
  if (count == 0 || times.size() + count <= bound) return now;
  // The oldest ones must have left the window first.
  const size_t leaving = times.size() + count - bound;
  if (leaving > times.size()) return now;  // a charge is never over the bound itself
  return std::max(now, times[leaving - 1] + kWindowSeconds);
}

}  // namespace

BonjourProbeBudget::Charge BonjourProbeBudget::ChargeFor(const std::vector<BonjourDiscoveryEndpoint>& candidates) {
  std::map<std::string, size_t> byAddress;
  size_t total = 0;
  for (const auto& candidate : candidates) {
    if (candidate.address.empty() || candidate.port == 0) continue;
    const bool numeric = IsNumericIpv6(candidate.address);
    const std::string key = numeric ? StripScope(candidate.address) : candidate.address;
    const size_t count = numeric ? 1 : kMaxProbeHostAddresses;
    size_t& charged = byAddress[key];
    if (numeric) {
      // A probe opens at most the per-address bound to one address.
      if (charged >= kMaxProbeConnectionsPerAddress) continue;
      ++charged;
    } else {
      // Its addresses are known only once resolved: the name stands for them.
      charged = std::min(charged + count, kMaxProbeConnectionsPerAddress);
    }
    total += count;
  }
  Charge charge;
  charge.total = std::min(total, kMaxProbeConnectionsPerSecond);
  for (auto& [address, count] : byAddress) {
    if (count > 0) charge.byAddress.emplace_back(address, count);
  }
  return charge;
}

void BonjourProbeBudget::Forget(double now) {
  const double cutoff = now - kWindowSeconds;
  while (!all_.empty() && all_.front() <= cutoff) all_.pop_front();
  for (auto it = byAddress_.begin(); it != byAddress_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
    it = times.empty() ? byAddress_.erase(it) : std::next(it);
  }
}

double BonjourProbeBudget::FitsAt(const Charge& charge, double now) {
  Forget(now);
  double at = FitTime(all_, charge.total, kMaxProbeConnectionsPerSecond, now);
  for (const auto& [address, count] : charge.byAddress) {
    auto it = byAddress_.find(address);
    if (it != byAddress_.end()) at = std::max(at, FitTime(it->second, count, kMaxProbeConnectionsPerAddress, now));
  }
  return at;
}

bool BonjourProbeBudget::Exhausted(double now) {
  Forget(now);
  return all_.size() >= kMaxProbeConnectionsPerSecond;
}

void BonjourProbeBudget::Take(const Charge& charge, double now) {
  Forget(now);
  all_.insert(all_.end(), charge.total, now);
  for (const auto& [address, count] : charge.byAddress) {
    auto& times = byAddress_[address];
    times.insert(times.end(), count, now);
  }
}

size_t BonjourProbeBudget::Recent(double now) {
  Forget(now);
  return all_.size();
}

}  // namespace ZolmarenScreen::Network
