#pragma once
// One SCTP stream of a peer connection carrying whole messages, binary or
// text. Only channels negotiated out of band (both sides create the same id)
// are opened.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rtc/Channel.h"

namespace rtc {

namespace detail {
class PeerConnectionCore;
}

struct Reliability {
  bool unordered = false;
  std::optional<unsigned int> maxRetransmits;
  std::optional<std::chrono::milliseconds> maxPacketLifeTime;
};

struct DataChannelInit {
  Reliability reliability;
  bool negotiated = false;
  std::optional<uint16_t> id;
  std::string protocol;
};

class DataChannel final : public Channel, public std::enable_shared_from_this<DataChannel> {
 public:
  DataChannel(std::weak_ptr<detail::PeerConnectionCore> core, uint16_t stream, std::string label, std::string protocol,
              Reliability reliability);
  ~DataChannel() override;

  std::optional<uint16_t> stream() const { return stream_; }
  std::optional<uint16_t> id() const { return stream_; }
  std::string label() const { return label_; }
  std::string protocol() const { return protocol_; }
  Reliability reliability() const { return reliability_; }

  // Resets the stream; the peer sees the channel close.
  void close() override;
  // False when the channel is not open or the message is larger than the
  // peer accepts.
  bool send(message_variant data) override;
  bool send(const byte* data, size_t size) override;
  bool isOpen() const override { return open_ && !closed_; }
  bool isClosed() const override { return closed_; }
  size_t maxMessageSize() const override;
  // Bytes handed to send() that the SCTP association has not taken yet.
  size_t bufferedAmount() const override;

  // The connection's side of the channel.
  void triggerOpenFromCore();
  void closeFromCore();
  void incomingFromCore(message_variant data);
  void setBufferedAmountFromCore(size_t amount);

 private:
  std::weak_ptr<detail::PeerConnectionCore> core_;
  const uint16_t stream_;
  const std::string label_;
  const std::string protocol_;
  const Reliability reliability_;
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
  std::atomic<size_t> buffered_{0};
};

}  // namespace rtc
