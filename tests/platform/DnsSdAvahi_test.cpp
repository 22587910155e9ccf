// The DNS-SD layer against real Avahi daemons on a private two-host link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "platform/DnsSd.h"
#include "platform/MainQueue.h"
#include "tests/support/AvahiTestLan.h"
#include "tests/support/ForkedTest.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::AvahiTestLan;
using Testing::ScopedEnv;
using Host = AvahiTestLan::Host;

const char* kType = "_zolmarenscreen._tcp.";
const char* kDomain = "local.";


bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  return PumpMainQueueUntil(done, timeout);
}

std::array<uint8_t, 16> AddressBytes(const std::string& text) {
  std::array<uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), bytes.data()), 1) << text;
  return bytes;
}

struct Events {
  int published = 0;
  std::vector<DnsSdError> failures;
  std::vector<std::string> found;
  std::vector<std::string> removed;
};

DnsSdPublication::Handlers PublicationHandlers(Events& events) {
  return {[&events] { ++events.published; }, [&events](const DnsSdError& e) { events.failures.push_back(e); }};
}

DnsSdBrowser::Handlers BrowserHandlers(Events& events) {
  DnsSdBrowser::Handlers handlers;
  handlers.found = [&events](const DnsSdServiceName& s, bool) { events.found.push_back(s.name); };
  handlers.removed = [&events](const DnsSdServiceName& s, bool) { events.removed.push_back(s.name); };
  handlers.failed = [&events](const DnsSdError& e) { events.failures.push_back(e); };
  return handlers;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Our side is host A, in a forked child (one system bus per process); host B
// is driven with Avahi's command-line tools.
class DnsSdAvahiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lan_.Available()) GTEST_SKIP() << "the test link needs root, ip, dbus-daemon and avahi-daemon";
  }

  void OnHostA(const std::function<void(DnsSd&)>& body) {
    Testing::RunInChild([&] {
      {
        ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", lan_.BusAddress(Host::A));
        auto dnsSd = MakeSystemDnsSd();
        body(*dnsSd);
      }
      PumpMainQueueFor(50ms);
#if defined(__SANITIZE_ADDRESS__)
      // The child ends without the exit-time leak check: run it here.
      EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    });
  }

  uint32_t InterfaceIndex(Host host) const {
    std::string out;
    lan_.RunOnHost(host, "cat /sys/class/net/" + lan_.Interface(host) + "/ifindex", &out);
    return static_cast<uint32_t>(std::stoul(out));
  }

  std::string LinkLocal(Host host) const {
    std::string out;
    lan_.RunOnHost(host, "ip -6 -o addr show dev " + lan_.Interface(host) + " scope link", &out);
    auto at = out.find("inet6 ");
    if (at == std::string::npos) return {};
    return out.substr(at + 6, out.find('/', at) - at - 6);
  }

  // Polls avahi-browse on host B until a resolved line holds every text.
  bool HostBSees(const std::vector<std::string>& texts) const {
    for (int attempt = 0; attempt < 15; ++attempt) {
      std::string lines = lan_.BrowseOnHost(Host::B, "_zolmarenscreen._tcp");
      std::istringstream in(lines);
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("=;")) continue;
        if (std::all_of(texts.begin(), texts.end(), [&](const auto& t) { return line.find(t) != std::string::npos; }))
          return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  AvahiTestLan lan_;
};

TEST_F(DnsSdAvahiTest, PublishedServiceAndItsTxtChangesReachTheOtherHost) {
  OnHostA([&](DnsSd& dnsSd) {
    Events publisher;
    auto publication = dnsSd.Publish({"Zolmaren Screen-aaaa", kType, kDomain}, 5000,
                                     MakeDnsSdTxtRecord({{"id", "aaaa"}, {"w", "1920"}}), true,
                                     PublicationHandlers(publisher));
    ASSERT_TRUE(PumpUntil([&] { return publisher.published > 0 || !publisher.failures.empty(); }));
    ASSERT_EQ(publisher.published, 1);
    EXPECT_EQ(publication->Name(), "Zolmaren Screen-aaaa");
    EXPECT_TRUE(HostBSees({"Zolmaren\\032Screen-aaaa;_zolmarenscreen._tcp;local;zmhosta.local;" + LinkLocal(Host::A) +
                           ";5000;", "\"id=aaaa\"", "\"w=1920\""}));

    ASSERT_TRUE(publication->SetTxtRecord(MakeDnsSdTxtRecord({{"id", "aaaa"}, {"w", "1280"}})));
    EXPECT_TRUE(HostBSees({"Zolmaren\\032Screen-aaaa", "\"w=1280\""}));
    PumpMainQueueFor(100ms);
    EXPECT_EQ(publisher.published, 1);  // the TXT change did not publish again
    EXPECT_TRUE(publisher.failures.empty());
  });
}

TEST_F(DnsSdAvahiTest, ServiceOnTheOtherHostIsBrowsedResolvedAndFollowed) {
  // The peer has two global addresses: resolution lists both. (Avahi publishes
  // a link-local address only while an interface has no global one.) Host B's
  // daemon restarts, so that it announces both at once instead of whenever it
  // notices them.
  for (const char* address : {"fd00::b", "fd01::b"}) {
    ASSERT_EQ(lan_.RunOnHost(Host::B, std::string("ip addr add ") + address + "/64 dev " + lan_.Interface(Host::B) +
                                          " nodad"),
              0);
  }
  lan_.StopDaemon(Host::B);
  ASSERT_TRUE(lan_.StartDaemon(Host::B));
  auto peer = lan_.PublishOnHost(Host::B, "Zolmaren Screen-bbbb", "_zolmarenscreen._tcp", 5000, {"id=bbbb", "w=1920"});
  OnHostA([&](DnsSd& dnsSd) {
    Events browsing;
    bool willSearch = false;
    auto handlers = BrowserHandlers(browsing);
    handlers.willSearch = [&] { willSearch = true; };
    auto browser = dnsSd.Browse(kType, kDomain, true, handlers);
    EXPECT_FALSE(willSearch);  // never from inside the call
    ASSERT_TRUE(PumpUntil([&] { return Contains(browsing.found, "Zolmaren Screen-bbbb"); }));
    EXPECT_TRUE(willSearch);
    PumpMainQueueFor(200ms);
    EXPECT_EQ(browsing.found.size(), 1u);  // one event per name, not per interface or protocol

    int resolved = 0;
    std::vector<DnsSdTxtRecord> txtUpdates;
    DnsSdResolver::Handlers resolverHandlers;
    resolverHandlers.resolved = [&] { ++resolved; };
    resolverHandlers.notResolved = [&](const DnsSdError& e) { ADD_FAILURE() << e.ToString(); };
    resolverHandlers.txtUpdated = [&](const DnsSdTxtRecord& data) { txtUpdates.push_back(data); };
    auto resolver = dnsSd.MakeResolver({"Zolmaren Screen-bbbb", kType, kDomain}, true, resolverHandlers);
    resolver->Resolve(5s);
    ASSERT_TRUE(PumpUntil([&] { return resolved > 0 && resolver->Addresses().size() == 2; })) << "resolved=" << resolved << " addresses=" << resolver->Addresses().size();
    EXPECT_EQ(resolver->Service().name, "Zolmaren Screen-bbbb");
    EXPECT_EQ(resolver->HostName(), lan_.HostName(Host::B));
    EXPECT_EQ(resolver->Port(), 5000);
    auto txt = ParseDnsSdTxtRecord(resolver->TxtRecord());
    ASSERT_TRUE(txt);
    EXPECT_EQ((*txt)["id"], (std::vector<uint8_t>{'b', 'b', 'b', 'b'}));
    // Link-local addresses carry the interface they were seen on.
    std::map<std::string, uint32_t> scopes;
    for (const auto& bytes : resolver->Addresses()) {
      ASSERT_EQ(bytes.size(), sizeof(sockaddr_in6));
      sockaddr_in6 address{};
      std::memcpy(&address, bytes.data(), sizeof address);
      EXPECT_EQ(address.sin6_family, AF_INET6);
      EXPECT_EQ(ntohs(address.sin6_port), 5000);
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
      scopes[text] = address.sin6_scope_id;
    }
    EXPECT_EQ(scopes, (std::map<std::string, uint32_t>{{"fd00::b", 0}, {"fd01::b", 0}}));

    // The peer publishes its record anew with another width.
    resolver->StartMonitoring();
    PumpMainQueueFor(500ms);
    txtUpdates.clear();
    peer.reset();
    peer = lan_.PublishOnHost(Host::B, "Zolmaren Screen-bbbb", "_zolmarenscreen._tcp", 5000, {"id=bbbb", "w=1280"});
    ASSERT_TRUE(PumpUntil([&] { return !txtUpdates.empty(); }));
    auto changed = ParseDnsSdTxtRecord(txtUpdates.back());
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["w"], (std::vector<uint8_t>{'1', '2', '8', '0'}));
    EXPECT_EQ(txtUpdates.back(), resolver->TxtRecord());

    peer.reset();
    ASSERT_TRUE(PumpUntil([&] { return Contains(browsing.removed, "Zolmaren Screen-bbbb"); }));
  });
  peer.reset();
}

TEST_F(DnsSdAvahiTest, ResolvingAMissingServiceTimesOut) {
  OnHostA([&](DnsSd& dnsSd) {
    bool failed = false;
    DnsSdResolver::Handlers handlers;
    handlers.resolved = [] { ADD_FAILURE() << "resolved a service nobody publishes"; };
    handlers.notResolved = [&](const DnsSdError&) { failed = true; };
    auto resolver = dnsSd.MakeResolver({"Nobody", kType, kDomain}, true, handlers);
    resolver->Resolve(500ms);
    EXPECT_TRUE(PumpUntil([&] { return failed; }, 5s));
  });
}

TEST_F(DnsSdAvahiTest, NameConflictsArePublishedUnderTheAlternativeName) {
  // On the network: the other host holds the name first.
  auto holder = lan_.PublishOnHost(Host::B, "Zolmaren Screen-cccc", "_zolmarenscreen._tcp", 6000);
  OnHostA([&](DnsSd& dnsSd) {
    Events seen;
    auto browser = dnsSd.Browse(kType, kDomain, true, BrowserHandlers(seen));
    ASSERT_TRUE(PumpUntil([&] { return Contains(seen.found, "Zolmaren Screen-cccc"); }));

    Events events;
    auto publication =
        dnsSd.Publish({"Zolmaren Screen-cccc", kType, kDomain}, 5000, {}, true, PublicationHandlers(events));
    ASSERT_TRUE(PumpUntil([&] { return events.published > 0 || !events.failures.empty(); }));
    EXPECT_EQ(events.published, 1);
    EXPECT_EQ(publication->Name(), "Zolmaren Screen-cccc #2");
    EXPECT_TRUE(HostBSees({"Zolmaren\\032Screen-cccc\\032\\0352;", ";5000;"}));

    // On the same daemon: another client already holds the name.
    Events second;
    auto local =
        dnsSd.Publish({"Zolmaren Screen-cccc #2", kType, kDomain}, 5001, {}, true, PublicationHandlers(second));
    ASSERT_TRUE(PumpUntil([&] { return second.published > 0 || !second.failures.empty(); }));
    EXPECT_EQ(second.published, 1);
    EXPECT_EQ(local->Name(), "Zolmaren Screen-cccc #3");
  });
}

TEST_F(DnsSdAvahiTest, APublishTheDaemonRefusesAtOnceFailsLaterOnTheMainQueue) {
  OnHostA([&](DnsSd& dnsSd) {
    // Open the connection first, so that the daemon itself refuses the name.
    Events first;
    auto running = dnsSd.Publish({"Zolmaren Screen-eeee", kType, kDomain}, 5000, {}, true, PublicationHandlers(first));
    ASSERT_TRUE(PumpUntil([&] { return first.published > 0 || !first.failures.empty(); }));
    ASSERT_EQ(first.published, 1);

    // An instance name longer than 63 bytes is no valid DNS-SD name.
    Events events;
    bool returned = false;
    std::vector<bool> failedAfterReturn;
    DnsSdPublication::Handlers handlers;
    handlers.published = [&] { ++events.published; };
    handlers.failed = [&](const DnsSdError& error) {
      failedAfterReturn.push_back(returned);
      events.failures.push_back(error);
    };
    auto refused = dnsSd.Publish({std::string(64, 'x'), kType, kDomain}, 5000, {}, true, handlers);
    returned = true;
    ASSERT_TRUE(PumpUntil([&] { return !events.failures.empty(); }, 5s));
    ASSERT_EQ(failedAfterReturn.size(), 1u);
    EXPECT_TRUE(failedAfterReturn[0]) << "the failure came from inside Publish";
    EXPECT_NE(events.failures[0].code, 0);
    EXPECT_EQ(events.published, 0);
  });
}

TEST_F(DnsSdAvahiTest, InterfaceScopedBrowseResolveAndAddressQuery) {
  auto peer = lan_.PublishOnHost(Host::B, "Zolmaren Screen-dddd", "_zolmarenscreen._tcp", 5002, {"id=dddd"});
  const std::string peerAddress = LinkLocal(Host::B);
  const uint32_t index = InterfaceIndex(Host::A);
  OnHostA([&](DnsSd& dnsSd) {
    std::vector<DnsSdBrowseReply> browseReplies;
    auto browse = dnsSd.BrowseOnInterface(kDnsSdAnyInterface, "_zolmarenscreen._tcp", "local.",
                                          [&](const DnsSdBrowseReply& r) { browseReplies.push_back(r); });
    ASSERT_EQ(browse.error, kDnsSdNoError);
    ASSERT_TRUE(browse.query);
    ASSERT_TRUE(PumpUntil([&] { return !browseReplies.empty(); }));
    PumpMainQueueFor(200ms);
    ASSERT_EQ(browseReplies.size(), 1u);  // once per interface, whatever the protocols
    EXPECT_EQ(browseReplies[0].flags & kDnsSdFlagAdd, kDnsSdFlagAdd);
    EXPECT_EQ(browseReplies[0].error, kDnsSdNoError);
    EXPECT_EQ(browseReplies[0].interfaceIndex, index);
    EXPECT_EQ(browseReplies[0].serviceName, "Zolmaren Screen-dddd");
    EXPECT_EQ(browseReplies[0].regType, "_zolmarenscreen._tcp.");
    EXPECT_EQ(browseReplies[0].replyDomain, "local.");

    std::vector<DnsSdResolveReply> resolveReplies;
    auto resolve = dnsSd.ResolveOnInterface(index, {"Zolmaren Screen-dddd", "_zolmarenscreen._tcp.", "local."},
                                            [&](const DnsSdResolveReply& r) { resolveReplies.push_back(r); });
    ASSERT_TRUE(resolve.query);
    ASSERT_TRUE(PumpUntil([&] { return !resolveReplies.empty(); }));
    EXPECT_EQ(resolveReplies[0].error, kDnsSdNoError);
    EXPECT_EQ(resolveReplies[0].interfaceIndex, index);
    EXPECT_EQ(resolveReplies[0].hostTarget, lan_.HostName(Host::B) + ".");
    EXPECT_EQ(resolveReplies[0].port, 5002);
    EXPECT_EQ(ParseDnsSdTxtRecord(resolveReplies[0].txtRecord),
              ParseDnsSdTxtRecord(MakeDnsSdTxtRecord({{"id", "dddd"}})));

    std::vector<DnsSdAddressReply> addressReplies;
    auto query = dnsSd.QueryIPv6Addresses(index, resolveReplies[0].hostTarget,
                                          [&](const DnsSdAddressReply& r) { addressReplies.push_back(r); });
    ASSERT_TRUE(query.query);
    ASSERT_TRUE(PumpUntil([&] { return !addressReplies.empty(); }));
    EXPECT_EQ(addressReplies[0].flags & kDnsSdFlagAdd, kDnsSdFlagAdd);
    EXPECT_EQ(addressReplies[0].interfaceIndex, index);
    ASSERT_TRUE(addressReplies[0].address);
    EXPECT_EQ(*addressReplies[0].address, AddressBytes(peerAddress));

    // An address the peer gains and loses is added and removed.
    const std::string device = " dev " + lan_.Interface(Host::B);
    ASSERT_EQ(lan_.RunOnHost(Host::B, "ip addr add fd00::d/64" + device + " nodad"), 0);
    auto replyFor = [&](uint32_t flags) {
      return std::any_of(addressReplies.begin(), addressReplies.end(), [&](const DnsSdAddressReply& r) {
        return r.address == AddressBytes("fd00::d") && r.flags == flags && r.interfaceIndex == index;
      });
    };
    ASSERT_TRUE(PumpUntil([&] { return replyFor(kDnsSdFlagAdd); }));
    ASSERT_EQ(lan_.RunOnHost(Host::B, "ip addr del fd00::d/64" + device), 0);
    ASSERT_TRUE(PumpUntil([&] { return replyFor(0); }));

    // Withdrawn: the browse reports it gone on that interface.
    peer.reset();
    ASSERT_TRUE(PumpUntil([&] { return browseReplies.size() >= 2; }));
    EXPECT_EQ(browseReplies[1].flags & kDnsSdFlagAdd, 0u);
    EXPECT_EQ(browseReplies[1].serviceName, "Zolmaren Screen-dddd");
    EXPECT_EQ(browseReplies[1].interfaceIndex, index);
  });
}

TEST_F(DnsSdAvahiTest, DaemonLossIsReportedAndANewObjectReconnects) {
  OnHostA([&](DnsSd& dnsSd) {
    Events publisher;
    Events browsing;
    auto publication =
        dnsSd.Publish({"Zolmaren Screen-eeee", kType, kDomain}, 5003, {}, true, PublicationHandlers(publisher));
    auto browser = dnsSd.Browse(kType, kDomain, true, BrowserHandlers(browsing));
    std::vector<DnsSdBrowseReply> scoped;
    auto scopedBrowse = dnsSd.BrowseOnInterface(kDnsSdAnyInterface, "_zolmarenscreen._tcp", "local.",
                                                [&](const DnsSdBrowseReply& r) { scoped.push_back(r); });
    ASSERT_TRUE(scopedBrowse.query);
    ASSERT_TRUE(PumpUntil([&] { return publisher.published > 0; }));

    lan_.StopDaemon(Host::A);
    ASSERT_TRUE(PumpUntil([&] {
      return !publisher.failures.empty() && !browsing.failures.empty() && !scoped.empty() && scoped.back().error != 0;
    }));
    EXPECT_EQ(publisher.failures.size(), 1u);
    EXPECT_EQ(browsing.failures.size(), 1u);

    // While it is gone every start fails: later for the objects, at once for
    // the queries.
    Events absent;
    auto failing =
        dnsSd.Publish({"Zolmaren Screen-eeee", kType, kDomain}, 5003, {}, true, PublicationHandlers(absent));
    EXPECT_TRUE(absent.failures.empty());  // never from inside the call
    ASSERT_TRUE(PumpUntil([&] { return !absent.failures.empty(); }));
    auto refused = dnsSd.BrowseOnInterface(kDnsSdAnyInterface, "_zolmarenscreen._tcp", "local.",
                                           [](const DnsSdBrowseReply&) {});
    EXPECT_NE(refused.error, kDnsSdNoError);
    EXPECT_FALSE(refused.query);

    // The daemon started here belongs to this process: stop it here too.
    struct StopAtEnd {
      AvahiTestLan& lan;
      ~StopAtEnd() { lan.StopDaemon(Host::A); }
    } stopAtEnd{lan_};
    ASSERT_TRUE(lan_.StartDaemon(Host::A));
    Events back;
    auto again = dnsSd.Publish({"Zolmaren Screen-eeee", kType, kDomain}, 5003, {}, true, PublicationHandlers(back));
    ASSERT_TRUE(PumpUntil([&] { return back.published > 0 || !back.failures.empty(); }));
    EXPECT_EQ(back.published, 1);
  });
}

TEST(DnsSdAvahiWithoutBusTest, EveryStartFailsCleanly) {
  Testing::RunInChild([] {
    Testing::TempDir dir;
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    auto dnsSd = MakeSystemDnsSd();
    Events events;
    auto publication = dnsSd->Publish({"X", kType, kDomain}, 1, {}, true, PublicationHandlers(events));
    auto browser = dnsSd->Browse(kType, kDomain, true, BrowserHandlers(events));
    bool notResolved = false;
    DnsSdResolver::Handlers handlers;
    handlers.notResolved = [&](const DnsSdError&) { notResolved = true; };
    auto resolver = dnsSd->MakeResolver({"X", kType, kDomain}, true, handlers);
    resolver->Resolve(5s);
    ASSERT_TRUE(PumpMainQueueUntil([&] { return events.failures.size() == 2 && notResolved; }, 5s));
    EXPECT_EQ(events.published, 0);
    EXPECT_FALSE(publication->SetTxtRecord(MakeDnsSdTxtRecord({{"a", "b"}})));
    // A query that cannot start says why in the daemon's words, as the
    // failures of the other objects do.
    const DnsSdQueryStart browse =
        dnsSd->BrowseOnInterface(0, "_zolmarenscreen._tcp", "local.", [](const DnsSdBrowseReply&) {});
    EXPECT_NE(browse.error, 0);
    EXPECT_EQ(browse.message, events.failures.at(0).message);
    EXPECT_FALSE(browse.message.empty());
    EXPECT_NE(dnsSd->ResolveOnInterface(1, {"X", kType, kDomain}, [](const DnsSdResolveReply&) {}).error, 0);
    EXPECT_NE(dnsSd->QueryIPv6Addresses(1, "x.local.", [](const DnsSdAddressReply&) {}).error, 0);
  });
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
