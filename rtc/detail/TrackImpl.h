#pragma once
// The machinery behind a Track handle: its media section, handler chain and
// state. The connection core drives it (open, close, incoming packets); the
// handle forwards the caller's side.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/Description.h"
#include "rtc/MediaHandler.h"
#include "rtc/detail/ChannelEvents.h"

namespace rtc::detail {

class PeerConnectionCore;

class TrackImpl {
 public:
  TrackImpl(std::weak_ptr<PeerConnectionCore> core, Description::Media description);

  const std::shared_ptr<ChannelEvents> events = std::make_shared<ChannelEvents>();

  std::string Mid() const;
  Description::Direction Direction() const;
  Description::Media GetDescription() const;
  void SetDescription(Description::Media description);

  void Close();
  bool Outgoing(message_ptr message);
  bool IsOpen() const { return open_ && !closed_; }
  bool IsClosed() const { return closed_; }
  void OnFrame(std::function<void(binary, FrameInfo)> callback);
  bool RequestKeyframe();
  bool RequestBitrate(unsigned int bitrate);
  void SetMediaHandler(std::shared_ptr<MediaHandler> handler);
  void ChainMediaHandler(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> GetMediaHandler() const;

  // The connection's side.
  void Open();
  void CloseFromCore();
  void Incoming(message_ptr message);

 private:
  message_callback TransportSender() const;

  const std::weak_ptr<PeerConnectionCore> core_;
  mutable std::mutex mutex_;
  Description::Media description_;
  std::shared_ptr<MediaHandler> handler_;
  std::function<void(binary, FrameInfo)> frameCallback_;
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace rtc::detail
