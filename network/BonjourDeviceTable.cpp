// The device table update: where a resolved service becomes a row, and the
// endpoint-list helpers that resolution and the probe share.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "log/ZolmarenLog.h"
#include "network/BonjourDiscoveryManagerImpl.h"
#include "network/MacNetworkUtility.h"

namespace ZolmarenScreen::Network {

// Checks text from the network byte by byte. The lead byte gives the number of continuation bytes
// and the smallest value that length may encode, so overlong forms fail. For E2 82 AC the value
// grows from 0x02 to 0x82 to 0x20AC, which is at least 0x800 and passes; C0 80 yields 0, below
// 0x80, and fails. An empty string is valid.
bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t min = 0;
    uint32_t value = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xe0) == 0xc0) {
      extra = 1, min = 0x80, value = byte & 0x1f;
    } else if ((byte & 0xf0) == 0xe0) {
      extra = 2, min = 0x800, value = byte & 0x0f;
    } else if ((byte & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000, value = byte & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is rejected here, before the loop below would
    // index past it.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      value = (value << 6) | (next & 0x3f);
    }
    // Besides overlong forms this refuses values beyond the last code point and the surrogate
    // range, which UTF-8 may not carry.
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// A missing key, an empty value and invalid UTF-8 all give an empty string, so callers have one
// case to test. Validity is judged on the whole value, before the cut at the first NUL; without a
// NUL, find returns npos and the whole text is kept.
std::string StringFromTXTRecord(const Platform::DnsSdTxtDictionary& txt, const std::string& key) {
  auto it = txt.find(key);
  if (it == txt.end()) return {};
  std::string text(it->second.begin(), it->second.end());
  if (!IsValidUtf8(text)) return {};
  return text.substr(0, text.find('\0'));
}

// Zero stands for "no usable number": empty text, no digits, or anything left after them. "1920"
// gives 1920 and "1920px" gives 0, while "4294967296" is clamped to 4294967295. Callers that need
// a real value therefore have to refuse zero.
uint32_t BonjourTxtNumber(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return 0;
  // strtoull saturates on overflow; a minus sign wraps modulo 2^64.
  return value > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(value);
}

// Lists the keys without their values, as in "(id, name, w)", for log lines about records that
// were refused.
std::string TxtKeysDescription(const Platform::DnsSdTxtDictionary& txt) {
  std::string text = "(";
  for (const auto& [key, value] : txt) {
    if (text.size() > 1) text += ", ";
    text += key;
  }
  return text + ")";
}

bool SameEndpoint(const BonjourDiscoveryEndpoint& a, const BonjourDiscoveryEndpoint& b) {
  return a.address == b.address && a.port == b.port && a.scopeId == b.scopeId && a.interfaceName == b.interfaceName;
}

// Compares without regard to order. Equal sizes plus membership of each element of a in b mean
// equal sets as long as neither list repeats an endpoint, a property MergeObservedEndpoints
// preserves.
bool SameEndpointList(const std::vector<BonjourDiscoveryEndpoint>& a, const std::vector<BonjourDiscoveryEndpoint>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const auto& x) {
    return std::any_of(b.begin(), b.end(), [&](const auto& y) { return SameEndpoint(x, y); });
  });
}

// Existing endpoints keep their positions and new ones go to the end; MergeCandidates relies on
// this to keep its parallel list of times aligned. The test runs against the growing result, so an
// endpoint observed twice is added once.
std::vector<BonjourDiscoveryEndpoint> MergeObservedEndpoints(const std::vector<BonjourDiscoveryEndpoint>& existing,
                                                             const std::vector<BonjourDiscoveryEndpoint>& observed) {
  std::vector<BonjourDiscoveryEndpoint> merged = existing;
  for (const auto& endpoint : observed) {
    if (std::none_of(merged.begin(), merged.end(), [&](const auto& e) { return SameEndpoint(e, endpoint); })) {
      merged.push_back(endpoint);
    }
  }
  return merged;
}

// Looser than SameEndpoint: the interface name is ignored and both addresses go through StripScope
// first. The same remote address learned under another interface name still counts as listed.
bool ContainsRemoteEndpoint(const std::vector<BonjourDiscoveryEndpoint>& list,
                            const BonjourDiscoveryEndpoint& endpoint) {
  const std::string address = StripScope(endpoint.address);
  return std::any_of(list.begin(), list.end(), [&](const auto& e) {
    return StripScope(e.address) == address && e.port == endpoint.port && e.scopeId == endpoint.scopeId;
  });
}

namespace {

bool Holds(const std::vector<BonjourDiscoveryEndpoint>& list, const BonjourDiscoveryEndpoint& endpoint) {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) { return SameEndpoint(e, endpoint); });
}

}  // namespace

// Tells MergeCandidates whether an endpoint still has a source and so should not be evicted. Apart
// from EndpointHeldElsewhere, it looks through the services mapped to this device and asks their
// live resolvers for the endpoints they hold now.
bool BonjourDiscoveryManagerImpl::EndpointStillHeld(const std::string& deviceId,
                                                    const BonjourDiscoveryEndpoint& endpoint) const {
  if (EndpointHeldElsewhere(deviceId, endpoint, nullptr)) return true;
  for (const auto& [serviceName, mappedId] : serviceDeviceIds) {
    if (mappedId != deviceId) continue;
    auto service = resolvingServices.find(serviceName);
    if (service != resolvingServices.end() && service->second.resolver &&
        Holds(EndpointsFromBonjourService(*service->second.resolver), endpoint)) {
      return true;
    }
  }
  return false;
}

// Works on copies and changes no record; the caller stores the result. endpoints and seen are
// parallel lists, so each erase or resize has to be done to both.
BonjourDiscoveryManagerImpl::CandidateMerge BonjourDiscoveryManagerImpl::MergeCandidates(
    const std::string& deviceId, const DeviceRecord& record, const std::vector<BonjourDiscoveryEndpoint>& observed,
    double now) const {
  CandidateMerge merge;
  merge.endpoints = MergeObservedEndpoints(record.endpoints, observed);
  merge.seen = record.endpointSeen;
  // Old entries keep their times by index, and those appended by the merge start at now.
  merge.seen.resize(merge.endpoints.size(), now);
  for (size_t i = 0; i < merge.endpoints.size(); ++i) {
    if (Holds(observed, merge.endpoints[i])) merge.seen[i] = now;
  }
  // Each pass evicts the endpoint seen longest ago, sparing the active one, those just observed
  // and those still held. With times 10, 5, 5 and none spared, index 1 goes, since a tie keeps the
  // earlier candidate. The search starts over after each erase because the indexes shift.
  while (merge.endpoints.size() > kMaxEndpointsPerDevice) {
    std::optional<size_t> oldest;
    for (size_t i = 0; i < merge.endpoints.size(); ++i) {
      const auto& endpoint = merge.endpoints[i];
      if ((oldest && merge.seen[i] >= merge.seen[*oldest]) || SameEndpoint(endpoint, record.activeEndpoint) ||
          Holds(observed, endpoint) || EndpointStillHeld(deviceId, endpoint)) {
        continue;
      }
      oldest = i;
    }
    if (!oldest) break;
    merge.endpoints.erase(merge.endpoints.begin() + static_cast<long>(*oldest));
    merge.seen.erase(merge.seen.begin() + static_cast<long>(*oldest));
    ++merge.dropped;
  }
  // Reached when the remaining surplus is all spared. The limit holds regardless, and the tail is
  // cut, where the latest additions stand.
  if (merge.endpoints.size() > kMaxEndpointsPerDevice) {
    merge.dropped += merge.endpoints.size() - kMaxEndpointsPerDevice;
    merge.endpoints.resize(kMaxEndpointsPerDevice);
    merge.seen.resize(kMaxEndpointsPerDevice);
  }
  return merge;
}

// Turns one resolved service into a row keyed by the TXT id rather than the service name, so
// several services can feed one device. All refusals come before the table is touched, because
// devices[id] creates a row.
void BonjourDiscoveryManagerImpl::UpdateBonjourDevice(const std::string& serviceName,
                                                      const Platform::DnsSdTxtDictionary& txt,
                                                      const std::vector<BonjourDiscoveryEndpoint>& observed,
                                                      const std::string& reason) {
  const std::string id = StringFromTXTRecord(txt, "id");
  if (id.empty()) {
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour ignore service=%@ reason=%@ missing id txtKeys=%@", serviceName,
                reason, TxtKeysDescription(txt));
    return;
  }
  // Browsing also finds this machine's own publication, which is not a peer.
  if (id == config.id) return;
  std::string name = StringFromTXTRecord(txt, "name");
  if (name.empty()) name = serviceName;
  const uint32_t width = BonjourTxtNumber(StringFromTXTRecord(txt, "w"));
  const uint32_t height = BonjourTxtNumber(StringFromTXTRecord(txt, "h"));
  const uint32_t osType = BonjourTxtNumber(StringFromTXTRecord(txt, "os"));
  const uint32_t discoveryProtocol = BonjourTxtNumber(StringFromTXTRecord(txt, "dp"));
  if (width == 0 || height == 0 || osType < 1 || osType > 4) {
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] Bonjour ignore service=%@ reason=%@ invalid values width=%u height=%u "
        "osType=%u txtKeys=%@",
        serviceName, reason, width, height, osType, TxtKeysDescription(txt));
    return;
  }
  // A full table refuses new ids but still lets known devices update.
  if (!devices.contains(id) && devices.size() >= kMaxBonjourDevices) {
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour ignore service=%@ reason=%@ device table full devices=%zu",
                serviceName, reason, devices.size());
    return;
  }

  const double now = BonjourNow();
  DeviceRecord& record = devices[id];
  // A row just created by the lookup has an empty id, which tells it from a known one. The old
  // session and reachability are saved here because the assignments below overwrite them.
  const bool known = !record.id.empty();
  const uint64_t oldSession = record.browseSession;
  const bool oldReachable = record.reachable;

  CandidateMerge merge = MergeCandidates(id, record, observed, now);
  if (merge.dropped > 0) {
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour endpoint limit id=%@ service=%@ kept=%zu dropped=%zu", id,
                serviceName, merge.endpoints.size(), merge.dropped);
  }
  std::vector<BonjourDiscoveryEndpoint>& merged = merge.endpoints;

  // These comparisons need the old field values and the merged list, so they must precede the
  // assignments and the move.
  const bool candidatesChanged = known && !SameEndpointList(record.endpoints, merged);
  const bool protocolChanged = known && record.discoveryProtocol != discoveryProtocol;
  const bool activeListed = !record.activeEndpoint.address.empty() && ContainsRemoteEndpoint(merged, record.activeEndpoint);
  const bool visibleChange = !known || record.name != name || record.serviceName != serviceName || candidatesChanged ||
                             record.width != width || record.height != height || record.osType != osType ||
                             record.discoveryProtocol != discoveryProtocol;

  record.id = id;
  record.name = name;
  record.serviceName = serviceName;
  record.endpoints = std::move(merged);
  record.endpointSeen = std::move(merge.seen);
  // The active endpoint survives while a known device still lists it; otherwise the first
  // candidate takes over. With an empty list the previous value stays.
  if (!(known && activeListed) && !record.endpoints.empty()) record.activeEndpoint = record.endpoints.front();
  record.width = width;
  record.height = height;
  record.osType = osType;
  record.discoveryProtocol = discoveryProtocol;
  record.browseSession = browseSession;
  record.lastSeen = now;
  record.onBonjour = true;

  // A new device, new candidates, another protocol or a new browse session makes earlier probe
  // results meaningless. Raising the generation sets probes already under way apart from those
  // started later, and the device counts as unreachable until probed again.
  const bool reset = candidatesChanged || protocolChanged || !known || oldSession != browseSession;
  if (reset) {
    ++record.probeGeneration;
    record.reachable = false;
    record.probeInFlight = false;
    record.lastProbeSuccess = 0;
    ResetProbeSchedule(record);
  }
  serviceDeviceIds[serviceName] = id;

  if (visibleChange) {
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] Bonjour %@ device id=%@ name=%@ service=%@ activeEndpoint=%@ endpoints=%@ "
        "resolution=%ux%u osType=%u reachable=%@ reason=%@",
        known ? "updated" : "found", id, name, serviceName, EndpointDescription(record.activeEndpoint),
        EndpointListDescription(record.endpoints), width, height, osType, record.reachable, reason);
    PublishDevicesChanged();
  } else {
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] Bonjour refresh device id=%@ name=%@ service=%@ activeEndpoint=%@ endpoints=%@ "
        "reachable=%@ reason=%@",
        id, name, serviceName, EndpointDescription(record.activeEndpoint), EndpointListDescription(record.endpoints),
        record.reachable, reason);
    // Nothing visible in the row changed, but a reachable device has a new lastSeen and may just
    // have lost its reachable flag to the reset, so listeners get a fresh list.
    if (oldReachable) PublishDevicesChanged();
  }
  // After a reset an endpoint has to be chosen anew; otherwise a probe of the device is enough.
  if (reset) {
    ScheduleEndpointSelection(id, reason);
  } else {
    ProbeDeviceWithId(id, reason);
  }
}

}  // namespace ZolmarenScreen::Network
