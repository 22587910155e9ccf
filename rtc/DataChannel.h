#pragma once
// One SCTP stream of a peer connection carrying whole messages, binary or
// text. Only channels negotiated out of band (both sides create the same id)
// are opened. Channels come from their PeerConnection (createDataChannel).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rtc/Channel.h"

namespace rtc {

namespace detail {
class DataChannelImpl;
class PeerConnectionCore;
}  // namespace detail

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
  ~DataChannel() override;

  std::optional<uint16_t> stream() const;
  std::optional<uint16_t> id() const;
  std::string label() const;
  std::string protocol() const;
  Reliability reliability() const;

  // Resets the stream; the peer sees the channel close.
  void close() override;
  // False when the channel is not open or the message is larger than the
  // peer accepts.
  bool send(message_variant data) override;
  bool send(const byte* data, size_t size) override;
  bool isOpen() const override;
  bool isClosed() const override;
  size_t maxMessageSize() const override;
  // Bytes handed to send() that the SCTP association has not taken yet.
  size_t bufferedAmount() const override;

 private:
  friend class detail::PeerConnectionCore;
  explicit DataChannel(std::shared_ptr<detail::DataChannelImpl> impl);

  const std::shared_ptr<detail::DataChannelImpl> impl_;
};

}  // namespace rtc
