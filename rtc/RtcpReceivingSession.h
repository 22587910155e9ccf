#pragma once
// Receiver side of RTCP for one incoming RTP stream: keeps the reception
// statistics of RFC 3550 (highest sequence number with its cycles, packets
// received and lost), answers every sender report with a receiver report, and
// sends a picture loss indication when asked for a key frame. RTP packets pass
// on; the RTCP it reads is consumed.

#include <memory>

#include "rtc/MediaHandler.h"
#include "rtc/Rtp.h"

namespace rtc {

class RtcpReceivingSession : public MediaHandler {
 public:
  RtcpReceivingSession();
  ~RtcpReceivingSession() override;

  void incoming(message_vector& messages, const message_callback& send) override;
  // Sends a PLI for the stream once its SSRC is known.
  bool requestKeyframe(const message_callback& send) override;

  // Our own SSRC as a reporter (random, drawn once).
  SSRC localSsrc() const { return localSsrc_; }

 private:
  struct State;

  const SSRC localSsrc_;
  const std::unique_ptr<State> state_;
};

}  // namespace rtc
