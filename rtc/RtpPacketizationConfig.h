#pragma once
// What a packetizer writes into the RTP headers of one stream. Shared by the
// packetizer and the sender-report handler of a track.

#include <cstdint>
#include <string>

#include "rtc/Rtp.h"

namespace rtc {

class RtpPacketizationConfig {
 public:
  // Sequence number and timestamp start at random values (RFC 3550 5.1).
  RtpPacketizationConfig(SSRC ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate);

  const SSRC ssrc;
  const std::string cname;
  const uint8_t payloadType;
  const uint32_t clockRate;

  // Written by the packetizer as it sends; read on the same sending path.
  uint16_t sequenceNumber;
  uint32_t timestamp;
  const uint32_t startTimestamp;
};

}  // namespace rtc
