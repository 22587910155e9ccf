// Reachability: endpoint selection, starting each device's probe and taking
// its result, and the pass the probe timer runs (finalise settled
// selections, probe the devices that are due, expire the lost ones). The
// probe itself runs on a worker (BonjourProbe.cpp).

#include <algorithm>
#include <cmath>
#include <utility>

#include "log/ZolmarenLog.h"
#include "network/BonjourDiscoveryManagerImpl.h"
#include "network/BonjourProbe.h"
#include "network/DiscoveryProbe.h"
#include "network/Packet.h"

namespace ZolmarenScreen::Network {

void BonjourDiscoveryManagerImpl::ScheduleEndpointSelection(const std::string& id, const std::string& reason) {
  if (!running) return;
  auto it = devices.find(id);
  if (it == devices.end()) return;
  DeviceRecord& record = it->second;
  const double settle =
      (std::isnan(config.endpointSettleDelay) || config.endpointSettleDelay < 0) ? 0.0 : config.endpointSettleDelay;
  ++record.selectionGeneration;
  record.selectionPending = true;
  record.selectionDeadline = BonjourNow() + settle;
  record.reachable = false;
  record.lastProbeSuccess = 0;
  ZolmarenLog("[Zolmaren Screen][Discovery] endpoint selection pending name=%@ candidates=%@ settle=%.2fs reason=%@",
              record.name, EndpointListDescription(record.endpoints), settle, reason);
}

void BonjourDiscoveryManagerImpl::ProbeDeviceWithId(const std::string& id, const std::string& reason,
                                                    double startTime) {
  if (!running || id.empty()) return;
  auto it = devices.find(id);
  if (it == devices.end()) return;
  DeviceRecord& record = it->second;
  if (record.browseSession != browseSession) return;
  const double now = BonjourNow();
  if (record.cooldownUntil > now) {
    ZolmarenLog("[Zolmaren Screen][Discovery] protocol probe skipped cooldown id=%@ name=%@ remaining=%.1fs reason=%@",
                record.id, record.name, record.cooldownUntil - now, record.cooldownReason);
    return;
  }
  if (record.selectionPending || record.probeInFlight || record.endpoints.empty()) return;

  record.probeInFlight = true;
  record.lastProbeStart = startTime >= 0 ? startTime : now;
  ++record.probeGeneration;
  if (probesInFlight >= kMaxProbesInFlight) {
    // Entries voided since (their device reset or gone) leave first.
    if (probesWaiting.size() >= kMaxBonjourDevices) {
      std::erase_if(probesWaiting, [&](const WaitingProbe& waiting) { return WaitingRecord(waiting) == nullptr; });
    }
    probesWaiting.push_back({record.id, record.probeGeneration, reason});
    return;
  }
  SubmitProbe(record, reason);
}

void BonjourDiscoveryManagerImpl::SubmitProbe(const DeviceRecord& record, const std::string& reason) {
  DeviceProbeRequest request;
  request.id = record.id;
  request.name = record.name;
  request.session = discoverySession;
  request.generation = record.probeGeneration;
  request.discoveryProtocol = record.discoveryProtocol;
  request.activeEndpoint = record.activeEndpoint;
  request.endpoints = record.endpoints;
  const bool modern = record.discoveryProtocol != 0;
  const uint32_t requestType = modern ? kDiscoveryProbeRequestPacketType : kLegacyDiscoveryPingPacketType;
  const uint32_t responseType = modern ? kDiscoveryProbeResponsePacketType : kLegacyDiscoveryPingPacketType;
  ZolmarenLog(
      "[Zolmaren Screen][Discovery] protocol probe start packetType=%s expectedResponse=%s id=%@ name=%@ "
      "session=%llu generation=%llu endpoints=%@ reason=%@",
      DiscoveryPacketTypeName(requestType), DiscoveryPacketTypeName(responseType), request.id, request.name,
      static_cast<unsigned long long>(request.session), static_cast<unsigned long long>(request.generation),
      EndpointListDescription(request.endpoints), reason);

  probesInFlightPeak = std::max(probesInFlightPeak, ++probesInFlight);
  DeviceProbeTools tools{environment.probeAddress, environment.dnsSd};
  environment.runProbeTask([request = std::move(request), timeout = config.probeTimeout, requestType, responseType,
                            tools, mailbox = probeResults, alive = aliveFlag, self = this] {
    DeviceProbeOutcome outcome = RunDeviceProbe(request, timeout, requestType, responseType, tools);
    if (!alive->load()) return;
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->results.push_back({request, std::move(outcome), responseType});
      mailbox->peak = std::max(mailbox->peak, mailbox->results.size());
      if (mailbox->drainPosted) return;
      mailbox->drainPosted = true;
    }
    Platform::PostToMainQueue([alive, self] {
      if (alive->load()) self->DrainProbeResults();
    });
  });
}

void BonjourDiscoveryManagerImpl::DrainProbeResults() {
  std::vector<ProbeResultMailbox::Result> results;
  {
    std::lock_guard lock(probeResults->mutex);
    results.swap(probeResults->results);
    probeResults->drainPosted = false;
  }
  probesInFlight -= std::min(probesInFlight, results.size());
  // A listener may stop or restart the manager: it hears once, at the end.
  publishDeferred = true;
  for (const auto& result : results) {
    HandleDeviceProbeResult(result.request.id, result.request.session, result.request.generation,
                            result.request.endpoints, result.outcome.selected, result.outcome.success,
                            result.responseType);
  }
  publishDeferred = false;
  if (std::exchange(publishDue, false)) PublishDevicesChanged();
  StartWaitingProbes();
}

const DeviceRecord* BonjourDiscoveryManagerImpl::WaitingRecord(const WaitingProbe& waiting) const {
  auto it = devices.find(waiting.id);
  if (it == devices.end() || !it->second.probeInFlight || it->second.probeGeneration != waiting.generation) {
    return nullptr;
  }
  return &it->second;
}

void BonjourDiscoveryManagerImpl::StartWaitingProbes() {
  while (running && probesInFlight < kMaxProbesInFlight && !probesWaiting.empty()) {
    const WaitingProbe waiting = std::move(probesWaiting.front());
    probesWaiting.pop_front();
    // Skipped when its device was reset or went meanwhile.
    if (const DeviceRecord* record = WaitingRecord(waiting)) SubmitProbe(*record, waiting.reason);
  }
}

double BonjourDiscoveryManagerImpl::Stale(const DeviceRecord& record, double now) const {
  const double reference = record.lastProbeSuccess > 0 ? record.lastProbeSuccess : record.lastSeen;
  return reference > 0 ? now - reference : config.unreachableTtl;
}

void BonjourDiscoveryManagerImpl::HandleDeviceProbeResult(const std::string& id, uint64_t session,
                                                          uint64_t generation,
                                                          const std::vector<BonjourDiscoveryEndpoint>& probed,
                                                          const BonjourDiscoveryEndpoint& selected, bool success,
                                                          uint32_t expectedType) {
  if (!running || id.empty()) return;
  if (session != discoverySession) {
    ZolmarenLog("[Zolmaren Screen][Discovery] protocol probe ignored stale session id=%@ current=%llu probed=%llu", id,
                static_cast<unsigned long long>(discoverySession), static_cast<unsigned long long>(session));
    return;
  }
  auto it = devices.find(id);
  if (it == devices.end()) return;
  DeviceRecord& record = it->second;
  if (generation != record.probeGeneration) {
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] protocol probe ignored stale generation id=%@ current=%llu probed=%llu "
        "endpoints=%@",
        id, static_cast<unsigned long long>(record.probeGeneration), static_cast<unsigned long long>(generation),
        EndpointListDescription(probed));
    return;
  }
  record.probeInFlight = false;
  if (!SameEndpointList(record.endpoints, probed)) {
    ZolmarenLog("[Zolmaren Screen][Discovery] protocol probe ignored stale endpoints id=%@ current=%@ probed=%@", id,
                EndpointListDescription(record.endpoints), EndpointListDescription(probed));
    return;
  }
  const double now = BonjourNow();
  if (success) {
    record.activeEndpoint = selected;
    record.reachable = true;
    record.lastProbeSuccess = now;
    record.cooldownUntil = 0;
    record.cooldownReason.clear();
    ResetSelfRecovery();
    ZolmarenLog("[Zolmaren Screen][Discovery] probe success packetType=%s name=%@ endpoint=%@",
                DiscoveryPacketTypeName(expectedType), record.name, EndpointDescription(record.activeEndpoint));
  } else {
    const double stale = Stale(record, now);
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] protocol probe failed expectedPacketType=%s id=%@ name=%@ activeEndpoint=%@ "
        "stale=%.1fs reachable=%@ candidates=%@",
        DiscoveryPacketTypeName(expectedType), id, record.name, EndpointDescription(record.activeEndpoint), stale,
        record.reachable, EndpointListDescription(record.endpoints));
    if (stale >= config.unreachableTtl) {
      if (record.onBonjour) {
        if (record.reachable) {
          ZolmarenLog(
              "[Zolmaren Screen][Discovery] mark unreachable but retain Bonjour device id=%@ name=%@ "
              "activeEndpoint=%@ stale=%.1fs candidates=%@",
              id, record.name, EndpointDescription(record.activeEndpoint), stale,
              EndpointListDescription(record.endpoints));
        }
        record.reachable = false;
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][Discovery] remove device after Bonjour and protocol probe loss id=%@ name=%@ "
            "stale=%.1fs",
            id, record.name, stale);
        devices.erase(it);
      }
    }
  }
  PublishDevicesChanged();
}

void BonjourDiscoveryManagerImpl::ProbeDiscoveredDevices() {
  if (!running) return;
  const double passTime = BonjourNow();

  std::vector<std::pair<std::string, uint64_t>> settled;
  for (const auto& [id, record] : devices) {
    if (record.browseSession == browseSession && record.selectionPending && record.selectionDeadline <= passTime) {
      settled.emplace_back(id, record.selectionGeneration);
    }
  }
  for (const auto& [id, generation] : settled) {
    auto it = devices.find(id);
    if (it != devices.end()) FinalizeEndpointSelection(id, it->second.serviceName, generation);
  }

  // Due once a probe interval has passed since the last probe started; the
  // timer may fire up to its leeway early against the pass before.
  std::vector<std::string> due;
  for (const auto& [id, record] : devices) {
    if (record.browseSession == browseSession && record.cooldownUntil <= passTime && !record.selectionPending &&
        !record.probeInFlight &&
        (record.lastProbeStart <= 0 || passTime - record.lastProbeStart >= config.probeInterval - kProbeTimerLeeway)) {
      due.push_back(id);
    }
  }
  for (const auto& id : due) ProbeDeviceWithId(id, "timer", passTime);

  ExpireUnreachableDevices("timer");

  if (HasCurrentReachableDevice(BonjourNow())) {
    ResetSelfRecovery();
  } else if (!unavailableTracking) {
    StartUnavailableClock(passTime);
  }
}

void BonjourDiscoveryManagerImpl::FinalizeEndpointSelection(const std::string& id, const std::string& serviceName,
                                                            uint64_t generation) {
  if (!running) return;
  auto it = devices.find(id);
  if (it == devices.end()) return;
  DeviceRecord& record = it->second;
  if (!record.selectionPending || record.selectionGeneration != generation) return;

  auto service = resolvingServices.find(serviceName);
  auto mapped = serviceDeviceIds.find(serviceName);
  if (service != resolvingServices.end() && mapped != serviceDeviceIds.end() && mapped->second == id) {
    CandidateMerge merge =
        MergeCandidates(id, record, EndpointsFromBonjourService(*service->second.resolver), BonjourNow());
    if (!SameEndpointList(record.endpoints, merge.endpoints)) {
      record.endpoints = std::move(merge.endpoints);
      record.endpointSeen = std::move(merge.seen);
      if (!ContainsRemoteEndpoint(record.endpoints, record.activeEndpoint)) {
        record.activeEndpoint = record.endpoints.front();
      }
      record.probeInFlight = false;
      ++record.probeGeneration;
      ZolmarenLog("[Zolmaren Screen][Discovery] endpoint candidates expanded while settling name=%@ candidates=%@",
                  record.name, EndpointListDescription(record.endpoints));
      ScheduleEndpointSelection(id, "additional Bonjour endpoint");
      PublishDevicesChanged();
      return;
    }
  }
  record.selectionPending = false;
  record.selectionDeadline = 0;
  ZolmarenLog("[Zolmaren Screen][Discovery] endpoint candidates settled name=%@ candidates=%zu; selecting lowest RTT",
              record.name, record.endpoints.size());
  ProbeDeviceWithId(id, "endpoint candidates settled");
}

void BonjourDiscoveryManagerImpl::ExpireUnreachableDevices(const std::string& reason) {
  const double now = BonjourNow();
  bool changed = false;
  for (auto it = devices.begin(); it != devices.end();) {
    DeviceRecord& record = it->second;
    const double stale = Stale(record, now);
    if (record.cooldownUntil > now || record.selectionPending || record.probeInFlight ||
        stale < config.unreachableTtl) {
      ++it;
      continue;
    }
    if (!record.onBonjour) {
      ZolmarenLog(
          "[Zolmaren Screen][Discovery] expire device after Bonjour and protocol probe loss id=%@ name=%@ "
          "stale=%.1fs reason=%@",
          record.id, record.name, stale, reason);
      it = devices.erase(it);
      changed = true;
      continue;
    }
    if (record.reachable) {
      ZolmarenLog(
          "[Zolmaren Screen][Discovery] mark unreachable but retain Bonjour device id=%@ name=%@ activeEndpoint=%@ "
          "stale=%.1fs reason=%@ candidates=%@",
          record.id, record.name, EndpointDescription(record.activeEndpoint), stale, reason,
          EndpointListDescription(record.endpoints));
      record.reachable = false;
      changed = true;
    }
    ++it;
  }
  if (changed) PublishDevicesChanged();
}

}  // namespace ZolmarenScreen::Network
