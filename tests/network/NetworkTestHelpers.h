/*
 * Records what connection and server listeners are told, and plays the other end of a TCP stream
 * with plain socket calls. The recording listeners turn callbacks into lines of an EventLog, whose
 * condition variable wakes a test blocked in WaitFor. Packets and accepted connections go into
 * lists behind a second mutex before their event is logged, so a test that has seen the event
 * finds the data there. RawSocket owns one descriptor, and Frame builds the well-formed bytes that
 * tests push through it.
 */
#pragma once
// Listeners that record what the network classes report, and a raw IPv6 TCP
// peer for speaking to them byte by byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "network/TcpConnection.h"
#include "network/TcpServer.h"

namespace ZolmarenScreen::Network::Testing {

using namespace std::chrono_literals;

// Events in arrival order, as text ("connected", "packet", "error:<text>",
// "disconnected"), with the packets kept apart.
class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& item : events_) count += item == event;
    return count;
  }
  // The condition runs with mutex_ held, so it must judge by the list it is given; calling
  // Events() or Count() on the same log from inside would lock the mutex twice. Events logged
  // before the call count too, because wait_for tests the condition before it sleeps. False means
  // the time ran out first.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& condition,
               std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(events_); });
  }
  // Matches the whole text, and an old event satisfies it as well: waiting twice for "packet" does
  // not wait for two packets.
  bool WaitForEvent(const std::string& event, std::chrono::milliseconds timeout = 5s) const {
    return WaitFor(
        [&](const auto& events) {
          for (const auto& item : events) {
            if (item == event) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

struct ReceivedPacket {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
};

class RecordingConnectionListener : public TcpConnectionListener {
 public:
  void OnTcpConnected(TcpConnection&) override { log.Add("connected"); }
  void OnTcpPacket(TcpConnection& connection, std::unique_ptr<Packet> packet) override {
    {
      std::lock_guard lock(mutex);
      // A packet of any class other than RawPacket is kept with its type and an empty payload.
      auto* raw = dynamic_cast<RawPacket*>(packet.get());
      packets.push_back({packet->Type(), raw ? raw->Payload() : std::vector<uint8_t>{}});
    }
    // Called after mutex is released, so the callback may use Packets(), and before "packet" is
    // logged, so whoever sees that event knows the callback has returned.
    if (onPacket) onPacket(connection);
    log.Add("packet");
  }
  void OnTcpDisconnected(TcpConnection&) override { log.Add("disconnected"); }
  void OnTcpError(TcpConnection&, const std::string& message) override { log.Add("error:" + message); }

  std::vector<ReceivedPacket> Packets() {
    std::lock_guard lock(mutex);
    return packets;
  }

  EventLog log;
  std::function<void(TcpConnection&)> onPacket;  // set before the connection starts
  std::mutex mutex;
  std::vector<ReceivedPacket> packets;
};

class RecordingServerListener : public TcpServerListener {
 public:
  void OnTcpAccepted(const std::shared_ptr<TcpConnection>& connection) override {
    {
      std::lock_guard lock(mutex);
      // The stored pointer keeps the accepted connection alive for as long as this listener lives.
      accepted.push_back(connection);
    }
    log.Add("accepted");
  }
  void OnTcpServerError(const std::string& message) override { log.Add("server-error:" + message); }
  // Null while fewer than index + 1 connections have been accepted.
  std::shared_ptr<TcpConnection> Accepted(size_t index) {
    std::lock_guard lock(mutex);
    return index < accepted.size() ? accepted[index] : nullptr;
  }

  EventLog log;
  std::mutex mutex;
  std::vector<std::shared_ptr<TcpConnection>> accepted;
};

// A plain IPv6 socket, closed at the end.
class RawSocket {
 public:
  explicit RawSocket(int fd = -1) : fd_(fd) {}
  ~RawSocket() { Reset(); }
  // The source is left at -1, so just one of the two objects closes the descriptor.
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int Fd() const { return fd_; }
  // From here on the caller must close the descriptor.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    // Forgetting the number stops a later Reset or the destructor from closing a descriptor the
    // system has since handed out again.
    fd_ = -1;
  }

  // Connected to [address]:port (IPv6), or an invalid socket.
  static RawSocket ConnectTo(const std::string& address, uint16_t port, uint32_t scope = 0) {
    RawSocket result(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(port);
    // inet_pton accepts no "%zone" suffix, so the interface index of a link-local address goes in
    // here.
    target.sin6_scope_id = scope;
    inet_pton(AF_INET6, address.c_str(), &target.sin6_addr);
    if (connect(result.Fd(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) result.Reset();
    int on = 1;
    // Without this, small writes could be held back and joined, and a frame sent in pieces would
    // be less likely to arrive in pieces.
    if (result.Fd() >= 0) setsockopt(result.Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return result;
  }

  // Listening on [address]:0 with the given backlog; Port() tells the port.
  static RawSocket ListenOn(const std::string& address = "::1", int backlog = 16) {
    RawSocket result(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &local.sin6_addr);
    // The port was left at zero, so the system picks a free one.
    if (bind(result.Fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(result.Fd(), backlog) != 0) {
      result.Reset();
    }
    return result;
  }

  uint16_t Port() const {
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin6_port);
  }

  RawSocket Accept(std::chrono::milliseconds timeout = 5s) const {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, int(timeout.count())) != 1) return RawSocket();
    return RawSocket(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

  bool SendAll(const std::vector<uint8_t>& bytes) const {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return, so this side never
      // adds to the SIGPIPE count that tests check.
      ssize_t count = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return false;
      sent += size_t(count);
    }
    return true;
  }

  // Reads exactly `count` bytes, or fewer when the peer closes or time runs out.
  std::vector<uint8_t> Receive(size_t count, std::chrono::milliseconds timeout = 5s) const {
    std::vector<uint8_t> bytes(count);
    size_t have = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (have < count) {
      // Worked out afresh from a fixed deadline, so a trickle of bytes cannot stretch the wait
      // beyond the time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, int(left.count())) != 1) break;
      ssize_t got = recv(fd_, bytes.data() + have, count - have, 0);
      if (got <= 0) break;
      have += size_t(got);
    }
    bytes.resize(have);
    return bytes;
  }

  // True when the peer closed (end of stream) within the time-out.
  bool WaitForEndOfStream(std::chrono::milliseconds timeout = 5s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t byte;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, int(left.count())) != 1) return false;
      ssize_t got = recv(fd_, &byte, 1, 0);
      if (got == 0) return true;
      // A reset counts as closed: TCP sends one in place of a normal end when a socket is closed
      // with unread data.
      if (got < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_;
};

// Tests that need a malformed frame spell out its bytes instead.
inline std::vector<uint8_t> Frame(uint32_t type, const std::vector<uint8_t>& payload) {
  return RawPacket(type, payload).Serialize();
}

}  // namespace ZolmarenScreen::Network::Testing
