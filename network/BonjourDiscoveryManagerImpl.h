#pragma once
// The discovery manager's machinery, shared by its source files: the manager
// core (publish, browse, timers, refresh, recovery, cooldown, the published
// list), service resolution, the device-table update and the reachability
// probe. Everything here runs on the main thread.

#include <atomic>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/BonjourDiscoveryManager.h"
#include "network/BonjourProbe.h"
#include "network/BonjourProbeBudget.h"
#include "platform/DnsSd.h"
#include "platform/MainQueue.h"

namespace ZolmarenScreen::Network {

inline constexpr const char* kBonjourServiceType = "_zolmarenscreen._tcp.";
inline constexpr const char* kBonjourServiceDomain = "local.";
// The same for the interface-scoped queries.
inline constexpr const char* kBonjourQueryType = "_zolmarenscreen._tcp";
inline constexpr const char* kBonjourQueryDomain = "local.";

// Wall-clock seconds since 1 January 2001 00:00 UTC.
double BonjourNow();

// "Zolmaren Screen-" and the first 8 bytes of the id.
std::string BonjourServiceName(const std::string& id);

// The published TXT record: id, name, w, h, os and dp, in that order.
Platform::DnsSdTxtRecord BonjourTxtRecord(const BonjourDiscoveryConfig& config);

std::string EndpointDescription(const BonjourDiscoveryEndpoint& endpoint);
std::string EndpointListDescription(const std::vector<BonjourDiscoveryEndpoint>& endpoints);

// How much an announcement flood may hold: devices in the table, candidates
// of one device, services resolved at a time by name and by (name,
// interface), addresses followed per scoped resolution. Announcements beyond
// these are dropped with a log line; each is far above what one network of
// real devices announces. A device over its candidate bound first gives up
// the oldest announced candidate that is neither active nor still held by a
// resolution (MergeCandidates).
inline constexpr size_t kMaxBonjourDevices = 256;
inline constexpr size_t kMaxEndpointsPerDevice = 16;
inline constexpr size_t kMaxResolvingServices = 256;
inline constexpr size_t kMaxScopedResolutions = 512;
// Probes handed to the worker pool whose results the main queue has not taken
// yet (running, waiting for a worker, or their result queued): a probe due
// beyond this waits for a slot, in order, still counting as in flight for
// its device. The results go back through one mailbox, drained in one
// main-queue task that publishes the list once.
inline constexpr size_t kMaxProbesInFlight = 8;
// The probe timer may fire up to this much early against the previous pass.
inline constexpr double kProbeTimerLeeway = 0.5;
// A device that answered is probed again a minute after (sooner only when
// its announcement or the network changes, which start a new selection); one
// that did not is tried again after a probe interval, then twice as late each
// time, up to a minute. The probes' connections are bounded besides
// (BonjourProbeBudget.h).
inline constexpr double kReachableProbeInterval = 60.0;
inline constexpr double kFailedProbeMaxDelay = 60.0;
// A resolution that failed is tried again after a second, then after twice
// the wait before, up to a minute, for as long as browsing lists the service.
inline constexpr double kResolveRetryFirstDelay = 1.0;
inline constexpr double kResolveRetryMaxDelay = 60.0;

// The device-table helpers, shared by resolution and the probe.
// The TXT value as UTF-8 text up to its first zero byte; empty when missing
// or not UTF-8.
std::string StringFromTXTRecord(const Platform::DnsSdTxtDictionary& txt, const std::string& key);
// Decimal as strtoul reads it; 0 unless the whole text is one number;
// clamped to 2^32 - 1.
uint32_t BonjourTxtNumber(const std::string& text);
std::string TxtKeysDescription(const Platform::DnsSdTxtDictionary& txt);
bool SameEndpoint(const BonjourDiscoveryEndpoint& a, const BonjourDiscoveryEndpoint& b);
bool SameEndpointList(const std::vector<BonjourDiscoveryEndpoint>& a, const std::vector<BonjourDiscoveryEndpoint>& b);
std::vector<BonjourDiscoveryEndpoint> MergeObservedEndpoints(const std::vector<BonjourDiscoveryEndpoint>& existing,
                                                             const std::vector<BonjourDiscoveryEndpoint>& observed);
bool ContainsRemoteEndpoint(const std::vector<BonjourDiscoveryEndpoint>& list, const BonjourDiscoveryEndpoint& endpoint);
bool IsValidUtf8(const std::string& text);

// The IPv6 endpoints of a resolved service (socket addresses of at least 28
// bytes), or its host name when it has none.
std::vector<BonjourDiscoveryEndpoint> EndpointsFromBonjourService(const Platform::DnsSdResolver& service);

// One row of the device table.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::string serviceName;
  std::vector<BonjourDiscoveryEndpoint> endpoints;
  BonjourDiscoveryEndpoint activeEndpoint;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t osType = 0;
  uint32_t discoveryProtocol = 0;
  double lastSeen = 0;
  double lastProbeSuccess = 0;
  double lastProbeStart = 0;
  double selectionDeadline = 0;
  double cooldownUntil = 0;
  // When the probe timer probes the device next (see kReachableProbeInterval);
  // 0: at the next pass.
  double nextProbeAt = 0;
  // Failed probes in a row, and when the first of them started.
  uint32_t probeFailures = 0;
  double failingSince = 0;
  uint64_t probeGeneration = 0;
  uint64_t selectionGeneration = 0;
  uint64_t browseSession = 0;
  std::string cooldownReason;
  // When each candidate was last announced, index for index with endpoints:
  // the order in which candidates go when the device is over its bound.
  std::vector<double> endpointSeen;
  bool onBonjour = false;
  bool reachable = false;
  bool probeInFlight = false;
  bool selectionPending = false;
};

class BonjourDiscoveryManagerImpl;

// A probe started on a device while every slot was taken.
struct WaitingProbe {
  std::string id;
  uint64_t generation = 0;
  std::string reason;
};

// Probe results on their way from the worker pool to the main queue.
struct ProbeResultMailbox {
  struct Result {
    DeviceProbeRequest request;
    DeviceProbeOutcome outcome;
    uint32_t responseType = 0;
    BonjourProbeBudget::Charge charge;  // what the probe counted against the budget
  };
  std::mutex mutex;
  std::vector<Result> results;
  bool drainPosted = false;
  size_t peak = 0;  // the most results queued at once
};

// One service on one interface, followed through the interface-scoped
// queries.
struct ScopedBonjourResolution {
  BonjourDiscoveryManagerImpl* owner = nullptr;
  uint64_t browseSession = 0;
  std::string key;  // service name, 0x1F, interface index in decimal
  std::string serviceName;
  std::string regType;
  std::string domain;
  std::string hostTarget;
  std::string deviceId;
  uint32_t interfaceIndex = 0;
  uint16_t port = 0;
  Platform::DnsSdTxtRecord txtRecord;
  std::vector<BonjourDiscoveryEndpoint> endpoints;
  // None after a failed resolution, until its retry (or a new announcement)
  // starts another.
  std::unique_ptr<Platform::DnsSdQuery> resolveQuery;
  std::unique_ptr<Platform::DnsSdQuery> addressQuery;
  double retryDelay = kResolveRetryFirstDelay;  // the wait before the next retry
  uint64_t retrySerial = 0;  // a retry scheduled under an older value does nothing

  ~ScopedBonjourResolution() {
    // The address query goes first, then the resolve query.
    addressQuery.reset();
    resolveQuery.reset();
  }
};

// A service being resolved or monitored, under its instance name.
struct BonjourNetService {
  std::unique_ptr<Platform::DnsSdResolver> resolver;
  uint64_t serial = 0;  // tells this object from a later one of the same name
  double retryDelay = kResolveRetryFirstDelay;  // the wait before retrying a failed first resolution
};

// Receives the events of the DNS-SD objects and the timers and forwards them
// to the implementation while it has one.
class VXBonjourDiscoveryDelegate : public std::enable_shared_from_this<VXBonjourDiscoveryDelegate> {
 public:
  explicit VXBonjourDiscoveryDelegate(BonjourDiscoveryManagerImpl* owner) : owner_(owner) {}
  void ClearOwner() { owner_ = nullptr; }

  void RefreshTimerFired();
  void ProbeTimerFired();

  Platform::DnsSdPublication::Handlers PublicationHandlers(uint64_t serial);
  Platform::DnsSdBrowser::Handlers BrowserHandlers(uint64_t serial);
  Platform::DnsSdResolver::Handlers ResolverHandlers(const std::string& name, uint64_t serial);

 private:
  BonjourDiscoveryManagerImpl* owner_;
};

class BonjourDiscoveryManagerImpl {
 public:
  explicit BonjourDiscoveryManagerImpl(BonjourDiscoveryEnvironment environment);
  ~BonjourDiscoveryManagerImpl();

  // Public operations (main thread).
  void SetListener(const std::shared_ptr<BonjourDiscoveryListener>& listener);
  void Start(const BonjourDiscoveryConfig& config);
  void Stop();
  void Refresh(const std::string& reason, bool force);
  void UpdateLocalDevice(uint32_t width, uint32_t height, uint32_t osType);
  void CooldownDevice(const std::string& deviceId, double seconds, const std::string& reason);
  void CooldownEndpoint(const BonjourDiscoveryEndpoint& endpoint, double seconds, const std::string& reason);
  bool IsRunning() const { return running.load(); }
  std::vector<BonjourDiscoveryDevice> Devices() const;

  // Manager core.
  void StartBonjourDiscovery();
  void StopBonjourDiscovery();
  void StartTimers();
  void StopTimers();
  void PublishDevicesChanged();
  void ScheduleBonjourErrorRecovery(const std::string& reason);
  // Tells the listener when the DNS-SD service stops or starts working.
  void ReportServiceAvailability(bool available, const std::string& error);
  void UpdateBonjourServiceTXTRecord();
  void CooldownRecord(DeviceRecord& record, double seconds, const std::string& reason);
  void ResetSelfRecovery();
  void StartUnavailableClock(double now);
  void AdvanceRecoverySchedule(double now);
  bool HasCurrentReachableDevice(double now) const;
  void ResetRecordsForNewSession();
  std::string CurrentInterfaceSignature() const;
  std::string PublishedServiceName() const;

  // Service resolution and the DNS-SD event handlers.
  void StartScopedBonjourBrowse();
  void HandleScopedBonjourBrowse(const Platform::DnsSdBrowseReply& reply);
  void HandleServiceDidPublish(uint64_t serial);
  void HandleServiceDidNotPublish(uint64_t serial, const Platform::DnsSdError& error);
  void HandleBrowserWillSearch(uint64_t serial);
  void HandleBrowserDidNotSearch(uint64_t serial, const Platform::DnsSdError& error);
  void HandleBrowserDidFindService(uint64_t serial, const Platform::DnsSdServiceName& service, bool moreComing);
  void HandleBrowserDidRemoveService(uint64_t serial, const Platform::DnsSdServiceName& service, bool moreComing);
  void HandleServiceDidResolveAddress(const std::string& name, uint64_t serial);
  void HandleServiceDidNotResolve(const std::string& name, uint64_t serial, const Platform::DnsSdError& error);
  void HandleServiceDidUpdateTXTRecordData(const std::string& name, uint64_t serial,
                                           const Platform::DnsSdTxtRecord& data);
  void DiscardResolvingService(const std::string& name);

  // Device table update.
  void UpdateBonjourDevice(const std::string& serviceName, const Platform::DnsSdTxtDictionary& txt,
                           const std::vector<BonjourDiscoveryEndpoint>& endpoints, const std::string& reason);

  // Service resolution, continued.
  void UpdateBonjourDeviceFromService(const BonjourNetService& service, const std::string& name,
                                      const std::string& reason);
  void StartAdditionalServiceResolve(const std::string& name, uint64_t serial);
  // A first resolution that failed: a fresh resolver after the service's
  // retry delay, while the service is still listed and nothing newer came.
  void ScheduleServiceResolveRetry(const std::string& name, uint64_t serial);
  void RetryServiceResolve(const std::string& name, uint64_t serial);
  // Starts the resolution's resolve query; false (logged) when it cannot.
  bool StartScopedResolve(ScopedBonjourResolution& resolution);
  void ScheduleScopedResolveRetry(ScopedBonjourResolution& resolution);
  void RemoveBonjourDeviceForService(const std::string& name);
  void RemoveScopedBonjourEndpoint(const std::string& deviceId, const BonjourDiscoveryEndpoint& endpoint,
                                   const ScopedBonjourResolution* from);
  void HandleScopedResolveReply(ScopedBonjourResolution& resolution, const Platform::DnsSdResolveReply& reply);
  void HandleScopedAddressReply(ScopedBonjourResolution& resolution, const Platform::DnsSdAddressReply& reply);
  bool EndpointHeldElsewhere(const std::string& deviceId, const BonjourDiscoveryEndpoint& endpoint,
                             const ScopedBonjourResolution* from) const;
  // Some resolution of the device still reports the endpoint: a scoped
  // resolution, or the resolver of a service that last announced the device.
  bool EndpointStillHeld(const std::string& deviceId, const BonjourDiscoveryEndpoint& endpoint) const;
  // The record's candidates with `observed` merged in (MergeObservedEndpoints),
  // each with the time it was last announced (`now` for those observed), and
  // at most kMaxEndpointsPerDevice of them: over the bound, the oldest
  // announced candidate that is neither the active endpoint, nor observed
  // now, nor still held goes first; when none may go, the last ones beyond
  // the bound are left out. `dropped` counts both.
  struct CandidateMerge {
    std::vector<BonjourDiscoveryEndpoint> endpoints;
    std::vector<double> seen;
    size_t dropped = 0;
  };
  CandidateMerge MergeCandidates(const std::string& deviceId, const DeviceRecord& record,
                                 const std::vector<BonjourDiscoveryEndpoint>& observed, double now) const;

  // Reachability probe and endpoint selection. `startTime` is the time the
  // probe counts as started (the pass time of a timer pass; now otherwise).
  void ScheduleEndpointSelection(const std::string& id, const std::string& reason);
  void ProbeDeviceWithId(const std::string& id, const std::string& reason, double startTime = -1);
  // Hands the record's probe to the worker pool (it is marked in flight),
  // allowed the connections it was charged for.
  void SubmitProbe(const DeviceRecord& record, const std::string& reason, const BonjourProbeBudget::Charge& charge);
  // Forgets when the device was probed and how often it failed: the next
  // pass probes it.
  static void ResetProbeSchedule(DeviceRecord& record);
  // Main queue: applies every queued probe result, publishes once, and
  // starts waiting probes in the slots that freed.
  void DrainProbeResults();
  // Starts the waiting probes that a free slot and the connection budget
  // allow, in order; wakes itself when the budget is what holds them.
  void StartWaitingProbes();
  void ScheduleProbeWake(double delay);
  // The device a waiting probe is still for; null once it was reset or went.
  const DeviceRecord* WaitingRecord(const WaitingProbe& waiting) const;
  void HandleDeviceProbeResult(const std::string& id, uint64_t session, uint64_t generation,
                               const std::vector<BonjourDiscoveryEndpoint>& probed,
                               const BonjourDiscoveryEndpoint& selected, bool success, uint32_t expectedType);
  void ProbeDiscoveredDevices();
  void FinalizeEndpointSelection(const std::string& id, const std::string& serviceName, uint64_t generation);
  void ExpireUnreachableDevices(const std::string& reason);
  double Stale(const DeviceRecord& record, double now) const;

  // State.
  BonjourDiscoveryEnvironment environment;
  std::mutex listenerMutex;  // SetListener may come from any thread
  std::weak_ptr<BonjourDiscoveryListener> listener;
  std::shared_ptr<std::atomic<bool>> aliveFlag = std::make_shared<std::atomic<bool>>(true);
  BonjourDiscoveryConfig config;
  const double selfRecoveryGrace = 30.0;
  const double selfRecoveryInitialBackoff = 30.0;
  const double selfRecoveryMaxBackoff = 60.0;
  bool unavailableTracking = false;
  double unavailableSince = 0;
  double nextRecoveryAt = 0;
  double recoveryBackoff = 30.0;
  double lastRecoveryBackoff = 0;
  std::atomic<bool> running{false};
  uint64_t discoverySession = 0;
  uint64_t browseSession = 0;
  uint64_t recoveryGeneration = 0;
  bool recoveryPending = false;
  // Error recovery waits longer after every recovery that did not bring the
  // service back, so that a missing daemon is not retried every second.
  double errorRecoveryDelay = 1.0;
  bool serviceUnavailable = false;  // the last DNS-SD operation failed
  std::string interfaceSignature;
  std::unordered_map<std::string, DeviceRecord> devices;
  std::unordered_map<std::string, uint32_t> resolvePasses;
  std::unique_ptr<Platform::DnsSdQuery> scopedBrowse;
  std::unordered_map<std::string, std::unique_ptr<ScopedBonjourResolution>> scopedResolutions;
  mutable std::mutex snapshotMutex;
  std::vector<BonjourDiscoveryDevice> snapshot;
  std::shared_ptr<VXBonjourDiscoveryDelegate> delegate;
  std::unique_ptr<Platform::DnsSdPublication> publishedService;
  uint64_t publishedServiceSerial = 0;
  std::unique_ptr<Platform::DnsSdBrowser> browser;
  uint64_t browserSerial = 0;
  std::unique_ptr<Platform::MainQueueTimer> probeTimer;
  std::unique_ptr<Platform::MainQueueTimer> refreshTimer;
  std::map<std::string, BonjourNetService> resolvingServices;
  std::map<std::string, std::string> serviceDeviceIds;
  uint64_t nextObjectSerial = 0;
  // The probe slots (kMaxProbesInFlight) and the probes waiting for one.
  size_t probesInFlight = 0;
  size_t probesInFlightPeak = 0;
  std::deque<WaitingProbe> probesWaiting;
  BonjourProbeBudget probeBudget;
  bool probeWakePending = false;
  std::shared_ptr<ProbeResultMailbox> probeResults = std::make_shared<ProbeResultMailbox>();
  // While set, PublishDevicesChanged only notes that a publish is due.
  bool publishDeferred = false;
  bool publishDue = false;
};

}  // namespace ZolmarenScreen::Network
