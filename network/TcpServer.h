#pragma once
// Listens on an IPv6 TCP port and turns every accepted socket into a
// TcpConnection. One accept thread; Stop wakes it at once and waits for it
// (or lets it end by itself when Stop runs on it). Nothing here logs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "network/PacketFactory.h"
#include "network/TcpConnection.h"

namespace ZolmarenScreen::Network {

namespace Detail {
class WakeEvent;
}

class TcpServerListener {
 public:
  virtual ~TcpServerListener() = default;
  virtual void OnTcpAccepted(const std::shared_ptr<TcpConnection>& /*connection*/) {}
  virtual void OnTcpServerError(const std::string& /*message*/) {}
};

class TcpServer {
 public:
  explicit TcpServer(std::shared_ptr<PacketFactory> factory = nullptr);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  void SetListener(std::weak_ptr<TcpServerListener> listener);
  // Given to every accepted connection.
  void SetConnectionListener(std::weak_ptr<TcpConnectionListener> listener);
  // Given to every connection accepted from now on.
  void SetConnectionLimits(const TcpConnectionLimits& limits);

  // Port 0 lets the system choose. On false the reason went to OnTcpServerError.
  bool Start(uint16_t port);
  // Accepted connections are not touched.
  void Stop();
  bool IsRunning() const;
  uint16_t Port() const;

 private:
  struct Listening;
  void AcceptLoop(std::shared_ptr<Listening> listening);
  void ReportError(const std::string& message);

  const std::shared_ptr<PacketFactory> factory_;
  mutable std::mutex mutex_;
  std::weak_ptr<TcpServerListener> listener_;
  std::weak_ptr<TcpConnectionListener> connectionListener_;
  TcpConnectionLimits connectionLimits_;
  std::atomic<bool> running_{false};
  std::shared_ptr<Listening> listening_;
  std::thread acceptThread_;
  uint16_t port_ = 0;
};

}  // namespace ZolmarenScreen::Network
