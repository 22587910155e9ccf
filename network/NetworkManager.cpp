#include "network/NetworkManager.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>

#include "network/DiscoveryProbe.h"
#include "network/SocketSupport.h"
#include "network/TcpServer.h"

namespace ZolmarenScreen::Network {

namespace {

constexpr int kConnectTimeoutMs = 5000;
// With automatic ports, how many TCP ports are tried before a UDP port that
// another program holds fails the start.
constexpr int kAutomaticPortAttempts = 5;

// An adapter's guarded back-reference to the manager. Events are handled in
// two steps: the bookkeeping under both mutexes, then the callback or the
// probe answer with no lock held.
template <typename Manager>
class ManagerLink {
 public:
  explicit ManagerLink(Manager* manager) : manager_(manager) {}
  void Clear() {
    std::lock_guard lock(mutex_);
    manager_ = nullptr;
  }
  // Nothing when the manager is gone; otherwise the listener (possibly null)
  // after `bookkeeping` ran under the manager's mutex.
  template <typename Bookkeeping>
  std::optional<std::shared_ptr<NetworkListener>> Prepare(Bookkeeping&& bookkeeping) {
    std::lock_guard lock(mutex_);
    if (!manager_) return std::nullopt;
    std::lock_guard managerLock(manager_->mutex);
    bookkeeping(*manager_);
    return manager_->listener.lock();
  }
  std::optional<std::shared_ptr<NetworkListener>> Prepare() {
    return Prepare([](Manager&) {});
  }

 private:
  std::mutex mutex_;
  Manager* manager_;
};

// A bound, not listening TCP socket that keeps a port out of the system's
// automatic choice while the manager looks for another one.
int ReserveTcpPort(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct NetworkManager::Impl {
  explicit Impl(std::shared_ptr<PacketFactory> packetFactory)
      : factory(packetFactory ? std::move(packetFactory) : std::make_shared<PacketFactory>()), server(factory) {}

  const std::shared_ptr<PacketFactory> factory;
  std::shared_ptr<ConnectionAdapter> connectionAdapter;
  std::shared_ptr<ServerAdapter> serverAdapter;
  std::shared_ptr<MulticastAdapter> multicastAdapter;
  std::shared_ptr<UdpAdapter> udpAdapter;
  std::mutex mutex;  // guards listener, config and connections
  std::weak_ptr<NetworkListener> listener;
  NetworkConfig config;
  Ipv6MulticastSocket multicast;
  TcpServer server;
  UdpPacketSocket udp;
  std::vector<std::shared_ptr<TcpConnection>> connections;
};

class NetworkManager::ConnectionAdapter : public TcpConnectionListener {
 public:
  explicit ConnectionAdapter(Impl* impl) : link(impl) {}

  void OnTcpPacket(TcpConnection& connection, std::unique_ptr<Packet> packet) override {
    if (!packet) return;
    const uint32_t type = packet->Type();
    if (type == kLegacyDiscoveryPingPacketType) {
      if (!link.Prepare()) return;
      DiscoveryProbeMessage message;
      auto* raw = dynamic_cast<RawPacket*>(packet.get());
      if (raw && ParseDiscoveryProbePayload(raw->Payload(), message)) connection.Send(*raw);
      return;
    }
    if (type == kDiscoveryProbeRequestPacketType) {
      std::string localId;
      if (!link.Prepare([&](Impl& manager) { localId = manager.config.localId; })) return;
      DiscoveryProbeMessage request;
      auto* raw = dynamic_cast<RawPacket*>(packet.get());
      if (localId.empty() || !raw || !ParseDiscoveryProbePayload(raw->Payload(), request) ||
          request.deviceId != localId) {
        return;
      }
      connection.Send(RawPacket(kDiscoveryProbeResponsePacketType, MakeDiscoveryProbePayload(request.nonce, localId)));
      return;
    }
    if (type == kDiscoveryProbeResponsePacketType) return;  // read by the prober on its own connection
    auto listener = link.Prepare();
    if (listener && *listener) (*listener)->OnPacket(connection, std::move(packet));
  }

  void OnTcpDisconnected(TcpConnection& connection) override {
    auto listener = link.Prepare([&](Impl& manager) {
      std::erase_if(manager.connections, [&](const auto& item) { return !item || item.get() == &connection; });
    });
    if (listener && *listener) (*listener)->OnConnectionClosed(connection);
  }

  void OnTcpError(TcpConnection& connection, const std::string& message) override {
    auto listener = link.Prepare();
    if (listener && *listener) (*listener)->OnConnectionError(connection, message);
  }

  ManagerLink<Impl> link;
};

class NetworkManager::ServerAdapter : public TcpServerListener {
 public:
  explicit ServerAdapter(Impl* impl) : link(impl) {}

  void OnTcpAccepted(const std::shared_ptr<TcpConnection>& connection) override {
    std::vector<std::shared_ptr<TcpConnection>> evicted;
    auto listener = link.Prepare([&](Impl& manager) {
      AddConnection(manager, connection);
      evicted = TakeUnclaimedOverflow(manager);
    });
    // Outside the locks: each evicted connection's own thread reports it closed.
    for (auto& old : evicted) old->Abort("Closed to make room: too many IPv6 TCP connections not yet claimed");
    if (listener && *listener) (*listener)->OnConnectionReady(connection);
  }

  // The oldest unclaimed connections beyond the bound, taken out of the list.
  static std::vector<std::shared_ptr<TcpConnection>> TakeUnclaimedOverflow(Impl& manager) {
    std::vector<std::shared_ptr<TcpConnection>> evicted;
    size_t unclaimed = size_t(std::count_if(manager.connections.begin(), manager.connections.end(),
                                            [](const auto& item) { return item && !item->IsClaimed(); }));
    for (auto it = manager.connections.begin();
         unclaimed > manager.config.maxUnclaimedConnections && it != manager.connections.end();) {
      if (*it && !(*it)->IsClaimed()) {
        evicted.push_back(std::move(*it));
        it = manager.connections.erase(it);
        --unclaimed;
      } else {
        ++it;
      }
    }
    return evicted;
  }

  void OnTcpServerError(const std::string& message) override {
    auto listener = link.Prepare();
    if (listener && *listener) (*listener)->OnNetworkError(message);
  }

  // The receive thread starts before a connection joins the list, so it may
  // have ended already; such a connection would never leave the list again.
  static void AddConnection(Impl& manager, const std::shared_ptr<TcpConnection>& connection) {
    if (connection->IsConnected()) manager.connections.push_back(connection);
  }

  ManagerLink<Impl> link;
};

class NetworkManager::MulticastAdapter : public Ipv6MulticastListener {
 public:
  explicit MulticastAdapter(Impl* impl) : link(impl) {}
  void OnMulticastData(std::vector<uint8_t> bytes, const MulticastEndpoint& from) override {
    auto listener = link.Prepare();
    if (listener && *listener) (*listener)->OnDiscoveryData(std::move(bytes), from);
  }
  void OnMulticastError(const std::string& message) override {
    auto listener = link.Prepare();
    if (listener && *listener) (*listener)->OnNetworkError(message);
  }
  ManagerLink<Impl> link;
};

class NetworkManager::UdpAdapter : public UdpPacketSocketListener {
 public:
  explicit UdpAdapter(Impl* impl) : link(impl) {}
  void OnUdpPacket(uint32_t type, std::vector<uint8_t> payload, const UdpEndpoint& from) override {
    auto listener = link.Prepare();
    if (listener && *listener) (*listener)->OnUdpPacket(type, std::move(payload), from);
  }
  void OnUdpError(const std::string& message) override {
    auto listener = link.Prepare();
    if (listener && *listener) (*listener)->OnUdpError(message);
  }
  ManagerLink<Impl> link;
};

NetworkManager::NetworkManager(std::shared_ptr<PacketFactory> factory)
    : impl_(std::make_unique<Impl>(std::move(factory))) {
  impl_->connectionAdapter = std::make_shared<ConnectionAdapter>(impl_.get());
  impl_->serverAdapter = std::make_shared<ServerAdapter>(impl_.get());
  impl_->multicastAdapter = std::make_shared<MulticastAdapter>(impl_.get());
  impl_->udpAdapter = std::make_shared<UdpAdapter>(impl_.get());
  impl_->multicast.SetListener(impl_->multicastAdapter);
  impl_->server.SetListener(impl_->serverAdapter);
  impl_->server.SetConnectionListener(impl_->connectionAdapter);
  impl_->udp.SetListener(impl_->udpAdapter);
}

NetworkManager::~NetworkManager() {
  Stop();
  // A connection's receive thread may still deliver a late event; from now on
  // the adapters drop it.
  impl_->connectionAdapter->link.Clear();
  impl_->serverAdapter->link.Clear();
  impl_->multicastAdapter->link.Clear();
  impl_->udpAdapter->link.Clear();
}

void NetworkManager::SetListener(std::weak_ptr<NetworkListener> listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->listener = std::move(listener);
}

std::shared_ptr<PacketFactory> NetworkManager::GetPacketFactory() const { return impl_->factory; }

bool NetworkManager::Start(const NetworkConfig& requested) {
  Stop();
  NetworkConfig config;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->config = requested;
    config = impl_->config;
  }
  impl_->server.SetConnectionLimits(config.acceptedLimits);
  if (config.enableMulticast &&
      !impl_->multicast.Open(config.multicastGroup, config.multicastPort, config.includeLoopback)) {
    return false;
  }
  // With both ports automatic, a UDP port number that another program holds
  // is no reason to fail: the TCP port is rejected (and kept out of the next
  // choice) and the server starts on another one.
  const bool automatic = config.listenTcp && config.tcpPort == 0 && config.udpPort == 0;
  std::vector<int> reserved;
  auto releaseReserved = [&] {
    for (int fd : reserved) close(fd);
  };
  for (int attempt = 1;; ++attempt) {
    uint16_t tcpPort = 0;
    if (config.listenTcp) {
      if (!impl_->server.Start(config.tcpPort)) {
        impl_->multicast.Close();
        releaseReserved();
        return false;
      }
      tcpPort = impl_->server.Port();
      if (tcpPort == 0) {
        impl_->server.Stop();
        impl_->multicast.Close();
        releaseReserved();
        return false;
      }
    }
    const bool mayRetry = automatic && attempt < kAutomaticPortAttempts;
    UdpPacketSocket::OpenFailure failure;
    if (impl_->udp.Open(config.udpPort != 0 ? config.udpPort : tcpPort, mayRetry ? &failure : nullptr)) break;
    impl_->server.Stop();
    if (mayRetry && failure.error == EADDRINUSE) {
      int fd = ReserveTcpPort(tcpPort);
      if (fd >= 0) reserved.push_back(fd);
      continue;
    }
    if (mayRetry) impl_->udpAdapter->OnUdpError(failure.message);
    impl_->multicast.Close();
    releaseReserved();
    return false;
  }
  releaseReserved();
  return true;
}

void NetworkManager::Stop() {
  impl_->server.Stop();
  impl_->udp.Close();
  impl_->multicast.Close();
  std::vector<std::shared_ptr<TcpConnection>> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  // Close never waits for a receive thread; one that is handling a packet
  // finishes it and ends by itself.
  for (auto& connection : connections) {
    if (connection) connection->Close();
  }
}

std::shared_ptr<TcpConnection> NetworkManager::Connect(const std::string& host, uint16_t port,
                                                       const std::string& interfaceName) {
  auto connection = CreateConnection();
  return Connect(connection, host, port, interfaceName) ? connection : nullptr;
}

std::shared_ptr<TcpConnection> NetworkManager::CreateConnection() {
  auto connection = std::make_shared<TcpConnection>(impl_->factory);
  connection->SetListener(impl_->connectionAdapter);
  connection->MarkClaimed();
  {
    std::lock_guard lock(impl_->mutex);
    connection->SetLimits(impl_->config.connectedLimits);
  }
  return connection;
}

bool NetworkManager::Connect(const std::shared_ptr<TcpConnection>& connection, const std::string& host,
                             uint16_t port, const std::string& interfaceName) {
  if (!connection || !connection->Connect(host, port, kConnectTimeoutMs, interfaceName)) return false;
  std::shared_ptr<NetworkListener> listener;
  {
    std::lock_guard lock(impl_->mutex);
    ServerAdapter::AddConnection(*impl_, connection);
    listener = impl_->listener.lock();
  }
  if (listener) listener->OnConnectionReady(connection);
  return true;
}

std::vector<std::shared_ptr<TcpConnection>> NetworkManager::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool NetworkManager::SendToAll(const Packet& packet) {
  std::vector<std::shared_ptr<TcpConnection>> targets = Connections();
  std::erase_if(targets, [](const auto& connection) { return !connection || !connection->IsConnected(); });
  if (targets.empty()) return false;
  // Every connection but the last gets a thread of its own; the last is sent
  // to here. A thread that cannot be started leaves its send to this thread.
  std::vector<std::future<bool>> pending;
  std::vector<std::shared_ptr<TcpConnection>> inline_;
  for (size_t i = 0; i + 1 < targets.size(); ++i) {
    try {
      pending.push_back(std::async(std::launch::async, [&packet, target = targets[i]] { return target->Send(packet); }));
    } catch (const std::system_error&) {
      inline_.push_back(targets[i]);
    }
  }
  inline_.push_back(targets.back());
  bool any = false;
  for (const auto& target : inline_) any = target->Send(packet) || any;
  for (auto& result : pending) any = result.get() || any;
  return any;
}

bool NetworkManager::SendUdp(const std::string& host, uint16_t port, uint32_t type,
                             const std::vector<uint8_t>& payload, const std::string& interfaceName) {
  return impl_->udp.Send(host, port, type, payload, interfaceName);
}

bool NetworkManager::SendDiscovery(const std::vector<uint8_t>& bytes, const std::string& interfaceName) {
  return impl_->multicast.Send(bytes, interfaceName);
}

uint16_t NetworkManager::LocalTcpPort() const { return impl_->server.Port(); }

uint16_t NetworkManager::LocalUdpPort() const { return impl_->udp.LocalPort(); }

}  // namespace ZolmarenScreen::Network
