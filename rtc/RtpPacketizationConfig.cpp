/*
 * Sets up the RTP header values of one stream.
 */
#include "rtc/RtpPacketizationConfig.h"

#include <random>

namespace rtc {

namespace {

uint32_t RandomU32() {
  std::random_device device;
  return std::uniform_int_distribution<uint32_t>()(device);
}

}  // namespace

// startTimestamp copies the timestamp just drawn, which relies on timestamp being declared before
// it: members initialize in declaration order.
RtpPacketizationConfig::RtpPacketizationConfig(SSRC ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate)
    : ssrc(ssrc),
      cname(std::move(cname)),
      payloadType(payloadType),
      clockRate(clockRate),
      sequenceNumber(uint16_t(RandomU32())),
      timestamp(RandomU32()),
      startTimestamp(timestamp) {}

}  // namespace rtc
