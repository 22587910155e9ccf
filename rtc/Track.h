#pragma once
// One media section of a peer connection. Outgoing frames run through the
// media-handler chain (packetizer, reporters, ...) and leave as SRTP/SRTCP;
// incoming packets run through the chain in reverse and come out as frames.
// Tracks come from their PeerConnection (addTrack, onTrack).

#include <functional>
#include <memory>

#include "rtc/Channel.h"
#include "rtc/Description.h"
#include "rtc/MediaHandler.h"

namespace rtc {

namespace detail {
class PeerConnectionCore;
class TrackImpl;
}  // namespace detail

class Track final : public Channel, public std::enable_shared_from_this<Track> {
 public:
  ~Track() override;

  std::string mid() const;
  Description::Direction direction() const;
  Description::Media description() const;
  void setDescription(Description::Media description);

  void close() override;
  // Sends one message through the handler chain (an RTP packet when there is
  // no handler).
  bool send(message_variant data) override;
  bool send(const byte* data, size_t size) override;
  bool sendFrame(binary data, FrameInfo info);
  bool sendFrame(const byte* data, size_t size, FrameInfo info);
  bool isOpen() const override;
  bool isClosed() const override;
  size_t maxMessageSize() const override;

  // Frames that the chain's depacketizer completes (messages with frame info).
  void onFrame(std::function<void(binary data, FrameInfo frame)> callback);

  bool requestKeyframe();
  bool requestBitrate(unsigned int bitrate);

  void setMediaHandler(std::shared_ptr<MediaHandler> handler);
  void chainMediaHandler(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> getMediaHandler();

 private:
  friend class detail::PeerConnectionCore;
  explicit Track(std::shared_ptr<detail::TrackImpl> impl);

  const std::shared_ptr<detail::TrackImpl> impl_;
};

}  // namespace rtc
