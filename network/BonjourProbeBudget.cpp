#include "network/BonjourProbeBudget.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <limits>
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

constexpr double kRunning = std::numeric_limits<double>::infinity();

// When `count` more fit beside `leaving` (the times the counted ones leave)
// under `bound`; infinity while it waits for a probe still running.
double FitTime(const std::multiset<double>& leaving, size_t count, size_t bound, double now) {
  if (count == 0 || leaving.size() + count <= bound) return now;
  const size_t mustLeave = leaving.size() + count - bound;
  if (mustLeave > leaving.size()) return now;  // a charge is never over the bound itself
  return std::max(now, *std::next(leaving.begin(), static_cast<long>(mustLeave - 1)));
}

void Replace(std::multiset<double>& leaving, size_t count, double at) {
  for (size_t i = 0; i < count; ++i) {
    auto it = leaving.find(kRunning);
    if (it == leaving.end()) return;
    leaving.erase(it);
    leaving.insert(at);
  }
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
  all_.erase(all_.begin(), all_.upper_bound(now));
  for (auto it = byAddress_.begin(); it != byAddress_.end();) {
    auto& leaving = it->second;
    leaving.erase(leaving.begin(), leaving.upper_bound(now));
    it = leaving.empty() ? byAddress_.erase(it) : std::next(it);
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
  for (size_t i = 0; i < charge.total; ++i) all_.insert(kRunning);
  for (const auto& [address, count] : charge.byAddress) {
    auto& leaving = byAddress_[address];
    for (size_t i = 0; i < count; ++i) leaving.insert(kRunning);
  }
}

void BonjourProbeBudget::Release(const Charge& charge, double now) {
  Replace(all_, charge.total, now + kWindowSeconds);
  for (const auto& [address, count] : charge.byAddress) {
    if (auto it = byAddress_.find(address); it != byAddress_.end()) Replace(it->second, count, now + kWindowSeconds);
  }
  Forget(now);
}

size_t BonjourProbeBudget::Recent(double now) {
  Forget(now);
  return all_.size();
}

}  // namespace ZolmarenScreen::Network
