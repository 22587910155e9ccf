// Reachability: endpoint selection, starting each device's probe and taking
// its result, and the pass the probe timer runs (finalise settled
// selections, probe the devices that are due, expire the lost ones). The
// probe itself runs on a worker (BonjourProbe.cpp).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "log/ZolmarenLog.h"
#include "network/BonjourDiscoveryManagerImpl.h"
#include "network/BonjourProbe.h"
#include "network/DiscoveryProbe.h"
#include "network/Packet.h"
#include "platform/Clock.h"

namespace ZolmarenScreen::Network {

namespace {

// Device state lives in the devices table, and a device's addresses pass through a fixed chain.
// ScheduleEndpointSelection opens a settling window, the timer pass closes it through
// FinalizeEndpointSelection, and ProbeDeviceWithId queues a probe. StartWaitingProbes then submits
// it when a slot and the connection budget allow. The worker leaves its outcome in a mailbox, and
// DrainProbeResults brings it back to the main queue, frees the slot and the charge, and lets
// HandleDeviceProbeResult update the record. Generation counters in the record void work that was
// overtaken, so a change to a device's endpoints must raise them. Device times use BonjourNow,
// while the budget uses this monotonic clock, and the two must not be mixed.
double MonotonicSeconds() {
  return std::chrono::duration<double>(Platform::MonotonicNow().time_since_epoch()).count();
}

}  // namespace


// Opens or restarts the settling window. The raised selectionGeneration makes
// FinalizeEndpointSelection turn away a call that carries an older number, so a window that was
// restarted is not closed early.
void BonjourDiscoveryManagerImpl::ScheduleEndpointSelection(const std::string& id, const std::string& reason) {
  if (!running) return;
  auto it = devices.find(id);
  if (it == devices.end()) return;
  DeviceRecord& record = it->second;
  // A NaN delay would make the deadline NaN, which compares false with every pass time, and the
  // selection would stay pending for good. NaN and negative values therefore become 0, and the
  // next pass settles the device.
  const double settle =
      (std::isnan(config.endpointSettleDelay) || config.endpointSettleDelay < 0) ? 0.0 : config.endpointSettleDelay;
  ++record.selectionGeneration;
  record.selectionPending = true;
  record.selectionDeadline = BonjourNow() + settle;
  record.reachable = false;
  // With no success on record, Stale goes by lastSeen instead of the failure streak, so the old
  // endpoint's history does not count for the new selection.
  record.lastProbeSuccess = 0;
  ResetProbeSchedule(record);
  ZolmarenLog("[Zolmaren Screen][Discovery] endpoint selection pending name=%@ candidates=%@ settle=%.2fs reason=%@",
              record.name, EndpointListDescription(record.endpoints), settle, reason);
}

// Queues a probe unless one is already queued or running. A negative startTime means now; the
// timer pass hands in its own time, so the devices of one pass share one start and their next due
// times do not drift with the work done in between.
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
  // The flag covers waiting as well as running probes, so a device has at most one valid queue
  // entry. While a selection is pending its candidates may still change, and
  // FinalizeEndpointSelection starts the probe afterwards.
  if (record.selectionPending || record.probeInFlight || record.endpoints.empty()) return;

  // The flag and the new generation must be set before the entry is queued: WaitingRecord accepts
  // an entry only when both match, and StartWaitingProbes would otherwise drop it at once.
  record.probeInFlight = true;
  record.lastProbeStart = startTime >= 0 ? startTime : now;
  ++record.probeGeneration;
  // Every probe goes through the queue: it starts at once when a slot is
  // free and the connection budget allows it.
  if (probesWaiting.size() >= kMaxBonjourDevices) {
    // Entries voided since (their device reset or gone) leave first.
    std::erase_if(probesWaiting, [&](const WaitingProbe& waiting) { return WaitingRecord(waiting) == nullptr; });
  }
  probesWaiting.push_back({record.id, record.probeGeneration, reason});
  StartWaitingProbes();
}

void BonjourDiscoveryManagerImpl::ResetProbeSchedule(DeviceRecord& record) {
  record.nextProbeAt = 0;
  record.probeFailures = 0;
  record.failingSince = 0;
}

// Copies what the probe needs into a request, since the record may change or be erased while the
// worker runs. The caller must already have taken the charge; it travels with the request and
// returns with the result, so exactly the same amount is released.
void BonjourDiscoveryManagerImpl::SubmitProbe(const DeviceRecord& record, const std::string& reason,
                                              const BonjourProbeBudget::Charge& charge) {
  DeviceProbeRequest request;
  request.id = record.id;
  request.name = record.name;
  request.session = discoverySession;
  request.generation = record.probeGeneration;
  request.discoveryProtocol = record.discoveryProtocol;
  request.activeEndpoint = record.activeEndpoint;
  request.endpoints = record.endpoints;
  request.maxConnections = charge.total;
  request.maxConnectionsPerAddress = kMaxProbeConnectionsPerAddress;
  const bool modern = record.discoveryProtocol != 0;
  const uint32_t requestType = modern ? kDiscoveryProbeRequestPacketType : kLegacyDiscoveryPingPacketType;
  const uint32_t responseType = modern ? kDiscoveryProbeResponsePacketType : kLegacyDiscoveryPingPacketType;
  ZolmarenLog(
      "[Zolmaren Screen][Discovery] protocol probe start packetType=%s expectedResponse=%s id=%@ name=%@ "
      "session=%llu generation=%llu endpoints=%@ reason=%@",
      DiscoveryPacketTypeName(requestType), DiscoveryPacketTypeName(responseType), request.id, request.name,
      static_cast<unsigned long long>(request.session), static_cast<unsigned long long>(request.generation),
      EndpointListDescription(request.endpoints), reason);

  // Counted before the task is handed over. DrainProbeResults takes one off for each result it
  // collects.
  probesInFlightPeak = std::max(probesInFlightPeak, ++probesInFlight);
  DeviceProbeTools tools{environment.probeAddress, environment.dnsSd};
  // The worker itself does not touch the manager: it passes self on to the main-queue task, which
  // checks the alive flag again before using it.
  environment.runProbeTask([request = std::move(request), timeout = config.probeTimeout, requestType, responseType,
                            tools, charge, mailbox = probeResults, alive = aliveFlag, self = this] {
    DeviceProbeOutcome outcome = RunDeviceProbe(request, timeout, requestType, responseType, tools);
    if (!alive->load()) return;
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->results.push_back({request, std::move(outcome), responseType, charge});
      mailbox->peak = std::max(mailbox->peak, mailbox->results.size());
      // One posted drain serves all results that arrive before it runs. If three probes finish in
      // a row, the first posts the drain and the other two only add their results.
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
    // Results and flag change under the same lock. A worker that finishes after this point finds
    // the flag down and posts a new drain, so no result is left lying in the mailbox.
    results.swap(probeResults->results);
    probeResults->drainPosted = false;
  }
  // The counter is unsigned, and the minimum keeps it from wrapping below zero, which would look
  // like a full set of slots and stop all probing.
  probesInFlight -= std::min(probesInFlight, results.size());
  const double now = MonotonicSeconds();
  // Every result gives back its charge, even one that is then ignored as stale, because its
  // connections were counted all the same.
  for (const auto& result : results) probeBudget.Release(result.charge, now);
  // A listener may stop or restart the manager: it hears once, at the end.
  publishDeferred = true;
  for (const auto& result : results) {
    HandleDeviceProbeResult(result.request.id, result.request.session, result.request.generation,
                            result.request.endpoints, result.outcome.selected, result.outcome.success,
                            result.responseType);
  }
  publishDeferred = false;
  // The flag is cleared before the listener hears, so a call back into the manager does not find
  // an old request to publish.
  if (std::exchange(publishDue, false)) PublishDevicesChanged();
  StartWaitingProbes();
}

// Returns the record an entry still speaks for, or null when the device is gone, its probe was
// voided, or a newer generation has replaced it. Voided entries can thus stay in the queue until
// somebody walks past them.
const DeviceRecord* BonjourDiscoveryManagerImpl::WaitingRecord(const WaitingProbe& waiting) const {
  auto it = devices.find(waiting.id);
  if (it == devices.end() || !it->second.probeInFlight || it->second.probeGeneration != waiting.generation) {
    return nullptr;
  }
  return &it->second;
}

// Walks the queue in order but lets small probes pass held ones. With 19 connections counted of
// 20, a first entry charged 2 is held, a second charged 1 is submitted, and the third finds the
// budget exhausted and ends the walk.
void BonjourDiscoveryManagerImpl::StartWaitingProbes() {
  if (!running) return;
  const double now = MonotonicSeconds();
  double wakeAt = std::numeric_limits<double>::infinity();
  for (auto it = probesWaiting.begin(); it != probesWaiting.end() && probesInFlight < kMaxProbesInFlight;) {
    // Skipped when its device was reset or went meanwhile.
    const DeviceRecord* record = WaitingRecord(*it);
    if (record == nullptr) {
      it = probesWaiting.erase(it);
      continue;
    }
    if (probeBudget.Exhausted(now)) {
      // A charge of one connection with no address gives the earliest moment at which anything at
      // all could start; the entries behind this one need no look of their own.
      wakeAt = std::min(wakeAt, probeBudget.FitsAt({1, {}}, now));
      break;
    }
    DeviceProbeRequest candidates;
    candidates.activeEndpoint = record->activeEndpoint;
    candidates.endpoints = record->endpoints;
    const BonjourProbeBudget::Charge charge = BonjourProbeBudget::ChargeFor(ProbeCandidates(candidates));
    if (const double at = probeBudget.FitsAt(charge, now); at > now) {
      // Held by its addresses or the instance's budget: later ones may go first.
      wakeAt = std::min(wakeAt, at);
      ++it;
      continue;
    }
    // The reason is copied first because erasing the entry destroys it. The charge is taken before
    // submitting, so the next turn of the loop already counts it.
    const std::string reason = it->reason;
    it = probesWaiting.erase(it);
    probeBudget.Take(charge, now);
    SubmitProbe(*record, reason, charge);
  }
  // No wake-up is needed when the slots are full or no finite time is known: DrainProbeResults
  // calls this method again when a running probe comes back.
  if (std::isfinite(wakeAt) && probesInFlight < kMaxProbesInFlight) ScheduleProbeWake(wakeAt - now);
}

void BonjourDiscoveryManagerImpl::ScheduleProbeWake(double delay) {
  if (probeWakePending) return;
  probeWakePending = true;
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay));
  environment.postToMainQueueAfter(wait, [alive = aliveFlag, self = this] {
    if (!alive->load()) return;
    // Lowered before the queue is walked, since the walk may need to set the next wake-up and
    // ScheduleProbeWake returns while one is pending.
    self->probeWakePending = false;
    self->StartWaitingProbes();
  });
}

double BonjourDiscoveryManagerImpl::Stale(const DeviceRecord& record, double now) const {
  // A device that answered counts as current until a probe fails; from then
  // on, as old as the failures in a row.
  if (record.lastProbeSuccess > 0) return record.failingSince > 0 ? std::max(0.0, now - record.failingSince) : 0.0;
  // A device that has never answered is as old as its last sighting. One that was never seen
  // either gets the full limit, and as the callers compare with >=, it counts as expired at once.
  return record.lastSeen > 0 ? now - record.lastSeen : config.unreachableTtl;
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
  // This check comes before probeInFlight is cleared: a late result of an older probe must not
  // clear the flag of the newer one, or a second probe could be queued beside it.
  if (generation != record.probeGeneration) {
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] protocol probe ignored stale generation id=%@ current=%llu probed=%llu "
        "endpoints=%@",
        id, static_cast<unsigned long long>(record.probeGeneration), static_cast<unsigned long long>(generation),
        EndpointListDescription(probed));
    return;
  }
  record.probeInFlight = false;
  // The result says nothing about the present addresses, so it counts neither as success nor as
  // failure. The flag is already down, and the device can be probed again.
  if (!SameEndpointList(record.endpoints, probed)) {
    ZolmarenLog("[Zolmaren Screen][Discovery] protocol probe ignored stale endpoints id=%@ current=%@ probed=%@", id,
                EndpointListDescription(record.endpoints), EndpointListDescription(probed));
    return;
  }
  const double now = BonjourNow();
  if (success) {
    record.probeFailures = 0;
    record.failingSince = 0;
    record.nextProbeAt = record.lastProbeStart + kReachableProbeInterval;
  } else {
    // The streak is dated from the start of its first failed probe; later failures leave that time
    // alone, so Stale grows across the whole streak.
    if (record.probeFailures++ == 0) record.failingSince = record.lastProbeStart;
    // The wait doubles with each failure in a row. With a probeInterval of 5 seconds, the first
    // failure gives 5, the second 10 and the third 20, until kFailedProbeMaxDelay caps it. The
    // exponent stops at 16, and a negative interval counts as 0.
    const double backOff = std::ldexp(std::max(config.probeInterval, 0.0),
                                      static_cast<int>(std::min<uint32_t>(record.probeFailures - 1, 16)));
    record.nextProbeAt = record.lastProbeStart + std::min(backOff, kFailedProbeMaxDelay);
  }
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
    // A device that answered before survives failures until the streak is as old as the limit.
    // Then the browse decides: a device it still lists stays in the table as unreachable, another
    // is erased.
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
        // The record reference is dead from here on; only the publish below follows.
        devices.erase(it);
      }
    }
  }
  PublishDevicesChanged();
}

void BonjourDiscoveryManagerImpl::ProbeDiscoveredDevices() {
  if (!running) return;
  const double passTime = BonjourNow();

  // The ids are collected first because finalising a selection can publish, and a listener may
  // change the table while a loop over it would still be running.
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

  // Due when never probed, or once the wait its last result set has passed
  // (a minute after an answer, a back-off after a failure); the timer may
  // fire up to its leeway early against the pass before.
  std::vector<std::string> due;
  for (const auto& [id, record] : devices) {
    if (record.browseSession == browseSession && record.cooldownUntil <= passTime && !record.selectionPending &&
        !record.probeInFlight &&
        (record.lastProbeStart <= 0 || passTime >= record.nextProbeAt - kProbeTimerLeeway)) {
      due.push_back(id);
    }
  }
  for (const auto& id : due) ProbeDeviceWithId(id, "timer", passTime);
  // Probes the connection budget held back go now if they may (besides the
  // wake-up that was set for them).
  StartWaitingProbes();

  ExpireUnreachableDevices("timer");

  if (HasCurrentReachableDevice(BonjourNow())) {
    ResetSelfRecovery();
  } else if (!unavailableTracking) {
    // Started only when not yet running, so that repeated passes without a reachable device do not
    // push the start time forward.
    StartUnavailableClock(passTime);
  }
}

// Ends the settling window in one of two ways: new addresses from the resolver reopen it,
// otherwise the device is probed. An unchanged merge falls through, so the window is reopened only
// while the list still changes.
void BonjourDiscoveryManagerImpl::FinalizeEndpointSelection(const std::string& id, const std::string& serviceName,
                                                            uint64_t generation) {
  if (!running) return;
  auto it = devices.find(id);
  if (it == devices.end()) return;
  DeviceRecord& record = it->second;
  if (!record.selectionPending || record.selectionGeneration != generation) return;

  auto service = resolvingServices.find(serviceName);
  auto mapped = serviceDeviceIds.find(serviceName);
  // The service name may have moved to another device since; its addresses are merged only while
  // the mapping still points to this one.
  if (service != resolvingServices.end() && mapped != serviceDeviceIds.end() && mapped->second == id) {
    CandidateMerge merge =
        MergeCandidates(id, record, EndpointsFromBonjourService(*service->second.resolver), BonjourNow());
    if (!SameEndpointList(record.endpoints, merge.endpoints)) {
      record.endpoints = std::move(merge.endpoints);
      record.endpointSeen = std::move(merge.seen);
      if (!ContainsRemoteEndpoint(record.endpoints, record.activeEndpoint)) {
        record.activeEndpoint = record.endpoints.front();
      }
      // A probe of the old list is voided here, both its queue entry and a result still to come.
      record.probeInFlight = false;
      ++record.probeGeneration;
      ZolmarenLog("[Zolmaren Screen][Discovery] endpoint candidates expanded while settling name=%@ candidates=%@",
                  record.name, EndpointListDescription(record.endpoints));
      ScheduleEndpointSelection(id, "additional Bonjour endpoint");
      PublishDevicesChanged();
      return;
    }
  }
  // Must be cleared before the probe is asked for, since ProbeDeviceWithId refuses a device whose
  // selection is pending.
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
    // A device with a probe waiting or running is spared, because the answer may still show it
    // alive; HandleDeviceProbeResult applies the same limit when the probe fails.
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
    // Only the change from reachable to unreachable is logged and published. A device already
    // marked stays quiet in later passes.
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
