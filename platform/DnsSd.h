#pragma once
// DNS-SD: publishing a service with its TXT record, browsing for services of a
// type, resolving them with a time-out, following their TXT record, and the
// interface-scoped queries (browse, resolve and a long-lived IPv6 address
// query with additions and removals).
//
// Every operation is called on the main queue and every callback arrives
// there, never from inside the call that started the operation. Destroying an
// object ends its callbacks at once, also from inside one of its own
// callbacks. A lost or missing DNS-SD service is reported as an error to every
// object that depends on it; a new object tries to reach the service again.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ZolmarenScreen::Platform {

// Error codes are the DNS-SD service's own values; 0 means success.
using DnsSdErrorCode = int32_t;
inline constexpr DnsSdErrorCode kDnsSdNoError = 0;

// The report of a failed publish, browse or resolution.
struct DnsSdError {
  DnsSdErrorCode code = 0;
  std::string message;
  // "{ DnsSdErrorCode = -26; DnsSdErrorMessage = "Daemon not running"; }"
  std::string ToString() const;
};

// One service instance. Reported types and domains end with a dot
// ("_x._tcp.", "local."); given ones may or may not.
struct DnsSdServiceName {
  std::string name;
  std::string type;
  std::string domain;
  bool operator==(const DnsSdServiceName&) const = default;
};

// A TXT record in the DNS-SD wire form: length-prefixed "key=value" strings.
using DnsSdTxtRecord = std::vector<uint8_t>;
using DnsSdTxtDictionary = std::map<std::string, std::vector<uint8_t>>;

// Writes the entries in the given order. Empty when an entry does not fit in
// one string (255 bytes) or a key is empty or holds "=".
DnsSdTxtRecord MakeDnsSdTxtRecord(const std::vector<std::pair<std::string, std::string>>& entries);

// Reads a TXT record into key -> value bytes: the first entry of a key wins, a
// key without "=" has an empty value. Empty data gives an empty dictionary;
// data whose lengths overrun it, or an entry with an empty key, gives none.
std::optional<DnsSdTxtDictionary> ParseDnsSdTxtRecord(const DnsSdTxtRecord& txt);

// A published service. Destroying it withdraws the service.
class DnsSdPublication {
 public:
  struct Handlers {
    std::function<void()> published;                   // registered under Name()
    std::function<void(const DnsSdError&)> failed;     // not published; the publication is over
  };
  virtual ~DnsSdPublication() = default;
  // The instance name: the requested one, or the alternative picked after a
  // name conflict on the network.
  virtual std::string Name() const = 0;
  virtual DnsSdServiceName Service() const = 0;
  virtual uint16_t Port() const = 0;
  // Replaces the TXT record without publishing the service again.
  virtual bool SetTxtRecord(const DnsSdTxtRecord& txt) = 0;
};

// A browse for the services of one type, one event per service name.
class DnsSdBrowser {
 public:
  struct Handlers {
    std::function<void()> willSearch;
    std::function<void(const DnsSdServiceName&, bool moreComing)> found;
    std::function<void(const DnsSdServiceName&, bool moreComing)> removed;
    std::function<void(const DnsSdError&)> failed;     // the search is over
  };
  virtual ~DnsSdBrowser() = default;
};

// A service to resolve: its host name, port, every IPv6 address of the host
// and its TXT record. Destroying it stops resolution and monitoring.
class DnsSdResolver {
 public:
  struct Handlers {
    std::function<void()> resolved;                         // read the accessors
    std::function<void(const DnsSdError&)> notResolved;
    std::function<void(const DnsSdTxtRecord&)> txtUpdated;  // while monitoring
  };
  virtual ~DnsSdResolver() = default;
  virtual const DnsSdServiceName& Service() const = 0;
  // Resolves for at most `timeout`: `resolved` for the first result and again
  // when more addresses arrive meanwhile; `notResolved` when nothing came.
  virtual void Resolve(std::chrono::duration<double> timeout) = 0;
  virtual void Stop() = 0;
  // Reports every later change of the TXT record until StopMonitoring.
  virtual void StartMonitoring() = 0;
  virtual void StopMonitoring() = 0;

  virtual std::string HostName() const = 0;  // empty before a result
  virtual uint16_t Port() const = 0;         // 0 before a result
  // Each entry holds the bytes of one socket address (sockaddr_in6 for IPv6;
  // link-local ones carry the interface as scope id).
  virtual std::vector<std::vector<uint8_t>> Addresses() const = 0;
  virtual DnsSdTxtRecord TxtRecord() const = 0;
};

// Interface-scoped queries: replies come per interface, with the add flag set
// for an addition and clear for a removal. Releasing the query ends them.
inline constexpr uint32_t kDnsSdFlagAdd = 0x2;
inline constexpr uint32_t kDnsSdAnyInterface = 0;

struct DnsSdBrowseReply {
  uint32_t flags = 0;
  uint32_t interfaceIndex = 0;
  DnsSdErrorCode error = 0;
  std::string serviceName;
  std::string regType;
  std::string replyDomain;
};

struct DnsSdResolveReply {
  uint32_t flags = 0;
  uint32_t interfaceIndex = 0;
  DnsSdErrorCode error = 0;
  std::string fullName;
  std::string hostTarget;
  uint16_t port = 0;  // host byte order
  DnsSdTxtRecord txtRecord;
};

struct DnsSdAddressReply {
  uint32_t flags = 0;
  uint32_t interfaceIndex = 0;
  DnsSdErrorCode error = 0;
  std::string hostName;
  std::optional<std::array<uint8_t, 16>> address;  // an IPv6 address
  uint32_t ttl = 0;
};

class DnsSdQuery {
 public:
  virtual ~DnsSdQuery() = default;
};

// The start of a query: an error code, or the query (never both). A failed
// start carries the service's own text for its error ("Daemon not running").
struct DnsSdQueryStart {
  DnsSdErrorCode error = kDnsSdNoError;
  std::unique_ptr<DnsSdQuery> query;
  std::string message;
};

class DnsSd {
 public:
  virtual ~DnsSd() = default;

  // `includesPeerToPeer` asks for peer-to-peer links as well where the
  // machine has them.
  virtual std::unique_ptr<DnsSdPublication> Publish(const DnsSdServiceName& service, uint16_t port,
                                                    const DnsSdTxtRecord& txt, bool includesPeerToPeer,
                                                    DnsSdPublication::Handlers handlers) = 0;
  virtual std::unique_ptr<DnsSdBrowser> Browse(const std::string& type, const std::string& domain,
                                               bool includesPeerToPeer, DnsSdBrowser::Handlers handlers) = 0;
  virtual std::unique_ptr<DnsSdResolver> MakeResolver(const DnsSdServiceName& service, bool includesPeerToPeer,
                                                      DnsSdResolver::Handlers handlers) = 0;

  virtual DnsSdQueryStart BrowseOnInterface(uint32_t interfaceIndex, const std::string& type,
                                            const std::string& domain,
                                            std::function<void(const DnsSdBrowseReply&)> reply) = 0;
  virtual DnsSdQueryStart ResolveOnInterface(uint32_t interfaceIndex, const DnsSdServiceName& service,
                                             std::function<void(const DnsSdResolveReply&)> reply) = 0;
  virtual DnsSdQueryStart QueryIPv6Addresses(uint32_t interfaceIndex, const std::string& hostName,
                                             std::function<void(const DnsSdAddressReply&)> reply) = 0;
};

// The machine's DNS-SD service (the Avahi daemon on Linux, reached over the
// system bus).
std::shared_ptr<DnsSd> MakeSystemDnsSd();

}  // namespace ZolmarenScreen::Platform
