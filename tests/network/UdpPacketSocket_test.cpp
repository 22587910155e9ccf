// ZM_TSAN: the receive thread, Close from other threads and from its callback.
// UdpPacketSocket on loopback, with raw datagrams for the acceptance rule.
#include "network/UdpPacketSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "network/Packet.h"
#include "tests/network/NetworkTestHelpers.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Network {
namespace {

using namespace Testing;

class RecordingUdpListener : public UdpPacketSocketListener {
 public:
  // The log entry comes last, so a test that waits for "packet:N" knows that the data is stored
  // and that the hook has returned. The hook runs outside the lock.
  void OnUdpPacket(uint32_t type, std::vector<uint8_t> payload, const UdpEndpoint& from) override {
    {
      std::lock_guard lock(mutex);
      packets.push_back({type, std::move(payload)});
      senders.push_back(from);
    }
    if (onPacket) onPacket();
    log.Add("packet:" + std::to_string(type));
  }
  void OnUdpError(const std::string& message) override { log.Add("error:" + message); }
  // Returns a copy, so a test can walk it while the receive thread adds more. It takes the mutex
  // itself and must not be called with it held.
  std::vector<ReceivedPacket> Packets() {
    std::lock_guard lock(mutex);
    return packets;
  }
  EventLog log;
  std::function<void()> onPacket;
  std::mutex mutex;
  std::vector<ReceivedPacket> packets;
  // Entry i belongs to packets[i]; hold the mutex to read it.
  std::vector<UdpEndpoint> senders;
};

// Sends one datagram of raw bytes to [::1]:port.
void SendDatagram(uint16_t port, const std::vector<uint8_t>& bytes) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(port);
  target.sin6_addr = in6addr_loopback;
  EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
            ssize_t(bytes.size()));
  close(fd);
}

// The length claimed in the header and the real size are set apart, so the two can disagree:
// Datagram(9, 7, 8) is 8 bytes claiming 9. WriteHeader takes the payload length, hence the minus
// 8, and size must be at least 8 to hold the header.
std::vector<uint8_t> Datagram(uint32_t length, uint32_t type, size_t size) {
  std::vector<uint8_t> bytes(size, 0xEE);
  Packet::WriteHeader(bytes.data(), length - 8, type);
  return bytes;
}

// Only the receiver has a listener, so the log holds nothing about the sender. The listener is
// declared first and so outlives the fixture's sockets.
class UdpPacketSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_shared<RecordingUdpListener>();
    receiver_.SetListener(listener_);
    ASSERT_TRUE(receiver_.Open(0));
    ASSERT_TRUE(sender_.Open(0));
  }
  std::shared_ptr<RecordingUdpListener> listener_;
  UdpPacketSocket receiver_;
  UdpPacketSocket sender_;
};

TEST_F(UdpPacketSocketTest, CarriesOneFramePerDatagram) {
  EXPECT_TRUE(receiver_.IsOpen());
  ASSERT_GT(receiver_.LocalPort(), 0);
  // 512 bytes is the largest payload Send takes, 520 with the header. The byte pattern repeats
  // after 256, so a shifted or cut payload shows.
  std::vector<uint8_t> largest(512);
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = uint8_t(i);
  EXPECT_TRUE(sender_.Send("::1", receiver_.LocalPort(), kCursorDataPacketType, largest, ""));
  EXPECT_TRUE(sender_.Send("::1", receiver_.LocalPort(), kCursorDataPacketType, {1}, "lo"));
  ASSERT_TRUE(listener_->log.WaitFor([](const auto& events) { return events.size() == 2; }));
  auto packets = listener_->Packets();
  EXPECT_EQ(packets[0].type, kCursorDataPacketType);
  EXPECT_EQ(packets[0].payload, largest);
  EXPECT_EQ(packets[1].payload, std::vector<uint8_t>{1});
  // Taken only after Packets() has returned, because the mutex is not recursive.
  std::lock_guard lock(listener_->mutex);
  EXPECT_EQ(listener_->senders[0].address, "::1");
  EXPECT_EQ(listener_->senders[0].port, sender_.LocalPort());
  EXPECT_EQ(listener_->senders[0].scopeId, 0u);
  EXPECT_EQ(listener_->senders[0].interfaceName, "");
}

TEST_F(UdpPacketSocketTest, SendRefusesWhatCannotBeOneDatagram) {
  const uint16_t port = receiver_.LocalPort();
  // Each row spoils one thing in an otherwise valid call, so a refusal can only come from that. An
  // empty payload is refused here, although the receiving side accepts a bare 8-byte header.
  const struct {
    const char* what;
    std::string host;
    uint16_t port;
    uint32_t type;
    std::vector<uint8_t> payload;
    std::string interface;
  } cases[] = {
      {"513 bytes", "::1", port, 5, std::vector<uint8_t>(513), ""},
      {"empty payload", "::1", port, 5, {}, ""},
      {"type 0", "::1", port, 0, {1}, ""},
      {"port 0", "::1", 0, 5, {1}, ""},
      {"no host", "", port, 5, {1}, ""},
      {"IPv4 host", "127.0.0.1", port, 5, {1}, ""},
      {"unknown interface", "::1", port, 5, {1}, "zm-no-such0"},
  };
  for (const auto& item : cases) {
    EXPECT_FALSE(sender_.Send(item.host, item.port, item.type, item.payload, item.interface)) << item.what;
  }
  UdpPacketSocket closed;
  EXPECT_FALSE(closed.Send("::1", port, 5, {1}, ""));
  // Gives a datagram that was sent by mistake time to arrive before the log is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(listener_->log.Events().empty());
}

TEST_F(UdpPacketSocketTest, AcceptsOnlyDatagramsWhoseHeaderMatchesTheirSize) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"8 bytes, empty payload", Datagram(8, 7, 8), true},
      {"520 bytes", Datagram(520, 7, 520), true},
      {"header says 9 in 8 bytes", Datagram(9, 7, 8), false},
      {"header says 8 in 9 bytes", Datagram(8, 7, 9), false},
      {"type 0", Datagram(8, 0, 8), false},
      {"521 bytes", Datagram(521, 7, 521), false},
      {"oversize, header says 520", Datagram(520, 7, 700), false},
      {"oversize header", Datagram(16777217, 7, 12), false},
      {"shorter than a header", {0, 0, 0, 8}, false},
  };
  // The rule is tried first as a plain function, without a socket.
  for (const auto& item : cases) {
    EXPECT_EQ(UdpPacketSocket::AcceptsDatagram(item.bytes.data(), item.bytes.size()), item.accepted) << item.what;
  }
  // The same datagrams for real: a datagram longer than the receive buffer is
  // seen whole (MSG_TRUNC), so its first 520 bytes cannot pass for a frame.
  uint32_t marker = 100;
  std::vector<uint32_t> expected;
  for (const auto& item : cases) {
    auto bytes = item.bytes;
    if (bytes.size() >= 8 && item.accepted) {
      // The length stays the same and only the type becomes the marker, so the row remains
      // acceptable. The first two rows arrive as types 100 and 101.
      Packet::WriteHeader(bytes.data(), bytes.size() - 8, marker);
      expected.push_back(marker);
    } else if (bytes.size() >= 8 && bytes[7] != 0) {
      // Byte 7 is the low byte of the type. A row accepted by mistake would show up under its own
      // number, such as 102 for the third. The type 0 row is left alone, since a marker would make
      // it valid.
      bytes[7] = uint8_t(marker);  // keeps a non-zero type
    }
    ++marker;
    SendDatagram(receiver_.LocalPort(), bytes);
  }
  // A valid last datagram marks the end. Loopback delivers in order, so once 999 is logged the
  // earlier ones have been dealt with, and the list must be exactly 100, 101, 999.
  SendDatagram(receiver_.LocalPort(), Datagram(9, 999, 9));
  ASSERT_TRUE(listener_->log.WaitForEvent("packet:999"));
  std::vector<uint32_t> received;
  for (const auto& packet : listener_->Packets()) received.push_back(packet.type);
  expected.push_back(999);
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(listener_->Packets()[0].payload.empty());
}

TEST_F(UdpPacketSocketTest, SecondSocketOnTheSamePortFails) {
  auto listener = std::make_shared<RecordingUdpListener>();
  UdpPacketSocket second;
  second.SetListener(listener);
  // Without an OpenFailure the error goes to the listener; with one, as below, the caller gets the
  // error number instead.
  EXPECT_FALSE(second.Open(receiver_.LocalPort()));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.LocalPort(), 0);
  EXPECT_EQ(listener->log.Events(),
            std::vector<std::string>{"error:Failed to bind IPv6 UDP socket: Address already in use"});
  UdpPacketSocket::OpenFailure failure;
  EXPECT_FALSE(second.Open(receiver_.LocalPort(), &failure));
  EXPECT_EQ(failure.error, EADDRINUSE);
  EXPECT_EQ(listener->log.Events().size(), 1u);  // given back, not reported
}

TEST_F(UdpPacketSocketTest, CloseWakesTheReceiveThreadAndAllowsReopening) {
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  // No datagram is on its way, so Close itself has to wake the blocked receive.
  receiver_.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(receiver_.IsOpen());
  EXPECT_EQ(receiver_.LocalPort(), 0);
  // Closing right after opening also catches a receive thread that has barely started. None of
  // these closes may be logged as an error.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(receiver_.Open(0));
    receiver_.Close();
  }
  EXPECT_TRUE(listener_->log.Events().empty());
}

TEST_F(UdpPacketSocketTest, CloseFromInsideThePacketCallback) {
  // Close runs on the receive thread itself, so it must not wait for that thread to end. The hook
  // is set before the only datagram is sent, so the callback sees it.
  listener_->onPacket = [this] { receiver_.Close(); };
  ASSERT_TRUE(sender_.Send("::1", receiver_.LocalPort(), 9, {1}, ""));
  // This event is logged after the hook returns, so it also shows that Close came back instead of
  // hanging.
  ASSERT_TRUE(listener_->log.WaitForEvent("packet:9"));
  EXPECT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return !receiver_.IsOpen(); }, 2s));
  listener_->onPacket = nullptr;
}

}  // namespace
}  // namespace ZolmarenScreen::Network
