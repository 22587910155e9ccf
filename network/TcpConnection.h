#pragma once
// One IPv6 TCP connection carrying framed packets. A receive thread of its own
// reads frame after frame and hands each packet to the listener; it holds the
// connection alive until it ends, so Close never waits for it and the
// connection may be destroyed on that thread. Nothing here logs: failures go
// to the listener as text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/Packet.h"
#include "network/PacketFactory.h"

namespace ZolmarenScreen::Network {

class TcpConnection;
namespace Detail {
class WakeEvent;
}

// Bounds that keep one peer from holding this machine's threads, descriptors
// and memory. Zero turns a time limit off.
struct TcpConnectionLimits {
  // The first whole packet must arrive within this time of the start
  // (accepted connections; a connection we open waits for its peer freely).
  int firstPacketMs = 0;
  // Once a packet has begun, its next byte must arrive within this time.
  int stallMs = 10000;
  // A send that moves no byte for this long fails and ends the connection.
  int sendStallMs = 10000;
};

class TcpConnectionListener {
 public:
  virtual ~TcpConnectionListener() = default;
  virtual void OnTcpConnected(TcpConnection& /*connection*/) {}
  virtual void OnTcpPacket(TcpConnection& /*connection*/, std::unique_ptr<Packet> /*packet*/) {}
  virtual void OnTcpDisconnected(TcpConnection& /*connection*/) {}
  virtual void OnTcpError(TcpConnection& /*connection*/, const std::string& /*message*/) {}
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  // Always owned through a shared reference (the receive thread takes one).
  explicit TcpConnection(std::shared_ptr<PacketFactory> factory = nullptr);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  void SetListener(std::weak_ptr<TcpConnectionListener> listener);
  // Taken at the next Connect or StartWithSocket.
  void SetLimits(const TcpConnectionLimits& limits);

  // A connection the share layer has taken on (or one we opened ourselves).
  // Unclaimed connections share one bound on the bytes of their unfinished
  // packets and may be closed to make room for newer ones.
  void MarkClaimed();
  bool IsClaimed() const;

  // Tries every resolved address in turn, each for up to `timeoutMs`, bound to
  // the interface when a name is given. On false the reason went to OnTcpError.
  bool Connect(const std::string& host, uint16_t port, int timeoutMs, const std::string& interfaceName);
  // Ends a Connect under way at once, like Close, and also one that another
  // thread has not begun yet: every later Connect fails at once, without a
  // report. For a connection whose connect a different thread makes.
  void CancelConnect();
  // Adopts a connected socket; false only for a negative socket or when the
  // receive thread cannot be started.
  bool StartWithSocket(int socket, const std::string& remoteAddress, uint16_t remotePort,
                       const std::string& interfaceName);

  // True only when every byte was written. Frames of concurrent sends never
  // interleave.
  bool Send(const Packet& packet);
  bool SendRaw(const uint8_t* data, size_t length);
  // As Send, but gives up once `limitMs` have passed (0: at once if the
  // socket cannot take it), the wait for another thread's send included: for
  // what this side says last to a peer that may have stopped reading. A frame
  // the bound cut short ends the connection as a stalled send does; one that
  // could not begin leaves the connection as it was.
  bool SendWithin(const Packet& packet, int limitMs);

  // Ends the connection without any callback; never waits for the receive
  // thread, and wakes a send that a peer which does not read has stalled.
  void Close();
  // Ends a running connection as a failure would: its receive thread reports
  // `reason` through OnTcpError, then OnTcpDisconnected.
  void Abort(const std::string& reason);

  bool IsConnected() const;
  std::string LocalAddress() const;
  std::string InterfaceName() const;
  std::string RemoteAddress() const;
  uint16_t RemotePort() const;

  // Bytes that unclaimed connections of this process hold in unfinished
  // packets, and the bound on them (a connection that would pass it is closed).
  static size_t PartialPacketBytes();
  static constexpr size_t kDefaultPartialPacketBudget = 64u << 20;
  static void SetPartialPacketBudget(size_t bytes);  // for tests

 private:
  struct Session;
  class Reader;

  bool Adopt(int socket, const std::string& remoteAddress, uint16_t remotePort, const std::string& interfaceName,
             const std::shared_ptr<Detail::WakeEvent>& connectAttempt);
  using SendDeadline = std::optional<std::chrono::steady_clock::time_point>;
  bool SendBuffers(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength,
                   SendDeadline deadline = std::nullopt);
  void ReceiveLoop(std::shared_ptr<Session> session);
  bool IsCurrent(const std::shared_ptr<Session>& session) const;
  std::shared_ptr<TcpConnectionListener> Listener() const;

  const std::shared_ptr<PacketFactory> factory_;
  std::weak_ptr<TcpConnectionListener> listener_;
  mutable std::mutex stateMutex_;
  std::mutex sendMutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> claimed_{false};
  TcpConnectionLimits limits_;
  std::string abortReason_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<Detail::WakeEvent> connectAttempt_;  // lets Close cancel a Connect under way
  bool connectCancelled_ = false;                      // CancelConnect was called
  std::string localAddress_;
  std::string interfaceName_;
  std::string remoteAddress_;
  uint16_t remotePort_ = 0;
};

}  // namespace ZolmarenScreen::Network
