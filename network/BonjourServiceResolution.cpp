// What browsing finds and what the DNS-SD objects report: publish and browse
// outcomes (failures schedule the error recovery), found and removed
// services, and the interface-scoped browse.

#include "log/ZolmarenLog.h"
#include "network/BonjourDiscoveryManagerImpl.h"

namespace ZolmarenScreen::Network {

void BonjourDiscoveryManagerImpl::HandleServiceDidPublish(uint64_t serial) {
  if (!publishedService || serial != publishedServiceSerial) return;
  const Platform::DnsSdServiceName service = publishedService->Service();
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour publish succeeded service=%@ type=%@ domain=%@ port=%ld",
              service.name, service.type, service.domain, static_cast<long>(publishedService->Port()));
  // The service is back: the next failure is retried after one second again.
  errorRecoveryDelay = 1.0;
}

void BonjourDiscoveryManagerImpl::HandleServiceDidNotPublish(uint64_t serial, const Platform::DnsSdError& error) {
  if (!publishedService || serial != publishedServiceSerial) return;
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour publish failed service=%@ error=%@", publishedService->Name(),
              error.ToString());
  ScheduleBonjourErrorRecovery("Bonjour publish error");
}

void BonjourDiscoveryManagerImpl::HandleBrowserWillSearch(uint64_t) {
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour browser will search");
}

void BonjourDiscoveryManagerImpl::HandleBrowserDidNotSearch(uint64_t serial, const Platform::DnsSdError& error) {
  if (!browser || serial != browserSerial) return;
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour browser failed error=%@", error.ToString());
  ScheduleBonjourErrorRecovery("Bonjour browser error");
}

void BonjourDiscoveryManagerImpl::HandleBrowserDidFindService(uint64_t, const Platform::DnsSdServiceName& service,
                                                              bool moreComing) {
  if (!running) return;
  if (publishedService && service.name == publishedService->Name()) {
    ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour ignore own service by name=%@", service.name);
    return;
  }
  DiscardResolvingService(service.name);
  BonjourNetService& entry = resolvingServices[service.name];
  entry.serial = ++nextObjectSerial;
  entry.resolver = environment.dnsSd->MakeResolver(service, config.includesPeerToPeer,
                                                   delegate->ResolverHandlers(service.name, entry.serial));
  resolvePasses[service.name] = 0;
  entry.resolver->Resolve(std::chrono::duration<double>(config.resolveTimeout));
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour found service=%@ type=%@ domain=%@ moreComing=%@", service.name,
              service.type, service.domain, moreComing);
}

void BonjourDiscoveryManagerImpl::HandleBrowserDidRemoveService(uint64_t, const Platform::DnsSdServiceName& service,
                                                                bool moreComing) {
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour removed service=%@ type=%@ domain=%@ moreComing=%@", service.name,
              service.type, service.domain, moreComing);
  // The device it announced stays in the table until its probe fails; that
  // hand-over joins with the device table.
  DiscardResolvingService(service.name);
}

void BonjourDiscoveryManagerImpl::DiscardResolvingService(const std::string& name) {
  auto it = resolvingServices.find(name);
  if (it == resolvingServices.end()) return;
  it->second.resolver->StopMonitoring();
  it->second.resolver->Stop();
  resolvingServices.erase(it);
}

// Resolution results reach the device table through UpdateBonjourDevice; the
// resolution passes and TXT monitoring are not wired to it yet.
void BonjourDiscoveryManagerImpl::HandleServiceDidResolveAddress(const std::string&, uint64_t) {}

void BonjourDiscoveryManagerImpl::HandleServiceDidNotResolve(const std::string& name, uint64_t,
                                                             const Platform::DnsSdError& error) {
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour resolve failed service=%@ error=%@", name, error.ToString());
}

void BonjourDiscoveryManagerImpl::HandleServiceDidUpdateTXTRecordData(const std::string& name, uint64_t,
                                                                      const Platform::DnsSdTxtRecord& data) {
  ZolmarenLog("[Zolmaren Screen][Discovery] Bonjour TXT received service=%@ bytes=%lu", name,
              static_cast<unsigned long>(data.size()));
}

void BonjourDiscoveryManagerImpl::StartScopedBonjourBrowse() {
  scopedResolutions.clear();
  scopedBrowse.reset();
  Platform::DnsSdQueryStart start = environment.dnsSd->BrowseOnInterface(
      Platform::kDnsSdAnyInterface, kBonjourQueryType, kBonjourQueryDomain,
      [weak = std::weak_ptr(delegate), alive = aliveFlag, self = this](const Platform::DnsSdBrowseReply& reply) {
        // The query ends with the implementation; this guards the rest.
        if (alive->load() && !weak.expired()) self->HandleScopedBonjourBrowse(reply);
      });
  if (start.error != Platform::kDnsSdNoError || !start.query) {
    ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware Bonjour browse failed error=%d",
                static_cast<int>(start.error));
    ScheduleBonjourErrorRecovery("interface-aware Bonjour browse error");
    return;
  }
  scopedBrowse = std::move(start.query);
  ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware Bonjour browse started");
}

void BonjourDiscoveryManagerImpl::HandleScopedBonjourBrowse(const Platform::DnsSdBrowseReply& reply) {
  if (reply.error != Platform::kDnsSdNoError) {
    ZolmarenLog("[Zolmaren Screen][Discovery] interface-aware Bonjour browse error=%d", static_cast<int>(reply.error));
    ScheduleBonjourErrorRecovery("interface-aware Bonjour browse callback error");
    return;
  }
  if (!running || reply.serviceName.empty() || reply.regType.empty() || reply.replyDomain.empty()) return;
  // Scoped resolutions of each (service, interface) start here once the
  // interface-aware resolve path is in.
}

}  // namespace ZolmarenScreen::Network
