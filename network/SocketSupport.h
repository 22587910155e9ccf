#pragma once
// Small socket helpers shared by the network classes (not for other folders).

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ZolmarenScreen::Network::Detail {

// The system's text for an error number.
std::string SystemErrorText(int error);

// A level-triggered wake-up: once signalled it stays readable, so every
// thread that waits on it with its socket sees it, now or later.
class WakeEvent {
 public:
  // Null when no descriptor could be made.
  static std::shared_ptr<WakeEvent> Create();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  void Signal();
  bool Signalled() const;
  int Descriptor() const { return fd_; }

 private:
  explicit WakeEvent(int fd) : fd_(fd) {}
  int fd_;
};

enum class WaitResult { Ready, Woken, TimedOut, Failed };

// Waits until `fd` has one of `events`, the wake event is signalled or the
// time-out (milliseconds, -1 for none) passes. Interruptions are resumed with
// the time left. On Failed, errno holds the reason.
WaitResult WaitForSocket(int fd, short events, const WakeEvent* wake, int timeoutMs);

// Waits up to `timeoutMs` unless woken first; true when woken.
bool SleepUnlessWoken(const WakeEvent* wake, int timeoutMs);

// An open datagram socket with the wake-up of its receive thread; closed when
// the last holder lets go, so its number is never released while in use.
struct DatagramSession {
  DatagramSession(int fd, std::shared_ptr<WakeEvent> wake) : fd(fd), wake(std::move(wake)) {}
  ~DatagramSession();
  DatagramSession(const DatagramSession&) = delete;
  DatagramSession& operator=(const DatagramSession&) = delete;
  const int fd;
  const std::shared_ptr<WakeEvent> wake;
};

enum class ReceiveResult { Received, Woken, Failed };

// Receives one datagram into `message` (recvmsg with `flags`), waiting for the
// socket or the session's wake-up. The wake-up is checked before every
// attempt: a Close made from a callback on the receiving thread may have ended
// the socket's owner. Received: `size` holds recvmsg's result. Failed: `error`
// holds the reason.
ReceiveResult ReceiveDatagram(const DatagramSession& session, msghdr& message, int flags, ssize_t& size,
                              int& error);

// The name of an interface index; empty when it has none.
std::string InterfaceNameOf(uint32_t index);

// Numeric host (link-local with "%" + interface name) and port of a socket
// address; false when it cannot be converted.
bool NumericHostAndPort(const sockaddr* address, socklen_t length, std::string& host, uint16_t& port);

// True for fe80::/10.
bool IsLinkLocal(const in6_addr& address);

// Closes a descriptor, tolerating an interruption.
void CloseDescriptor(int fd);

}  // namespace ZolmarenScreen::Network::Detail
