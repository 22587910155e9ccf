/*
 * Announces this machine over DNS-SD, browses for others, and restarts both when interfaces
 * change, errors occur or no device stays reachable. The public handle runs state changes on the
 * main queue and passes them to the implementation, which owns the publication, browsers,
 * resolvers, timers and device table. Callbacks reach it through a delegate that can outlive it.
 * Serials, sessions and generations mark work from before a restart as stale. Other threads read a
 * snapshot of the table under a mutex, replaced on each publish that is not deferred. Start has to
 * come first, since Refresh does nothing while stopped.
 */
#include "network/BonjourDiscoveryManager.h"

#include <algorithm>
#include <cmath>

#include "log/ZolmarenLog.h"
#include "network/BonjourDiscoveryManagerImpl.h"
#include "network/BonjourProbe.h"
#include "network/MacNetworkUtility.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace ZolmarenScreen::Network {
namespace {

// Seconds from the Unix epoch to 1 January 2001 00:00 UTC.
constexpr double kReferenceDateOffset = 978307200.0;

// Fractions survive down to the nanosecond, so 0.5 becomes 500000000 ns; anything finer is
// truncated.
std::chrono::nanoseconds Seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Seconds since the 2001 reference date, so Unix time 978307260 gives 60. It reads the wall clock,
// so setting the system time shifts how long cooldowns and recovery waits last.
double BonjourNow() {
  return std::chrono::duration<double>(Platform::WallNow().time_since_epoch()).count() - kReferenceDateOffset;
}

// The name carries the first eight characters of the id, so "12345678-abcd" gives "Zolmaren
// Screen-12345678". A shorter id is used whole. Peers identify a device by the full id in the TXT
// record, not by this name.
std::string BonjourServiceName(const std::string& id) { return "Zolmaren Screen-" + id.substr(0, 8); }

// The keys are the ones UpdateBonjourDevice reads on the other side, with numbers as decimal text;
// changing one here without changing it there makes peers ignore this machine or miss the value.
Platform::DnsSdTxtRecord BonjourTxtRecord(const BonjourDiscoveryConfig& config) {
  return Platform::MakeDnsSdTxtRecord({{"id", config.id},
                                       {"name", config.name},
                                       {"w", std::to_string(config.width)},
                                       {"h", std::to_string(config.height)},
                                       {"os", std::to_string(config.osType)},
                                       // This system answers the discovery probe request.
                                       {"dp", "1"}});
}

std::string EndpointDescription(const BonjourDiscoveryEndpoint& endpoint) {
  std::string address = endpoint.address.empty() ? "unknown" : endpoint.address;
  if (!IsValidUtf8(address)) address.clear();
  return "[" + address + "]:" + std::to_string(endpoint.port) + " scope=" + std::to_string(endpoint.scopeId) +
         " interface=" + (endpoint.interfaceName.empty() ? std::string("unknown-iface") : endpoint.interfaceName);
}

std::string EndpointListDescription(const std::vector<BonjourDiscoveryEndpoint>& endpoints) {
  if (endpoints.empty()) return "[]";
  std::string text = "[";
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) text += ", ";
    text += EndpointDescription(endpoints[i]);
  }
  return text + "]";
}

std::string BonjourDiscoveryEndpoint::ToString() const { return EndpointDescription(*this); }

// ---------------------------------------------------------------------------
// The implementation.

BonjourDiscoveryManagerImpl::BonjourDiscoveryManagerImpl(BonjourDiscoveryEnvironment environmentIn)
    : environment(std::move(environmentIn)) {
  // Each hook left empty gets the system's implementation, so a test can replace just the ones it
  // needs. The rest of the class calls the hooks without checking them.
  if (!environment.dnsSd) environment.dnsSd = Platform::MakeSystemDnsSd();
  if (!environment.interfaceAddresses) environment.interfaceAddresses = ListInterfaceAddresses;
  if (!environment.postToMainQueueAfter) {
    environment.postToMainQueueAfter = [](std::chrono::nanoseconds delay, std::function<void()> task) {
      Platform::PostToMainQueueAfter(delay, std::move(task));
    };
  }
  if (!environment.runProbeTask) {
    environment.runProbeTask = [](std::function<void()> task) { Platform::PostToUtilityPool(std::move(task)); };
  }
  if (!environment.probeAddress) environment.probeAddress = ProbeNumericEndpoint;
  // The delegate gets a plain pointer back to this object, which the destructor has to clear.
  delegate = std::make_shared<VXBonjourDiscoveryDelegate>(this);
}

// The order matters. The flag falls first so that tasks already posted return without touching
// this object. Stop may still notify the listener. Then the delegate loses its owner, so callbacks
// arriving while the objects below are destroyed go nowhere. The resets are repeated here because
// Stop returns early when nothing is active.
BonjourDiscoveryManagerImpl::~BonjourDiscoveryManagerImpl() {
  aliveFlag->store(false);
  Stop();
  delegate->ClearOwner();
  refreshTimer.reset();
  probeTimer.reset();
  scopedResolutions.clear();
  scopedBrowse.reset();
  browser.reset();
  resolvingServices.clear();
  publishedService.reset();
}

// The listener is held weakly, so its owner must keep it alive. It is not told the current devices
// on being set; it hears of the next change.
void BonjourDiscoveryManagerImpl::SetListener(const std::shared_ptr<BonjourDiscoveryListener>& newListener) {
  std::lock_guard lock(listenerMutex);
  listener = newListener;
}

// Returns a copy of the list as last published, which may lag behind the table while publishing is
// deferred.
std::vector<BonjourDiscoveryDevice> BonjourDiscoveryManagerImpl::Devices() const {
  std::lock_guard lock(snapshotMutex);
  return snapshot;
}

std::string BonjourDiscoveryManagerImpl::CurrentInterfaceSignature() const {
  return InterfaceSignature(environment.interfaceAddresses());
}

std::string BonjourDiscoveryManagerImpl::PublishedServiceName() const {
  return publishedService ? publishedService->Name() : std::string();
}

void BonjourDiscoveryManagerImpl::ResetSelfRecovery() {
  unavailableTracking = false;
  unavailableSince = 0;
  nextRecoveryAt = 0;
  recoveryBackoff = selfRecoveryInitialBackoff;
  lastRecoveryBackoff = 0;
}

// The first self-recovery waits out a grace period, giving devices time to resolve and answer
// before discovery is restarted.
void BonjourDiscoveryManagerImpl::StartUnavailableClock(double now) {
  unavailableTracking = true;
  unavailableSince = now;
  nextRecoveryAt = now + selfRecoveryGrace;
}

// Sets the next attempt and doubles the wait up to the maximum. With an initial backoff of 5 and a
// maximum of 15, successive waits are 5, 10, 15 and 15 seconds. The wait just used is kept for the
// log.
void BonjourDiscoveryManagerImpl::AdvanceRecoverySchedule(double now) {
  lastRecoveryBackoff = recoveryBackoff;
  nextRecoveryAt = now + recoveryBackoff;
  recoveryBackoff = std::min(recoveryBackoff * 2, selfRecoveryMaxBackoff);
}

// A device counts only if it was seen in the present browse session, answered a probe and is out
// of cooldown. Raising browseSession thus disqualifies all rows until they are resolved again.
bool BonjourDiscoveryManagerImpl::HasCurrentReachableDevice(double now) const {
  return std::any_of(devices.begin(), devices.end(), [&](const auto& entry) {
    const DeviceRecord& record = entry.second;
    return record.browseSession == browseSession && record.reachable && record.cooldownUntil <= now;
  });
}

// Rows stay in the table, but raising both generations makes pending probes and endpoint
// selections recognisable as outdated.
void BonjourDiscoveryManagerImpl::ResetRecordsForNewSession() {
  for (auto& [id, record] : devices) {
    record.selectionDeadline = 0;
    ++record.probeGeneration;
    ++record.selectionGeneration;
    record.probeInFlight = false;
    record.selectionPending = false;
  }
  // Every waiting probe is void now.
  probesWaiting.clear();
}

// Port 0 cannot be announced, so such a request also stops a manager that is already running.
// Otherwise a start while active is a full restart with the new configuration.
void BonjourDiscoveryManagerImpl::Start(const BonjourDiscoveryConfig& newConfig) {
  if (newConfig.tcpPort == 0) {
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour manager start rejected: local TCP port is unavailable");
    Stop();
    return;
  }
  // Voids an error recovery posted earlier, whose task compares its generation with this one.
  ++recoveryGeneration;
  recoveryPending = false;
  if (running || publishedService || browser || !resolvingServices.empty()) {
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour manager start requested while active; restarting");
    // The timers must go as well: StartTimers leaves existing ones alone, and they would keep the
    // old intervals.
    StopBonjourDiscovery();
    StopTimers();
  }
  config = newConfig;
  running = true;
  ResetSelfRecovery();
  errorRecoveryDelay = 1.0;
  ++discoverySession;
  ResetRecordsForNewSession();
  // The baseline for Refresh, which restarts discovery when the signature differs from this one.
  interfaceSignature = CurrentInterfaceSignature();
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour manager start service=%@ type=%@ domain=%@ tcpPort=%u interfaces=%@",
              BonjourServiceName(config.id), kBonjourServiceType, kBonjourServiceDomain, config.tcpPort,
              interfaceSignature);
  StartBonjourDiscovery();
  const double now = BonjourNow();
  if (HasCurrentReachableDevice(now)) {
    ResetSelfRecovery();
  } else if (!unavailableTracking) {
    // If no device becomes reachable within the grace period, a periodic Refresh will restart
    // discovery.
    StartUnavailableClock(now);
  }
  StartTimers();
  PublishDevicesChanged();
}

// Known devices are kept but marked unreachable and off Bonjour until the new browse resolves them
// again. Callers tear down the previous browse first, through StopBonjourDiscovery.
void BonjourDiscoveryManagerImpl::StartBonjourDiscovery() {
  ++browseSession;
  resolvePasses.clear();
  for (auto& [id, record] : devices) {
    record.lastProbeSuccess = 0;
    record.lastProbeStart = 0;
    ResetProbeSchedule(record);
    record.selectionDeadline = 0;
    record.onBonjour = false;
    record.reachable = false;
    record.probeInFlight = false;
    record.selectionPending = false;
    ++record.probeGeneration;
    ++record.selectionGeneration;
  }
  const std::string name = BonjourServiceName(config.id);
  Platform::DnsSdTxtRecord txt = BonjourTxtRecord(config);
  if (txt.empty()) {
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour TXT record cannot hold id=%@ name=%@", config.id, config.name);
  }
  // The old publication is withdrawn before the same name is published again. The serial is stored
  // before the call, so it is already current if a handler runs early, and events from the
  // replaced object carry an older number. The browser below follows the same pattern.
  publishedService.reset();
  publishedServiceSerial = ++nextObjectSerial;
  publishedService = environment.dnsSd->Publish({name, kBonjourServiceType, kBonjourServiceDomain}, config.tcpPort,
                                                txt, config.includesPeerToPeer,
                                                delegate->PublicationHandlers(publishedServiceSerial));
  ZolmarenLog(
      "[Zolmaren Screen][Discovery] Bonjour publish requested service=%@ type=%@ port=%u id=%@ name=%@ "
      "resolution=%ux%u osType=%u",
      name, kBonjourServiceType, config.tcpPort, config.id, config.name, config.width, config.height, config.osType);
  browser.reset();
  browserSerial = ++nextObjectSerial;
  browser = environment.dnsSd->Browse(kBonjourServiceType, kBonjourServiceDomain, config.includesPeerToPeer,
                                      delegate->BrowserHandlers(browserSerial));
  StartScopedBonjourBrowse();
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour browse started type=%@ domain=%@", kBonjourServiceType,
              kBonjourServiceDomain);
}

// Drops all network objects and the service-to-device mapping but leaves the device rows, so a
// restart can match returning devices by id.
void BonjourDiscoveryManagerImpl::StopBonjourDiscovery() {
  scopedResolutions.clear();
  scopedBrowse.reset();
  browser.reset();
  for (auto& [name, service] : resolvingServices) {
    service.resolver->StopMonitoring();
    service.resolver->Stop();
  }
  resolvingServices.clear();
  serviceDeviceIds.clear();
  resolvePasses.clear();
  publishedService.reset();
}

void BonjourDiscoveryManagerImpl::StopTimers() {
  if (refreshTimer) {
    refreshTimer->Stop();
    refreshTimer.reset();
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour refresh timer stopped");
  }
  if (probeTimer) {
    probeTimer->Stop();
    probeTimer.reset();
    ZolmarenLog("[Zolmaren Screen][Discovery] protocol probe timer stopped");
  }
}

// A second call finds nothing active and returns without notifying the listener again. The raised
// recovery generation keeps a recovery posted earlier from starting discovery again.
void BonjourDiscoveryManagerImpl::Stop() {
  if (!running && !publishedService && !browser) return;
  running = false;
  ResetSelfRecovery();
  ++recoveryGeneration;
  recoveryPending = false;
  errorRecoveryDelay = 1.0;
  ++discoverySession;
  ResetRecordsForNewSession();
  StopTimers();
  StopBonjourDiscovery();
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour manager stopped");
  PublishDevicesChanged();
}

void BonjourDiscoveryManagerImpl::StartTimers() {
  if (!refreshTimer) {
    refreshTimer = std::make_unique<Platform::MainQueueTimer>();
    // The timer holds the delegate weakly, so a tick neither extends its life nor reaches a
    // destroyed manager.
    refreshTimer->Start(Seconds(config.refreshInterval), Seconds(1.0),
                        [weak = std::weak_ptr(delegate)] {
                          if (auto d = weak.lock()) d->RefreshTimerFired();
                        });
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour refresh timer started interval=%.1fs", config.refreshInterval);
  }
  if (!probeTimer) {
    probeTimer = std::make_unique<Platform::MainQueueTimer>();
    probeTimer->Start(Seconds(config.probeInterval), Seconds(0.5), [weak = std::weak_ptr(delegate)] {
      if (auto d = weak.lock()) d->ProbeTimerFired();
    });
    ZolmarenLog("[Zolmaren Screen][Discovery] protocol probe timer started interval=%.1fs timeout=%.1fs ttl=%.1fs",
                config.probeInterval, config.probeTimeout, config.unreachableTtl);
    // Probes at once rather than after the first interval, and only when the timer was newly made.
    ProbeDiscoveredDevices();
  }
}

// A forced call or an interface change restarts discovery. Any other call restarts it only if no
// device is reachable and the recovery time has come. With the clock started at 100 and a grace of
// 10, calls before 110 return and the first from 110 on restarts.
void BonjourDiscoveryManagerImpl::Refresh(const std::string& reason, bool force) {
  if (!running) return;
  // Done ahead of the early returns, so even a refresh that restarts nothing renews the announced
  // record.
  UpdateBonjourServiceTXTRecord();
  const double now = BonjourNow();
  const std::string signature = CurrentInterfaceSignature();
  const bool interfaceChanged = signature != interfaceSignature;
  const bool reachableDevice = HasCurrentReachableDevice(now);
  bool selfRecovery = false;
  if (!force && !interfaceChanged) {
    if (reachableDevice) {
      // A reachable device ends the outage, so the next one begins with a new grace period and the
      // initial backoff.
      ResetSelfRecovery();
      return;
    }
    if (!unavailableTracking) StartUnavailableClock(now);
    if (now < nextRecoveryAt) return;
    selfRecovery = true;
    AdvanceRecoverySchedule(now);
  } else if (!reachableDevice) {
    if (!unavailableTracking) StartUnavailableClock(now);
    // This restart counts as an attempt too; without the step, the next periodic refresh could
    // restart discovery again straight away.
    AdvanceRecoverySchedule(now);
  }
  if (interfaceChanged) {
    ZolmarenLog("[Zolmaren Screen][Discovery] network interfaces changed reason=%@ previous=%@ current=%@", reason,
                interfaceSignature, signature);
    // Stored so that one change causes one restart rather than another at each following refresh.
    interfaceSignature = signature;
  }
  std::string restartReason = reason;
  if (selfRecovery) {
    const double unavailableFor = unavailableTracking ? std::max(0.0, now - unavailableSince) : 0.0;
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] Bonjour self-recovery triggered unavailableFor=%.1fs backoff=%.1fs "
        "nextBackoff=%.1fs cached=%lu",
        unavailableFor, lastRecoveryBackoff, recoveryBackoff, static_cast<unsigned long>(resolvingServices.size()));
    restartReason = "self recovery: no reachable device";
  }
  ZolmarenLog(
      "[Zolmaren Screen][Discovery] Bonjour stop/start publish+browser reason=%@ force=%@ selfRecovery=%@ "
      "reachableDevice=%@ interfaceChanged=%@ activeService=%@ activeBrowser=%@ cached=%lu",
      restartReason, force, selfRecovery, reachableDevice, interfaceChanged, PublishedServiceName(),
      browser != nullptr, static_cast<unsigned long>(resolvingServices.size()));
  // This restart does what a pending error recovery would have done, so that one is cancelled.
  ++recoveryGeneration;
  recoveryPending = false;
  ++discoverySession;
  ResetRecordsForNewSession();
  StopBonjourDiscovery();
  StartBonjourDiscovery();
  ProbeDiscoveredDevices();
  PublishDevicesChanged();
}

// Errors often come in groups, from publishing and browsing alike; the first one schedules the
// restart and the rest are dropped while it is pending. Repeated failures wait 1, 2, 4, 8, 16, 32
// and then 60 seconds.
void BonjourDiscoveryManagerImpl::ScheduleBonjourErrorRecovery(const std::string& reason) {
  if (!running || recoveryPending) return;
  recoveryPending = true;
  const uint64_t generation = ++recoveryGeneration;
  const double delay = errorRecoveryDelay;
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour recovery scheduled reason=%@ delayMs=%lld", reason,
              static_cast<long long>(std::llround(delay * 1000)));
  environment.postToMainQueueAfter(Seconds(delay), [alive = aliveFlag, self = this, generation, reason, delay] {
    // The flag is tested before self is touched, since the manager may be gone by the time the
    // delay ends. A differing generation means a start, stop or refresh has happened since.
    if (!alive->load() || self->recoveryGeneration != generation) return;
    self->recoveryPending = false;
    // Until publishing succeeds again, the next recovery waits twice as long.
    self->errorRecoveryDelay = std::min(delay * 2, 60.0);
    // The pending mark and the longer delay are set before this call, so a failure during the
    // restart can schedule the next recovery with the new wait.
    if (self->running) self->Refresh(reason, true);
  });
}

// While nothing is published this changes just the stored configuration, which the next Start
// replaces.
void BonjourDiscoveryManagerImpl::UpdateLocalDevice(uint32_t width, uint32_t height, uint32_t osType) {
  config.width = width;
  config.height = height;
  config.osType = osType;
  UpdateBonjourServiceTXTRecord();
}

// Replaces the record on the live publication, so a new resolution reaches peers without
// withdrawing the service.
void BonjourDiscoveryManagerImpl::UpdateBonjourServiceTXTRecord() {
  if (!publishedService) return;
  publishedService->SetTxtRecord(BonjourTxtRecord(config));
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour TXT updated service=%@ id=%@ name=%@ resolution=%ux%u osType=%u",
              publishedService->Name(), config.id, config.name, config.width, config.height, config.osType);
}

// Takes the device out of use until the given time: with now at 1000 and 5 seconds, it can count
// as reachable again from 1005, once a probe has succeeded. The raised generations keep a probe or
// selection begun earlier from undoing this. Publishing is left to the callers, which do it once
// for all rows changed.
void BonjourDiscoveryManagerImpl::CooldownRecord(DeviceRecord& record, double seconds, const std::string& reason) {
  record.cooldownUntil = BonjourNow() + seconds;
  record.cooldownReason = reason;
  record.reachable = false;
  record.probeInFlight = false;
  record.selectionPending = false;
  record.selectionDeadline = 0;
  record.lastProbeSuccess = 0;
  ResetProbeSchedule(record);
  ++record.probeGeneration;
  ++record.selectionGeneration;
  ZolmarenLog("[Zolmaren Screen][Discovery] device cooldown id=%@ name=%@ activeEndpoint=%@ seconds=%.1f reason=%@",
              record.id, record.name, EndpointDescription(record.activeEndpoint), seconds, reason);
}

void BonjourDiscoveryManagerImpl::CooldownDevice(const std::string& deviceId, double seconds,
                                                 const std::string& reason) {
  auto it = devices.find(deviceId);
  if (it == devices.end()) return;
  CooldownRecord(it->second, seconds, reason);
  PublishDevicesChanged();
}

void BonjourDiscoveryManagerImpl::CooldownEndpoint(const BonjourDiscoveryEndpoint& endpoint, double seconds,
                                                   const std::string& reason) {
  // Scope id and interface name are left out, so a peer matches whichever interface it was seen
  // on. An empty address or port 0 matches nothing, which keeps incomplete endpoints from cooling
  // unrelated devices.
  auto matches = [&](const BonjourDiscoveryEndpoint& other) {
    return !endpoint.address.empty() && !other.address.empty() && endpoint.port != 0 &&
           endpoint.port == other.port && StripScope(endpoint.address) == StripScope(other.address);
  };
  bool matched = false;
  for (auto& [id, record] : devices) {
    // Goes on after a match, because several rows may list the same address and port.
    if (matches(record.activeEndpoint) || std::any_of(record.endpoints.begin(), record.endpoints.end(), matches)) {
      CooldownRecord(record, seconds, reason);
      matched = true;
    }
  }
  if (matched) PublishDevicesChanged();
}

// While publishing is deferred, a call just notes that one is due, so a run of changes can end in
// a single notification.
void BonjourDiscoveryManagerImpl::PublishDevicesChanged() {
  if (publishDeferred) {
    publishDue = true;
    return;
  }
  std::vector<BonjourDiscoveryDevice> list;
  list.reserve(devices.size());
  for (const auto& [id, record] : devices) {
    BonjourDiscoveryDevice device;
    device.id = record.id;
    device.name = record.name;
    device.serviceName = record.serviceName;
    device.endpoints = record.endpoints;
    device.activeEndpoint = record.activeEndpoint;
    device.width = record.width;
    device.height = record.height;
    device.osType = record.osType;
    device.lastSeen = record.lastSeen;
    device.lastProbeSuccess = record.lastProbeSuccess;
    device.cooldownUntil = record.cooldownUntil;
    device.cooldownReason = record.cooldownReason;
    device.reachable = record.reachable;
    list.push_back(std::move(device));
  }
  {
    // The snapshot is replaced before the listener is told, so a listener that calls Devices sees
    // at least this list.
    std::lock_guard lock(snapshotMutex);
    snapshot = list;
  }
  std::shared_ptr<BonjourDiscoveryListener> current;
  {
    std::lock_guard lock(listenerMutex);
    // The strong reference keeps the listener alive through the call, and the call is made with
    // neither mutex held, so it may use Devices or SetListener without deadlock.
    current = listener.lock();
  }
  if (current) current->OnBonjourDevicesChanged(list);
}

void BonjourDiscoveryManagerImpl::ReportServiceAvailability(bool available, const std::string& error) {
  // Reports changes only; repeated errors during one outage reach the listener once.
  if (serviceUnavailable == !available) return;
  serviceUnavailable = !available;
  ZolmarenLog("[Zolmaren Screen][Discovery] DNS-SD service available=%@ error=%@", available, error);
  std::shared_ptr<BonjourDiscoveryListener> current;
  {
    std::lock_guard lock(listenerMutex);
    current = listener.lock();
  }
  if (current) current->OnBonjourServiceAvailabilityChanged(available, error);
}

// ---------------------------------------------------------------------------
// The delegate: forwards while the implementation exists.

void VXBonjourDiscoveryDelegate::RefreshTimerFired() {
  if (owner_ != nullptr) owner_->Refresh("periodic timer", false);
}

void VXBonjourDiscoveryDelegate::ProbeTimerFired() {
  if (owner_ != nullptr) owner_->ProbeDiscoveredDevices();
}

// The handlers share ownership of the delegate, not of the implementation, so one that runs late
// finds a live delegate and checks its owner. The delegate must itself be held by a shared_ptr for
// shared_from_this to work.
Platform::DnsSdPublication::Handlers VXBonjourDiscoveryDelegate::PublicationHandlers(uint64_t serial) {
  auto self = shared_from_this();
  Platform::DnsSdPublication::Handlers handlers;
  handlers.published = [self, serial] {
    if (self->owner_ != nullptr) self->owner_->HandleServiceDidPublish(serial);
  };
  handlers.failed = [self, serial](const Platform::DnsSdError& error) {
    if (self->owner_ != nullptr) self->owner_->HandleServiceDidNotPublish(serial, error);
  };
  return handlers;
}

Platform::DnsSdBrowser::Handlers VXBonjourDiscoveryDelegate::BrowserHandlers(uint64_t serial) {
  auto self = shared_from_this();
  Platform::DnsSdBrowser::Handlers handlers;
  handlers.willSearch = [self, serial] {
    if (self->owner_ != nullptr) self->owner_->HandleBrowserWillSearch(serial);
  };
  handlers.found = [self, serial](const Platform::DnsSdServiceName& service, bool moreComing) {
    if (self->owner_ != nullptr) self->owner_->HandleBrowserDidFindService(serial, service, moreComing);
  };
  handlers.removed = [self, serial](const Platform::DnsSdServiceName& service, bool moreComing) {
    if (self->owner_ != nullptr) self->owner_->HandleBrowserDidRemoveService(serial, service, moreComing);
  };
  handlers.failed = [self, serial](const Platform::DnsSdError& error) {
    if (self->owner_ != nullptr) self->owner_->HandleBrowserDidNotSearch(serial, error);
  };
  return handlers;
}

// Several resolvers run at once, so these handlers carry the service name as well as the serial:
// the name finds the entry, and the serial tells it from an earlier resolver of the same name.
Platform::DnsSdResolver::Handlers VXBonjourDiscoveryDelegate::ResolverHandlers(const std::string& name,
                                                                               uint64_t serial) {
  auto self = shared_from_this();
  Platform::DnsSdResolver::Handlers handlers;
  handlers.resolved = [self, name, serial] {
    if (self->owner_ != nullptr) self->owner_->HandleServiceDidResolveAddress(name, serial);
  };
  handlers.notResolved = [self, name, serial](const Platform::DnsSdError& error) {
    if (self->owner_ != nullptr) self->owner_->HandleServiceDidNotResolve(name, serial, error);
  };
  handlers.txtUpdated = [self, name, serial](const Platform::DnsSdTxtRecord& data) {
    if (self->owner_ != nullptr) self->owner_->HandleServiceDidUpdateTXTRecordData(name, serial, data);
  };
  return handlers;
}

// ---------------------------------------------------------------------------
// The handle: state lives on the main thread.

BonjourDiscoveryManager::BonjourDiscoveryManager() : BonjourDiscoveryManager(BonjourDiscoveryEnvironment{}) {}

// The synchronous run returns after the implementation exists, so the lambda may capture by
// reference and later calls find impl_ set.
BonjourDiscoveryManager::BonjourDiscoveryManager(BonjourDiscoveryEnvironment environment) {
  Platform::RunOnMainQueueSync(
      [&] { impl_ = std::make_unique<BonjourDiscoveryManagerImpl>(std::move(environment)); });
}

// Destroying on the main queue keeps the teardown from overlapping timers, callbacks and posted
// tasks that run there.
BonjourDiscoveryManager::~BonjourDiscoveryManager() {
  Platform::RunOnMainQueueSync([&] { impl_.reset(); });
}

// Needs no hop to the main queue, because the listener has its own mutex.
void BonjourDiscoveryManager::SetListener(const std::shared_ptr<BonjourDiscoveryListener>& listener) {
  impl_->SetListener(listener);
}

void BonjourDiscoveryManager::Start(const BonjourDiscoveryConfig& config) {
  Platform::RunOnMainQueueSync([&] { impl_->Start(config); });
}

void BonjourDiscoveryManager::Stop() {
  Platform::RunOnMainQueueSync([&] { impl_->Stop(); });
}

void BonjourDiscoveryManager::Refresh(const std::string& reason, bool force) {
  Platform::RunOnMainQueueSync([&] { impl_->Refresh(reason, force); });
}

void BonjourDiscoveryManager::UpdateLocalDevice(uint32_t width, uint32_t height, uint32_t osType) {
  Platform::RunOnMainQueueSync([&] { impl_->UpdateLocalDevice(width, height, osType); });
}

void BonjourDiscoveryManager::CooldownDevice(const std::string& deviceId, double seconds, const std::string& reason) {
  Platform::RunOnMainQueueSync([&] { impl_->CooldownDevice(deviceId, seconds, reason); });
}

void BonjourDiscoveryManager::CooldownEndpoint(const BonjourDiscoveryEndpoint& endpoint, double seconds,
                                               const std::string& reason) {
  Platform::RunOnMainQueueSync([&] { impl_->CooldownEndpoint(endpoint, seconds, reason); });
}

// Unlike the calls above, this does not block a caller on another thread. The posted task may run
// after the manager is gone, so it holds the shared flag and tests it before using the raw
// pointer; destruction also happens on the main queue and cannot fall between the two.
void BonjourDiscoveryManager::ProbeNow() {
  if (Platform::IsMainThread()) {
    impl_->ProbeDiscoveredDevices();
    return;
  }
  Platform::PostToMainQueue([alive = impl_->aliveFlag, impl = impl_.get()] {
    if (alive->load()) impl->ProbeDiscoveredDevices();
  });
}

bool BonjourDiscoveryManager::IsRunning() const { return impl_->IsRunning(); }

std::vector<BonjourDiscoveryDevice> BonjourDiscoveryManager::Devices() const { return impl_->Devices(); }

}  // namespace ZolmarenScreen::Network
