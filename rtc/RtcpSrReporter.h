#pragma once
// Sender side of RTCP: counts the RTP packets and payload bytes a track sends
// and, about once a second while it sends, sends a sender report with a
// source description carrying the CNAME (one compound packet).

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/Clock.h"
#include "rtc/MediaHandler.h"
#include "rtc/RtpPacketizationConfig.h"

namespace rtc {

class RtcpSrReporter : public MediaHandler {
 public:
  static constexpr std::chrono::milliseconds kReportInterval{1000};

  explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> rtpConfig);
  ~RtcpSrReporter() override;

  void outgoing(message_vector& messages, const message_callback& send) override;

  // Makes the next outgoing step report even before the interval ends.
  void setNeedsToReport();
  // The RTP timestamp of the last report sent (0 before the first).
  uint32_t lastReportedTimestamp() const;
  uint32_t packetCount() const;
  uint32_t payloadOctets() const;

  const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

 private:
  struct State;
  const std::unique_ptr<State> state_;
};

// Seconds since 1900 in 32.32 fixed point, from a wall time.
uint64_t NtpTimestamp(ZolmarenScreen::Platform::WallTime time);

}  // namespace rtc
