#include "rtc/Channel.h"

namespace rtc {

void Channel::onOpen(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  openCallback_ = std::move(callback);
}

void Channel::onClosed(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  closedCallback_ = std::move(callback);
}

void Channel::onError(std::function<void(std::string)> callback) {
  std::lock_guard lock(callbackMutex_);
  errorCallback_ = std::move(callback);
}

void Channel::onMessage(std::function<void(message_variant)> callback) {
  std::lock_guard lock(callbackMutex_);
  messageCallback_ = std::move(callback);
}

void Channel::onMessage(std::function<void(binary)> binaryCallback, std::function<void(std::string)> stringCallback) {
  onMessage([binaryCallback = std::move(binaryCallback), stringCallback = std::move(stringCallback)](message_variant data) {
    if (auto* bytes = std::get_if<binary>(&data)) {
      if (binaryCallback) binaryCallback(std::move(*bytes));
    } else if (stringCallback) {
      stringCallback(std::move(std::get<std::string>(data)));
    }
  });
}

void Channel::onBufferedAmountLow(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  lowCallback_ = std::move(callback);
}

void Channel::setBufferedAmountLowThreshold(size_t amount) {
  std::lock_guard lock(callbackMutex_);
  lowThreshold_ = amount;
}

void Channel::resetCallbacks() {
  std::lock_guard lock(callbackMutex_);
  openCallback_ = nullptr;
  closedCallback_ = nullptr;
  errorCallback_ = nullptr;
  messageCallback_ = nullptr;
  lowCallback_ = nullptr;
}

void Channel::triggerOpen() {
  std::function<void()> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = openCallback_;
  }
  if (callback) callback();
}

void Channel::triggerClosed() {
  std::function<void()> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = closedCallback_;
  }
  if (callback) callback();
}

void Channel::triggerError(std::string error) {
  std::function<void(std::string)> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = errorCallback_;
  }
  if (callback) callback(std::move(error));
}

void Channel::triggerMessage(message_variant data) {
  std::function<void(message_variant)> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = messageCallback_;
  }
  if (callback) callback(std::move(data));
}

void Channel::triggerBufferedAmount(size_t previous, size_t current) {
  std::function<void()> callback;
  {
    std::lock_guard lock(callbackMutex_);
    if (previous > lowThreshold_ && current <= lowThreshold_) callback = lowCallback_;
  }
  if (callback) callback();
}

}  // namespace rtc
