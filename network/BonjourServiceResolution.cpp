// What browsing finds and what the DNS-SD objects report, turned into device
// table updates along two paths: the service resolver (every IPv6 address of
// the host, a second pass with a fresh resolver, TXT changes) and the
// interface-scoped queries (browse, resolve and address query per service
// and interface, with removals). Publish and browse failures schedule the
// error recovery.

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "log/ZolmarenLog.h"
#include "network/BonjourDiscoveryManagerImpl.h"
#include "network/MacNetworkUtility.h"

namespace ZolmarenScreen::Network {
namespace {

// Services found by browsing become device addresses here, along two paths that meet in
// UpdateBonjourDevice. On the first, a found service gets a resolver, its first answer starts a
// second one, and failures before any answer are retried with growing delays. On the second, each
// service and interface pair owns a resolution whose resolve query leads to an address query, and
// addresses are added or withdrawn one at a time. Serial numbers, the browse session and the alive
// flag turn away late callbacks and timers. Device updates can reach a listener that stops the
// manager, so the code copies what it still needs or looks it up again afterwards.
std::string InterfaceNameOf(uint32_t index) {
  if (index == 0) return {};
  char name[IF_NAMESIZE + 1] = {};
  return if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
}

// A record that cannot be parsed counts as an empty dictionary, so the caller goes on with the
// addresses instead of failing.
Platform::DnsSdTxtDictionary TxtDictionary(const Platform::DnsSdTxtRecord& data) {
  if (data.empty()) return {};
  return Platform::ParseDnsSdTxtRecord(data).value_or(Platform::DnsSdTxtDictionary{});
}

// The separator keeps name and index apart: without it, service "a1" on interface 2 and service
// "a" on interface 12 would both give "a12" and share one resolution.
std::string ScopedKey(const std::string& serviceName, uint32_t interfaceIndex) {
  return serviceName + '\x1f' + std::to_string(interfaceIndex);
}

std::chrono::nanoseconds Seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

long long Milliseconds(double seconds) { return std::llround(seconds * 1000); }

}  // namespace

// Builds the candidate list in the resolver's order, without duplicates and cut at
// kMaxEndpointsPerDevice. Addresses that cannot be used are skipped one by one and do not spoil
// the rest.
std::vector<BonjourDiscoveryEndpoint> EndpointsFromBonjourService(const Platform::DnsSdResolver& service) {
  std::vector<BonjourDiscoveryEndpoint> endpoints;
  for (const auto& bytes : service.Addresses()) {
    if (endpoints.size() >= kMaxEndpointsPerDevice) break;
    // The length is checked before the copy so that a short address is not read past its end.
    // Copying also avoids reading the structure through a byte buffer that may not be aligned for
    // it.
    if (bytes.size() < 16 || bytes.size() < sizeof(sockaddr_in6)) continue;
    sockaddr_in6 address{};
    std::memcpy(&address, bytes.data(), sizeof address);
    if (address.sin6_family != AF_INET6) continue;  // IPv4 is never used
    char host[1025] = {};
    char port[32] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      continue;
    }
    BonjourDiscoveryEndpoint endpoint;
    // For a link-local address, getnameinfo can write the scope behind the address, as in
    // fe80::1%en0. The scope is carried in scopeId and interfaceName instead, so that addresses
    // compare by themselves.
    endpoint.address = StripScope(host);
    // The service's own port wins; the one inside the socket address is used only when the service
    // gives none. If both are 0 the endpoint is dropped below.
    endpoint.port = service.Port() > 0 ? service.Port() : static_cast<uint16_t>(std::strtoul(port, nullptr, 10));
    endpoint.scopeId = address.sin6_scope_id;
    endpoint.interfaceName = InterfaceNameOf(address.sin6_scope_id);
    if (endpoint.port == 0 || endpoint.address.empty()) continue;
    if (std::any_of(endpoints.begin(), endpoints.end(), [&](const auto& e) { return SameEndpoint(e, endpoint); })) {
      continue;
    }
    endpoints.push_back(std::move(endpoint));
  }
  // The host name is a last resort, used when no IPv6 address survived. It carries no scope or
  // interface, since nothing here says on which link the name will resolve.
  if (endpoints.empty() && !service.HostName().empty() && service.Port() > 0) {
    endpoints.push_back({service.HostName(), service.Port(), 0, ""});
  }
  return endpoints;
}

// ---------------------------------------------------------------------------
// Publish and browse outcomes.

void BonjourDiscoveryManagerImpl::HandleServiceDidPublish(uint64_t serial) {
  // A publication that was replaced has another serial, so its late answers cannot reset the
  // recovery delay or report availability for the current one. The failure handler checks the
  // same.
  if (!publishedService || serial != publishedServiceSerial) return;
  const Platform::DnsSdServiceName service = publishedService->Service();
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour publish succeeded service=%@ type=%@ domain=%@ port=%ld",
              service.name, service.type, service.domain, static_cast<long>(publishedService->Port()));
  // The service is back: the next failure is retried after one second again.
  errorRecoveryDelay = 1.0;
  ReportServiceAvailability(true, "");
}

void BonjourDiscoveryManagerImpl::HandleServiceDidNotPublish(uint64_t serial, const Platform::DnsSdError& error) {
  if (!publishedService || serial != publishedServiceSerial) return;
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour publish failed service=%@ error=%@", publishedService->Name(),
              error.ToString());
  ReportServiceAvailability(false, error.message);
  ScheduleBonjourErrorRecovery("Bonjour publish error");
}

void BonjourDiscoveryManagerImpl::HandleBrowserWillSearch(uint64_t) {
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour browser will search");
}

void BonjourDiscoveryManagerImpl::HandleBrowserDidNotSearch(uint64_t serial, const Platform::DnsSdError& error) {
  // A report from a browser already replaced must not set off a recovery of the one now running.
  if (!browser || serial != browserSerial) return;
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour browser failed error=%@", error.ToString());
  ReportServiceAvailability(false, error.message);
  ScheduleBonjourErrorRecovery("Bonjour browser error");
}

// ---------------------------------------------------------------------------
// The resolver path.

void BonjourDiscoveryManagerImpl::HandleBrowserDidFindService(uint64_t, const Platform::DnsSdServiceName& service,
                                                              bool moreComing) {
  if (!running) return;
  if (publishedService && service.name == publishedService->Name()) {
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour ignore own service by name=%@", service.name);
    return;
  }
  // The limit holds only for new names. A name already in the table replaces its own entry, so
  // finding it again works even when the table is full.
  if (!resolvingServices.contains(service.name) && resolvingServices.size() >= kMaxResolvingServices) {
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour ignore service=%@ resolving limit=%zu", service.name,
                kMaxResolvingServices);
    return;
  }
  // The old resolver is stopped before a new one is made. Finding a service again therefore starts
  // it afresh, with a new serial, retry delay and pass count.
  DiscardResolvingService(service.name);
  BonjourNetService& entry = resolvingServices[service.name];
  // The serial must be set before the handlers are made, because they carry it and each event is
  // compared with the entry's current one.
  entry.serial = ++nextObjectSerial;
  entry.resolver = environment.dnsSd->MakeResolver(service, config.includesPeerToPeer,
                                                   delegate->ResolverHandlers(service.name, entry.serial));
  // Zero means that this service has not resolved yet, which is what makes
  // HandleServiceDidNotResolve retry rather than give up.
  resolvePasses[service.name] = 0;
  entry.resolver->Resolve(std::chrono::duration<double>(config.resolveTimeout));
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour found service=%@ type=%@ domain=%@ moreComing=%@", service.name,
              service.type, service.domain, moreComing);
}

// Takes the service off its device first, which may start a last probe, and only then ends the
// resolver. The device itself stays until its probes fail for long enough.
void BonjourDiscoveryManagerImpl::HandleBrowserDidRemoveService(uint64_t, const Platform::DnsSdServiceName& service,
                                                                bool moreComing) {
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour removed service=%@ type=%@ domain=%@ moreComing=%@", service.name,
              service.type, service.domain, moreComing);
  RemoveBonjourDeviceForService(service.name);
  DiscardResolvingService(service.name);
  // A later find starts the count again anyway; dropping it here keeps a
  // stream of short-lived names from piling up counters.
  resolvePasses.erase(service.name);
}

void BonjourDiscoveryManagerImpl::DiscardResolvingService(const std::string& name) {
  auto it = resolvingServices.find(name);
  if (it == resolvingServices.end()) return;
  it->second.resolver->StopMonitoring();
  it->second.resolver->Stop();
  resolvingServices.erase(it);
}

void BonjourDiscoveryManagerImpl::HandleServiceDidResolveAddress(const std::string& name, uint64_t serial) {
  auto it = resolvingServices.find(name);
  if (it == resolvingServices.end() || it->second.serial != serial) return;
  // The count tells first answers from later ones: the first raises it to 1 and starts the second
  // resolver, whose answer raises it to 2 and starts nothing more.
  const uint32_t passes = ++resolvePasses[name];
  // An answer ends the run of failures, so a later retry starts again from the shortest delay.
  it->second.retryDelay = kResolveRetryFirstDelay;
  const Platform::DnsSdResolver& resolver = *it->second.resolver;
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour resolved service=%@ host=%@ port=%ld addresses=%lu", name,
              resolver.HostName(), static_cast<long>(resolver.Port()),
              static_cast<unsigned long>(resolver.Addresses().size()));
  it->second.resolver->StartMonitoring();
  UpdateBonjourDeviceFromService(it->second, name, "resolve");
  // The update above may have reached a listener that stopped the manager, so the iterator is not
  // used again. StartAdditionalServiceResolve looks the entry up afresh by name and serial and
  // returns if it has changed.
  if (passes == 1) StartAdditionalServiceResolve(name, serial);
}

// Replaces the resolver after its first answer by a new one for the same service, which may bring
// further addresses. Those already found were handed to the device table before this call.
void BonjourDiscoveryManagerImpl::StartAdditionalServiceResolve(const std::string& name, uint64_t serial) {
  if (!running) return;
  auto it = resolvingServices.find(name);
  if (it == resolvingServices.end() || it->second.serial != serial) return;
  const Platform::DnsSdServiceName service = it->second.resolver->Service();
  it->second.resolver->StopMonitoring();
  // The old resolver goes with its replacement; its events end with it.
  it->second.serial = ++nextObjectSerial;
  it->second.resolver = environment.dnsSd->MakeResolver(service, config.includesPeerToPeer,
                                                        delegate->ResolverHandlers(name, it->second.serial));
  it->second.resolver->Resolve(std::chrono::duration<double>(config.resolveTimeout));
  if (auto mapped = serviceDeviceIds.find(name); mapped != serviceDeviceIds.end()) {
    if (auto device = devices.find(mapped->second); device != devices.end() && device->second.selectionPending) {
      // Gives the second pass time to answer before the selection settles, but never shortens the
      // window. With a resolve timeout of 5 seconds and 0.5 seconds left, the deadline moves to 2
      // seconds from now.
      device->second.selectionDeadline = std::max(device->second.selectionDeadline,
                                                  BonjourNow() + std::min(config.resolveTimeout, 2.0));
    }
  }
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour additional resolve requested service=%@ pass=2", name);
}

// What a failure means depends on the pass count. At 0 nothing was found yet and a retry is set;
// at 1 the second pass failed and the first answer's addresses are used; from 2 on nothing is left
// to do.
void BonjourDiscoveryManagerImpl::HandleServiceDidNotResolve(const std::string& name, uint64_t serial,
                                                             const Platform::DnsSdError& error) {
  auto it = resolvingServices.find(name);
  if (it == resolvingServices.end() || it->second.serial != serial) return;
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour resolve failed service=%@ error=%@", name, error.ToString());
  auto passes = resolvePasses.find(name);
  if (passes == resolvePasses.end() || passes->second == 0) {
    // Never resolved: one lost answer must not hide the device until it
    // announces itself again.
    ScheduleServiceResolveRetry(name, serial);
    return;
  }
  if (passes->second != 1) return;
  // The second pass counts as done, so a further failure of this resolver does not move the
  // deadline again.
  passes->second = 2;
  if (auto mapped = serviceDeviceIds.find(name); mapped != serviceDeviceIds.end()) {
    if (auto device = devices.find(mapped->second); device != devices.end() && device->second.selectionPending) {
      // This sets the deadline outright, so it can move forward: nobody waits for the second pass
      // any more. If 1.8 seconds were left and the settle delay is 0.3, the selection closes in
      // 0.3.
      device->second.selectionDeadline = BonjourNow() + config.endpointSettleDelay;
    }
  }
}

// Doubles the delay for the next time before waiting the present one. From a first delay of 1
// second the waits would be 1, 2, 4 and so on, up to kResolveRetryMaxDelay. The delay is kept in
// the entry and so outlives the resolver that RetryServiceResolve replaces.
void BonjourDiscoveryManagerImpl::ScheduleServiceResolveRetry(const std::string& name, uint64_t serial) {
  auto it = resolvingServices.find(name);
  if (!running || it == resolvingServices.end() || it->second.serial != serial) return;
  const double delay = it->second.retryDelay;
  it->second.retryDelay = std::min(delay * 2, kResolveRetryMaxDelay);
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour resolve retry scheduled service=%@ delayMs=%lld", name,
              Milliseconds(delay));
  // Name and serial are captured as copies, since the entry may be erased or renewed while the
  // timer waits; RetryServiceResolve checks both before it acts.
  environment.postToMainQueueAfter(Seconds(delay), [alive = aliveFlag, self = this, name, serial] {
    if (alive->load()) self->RetryServiceResolve(name, serial);
  });
}

void BonjourDiscoveryManagerImpl::RetryServiceResolve(const std::string& name, uint64_t serial) {
  // Gone from the browse, found again (a resolver of its own) or stopped meanwhile.
  auto it = resolvingServices.find(name);
  if (!running || it == resolvingServices.end() || it->second.serial != serial) return;
  const Platform::DnsSdServiceName service = it->second.resolver->Service();
  it->second.resolver->StopMonitoring();
  it->second.resolver->Stop();
  // A retry is a new resolver with a new serial, so an answer or failure of the stopped one can no
  // longer be taken for its own.
  it->second.serial = ++nextObjectSerial;
  it->second.resolver = environment.dnsSd->MakeResolver(service, config.includesPeerToPeer,
                                                        delegate->ResolverHandlers(name, it->second.serial));
  // Back to zero, so that the retry's first answer is again followed by a second pass and another
  // failure is again retried.
  resolvePasses[name] = 0;
  it->second.resolver->Resolve(std::chrono::duration<double>(config.resolveTimeout));
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour resolve retried service=%@", name);
}

void BonjourDiscoveryManagerImpl::HandleServiceDidUpdateTXTRecordData(const std::string& name, uint64_t serial,
                                                                      const Platform::DnsSdTxtRecord& data) {
  auto it = resolvingServices.find(name);
  if (it == resolvingServices.end() || it->second.serial != serial) return;
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour TXT received service=%@ bytes=%lu", name,
              static_cast<unsigned long>(data.size()));
  // The passed data serves only the log. The update reads the record from the resolver and
  // rebuilds the whole endpoint list, so a TXT change also picks up addresses that have come
  // since.
  UpdateBonjourDeviceFromService(it->second, name, "txt");
}

void BonjourDiscoveryManagerImpl::UpdateBonjourDeviceFromService(const BonjourNetService& service,
                                                                 const std::string& name, const std::string& reason) {
  if (!running || !service.resolver) return;
  const Platform::DnsSdResolver& resolver = *service.resolver;
  const Platform::DnsSdTxtDictionary txt = TxtDictionary(resolver.TxtRecord());
  const std::vector<BonjourDiscoveryEndpoint> endpoints = EndpointsFromBonjourService(resolver);
  // Without an address or a usable host name the device table is left as it is; an empty list must
  // not wipe out endpoints found earlier.
  if (endpoints.empty()) {
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] Bonjour service unresolved service=%@ reason=%@ host=%@ port=%ld "
        "addresses=%lu",
        name, reason, resolver.HostName(), static_cast<long>(resolver.Port()),
        static_cast<unsigned long>(resolver.Addresses().size()));
    return;
  }
  UpdateBonjourDevice(name, txt, endpoints, reason);
}

// Takes a service name off its device. The device leaves Bonjour only when no other service name
// maps to it; it is then kept and probed once more, and later failures decide whether it is
// erased.
void BonjourDiscoveryManagerImpl::RemoveBonjourDeviceForService(const std::string& name) {
  std::string deviceId;
  if (auto it = serviceDeviceIds.find(name); it != serviceDeviceIds.end()) {
    deviceId = it->second;
    // The mapping goes first, so the loop below finds only other services of the same device.
    serviceDeviceIds.erase(it);
  }
  std::vector<std::string> ids;
  if (!deviceId.empty()) {
    auto device = devices.find(deviceId);
    if (device == devices.end()) return;
    for (const auto& [otherName, otherId] : serviceDeviceIds) {
      if (otherId != deviceId) continue;
      ZolmarenLog(
          "[Zolmaren Screen][Discovery] Bonjour service removed but device still has another service id=%@ name=%@ "
          "service=%@",
          device->second.id, device->second.name, name);
      return;
    }
    ids.push_back(deviceId);
  } else {
    // A name without a mapping can still be the one a record was last filed under, so the records
    // themselves are searched.
    for (const auto& [id, record] : devices) {
      if (record.serviceName == name) ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    // The ids come from the table itself with nothing erased in between, so this lookup does not
    // create an empty record.
    DeviceRecord& record = devices[id];
    // From here on a probe that fails past the limit erases the device instead of only marking it
    // unreachable.
    record.onBonjour = false;
    // Both flags must be down for ProbeDeviceWithId to accept the device below. The raised
    // generations void the probe and the settling window that the flags stood for.
    record.probeInFlight = false;
    record.selectionPending = false;
    record.selectionDeadline = 0;
    ++record.probeGeneration;
    ++record.selectionGeneration;
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] Bonjour removed; retaining device for protocol probe id=%@ name=%@ service=%@ "
        "activeEndpoint=%@ candidates=%@",
        record.id, record.name, name, EndpointDescription(record.activeEndpoint),
        EndpointListDescription(record.endpoints));
  }
  for (const auto& id : ids) ProbeDeviceWithId(id, "Bonjour removed");
}

// ---------------------------------------------------------------------------
// The interface-scoped path.

void BonjourDiscoveryManagerImpl::StartScopedBonjourBrowse() {
  // Resolutions of the previous browse are dropped before the new one starts, which ends their
  // queries and keeps their keys from passing for services already known.
  scopedResolutions.clear();
  scopedBrowse.reset();
  Platform::DnsSdQueryStart start = environment.dnsSd->BrowseOnInterface(
      Platform::kDnsSdAnyInterface, kBonjourQueryType, kBonjourQueryDomain,
      [weak = std::weak_ptr(delegate), alive = aliveFlag, self = this](const Platform::DnsSdBrowseReply& reply) {
        // The query ends with the implementation; this guards the rest.
        if (alive->load() && !weak.expired()) self->HandleScopedBonjourBrowse(reply);
      });
  // A start counts as failed when it reports an error and also when it reports none but returns no
  // query, since there would be nothing to hold and no replies to wait for.
  if (start.error != Platform::kDnsSdNoError || !start.query) {
    ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware Bonjour browse failed error=%d",
                static_cast<int>(start.error));
    // The service's own words for what went wrong, as its other failures give them.
    ReportServiceAvailability(false, start.message.empty() ? "error " + std::to_string(start.error) : start.message);
    ScheduleBonjourErrorRecovery("interface-aware Bonjour browse error");
    return;
  }
  scopedBrowse = std::move(start.query);
  ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware Bonjour browse started");
}

// Handles one announcement or withdrawal on one interface. A service seen on two interfaces has
// two keys and two resolutions, so losing it on one leaves the addresses of the other in place.
void BonjourDiscoveryManagerImpl::HandleScopedBonjourBrowse(const Platform::DnsSdBrowseReply& reply) {
  if (reply.error != Platform::kDnsSdNoError) {
    ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware Bonjour browse error=%d", static_cast<int>(reply.error));
    ScheduleBonjourErrorRecovery("interface-aware Bonjour browse callback error");
    return;
  }
  if (!running || reply.serviceName.empty() || reply.regType.empty() || reply.replyDomain.empty()) return;
  const std::string key = ScopedKey(reply.serviceName, reply.interfaceIndex);

  if ((reply.flags & Platform::kDnsSdFlagAdd) == 0) {
    auto it = scopedResolutions.find(key);
    if (it == scopedResolutions.end()) return;
    const std::string deviceId = it->second->deviceId;
    // Id and endpoints are copied because each removal may publish, and a listener that stops the
    // manager could destroy the resolution in the middle of the loop.
    const std::vector<BonjourDiscoveryEndpoint> endpoints = it->second->endpoints;
    // This pointer serves only to tell the resolution from the others in EndpointHeldElsewhere. It
    // is compared and not followed, so it does no harm if the object is gone by then.
    const ScopedBonjourResolution* resolution = it->second.get();
    for (const auto& endpoint : endpoints) RemoveScopedBonjourEndpoint(deviceId, endpoint, resolution);
    // A listener may have stopped the manager meanwhile: look the key up again.
    scopedResolutions.erase(key);
    return;
  }

  if (reply.serviceName == BonjourServiceName(config.id)) return;
  if (auto existing = scopedResolutions.find(key); existing != scopedResolutions.end()) {
    // A new announcement of a service whose resolution failed resolves it
    // now, whatever retry was waiting.
    ScopedBonjourResolution& resolution = *existing->second;
    // An empty query means that the last resolve failed and a retry is waiting. While a resolve is
    // still running, a repeated announcement changes nothing.
    if (!resolution.resolveQuery) {
      // The raised serial makes the waiting timer return without effect, so that it does not start
      // a second resolve beside this one.
      ++resolution.retrySerial;
      resolution.retryDelay = kResolveRetryFirstDelay;
      if (!StartScopedResolve(resolution)) ScheduleScopedResolveRetry(resolution);
    }
    return;
  }
  if (scopedResolutions.size() >= kMaxScopedResolutions) {
    ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware Bonjour ignore service=%@ interface=%@ limit=%zu",
                reply.serviceName, InterfaceNameOf(reply.interfaceIndex), kMaxScopedResolutions);
    return;
  }
  auto resolution = std::make_unique<ScopedBonjourResolution>();
  // Owner and session must be filled in before the resolve starts, because its reply handler reads
  // both through the pointer to this object.
  resolution->owner = this;
  resolution->browseSession = browseSession;
  resolution->key = key;
  resolution->serviceName = reply.serviceName;
  resolution->regType = reply.regType;
  resolution->domain = reply.replyDomain;
  resolution->interfaceIndex = reply.interfaceIndex;
  if (!StartScopedResolve(*resolution)) return;
  // Moving the unique_ptr into the map does not move the object, so the raw pointer captured by
  // the running query stays valid. A resolve that could not start never gets here, and a later
  // announcement begins anew.
  scopedResolutions.emplace(key, std::move(resolution));
  ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware Bonjour found service=%s interface=%s index=%u",
              reply.serviceName, InterfaceNameOf(reply.interfaceIndex), reply.interfaceIndex);
}

bool BonjourDiscoveryManagerImpl::StartScopedResolve(ScopedBonjourResolution& resolution) {
  ScopedBonjourResolution* raw = &resolution;
  // The query belongs to the resolution and ends with it, so the pointer
  // outlives every reply.
  Platform::DnsSdQueryStart start = environment.dnsSd->ResolveOnInterface(
      resolution.interfaceIndex, {resolution.serviceName, resolution.regType, resolution.domain},
      [raw](const Platform::DnsSdResolveReply& resolveReply) {
        BonjourDiscoveryManagerImpl* owner = raw->owner;
        // Replies that arrive after a stop or for an earlier browse session are dropped before
        // they can touch the device table.
        if (owner == nullptr || !owner->running || raw->browseSession != owner->browseSession) return;
        owner->HandleScopedResolveReply(*raw, resolveReply);
      });
  if (start.error != Platform::kDnsSdNoError || !start.query) {
    ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware resolve start failed service=%s interface=%s error=%d",
                resolution.serviceName, InterfaceNameOf(resolution.interfaceIndex), static_cast<int>(start.error));
    return false;
  }
  // Holding the query also marks the resolution as resolving: the browse handler and the retry
  // timer both test it before they start another.
  resolution.resolveQuery = std::move(start.query);
  return true;
}

void BonjourDiscoveryManagerImpl::ScheduleScopedResolveRetry(ScopedBonjourResolution& resolution) {
  const double delay = resolution.retryDelay;
  resolution.retryDelay = std::min(delay * 2, kResolveRetryMaxDelay);
  // Each scheduled retry gets a number of its own, and the timer acts only if that number is still
  // current, so of several waiting timers at most the latest does anything.
  const uint64_t serial = ++resolution.retrySerial;
  ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware resolve retry scheduled service=%s interface=%s delayMs=%lld",
              resolution.serviceName, InterfaceNameOf(resolution.interfaceIndex), Milliseconds(delay));
  environment.postToMainQueueAfter(
      Seconds(delay), [alive = aliveFlag, self = this, key = resolution.key, serial, session = browseSession] {
        if (!alive->load() || !self->running || self->browseSession != session) return;
        // Removed by the browse, or resolving again after a new announcement.
        auto it = self->scopedResolutions.find(key);
        if (it == self->scopedResolutions.end() || it->second->retrySerial != serial || it->second->resolveQuery) {
          return;
        }
        ScopedBonjourResolution& resolution = *it->second;
        ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware resolve retried service=%s interface=%s",
                    resolution.serviceName, InterfaceNameOf(resolution.interfaceIndex));
        if (!self->StartScopedResolve(resolution)) self->ScheduleScopedResolveRetry(resolution);
      });
}

void BonjourDiscoveryManagerImpl::HandleScopedResolveReply(ScopedBonjourResolution& resolution,
                                                           const Platform::DnsSdResolveReply& reply) {
  if (reply.error != Platform::kDnsSdNoError || reply.hostTarget.empty()) {
    ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware resolve failed service=%s interface=%s error=%d",
                resolution.serviceName, InterfaceNameOf(reply.interfaceIndex), static_cast<int>(reply.error));
    // A failed resolve answers no more: it is asked again later, while the
    // browse still lists the service here. Addresses already followed stay.
    if (reply.error != Platform::kDnsSdNoError) {
      resolution.resolveQuery.reset();  // from inside its own reply: its replies end here
      ScheduleScopedResolveRetry(resolution);
    }
    return;
  }
  resolution.retryDelay = kResolveRetryFirstDelay;
  // The reply's interface replaces the one first asked for, while the key keeps the browse's
  // index, under which a later withdrawal looks the resolution up.
  resolution.interfaceIndex = reply.interfaceIndex;
  resolution.hostTarget = reply.hostTarget;
  resolution.port = reply.port;
  resolution.txtRecord = reply.txtRecord;
  // A resolve can answer more than once, for instance with a new host or port. The old address
  // query ends first, so its replies cannot mix with those of the new host.
  resolution.addressQuery.reset();
  ScopedBonjourResolution* raw = &resolution;
  // The query is owned by the resolution, as the resolve query is, so the raw pointer is valid as
  // long as replies come.
  Platform::DnsSdQueryStart start = environment.dnsSd->QueryIPv6Addresses(
      reply.interfaceIndex, reply.hostTarget, [raw](const Platform::DnsSdAddressReply& addressReply) {
        BonjourDiscoveryManagerImpl* owner = raw->owner;
        if (owner == nullptr || !owner->running || raw->browseSession != owner->browseSession) return;
        owner->HandleScopedAddressReply(*raw, addressReply);
      });
  if (start.error != Platform::kDnsSdNoError || !start.query) {
    ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware address query failed service=%s interface=%s error=%d",
                resolution.serviceName, InterfaceNameOf(reply.interfaceIndex), static_cast<int>(start.error));
    return;
  }
  resolution.addressQuery = std::move(start.query);
}

void BonjourDiscoveryManagerImpl::HandleScopedAddressReply(ScopedBonjourResolution& resolution,
                                                           const Platform::DnsSdAddressReply& reply) {
  if (reply.error != Platform::kDnsSdNoError) {
    ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware address error service=%s interface=%s error=%d",
                resolution.serviceName, InterfaceNameOf(reply.interfaceIndex), static_cast<int>(reply.error));
    // An error says nothing about addresses already received, so they stay with the resolution and
    // the device.
    return;
  }
  if (!reply.address) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, reply.address->data(), text, sizeof text) == nullptr) return;
  BonjourDiscoveryEndpoint endpoint{text, resolution.port, reply.interfaceIndex, InterfaceNameOf(reply.interfaceIndex)};
  // The name is empty for index 0 and for an interface that no longer exists, and port 0 cannot be
  // connected to; neither makes a usable candidate.
  if (endpoint.port == 0 || endpoint.interfaceName.empty()) return;

  if (reply.flags & Platform::kDnsSdFlagAdd) {
    auto& endpoints = resolution.endpoints;
    // An address already held is not added twice, yet the device update below still runs, so a
    // repeated announcement reaches the device table as well.
    if (std::none_of(endpoints.begin(), endpoints.end(), [&](const auto& e) { return SameEndpoint(e, endpoint); })) {
      if (endpoints.size() >= kMaxEndpointsPerDevice) {
        ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware address ignored service=%s interface=%s limit=%zu",
                    resolution.serviceName, endpoint.interfaceName, kMaxEndpointsPerDevice);
        return;
      }
      endpoints.push_back(endpoint);
    }
    const Platform::DnsSdTxtDictionary txt = TxtDictionary(resolution.txtRecord);
    // The id ties this resolution to its device: removals and EndpointHeldElsewhere go by it. It
    // is stored before the update, which may not leave the resolution alive.
    resolution.deviceId = StringFromTXTRecord(txt, "id");
    // The update may reach a listener that stops the manager: pass copies.
    const std::string serviceName = resolution.serviceName;
    const std::vector<BonjourDiscoveryEndpoint> all = endpoints;
    UpdateBonjourDevice(serviceName, txt, all, "interface-aware resolve");
    return;
  }
  // The resolution forgets the address first and the device second. The id is copied because the
  // removal may publish, and a listener could end the resolution while a reference to its id was
  // still in use.
  std::erase_if(resolution.endpoints, [&](const auto& e) { return SameEndpoint(e, endpoint); });
  const std::string deviceId = resolution.deviceId;
  RemoveScopedBonjourEndpoint(deviceId, endpoint, &resolution);
}

// Two services of one device can announce the same address, and withdrawing one must not take it
// from the other. The resolution that gives it up is left out, as its own list may still contain
// the address when the browse withdraws the service.
bool BonjourDiscoveryManagerImpl::EndpointHeldElsewhere(const std::string& deviceId,
                                                        const BonjourDiscoveryEndpoint& endpoint,
                                                        const ScopedBonjourResolution* from) const {
  for (const auto& [key, resolution] : scopedResolutions) {
    if (resolution.get() == from || resolution->deviceId != deviceId) continue;
    for (const auto& held : resolution->endpoints) {
      if (SameEndpoint(held, endpoint)) return true;
    }
  }
  return false;
}

void BonjourDiscoveryManagerImpl::RemoveScopedBonjourEndpoint(const std::string& deviceId,
                                                              const BonjourDiscoveryEndpoint& endpoint,
                                                              const ScopedBonjourResolution* from) {
  auto it = devices.find(deviceId);
  if (it == devices.end()) return;
  DeviceRecord& record = it->second;
  // Another service of the same device still announces this address here.
  if (EndpointHeldElsewhere(deviceId, endpoint, from)) {
    ZolmarenLog(
        "[Zolmaren Screen][Discovery] interface-aware endpoint kept; another service still announces it id=%@ "
        "endpoint=%@",
        deviceId, EndpointDescription(endpoint));
    return;
  }
  // endpointSeen runs parallel to endpoints, with one time for each. It is brought to the same
  // length first, with now for missing entries, so that both can be erased at the same index.
  record.endpointSeen.resize(record.endpoints.size(), BonjourNow());
  bool removed = false;
  // Runs from the back so that an erase does not shift entries still to be visited. In a list A,
  // B, A, removing A takes index 2, then index 0, and leaves B.
  for (size_t i = record.endpoints.size(); i-- > 0;) {
    if (!SameEndpoint(record.endpoints[i], endpoint)) continue;
    record.endpoints.erase(record.endpoints.begin() + static_cast<long>(i));
    record.endpointSeen.erase(record.endpointSeen.begin() + static_cast<long>(i));
    removed = true;
  }
  if (!removed) return;
  // With no address left there is nothing to select or probe, so the device stays in the table as
  // unreachable until new addresses come or it expires. A probe still running fails the endpoint
  // comparison in HandleDeviceProbeResult, which then only clears its flag.
  if (record.endpoints.empty()) {
    record.reachable = false;
    record.lastProbeSuccess = 0;
    ResetProbeSchedule(record);
    record.activeEndpoint = {};
    PublishDevicesChanged();
    return;
  }
  if (std::none_of(record.endpoints.begin(), record.endpoints.end(),
                   [&](const auto& e) { return SameEndpoint(e, record.activeEndpoint); })) {
    // An active endpoint that survived is kept; otherwise the first of the rest stands in until a
    // probe selects one.
    record.activeEndpoint = record.endpoints.front();
  }
  // The running or waiting probe covered the old list and is voided, and a new settling window
  // leads to a probe of what remains.
  record.probeInFlight = false;
  ++record.probeGeneration;
  ScheduleEndpointSelection(deviceId, "interface-aware endpoint removed");
  // Publishing comes last, since a listener may change the table and the record reference must not
  // be used after it.
  PublishDevicesChanged();
}

}  // namespace ZolmarenScreen::Network
