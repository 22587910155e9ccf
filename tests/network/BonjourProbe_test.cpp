// ZM_TSAN: the probe of one address over [::1], against the network
// manager's own responder and against scripted peers that answer wrongly;
// the winner rule and the candidate order.
#include "network/BonjourProbe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "network/DiscoveryProbe.h"
#include "network/NetworkManager.h"
#include "network/Packet.h"

namespace ZolmarenScreen::Network {
namespace {

using namespace std::chrono_literals;

// Loopback is not link-local, so it needs neither a scope nor an interface name.
BonjourDiscoveryEndpoint Loopback(uint16_t port) { return {"::1", port, 0, ""}; }

// A listening socket on [::1] whose one connection is answered by `answer`
// (given the request frame's type and payload; it returns the bytes to send,
// or nothing to stay silent until the prober leaves).
class ScriptedPeer {
 public:
  using Answer = std::function<std::vector<uint8_t>(uint32_t type, const std::vector<uint8_t>& payload)>;

  explicit ScriptedPeer(Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Listening starts before the thread does. A prober can therefore connect at once, and the
    // kernel queues the connection until Serve accepts it.
    EXPECT_EQ(listen(fd_, 4), 0);
    // The address was bound with port 0, which lets the kernel choose a free port. It is read back
    // here, before the thread starts and before anyone asks for Port.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    // The shutdown wakes an accept that no prober ever reached. The descriptor is closed only
    // after the join, so its number cannot be reused while the thread still holds it. If a
    // connection is open, the join waits until the prober closes its end.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  // Gathers exactly count bytes, since recv may deliver fewer at a time. It fails when the peer
  // closes or on an error, and succeeds without reading when count is 0, as for an empty payload.
  static bool ReadAll(int fd, uint8_t* out, size_t count) {
    size_t at = 0;
    while (at < count) {
      const ssize_t got = recv(fd, out + at, count - at, 0);
      if (got <= 0) return false;
      at += static_cast<size_t>(got);
    }
    return true;
  }

  // Serves one connection and ends. Later connections stay in the listen queue and get no answer,
  // so a test that needs a reply must make a new peer for each probe.
  void Serve() {
    const int connection = accept(fd_, nullptr, nullptr);
    if (connection < 0) return;
    uint8_t headerBytes[kPacketHeaderSize];
    PacketHeader header;
    if (ReadAll(connection, headerBytes, sizeof headerBytes) &&
        Packet::TryReadHeader(headerBytes, sizeof headerBytes, header)) {
      // The length in the header counts the header itself, so only the remainder is read as
      // payload.
      std::vector<uint8_t> payload(header.length - kPacketHeaderSize);
      if (ReadAll(connection, payload.data(), payload.size())) {
        const std::vector<uint8_t> reply = answer_(header.type, payload);
        if (!reply.empty()) {
          (void)send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        // Stay until the prober closes its end.
        uint8_t byte;
        // Closing at once would make a silent peer look like one that hung up, and the prober's
        // deadline would go untested. The loop ends when the prober closes or the connection
        // fails.
        while (recv(connection, &byte, 1, 0) > 0) {
        }
      }
    }
    close(connection);
  }

  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Builds the header from the payload given, so even a deliberately wrong payload travels in a
// frame whose length is right.
std::vector<uint8_t> Frame(uint32_t type, const std::vector<uint8_t>& payload) {
  return RawPacket(type, payload).Serialize();
}

// A payload that does not parse gives 0, and a reply built from it then carries nonce 0.
uint64_t NonceOf(const std::vector<uint8_t>& payload) {
  DiscoveryProbeMessage message;
  return ParseDiscoveryProbePayload(payload, message) ? message.nonce : 0;
}

TEST(BonjourProbeTest, TheNetworkManagersResponderAnswersBothProbeKinds) {
  NetworkManager responder;
  NetworkConfig config;
  config.localId = "device-A";
  config.enableMulticast = false;
  ASSERT_TRUE(responder.Start(config));
  const uint16_t port = responder.LocalTcpPort();

  // The modern probe must name the responder's own id, while the legacy one ignores it. Cases in
  // which the responder stays silent use up the 0.3 s time-out, so it is kept short.
  const struct {
    std::string id;
    bool modern;
    bool passes;
  } cases[] = {
      {"device-A", true, true},
      {"device-A", false, true},
      {"anyone", false, true},            // the legacy ping is echoed for any id
      {"device-B", true, false},          // not this device: no answer before the deadline
      {"", true, false},                  // no id: fails at once
      {std::string(257, 'x'), true, false},  // too long for a payload: nothing is answered
  };
  for (const auto& c : cases) {
    // Only the first 16 characters are shown, to keep the 257-character id out of failure
    // messages.
    SCOPED_TRACE(c.id.substr(0, 16) + (c.modern ? " modern" : " legacy"));
    const auto time = ProbeNumericEndpoint(Loopback(port), c.id, c.modern, 0.3);
    EXPECT_EQ(time.has_value(), c.passes);
    if (time) {
      EXPECT_GE(*time, 0.0);
    }
  }
  responder.Stop();
}

TEST(BonjourProbeTest, WrongAnswersFailTheCandidate) {
  using Answer = ScriptedPeer::Answer;
  // The correct modern response and the exact legacy echo are there as controls. Without them, a
  // prober that refused everything would pass all the other cases.
  const struct {
    const char* what;
    bool modern;
    Answer answer;
    bool passes;
  } cases[] = {
      {"correct response", true,
       [](uint32_t, const std::vector<uint8_t>& p) {
         return Frame(kDiscoveryProbeResponsePacketType, MakeDiscoveryProbePayload(NonceOf(p), "dev"));
       },
       true},
      {"another nonce", true,
       [](uint32_t, const std::vector<uint8_t>& p) {
         return Frame(kDiscoveryProbeResponsePacketType, MakeDiscoveryProbePayload(NonceOf(p) + 1, "dev"));
       },
       false},
      {"another id", true,
       [](uint32_t, const std::vector<uint8_t>& p) {
         // The id has the same length as "dev", so only a comparison of its content can tell them
         // apart.
         return Frame(kDiscoveryProbeResponsePacketType, MakeDiscoveryProbePayload(NonceOf(p), "deu"));
       },
       false},
      {"request type echoed", true,
       [](uint32_t type, const std::vector<uint8_t>& p) { return Frame(type, p); }, false},
      {"header announcing 277 payload bytes", true,
       [](uint32_t, const std::vector<uint8_t>& p) {
         auto payload = MakeDiscoveryProbePayload(NonceOf(p), "dev");
         // Resizing changes only the length of a correct answer, so the size is what has to be
         // refused.
         payload.resize(277);
         return Frame(kDiscoveryProbeResponsePacketType, payload);
       },
       false},
      {"closes after half a header", true,
       [](uint32_t, const std::vector<uint8_t>&) { return std::vector<uint8_t>{0, 0, 0}; }, false},
      {"legacy echo", false, [](uint32_t type, const std::vector<uint8_t>& p) { return Frame(type, p); }, true},
      {"legacy echo one byte off", false,
       [](uint32_t type, std::vector<uint8_t> p) {
         // Flips the lowest bit of the last byte: the length still matches, and only a comparison
         // to the very end notices. The lambda takes the payload by value so that it can edit it.
         p.back() ^= 1;
         return Frame(type, p);
       },
       false},
      {"legacy echo one byte short", false,
       [](uint32_t type, std::vector<uint8_t> p) {
         // Frame announces the shortened length, so the prober receives a complete frame and must
         // refuse it by comparing, not by waiting for a missing byte.
         p.pop_back();
         return Frame(type, p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer for each case, because one peer answers a single connection. It is destroyed
    // after the probe has returned, so its join finds the connection already closed.
    ScriptedPeer peer(c.answer);
    EXPECT_EQ(ProbeNumericEndpoint(Loopback(peer.Port()), "dev", c.modern, 0.5).has_value(), c.passes);
  }
}

TEST(BonjourProbeTest, ASilentPeerAndARefusedConnectEndWithinTheirDeadline) {
  ScriptedPeer silent([](uint32_t, const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
  // The steady clock is not moved by changes to the system time. The upper limit below is wide so
  // that a slow machine does not fail the test.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProbeNumericEndpoint(Loopback(silent.Port()), "dev", true, 0.2));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 200ms);  // the exchange waited its whole span
  EXPECT_LT(waited, 30s);    // and then gave up
  // A time-out below 50 ms still gives each phase 50 ms.
  const auto shortStart = std::chrono::steady_clock::now();
  // The peer's single connection was used by the first probe. This one still connects through the
  // listen queue, gets no answer and has to run into its deadline.
  EXPECT_FALSE(ProbeNumericEndpoint(Loopback(silent.Port()), "dev", true, 0.001));
  EXPECT_GE(std::chrono::steady_clock::now() - shortStart, 50ms);

  // A port nobody listens on: refused at once (or at the latest at the
  // connect deadline).
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  // Binding makes the kernel choose a free port, and closing without ever listening leaves that
  // port with nobody to accept.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  EXPECT_FALSE(ProbeNumericEndpoint(Loopback(ntohs(address.sin6_port)), "dev", true, 0.2));
  // Not numeric, or no port: fails without a connection.
  EXPECT_FALSE(ProbeNumericEndpoint({"peer.local", 5000, 0, ""}, "dev", true, 0.2));
}

TEST(BonjourProbeTest, WinnerIsTheFastestUnlessWithinAMillisecondOfAPreferredInterface) {
  // Results are considered one by one against the best so far. With en0 at 5.0, bridge0 at 5.8 is
  // 0.8 ms slower and wins by preference. With bridge0 at 5.0, en0 at 3.5 is 1.5 ms faster and
  // wins by speed. Between equally preferred en0 and en1, a gain of 0.5 ms leaves the first in
  // place.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, double>> results;  // interface, round trip, in probe order
    std::string winner;
    double time;
  } cases[] = {
      {"half a millisecond faster is not enough", {{"en0", 5.0}, {"en1", 4.5}}, "en0", 5.0},
      {"more than a millisecond faster wins", {{"en0", 5.0}, {"en1", 3.9}}, "en1", 3.9},
      {"bridge0 wins within a millisecond, with its own time", {{"en0", 5.0}, {"bridge0", 5.8}}, "bridge0", 5.8},
      {"another bridge is preferred to en0", {{"en0", 5.0}, {"bridge1", 5.9}}, "bridge1", 5.9},
      {"bridge0 over another bridge", {{"bridge1", 5.0}, {"bridge0", 5.5}}, "bridge0", 5.5},
      {"a short name is not a bridge", {{"en0", 5.0}, {"brid", 4.5}}, "en0", 5.0},
      {"beyond the band speed decides", {{"bridge0", 5.0}, {"en0", 3.5}}, "en0", 3.5},
      {"a negative time never wins", {{"en0", 5.0}, {"en1", -1.0}}, "en0", 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeWinner winner;
    // Address, port and scope are the same for every result, so only the interface name and the
    // time can decide.
    for (const auto& [interface, time] : c.results) winner.Consider({"fe80::1", 5000, 1, interface}, time);
    ASSERT_TRUE(winner.endpoint);
    EXPECT_EQ(winner.endpoint->interfaceName, c.winner);
    // The time belongs to the winner and need not be the smallest one: bridge0 reports 5.8
    // although en0 took 5.0.
    EXPECT_DOUBLE_EQ(winner.roundTripMs, c.time);
  }
}

TEST(BonjourProbeTest, CandidatesStartWithTheListedActiveEndpointAndAreProbedOnce) {
  // The first three endpoints count as one candidate, since they agree in port, scope and address
  // once the zone is left off. The list a, aOtherName, aZone, b therefore shrinks to a, b.
  const BonjourDiscoveryEndpoint a{"fe80::a", 5000, 2, "eth0"};
  const BonjourDiscoveryEndpoint aOtherName{"fe80::a", 5000, 2, "eth1"};
  const BonjourDiscoveryEndpoint aZone{"fe80::a%eth0", 5000, 2, "eth0"};
  const BonjourDiscoveryEndpoint b{"fd00::b", 5000, 0, ""};
  // Differs from the first endpoint only in its scope, which is enough to be probed separately:
  // the same link-local address can exist on two links.
  const BonjourDiscoveryEndpoint aOtherScope{"fe80::a", 5000, 3, "eth0"};
  const struct {
    const char* what;
    // The active endpoint is matched by the same rule. With aOtherName active and a, b listed, a
    // marks it as listed, aOtherName goes first and a is dropped as its duplicate.
    BonjourDiscoveryEndpoint active;
    std::vector<BonjourDiscoveryEndpoint> endpoints;
    std::vector<BonjourDiscoveryEndpoint> expected;
  } cases[] = {
      {"active listed goes first", b, {a, b}, {b, a}},
      {"active not listed: list order", {"fd00::gone", 5000, 0, ""}, {a, b}, {a, b}},
      {"no active", {}, {a, b}, {a, b}},
      {"interface name or zone alone do not make another candidate", {}, {a, aOtherName, aZone, b}, {a, b}},
      {"the active endpoint keeps its own interface name", aOtherName, {a, b}, {aOtherName, b}},
      {"another scope is another candidate", {}, {a, aOtherScope}, {a, aOtherScope}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceProbeRequest request;
    request.activeEndpoint = c.active;
    request.endpoints = c.endpoints;
    const auto candidates = ProbeCandidates(request);
    // Stops the test on a wrong count, so the loop below does not index past the expected list.
    ASSERT_EQ(candidates.size(), c.expected.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(candidates[i].ToString(), c.expected[i].ToString()) << i;
    }
  }
}

TEST(BonjourProbeTest, NoncesDifferEvenWhenTakenAtOnce) {
  std::vector<uint64_t> nonces(100000);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    // The start index is captured by value because the loop changes it while the threads already
    // run.
    threads.emplace_back([&, t] {
      // Each thread writes its own elements, thread 1 for example 1, 5, 9 and so on. No two
      // threads share one and the vector does not grow, so no lock is needed.
      for (size_t i = t; i < nonces.size(); i += 4) nonces[i] = NextProbeNonce();
    });
  }
  for (auto& thread : threads) thread.join();
  // Sorting, once all threads have joined, puts equal nonces next to each other, so a single pass
  // over neighbours finds any duplicate.
  std::sort(nonces.begin(), nonces.end());
  EXPECT_EQ(std::adjacent_find(nonces.begin(), nonces.end()), nonces.end());
}

}  // namespace
}  // namespace ZolmarenScreen::Network
