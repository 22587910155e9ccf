#include "rtc/detail/SctpTransport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "log/ZolmarenLog.h"

namespace rtc::detail {

using ZolmarenScreen::ZolmarenLog;

namespace {

enum Ppid : uint32_t {
  kPpidControl = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

constexpr uint32_t kPathMtu = 1200;
// Retransmission times for a LAN: usrsctp's defaults (3 s initial, 1 s
// minimum, 60 s maximum) make every loss on a LAN cost a second or more.
constexpr uint32_t kRtoInitialMs = 200;
constexpr uint32_t kRtoMinMs = 100;
constexpr uint32_t kRtoMaxMs = 1000;
constexpr int kSendBuffer = 1024 * 1024;
constexpr int kReceiveBuffer = 2 * 1024 * 1024;

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>>& Registry() {
  static auto* registry = new std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>>();
  return *registry;
}

std::shared_ptr<SctpTransport> Lookup(uintptr_t id) {
  std::lock_guard lock(RegistryMutex());
  auto it = Registry().find(id);
  return it == Registry().end() ? nullptr : it->second.lock();
}

int Output(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
  auto transport = Lookup(reinterpret_cast<uintptr_t>(address));
  if (!transport) return -1;
  return transport->OnOutput(buffer, length);
}

int Receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info, int flags,
            void* ulp) {
  if (!data) return 1;
  auto transport = Lookup(reinterpret_cast<uintptr_t>(ulp));
  if (transport) {
    if (flags & MSG_NOTIFICATION) {
      transport->OnNotification(static_cast<const uint8_t*>(data), length);
    } else {
      transport->OnData(info.rcv_sid, ntohl(info.rcv_ppid), static_cast<const uint8_t*>(data), length,
                        (flags & MSG_EOR) != 0);
    }
  }
  free(data);
  return 1;
}

int Writable(struct socket*, uint32_t, void* ulp) {
  if (auto transport = Lookup(reinterpret_cast<uintptr_t>(ulp))) transport->OnWritable();
  return 0;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init(0, Output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
  });
}

}  // namespace

std::shared_ptr<SctpTransport> SctpTransport::Create(Callbacks callbacks, uint16_t localPort, uint16_t remotePort,
                                                     size_t maxMessageSize) {
  InitLibrary();
  static std::atomic<uintptr_t> nextId{1};
  std::shared_ptr<SctpTransport> transport(new SctpTransport());
  transport->callbacks_ = std::move(callbacks);
  transport->localPort_ = localPort;
  transport->remotePort_ = remotePort;
  transport->maxMessageSize_ = maxMessageSize;
  transport->id_ = nextId++;
  {
    std::lock_guard lock(RegistryMutex());
    Registry()[transport->id_] = transport;
  }
  return transport;
}

SctpTransport::~SctpTransport() {
  {
    std::lock_guard lock(RegistryMutex());
    Registry().erase(id_);
  }
  if (socket_) {
    usrsctp_close(socket_);
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  }
}

bool SctpTransport::Start() {
  std::lock_guard lock(mutex_);
  if (closed_ || socket_) return false;
  void* address = reinterpret_cast<void*>(id_);
  usrsctp_register_address(address);
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, Receive, Writable, kSendBuffer / 2, address);
  if (!socket_) {
    ZolmarenLog("[Zolmaren Screen][WebRTC] SCTP socket failed error=%s", std::strerror(errno));
    return false;
  }
  usrsctp_set_non_blocking(socket_, 1);

  // Close ends the association at once: a healthy one after its SHUTDOWN
  // went out (see Close), with nothing lingering after the connection.
  struct linger linger = {1, 0};
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
  int sendBuffer = kSendBuffer, receiveBuffer = kReceiveBuffer;
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  struct sctp_assoc_value reset = {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset));
  int on = 1;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on));
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on));
  struct sctp_rtoinfo rto = {};
  rto.srto_assoc_id = SCTP_ALL_ASSOC;
  rto.srto_initial = kRtoInitialMs;
  rto.srto_min = kRtoMinMs;
  rto.srto_max = kRtoMaxMs;
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof(rto)) != 0) {
    ZolmarenLog("[Zolmaren Screen][WebRTC] SCTP retransmission times not set error=%s", std::strerror(errno));
  }
  const uint16_t events[] = {SCTP_ASSOC_CHANGE, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT};
  for (uint16_t type : events) {
    struct sctp_event event = {};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof(event));
  }
  struct sctp_initmsg init = {};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
  // DTLS adds its own header: keep SCTP packets well inside one datagram.
  struct sctp_paddrparams params = {};
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kPathMtu;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof(params));

  struct sockaddr_conn local = {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(localPort_);
  local.sconn_addr = address;
  if (usrsctp_bind(socket_, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
    ZolmarenLog("[Zolmaren Screen][WebRTC] SCTP bind failed error=%s", std::strerror(errno));
    return false;
  }
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(remotePort_);
  const int result = usrsctp_connect(socket_, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote));
  if (result != 0 && errno != EINPROGRESS) {
    ZolmarenLog("[Zolmaren Screen][WebRTC] SCTP connect failed error=%s", std::strerror(errno));
    return false;
  }
  ZolmarenLog("[Zolmaren Screen][WebRTC] SCTP state=connecting localPort=%u remotePort=%u", unsigned(localPort_),
              unsigned(remotePort_));
  return true;
}

void SctpTransport::Incoming(const uint8_t* data, size_t size) {
  if (closed_ || size == 0) return;
  usrsctp_conninput(reinterpret_cast<void*>(id_), data, size, 0);
}

int SctpTransport::OnOutput(const void* data, size_t size) {
  // After our SHUTDOWN nothing more leaves (the abort of the local close).
  if (shutdownSent_ || (closed_ && closedReported_)) return -1;
  if (!callbacks_.send) return -1;
  return callbacks_.send(static_cast<const uint8_t*>(data), size) ? 0 : -1;
}

void SctpTransport::OnData(uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size, bool endOfRecord) {
  std::vector<uint8_t> whole;
  {
    std::lock_guard lock(partialMutex_);
    auto& buffer = partial_[stream];
    bool& oversized = oversized_[stream];
    if (!oversized) {
      if (buffer.size() + size > maxMessageSize_) {
        // Larger than this side announced: dropped whole.
        oversized = true;
        buffer.clear();
        buffer.shrink_to_fit();
      } else {
        buffer.insert(buffer.end(), data, data + size);
      }
    }
    if (!endOfRecord) return;
    const bool drop = oversized;
    oversized = false;
    whole.swap(buffer);
    if (drop) return;
  }
  message_variant message;
  switch (ppid) {
    case kPpidString: message = std::string(whole.begin(), whole.end()); break;
    case kPpidStringEmpty: message = std::string(); break;
    case kPpidBinary: message = binary(reinterpret_cast<const byte*>(whole.data()), reinterpret_cast<const byte*>(whole.data()) + whole.size()); break;
    case kPpidBinaryEmpty: message = binary(); break;
    default: return;  // control (channels opened in band are not used) and unknown payloads
  }
  std::weak_ptr<SctpTransport> weak = weak_from_this();
  if (callbacks_.post) {
    callbacks_.post([weak, stream, message = std::move(message)]() mutable {
      auto self = weak.lock();
      if (self && !self->closed_ && self->callbacks_.message) self->callbacks_.message(stream, std::move(message));
    });
  }
}

void SctpTransport::OnNotification(const uint8_t* data, size_t size) {
  if (size < sizeof(uint16_t) + sizeof(uint16_t) + sizeof(uint32_t)) return;
  const auto* notification = reinterpret_cast<const union sctp_notification*>(data);
  std::weak_ptr<SctpTransport> weak = weak_from_this();
  switch (notification->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (size < sizeof(struct sctp_assoc_change)) return;
      const uint16_t state = notification->sn_assoc_change.sac_state;
      const uint16_t error = notification->sn_assoc_change.sac_error;
      if (state == SCTP_COMM_UP) {
        callbacks_.post([weak] {
          auto self = weak.lock();
          if (!self || self->closed_ || self->connected_.exchange(true)) return;
          ZolmarenLog("[Zolmaren Screen][WebRTC] SCTP state=connected");
          if (self->callbacks_.connected) self->callbacks_.connected();
          self->Flush();
        });
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        const char* reason = state == SCTP_COMM_LOST ? "lost" : state == SCTP_SHUTDOWN_COMP ? "shutdown" : "not established";
        ReportClosed(reason, error);
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      // The peer ended the association in order: as closed as it gets.
      ReportClosed("shutdown by the peer", 0);
      break;
    case SCTP_SENDER_DRY_EVENT:
      OnWritable();
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& event = notification->sn_strreset_event;
      if (size < sizeof(struct sctp_stream_reset_event)) return;
      if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      const size_t count = (event.strreset_length - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t);
      if (sizeof(struct sctp_stream_reset_event) + count * sizeof(uint16_t) > size) return;
      for (size_t i = 0; i < count; ++i) {
        const uint16_t stream = event.strreset_stream_list[i];
        callbacks_.post([weak, stream] {
          auto self = weak.lock();
          if (self && !self->closed_ && self->callbacks_.streamReset) self->callbacks_.streamReset(stream);
        });
      }
      break;
    }
    default:
      break;
  }
}

void SctpTransport::ReportClosed(const char* reason, uint16_t error) {
  std::weak_ptr<SctpTransport> weak = weak_from_this();
  callbacks_.post([weak, reason, error] {
    auto self = weak.lock();
    if (!self || self->closedReported_.exchange(true)) return;
    if (!self->closed_) ZolmarenLog("[Zolmaren Screen][WebRTC] SCTP state=closed reason=%s error=%u", reason, unsigned(error));
    if (self->callbacks_.closed) self->callbacks_.closed();
  });
}

void SctpTransport::OnWritable() {
  std::weak_ptr<SctpTransport> weak = weak_from_this();
  if (callbacks_.post) {
    callbacks_.post([weak] {
      if (auto self = weak.lock()) self->Flush();
    });
  }
}

bool SctpTransport::Send(uint16_t stream, message_variant message, bool unordered) {
  Pending pending{stream, kPpidBinary, unordered, {}, 0};
  if (auto* bytes = std::get_if<binary>(&message)) {
    pending.size = bytes->size();
    if (bytes->empty()) {
      pending.ppid = kPpidBinaryEmpty;
      pending.data = {0};
    } else {
      pending.data.assign(reinterpret_cast<const uint8_t*>(bytes->data()),
                          reinterpret_cast<const uint8_t*>(bytes->data()) + bytes->size());
    }
  } else {
    const auto& text = std::get<std::string>(message);
    pending.size = text.size();
    pending.ppid = text.empty() ? kPpidStringEmpty : kPpidString;
    pending.data = text.empty() ? std::vector<uint8_t>{0} : std::vector<uint8_t>(text.begin(), text.end());
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_ || shuttingDown_) return false;
    queue_.push_back(std::move(pending));
    buffered_[stream] += queue_.back().size;
  }
  if (connected_) Flush();
  // The channel's low-threshold callback compares against what it last heard.
  if (callbacks_.buffered) callbacks_.buffered(stream, BufferedAmount(stream));
  return true;
}

void SctpTransport::Flush() {
  std::map<uint16_t, size_t> changed;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !socket_ || !connected_) return;
    while (!queue_.empty()) {
      Pending& front = queue_.front();
      struct sctp_sendv_spa spa = {};
      spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
      spa.sendv_sndinfo.snd_sid = front.stream;
      spa.sendv_sndinfo.snd_ppid = htonl(front.ppid);
      spa.sendv_sndinfo.snd_flags = SCTP_EOR | (front.unordered ? SCTP_UNORDERED : 0);
      const ssize_t sent = usrsctp_sendv(socket_, front.data.data(), front.data.size(), nullptr, 0, &spa, sizeof(spa),
                                         SCTP_SENDV_SPA, 0);
      if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS)) break;
      // Sent, or refused for good (the association is gone): either way it leaves the queue.
      buffered_[front.stream] -= front.size;
      changed[front.stream] = buffered_[front.stream];
      queue_.pop_front();
    }
  }
  if (callbacks_.buffered) {
    for (const auto& [stream, amount] : changed) callbacks_.buffered(stream, amount);
  }
}

size_t SctpTransport::BufferedAmount(uint16_t stream) const {
  std::lock_guard lock(mutex_);
  auto it = buffered_.find(stream);
  return it == buffered_.end() ? 0 : it->second;
}

void SctpTransport::ResetStream(uint16_t stream) {
  std::lock_guard lock(mutex_);
  if (closed_ || !socket_ || !connected_) return;
  const socklen_t length = sizeof(struct sctp_reset_streams) + sizeof(uint16_t);
  std::vector<uint8_t> buffer(length);
  auto* reset = reinterpret_cast<struct sctp_reset_streams*>(buffer.data());
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  reset->srs_stream_list[0] = stream;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset, length);
}

bool SctpTransport::Shutdown() {
  std::lock_guard lock(mutex_);
  if (closed_ || !socket_ || !connected_ || closedReported_ || shuttingDown_.exchange(true)) return false;
  queue_.clear();
  buffered_.clear();
  const bool sent = usrsctp_shutdown(socket_, SHUT_WR) == 0;
  struct sctp_status status = {};
  socklen_t length = sizeof(status);
  const bool known = usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) == 0;
  const bool ending =
      known && (status.sstat_state == SCTP_SHUTDOWN_SENT || status.sstat_state == SCTP_SHUTDOWN_PENDING);
  // On a fast link the acknowledgement can end the association before its
  // state is read (the peer's answer comes in on the ICE thread): the
  // SHUTDOWN was sent all the same, and there is nothing left to wait for.
  if (ending || (sent && (!known || status.sstat_state == SCTP_CLOSED))) {
    ZolmarenLog("[Zolmaren Screen][WebRTC] SCTP state=closing reason=%s",
                ending && status.sstat_state == SCTP_SHUTDOWN_PENDING ? "shutdown after data in flight"
                                                                       : "shutdown sent");
  }
  return ending;
}

void SctpTransport::Close() {
  struct socket* sock = nullptr;
  bool healthy = false;
  bool unacknowledged = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_.exchange(true)) return;
    queue_.clear();
    buffered_.clear();
    sock = socket_;
    socket_ = nullptr;
    healthy = connected_ && !closedReported_ && !shuttingDown_;
    unacknowledged = shuttingDown_ && !closedReported_;
  }
  if (sock) {
    bool shutdownSent = false;
    if (unacknowledged) {
      // The peer never acknowledged our SHUTDOWN: the ABORT of the close
      // below is a last word it may still hear.
      ZolmarenLog("[Zolmaren Screen][WebRTC] SCTP state=closed reason=%s", "shutdown not acknowledged");
    }
    if (healthy) {
      // A healthy association ends in order: usrsctp sends SHUTDOWN from
      // inside the call when all data is acknowledged. The close below then
      // ends it here at once, without a further word to the peer: the
      // transports under it are closing too. With data still in flight the
      // SHUTDOWN would wait for it, so the close aborts instead.
      usrsctp_shutdown(sock, SHUT_WR);
      struct sctp_status status = {};
      socklen_t length = sizeof(status);
      shutdownSent = usrsctp_getsockopt(sock, IPPROTO_SCTP, SCTP_STATUS, &status, &length) == 0 &&
                     status.sstat_state == SCTP_SHUTDOWN_SENT;
      ZolmarenLog("[Zolmaren Screen][WebRTC] SCTP state=closed reason=%s",
                  shutdownSent ? "shutdown sent" : "aborted with data in flight");
    }
    shutdownSent_ = shutdownSent;
    usrsctp_close(sock);
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  }
  closedReported_ = true;
}

}  // namespace rtc::detail
