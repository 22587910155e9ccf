// Two processes on loopback, each with its own network manager, exchanging
// framed packets both ways over one connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "network/NetworkManager.h"
#include "tests/network/NetworkTestHelpers.h"

namespace ZolmarenScreen::Network {
namespace {

using namespace Testing;

// Answers every packet with one of type + 1 and the payload reversed.
class Echoer : public NetworkListener {
 public:
  void OnPacket(TcpConnection& connection, std::unique_ptr<Packet> packet) override {
    // The cast is unchecked and relies on these packet types arriving as RawPacket. The payload is
    // copied here, so reversing it leaves the packet as it was.
    auto payload = static_cast<RawPacket&>(*packet).Payload();
    std::reverse(payload.begin(), payload.end());
    connection.Send(RawPacket(packet->Type() + 1, std::move(payload)));
    // Logged after the reply has been handed to Send, so three "packet" events mean three replies
    // were attempted.
    log.Add("packet");
  }
  void OnConnectionClosed(TcpConnection&) override { log.Add("closed"); }
  EventLog log;
};

// Keeps type and payload in order of arrival. The entry is stored before "packet" is logged, so
// after three events three entries can be read under the mutex.
class Collector : public NetworkListener {
 public:
  void OnPacket(TcpConnection&, std::unique_ptr<Packet> packet) override {
    {
      std::lock_guard lock(mutex);
      packets.push_back({packet->Type(), static_cast<RawPacket&>(*packet).Payload()});
    }
    log.Add("packet");
  }
  EventLog log;
  std::mutex mutex;
  std::vector<ReceivedPacket> packets;
};

// The child's whole life: serve one peer until it closes, then exit.
[[noreturn]] void RunEchoProcess(int portPipe) {
  auto echoer = std::make_shared<Echoer>();
  // The exit status tells the parent what went wrong: 1 when the start, the pipe write or the wait
  // for the close failed, 2 when the connection closed after a packet count other than three, 0
  // when all went well.
  int status = 1;
  {
    // The block ends the manager before _exit, which runs no destructors.
    NetworkManager manager;
    manager.SetListener(echoer);
    NetworkConfig config;
    config.localId = "child";
    config.enableMulticast = false;
    if (manager.Start(config)) {
      const uint16_t port = manager.LocalTcpPort();
      // The port goes through the pipe as two raw bytes, which is enough between two processes of
      // the same program. Writing it after Start tells the parent that the listener is ready.
      if (write(portPipe, &port, sizeof port) == sizeof port && echoer->log.WaitForEvent("closed", 10s)) {
        status = echoer->log.Count("packet") == 3 ? 0 : 2;
      }
    }
    manager.SetListener({});
  }
  // Leaves without running exit handlers or flushing buffers inherited from the parent, and
  // without returning into the test runner.
  _exit(status);
}

TEST(NetworkManagerProcessesTest, FramedPacketsBothWaysBetweenTwoProcesses) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Forked before this test starts a manager, because the child gets a copy of the calling thread
  // alone and would miss any manager threads.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    RunEchoProcess(pipeFds[1]);
  }
  // With the parent's write end closed, the child holds the last one. If it dies early, poll
  // reports the hang-up and the read returns 0 bytes, so the test fails instead of blocking.
  close(pipeFds[1]);
  uint16_t port = 0;
  pollfd entry{pipeFds[0], POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 10000), 1);
  ASSERT_EQ(read(pipeFds[0], &port, sizeof port), ssize_t(sizeof port));
  close(pipeFds[0]);

  auto collector = std::make_shared<Collector>();
  NetworkManager manager;
  manager.SetListener(collector);
  NetworkConfig config;
  config.localId = "parent";
  config.enableMulticast = false;
  ASSERT_TRUE(manager.Start(config));
  auto connection = manager.Connect("::1", port, "");
  ASSERT_TRUE(connection);
  std::vector<uint8_t> large(300000);
  // Counting modulo 251 keeps the pattern out of step with power-of-two blocks: byte 256 holds 5,
  // not 0, so a lost or shifted block would show.
  for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t(i % 251);
  // A small, a large and an empty payload. They share one connection, so the replies come back in
  // the order sent and can be checked by position.
  EXPECT_TRUE(connection->Send(RawPacket(kControlCommandPacketType, {1, 2, 3})));
  EXPECT_TRUE(connection->Send(RawPacket(kImageFramePacketType, large)));
  EXPECT_TRUE(connection->Send(RawPacket(kVideoNegotiationPacketType, {})));
  ASSERT_TRUE(collector->log.WaitFor([](const auto& events) { return events.size() == 3; }, 10s));
  {
    std::lock_guard lock(collector->mutex);
    EXPECT_EQ(collector->packets[0].type, kControlCommandPacketType + 1);
    EXPECT_EQ(collector->packets[0].payload, (std::vector<uint8_t>{3, 2, 1}));
    std::reverse(large.begin(), large.end());
    EXPECT_EQ(collector->packets[1].type, kImageFramePacketType + 1);
    EXPECT_TRUE(collector->packets[1].payload == large);
    EXPECT_EQ(collector->packets[2].type, kVideoNegotiationPacketType + 1);
    EXPECT_TRUE(collector->packets[2].payload.empty());
  }
  manager.Stop();  // closes the connection: the child sees the end and exits
  int status = -1;
  // The child gives up after 10 seconds without a close, so this wait ends even if the closing
  // goes wrong.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  manager.SetListener({});
}

}  // namespace
}  // namespace ZolmarenScreen::Network
