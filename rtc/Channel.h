#pragma once
// What data channels and tracks share: open and closed state, messages in and
// out, and a buffered amount.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "rtc/Message.h"

namespace rtc {

using message_variant = std::variant<binary, std::string>;

namespace detail {
class ChannelEvents;
}

class Channel {
 public:
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  virtual void close() = 0;
  virtual bool send(message_variant data) = 0;
  virtual bool send(const byte* data, size_t size) = 0;
  virtual bool isOpen() const = 0;
  virtual bool isClosed() const = 0;
  virtual size_t maxMessageSize() const = 0;
  virtual size_t bufferedAmount() const { return 0; }

  // Callbacks run on the connection's own thread; each may call back into the
  // channel or its connection (close included).
  void onOpen(std::function<void()> callback);
  void onClosed(std::function<void()> callback);
  void onError(std::function<void(std::string error)> callback);
  void onMessage(std::function<void(message_variant data)> callback);
  void onMessage(std::function<void(binary data)> binaryCallback, std::function<void(std::string data)> stringCallback);
  void onBufferedAmountLow(std::function<void()> callback);
  void setBufferedAmountLowThreshold(size_t amount);
  void resetCallbacks();

 protected:
  explicit Channel(std::shared_ptr<detail::ChannelEvents> events);

 private:
  const std::shared_ptr<detail::ChannelEvents> events_;
};

}  // namespace rtc
