#pragma once
// Receiver side of RTCP for one incoming RTP stream: keeps the reception
// statistics of RFC 3550 (highest sequence number with its cycles, packets
// received and lost), answers every sender report with a receiver report, and
// sends a picture loss indication when asked for a key frame. RTP packets pass
// on; the RTCP it reads is consumed.

#include <mutex>
#include <optional>

#include "platform/Clock.h"
#include "rtc/MediaHandler.h"
#include "rtc/Rtp.h"

namespace rtc {

class RtcpReceivingSession : public MediaHandler {
 public:
  RtcpReceivingSession();

  void incoming(message_vector& messages, const message_callback& send) override;
  // Sends a PLI for the stream once its SSRC is known.
  bool requestKeyframe(const message_callback& send) override;

  // Our own SSRC as a reporter (random, drawn once).
  SSRC localSsrc() const { return localSsrc_; }

 private:
  void receiveRtp(const RtpHeader& header);
  message_ptr makeReceiverReport(ZolmarenScreen::Platform::MonotonicTime now);

  const SSRC localSsrc_;
  std::mutex mutex_;
  std::optional<SSRC> remoteSsrc_;
  // Sequence state (RFC 3550 A.1).
  bool sequenceStarted_ = false;
  uint16_t baseSequence_ = 0;
  uint16_t maxSequence_ = 0;
  uint32_t cycles_ = 0;  // in units of 2^16
  uint64_t received_ = 0;
  // The last sender report: middle 32 bits of its NTP time, and when it came.
  uint32_t lastSrNtp_ = 0;
  std::optional<ZolmarenScreen::Platform::MonotonicTime> lastSrArrival_;
};

}  // namespace rtc
