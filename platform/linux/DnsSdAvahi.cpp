// DNS-SD over the Avahi daemon (avahi-client on the system bus, driven by the
// GLib default main context, which is the main queue).
//
// Every Avahi callback only copies its data into a task posted to the main
// queue; the task then finds its operation through a weak reference. So the
// owner's handlers never run inside Avahi's own dispatch, may free anything,
// and never run from inside the call that started an operation.

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-glib/glib-watch.h>
#include <glib.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "platform/DnsSd.h"
#include "platform/MainQueue.h"

namespace ZolmarenScreen::Platform {
namespace {

// What one operation follows at most, so that a flood of announcements on
// the link cannot grow it without limit: addresses of one resolved host,
// (service, interface) sightings of one browse, (address, interface)
// sightings of one address query. Beyond these, new ones are left out.
constexpr size_t kMaxResolvedAddresses = 32;
constexpr size_t kMaxBrowseSightings = 1024;
constexpr size_t kMaxAddressSightings = 64;

std::string WithoutTrailingDot(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string WithTrailingDot(const char* text) {
  std::string out = text != nullptr ? text : "";
  if (!out.empty() && out.back() != '.') out.push_back('.');
  return out;
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

DnsSdError ErrorFromCode(int code) { return DnsSdError{code, avahi_strerror(code)}; }

uint32_t InterfaceFromAvahi(AvahiIfIndex index) { return index < 0 ? 0 : static_cast<uint32_t>(index); }
AvahiIfIndex InterfaceToAvahi(uint32_t index) {
  return index == kDnsSdAnyInterface ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(index);
}

DnsSdTxtRecord TxtFromList(AvahiStringList* list) {
  const size_t size = avahi_string_list_serialize(list, nullptr, 0);
  DnsSdTxtRecord out(size);
  if (size > 0) avahi_string_list_serialize(list, out.data(), out.size());
  return out;
}

// Null for an empty record; false when the bytes are no TXT record.
bool ListFromTxt(const DnsSdTxtRecord& txt, AvahiStringList** list) {
  *list = nullptr;
  if (txt.empty()) return true;
  return avahi_string_list_parse(txt.data(), txt.size(), list) == 0;
}

struct ListHolder {
  AvahiStringList* list = nullptr;
  ~ListHolder() { avahi_string_list_free(list); }
};

// The GLib adapter that drives every client of this process.
struct PollHolder {
  AvahiGLibPoll* poll = avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT);
  ~PollHolder() { avahi_glib_poll_free(poll); }
  const AvahiPoll* Api() const { return avahi_glib_poll_get(poll); }
};

class Operation;

// One client connection to the daemon. When the daemon goes away the
// connection is lost for good: its operations report the error and later
// operations open a new connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<PollHolder> poll) : poll_(std::move(poll)) {}
  ~Connection() {
    if (client_ != nullptr) avahi_client_free(client_);
  }

  // The error code when the daemon cannot be reached.
  int Open() {
    int error = 0;
    client_ = avahi_client_new(poll_->Api(), static_cast<AvahiClientFlags>(0), &Connection::ClientCallback, this,
                               &error);
    if (client_ == nullptr) return error != 0 ? error : AVAHI_ERR_NO_DAEMON;
    state_ = avahi_client_get_state(client_);
    return 0;
  }

  AvahiClient* Client() const { return lost_ ? nullptr : client_; }
  AvahiClientState State() const { return state_; }
  bool Lost() const { return lost_; }
  // Finished operations leave an expired entry (which keeps their storage,
  // made with make_shared): passed over whenever the list has doubled, so a
  // long-lived connection holds at most twice its live operations.
  void Add(const std::shared_ptr<Operation>& operation) {
    if (operations_.size() >= pruneAt_) {
      std::erase_if(operations_, [](const std::weak_ptr<Operation>& weak) { return weak.expired(); });
      pruneAt_ = std::max<size_t>(kFirstPrune, operations_.size() * 2);
    }
    operations_.push_back(operation);
  }

 private:
  static void ClientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
  void HandleState(AvahiClientState state);
  void TearDown(int error);

  std::shared_ptr<PollHolder> poll_;
  AvahiClient* client_ = nullptr;
  AvahiClientState state_ = AVAHI_CLIENT_CONNECTING;
  bool lost_ = false;
  static constexpr size_t kFirstPrune = 64;
  std::vector<std::weak_ptr<Operation>> operations_;
  size_t pruneAt_ = kFirstPrune;
};

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  explicit Operation(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  virtual void ServerStateChanged(AvahiClientState) {}
  // The client is about to be freed, and every daemon object with it.
  virtual void Orphan() = 0;
  virtual void ReportLost(int error) = 0;
  // The owner let go: no callback from now on, daemon objects freed.
  virtual void Cancel() = 0;

 protected:
  AvahiClient* Client() const { return connection_ ? connection_->Client() : nullptr; }

  // Runs `work` on the main queue when this operation still exists then.
  template <typename Self, typename Work>
  void Post(Work work) {
    PostToMainQueue([weak = weak_from_this(), work = std::move(work)]() mutable {
      if (auto self = weak.lock()) work(static_cast<Self&>(*self));
    });
  }

  std::shared_ptr<Connection> connection_;
  bool cancelled_ = false;
};

void Connection::ClientCallback(AvahiClient*, AvahiClientState state, void* userdata) {
  auto* connection = static_cast<Connection*>(userdata);
  connection->state_ = state;
  if (state == AVAHI_CLIENT_FAILURE) {
    // Later operations must not use this client any more.
    connection->lost_ = true;
  }
  // Called from inside avahi_client_new too, before anybody holds the
  // connection: nothing depends on it yet then.
  if (connection->operations_.empty() && state != AVAHI_CLIENT_FAILURE) return;
  std::weak_ptr<Connection> weak = connection->weak_from_this();
  int error = state == AVAHI_CLIENT_FAILURE && connection->client_ != nullptr ? avahi_client_errno(connection->client_)
                                                                             : AVAHI_ERR_DISCONNECTED;
  if (error == 0) error = AVAHI_ERR_DISCONNECTED;
  PostToMainQueue([weak, state, error] {
    if (auto self = weak.lock()) {
      if (state == AVAHI_CLIENT_FAILURE) {
        self->TearDown(error);
      } else {
        self->HandleState(state);
      }
    }
  });
}

void Connection::HandleState(AvahiClientState state) {
  if (lost_) return;
  std::vector<std::shared_ptr<Operation>> live;
  for (auto& weak : operations_) {
    if (auto operation = weak.lock()) live.push_back(std::move(operation));
  }
  for (auto& operation : live) operation->ServerStateChanged(state);
}

void Connection::TearDown(int error) {
  if (client_ == nullptr) return;
  std::vector<std::shared_ptr<Operation>> live;
  for (auto& weak : operations_) {
    if (auto operation = weak.lock()) live.push_back(std::move(operation));
  }
  operations_.clear();
  for (auto& operation : live) operation->Orphan();
  avahi_client_free(client_);
  client_ = nullptr;
  for (auto& operation : live) operation->ReportLost(error);
}

// ---------------------------------------------------------------------------
// Publishing

class PublicationOperation final : public Operation {
 public:
  PublicationOperation(std::shared_ptr<Connection> connection, DnsSdServiceName service, uint16_t port,
                       DnsSdTxtRecord txt, DnsSdPublication::Handlers handlers)
      : Operation(std::move(connection)),
        service_(std::move(service)),
        port_(port),
        txt_(std::move(txt)),
        handlers_(std::move(handlers)) {}
  ~PublicationOperation() override { FreeGroup(); }

  void Begin(int openError) {
    if (Client() == nullptr) {
      const int error = openError != 0 ? openError : AVAHI_ERR_DISCONNECTED;
      Post<PublicationOperation>([error](PublicationOperation& self) { self.Fail(error); });
      return;
    }
    if (connection_->State() == AVAHI_CLIENT_S_RUNNING) {
      beginning_ = true;
      Register();
      beginning_ = false;
    }
  }

  std::string Name() const { return service_.name; }
  const DnsSdServiceName& Service() const { return service_; }
  uint16_t Port() const { return port_; }

  bool SetTxtRecord(const DnsSdTxtRecord& txt) {
    if (over_ || cancelled_) return false;
    ListHolder list;
    if (!ListFromTxt(txt, &list.list)) return false;
    txt_ = txt;
    if (group_ == nullptr || !added_) return true;  // written when the service registers
    return avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                       static_cast<AvahiPublishFlags>(0), service_.name.c_str(),
                                                       Type().c_str(), Domain().c_str(), list.list) == 0;
  }

  void ServerStateChanged(AvahiClientState state) override {
    if (over_ || cancelled_) return;
    if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
      // The host name is being (re)registered: the service follows once the
      // server runs again.
      if (group_ != nullptr) avahi_entry_group_reset(group_);
      added_ = false;
    } else if (state == AVAHI_CLIENT_S_RUNNING && !added_) {
      Register();
    }
  }

  void Orphan() override {
    group_ = nullptr;
    added_ = false;
  }

  void ReportLost(int error) override { Fail(error); }

  void Cancel() override {
    cancelled_ = true;
    handlers_ = {};
    FreeGroup();
  }

 private:
  std::string Type() const { return WithoutTrailingDot(service_.type); }
  std::string Domain() const { return WithoutTrailingDot(service_.domain); }

  static void GroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<PublicationOperation*>(userdata);
    const int error = state == AVAHI_ENTRY_GROUP_FAILURE ? avahi_client_errno(avahi_entry_group_get_client(group)) : 0;
    const uint64_t generation = self->generation_;
    self->Post<PublicationOperation>([state, error, generation](PublicationOperation& op) {
      if (op.generation_ == generation) op.HandleGroupState(state, error);
    });
  }

  void Register() {
    AvahiClient* client = Client();
    if (client == nullptr || over_ || cancelled_) return;
    if (group_ == nullptr) {
      ++generation_;
      group_ = avahi_entry_group_new(client, &PublicationOperation::GroupCallback, this);
      if (group_ == nullptr) {
        Fail(avahi_client_errno(client));
        return;
      }
    }
    ListHolder list;
    if (!ListFromTxt(txt_, &list.list)) {
      Fail(AVAHI_ERR_INVALID_RECORD);
      return;
    }
    // A name already taken by another client of the same daemon is a local
    // conflict: pick the next alternative name at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
      int result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        static_cast<AvahiPublishFlags>(0), service_.name.c_str(),
                                                        Type().c_str(), Domain().c_str(), nullptr, port_, list.list);
      if (result == AVAHI_ERR_COLLISION) {
        PickAlternativeName();
        avahi_entry_group_reset(group_);
        continue;
      }
      if (result == 0) result = avahi_entry_group_commit(group_);
      if (result < 0) {
        Fail(result);
        return;
      }
      added_ = true;
      return;
    }
    Fail(AVAHI_ERR_COLLISION);
  }

  void PickAlternativeName() {
    char* alternative = avahi_alternative_service_name(service_.name.c_str());
    if (alternative != nullptr) {
      service_.name = alternative;
      avahi_free(alternative);
    }
  }

  void HandleGroupState(AvahiEntryGroupState state, int error) {
    if (over_ || cancelled_) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        if (auto published = handlers_.published) published();
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host holds the name: publish under the next one, as the
        // DNS-SD service does by itself elsewhere.
        PickAlternativeName();
        if (group_ != nullptr) avahi_entry_group_reset(group_);
        added_ = false;
        Register();
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        Fail(error != 0 ? error : AVAHI_ERR_FAILURE);
        break;
      default:
        break;
    }
  }

  void Fail(int error) {
    if (over_ || cancelled_) return;
    over_ = true;
    FreeGroup();
    if (beginning_) {
      // Refused inside Publish itself: the owner hears of it from the main
      // queue, once it holds the publication.
      Post<PublicationOperation>([error](PublicationOperation& self) {
        if (self.cancelled_) return;
        if (auto failed = self.handlers_.failed) failed(ErrorFromCode(error));
      });
      return;
    }
    if (auto failed = handlers_.failed) failed(ErrorFromCode(error));
  }

  void FreeGroup() {
    if (group_ != nullptr && Client() != nullptr) avahi_entry_group_free(group_);
    group_ = nullptr;
    added_ = false;
  }

  DnsSdServiceName service_;
  uint16_t port_;
  DnsSdTxtRecord txt_;
  DnsSdPublication::Handlers handlers_;
  AvahiEntryGroup* group_ = nullptr;
  uint64_t generation_ = 0;
  bool added_ = false;
  bool over_ = false;
  bool beginning_ = false;  // inside Publish
};

class AvahiPublication final : public DnsSdPublication {
 public:
  explicit AvahiPublication(std::shared_ptr<PublicationOperation> operation) : operation_(std::move(operation)) {}
  ~AvahiPublication() override { operation_->Cancel(); }
  std::string Name() const override { return operation_->Name(); }
  DnsSdServiceName Service() const override { return operation_->Service(); }
  uint16_t Port() const override { return operation_->Port(); }
  bool SetTxtRecord(const DnsSdTxtRecord& txt) override { return operation_->SetTxtRecord(txt); }

 private:
  std::shared_ptr<PublicationOperation> operation_;
};

// ---------------------------------------------------------------------------
// Browsing: per-interface and per-protocol events folded into one per name.

class BrowseOperation final : public Operation {
 public:
  BrowseOperation(std::shared_ptr<Connection> connection, std::string type, std::string domain,
                  DnsSdBrowser::Handlers handlers)
      : Operation(std::move(connection)),
        type_(std::move(type)),
        domain_(std::move(domain)),
        handlers_(std::move(handlers)) {}
  ~BrowseOperation() override { FreeBrowser(); }

  void Begin(int openError) {
    AvahiClient* client = Client();
    int error = openError != 0 ? openError : AVAHI_ERR_DISCONNECTED;
    if (client != nullptr) {
      browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           WithoutTrailingDot(type_).c_str(), WithoutTrailingDot(domain_).c_str(),
                                           static_cast<AvahiLookupFlags>(0), &BrowseOperation::Callback, this);
      if (browser_ != nullptr) {
        Post<BrowseOperation>([](BrowseOperation& self) {
          if (self.over_ || self.cancelled_) return;
          if (auto willSearch = self.handlers_.willSearch) willSearch();
        });
        return;
      }
      error = avahi_client_errno(client);
    }
    Post<BrowseOperation>([error](BrowseOperation& self) { self.Fail(error); });
  }

  void Orphan() override { browser_ = nullptr; }
  void ReportLost(int error) override { Fail(error); }
  void Cancel() override {
    cancelled_ = true;
    handlers_ = {};
    FreeBrowser();
  }

 private:
  static void Callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<BrowseOperation*>(userdata);
    const int error =
        event == AVAHI_BROWSER_FAILURE ? avahi_client_errno(avahi_service_browser_get_client(browser)) : 0;
    DnsSdServiceName service{Text(name), WithTrailingDot(type), WithTrailingDot(domain)};
    self->Post<BrowseOperation>([=](BrowseOperation& op) { op.Handle(event, interface, protocol, service, error); });
  }

  void Handle(AvahiBrowserEvent event, AvahiIfIndex interface, AvahiProtocol protocol,
              const DnsSdServiceName& service, int error) {
    if (over_ || cancelled_) return;
    const auto key = std::make_pair(service.name, service.domain);
    if (event == AVAHI_BROWSER_NEW) {
      auto& sightings = sightings_[key];
      const bool first = sightings.empty();
      sightings.insert({interface, protocol});
      if (first) {
        if (auto found = handlers_.found) found(service, false);
      }
    } else if (event == AVAHI_BROWSER_REMOVE) {
      auto it = sightings_.find(key);
      if (it == sightings_.end()) return;
      it->second.erase({interface, protocol});
      if (it->second.empty()) {
        sightings_.erase(it);
        if (auto removed = handlers_.removed) removed(service, false);
      }
    } else if (event == AVAHI_BROWSER_FAILURE) {
      Fail(error != 0 ? error : AVAHI_ERR_FAILURE);
    }
  }

  void Fail(int error) {
    if (over_ || cancelled_) return;
    over_ = true;
    FreeBrowser();
    if (auto failed = handlers_.failed) failed(ErrorFromCode(error));
  }

  void FreeBrowser() {
    if (browser_ != nullptr && Client() != nullptr) avahi_service_browser_free(browser_);
    browser_ = nullptr;
  }

  std::string type_;
  std::string domain_;
  DnsSdBrowser::Handlers handlers_;
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<std::pair<std::string, std::string>, std::set<std::pair<AvahiIfIndex, AvahiProtocol>>> sightings_;
  bool over_ = false;
};

class AvahiBrowser final : public DnsSdBrowser {
 public:
  explicit AvahiBrowser(std::shared_ptr<BrowseOperation> operation) : operation_(std::move(operation)) {}
  ~AvahiBrowser() override { operation_->Cancel(); }

 private:
  std::shared_ptr<BrowseOperation> operation_;
};

// ---------------------------------------------------------------------------
// Resolving a service: the service record, then every AAAA record of its host
// on every interface, and on request its TXT record as it changes.

bool IsLinkLocal(const std::array<uint8_t, 16>& address) { return address[0] == 0xfe && (address[1] & 0xc0) == 0x80; }

class ResolveOperation final : public Operation {
 public:
  ResolveOperation(std::shared_ptr<Connection> connection, DnsSdServiceName service, DnsSdResolver::Handlers handlers)
      : Operation(std::move(connection)), service_(std::move(service)), handlers_(std::move(handlers)) {}
  ~ResolveOperation() override {
    FreeResolution();
    FreeMonitor();
  }

  const DnsSdServiceName& Service() const { return service_; }
  std::string HostName() const { return host_; }
  uint16_t Port() const { return port_; }
  DnsSdTxtRecord TxtRecord() const { return txt_; }

  std::vector<std::vector<uint8_t>> Addresses() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& [address, interface] : addresses_) {
      sockaddr_in6 socketAddress{};
      socketAddress.sin6_family = AF_INET6;
      socketAddress.sin6_port = htons(port_);
      std::memcpy(&socketAddress.sin6_addr, address.data(), address.size());
      socketAddress.sin6_scope_id = IsLinkLocal(address) ? interface : 0;
      const auto* bytes = reinterpret_cast<const uint8_t*>(&socketAddress);
      out.emplace_back(bytes, bytes + sizeof socketAddress);
    }
    return out;
  }

  void Resolve(std::chrono::duration<double> timeout) {
    if (cancelled_) return;
    FreeResolution();
    ++generation_;
    resolving_ = true;
    resolvedOnce_ = false;
    AvahiClient* client = Client();
    int error = AVAHI_ERR_DISCONNECTED;
    if (client != nullptr) {
      resolver_ = avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service_.name.c_str(),
                                             WithoutTrailingDot(service_.type).c_str(),
                                             WithoutTrailingDot(service_.domain).c_str(), AVAHI_PROTO_INET6,
                                             static_cast<AvahiLookupFlags>(0), &ResolveOperation::ServiceCallback, this);
      if (resolver_ != nullptr) {
        const uint64_t generation = generation_;
        const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(timeout, std::chrono::duration<double>(0)));
        PostToMainQueueAfter(delay, [weak = weak_from_this(), generation] {
          if (auto self = weak.lock()) static_cast<ResolveOperation&>(*self).TimedOut(generation);
        });
        return;
      }
      error = avahi_client_errno(client);
    }
    const uint64_t generation = generation_;
    Post<ResolveOperation>([error, generation](ResolveOperation& self) {
      if (self.generation_ == generation) self.FailResolution(error);
    });
  }

  void Stop() {
    FreeResolution();
    ++generation_;
  }

  void StartMonitoring() {
    AvahiClient* client = Client();
    if (cancelled_ || monitor_ != nullptr || client == nullptr) return;
    char fullName[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(fullName, sizeof fullName, service_.name.c_str(),
                                WithoutTrailingDot(service_.type).c_str(),
                                WithoutTrailingDot(service_.domain).c_str()) < 0) {
      return;
    }
    ++monitorGeneration_;
    monitor_ = avahi_record_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, fullName, AVAHI_DNS_CLASS_IN,
                                        AVAHI_DNS_TYPE_TXT, static_cast<AvahiLookupFlags>(0),
                                        &ResolveOperation::TxtCallback, this);
  }

  void StopMonitoring() { FreeMonitor(); }

  void Orphan() override {
    resolver_ = nullptr;
    addressBrowser_ = nullptr;
    monitor_ = nullptr;
  }

  void ReportLost(int error) override {
    ++generation_;
    ++monitorGeneration_;
    if (resolving_ && !resolvedOnce_) {
      FailResolution(error);
    } else {
      resolving_ = false;
    }
  }

  void Cancel() override {
    cancelled_ = true;
    handlers_ = {};
    FreeResolution();
    FreeMonitor();
  }

 private:
  static void ServiceCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                              AvahiResolverEvent event, const char*, const char*, const char*, const char* hostName,
                              const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                              AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<ResolveOperation*>(userdata);
    const uint64_t generation = self->generation_;
    if (event != AVAHI_RESOLVER_FOUND) {
      const int error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
      self->Post<ResolveOperation>([error, generation](ResolveOperation& op) {
        if (op.generation_ == generation && !op.resolvedOnce_) op.FailResolution(error != 0 ? error : AVAHI_ERR_FAILURE);
      });
      return;
    }
    std::optional<std::array<uint8_t, 16>> ipv6;
    if (address != nullptr && address->proto == AVAHI_PROTO_INET6) {
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), address->data.ipv6.address, bytes.size());
      ipv6 = bytes;
    }
    std::string host = Text(hostName);
    DnsSdTxtRecord record = TxtFromList(txt);
    const uint32_t index = InterfaceFromAvahi(interface);
    self->Post<ResolveOperation>([=](ResolveOperation& op) {
      if (op.generation_ == generation) op.HandleFound(host, port, record, ipv6, index);
    });
  }

  static void AddressCallback(AvahiRecordBrowser*, AvahiIfIndex interface, AvahiProtocol, AvahiBrowserEvent event,
                              const char*, uint16_t, uint16_t, const void* rdata, size_t size,
                              AvahiLookupResultFlags, void* userdata) {
    if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || rdata == nullptr || size != 16) return;
    auto* self = static_cast<ResolveOperation*>(userdata);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), rdata, bytes.size());
    const uint64_t generation = self->generation_;
    const uint32_t index = InterfaceFromAvahi(interface);
    self->Post<ResolveOperation>([=](ResolveOperation& op) {
      if (op.generation_ == generation) op.HandleAddress(event == AVAHI_BROWSER_NEW, bytes, index);
    });
  }

  static void TxtCallback(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*,
                          uint16_t, uint16_t, const void* rdata, size_t size, AvahiLookupResultFlags, void* userdata) {
    if (event != AVAHI_BROWSER_NEW || rdata == nullptr) return;
    auto* self = static_cast<ResolveOperation*>(userdata);
    const auto* bytes = static_cast<const uint8_t*>(rdata);
    DnsSdTxtRecord record(bytes, bytes + size);
    const uint64_t generation = self->monitorGeneration_;
    self->Post<ResolveOperation>([record = std::move(record), generation](ResolveOperation& op) {
      if (op.monitorGeneration_ == generation && op.monitor_ != nullptr) op.HandleTxt(record);
    });
  }

  void HandleFound(const std::string& host, uint16_t port, const DnsSdTxtRecord& txt,
                   const std::optional<std::array<uint8_t, 16>>& address, uint32_t interface) {
    if (cancelled_ || !resolving_) return;
    if (host != host_ || addressBrowser_ == nullptr) {
      if (addressBrowser_ != nullptr && Client() != nullptr) avahi_record_browser_free(addressBrowser_);
      addressBrowser_ = nullptr;
      addresses_.clear();
      if (AvahiClient* client = Client(); client != nullptr && !host.empty()) {
        addressBrowser_ = avahi_record_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, host.c_str(),
                                                   AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_AAAA,
                                                   static_cast<AvahiLookupFlags>(0), &ResolveOperation::AddressCallback,
                                                   this);
      }
    }
    host_ = host;
    port_ = port;
    txt_ = txt;
    if (address) AddAddress(*address, interface);
    resolvedOnce_ = true;
    if (auto resolved = handlers_.resolved) resolved();
  }

  void HandleAddress(bool added, const std::array<uint8_t, 16>& address, uint32_t interface) {
    if (cancelled_) return;
    if (!added) {
      std::erase(addresses_, std::make_pair(address, interface));
      return;
    }
    if (!AddAddress(address, interface) || !resolving_ || !resolvedOnce_) return;
    if (auto resolved = handlers_.resolved) resolved();
  }

  bool AddAddress(const std::array<uint8_t, 16>& address, uint32_t interface) {
    const auto entry = std::make_pair(address, interface);
    if (std::find(addresses_.begin(), addresses_.end(), entry) != addresses_.end()) return false;
    if (addresses_.size() >= kMaxResolvedAddresses) return false;
    addresses_.push_back(entry);
    return true;
  }

  void HandleTxt(const DnsSdTxtRecord& txt) {
    if (cancelled_ || txt == txt_) return;
    txt_ = txt;
    if (auto updated = handlers_.txtUpdated) updated(txt);
  }

  void TimedOut(uint64_t generation) {
    if (generation != generation_ || !resolving_) return;
    const bool resolved = resolvedOnce_;
    FreeResolution();
    ++generation_;
    if (!resolved) {
      if (auto notResolved = handlers_.notResolved) notResolved(ErrorFromCode(AVAHI_ERR_TIMEOUT));
    }
  }

  void FailResolution(int error) {
    if (cancelled_) return;
    FreeResolution();
    ++generation_;
    if (auto notResolved = handlers_.notResolved) notResolved(ErrorFromCode(error));
  }

  void FreeResolution() {
    const bool alive = Client() != nullptr;
    if (resolver_ != nullptr && alive) avahi_service_resolver_free(resolver_);
    if (addressBrowser_ != nullptr && alive) avahi_record_browser_free(addressBrowser_);
    resolver_ = nullptr;
    addressBrowser_ = nullptr;
    resolving_ = false;
  }

  void FreeMonitor() {
    if (monitor_ != nullptr && Client() != nullptr) avahi_record_browser_free(monitor_);
    monitor_ = nullptr;
    ++monitorGeneration_;
  }

  DnsSdServiceName service_;
  DnsSdResolver::Handlers handlers_;
  AvahiServiceResolver* resolver_ = nullptr;
  AvahiRecordBrowser* addressBrowser_ = nullptr;
  AvahiRecordBrowser* monitor_ = nullptr;
  uint64_t generation_ = 0;
  uint64_t monitorGeneration_ = 0;
  bool resolving_ = false;
  bool resolvedOnce_ = false;
  std::string host_;
  uint16_t port_ = 0;
  DnsSdTxtRecord txt_;
  std::vector<std::pair<std::array<uint8_t, 16>, uint32_t>> addresses_;
};

class AvahiResolver final : public DnsSdResolver {
 public:
  explicit AvahiResolver(std::shared_ptr<ResolveOperation> operation) : operation_(std::move(operation)) {}
  ~AvahiResolver() override { operation_->Cancel(); }
  const DnsSdServiceName& Service() const override { return operation_->Service(); }
  void Resolve(std::chrono::duration<double> timeout) override { operation_->Resolve(timeout); }
  void Stop() override { operation_->Stop(); }
  void StartMonitoring() override { operation_->StartMonitoring(); }
  void StopMonitoring() override { operation_->StopMonitoring(); }
  std::string HostName() const override { return operation_->HostName(); }
  uint16_t Port() const override { return operation_->Port(); }
  std::vector<std::vector<uint8_t>> Addresses() const override { return operation_->Addresses(); }
  DnsSdTxtRecord TxtRecord() const override { return operation_->TxtRecord(); }

 private:
  std::shared_ptr<ResolveOperation> operation_;
};

// ---------------------------------------------------------------------------
// Interface-scoped queries.

template <typename Reply>
class QueryOperation : public Operation {
 public:
  QueryOperation(std::shared_ptr<Connection> connection, std::function<void(const Reply&)> reply)
      : Operation(std::move(connection)), reply_(std::move(reply)) {}

  void ReportLost(int error) override {
    Reply reply;
    reply.error = error;
    Deliver(reply);
    reply_ = {};
  }

  void Cancel() override {
    cancelled_ = true;
    reply_ = {};
    Free();
  }

 protected:
  virtual void Free() = 0;

  void Deliver(const Reply& reply) {
    if (cancelled_) return;
    if (auto handler = reply_) handler(reply);
  }

  std::function<void(const Reply&)> reply_;
};

class ScopedBrowseOperation final : public QueryOperation<DnsSdBrowseReply> {
 public:
  using QueryOperation::QueryOperation;
  ~ScopedBrowseOperation() override { Free(); }

  int Begin(uint32_t interface, const std::string& type, const std::string& domain) {
    AvahiClient* client = Client();
    if (client == nullptr) return AVAHI_ERR_DISCONNECTED;
    browser_ = avahi_service_browser_new(client, InterfaceToAvahi(interface), AVAHI_PROTO_UNSPEC,
                                         WithoutTrailingDot(type).c_str(), WithoutTrailingDot(domain).c_str(),
                                         static_cast<AvahiLookupFlags>(0), &ScopedBrowseOperation::Callback, this);
    return browser_ != nullptr ? 0 : avahi_client_errno(client);
  }

  void Orphan() override { browser_ = nullptr; }

 private:
  void Free() override {
    if (browser_ != nullptr && Client() != nullptr) avahi_service_browser_free(browser_);
    browser_ = nullptr;
  }

  static void Callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* userdata) {
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE && event != AVAHI_BROWSER_FAILURE) return;
    auto* self = static_cast<ScopedBrowseOperation*>(userdata);
    DnsSdBrowseReply reply;
    reply.interfaceIndex = InterfaceFromAvahi(interface);
    if (event == AVAHI_BROWSER_FAILURE) {
      reply.error = avahi_client_errno(avahi_service_browser_get_client(browser));
      if (reply.error == 0) reply.error = AVAHI_ERR_FAILURE;
    } else {
      reply.flags = event == AVAHI_BROWSER_NEW ? kDnsSdFlagAdd : 0;
      reply.serviceName = Text(name);
      reply.regType = WithTrailingDot(type);
      reply.replyDomain = WithTrailingDot(domain);
    }
    self->Post<ScopedBrowseOperation>([reply, protocol](ScopedBrowseOperation& op) { op.Handle(reply, protocol); });
  }

  // One reply per service and interface, whichever protocols carry it.
  void Handle(const DnsSdBrowseReply& reply, AvahiProtocol protocol) {
    if (reply.error != 0) {
      Deliver(reply);
      return;
    }
    const auto key = std::make_tuple(reply.serviceName, reply.replyDomain, reply.interfaceIndex);
    if (!sightings_.contains(key) && ((reply.flags & kDnsSdFlagAdd) == 0 || sightings_.size() >= kMaxBrowseSightings)) {
      return;
    }
    auto& protocols = sightings_[key];
    if (reply.flags & kDnsSdFlagAdd) {
      const bool first = protocols.empty();
      protocols.insert(protocol);
      if (first) Deliver(reply);
    } else {
      if (protocols.erase(protocol) == 0) return;
      if (protocols.empty()) {
        sightings_.erase(key);
        Deliver(reply);
      }
    }
  }

  AvahiServiceBrowser* browser_ = nullptr;
  std::map<std::tuple<std::string, std::string, uint32_t>, std::set<AvahiProtocol>> sightings_;
};

class ScopedResolveOperation final : public QueryOperation<DnsSdResolveReply> {
 public:
  using QueryOperation::QueryOperation;
  ~ScopedResolveOperation() override { Free(); }

  int Begin(uint32_t interface, const DnsSdServiceName& service) {
    AvahiClient* client = Client();
    if (client == nullptr) return AVAHI_ERR_DISCONNECTED;
    resolver_ = avahi_service_resolver_new(client, InterfaceToAvahi(interface), AVAHI_PROTO_UNSPEC,
                                           service.name.c_str(), WithoutTrailingDot(service.type).c_str(),
                                           WithoutTrailingDot(service.domain).c_str(), AVAHI_PROTO_UNSPEC,
                                           AVAHI_LOOKUP_NO_ADDRESS, &ScopedResolveOperation::Callback, this);
    return resolver_ != nullptr ? 0 : avahi_client_errno(client);
  }

  void Orphan() override { resolver_ = nullptr; }

 private:
  void Free() override {
    if (resolver_ != nullptr && Client() != nullptr) avahi_service_resolver_free(resolver_);
    resolver_ = nullptr;
  }

  static void Callback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                       AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                       const char* hostName, const AvahiAddress*, uint16_t port, AvahiStringList* txt,
                       AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<ScopedResolveOperation*>(userdata);
    DnsSdResolveReply reply;
    reply.interfaceIndex = InterfaceFromAvahi(interface);
    if (event != AVAHI_RESOLVER_FOUND) {
      reply.error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
      if (reply.error == 0) reply.error = AVAHI_ERR_FAILURE;
    } else {
      char fullName[AVAHI_DOMAIN_NAME_MAX];
      if (avahi_service_name_join(fullName, sizeof fullName, name, type, domain) == 0) {
        reply.fullName = WithTrailingDot(fullName);
      }
      reply.hostTarget = WithTrailingDot(hostName);
      reply.port = port;
      reply.txtRecord = TxtFromList(txt);
    }
    self->Post<ScopedResolveOperation>([reply](ScopedResolveOperation& op) { op.Deliver(reply); });
  }

  AvahiServiceResolver* resolver_ = nullptr;
};

class AddressQueryOperation final : public QueryOperation<DnsSdAddressReply> {
 public:
  using QueryOperation::QueryOperation;
  ~AddressQueryOperation() override { Free(); }

  int Begin(uint32_t interface, const std::string& hostName) {
    AvahiClient* client = Client();
    if (client == nullptr) return AVAHI_ERR_DISCONNECTED;
    hostName_ = hostName;
    browser_ = avahi_record_browser_new(client, InterfaceToAvahi(interface), AVAHI_PROTO_UNSPEC,
                                        WithoutTrailingDot(hostName).c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_AAAA,
                                        static_cast<AvahiLookupFlags>(0), &AddressQueryOperation::Callback, this);
    return browser_ != nullptr ? 0 : avahi_client_errno(client);
  }

  void Orphan() override { browser_ = nullptr; }

 private:
  void Free() override {
    if (browser_ != nullptr && Client() != nullptr) avahi_record_browser_free(browser_);
    browser_ = nullptr;
  }

  static void Callback(AvahiRecordBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char*, uint16_t, uint16_t, const void* rdata, size_t size,
                       AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AddressQueryOperation*>(userdata);
    DnsSdAddressReply reply;
    reply.interfaceIndex = InterfaceFromAvahi(interface);
    reply.hostName = self->hostName_;
    if (event == AVAHI_BROWSER_FAILURE) {
      reply.error = avahi_client_errno(avahi_record_browser_get_client(browser));
      if (reply.error == 0) reply.error = AVAHI_ERR_FAILURE;
    } else if (event == AVAHI_BROWSER_NEW || event == AVAHI_BROWSER_REMOVE) {
      if (rdata == nullptr || size != 16) return;
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), rdata, bytes.size());
      reply.address = bytes;
      reply.flags = event == AVAHI_BROWSER_NEW ? kDnsSdFlagAdd : 0;
    } else {
      return;
    }
    self->Post<AddressQueryOperation>([reply, protocol](AddressQueryOperation& op) { op.Handle(reply, protocol); });
  }

  // One addition and one removal per address and interface, whichever
  // protocols carry the record.
  void Handle(const DnsSdAddressReply& reply, AvahiProtocol protocol) {
    if (reply.error != 0 || !reply.address) {
      Deliver(reply);
      return;
    }
    const auto key = std::make_pair(*reply.address, reply.interfaceIndex);
    if (!sightings_.contains(key) && ((reply.flags & kDnsSdFlagAdd) == 0 || sightings_.size() >= kMaxAddressSightings)) {
      return;
    }
    auto& protocols = sightings_[key];
    if (reply.flags & kDnsSdFlagAdd) {
      const bool first = protocols.empty();
      protocols.insert(protocol);
      if (first) Deliver(reply);
    } else {
      if (protocols.erase(protocol) == 0) return;
      if (protocols.empty()) {
        sightings_.erase(key);
        Deliver(reply);
      }
    }
  }

  std::string hostName_;
  AvahiRecordBrowser* browser_ = nullptr;
  std::map<std::pair<std::array<uint8_t, 16>, uint32_t>, std::set<AvahiProtocol>> sightings_;
};

template <typename Operation>
class AvahiQuery final : public DnsSdQuery {
 public:
  explicit AvahiQuery(std::shared_ptr<Operation> operation) : operation_(std::move(operation)) {}
  ~AvahiQuery() override { operation_->Cancel(); }

 private:
  std::shared_ptr<Operation> operation_;
};

// ---------------------------------------------------------------------------

class AvahiDnsSd final : public DnsSd {
 public:
  AvahiDnsSd() : poll_(std::make_shared<PollHolder>()) {}

  std::unique_ptr<DnsSdPublication> Publish(const DnsSdServiceName& service, uint16_t port,
                                            const DnsSdTxtRecord& txt, bool,
                                            DnsSdPublication::Handlers handlers) override {
    auto [connection, error] = GetConnection();
    auto operation = std::make_shared<PublicationOperation>(connection, service, port, txt, std::move(handlers));
    if (connection) connection->Add(operation);
    operation->Begin(error);
    return std::make_unique<AvahiPublication>(std::move(operation));
  }

  std::unique_ptr<DnsSdBrowser> Browse(const std::string& type, const std::string& domain, bool,
                                       DnsSdBrowser::Handlers handlers) override {
    auto [connection, error] = GetConnection();
    auto operation = std::make_shared<BrowseOperation>(connection, type, domain, std::move(handlers));
    if (connection) connection->Add(operation);
    operation->Begin(error);
    return std::make_unique<AvahiBrowser>(std::move(operation));
  }

  std::unique_ptr<DnsSdResolver> MakeResolver(const DnsSdServiceName& service, bool,
                                              DnsSdResolver::Handlers handlers) override {
    auto [connection, error] = GetConnection();
    auto operation = std::make_shared<ResolveOperation>(connection, service, std::move(handlers));
    if (connection) connection->Add(operation);
    return std::make_unique<AvahiResolver>(std::move(operation));
  }

  DnsSdQueryStart BrowseOnInterface(uint32_t interfaceIndex, const std::string& type, const std::string& domain,
                                    std::function<void(const DnsSdBrowseReply&)> reply) override {
    return StartQuery<ScopedBrowseOperation>(std::move(reply), interfaceIndex, type, domain);
  }

  DnsSdQueryStart ResolveOnInterface(uint32_t interfaceIndex, const DnsSdServiceName& service,
                                     std::function<void(const DnsSdResolveReply&)> reply) override {
    return StartQuery<ScopedResolveOperation>(std::move(reply), interfaceIndex, service);
  }

  DnsSdQueryStart QueryIPv6Addresses(uint32_t interfaceIndex, const std::string& hostName,
                                     std::function<void(const DnsSdAddressReply&)> reply) override {
    return StartQuery<AddressQueryOperation>(std::move(reply), interfaceIndex, hostName);
  }

 private:
  template <typename Op, typename Reply, typename... Args>
  DnsSdQueryStart StartQuery(std::function<void(const Reply&)> reply, Args&&... args) {
    auto [connection, error] = GetConnection();
    if (!connection) return DnsSdQueryStart{error, nullptr, avahi_strerror(error)};
    auto operation = std::make_shared<Op>(connection, std::move(reply));
    if (int result = operation->Begin(std::forward<Args>(args)...); result != 0) {
      operation->Cancel();
      return DnsSdQueryStart{result, nullptr, avahi_strerror(result)};
    }
    connection->Add(operation);
    return DnsSdQueryStart{kDnsSdNoError, std::make_unique<AvahiQuery<Op>>(std::move(operation))};
  }

  // The current connection, or a new one when there is none or it was lost.
  std::pair<std::shared_ptr<Connection>, int> GetConnection() {
    if (connection_ && !connection_->Lost()) return {connection_, 0};
    connection_.reset();
    auto connection = std::make_shared<Connection>(poll_);
    if (int error = connection->Open(); error != 0) return {nullptr, error};
    connection_ = connection;
    return {connection, 0};
  }

  std::shared_ptr<PollHolder> poll_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<DnsSd> MakeSystemDnsSd() { return std::make_shared<AvahiDnsSd>(); }

}  // namespace ZolmarenScreen::Platform
