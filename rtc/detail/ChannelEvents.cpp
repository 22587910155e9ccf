/*
 * Fires the channel callbacks; one that is not set is skipped. No lock is held during a call, so a
 * callback may set or reset callbacks itself.
 */
#include "rtc/detail/ChannelEvents.h"

namespace rtc::detail {

void ChannelEvents::SetLowThreshold(size_t amount) {
  std::lock_guard lock(mutex_);
  lowThreshold_ = amount;
}

void ChannelEvents::Reset() {
  std::lock_guard lock(mutex_);
  callbacks_ = ChannelCallbacks();
}

void ChannelEvents::Open() {
  if (auto callback = Get(&ChannelCallbacks::open)) callback();
}

void ChannelEvents::Closed() {
  if (auto callback = Get(&ChannelCallbacks::closed)) callback();
}

void ChannelEvents::Error(std::string error) {
  if (auto callback = Get(&ChannelCallbacks::error)) callback(std::move(error));
}

void ChannelEvents::Message(message_variant data) {
  if (auto callback = Get(&ChannelCallbacks::message)) callback(std::move(data));
}

void ChannelEvents::BufferedAmount(size_t previous, size_t current) {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    // Fires only on crossing: with a threshold of 1000, 1500 to 900 calls back, 900 to 400 does
    // not.
    if (previous > lowThreshold_ && current <= lowThreshold_) callback = callbacks_.bufferedAmountLow;
  }
  if (callback) callback();
}

}  // namespace rtc::detail
