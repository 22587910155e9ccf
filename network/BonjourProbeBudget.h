#pragma once
// How many probe connections the discovery manager opens: any host on the
// link can announce services naming whatever addresses it likes, so an
// instance opens at most kMaxProbeConnectionsPerSecond connections in any
// second, and at most kMaxProbeConnectionsPerAddress to one address. A probe
// starts only when all the connections it may open fit; the probe itself
// never opens more than it was charged for (DeviceProbeRequest). Main thread
// only.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/BonjourDiscoveryTypes.h"

namespace ZolmarenScreen::Network {

inline constexpr size_t kMaxProbeConnectionsPerSecond = 20;
inline constexpr size_t kMaxProbeConnectionsPerAddress = 2;

class BonjourProbeBudget {
 public:
  // The connections a probe of these candidates may open: one for a numeric
  // address, as many as its addresses may be for a host name (counted under
  // the name), at most a second's worth in all and for each address.
  struct Charge {
    size_t total = 0;
    std::vector<std::pair<std::string, size_t>> byAddress;
  };
  static Charge ChargeFor(const std::vector<BonjourDiscoveryEndpoint>& candidates);

  // The monotonic time in seconds from which the charge fits: `now` when it
  // fits at once.
  double FitsAt(const Charge& charge, double now);
  // Whether not even one more connection fits before `now` has passed.
  bool Exhausted(double now);
  void Take(const Charge& charge, double now);

  // Connections counted in the last second.
  size_t Recent(double now);
  size_t AddressesRemembered() const { return byAddress_.size(); }

 private:
  void Forget(double now);

  std::deque<double> all_;  // start times in order, the last second's
  std::unordered_map<std::string, std::deque<double>> byAddress_;
};

}  // namespace ZolmarenScreen::Network
