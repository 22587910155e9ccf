#pragma once
// The callbacks set on a channel handle, shared by the handle (which sets
// them) and the machinery behind it (which fires them). Each callback is
// copied out under the lock and called after it is released.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "rtc/Channel.h"

namespace rtc::detail {

struct ChannelCallbacks {
  std::function<void()> open;
  std::function<void()> closed;
  std::function<void(std::string)> error;
  std::function<void(message_variant)> message;
  std::function<void()> bufferedAmountLow;
};

class ChannelEvents {
 public:
  template <typename F>
  void Set(F ChannelCallbacks::*member, F callback) {
    std::lock_guard lock(mutex_);
    callbacks_.*member = std::move(callback);
  }
  void SetLowThreshold(size_t amount);
  void Reset();

  void Open();
  void Closed();
  void Error(std::string error);
  void Message(message_variant data);
  // Calls the low-threshold callback when the amount falls to the threshold.
  void BufferedAmount(size_t previous, size_t current);

 private:
  template <typename F>
  F Get(F ChannelCallbacks::*member) {
    std::lock_guard lock(mutex_);
    return callbacks_.*member;
  }

  std::mutex mutex_;
  ChannelCallbacks callbacks_;
  size_t lowThreshold_ = 0;
};

}  // namespace rtc::detail
