#pragma once
// The machinery behind a DataChannel handle: its stream, state and buffered
// amount. The connection core drives it (open, close, incoming messages).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "rtc/DataChannel.h"
#include "rtc/detail/ChannelEvents.h"

namespace rtc::detail {

class PeerConnectionCore;

class DataChannelImpl {
 public:
  DataChannelImpl(std::weak_ptr<PeerConnectionCore> core, uint16_t stream, std::string label, std::string protocol,
                  Reliability reliability);

  const std::shared_ptr<ChannelEvents> events = std::make_shared<ChannelEvents>();
  const uint16_t stream;
  const std::string label;
  const std::string protocol;
  const Reliability reliability;

  void Close();
  bool Send(message_variant data);
  bool IsOpen() const { return open_ && !closed_; }
  bool IsClosed() const { return closed_; }
  size_t MaxMessageSize() const;
  size_t BufferedAmount() const;

  // The connection's side.
  void Open();
  void CloseFromCore();
  void Incoming(message_variant data);
  void SetBufferedAmount(size_t amount);

 private:
  const std::weak_ptr<PeerConnectionCore> core_;
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
  std::atomic<size_t> buffered_{0};
};

}  // namespace rtc::detail
