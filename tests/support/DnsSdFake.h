#pragma once
// An in-memory DNS-SD service for unit tests of the code above the DNS-SD
// layer. It records what was published and started, and lets a test deliver
// events, replies and failures; like the real one it delivers every callback
// through the main queue (pump it), never from inside the starting call.

#include <memory>
#include <string>
#include <vector>

#include "platform/DnsSd.h"

namespace ZolmarenScreen::Testing {

class FakeDnsSd final : public Platform::DnsSd {
 public:
  // The code a start fails with while the service is unavailable, and the
  // error a lost service reports.
  static constexpr Platform::DnsSdErrorCode kServiceNotRunning = -65563;

  struct PublishedService {
    Platform::DnsSdServiceName service;
    uint16_t port = 0;
    Platform::DnsSdTxtRecord txt;
    bool includesPeerToPeer = false;
    int txtUpdates = 0;
  };
  struct ResolverState {
    Platform::DnsSdServiceName service;
    int resolveCount = 0;
    double lastTimeout = 0;
    bool monitoring = false;
    bool stopped = false;
  };

  FakeDnsSd();
  ~FakeDnsSd() override;

  // While unavailable every start fails: publications, browsers and
  // resolutions report the error later, queries return it at once.
  void SetAvailable(bool available);
  // The service goes away: every live object reports kServiceNotRunning and
  // is over. Implies SetAvailable(false).
  void DropService();
  // The next interface-scoped browse start returns this error, with the text
  // "Scripted failure <error>".
  void FailNextScopedBrowseStart(Platform::DnsSdErrorCode error);

  // Live objects and counts of starts since construction.
  std::vector<PublishedService> Publications() const;
  int PublishCount() const;
  int BrowseCount() const;
  int ScopedBrowseCount() const;
  int LiveBrowsers() const;
  int LiveScopedBrowses() const;
  std::vector<ResolverState> Resolvers() const;  // live ones
  int LiveScopedResolves() const;
  int LiveAddressQueries() const;

  // Events delivered to the live objects through the main queue.
  void ConfirmPublications();
  void RenamePublications(const std::string& newName);  // a conflict resolved under a new name
  void FailPublications(const Platform::DnsSdError& error);
  void FailBrowsers(const Platform::DnsSdError& error);
  void FindService(const Platform::DnsSdServiceName& service, bool moreComing = false);
  void RemoveService(const Platform::DnsSdServiceName& service, bool moreComing = false);
  void ReplyToScopedBrowses(const Platform::DnsSdBrowseReply& reply);
  // Resolvers of that service name: result, failure, TXT change.
  void ResolveService(const std::string& name, const std::string& host, uint16_t port,
                      std::vector<std::vector<uint8_t>> addresses, const Platform::DnsSdTxtRecord& txt);
  void FailResolve(const std::string& name, const Platform::DnsSdError& error);
  void ChangeTxt(const std::string& name, const Platform::DnsSdTxtRecord& txt);
  void ReplyToScopedResolves(const std::string& name, const Platform::DnsSdResolveReply& reply);
  void ReplyToAddressQueries(const std::string& hostName, const Platform::DnsSdAddressReply& reply);

  // Platform::DnsSd
  std::unique_ptr<Platform::DnsSdPublication> Publish(const Platform::DnsSdServiceName& service, uint16_t port,
                                                      const Platform::DnsSdTxtRecord& txt, bool includesPeerToPeer,
                                                      Platform::DnsSdPublication::Handlers handlers) override;
  std::unique_ptr<Platform::DnsSdBrowser> Browse(const std::string& type, const std::string& domain,
                                                 bool includesPeerToPeer,
                                                 Platform::DnsSdBrowser::Handlers handlers) override;
  std::unique_ptr<Platform::DnsSdResolver> MakeResolver(const Platform::DnsSdServiceName& service,
                                                        bool includesPeerToPeer,
                                                        Platform::DnsSdResolver::Handlers handlers) override;
  Platform::DnsSdQueryStart BrowseOnInterface(uint32_t interfaceIndex, const std::string& type,
                                              const std::string& domain,
                                              std::function<void(const Platform::DnsSdBrowseReply&)> reply) override;
  Platform::DnsSdQueryStart ResolveOnInterface(uint32_t interfaceIndex, const Platform::DnsSdServiceName& service,
                                               std::function<void(const Platform::DnsSdResolveReply&)> reply) override;
  Platform::DnsSdQueryStart QueryIPv6Addresses(uint32_t interfaceIndex, const std::string& hostName,
                                               std::function<void(const Platform::DnsSdAddressReply&)> reply) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ZolmarenScreen::Testing
