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

// Numeric host (link-local with "%" + interface name) and port of a socket
// address; false when it cannot be converted.
bool NumericHostAndPort(const sockaddr* address, socklen_t length, std::string& host, uint16_t& port);

// True for fe80::/10.
bool IsLinkLocal(const in6_addr& address);

// Closes a descriptor, tolerating an interruption.
void CloseDescriptor(int fd);

}  // namespace ZolmarenScreen::Network::Detail
