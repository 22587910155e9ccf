#pragma once
// What data channels and tracks share: open and closed state, messages in and
// out, and a buffered amount.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

#include "rtc/Message.h"

namespace rtc {

using message_variant = std::variant<binary, std::string>;

class Channel {
 public:
  virtual ~Channel() = default;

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
  void triggerOpen();
  void triggerClosed();
  void triggerError(std::string error);
  void triggerMessage(message_variant data);
  void triggerBufferedAmount(size_t previous, size_t current);

 private:
  mutable std::mutex callbackMutex_;
  std::function<void()> openCallback_;
  std::function<void()> closedCallback_;
  std::function<void(std::string)> errorCallback_;
  std::function<void(message_variant)> messageCallback_;
  std::function<void()> lowCallback_;
  size_t lowThreshold_ = 0;
};

}  // namespace rtc
