#pragma once
// Turns the frames sent on a track into RTP packets. Each binary message is
// one frame; its FrameInfo timestamp (when present) becomes the RTP
// timestamp of all its packets, and the last packet carries the marker bit.
// Control messages pass unchanged.

#include <memory>
#include <vector>

#include "rtc/MediaHandler.h"
#include "rtc/NalUnit.h"
#include "rtc/RtpPacketizationConfig.h"

namespace rtc {

class RtpPacketizer : public MediaHandler {
 public:
  // An RTP payload of at most this size fits a 1280-byte path MTU with IPv6,
  // UDP and SRTP around it.
  static constexpr size_t DefaultMaxFragmentSize = 1220;

  explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> rtpConfig);

  void outgoing(message_vector& messages, const message_callback& send) override;

  const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

 protected:
  // The RTP payloads of one frame, in sending order. By default the frame whole.
  virtual std::vector<binary> fragment(binary data);
  // One RTP packet with the next sequence number.
  message_ptr packetize(const binary& payload, bool mark);
};

// H.264 over RTP, packetization mode 1 (RFC 6184): a NAL unit that fits is
// sent as it is, a larger one as FU-A fragments.
class H264RtpPacketizer : public RtpPacketizer {
 public:
  H264RtpPacketizer(NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> rtpConfig,
                    size_t maxFragmentSize = DefaultMaxFragmentSize);

 protected:
  std::vector<binary> fragment(binary data) override;

 private:
  const NalUnit::Separator separator_;
  const size_t maxFragmentSize_;
};

// H.265 over RTP (RFC 7798): single NAL units, and FU fragments for larger ones.
class H265RtpPacketizer : public RtpPacketizer {
 public:
  H265RtpPacketizer(NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> rtpConfig,
                    size_t maxFragmentSize = DefaultMaxFragmentSize);

 protected:
  std::vector<binary> fragment(binary data) override;

 private:
  const NalUnit::Separator separator_;
  const size_t maxFragmentSize_;
};

}  // namespace rtc
