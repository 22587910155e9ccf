/*
 * Runs one UDP socket joined to an IPv6 multicast group on several interfaces, with a thread that
 * receives from it. Open prepares the descriptor, publishes it as a session under the mutex and
 * starts the thread, which hands datagrams to the listener with the mutex released. Sends go out
 * on the same descriptor, once per chosen interface. Close takes the session and the thread out
 * under the mutex, then wakes the receiver; Open calls it first, so an open socket can be opened
 * again.
 */
#include "network/Ipv6MulticastSocket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "network/SocketSupport.h"
#include "platform/Threads.h"

#ifndef IPV6_2292PKTINFO
#define IPV6_2292PKTINFO 2
#endif

namespace ZolmarenScreen::Network {

using Detail::WakeEvent;

// Shared between the socket object and its receive thread. The thread holds its own reference, so
// the session outlives Close until the loop has returned, and comparing pointers tells an old
// thread that its session is no longer the current one.
struct Ipv6MulticastSocket::Session : Detail::DatagramSession {
  using DatagramSession::DatagramSession;
};

Ipv6MulticastSocket::~Ipv6MulticastSocket() { Close(); }

void Ipv6MulticastSocket::SetListener(std::weak_ptr<Ipv6MulticastListener> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// The listener is called after the mutex is released, so it may call back into this object without
// deadlock. If it no longer exists, the message is dropped.
void Ipv6MulticastSocket::ReportError(const std::string& message) {
  std::shared_ptr<Ipv6MulticastListener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_.lock();
  }
  if (listener) listener->OnMulticastError(message);
}

bool Ipv6MulticastSocket::Open(const std::string& group, uint16_t port, bool includeLoopback) {
  Close();
  in6_addr groupAddress{};
  // Multicast addresses begin with the byte 0xFF. inet_pton takes no scope suffix, so "ff02::1"
  // passes and "ff02::1%eth0" is refused.
  if (inet_pton(AF_INET6, group.c_str(), &groupAddress) != 1 || groupAddress.s6_addr[0] != 0xFF) {
    ReportError("Invalid IPv6 multicast address: " + group);
    return false;
  }
  // The message argument is built before this body runs, so errno is read before closing the
  // descriptor can change it.
  auto fail = [&](int fd, const std::string& message) {
    Detail::CloseDescriptor(fd);
    ReportError(message);
    return false;
  };
  auto withError = [](const char* message) { return std::string(message) + ": " + Detail::SystemErrorText(errno); };

  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(-1, withError("Failed to create IPv6 multicast socket"));
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(fd, withError("Failed to set SO_REUSEADDR"));
  // The result is ignored here, as for the loop and hop options below: Open goes on without them.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Has to come before bind; it keeps the socket from taking the port for IPv4 as well.
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return fail(fd, withError("Failed to set IPV6_V6ONLY"));
  unsigned loop = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
  // With a hop limit of 1, routers do not forward the datagrams beyond the local link.
  int hops = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  // Asks for the arrival interface with each datagram, which ReceiveLoop needs when the sender's
  // address has no scope id. The older option is tried if this one is refused.
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_2292PKTINFO, &on, sizeof on);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(fd, withError("Failed to bind IPv6 multicast socket"));
  }
  std::vector<NetworkInterface> joined;
  for (const auto& interface : MacNetworkUtility::EnumerateIpv6Interfaces(includeLoopback, true)) {
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = groupAddress;
    request.ipv6mr_interface = interface.index;
    // A failed join only leaves that interface out: if one of three fails, sends go to the other
    // two.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0) joined.push_back(interface);
  }
  if (joined.empty()) return fail(fd, "No multicast-capable IPv6 interface could join " + group);

  auto wake = WakeEvent::Create();
  if (!wake) return fail(fd, withError("Failed to start IPv6 multicast receive thread"));
  auto session = std::make_shared<Session>(fd, std::move(wake));
  {
    // Published before the thread starts, because ReceiveLoop compares its session with session_
    // and would quit at the first datagram if it were not set.
    std::lock_guard lock(mutex_);
    session_ = session;
    group_ = group;
    port_ = port;
    joined_ = std::move(joined);
    running_ = true;
  }
  std::thread thread;
  try {
    thread = std::thread(&Ipv6MulticastSocket::ReceiveLoop, this, session);
  } catch (const std::system_error& error) {
    {
      std::lock_guard lock(mutex_);
      // Removed only if it is still the session made by this call.
      if (session_ == session) session_.reset();
      running_ = false;
    }
    ReportError(std::string("Failed to start IPv6 multicast receive thread: ") + error.what());
    return false;
  }
  std::lock_guard lock(mutex_);
  receiveThread_ = std::move(thread);
  return true;
}

void Ipv6MulticastSocket::ReceiveLoop(std::shared_ptr<Session> session) {
  // One buffer serves all rounds. It exceeds the 65527 bytes a UDP datagram can carry under its
  // 16-bit length, so ordinary datagrams are not cut off.
  std::vector<uint8_t> buffer(kMulticastMaxDatagramSize);
  alignas(cmsghdr) uint8_t control[256];
  for (;;) {
    sockaddr_in6 from{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t size = 0;
    int error = 0;
    const auto result = Detail::ReceiveDatagram(*session, message, 0, size, error);
    if (result == Detail::ReceiveResult::Woken) return;
    if (result == Detail::ReceiveResult::Failed) {
      // These errors are expected once the socket is closed, so the thread ends without a report.
      if (!running_ || error == EBADF || error == EINVAL) return;
      ReportError("IPv6 multicast receive failed: " + Detail::SystemErrorText(error));
      return;
    }
    uint32_t arrival = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      // The length check makes sure a whole in6_pktinfo is present before it is copied out.
      if (header->cmsg_level == IPPROTO_IPV6 &&
          (header->cmsg_type == IPV6_PKTINFO || header->cmsg_type == IPV6_2292PKTINFO) &&
          header->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        arrival = info.ipi6_ifindex;
        break;
      }
    }
    MulticastEndpoint endpoint;
    // If the sender cannot be put into text, the datagram is still delivered, with an empty
    // address and port 0.
    if (!Detail::NumericHostAndPort(reinterpret_cast<sockaddr*>(&from), message.msg_namelen, endpoint.address,
                                    endpoint.port)) {
      endpoint.address.clear();
      endpoint.port = 0;
    }
    // A link-local sender with scope id 3 gives 3; a global sender has scope id 0, so an arrival
    // on interface 2 gives 2.
    endpoint.interfaceIndex = from.sin6_scope_id != 0 ? from.sin6_scope_id : arrival;
    endpoint.interfaceName = Detail::InterfaceNameOf(endpoint.interfaceIndex);
    std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + size);
    std::shared_ptr<Ipv6MulticastListener> listener;
    {
      std::lock_guard lock(mutex_);
      // Close may have run since the datagram was received; a datagram of an ended session is
      // dropped.
      if (session_ != session) return;
      listener = listener_.lock();
    }
    if (listener) listener->OnMulticastData(std::move(bytes), endpoint);
  }
}

bool Ipv6MulticastSocket::Send(const std::vector<uint8_t>& bytes, const std::string& interfaceName) {
  std::vector<NetworkInterface> joined;
  {
    std::lock_guard lock(mutex_);
    if (bytes.empty() || !running_ || !session_) return false;
    // Copied because SendOnInterface locks the same mutex, which is not recursive.
    joined = joined_;
  }
  bool any = false;
  for (const auto& interface : joined) {
    if (!interfaceName.empty() && interface.name != interfaceName) continue;
    // The send stands before the "or", so one success does not skip the remaining interfaces.
    any = SendOnInterface(bytes, interface) || any;
  }
  return any;
}

bool Ipv6MulticastSocket::SendOnInterface(const std::vector<uint8_t>& bytes, const NetworkInterface& interface) {
  // The interface option and the send form one step under the mutex, so that
  // concurrent sends cannot exchange their interfaces.
  std::lock_guard lock(mutex_);
  // Checked again, since Close may run between two sends of one Send call.
  if (bytes.empty() || !running_ || !session_) return false;
  sockaddr_in6 destination{};
  destination.sin6_family = AF_INET6;
  destination.sin6_port = htons(port_);
  destination.sin6_scope_id = interface.index;
  if (inet_pton(AF_INET6, group_.c_str(), &destination.sin6_addr) != 1) return false;
  unsigned index = interface.index;
  if (setsockopt(session_->fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) return false;
  ssize_t sent;
  do {
    // MSG_DONTWAIT makes a full send buffer a failure instead of a wait with the mutex held.
    sent = sendto(session_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<sockaddr*>(&destination), sizeof destination);
  } while (sent < 0 && errno == EINTR);
  return sent == ssize_t(bytes.size());
}

void Ipv6MulticastSocket::Close() {
  std::shared_ptr<Session> taken;
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Moved out under the mutex, so a second Close finds nothing to stop. The join comes after the
    // unlock, because the receive thread may need the mutex before it can finish.
    taken = std::move(session_);
    thread = std::move(receiveThread_);
  }
  if (taken) taken->wake->Signal();
  Platform::JoinOrRelease(thread);  // a released thread ends once the callback it is in returns
}

bool Ipv6MulticastSocket::IsOpen() const {
  std::lock_guard lock(mutex_);
  return running_ && session_ != nullptr;
}

}  // namespace ZolmarenScreen::Network
