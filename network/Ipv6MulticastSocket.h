#pragma once
// Raw, unframed datagrams to and from an IPv6 multicast group, joined on every
// multicast-capable interface. Nothing here logs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/MacNetworkUtility.h"

namespace ZolmarenScreen::Network {

namespace Detail {
class WakeEvent;
}

inline constexpr size_t kMulticastMaxDatagramSize = 65536;

// The sender of a multicast datagram.
struct MulticastEndpoint {
  std::string address;
  uint16_t port = 0;
  // The sender's scope id, else the interface the datagram arrived on, else 0.
  uint32_t interfaceIndex = 0;
  std::string interfaceName;
};

class Ipv6MulticastListener {
 public:
  virtual ~Ipv6MulticastListener() = default;
  virtual void OnMulticastData(std::vector<uint8_t> /*bytes*/, const MulticastEndpoint& /*from*/) {}
  virtual void OnMulticastError(const std::string& /*message*/) {}
};

class Ipv6MulticastSocket {
 public:
  Ipv6MulticastSocket() = default;
  ~Ipv6MulticastSocket();
  Ipv6MulticastSocket(const Ipv6MulticastSocket&) = delete;
  Ipv6MulticastSocket& operator=(const Ipv6MulticastSocket&) = delete;

  void SetListener(std::weak_ptr<Ipv6MulticastListener> listener);
  // True when at least one interface joined the group.
  bool Open(const std::string& group, uint16_t port, bool includeLoopback);
  // To the group on every joined interface, or only on the named one; true
  // when at least one send succeeded.
  bool Send(const std::vector<uint8_t>& bytes, const std::string& interfaceName);
  bool SendOnInterface(const std::vector<uint8_t>& bytes, const NetworkInterface& interface);
  void Close();
  bool IsOpen() const;

 private:
  struct Session;
  void ReceiveLoop(std::shared_ptr<Session> session);
  void ReportError(const std::string& message);

  mutable std::mutex mutex_;
  std::weak_ptr<Ipv6MulticastListener> listener_;
  std::atomic<bool> running_{false};
  std::shared_ptr<Session> session_;
  std::thread receiveThread_;
  std::string group_;
  uint16_t port_ = 0;
  std::vector<NetworkInterface> joined_;
};

}  // namespace ZolmarenScreen::Network
