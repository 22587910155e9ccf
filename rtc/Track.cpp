#include "rtc/Track.h"

#include "rtc/PeerConnectionCore.h"

namespace rtc {

Track::Track(std::weak_ptr<detail::PeerConnectionCore> core, Description::Media description)
    : core_(std::move(core)), description_(std::move(description)) {}

Track::~Track() = default;

std::string Track::mid() const {
  std::lock_guard lock(mutex_);
  return description_.mid();
}

Description::Direction Track::direction() const {
  std::lock_guard lock(mutex_);
  return description_.direction();
}

Description::Media Track::description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

void Track::setDescription(Description::Media description) {
  std::lock_guard lock(mutex_);
  description_ = std::move(description);
}

void Track::close() {
  if (closed_.exchange(true)) return;
  triggerClosed();
}

void Track::closeFromCore() { close(); }

void Track::triggerOpenFromCore() {
  if (closed_ || open_.exchange(true)) return;
  triggerOpen();
}

message_callback Track::transportSender() {
  std::weak_ptr<detail::PeerConnectionCore> weak = core_;
  return [weak](message_ptr message) {
    if (auto core = weak.lock()) core->SendMedia(message);
  };
}

bool Track::outgoing(message_ptr message) {
  if (!isOpen()) return false;
  auto core = core_.lock();
  if (!core) return false;
  std::shared_ptr<MediaHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  message_vector messages{std::move(message)};
  if (handler) handler->outgoingChain(messages, transportSender());
  bool ok = true;
  for (const auto& out : messages) {
    if (out) ok = core->SendMedia(out) && ok;
  }
  return ok;
}

bool Track::send(message_variant data) {
  if (auto* bytes = std::get_if<binary>(&data)) return outgoing(make_message(std::move(*bytes)));
  return false;  // media carries no text
}

bool Track::send(const byte* data, size_t size) { return outgoing(make_message(data, size)); }

bool Track::sendFrame(binary data, FrameInfo info) {
  return outgoing(make_message(std::move(data), Message::Binary, 0, std::make_shared<FrameInfo>(info)));
}

bool Track::sendFrame(const byte* data, size_t size, FrameInfo info) { return sendFrame(binary(data, data + size), info); }

size_t Track::maxMessageSize() const { return 65535; }

void Track::onFrame(std::function<void(binary, FrameInfo)> callback) {
  std::lock_guard lock(mutex_);
  frameCallback_ = std::move(callback);
}

bool Track::requestKeyframe() {
  if (closed_) return false;
  std::shared_ptr<MediaHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  return handler && handler->requestKeyframeChain(transportSender());
}

bool Track::requestBitrate(unsigned int bitrate) {
  if (closed_) return false;
  std::shared_ptr<MediaHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  return handler && handler->requestBitrateChain(bitrate, transportSender());
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard lock(mutex_);
  if (!handler_) handler_ = std::move(handler);
  else handler_->addToChain(std::move(handler));
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() {
  std::lock_guard lock(mutex_);
  return handler_;
}

void Track::incomingFromCore(message_ptr message) {
  if (closed_ || !message) return;
  std::shared_ptr<MediaHandler> handler;
  std::function<void(binary, FrameInfo)> frameCallback;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
    frameCallback = frameCallback_;
  }
  message_vector messages{std::move(message)};
  if (handler) handler->incomingChain(messages, transportSender());
  for (auto& out : messages) {
    if (!out || out->type == Message::Control) continue;
    if (out->frameInfo && frameCallback) {
      frameCallback(binary(out->begin(), out->end()), *out->frameInfo);
    } else {
      triggerMessage(binary(out->begin(), out->end()));
    }
  }
}

}  // namespace rtc
