/*
 * Wraps the system's descriptor, poll and address calls so that one thread can end another's wait
 * on a socket. Signal writes to an eventfd that nothing here reads back, so the event stays set.
 * WaitForSocket polls that descriptor beside the socket, and both SleepUnlessWoken and
 * ReceiveDatagram build on it. Failures travel through errno, so a caller must read it before
 * making another system call.
 */
#include "network/SocketSupport.h"

#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

namespace ZolmarenScreen::Network::Detail {

std::string SystemErrorText(int error) { return std::system_category().message(error); }

std::shared_ptr<WakeEvent> WakeEvent::Create() {
  // Non-blocking mode lets Signal return at once even when the counter is full.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  try {
    return std::shared_ptr<WakeEvent>(new WakeEvent(fd));
  } catch (...) {
    close(fd);
    return nullptr;
  }
}

WakeEvent::~WakeEvent() { CloseDescriptor(fd_); }

void WakeEvent::Signal() {
  const uint64_t one = 1;
  // The counter only grows; a full counter (EAGAIN) is still readable.
  ssize_t written;
  do {
    written = write(fd_, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

bool WakeEvent::Signalled() const {
  // A zero time-out makes this a pure check, and polling leaves the counter untouched for other
  // waiters.
  pollfd entry{fd_, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN);
}

WaitResult WaitForSocket(int fd, short events, const WakeEvent* wake, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd entries[2] = {{fd, events, 0}, {wake ? wake->Descriptor() : -1, POLLIN, 0}};
    int wait = -1;
    if (timeoutMs >= 0) {
      // Recomputed on each pass, so an interruption does not restart the wait: 500 ms interrupted
      // after 200 ms goes on with about 300.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? int(left) : 0;
    }
    int result = poll(entries, wake ? 2 : 1, wait);
    if (result < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    // Tested before the socket's own events, so a wake-up wins when both are ready.
    if (wake && (entries[1].revents & POLLIN)) return WaitResult::Woken;
    if (result == 0) return WaitResult::TimedOut;
    if (entries[0].revents & POLLNVAL) {
      errno = EBADF;
      return WaitResult::Failed;
    }
    // Errors and hang-ups count as ready: the following call reports them.
    if (entries[0].revents) return WaitResult::Ready;
  }
}

bool SleepUnlessWoken(const WakeEvent* wake, int timeoutMs) {
  if (!wake) {
    usleep(useconds_t(timeoutMs) * 1000);
    return false;
  }
  // The event's descriptor stands in for the socket here, so Ready means woken; a time-out and a
  // failure both give false.
  return WaitForSocket(wake->Descriptor(), POLLIN, nullptr, timeoutMs) == WaitResult::Ready;
}

bool NumericHostAndPort(const sockaddr* address, socklen_t length, std::string& host, uint16_t& port) {
  char hostText[NI_MAXHOST];
  char serviceText[NI_MAXSERV];
  if (getnameinfo(address, length, hostText, sizeof hostText, serviceText, sizeof serviceText,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  host = hostText;
  port = uint16_t(std::strtoul(serviceText, nullptr, 10));
  return true;
}

// The mask keeps the top two bits of the second byte: fe80 and febf match, while fec0 gives 0xC0
// and does not.
bool IsLinkLocal(const in6_addr& address) { return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80; }

void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);  // Linux releases the descriptor even when interrupted
}

DatagramSession::~DatagramSession() { CloseDescriptor(fd); }

ReceiveResult ReceiveDatagram(const DatagramSession& session, msghdr& message, int flags, ssize_t& size,
                              int& error) {
  for (;;) {
    if (session.wake->Signalled()) return ReceiveResult::Woken;
    // MSG_DONTWAIT keeps recvmsg from blocking, so the thread only ever sleeps in WaitForSocket,
    // where the wake-up can reach it.
    size = recvmsg(session.fd, &message, flags | MSG_DONTWAIT);
    if (size >= 0) return ReceiveResult::Received;
    error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      const WaitResult waited = WaitForSocket(session.fd, POLLIN, session.wake.get(), -1);
      if (waited == WaitResult::Woken) return ReceiveResult::Woken;
      // Ready leads to another attempt, since readiness alone does not guarantee a datagram.
      if (waited != WaitResult::Failed) continue;
      error = errno;
      if (error == EINTR) continue;
    }
    return ReceiveResult::Failed;
  }
}

std::string InterfaceNameOf(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || if_indextoname(index, name) == nullptr) return {};
  return name;
}

}  // namespace ZolmarenScreen::Network::Detail
