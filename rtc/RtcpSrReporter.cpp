#include "rtc/RtcpSrReporter.h"

#include <cstring>

#include "rtc/Rtp.h"

namespace rtc {

using ZolmarenScreen::Platform::MonotonicNow;
using ZolmarenScreen::Platform::MonotonicTime;
using ZolmarenScreen::Platform::WallNow;
using ZolmarenScreen::Platform::WallTime;

uint64_t NtpTimestamp(WallTime time) {
  constexpr uint64_t kSecondsFrom1900To1970 = 2208988800ULL;
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const uint64_t nanoseconds = sinceEpoch > 0 ? uint64_t(sinceEpoch) : 0;
  const uint64_t seconds = nanoseconds / 1000000000ULL + kSecondsFrom1900To1970;
  const uint64_t fraction = ((nanoseconds % 1000000000ULL) << 32) / 1000000000ULL;
  return (seconds << 32) | fraction;
}

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> rtpConfig) : rtpConfig(std::move(rtpConfig)) {}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback& send) {
  const MonotonicTime now = MonotonicNow();
  message_ptr report;
  {
    std::lock_guard lock(mutex_);
    bool sent = false;
    for (const auto& message : messages) {
      if (!message || message->type != Message::Binary || message->size() < RtpHeader::kMinSize) continue;
      const auto* header = reinterpret_cast<const RtpHeader*>(message->data());
      const size_t headerSize = RtpPayloadOffset(message->data(), message->size()).value_or(message->size());
      ++packetCount_;
      payloadOctets_ += uint32_t(message->size() - headerSize);
      if (!lastTimestamp_ || *lastTimestamp_ != header->timestamp()) {
        lastTimestamp_ = header->timestamp();
        lastTimestampTime_ = now;
      }
      sent = true;
    }
    if (sent && (needsToReport_ || !lastReport_ || now - *lastReport_ >= kReportInterval)) {
      report = makeReport(now);
      needsToReport_ = false;
      lastReport_ = now;
    }
  }
  if (report && send) send(std::move(report));
}

message_ptr RtcpSrReporter::makeReport(MonotonicTime now) {
  // The RTP time of this instant, from the newest timestamp and how long ago it was seen.
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - lastTimestampTime_).count();
  const uint32_t rtpNow =
      uint32_t(*lastTimestamp_ + uint64_t(elapsed > 0 ? elapsed : 0) * rtpConfig->clockRate / 1000000ULL);
  const size_t srSize = RtcpSr::Size(0);
  const size_t sdesSize = RtcpSdes::Size(rtpConfig->cname.size());
  auto message = make_message(srSize + sdesSize, Message::Control);
  auto* sr = reinterpret_cast<RtcpSr*>(message->data());
  sr->preparePacket(rtpConfig->ssrc, 0);
  sr->setNtpTimestamp(NtpTimestamp(WallNow()));
  sr->setRtpTimestamp(rtpNow);
  sr->setPacketCount(packetCount_);
  sr->setOctetCount(payloadOctets_);
  auto* sdes = reinterpret_cast<RtcpSdes*>(message->data() + srSize);
  sdes->preparePacket(rtpConfig->ssrc, rtpConfig->cname);
  lastReportedTimestamp_ = rtpNow;
  return message;
}

void RtcpSrReporter::setNeedsToReport() {
  std::lock_guard lock(mutex_);
  needsToReport_ = true;
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const {
  std::lock_guard lock(mutex_);
  return lastReportedTimestamp_;
}

uint32_t RtcpSrReporter::packetCount() const {
  std::lock_guard lock(mutex_);
  return packetCount_;
}

uint32_t RtcpSrReporter::payloadOctets() const {
  std::lock_guard lock(mutex_);
  return payloadOctets_;
}

}  // namespace rtc
