#pragma once
// One media section of a peer connection. Outgoing frames run through the
// media-handler chain (packetizer, reporters, ...) and leave as SRTP/SRTCP;
// incoming packets run through the chain in reverse and come out as frames.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/Channel.h"
#include "rtc/Description.h"
#include "rtc/MediaHandler.h"

namespace rtc {

namespace detail {
class PeerConnectionCore;
}

class Track final : public Channel, public std::enable_shared_from_this<Track> {
 public:
  Track(std::weak_ptr<detail::PeerConnectionCore> core, Description::Media description);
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
  bool isOpen() const override { return open_ && !closed_; }
  bool isClosed() const override { return closed_; }
  size_t maxMessageSize() const override;

  // Frames that the chain's depacketizer completes (messages with frame info).
  void onFrame(std::function<void(binary data, FrameInfo frame)> callback);

  bool requestKeyframe();
  bool requestBitrate(unsigned int bitrate);

  void setMediaHandler(std::shared_ptr<MediaHandler> handler);
  void chainMediaHandler(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> getMediaHandler();

  // The connection's side of the track.
  void triggerOpenFromCore();
  void closeFromCore();
  void incomingFromCore(message_ptr message);

 private:
  bool outgoing(message_ptr message);
  message_callback transportSender();

  std::weak_ptr<detail::PeerConnectionCore> core_;
  mutable std::mutex mutex_;
  Description::Media description_;
  std::shared_ptr<MediaHandler> handler_;
  std::function<void(binary, FrameInfo)> frameCallback_;
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace rtc
