#include "rtc/detail/TrackImpl.h"

#include "rtc/detail/PeerConnectionCore.h"

namespace rtc::detail {

TrackImpl::TrackImpl(std::weak_ptr<PeerConnectionCore> core, Description::Media description)
    : core_(std::move(core)), description_(std::move(description)) {}

std::string TrackImpl::Mid() const {
  std::lock_guard lock(mutex_);
  return description_.mid();
}

Description::Direction TrackImpl::Direction() const {
  std::lock_guard lock(mutex_);
  return description_.direction();
}

Description::Media TrackImpl::GetDescription() const {
  std::lock_guard lock(mutex_);
  return description_;
}

void TrackImpl::SetDescription(Description::Media description) {
  std::lock_guard lock(mutex_);
  description_ = std::move(description);
}

void TrackImpl::Close() {
  if (closed_.exchange(true)) return;
  events->Closed();
}

void TrackImpl::CloseFromCore() { Close(); }

void TrackImpl::Open() {
  if (closed_ || open_.exchange(true)) return;
  events->Open();
}

message_callback TrackImpl::TransportSender() const {
  std::weak_ptr<PeerConnectionCore> weak = core_;
  return [weak](message_ptr message) {
    if (auto core = weak.lock()) core->SendMedia(message);
  };
}

bool TrackImpl::Outgoing(message_ptr message) {
  if (!IsOpen()) return false;
  auto core = core_.lock();
  if (!core) return false;
  std::shared_ptr<MediaHandler> handler = GetMediaHandler();
  message_vector messages{std::move(message)};
  if (handler) handler->outgoingChain(messages, TransportSender());
  bool ok = true;
  for (const auto& out : messages) {
    if (out) ok = core->SendMedia(out) && ok;
  }
  return ok;
}

void TrackImpl::OnFrame(std::function<void(binary, FrameInfo)> callback) {
  std::lock_guard lock(mutex_);
  frameCallback_ = std::move(callback);
}

bool TrackImpl::RequestKeyframe() {
  if (closed_) return false;
  std::shared_ptr<MediaHandler> handler = GetMediaHandler();
  return handler && handler->requestKeyframeChain(TransportSender());
}

bool TrackImpl::RequestBitrate(unsigned int bitrate) {
  if (closed_) return false;
  std::shared_ptr<MediaHandler> handler = GetMediaHandler();
  return handler && handler->requestBitrateChain(bitrate, TransportSender());
}

void TrackImpl::SetMediaHandler(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void TrackImpl::ChainMediaHandler(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard lock(mutex_);
  if (!handler_) handler_ = std::move(handler);
  else handler_->addToChain(std::move(handler));
}

std::shared_ptr<MediaHandler> TrackImpl::GetMediaHandler() const {
  std::lock_guard lock(mutex_);
  return handler_;
}

void TrackImpl::Incoming(message_ptr message) {
  if (closed_ || !message) return;
  std::shared_ptr<MediaHandler> handler;
  std::function<void(binary, FrameInfo)> frameCallback;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
    frameCallback = frameCallback_;
  }
  message_vector messages{std::move(message)};
  if (handler) handler->incomingChain(messages, TransportSender());
  for (auto& out : messages) {
    if (!out || out->type == Message::Control) continue;
    if (out->frameInfo && frameCallback) {
      frameCallback(binary(out->begin(), out->end()), *out->frameInfo);
    } else {
      events->Message(binary(out->begin(), out->end()));
    }
  }
}

}  // namespace rtc::detail
