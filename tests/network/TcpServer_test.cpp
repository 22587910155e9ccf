// ZM_TSAN: the accept thread, Stop from other threads and from its callbacks.
// TcpServer on loopback.
#include "network/TcpServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "tests/network/NetworkTestHelpers.h"
#include "tests/support/ForkedTest.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Network {
namespace {

using namespace Testing;

// Records connection and server events in one log, to see their order.
class OrderListener : public TcpServerListener, public TcpConnectionListener {
 public:
  // The connection is stored before "accepted" is logged, so a test woken by that event can read
  // accepted.at(0) at once. The hook runs last and outside the lock, which lets it call back into
  // the server without holding up a test that reads the list.
  void OnTcpAccepted(const std::shared_ptr<TcpConnection>& connection) override {
    {
      std::lock_guard lock(mutex);
      accepted.push_back(connection);
    }
    log.Add("accepted");
    if (onAccepted) onAccepted();
  }
  void OnTcpServerError(const std::string& message) override { log.Add("server-error:" + message); }
  void OnTcpConnected(TcpConnection&) override { log.Add("connected"); }
  void OnTcpPacket(TcpConnection&, std::unique_ptr<Packet> packet) override {
    log.Add("packet:" + std::to_string(packet->Type()));
  }
  void OnTcpDisconnected(TcpConnection&) override { log.Add("disconnected"); }

  EventLog log;
  // Read without a lock on the thread that delivers the callback, so set it before Start.
  std::function<void()> onAccepted;
  // Guards the accepted list alone; the log is used without it.
  std::mutex mutex;
  std::vector<std::shared_ptr<TcpConnection>> accepted;
};

// One listener serves as both server and connection listener, so a single log shows how their
// events interleave. The server is a pointer so that a test can destroy it early, and it is
// declared after the listener so that it goes first.
class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_shared<OrderListener>();
    server_ = std::make_unique<TcpServer>();
    server_->SetListener(listener_);
    server_->SetConnectionListener(listener_);
  }
  std::shared_ptr<OrderListener> listener_;
  std::unique_ptr<TcpServer> server_;
};

TEST_F(TcpServerTest, AcceptsConnectionsOnASystemChosenPort) {
  EXPECT_FALSE(server_->IsRunning());
  EXPECT_EQ(server_->Port(), 0);
  ASSERT_TRUE(server_->Start(0));
  EXPECT_TRUE(server_->IsRunning());
  // Port 0 in Start asks the system for a free port; Port() then gives the real one, and goes back
  // to 0 once the server is stopped.
  ASSERT_GT(server_->Port(), 0);

  RawSocket client = RawSocket::ConnectTo("::1", server_->Port());
  ASSERT_GE(client.Fd(), 0);
  ASSERT_TRUE(listener_->log.WaitForEvent("accepted"));
  // The connection runs (and says so) before the server hands it over.
  EXPECT_EQ(listener_->log.Events(), (std::vector<std::string>{"connected", "accepted"}));
  std::shared_ptr<TcpConnection> connection;
  {
    // The copied pointer keeps the connection usable after the server has stopped.
    std::lock_guard lock(listener_->mutex);
    connection = listener_->accepted.at(0);
  }
  sockaddr_in6 local{};
  socklen_t length = sizeof local;
  // The client's own local port is what the server side must see as the remote port. It comes back
  // in network byte order, hence ntohs below.
  getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&local), &length);
  EXPECT_EQ(connection->RemoteAddress(), "::1");
  EXPECT_EQ(connection->RemotePort(), ntohs(local.sin6_port));
  EXPECT_EQ(connection->InterfaceName(), "lo");
  ASSERT_TRUE(client.SendAll(Frame(kControlCommandPacketType, {1, 2})));
  ASSERT_TRUE(listener_->log.WaitForEvent("packet:" + std::to_string(kControlCommandPacketType)));

  // Stopping the server leaves its connections alone.
  server_->Stop();
  EXPECT_FALSE(server_->IsRunning());
  EXPECT_EQ(server_->Port(), 0);
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_TRUE(connection->Send(RawPacket(5, {9})));
  // Nine bytes are the 8-byte header plus the single payload byte.
  EXPECT_EQ(client.Receive(9), Frame(5, {9}));
  connection->Close();
}

TEST_F(TcpServerTest, StopWakesTheWaitingAcceptThread) {
  ASSERT_TRUE(server_->Start(0));
  std::this_thread::sleep_for(50ms);  // the accept thread is waiting by now
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // No client ever connects here, so a Stop that merely waited for the next accept would not
  // return at all. The 2 seconds only leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  server_.reset();
  // Neither stopping nor destroying an already stopped server may be reported as an error.
  EXPECT_TRUE(listener_->log.Events().empty());
}

TEST_F(TcpServerTest, StartAndStopManyTimes) {
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(server_->Start(0)) << round;
    // Rounds 0, 8, 16, 24 and 32 connect a client; the others stop a server that has accepted
    // nothing. The log is shared by all rounds, so the count is cumulative: round 16 waits for 16
    // / 8 + 1 = 3 "accepted" events.
    if (round % 8 == 0) {
      RawSocket client = RawSocket::ConnectTo("::1", server_->Port());
      ASSERT_GE(client.Fd(), 0);
      ASSERT_TRUE(listener_->log.WaitFor([&](const auto& events) {
        return std::count(events.begin(), events.end(), "accepted") == round / 8 + 1;
      }));
    }
    server_->Stop();
    EXPECT_FALSE(server_->IsRunning());
  }
  // Start stops first, so a second Start just moves to a new port.
  ASSERT_TRUE(server_->Start(0));
  ASSERT_TRUE(server_->Start(0));
  EXPECT_TRUE(server_->IsRunning());
  std::lock_guard lock(listener_->mutex);
  // Closing under the lock cannot deadlock through this listener, because OnTcpDisconnected
  // touches only the log.
  for (auto& connection : listener_->accepted) connection->Close();
}

TEST_F(TcpServerTest, ReportsAPortThatIsTaken) {
  // The holder keeps the port for the whole test, so the bind must fail. The exact comparison
  // below also demands that the failure is reported once and nothing else is.
  RawSocket holder = RawSocket::ListenOn("::");
  ASSERT_GE(holder.Fd(), 0);
  EXPECT_FALSE(server_->Start(holder.Port()));
  EXPECT_FALSE(server_->IsRunning());
  EXPECT_EQ(server_->Port(), 0);
  EXPECT_EQ(listener_->log.Events(),
            std::vector<std::string>{"server-error:Failed to bind IPv6 TCP server: Address already in use"});
}

TEST_F(TcpServerTest, StopFromInsideTheAcceptCallback) {
  // Stop runs on the very thread that delivers the callback, so it must not wait for that thread
  // to finish.
  listener_->onAccepted = [this] { server_->Stop(); };
  ASSERT_TRUE(server_->Start(0));
  RawSocket client = RawSocket::ConnectTo("::1", server_->Port());
  ASSERT_TRUE(listener_->log.WaitForEvent("accepted"));
  // "accepted" is logged before the hook runs, so Stop may still be ahead when the wait above
  // ends; the state has to be polled.
  EXPECT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return !server_->IsRunning(); }, 2s));
  server_.reset();
  std::lock_guard lock(listener_->mutex);
  for (auto& connection : listener_->accepted) connection->Close();
}

TEST(TcpServerResourceTest, AcceptWaitsOutADescriptorShortage) {
  // The lowered limit and the used-up descriptors stay in a child process, so the other tests keep
  // theirs.
  ZolmarenScreen::Testing::RunInChild([] {
    auto listener = std::make_shared<OrderListener>();
    TcpServer server;
    server.SetListener(listener);
    server.SetConnectionListener(listener);
    ASSERT_TRUE(server.Start(0));
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(server.Port());
    target.sin6_addr = in6addr_loopback;
    // One connection before the shortage: the sanitizers need descriptors of
    // their own to check a type the first time they meet it, so the accept
    // path's types must have been met already.
    RawSocket warmUp(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(warmUp.Fd(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    ASSERT_TRUE(listener->log.WaitForEvent("accepted"));
    // Baseline for the checks below, which look only at what is logged after the warm-up.
    const size_t warmUpEvents = listener->log.Events().size();
    // Created before the shortage, since socket() needs a free descriptor while the later
    // connect() does not.
    RawSocket client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Use up every descriptor the process may have, so that accept fails with EMFILE.
    rlimit limit{256, 256};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> hogs;
    // Opens until the first failure. errno is checked right after, before another call can change
    // it.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // This succeeds although accept cannot: the kernel completes the handshake and leaves the
    // connection in the listen queue.
    ASSERT_EQ(connect(client.Fd(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    std::this_thread::sleep_for(400ms);
    // Neither a connection nor a server error may show up during the shortage.
    EXPECT_EQ(listener->log.Events().size(), warmUpEvents);
    // With descriptors free again, the queued connection must be accepted without a new connect,
    // adding "connected" and "accepted" to the baseline.
    for (int fd : hogs) close(fd);
    EXPECT_TRUE(listener->log.WaitFor([&](const std::vector<std::string>& events) {
      return events.size() >= warmUpEvents + 2;
    }, 5s));
    const auto events = listener->log.Events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(warmUpEvents), events.end()),
              (std::vector<std::string>{"connected", "accepted"}));
    server.Stop();
    std::lock_guard lock(listener->mutex);
    for (auto& connection : listener->accepted) connection->Close();
  });
}

}  // namespace
}  // namespace ZolmarenScreen::Network
