// DTLS handshakes between two of our transports over an in-memory link that
// the test controls: lost flights are sent again soon enough for a LAN.
#include "rtc/detail/DtlsTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace rtc::detail {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DtlsTransport, RetransmissionTimerStartsShortAndDoublesToItsCeiling) {
  struct Case {
    unsigned int previous;
    unsigned int next;
  };
  const Case cases[] = {
      {0, 100000}, {100000, 200000}, {200000, 400000}, {400000, 800000}, {800000, 1000000}, {1000000, 1000000},
      {4000000, 1000000},  // never above the ceiling, whatever came before
  };
  for (const auto& c : cases) EXPECT_EQ(DtlsRetransmitTimer(c.previous), c.next) << c.previous;
}

// Datagrams of one direction, with the first `drops` of them lost.
struct Wire {
  std::mutex mutex;
  std::deque<std::vector<uint8_t>> datagrams;
  int drops = 0;
  int sent = 0;
  bool Send(const uint8_t* data, size_t size) {
    std::lock_guard lock(mutex);
    if (sent++ < drops) return true;  // lost on the way
    datagrams.emplace_back(data, data + size);
    return true;
  }
  std::deque<std::vector<uint8_t>> Take() {
    std::lock_guard lock(mutex);
    return std::move(datagrams);
  }
};

struct Endpoint {
  Wire out;
  std::shared_ptr<DtlsTransport> transport;
  std::atomic<bool> connected{false};
  std::optional<SrtpKeys> keys;
};

void Make(Endpoint& self, bool client, const std::shared_ptr<Certificate>& own, const std::shared_ptr<Certificate>& peer) {
  DtlsTransport::Callbacks callbacks;
  callbacks.send = [&self](const uint8_t* data, size_t size) { return self.out.Send(data, size); };
  callbacks.connected = [&self](std::optional<SrtpKeys> keys) {
    self.keys = std::move(keys);
    self.connected = true;
  };
  self.transport = DtlsTransport::Create(own, client, peer->Fingerprint(), std::move(callbacks));
}

TEST(DtlsTransport, FirstRetransmissionIsDueWithinAHundredMilliseconds) {
  auto certificate = Certificate::Generate();
  ASSERT_TRUE(certificate);
  Endpoint client;
  Make(client, true, certificate, certificate);
  ASSERT_TRUE(client.transport);
  client.transport->Start();
  EXPECT_EQ(client.out.Take().size(), 1u) << "one ClientHello";
  const auto due = client.transport->RetransmitDue();
  ASSERT_TRUE(due);
  EXPECT_LE(*due, std::chrono::milliseconds(100));
}

// Two lost ClientHellos: OpenSSL's own timer (1 s, then 2 s) would need at
// least 3 s before the third goes out; ours sends it after 100 + 200 ms.
TEST(DtlsTransport, HandshakeRecoversQuicklyFromLostClientHellos) {
  auto certificateA = Certificate::Generate();
  auto certificateB = Certificate::Generate();
  ASSERT_TRUE(certificateA && certificateB);
  Endpoint client, server;
  client.out.drops = 2;
  Make(client, true, certificateA, certificateB);
  Make(server, false, certificateB, certificateA);
  ASSERT_TRUE(client.transport && server.transport);

  const auto start = Clock::now();
  client.transport->Start();
  server.transport->Start();
  while (!(client.connected && server.connected) && Clock::now() - start < std::chrono::seconds(15)) {
    for (auto& datagram : client.out.Take()) server.transport->Incoming(datagram.data(), datagram.size());
    for (auto& datagram : server.out.Take()) client.transport->Incoming(datagram.data(), datagram.size());
    client.transport->HandleTimeout();
    server.transport->HandleTimeout();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(client.connected && server.connected);
  EXPECT_GE(client.out.sent, 3);
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  // Both ends agree on the SRTP keys, each side's local key the other's remote.
  ASSERT_TRUE(client.keys && server.keys);
  EXPECT_EQ(client.keys->local, server.keys->remote);
  EXPECT_EQ(client.keys->remote, server.keys->local);
}

}  // namespace
}  // namespace rtc::detail
