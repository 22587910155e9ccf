#include "network/TcpServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "network/SocketSupport.h"
#include "platform/Threads.h"

namespace ZolmarenScreen::Network {

using Detail::WaitResult;
using Detail::WakeEvent;

namespace {

// How long the accept loop rests when the process or the system is out of
// descriptors or memory, before it tries again.
constexpr int kResourcePauseMs = 100;

// Errors of accept that concern one connection, or a moment, not the server:
// Linux passes a new connection's pending network errors through accept.
bool IsTransientAcceptError(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool IsResourceShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

// The listening socket with the wake-up of its accept thread; the socket is
// closed when the last holder (the server or its accept thread) lets go, so its
// number is never released while the thread may still wait on it.
struct TcpServer::Listening {
  Listening(int fd, std::shared_ptr<WakeEvent> wake) : fd(fd), wake(std::move(wake)) {}
  ~Listening() { Detail::CloseDescriptor(fd); }
  const int fd;
  const std::shared_ptr<WakeEvent> wake;
};

TcpServer::TcpServer(std::shared_ptr<PacketFactory> factory)
    : factory_(factory ? std::move(factory) : std::make_shared<PacketFactory>()) {}

TcpServer::~TcpServer() { Stop(); }

void TcpServer::SetListener(std::weak_ptr<TcpServerListener> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void TcpServer::SetConnectionListener(std::weak_ptr<TcpConnectionListener> listener) {
  std::lock_guard lock(mutex_);
  connectionListener_ = std::move(listener);
}

void TcpServer::ReportError(const std::string& message) {
  std::shared_ptr<TcpServerListener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_.lock();
  }
  if (listener) listener->OnTcpServerError(message);
}

bool TcpServer::Start(uint16_t port) {
  Stop();
  auto fail = [&](int fd, const std::string& message) {
    Detail::CloseDescriptor(fd);
    ReportError(message);
    return false;
  };
  auto withError = [](const char* message) { return std::string(message) + ": " + Detail::SystemErrorText(errno); };

  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return fail(-1, withError("Failed to create IPv6 TCP server socket"));
  // Sends pass MSG_NOSIGNAL; Linux has no per-socket switch for the signal.
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(fd, withError("Failed to set SO_REUSEADDR on IPv6 TCP server"));
  }
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    return fail(fd, withError("Failed to set IPV6_V6ONLY on TCP server"));
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(fd, withError("Failed to bind IPv6 TCP server"));
  }
  if (listen(fd, 128) != 0) return fail(fd, withError("Failed to listen on IPv6 TCP server"));
  sockaddr_in6 bound{};
  socklen_t boundLength = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    return fail(fd, withError("Failed to read IPv6 TCP server port"));
  }
  const uint16_t boundPort = ntohs(bound.sin6_port);
  if (boundPort == 0) return fail(fd, "IPv6 TCP server was assigned an invalid port");

  auto wake = WakeEvent::Create();
  if (!wake) return fail(fd, withError("Failed to start IPv6 TCP accept thread"));

  auto listening = std::make_shared<Listening>(fd, std::move(wake));
  {
    std::lock_guard lock(mutex_);
    listening_ = listening;
    port_ = boundPort;
    running_ = true;
  }
  std::thread thread;
  try {
    thread = std::thread(&TcpServer::AcceptLoop, this, listening);
  } catch (const std::system_error& error) {
    {
      std::lock_guard lock(mutex_);
      if (listening_ == listening) {
        listening_.reset();
        port_ = 0;
        running_ = false;
      }
    }
    ReportError(std::string("Failed to start IPv6 TCP accept thread: ") + error.what());
    return false;
  }
  std::lock_guard lock(mutex_);
  acceptThread_ = std::move(thread);
  return true;
}

void TcpServer::AcceptLoop(std::shared_ptr<Listening> listening) {
  for (;;) {
    // Checked before anything of the server is touched: after a Stop made
    // from inside a callback of this thread the server may be gone.
    if (listening->wake->Signalled()) return;
    {
      std::lock_guard lock(mutex_);
      if (listening_ != listening) return;
    }
    sockaddr_in6 peer{};
    socklen_t peerLength = sizeof peer;
    int fd = accept4(listening->fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (listening->wake->Signalled() || error == EBADF || error == EINVAL) return;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        WaitResult waited = Detail::WaitForSocket(listening->fd, POLLIN, listening->wake.get(), -1);
        if (waited == WaitResult::Woken) return;
        if (waited == WaitResult::Failed && Detail::SleepUnlessWoken(listening->wake.get(), kResourcePauseMs)) return;
        continue;
      }
      if (IsTransientAcceptError(error)) continue;
      if (IsResourceShortage(error)) {
        // Out of descriptors or memory: the pending connection stays queued;
        // try again after a pause rather than spin or give up.
        if (Detail::SleepUnlessWoken(listening->wake.get(), kResourcePauseMs)) return;
        continue;
      }
      ReportError("IPv6 TCP accept failed: " + Detail::SystemErrorText(error));
      if (Detail::SleepUnlessWoken(listening->wake.get(), kResourcePauseMs)) return;
      continue;
    }
    std::string peerHost;
    uint16_t peerPort = 0;
    if (!Detail::NumericHostAndPort(reinterpret_cast<sockaddr*>(&peer), peerLength, peerHost, peerPort)) {
      peerHost.clear();
      peerPort = 0;
    }
    std::shared_ptr<TcpConnection> connection;
    std::weak_ptr<TcpConnectionListener> connectionListener;
    std::shared_ptr<TcpServerListener> listener;
    TcpConnectionLimits limits;
    {
      std::lock_guard lock(mutex_);
      connectionListener = connectionListener_;
      limits = connectionLimits_;
      listener = listener_.lock();
    }
    try {
      connection = std::make_shared<TcpConnection>(factory_);
    } catch (...) {
      Detail::CloseDescriptor(fd);
      continue;
    }
    connection->SetListener(connectionListener);
    connection->SetLimits(limits);
    // StartWithSocket closes the socket itself when it fails.
    if (!connection->StartWithSocket(fd, peerHost, peerPort, "")) continue;
    if (listener) listener->OnTcpAccepted(connection);
  }
}

void TcpServer::SetConnectionLimits(const TcpConnectionLimits& limits) {
  std::lock_guard lock(mutex_);
  connectionLimits_ = limits;
}

void TcpServer::Stop() {
  std::shared_ptr<Listening> listening;
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    listening = std::move(listening_);
    port_ = 0;
    thread = std::move(acceptThread_);
  }
  if (listening) {
    shutdown(listening->fd, SHUT_RDWR);
    listening->wake->Signal();
  }
  Platform::JoinOrRelease(thread);  // a released accept thread ends by itself after this callback
  // The listening socket closes here, or when a detached accept thread ends.
}

bool TcpServer::IsRunning() const {
  std::lock_guard lock(mutex_);
  return running_ && listening_ != nullptr;
}

uint16_t TcpServer::Port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

}  // namespace ZolmarenScreen::Network
