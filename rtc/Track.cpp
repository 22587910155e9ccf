/*
 * The public handle of a media track, forwarding its calls to the shared TrackImpl. The send
 * functions wrap their data in a message before passing it to Outgoing(), and sendFrame() also
 * attaches the frame info from which a packetizer takes the timestamp.
 */
#include "rtc/Track.h"

#include "rtc/detail/TrackImpl.h"

namespace rtc {

// The base class is initialized before impl_, so impl->events is read before the pointer is moved
// away.
Track::Track(std::shared_ptr<detail::TrackImpl> impl) : Channel(impl->events), impl_(std::move(impl)) {}

Track::~Track() = default;

std::string Track::mid() const { return impl_->Mid(); }
Description::Direction Track::direction() const { return impl_->Direction(); }
Description::Media Track::description() const { return impl_->GetDescription(); }
void Track::setDescription(Description::Media description) { impl_->SetDescription(std::move(description)); }

void Track::close() { impl_->Close(); }

bool Track::send(message_variant data) {
  if (auto* bytes = std::get_if<binary>(&data)) return impl_->Outgoing(make_message(std::move(*bytes)));
  return false;  // media carries no text
}

bool Track::send(const byte* data, size_t size) { return impl_->Outgoing(make_message(data, size)); }

bool Track::sendFrame(binary data, FrameInfo info) {
  // The info gets its own shared copy, so the caller's object need not outlive the call.
  return impl_->Outgoing(make_message(std::move(data), Message::Binary, 0, std::make_shared<FrameInfo>(info)));
}

// Copies the bytes, then takes the same path as the overload above.
bool Track::sendFrame(const byte* data, size_t size, FrameInfo info) { return sendFrame(binary(data, data + size), info); }

bool Track::isOpen() const { return impl_->IsOpen(); }
bool Track::isClosed() const { return impl_->IsClosed(); }
size_t Track::maxMessageSize() const { return 65535; }

void Track::onFrame(std::function<void(binary, FrameInfo)> callback) { impl_->OnFrame(std::move(callback)); }

bool Track::requestKeyframe() { return impl_->RequestKeyframe(); }
bool Track::requestBitrate(unsigned int bitrate) { return impl_->RequestBitrate(bitrate); }

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) { impl_->SetMediaHandler(std::move(handler)); }
void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler) { impl_->ChainMediaHandler(std::move(handler)); }
std::shared_ptr<MediaHandler> Track::getMediaHandler() { return impl_->GetMediaHandler(); }

}  // namespace rtc
