#pragma once
// Single framed packets as IPv6 UDP datagrams (the system's cursor state). One
// frame per datagram, payload 1 to 512 bytes. A receive thread hands every
// acceptable datagram to the listener; Close wakes it at once and waits for it
// (or lets it end by itself when Close runs on it). Nothing here logs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZolmarenScreen::Network {

namespace Detail {
class WakeEvent;
}

inline constexpr size_t kUdpMaxPayloadSize = 512;
inline constexpr size_t kUdpMaxDatagramSize = 520;

// The sender of a received datagram.
struct UdpEndpoint {
  std::string address;  // numeric, with "%" + interface name when scoped
  uint16_t port = 0;
  uint32_t scopeId = 0;
  std::string interfaceName;  // of scopeId; empty when none
};

class UdpPacketSocketListener {
 public:
  virtual ~UdpPacketSocketListener() = default;
  virtual void OnUdpPacket(uint32_t /*type*/, std::vector<uint8_t> /*payload*/, const UdpEndpoint& /*from*/) {}
  virtual void OnUdpError(const std::string& /*message*/) {}
};

class UdpPacketSocket {
 public:
  // Why an Open failed, for a caller that handles the failure itself.
  struct OpenFailure {
    int error = 0;  // the system's error number, 0 when none
    std::string message;
  };

  UdpPacketSocket() = default;
  ~UdpPacketSocket();
  UdpPacketSocket(const UdpPacketSocket&) = delete;
  UdpPacketSocket& operator=(const UdpPacketSocket&) = delete;

  void SetListener(std::weak_ptr<UdpPacketSocketListener> listener);

  // Port 0 lets the system choose. A failure goes to OnUdpError, or into
  // `failure` instead when one is given.
  bool Open(uint16_t port, OpenFailure* failure = nullptr);
  // True only when the whole datagram went out; failures are not reported.
  bool Send(const std::string& host, uint16_t port, uint32_t type, const std::vector<uint8_t>& payload,
            const std::string& interfaceName);
  void Close();
  bool IsOpen() const;
  uint16_t LocalPort() const;

  // A received datagram is taken only when its header is valid, its length is
  // the datagram's size and at most 520 bytes, and its type is not 0.
  static bool AcceptsDatagram(const uint8_t* data, size_t size);

 private:
  struct Session;
  void ReceiveLoop(std::shared_ptr<Session> session);

  mutable std::mutex stateMutex_;
  std::mutex sendMutex_;
  std::weak_ptr<UdpPacketSocketListener> listener_;
  std::atomic<bool> running_{false};
  std::shared_ptr<Session> session_;
  uint16_t localPort_ = 0;
  std::thread receiveThread_;
};

}  // namespace ZolmarenScreen::Network
