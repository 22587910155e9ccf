/*
 * Sends and receives single framed packets as IPv6 datagrams through one socket. Open binds the
 * socket, publishes a session under stateMutex_ and starts a thread, which waits on that session,
 * filters what arrives and calls the listener with the lock released. Send resolves the host,
 * builds the frame and writes it on the calling thread, and fails unless a session is open. Close
 * takes the session away and signals its wake event; a receive thread that finds its session no
 * longer current stops without a callback.
 */
#include "network/UdpPacketSocket.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "network/MacNetworkUtility.h"
#include "network/Packet.h"
#include "network/SocketSupport.h"
#include "platform/Threads.h"

namespace ZolmarenScreen::Network {

using Detail::WakeEvent;

namespace {
constexpr int kSocketBufferSize = 8 * 1024 * 1024;
}

// Shared by the socket object and its receive thread, so the thread can go on using its own
// session after Close has cleared session_.
struct UdpPacketSocket::Session : Detail::DatagramSession {
  using DatagramSession::DatagramSession;
};

UdpPacketSocket::~UdpPacketSocket() { Close(); }

void UdpPacketSocket::SetListener(std::weak_ptr<UdpPacketSocketListener> listener) {
  std::lock_guard lock(stateMutex_);
  listener_ = std::move(listener);
}

// The header's length has to cover the whole datagram, header included: 100 bytes received with a
// stated length of 90 are refused, as are trailing bytes after a valid frame.
bool UdpPacketSocket::AcceptsDatagram(const uint8_t* data, size_t size) {
  PacketHeader header;
  if (size > kUdpMaxDatagramSize || !Packet::TryReadHeader(data, size, header)) return false;
  return header.length == size && header.type != 0;
}

// Closes an earlier session first, so a failed reopen leaves the socket closed rather than on its
// old port.
bool UdpPacketSocket::Open(uint16_t port, OpenFailure* failure) {
  Close();
  // The error number comes in as an argument because closing the descriptor may overwrite errno.
  // The listener is called after the lock is released, so its callback may use this object.
  auto fail = [&](int fd, int error, const std::string& message) {
    Detail::CloseDescriptor(fd);
    if (failure) {
      *failure = {error, message};
    } else {
      std::shared_ptr<UdpPacketSocketListener> listener;
      {
        std::lock_guard lock(stateMutex_);
        listener = listener_.lock();
      }
      if (listener) listener->OnUdpError(message);
    }
    return false;
  };
  auto withError = [](const char* message, int error) {
    return std::string(message) + ": " + Detail::SystemErrorText(error);
  };

  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(-1, errno, withError("Failed to create IPv6 UDP socket", errno));
  int on = 1;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    return fail(fd, errno, withError("Failed to set IPv6-only UDP socket", errno));
  }
  // Results are ignored on purpose: the system may grant smaller buffers, and the socket works
  // with those too.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferSize, sizeof kSocketBufferSize);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof kSocketBufferSize);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(fd, errno, withError("Failed to bind IPv6 UDP socket", errno));
  }
  sockaddr_in6 bound{};
  socklen_t boundLength = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    return fail(fd, errno, withError("Failed to read IPv6 UDP socket port", errno));
  }
  auto wake = WakeEvent::Create();
  if (!wake) return fail(fd, errno, withError("Failed to start IPv6 UDP receive thread", errno));
  auto session = std::make_shared<Session>(fd, std::move(wake));
  {
    // Published before the thread starts, because ReceiveLoop compares its session with session_
    // and would quit on its first datagram if it were not there yet.
    std::lock_guard lock(stateMutex_);
    session_ = session;
    localPort_ = ntohs(bound.sin6_port);
    running_ = true;
  }
  std::thread thread;
  try {
    thread = std::thread(&UdpPacketSocket::ReceiveLoop, this, session);
  } catch (const std::system_error& error) {
    {
      std::lock_guard lock(stateMutex_);
      // The lock was released in between, so only the session made by this call is withdrawn, not
      // one that has replaced it.
      if (session_ == session) {
        session_.reset();
        localPort_ = 0;
        running_ = false;
      }
    }
    // Passes -1 because the descriptor already belongs to the session and must not be closed a
    // second time here.
    return fail(-1, error.code().value(), std::string("Failed to start IPv6 UDP receive thread: ") + error.what());
  }
  std::lock_guard lock(stateMutex_);
  receiveThread_ = std::move(thread);
  return true;
}

void UdpPacketSocket::ReceiveLoop(std::shared_ptr<Session> session) {
  uint8_t buffer[kUdpMaxDatagramSize];
  for (;;) {
    sockaddr_in6 from{};
    iovec part{buffer, sizeof buffer};
    // Rebuilt for every datagram, since receiving overwrites the name length and the flags.
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // With MSG_TRUNC the result is the datagram's real size, so one longer
    // than the buffer is recognised and dropped rather than cut short.
    ssize_t size = 0;
    int error = 0;
    const auto result = Detail::ReceiveDatagram(*session, message, MSG_TRUNC, size, error);
    if (result == Detail::ReceiveResult::Woken) return;
    if (result == Detail::ReceiveResult::Failed) {
      std::shared_ptr<UdpPacketSocketListener> listener;
      {
        std::lock_guard lock(stateMutex_);
        // A failure that follows Close, or that belongs to a replaced session, ends the thread
        // silently.
        if (!running_ || session_ != session) return;
        listener = listener_.lock();
      }
      if (listener) listener->OnUdpError("IPv6 UDP receive failed: " + Detail::SystemErrorText(error));
      return;
    }
    // The reported size can exceed the buffer, say 600 against 520, so this test must come before
    // anything uses it to copy the payload.
    if ((message.msg_flags & MSG_TRUNC) || !AcceptsDatagram(buffer, size_t(size))) continue;
    UdpEndpoint endpoint;
    if (!Detail::NumericHostAndPort(reinterpret_cast<sockaddr*>(&from), message.msg_namelen, endpoint.address,
                                    endpoint.port)) {
      endpoint.address.clear();
      endpoint.port = 0;
    }
    endpoint.scopeId = from.sin6_scope_id;
    endpoint.interfaceName = Detail::InterfaceNameOf(endpoint.scopeId);
    PacketHeader header;
    // Cannot fail here: AcceptsDatagram has just read the same bytes. It is read again only to get
    // the type.
    Packet::TryReadHeader(buffer, size_t(size), header);
    std::vector<uint8_t> payload(buffer + kPacketHeaderSize, buffer + size);
    std::shared_ptr<UdpPacketSocketListener> listener;
    {
      std::lock_guard lock(stateMutex_);
      // Drops a datagram that arrived while Close was running.
      if (session_ != session) return;
      listener = listener_.lock();
    }
    if (listener) listener->OnUdpPacket(header.type, std::move(payload), endpoint);
  }
}

bool UdpPacketSocket::Send(const std::string& host, uint16_t port, uint32_t type, const std::vector<uint8_t>& payload,
                           const std::string& interfaceName) {
  // Type 0 would be refused by AcceptsDatagram at the receiving end. A payload of 512 bytes
  // passes, one of 513 fails before any lookup.
  if (type == 0 || port == 0 || host.empty() || payload.empty() || payload.size() > kUdpMaxPayloadSize) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  // The lookup may block for long, so it runs before either mutex is taken and cannot hold up
  // Close.
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0) return false;
  sockaddr_in6 destination{};
  bool found = false;
  for (addrinfo* result = results; result; result = result->ai_next) {
    if (result->ai_family == AF_INET6 && result->ai_addrlen >= sizeof destination) {
      std::memcpy(&destination, result->ai_addr, sizeof destination);
      found = true;
      break;
    }
  }
  freeaddrinfo(results);
  if (!found) return false;

  std::vector<uint8_t> frame(kPacketHeaderSize + payload.size());
  Packet::WriteHeader(frame.data(), payload.size(), type);
  std::copy(payload.begin(), payload.end(), frame.begin() + kPacketHeaderSize);

  std::lock_guard sendLock(sendMutex_);
  // Held until the datagram is written, which keeps the session and its descriptor in place;
  // MSG_DONTWAIT below keeps that time short.
  std::lock_guard lock(stateMutex_);
  if (!running_ || !session_) return false;
  const int fd = session_->fd;
  ssize_t sent;
  if (!interfaceName.empty()) {
    auto index = MacNetworkUtility::InterfaceIndexForName(interfaceName);
    if (!index) return false;
    // A link-local address is ambiguous without a scope, so the named interface supplies it; a
    // scope already given in the host is kept.
    if (Detail::IsLinkLocal(destination.sin6_addr) && destination.sin6_scope_id == 0) {
      destination.sin6_scope_id = *index;
    }
    // The interface goes out as packet information; the source address is
    // left to the system.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    iovec part{frame.data(), frame.size()};
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: with the 20-byte
    // in6_pktinfo on 64-bit Linux, 36 against 40 bytes.
    header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_ifindex = *index;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    do {
      // Only an interrupted call is repeated. A full send buffer fails at once and the datagram is
      // given up.
      sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
  } else {
    do {
      sent = sendto(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    } while (sent < 0 && errno == EINTR);
  }
  return sent == ssize_t(frame.size());
}

// Signals and joins after releasing stateMutex_, since the receive thread takes that mutex and a
// join under it could deadlock. A repeated Close finds nothing left to take.
void UdpPacketSocket::Close() {
  std::shared_ptr<Session> taken;
  std::thread thread;
  {
    // A send under way holds this mutex, so Close waits for it.
    std::lock_guard lock(stateMutex_);
    running_ = false;
    taken = std::move(session_);
    localPort_ = 0;
    thread = std::move(receiveThread_);
  }
  if (taken) taken->wake->Signal();
  Platform::JoinOrRelease(thread);  // a released thread ends once the callback it is in returns
}

bool UdpPacketSocket::IsOpen() const {
  std::lock_guard lock(stateMutex_);
  return running_ && session_ != nullptr;
}

// Gives the port the system actually bound, also when Open was asked for 0; it is 0 while closed.
uint16_t UdpPacketSocket::LocalPort() const {
  std::lock_guard lock(stateMutex_);
  return localPort_;
}

}  // namespace ZolmarenScreen::Network
