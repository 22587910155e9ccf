#pragma once
// One IPv6 TCP connection carrying framed packets. A receive thread of its own
// reads frame after frame and hands each packet to the listener; it holds the
// connection alive until it ends, so Close never waits for it and the
// connection may be destroyed on that thread. Nothing here logs: failures go
// to the listener as text.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "network/Packet.h"
#include "network/PacketFactory.h"

namespace ZolmarenScreen::Network {

class TcpConnection;
namespace Detail {
class WakeEvent;
}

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

  // Tries every resolved address in turn, each for up to `timeoutMs`, bound to
  // the interface when a name is given. On false the reason went to OnTcpError.
  bool Connect(const std::string& host, uint16_t port, int timeoutMs, const std::string& interfaceName);
  // Adopts a connected socket; false only for a negative socket or when the
  // receive thread cannot be started.
  bool StartWithSocket(int socket, const std::string& remoteAddress, uint16_t remotePort,
                       const std::string& interfaceName);

  // True only when every byte was written. Frames of concurrent sends never
  // interleave.
  bool Send(const Packet& packet);
  bool SendRaw(const uint8_t* data, size_t length);

  // Ends the connection without any callback; never waits for the receive
  // thread, and wakes a send that a peer which does not read has stalled.
  void Close();

  bool IsConnected() const;
  std::string LocalAddress() const;
  std::string InterfaceName() const;
  std::string RemoteAddress() const;
  uint16_t RemotePort() const;

 private:
  struct Session;
  class Reader;

  bool Adopt(int socket, const std::string& remoteAddress, uint16_t remotePort, const std::string& interfaceName,
             const std::shared_ptr<Detail::WakeEvent>& connectAttempt);
  bool SendBuffers(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength);
  void ReceiveLoop(std::shared_ptr<Session> session);
  bool IsCurrent(const std::shared_ptr<Session>& session) const;
  std::shared_ptr<TcpConnectionListener> Listener() const;

  const std::shared_ptr<PacketFactory> factory_;
  std::weak_ptr<TcpConnectionListener> listener_;
  mutable std::mutex stateMutex_;
  std::mutex sendMutex_;
  std::atomic<bool> running_{false};
  std::shared_ptr<Session> session_;
  std::shared_ptr<Detail::WakeEvent> connectAttempt_;  // lets Close cancel a Connect under way
  std::string localAddress_;
  std::string interfaceName_;
  std::string remoteAddress_;
  uint16_t remotePort_ = 0;
};

}  // namespace ZolmarenScreen::Network
