#pragma once
// A step of a track's media-handler chain. Outgoing messages run through the
// chain in order, incoming ones in reverse; each step may replace the
// messages of its step and send control messages (RTCP) straight out through
// `send`.

#include <memory>

#include "rtc/Message.h"

namespace rtc {

class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
 public:
  MediaHandler();
  virtual ~MediaHandler();
  MediaHandler(const MediaHandler&) = delete;
  MediaHandler& operator=(const MediaHandler&) = delete;

  virtual void incoming(message_vector& messages, const message_callback& send);
  virtual void outgoing(message_vector& messages, const message_callback& send);
  // Asks the remote sender for a key frame; true when this step (or a later
  // one) handled the request.
  virtual bool requestKeyframe(const message_callback& send);
  virtual bool requestBitrate(unsigned int bitrate, const message_callback& send);

  // Appends `handler` at the end of this chain.
  void addToChain(std::shared_ptr<MediaHandler> handler);
  void setNext(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> next();
  std::shared_ptr<const MediaHandler> next() const;
  std::shared_ptr<MediaHandler> last();

  // Runs the chain from this step: outgoing front to back, incoming back to front.
  void outgoingChain(message_vector& messages, const message_callback& send);
  void incomingChain(message_vector& messages, const message_callback& send);
  bool requestKeyframeChain(const message_callback& send);
  bool requestBitrateChain(unsigned int bitrate, const message_callback& send);

 private:
  struct Link;
  const std::unique_ptr<Link> link_;
};

}  // namespace rtc
