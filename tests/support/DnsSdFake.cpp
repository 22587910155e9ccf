/*
 * Scripts DNS-SD behaviour for tests by keeping a shared entry for the publications, browsers,
 * resolvers and queries it starts. The object handed to the caller and a list in the shared state
 * both hold the entry, so a scripted event finds it through the list and the caller sees the
 * outcome through its object. Events are posted to the main queue and run only if the entry is
 * still live by then. Destroying the caller's object clears that flag, and the next walk over the
 * list drops the entry. Nothing is locked, so starts, scripted events and pumping belong on one
 * thread.
 */
#include "tests/support/DnsSdFake.h"

#include <algorithm>

#include "platform/MainQueue.h"

namespace ZolmarenScreen::Testing {

using Platform::DnsSdAddressReply;
using Platform::DnsSdBrowseReply;
using Platform::DnsSdError;
using Platform::DnsSdErrorCode;
using Platform::DnsSdQueryStart;
using Platform::DnsSdResolveReply;
using Platform::DnsSdServiceName;
using Platform::DnsSdTxtRecord;

namespace {

DnsSdError NotRunning() { return DnsSdError{FakeDnsSd::kServiceNotRunning, "Service not running"}; }

struct PublicationEntry {
  FakeDnsSd::PublishedService published;
  Platform::DnsSdPublication::Handlers handlers;
  // Cleared when the publication fails or its object is destroyed; from then on queued events are
  // dropped and SetTxtRecord returns false.
  bool live = true;
};
// The browse arguments are not kept, so a found or removed service goes to every live browser,
// whatever type it asked for.
struct BrowserEntry {
  Platform::DnsSdBrowser::Handlers handlers;
  bool live = true;
};
struct ResolverEntry {
  FakeDnsSd::ResolverState state;
  Platform::DnsSdResolver::Handlers handlers;
  bool live = true;
  // True from Resolve() until Stop() or a failure. A success leaves it set, so further
  // ResolveService calls reach the same resolver as updates.
  bool resolving = false;
  std::string host;
  uint16_t port = 0;
  std::vector<std::vector<uint8_t>> addresses;
  DnsSdTxtRecord txt;
};
template <typename Reply>
struct QueryEntry {
  std::string key;  // service or host name
  std::function<void(const Reply&)> reply;
  bool live = true;
};

// Runs `work` on the main queue while the entry is still live.
template <typename Entry, typename Work>
void Deliver(const std::shared_ptr<Entry>& entry, Work work) {
  // The lists own the entries too, so a successful lock does not prove that the caller still has
  // its object; the flag does. Both are tested when the work runs, so an object destroyed after
  // posting gets no callback. The locked pointer keeps the entry alive if a handler destroys its
  // own object.
  Platform::PostToMainQueue([weak = std::weak_ptr<Entry>(entry), work = std::move(work)] {
    if (auto e = weak.lock(); e && e->live) work(*e);
  });
}

// Prunes dead entries from the given list itself, then returns a copy that keeps the rest alive
// through the caller's loop. With three entries, one of them dead, the list shrinks to two and two
// are returned.
template <typename Entry>
std::vector<std::shared_ptr<Entry>> Live(std::vector<std::shared_ptr<Entry>>& entries) {
  std::erase_if(entries, [](const auto& e) { return !e->live; });
  return entries;
}

}  // namespace

// Held by shared pointer so that resolvers can watch it weakly. The const methods of FakeDnsSd can
// still prune the lists, since constness stops at the pointer.
struct FakeDnsSd::State {
  bool available = true;
  // Zero means no scripted failure is waiting.
  DnsSdErrorCode nextScopedBrowseError = 0;
  // The counts include starts that fail and never go down; the live numbers come from the lists.
  int publishCount = 0;
  int browseCount = 0;
  int scopedBrowseCount = 0;
  std::vector<std::shared_ptr<PublicationEntry>> publications;
  std::vector<std::shared_ptr<BrowserEntry>> browsers;
  std::vector<std::shared_ptr<ResolverEntry>> resolvers;
  std::vector<std::shared_ptr<QueryEntry<DnsSdBrowseReply>>> scopedBrowses;
  std::vector<std::shared_ptr<QueryEntry<DnsSdResolveReply>>> scopedResolves;
  std::vector<std::shared_ptr<QueryEntry<DnsSdAddressReply>>> addressQueries;
};

namespace {

class FakePublication final : public Platform::DnsSdPublication {
 public:
  explicit FakePublication(std::shared_ptr<PublicationEntry> entry) : entry_(std::move(entry)) {}
  ~FakePublication() override { entry_->live = false; }
  std::string Name() const override { return entry_->published.service.name; }
  DnsSdServiceName Service() const override { return entry_->published.service; }
  uint16_t Port() const override { return entry_->published.port; }
  bool SetTxtRecord(const DnsSdTxtRecord& txt) override {
    if (!entry_->live) return false;
    entry_->published.txt = txt;
    ++entry_->published.txtUpdates;
    return true;
  }

 private:
  std::shared_ptr<PublicationEntry> entry_;
};

class FakeBrowser final : public Platform::DnsSdBrowser {
 public:
  explicit FakeBrowser(std::shared_ptr<BrowserEntry> entry) : entry_(std::move(entry)) {}
  ~FakeBrowser() override { entry_->live = false; }

 private:
  std::shared_ptr<BrowserEntry> entry_;
};

// May outlive the FakeDnsSd, so it holds the owner weakly and treats a vanished one like an
// unavailable service.
class FakeResolver final : public Platform::DnsSdResolver {
 public:
  FakeResolver(std::shared_ptr<ResolverEntry> entry, std::weak_ptr<FakeDnsSd::State> owner)
      : entry_(std::move(entry)), owner_(std::move(owner)) {}
  ~FakeResolver() override { entry_->live = false; }
  const DnsSdServiceName& Service() const override { return entry_->state.service; }
  // May be called again, also after Stop(). The timeout is only recorded and no timer runs: with
  // the service available, the resolver waits until the test calls ResolveService, FailResolve or
  // DropService.
  void Resolve(std::chrono::duration<double> timeout) override {
    ++entry_->state.resolveCount;
    entry_->state.lastTimeout = timeout.count();
    entry_->state.stopped = false;
    entry_->resolving = true;
    auto owner = owner_.lock();
    if (!owner || !owner->available) {
      Deliver(entry_, [](ResolverEntry& e) {
        e.resolving = false;
        if (auto h = e.handlers.notResolved) h(NotRunning());
      });
    }
  }
  // The entry stays live because Resolve() may follow. Clearing `resolving` is what makes a
  // ResolveService or FailResolve already in the queue come to nothing.
  void Stop() override {
    entry_->state.stopped = true;
    entry_->resolving = false;
  }
  void StartMonitoring() override { entry_->state.monitoring = true; }
  void StopMonitoring() override { entry_->state.monitoring = false; }
  std::string HostName() const override { return entry_->host; }
  uint16_t Port() const override { return entry_->port; }
  std::vector<std::vector<uint8_t>> Addresses() const override { return entry_->addresses; }
  DnsSdTxtRecord TxtRecord() const override { return entry_->txt; }

 private:
  std::shared_ptr<ResolverEntry> entry_;
  std::weak_ptr<FakeDnsSd::State> owner_;
};

template <typename Reply>
class FakeQuery final : public Platform::DnsSdQuery {
 public:
  explicit FakeQuery(std::shared_ptr<QueryEntry<Reply>> entry) : entry_(std::move(entry)) {}
  ~FakeQuery() override { entry_->live = false; }

 private:
  std::shared_ptr<QueryEntry<Reply>> entry_;
};

// Common start of the three interface-scoped queries. A failure comes back at once with no query
// object and no entry, unlike Publish and Browse, which return an object and fail later.
template <typename Reply>
DnsSdQueryStart StartQuery(FakeDnsSd::State& state, std::vector<std::shared_ptr<QueryEntry<Reply>>>& list,
                           std::string key, std::function<void(const Reply&)> reply) {
  if (!state.available) return DnsSdQueryStart{FakeDnsSd::kServiceNotRunning, nullptr, NotRunning().message};
  auto entry = std::make_shared<QueryEntry<Reply>>();
  entry->key = std::move(key);
  entry->reply = std::move(reply);
  // The list takes its copy before the move below empties `entry`.
  list.push_back(entry);
  return DnsSdQueryStart{0, std::make_unique<FakeQuery<Reply>>(std::move(entry))};
}

// A null key addresses every live query in the list, any other key only exact matches. The key is
// read during this call only, while the reply is copied into the posted work. A reply does not end
// the query, which can get more until its object is destroyed.
template <typename Reply>
void ReplyTo(std::vector<std::shared_ptr<QueryEntry<Reply>>>& list, const std::string* key, const Reply& reply) {
  for (auto& entry : Live(list)) {
    if (key != nullptr && entry->key != *key) continue;
    Deliver(entry, [reply](QueryEntry<Reply>& e) {
      if (auto h = e.reply) h(reply);
    });
  }
}

}  // namespace

FakeDnsSd::FakeDnsSd() : state_(std::make_shared<State>()) {}
FakeDnsSd::~FakeDnsSd() = default;

// Affects later starts and Resolve() calls only; unlike with DropService, objects already live
// hear nothing.
void FakeDnsSd::SetAvailable(bool available) { state_->available = available; }

// Publications and browsers count as live until their failure is delivered. Handlers run after
// `available` is cleared, so a restart from inside one fails too, unless the test has made the
// service available again.
void FakeDnsSd::DropService() {
  state_->available = false;
  const DnsSdError error = NotRunning();
  FailPublications(error);
  FailBrowsers(error);
  for (auto& r : Live(state_->resolvers)) {
    // An idle resolver has no operation to fail, so it hears nothing.
    if (!r->resolving) continue;
    Deliver(r, [error](ResolverEntry& e) {
      e.resolving = false;
      if (auto h = e.handlers.notResolved) h(error);
    });
  }
  DnsSdBrowseReply browse;
  browse.error = kServiceNotRunning;
  ReplyTo<DnsSdBrowseReply>(state_->scopedBrowses, nullptr, browse);
  DnsSdResolveReply resolve;
  resolve.error = kServiceNotRunning;
  ReplyTo<DnsSdResolveReply>(state_->scopedResolves, nullptr, resolve);
  DnsSdAddressReply address;
  address.error = kServiceNotRunning;
  ReplyTo<DnsSdAddressReply>(state_->addressQueries, nullptr, address);
}

void FakeDnsSd::FailNextScopedBrowseStart(DnsSdErrorCode error) { state_->nextScopedBrowseError = error; }

std::vector<FakeDnsSd::PublishedService> FakeDnsSd::Publications() const {
  std::vector<PublishedService> out;
  for (auto& p : Live(state_->publications)) out.push_back(p->published);
  return out;
}

int FakeDnsSd::PublishCount() const { return state_->publishCount; }
int FakeDnsSd::BrowseCount() const { return state_->browseCount; }
int FakeDnsSd::ScopedBrowseCount() const { return state_->scopedBrowseCount; }
int FakeDnsSd::LiveBrowsers() const { return static_cast<int>(Live(state_->browsers).size()); }
int FakeDnsSd::LiveScopedBrowses() const { return static_cast<int>(Live(state_->scopedBrowses).size()); }
int FakeDnsSd::LiveScopedResolves() const { return static_cast<int>(Live(state_->scopedResolves).size()); }
int FakeDnsSd::LiveAddressQueries() const { return static_cast<int>(Live(state_->addressQueries).size()); }

std::vector<FakeDnsSd::ResolverState> FakeDnsSd::Resolvers() const {
  std::vector<ResolverState> out;
  for (auto& r : Live(state_->resolvers)) out.push_back(r->state);
  return out;
}

void FakeDnsSd::ConfirmPublications() {
  for (auto& p : Live(state_->publications)) {
    Deliver(p, [](PublicationEntry& e) {
      if (auto h = e.handlers.published) h();
    });
  }
}

// The name changes when the event is delivered, not at this call, and before the handler runs, so
// a handler that reads Name() gets the new one.
void FakeDnsSd::RenamePublications(const std::string& newName) {
  for (auto& p : Live(state_->publications)) {
    Deliver(p, [newName](PublicationEntry& e) {
      e.published.service.name = newName;
      if (auto h = e.handlers.published) h();
    });
  }
}

// The flag is cleared before the handler runs, so of two failures queued before one pump only the
// first is reported; the second finds the entry dead.
void FakeDnsSd::FailPublications(const DnsSdError& error) {
  for (auto& p : Live(state_->publications)) {
    Deliver(p, [error](PublicationEntry& e) {
      e.live = false;  // the publication is over
      if (auto h = e.handlers.failed) h(error);
    });
  }
}

void FakeDnsSd::FailBrowsers(const DnsSdError& error) {
  for (auto& b : Live(state_->browsers)) {
    Deliver(b, [error](BrowserEntry& e) {
      e.live = false;
      if (auto h = e.handlers.failed) h(error);
    });
  }
}

// Reaches the browsers live at this call. Nothing is remembered, so a browser started later does
// not learn of the service from it.
void FakeDnsSd::FindService(const DnsSdServiceName& service, bool moreComing) {
  for (auto& b : Live(state_->browsers)) {
    Deliver(b, [service, moreComing](BrowserEntry& e) {
      if (auto h = e.handlers.found) h(service, moreComing);
    });
  }
}

void FakeDnsSd::RemoveService(const DnsSdServiceName& service, bool moreComing) {
  for (auto& b : Live(state_->browsers)) {
    Deliver(b, [service, moreComing](BrowserEntry& e) {
      if (auto h = e.handlers.removed) h(service, moreComing);
    });
  }
}

void FakeDnsSd::ReplyToScopedBrowses(const DnsSdBrowseReply& reply) {
  ReplyTo<DnsSdBrowseReply>(state_->scopedBrowses, nullptr, reply);
}

// `resolving` is tested at delivery, so a Stop() after this call still suppresses the result. The
// values are stored before the handler runs, because it takes no arguments and has to read them
// through the resolver.
void FakeDnsSd::ResolveService(const std::string& name, const std::string& host, uint16_t port,
                               std::vector<std::vector<uint8_t>> addresses, const DnsSdTxtRecord& txt) {
  for (auto& r : Live(state_->resolvers)) {
    if (r->state.service.name != name) continue;
    Deliver(r, [=](ResolverEntry& e) {
      if (!e.resolving) return;
      e.host = host;
      e.port = port;
      e.addresses = addresses;
      e.txt = txt;
      if (auto h = e.handlers.resolved) h();
    });
  }
}

// Unlike a success, this ends the resolution: later results are ignored until Resolve() is called
// again.
void FakeDnsSd::FailResolve(const std::string& name, const DnsSdError& error) {
  for (auto& r : Live(state_->resolvers)) {
    if (r->state.service.name != name) continue;
    Deliver(r, [error](ResolverEntry& e) {
      if (!e.resolving) return;
      e.resolving = false;
      if (auto h = e.handlers.notResolved) h(error);
    });
  }
}

// Needs StartMonitoring() but no finished resolution. The record is stored before the handler
// runs, so TxtRecord() agrees with the handler's argument.
void FakeDnsSd::ChangeTxt(const std::string& name, const DnsSdTxtRecord& txt) {
  for (auto& r : Live(state_->resolvers)) {
    if (r->state.service.name != name) continue;
    Deliver(r, [txt](ResolverEntry& e) {
      if (!e.state.monitoring) return;
      e.txt = txt;
      if (auto h = e.handlers.txtUpdated) h(txt);
    });
  }
}

void FakeDnsSd::ReplyToScopedResolves(const std::string& name, const DnsSdResolveReply& reply) {
  ReplyTo<DnsSdResolveReply>(state_->scopedResolves, &name, reply);
}

void FakeDnsSd::ReplyToAddressQueries(const std::string& hostName, const DnsSdAddressReply& reply) {
  ReplyTo<DnsSdAddressReply>(state_->addressQueries, &hostName, reply);
}

// On success nothing is reported until the test confirms or renames the publication. An
// unavailable service still yields an object, which Publications() lists until the queued failure
// is delivered.
std::unique_ptr<Platform::DnsSdPublication> FakeDnsSd::Publish(const DnsSdServiceName& service, uint16_t port,
                                                               const DnsSdTxtRecord& txt, bool includesPeerToPeer,
                                                               Platform::DnsSdPublication::Handlers handlers) {
  ++state_->publishCount;
  auto entry = std::make_shared<PublicationEntry>();
  entry->published = PublishedService{service, port, txt, includesPeerToPeer, 0};
  entry->handlers = std::move(handlers);
  state_->publications.push_back(entry);
  if (!state_->available) {
    Deliver(entry, [](PublicationEntry& e) {
      e.live = false;
      if (auto h = e.handlers.failed) h(NotRunning());
    });
  }
  return std::make_unique<FakePublication>(std::move(entry));
}

// The outcome is fixed by the availability at this call: a SetAvailable before the queue is pumped
// does not change whether willSearch or failed is reported.
std::unique_ptr<Platform::DnsSdBrowser> FakeDnsSd::Browse(const std::string&, const std::string&, bool,
                                                          Platform::DnsSdBrowser::Handlers handlers) {
  ++state_->browseCount;
  auto entry = std::make_shared<BrowserEntry>();
  entry->handlers = std::move(handlers);
  state_->browsers.push_back(entry);
  Deliver(entry, [available = state_->available](BrowserEntry& e) {
    if (available) {
      if (auto h = e.handlers.willSearch) h();
      return;
    }
    e.live = false;
    if (auto h = e.handlers.failed) h(NotRunning());
  });
  return std::make_unique<FakeBrowser>(std::move(entry));
}

// Neither counted nor checked for availability; the state of the service matters at Resolve().
std::unique_ptr<Platform::DnsSdResolver> FakeDnsSd::MakeResolver(const DnsSdServiceName& service, bool,
                                                                 Platform::DnsSdResolver::Handlers handlers) {
  auto entry = std::make_shared<ResolverEntry>();
  entry->state.service = service;
  entry->handlers = std::move(handlers);
  state_->resolvers.push_back(entry);
  return std::make_unique<FakeResolver>(std::move(entry), state_);
}

DnsSdQueryStart FakeDnsSd::BrowseOnInterface(uint32_t, const std::string& type, const std::string&,
                                             std::function<void(const DnsSdBrowseReply&)> reply) {
  ++state_->scopedBrowseCount;
  // A scripted error comes before the availability check and is used up here: after
  // FailNextScopedBrowseStart(-5) one start returns -5 and the next goes on to StartQuery.
  if (state_->nextScopedBrowseError != 0) {
    const DnsSdErrorCode error = std::exchange(state_->nextScopedBrowseError, 0);
    return DnsSdQueryStart{error, nullptr, "Scripted failure " + std::to_string(error)};
  }
  return StartQuery<DnsSdBrowseReply>(*state_, state_->scopedBrowses, type, std::move(reply));
}

// The interface index is ignored, so two resolves of one service name on different interfaces both
// get a reply sent to that name.
DnsSdQueryStart FakeDnsSd::ResolveOnInterface(uint32_t, const DnsSdServiceName& service,
                                              std::function<void(const DnsSdResolveReply&)> reply) {
  return StartQuery<DnsSdResolveReply>(*state_, state_->scopedResolves, service.name, std::move(reply));
}

DnsSdQueryStart FakeDnsSd::QueryIPv6Addresses(uint32_t, const std::string& hostName,
                                              std::function<void(const DnsSdAddressReply&)> reply) {
  return StartQuery<DnsSdAddressReply>(*state_, state_->addressQueries, hostName, std::move(reply));
}

}  // namespace ZolmarenScreen::Testing
