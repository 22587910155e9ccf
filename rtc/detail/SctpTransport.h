#pragma once
// The data channels' SCTP association over DTLS with usrsctp (AF_CONN: the
// packets go through our own DTLS transport). usrsctp is process-wide: it is
// initialised once and never finalised while associations may exist.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/Channel.h"

struct socket;  // usrsctp's

namespace rtc::detail {

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Callbacks {
    std::function<bool(const uint8_t* data, size_t size)> send;  // one SCTP packet into DTLS
    std::function<void()> connected;
    std::function<void()> closed;
    std::function<void(uint16_t stream, message_variant message)> message;
    std::function<void(uint16_t stream, size_t amount)> buffered;
    std::function<void(uint16_t stream)> streamReset;
    // Runs a task later on the connection's thread, outside usrsctp's locks.
    std::function<void(std::function<void()> task)> post;
  };

  static std::shared_ptr<SctpTransport> Create(Callbacks callbacks, uint16_t localPort, uint16_t remotePort,
                                               size_t maxMessageSize);
  ~SctpTransport();

  bool Start();
  void Incoming(const uint8_t* data, size_t size);
  // Queues one message on a stream; false when closed.
  bool Send(uint16_t stream, message_variant message, bool unordered);
  size_t BufferedAmount(uint16_t stream) const;
  void ResetStream(uint16_t stream);
  // Begins the orderly end of a healthy association: SHUTDOWN goes out once
  // the data sent is acknowledged, and is sent again (at the retransmission
  // times) until the peer acknowledges it; then the closed callback runs.
  // Nothing more can be sent. False when there is nothing to wait for (never
  // connected, already ended or closing): Close at once.
  bool Shutdown();
  // Ends the association here: one still shutting down is aborted.
  void Close();
  bool Connected() const { return connected_; }

  // Entry points of the usrsctp callbacks.
  int OnOutput(const void* data, size_t size);
  void OnData(uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size, bool endOfRecord);
  void OnNotification(const uint8_t* data, size_t size);
  void OnWritable();

 private:
  struct Pending {
    uint16_t stream;
    uint32_t ppid;
    bool unordered;
    std::vector<uint8_t> data;
    size_t size;  // what counts in the buffered amount
  };

  SctpTransport() = default;
  void Flush();
  // Reports the end of the association once, on the connection's thread.
  void ReportClosed(const char* reason, uint16_t error);

  Callbacks callbacks_;
  uintptr_t id_ = 0;
  uint16_t localPort_ = 5000;
  uint16_t remotePort_ = 5000;
  size_t maxMessageSize_ = 0;
  ::socket* socket_ = nullptr;
  mutable std::mutex mutex_;  // socket, send queue, buffered amounts
  std::deque<Pending> queue_;
  std::map<uint16_t, size_t> buffered_;
  // Reassembly of partial deliveries, touched only by usrsctp's input path.
  std::mutex partialMutex_;
  std::map<uint16_t, std::vector<uint8_t>> partial_;
  std::map<uint16_t, bool> oversized_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closedReported_{false};
  std::atomic<bool> shutdownSent_{false};
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace rtc::detail
