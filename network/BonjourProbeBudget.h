#pragma once
// How many probe connections the discovery manager opens: any host on the
// link can announce services naming whatever addresses it likes, so an
// instance opens at most kMaxProbeConnectionsPerSecond connections in any
// second, and at most kMaxProbeConnectionsPerAddress to one address. A probe
// starts only when all the connections it may open fit; the probe itself
// never opens more than it was charged for (DeviceProbeRequest). Its
// connections count from its start until a second after its result came
// back (Release): they are made on a worker, at some moment in between, so
// two counted this way are never made within one second of each other. Main
// thread only.

#include <cstddef>
#include <set>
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
  // The probe charged with `charge` is over: its connections leave the
  // count a second from `now`.
  void Release(const Charge& charge, double now);

  // Connections counted in the last second.
  size_t Recent(double now);
  size_t AddressesRemembered() const { return byAddress_.size(); }

 private:
  void Forget(double now);

  // When each counted connection leaves the count; infinity while its probe runs.
  std::multiset<double> all_;
  std::unordered_map<std::string, std::multiset<double>> byAddress_;
};

}  // namespace ZolmarenScreen::Network
