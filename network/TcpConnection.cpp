#include "network/TcpConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <typeinfo>
#include <vector>

#include "network/MacNetworkUtility.h"
#include "network/SocketSupport.h"

namespace ZolmarenScreen::Network {

using Detail::WaitResult;
using Detail::WakeEvent;

// One adopted socket. Whoever drops the last reference (the connection, its
// receive thread or a send under way) closes it, so a socket number is never
// released while a read or a send may still use it.
struct TcpConnection::Session {
  Session(int fd, std::shared_ptr<WakeEvent> wake) : fd(fd), wake(std::move(wake)) {}
  ~Session() {
    shutdown(fd, SHUT_RDWR);
    Detail::CloseDescriptor(fd);
  }
  // Wakes every read and send of this socket; they fail from now on.
  void Interrupt() {
    shutdown(fd, SHUT_RDWR);
    wake->Signal();
  }
  const int fd;
  const std::shared_ptr<WakeEvent> wake;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Frames of unclaimed connections draw their payload buffers from one budget,
// so that many peers each holding back the last byte of a large frame cannot
// take the machine's memory.
class PartialPacketBudget {
 public:
  static PartialPacketBudget& Shared() {
    static PartialPacketBudget* budget = new PartialPacketBudget();  // never destroyed: detached threads use it
    return *budget;
  }
  bool Take(size_t bytes) {
    size_t used = used_.load();
    do {
      if (bytes > cap_.load() || used > cap_.load() - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void Give(size_t bytes) { used_.fetch_sub(bytes); }
  size_t Used() const { return used_.load(); }
  void SetCap(size_t bytes) { cap_.store(bytes); }

 private:
  std::atomic<size_t> used_{0};
  std::atomic<size_t> cap_{TcpConnection::kDefaultPartialPacketBudget};
};

// A payload buffer larger than this is released after its frame, so a peer's
// one large frame does not pin its memory for the connection's life.
constexpr size_t kKeptPayloadCapacity = 256 * 1024;

// Bytes mapped from the system directly rather than taken from the
// allocator: a receive thread lives as long as its connection, and what it
// allocates stays in the allocator's arena for that thread, which does not
// give back what lies at its top below a threshold that grows with the
// largest block the process ever freed (up to 64 MiB per arena, and there are
// eight arenas per core). Rounds of hostile connections, each reading into
// its 64 KiB buffer and a frame's payload, left the process tens of MB larger
// after each round. A mapping goes back to the system when it is released.
class MappedBytes {
 public:
  MappedBytes() = default;
  ~MappedBytes() { Release(); }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Keeps the bytes held so far; throws std::bad_alloc when the system has
  // no memory to map.
  void resize(size_t size) {
    if (size > capacity_) Grow(size);
    size_ = size;
  }
  void clear() { size_ = 0; }
  void Release() {
    if (data_ != nullptr) munmap(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  void Grow(size_t size) {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t capacity = (size + page - 1) / page * page;
    // A new mapping and a copy rather than mremap, which the thread
    // sanitizer does not follow (it would take a later mapping at the old
    // address for the same memory); the payload doubles, so each byte is
    // copied about once.
    void* grown = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    if (data_ != nullptr) {
      std::memcpy(grown, data_, size_);
      munmap(data_, capacity_);
    }
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

// Reads whole frames through a small buffer, so that a run of small frames
// costs one system call rather than two per frame.
class TcpConnection::Reader {
 public:
  enum class Result { Ok, PeerClosed, Failed, Stopped, TimedOut, OverBudget };

  Reader(TcpConnection& connection, const std::shared_ptr<Session>& session, const TcpConnectionLimits& limits)
      : connection_(connection), session_(session), limits_(limits) {
    buffer_.resize(kBufferSize);
    if (limits.firstPacketMs > 0) firstDeadline_ = SteadyClock::now() + std::chrono::milliseconds(limits.firstPacketMs);
  }
  ~Reader() { ReleaseReserved(); }

  // Before each frame: until its first byte arrives only the first-packet
  // deadline (if still pending) limits the wait.
  void BeginFrame(bool first) {
    frameStarted_ = begin_ < end_;
    if (!first) firstDeadline_.reset();
  }
  bool FrameStarted() const { return frameStarted_; }

  Result ReadExactly(uint8_t* out, size_t count) {
    size_t have = TakeBuffered(out, count);
    while (have < count) {
      const size_t missing = count - have;
      if (missing >= kBufferSize) {
        Result result = ReceiveSome(out + have, missing, have);
        if (result != Result::Ok) return result;
      } else {
        size_t filled = 0;
        Result result = ReceiveSome(buffer_.data(), kBufferSize, filled);
        if (result != Result::Ok) return result;
        begin_ = 0;
        end_ = filled;
        have += TakeBuffered(out + have, missing);
      }
    }
    return Result::Ok;
  }

  // The payload grows as its bytes arrive: a header that announces 16 MiB
  // reserves nothing before the bytes come. An unclaimed connection's growth
  // is drawn from the shared budget.
  Result ReadPayload(MappedBytes& payload, size_t count) {
    payload.clear();
    size_t have = 0;
    while (have < count) {
      const size_t step = std::max<size_t>(have, kBufferSize);
      const size_t size = std::min(count, have + step);
      if (!Reserve(size)) return Result::OverBudget;
      payload.resize(size);
      Result result = ReadExactly(payload.data() + have, payload.size() - have);
      if (result != Result::Ok) return result;
      have = payload.size();
    }
    return Result::Ok;
  }

  // After a frame was handed on: its budget share goes back, and a large
  // buffer is let go.
  void EndFrame(MappedBytes& payload) {
    ReleaseReserved();
    if (payload.capacity() > kKeptPayloadCapacity) payload.Release();
  }

  int Error() const { return error_; }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;

  bool Reserve(size_t size) {
    if (connection_.IsClaimed() || size <= reserved_) return true;
    if (!PartialPacketBudget::Shared().Take(size - reserved_)) return false;
    reserved_ = size;
    return true;
  }
  void ReleaseReserved() {
    if (reserved_ > 0) PartialPacketBudget::Shared().Give(reserved_);
    reserved_ = 0;
  }

  size_t TakeBuffered(uint8_t* out, size_t count) {
    const size_t taken = std::min(count, end_ - begin_);
    std::copy(buffer_.data() + begin_, buffer_.data() + begin_ + taken, out);
    begin_ += taken;
    if (taken > 0) frameStarted_ = true;
    return taken;
  }

  // How long the next wait for bytes may last: -1 for ever; 0 when the
  // first-packet deadline has passed.
  int WaitLimitMs() const {
    if (frameStarted_) return limits_.stallMs > 0 ? limits_.stallMs : -1;
    if (!firstDeadline_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*firstDeadline_ - SteadyClock::now()).count();
    return left > 0 ? int(std::min<long long>(left, INT32_MAX)) : 0;
  }

  // Receives at least one byte into out[0..capacity), adding the count to `total`.
  Result ReceiveSome(uint8_t* out, size_t capacity, size_t& total) {
    const int fd = session_->fd;
    for (;;) {
      if (!connection_.IsCurrent(session_)) return Result::Stopped;
      ssize_t received = recv(fd, out, capacity, MSG_DONTWAIT);
      if (received > 0) {
        total += size_t(received);
        frameStarted_ = true;
        return Result::Ok;
      }
      if (received == 0) return Result::PeerClosed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int limit = WaitLimitMs();
        if (limit == 0) return Result::TimedOut;
        switch (Detail::WaitForSocket(fd, POLLIN, session_->wake.get(), limit)) {
          case WaitResult::Ready:
            continue;
          case WaitResult::TimedOut:
            return Result::TimedOut;
          case WaitResult::Woken:
            return Result::Stopped;
          case WaitResult::Failed:
            break;
        }
      }
      error_ = errno;
      return Result::Failed;
    }
  }

  TcpConnection& connection_;
  const std::shared_ptr<Session>& session_;
  const TcpConnectionLimits limits_;
  MappedBytes buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  int error_ = 0;
  bool frameStarted_ = false;
  std::optional<SteadyClock::time_point> firstDeadline_;
  size_t reserved_ = 0;  // bytes of the shared budget this frame holds
};

TcpConnection::TcpConnection(std::shared_ptr<PacketFactory> factory)
    : factory_(factory ? std::move(factory) : std::make_shared<PacketFactory>()) {}

TcpConnection::~TcpConnection() { Close(); }

void TcpConnection::SetListener(std::weak_ptr<TcpConnectionListener> listener) {
  std::lock_guard lock(stateMutex_);
  listener_ = std::move(listener);
}

void TcpConnection::SetLimits(const TcpConnectionLimits& limits) {
  std::lock_guard lock(stateMutex_);
  limits_ = limits;
}

void TcpConnection::MarkClaimed() { claimed_ = true; }

bool TcpConnection::IsClaimed() const { return claimed_; }

size_t TcpConnection::PartialPacketBytes() { return PartialPacketBudget::Shared().Used(); }

void TcpConnection::SetPartialPacketBudget(size_t bytes) { PartialPacketBudget::Shared().SetCap(bytes); }

std::shared_ptr<TcpConnectionListener> TcpConnection::Listener() const {
  std::lock_guard lock(stateMutex_);
  return listener_.lock();
}

bool TcpConnection::IsCurrent(const std::shared_ptr<Session>& session) const {
  std::lock_guard lock(stateMutex_);
  return running_ && session_ == session;
}

bool TcpConnection::Connect(const std::string& host, uint16_t port, int timeoutMs, const std::string& interfaceName) {
  Close();
  auto attempt = WakeEvent::Create();
  auto fail = [&](const std::string& message) {
    if (auto listener = Listener()) listener->OnTcpError(*this, message);
    return false;
  };
  {
    std::lock_guard lock(stateMutex_);
    if (connectCancelled_) return false;
    remoteAddress_ = host;
    remotePort_ = port;
    connectAttempt_ = attempt;
  }
  if (!attempt) return fail("Failed to connect IPv6 TCP socket: " + Detail::SystemErrorText(errno));

  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &results);
  if (resolved != 0) {
    const std::string text = resolved == EAI_SYSTEM ? Detail::SystemErrorText(errno) : gai_strerror(resolved);
    return fail("Failed to resolve IPv6 TCP address: " + text);
  }

  int connected = -1;
  int lastError = ETIMEDOUT;
  bool cancelled = false;
  for (addrinfo* result = results; result && connected < 0 && !cancelled; result = result->ai_next) {
    int fd = socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    if (!MacNetworkUtility::BindSocketToInterface(fd, interfaceName)) {
      lastError = errno != 0 ? errno : ENODEV;
      Detail::CloseDescriptor(fd);
      continue;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (connect(fd, result->ai_addr, result->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    int error = errno;
    if (error == EINPROGRESS) {
      switch (Detail::WaitForSocket(fd, POLLOUT, attempt.get(), timeoutMs < 0 ? 0 : timeoutMs)) {
        case WaitResult::TimedOut:
          error = ETIMEDOUT;
          break;
        case WaitResult::Woken:
          cancelled = true;
          break;
        case WaitResult::Failed:
          error = errno;
          break;
        case WaitResult::Ready: {
          int pending = 0;
          socklen_t length = sizeof pending;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
          error = pending;
          break;
        }
      }
      if (!cancelled && error == 0) {
        connected = fd;
        break;
      }
    }
    lastError = error;
    Detail::CloseDescriptor(fd);
  }
  freeaddrinfo(results);
  // A Close during the attempt ends it without a report, as every Close does.
  if (cancelled) return false;
  if (connected < 0) return fail("Failed to connect IPv6 TCP socket: " + Detail::SystemErrorText(lastError));

  const int flags = fcntl(connected, F_GETFL);
  fcntl(connected, F_SETFL, flags & ~O_NONBLOCK);
  std::string peerHost = host;
  uint16_t peerPort = port;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
    std::string numericHost;
    uint16_t numericPort = 0;
    if (Detail::NumericHostAndPort(reinterpret_cast<sockaddr*>(&peer), peerLength, numericHost, numericPort)) {
      peerHost = numericHost;
      peerPort = numericPort;
    }
  }
  return Adopt(connected, peerHost, peerPort, interfaceName, attempt);
}

bool TcpConnection::StartWithSocket(int socket, const std::string& remoteAddress, uint16_t remotePort,
                                    const std::string& interfaceName) {
  if (socket < 0) return false;
  Close();
  return Adopt(socket, remoteAddress, remotePort, interfaceName, nullptr);
}

bool TcpConnection::Adopt(int socket, const std::string& remoteAddress, uint16_t remotePort,
                          const std::string& interfaceName, const std::shared_ptr<WakeEvent>& connectAttempt) {
  // There is no per-socket switch for the broken-pipe signal here: every send
  // passes MSG_NOSIGNAL instead.
  MacNetworkUtility::SetTcpNoDelay(socket);
  std::string localAddress;
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  uint16_t localPort = 0;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      !Detail::NumericHostAndPort(reinterpret_cast<sockaddr*>(&local), localLength, localAddress, localPort)) {
    localAddress.clear();
  }
  const std::string interface =
      interfaceName.empty() ? MacNetworkUtility::InterfaceNameForIpv6Address(localAddress) : interfaceName;

  auto wake = WakeEvent::Create();
  if (!wake) {
    Detail::CloseDescriptor(socket);
    return false;
  }
  std::shared_ptr<Session> session;
  try {
    session = std::make_shared<Session>(socket, std::move(wake));
  } catch (...) {
    Detail::CloseDescriptor(socket);
    return false;
  }
  auto self = weak_from_this().lock();
  if (!self) return false;  // not owned through a shared reference: no receive thread can keep it
  {
    std::lock_guard lock(stateMutex_);
    if (connectAttempt && (connectAttempt_ != connectAttempt || connectAttempt->Signalled())) return false;
    connectAttempt_.reset();
    session_ = session;
    localAddress_ = localAddress;
    interfaceName_ = interface;
    remoteAddress_ = remoteAddress;
    remotePort_ = remotePort;
    abortReason_.clear();
    running_ = true;
  }
  try {
    std::thread([self, session]() mutable {
      self->ReceiveLoop(std::move(session));
      // The last reference may be this one: the connection then ends on its own
      // thread, which is detached and never joined.
      self.reset();
    }).detach();
  } catch (...) {
    std::lock_guard lock(stateMutex_);
    if (session_ == session) session_.reset();
    running_ = false;
    return false;
  }
  if (auto listener = Listener()) listener->OnTcpConnected(*this);
  return true;
}

void TcpConnection::ReceiveLoop(std::shared_ptr<Session> session) {
  TcpConnectionLimits limits;
  {
    std::lock_guard lock(stateMutex_);
    limits = limits_;
  }
  std::string error;
  // Nothing thrown here may leave the thread: an allocation that fails ends
  // this connection alone.
  try {
    Reader reader(*this, session, limits);
    uint8_t headerBytes[kPacketHeaderSize];
    MappedBytes payload;
    for (bool first = true;; first = false) {
      reader.BeginFrame(first);
      Reader::Result result = reader.ReadExactly(headerBytes, sizeof headerBytes);
      PacketHeader header;
      if (result == Reader::Result::Ok) {
        if (!Packet::TryReadHeader(headerBytes, sizeof headerBytes, header)) {
          error = "Invalid packet header received over IPv6 TCP";
          break;
        }
        result = reader.ReadPayload(payload, header.length - kPacketHeaderSize);
      }
      if (result == Reader::Result::Failed) {
        error = "IPv6 TCP receive failed: " + Detail::SystemErrorText(reader.Error());
      } else if (result == Reader::Result::TimedOut) {
        error = reader.FrameStarted()
                    ? "IPv6 TCP receive stalled in the middle of a packet for " + std::to_string(limits.stallMs) + " ms"
                    : "No packet received over IPv6 TCP within " + std::to_string(limits.firstPacketMs) +
                          " ms of connecting";
      } else if (result == Reader::Result::OverBudget) {
        error = "IPv6 TCP packet of " + std::to_string(header.length) +
                " bytes refused: unfinished packets of unclaimed connections are at their memory bound";
      }
      if (result != Reader::Result::Ok) break;
      std::unique_ptr<Packet> packet = factory_->Create(header.type, payload.data(), payload.size());
      reader.EndFrame(payload);
      if (!packet) {
        error = "Packet factory rejected packet type " + std::to_string(header.type);
        break;
      }
      // Frames already buffered are not handed on after a Close.
      if (!IsCurrent(session)) break;
      if (auto listener = Listener()) listener->OnTcpPacket(*this, std::move(packet));
    }
  } catch (const std::bad_alloc&) {
    error = "IPv6 TCP connection closed: out of memory for a received packet";
  } catch (const std::exception& exception) {
    error = std::string("IPv6 TCP connection closed: ") + exception.what();
  } catch (...) {
    error = "IPv6 TCP connection closed after an unexpected failure";
  }

  bool wasRunning = false;
  std::shared_ptr<TcpConnectionListener> listener;
  {
    std::lock_guard lock(stateMutex_);
    if (session_ == session) {
      wasRunning = running_.exchange(false);
      session_.reset();
      if (error.empty()) error = std::move(abortReason_);
      abortReason_.clear();
    }
    listener = listener_.lock();
  }
  // Wake a send that a stalled peer holds; the socket closes with the last reference.
  session->Interrupt();
  session.reset();
  if (!wasRunning || !listener) return;
  if (!error.empty()) listener->OnTcpError(*this, error);
  listener->OnTcpDisconnected(*this);
}

bool TcpConnection::Send(const Packet& packet) {
  // A raw packet goes out straight from its payload, without building the frame.
  if (typeid(packet) == typeid(RawPacket)) {
    const auto& payload = static_cast<const RawPacket&>(packet).Payload();
    uint8_t header[kPacketHeaderSize];
    Packet::WriteHeader(header, payload.size(), packet.Type());
    return SendBuffers(header, sizeof header, payload.data(), payload.size());
  }
  std::vector<uint8_t> frame = packet.Serialize();
  return SendBuffers(frame.data(), frame.size(), nullptr, 0);
}

bool TcpConnection::SendWithin(const Packet& packet, int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(limitMs, 0));
  if (typeid(packet) == typeid(RawPacket)) {
    const auto& payload = static_cast<const RawPacket&>(packet).Payload();
    uint8_t header[kPacketHeaderSize];
    Packet::WriteHeader(header, payload.size(), packet.Type());
    return SendBuffers(header, sizeof header, payload.data(), payload.size(), deadline);
  }
  std::vector<uint8_t> frame = packet.Serialize();
  return SendBuffers(frame.data(), frame.size(), nullptr, 0, deadline);
}

bool TcpConnection::SendRaw(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return false;
  return SendBuffers(data, length, nullptr, 0);
}

bool TcpConnection::SendBuffers(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength,
                                SendDeadline deadline) {
  using Clock = std::chrono::steady_clock;
  std::string failure;
  std::shared_ptr<Session> session;
  bool stalled = false;
  {
    std::unique_lock sendLock(sendMutex_, std::defer_lock);
    // A bounded send does not wait past its bound for a send of another
    // thread that a peer which does not read holds.
    if (!deadline) {
      sendLock.lock();
    } else {
      while (!sendLock.try_lock()) {
        if (Clock::now() >= *deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    int stallMs = -1;
    {
      std::lock_guard lock(stateMutex_);
      session = session_;
      if (limits_.sendStallMs > 0) stallMs = limits_.sendStallMs;
    }
    if (!session) return false;
    iovec parts[2] = {{const_cast<uint8_t*>(first), firstLength}, {const_cast<uint8_t*>(second), secondLength}};
    iovec* next = parts;
    int count = second && secondLength ? 2 : 1;
    bool begun = false;
    while (count > 0) {
      msghdr message{};
      message.msg_iov = next;
      message.msg_iovlen = size_t(count);
      ssize_t sent = sendmsg(session->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        begun = true;
        size_t left = size_t(sent);
        while (count > 0 && left >= next->iov_len) {
          left -= next->iov_len;
          ++next;
          --count;
        }
        if (count > 0) {
          next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
          next->iov_len -= left;
        }
        continue;
      }
      if (sent == 0) {
        failure = "IPv6 TCP send closed before all bytes were written";
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A peer that stops reading holds this send (and this connection's
        // later ones) only so long: no progress within the limit ends it.
        int waitMs = stallMs;
        bool bounded = false;
        if (deadline) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
          const int leftMs = left > 0 ? int(left) : 0;
          if (waitMs < 0 || leftMs < waitMs) {
            waitMs = leftMs;
            bounded = true;
          }
        }
        WaitResult waited = Detail::WaitForSocket(session->fd, POLLOUT, session->wake.get(), waitMs);
        if (waited == WaitResult::Ready) continue;
        if (waited == WaitResult::TimedOut && bounded) {
          // The bound passed: a frame not begun leaves no trace; one cut
          // short would break the stream's framing, so the connection ends.
          if (!begun) return false;
          failure = "IPv6 TCP send did not finish within its bound";
          stalled = true;
          break;
        }
        if (waited == WaitResult::TimedOut) {
          failure = "IPv6 TCP send made no progress for " + std::to_string(stallMs) + " ms";
          stalled = true;
          break;
        }
        if (waited == WaitResult::Woken) errno = EPIPE;
      }
      failure = "IPv6 TCP send failed: " + Detail::SystemErrorText(errno);
      break;
    }
  }
  if (failure.empty()) return true;
  // A send whose socket was taken out meanwhile (Close, or the end of the
  // receive loop) failed because of that, and says nothing.
  std::shared_ptr<TcpConnectionListener> listener;
  {
    std::lock_guard lock(stateMutex_);
    if (session_ != session) return false;
    listener = listener_.lock();
  }
  if (listener) listener->OnTcpError(*this, failure);
  // The receive thread then ends the connection and reports it closed.
  if (stalled) session->Interrupt();
  return false;
}

void TcpConnection::Close() {
  std::shared_ptr<Session> taken;
  std::shared_ptr<WakeEvent> attempt;
  {
    std::lock_guard lock(stateMutex_);
    running_ = false;
    taken = std::move(session_);
    attempt = std::move(connectAttempt_);
    localAddress_.clear();
    interfaceName_.clear();
  }
  if (attempt) attempt->Signal();
  // The shutdown wakes the receive thread and any stalled send at once; the
  // socket itself closes when the last of them lets go of it.
  if (taken) taken->Interrupt();
}

void TcpConnection::CancelConnect() {
  {
    std::lock_guard lock(stateMutex_);
    connectCancelled_ = true;
  }
  Close();
}

void TcpConnection::Abort(const std::string& reason) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(stateMutex_);
    if (!running_ || !session_) return;
    if (abortReason_.empty()) abortReason_ = reason;
    session = session_;
  }
  session->Interrupt();
}

bool TcpConnection::IsConnected() const {
  std::lock_guard lock(stateMutex_);
  return running_ && session_ != nullptr;
}

std::string TcpConnection::LocalAddress() const {
  std::lock_guard lock(stateMutex_);
  return localAddress_;
}

std::string TcpConnection::InterfaceName() const {
  std::lock_guard lock(stateMutex_);
  return interfaceName_;
}

std::string TcpConnection::RemoteAddress() const {
  std::lock_guard lock(stateMutex_);
  return remoteAddress_;
}

uint16_t TcpConnection::RemotePort() const {
  std::lock_guard lock(stateMutex_);
  return remotePort_;
}

}  // namespace ZolmarenScreen::Network
