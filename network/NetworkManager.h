#pragma once
// The local end of the system's own network protocol: the TCP server, every
// TCP connection, the UDP packet socket and, when enabled, the multicast
// socket. Answers discovery probes by itself and reports every other event to
// one listener, on the thread of the event. Nothing here logs.
//
// Stop (and the destructor) waits for the accept thread and the datagram
// receive threads, never for a connection's receive thread: a packet whose
// handling had begun may still reach the listener after Stop returned.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/Ipv6MulticastSocket.h"
#include "network/Packet.h"
#include "network/PacketFactory.h"
#include "network/TcpConnection.h"
#include "network/UdpPacketSocket.h"

namespace ZolmarenScreen::Network {

struct NetworkConfig {
  std::string localId;  // the only id the probe responder answers to
  std::string multicastGroup = "ff12::5e3:2ee3";
  uint16_t multicastPort = 12003;
  uint16_t tcpPort = 0;  // 0: chosen by the system
  uint16_t udpPort = 0;  // 0: the TCP server's port (system-chosen without a server)
  bool includeLoopback = false;
  bool enableMulticast = true;
  bool listenTcp = true;
  // Accepted connections must send a whole packet within 30 s (a peer that
  // starts a share first probes its encoders, which takes seconds on a busy
  // machine); any packet that has begun must keep coming; sends must keep
  // moving.
  TcpConnectionLimits acceptedLimits{30000, 10000, 10000};
  // Connections we open: no first-packet limit.
  TcpConnectionLimits connectedLimits{0, 10000, 10000};
  // Accepted connections not yet claimed by the share layer (see
  // TcpConnection::MarkClaimed); past this the oldest of them is closed.
  size_t maxUnclaimedConnections = 64;
};

class NetworkListener {
 public:
  virtual ~NetworkListener() = default;
  virtual void OnDiscoveryData(std::vector<uint8_t> /*bytes*/, const MulticastEndpoint& /*from*/) {}
  // Already in the connection list.
  virtual void OnConnectionReady(const std::shared_ptr<TcpConnection>& /*connection*/) {}
  // Removed from the list first. Not after a Stop.
  virtual void OnConnectionClosed(TcpConnection& /*connection*/) {}
  virtual void OnConnectionError(TcpConnection& /*connection*/, const std::string& /*message*/) {}
  // Any TCP packet but the discovery probe types.
  virtual void OnPacket(TcpConnection& /*connection*/, std::unique_ptr<Packet> /*packet*/) {}
  virtual void OnUdpPacket(uint32_t /*type*/, std::vector<uint8_t> /*payload*/, const UdpEndpoint& /*from*/) {}
  virtual void OnUdpError(const std::string& /*message*/) {}
  virtual void OnNetworkError(const std::string& /*message*/) {}
};

class NetworkManager {
 public:
  explicit NetworkManager(std::shared_ptr<PacketFactory> factory = nullptr);
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  void SetListener(std::weak_ptr<NetworkListener> listener);
  std::shared_ptr<PacketFactory> GetPacketFactory() const;

  // Stops first. True when every socket asked for is open; on false the
  // reason went to the listener and nothing stays open.
  bool Start(const NetworkConfig& config);
  // Closes everything without callbacks.
  void Stop();

  // Each resolved address is tried for up to 5 seconds. Null on failure, after
  // OnConnectionError on this thread. The connection counts as claimed.
  std::shared_ptr<TcpConnection> Connect(const std::string& host, uint16_t port, const std::string& interfaceName);
  // The same in two steps, for a connect that another thread may have to end
  // (TcpConnection::CancelConnect): a connection not yet connected nor listed,
  // then its connect, after which it is listed as above.
  std::shared_ptr<TcpConnection> CreateConnection();
  bool Connect(const std::shared_ptr<TcpConnection>& connection, const std::string& host, uint16_t port,
               const std::string& interfaceName);
  std::vector<std::shared_ptr<TcpConnection>> Connections() const;
  // True when the send succeeded on at least one connected connection. The
  // connections are sent to side by side: one that does not read holds up no
  // other.
  bool SendToAll(const Packet& packet);
  bool SendUdp(const std::string& host, uint16_t port, uint32_t type, const std::vector<uint8_t>& payload,
               const std::string& interfaceName);
  bool SendDiscovery(const std::vector<uint8_t>& bytes, const std::string& interfaceName);
  uint16_t LocalTcpPort() const;
  uint16_t LocalUdpPort() const;

 private:
  struct Impl;
  class ConnectionAdapter;
  class ServerAdapter;
  class MulticastAdapter;
  class UdpAdapter;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen::Network
