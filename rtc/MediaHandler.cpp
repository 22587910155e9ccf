#include "rtc/MediaHandler.h"

#include <mutex>

namespace rtc {

// The next step, set while other threads may run the chain.
struct MediaHandler::Link {
  mutable std::mutex mutex;
  std::shared_ptr<MediaHandler> next;
};

MediaHandler::MediaHandler() : link_(std::make_unique<Link>()) {}
MediaHandler::~MediaHandler() = default;

void MediaHandler::incoming(message_vector&, const message_callback&) {}
void MediaHandler::outgoing(message_vector&, const message_callback&) {}
bool MediaHandler::requestKeyframe(const message_callback&) { return false; }
bool MediaHandler::requestBitrate(unsigned int, const message_callback&) { return false; }

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) { last()->setNext(std::move(handler)); }

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard lock(link_->mutex);
  link_->next = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() {
  std::lock_guard lock(link_->mutex);
  return link_->next;
}

std::shared_ptr<const MediaHandler> MediaHandler::next() const {
  std::lock_guard lock(link_->mutex);
  return link_->next;
}

std::shared_ptr<MediaHandler> MediaHandler::last() {
  std::shared_ptr<MediaHandler> current = shared_from_this();
  while (auto following = current->next()) current = following;
  return current;
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
  outgoing(messages, send);
  if (auto following = next()) following->outgoingChain(messages, send);
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
  if (auto following = next()) following->incomingChain(messages, send);
  incoming(messages, send);
}

bool MediaHandler::requestKeyframeChain(const message_callback& send) {
  bool handled = requestKeyframe(send);
  if (auto following = next()) handled = following->requestKeyframeChain(send) || handled;
  return handled;
}

bool MediaHandler::requestBitrateChain(unsigned int bitrate, const message_callback& send) {
  bool handled = requestBitrate(bitrate, send);
  if (auto following = next()) handled = following->requestBitrateChain(bitrate, send) || handled;
  return handled;
}

}  // namespace rtc
