#include "rtc/Channel.h"

#include "rtc/detail/ChannelEvents.h"

namespace rtc {

using detail::ChannelCallbacks;

Channel::Channel(std::shared_ptr<detail::ChannelEvents> events) : events_(std::move(events)) {}

Channel::~Channel() = default;

void Channel::onOpen(std::function<void()> callback) { events_->Set(&ChannelCallbacks::open, std::move(callback)); }

void Channel::onClosed(std::function<void()> callback) { events_->Set(&ChannelCallbacks::closed, std::move(callback)); }

void Channel::onError(std::function<void(std::string)> callback) {
  events_->Set(&ChannelCallbacks::error, std::move(callback));
}

void Channel::onMessage(std::function<void(message_variant)> callback) {
  events_->Set(&ChannelCallbacks::message, std::move(callback));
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
  events_->Set(&ChannelCallbacks::bufferedAmountLow, std::move(callback));
}

void Channel::setBufferedAmountLowThreshold(size_t amount) { events_->SetLowThreshold(amount); }

void Channel::resetCallbacks() { events_->Reset(); }

}  // namespace rtc
