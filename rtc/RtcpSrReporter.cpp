#include "rtc/RtcpSrReporter.h"

#include <cstring>
#include <mutex>
#include <optional>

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

// What the reports count, under one lock: packets leave on the sending
// thread, the counters are read from others.
struct RtcpSrReporter::State {
  message_ptr MakeReport(const RtpPacketizationConfig& config, MonotonicTime now);

  mutable std::mutex mutex;
  uint32_t packetCount = 0;
  uint32_t payloadOctets = 0;
  uint32_t lastReportedTimestamp = 0;
  bool needsToReport = false;
  std::optional<MonotonicTime> lastReport;
  // The newest RTP timestamp sent and when it was first seen, to place "now"
  // on the RTP clock.
  std::optional<uint32_t> lastTimestamp;
  MonotonicTime lastTimestampTime;
};

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> rtpConfig)
    : rtpConfig(std::move(rtpConfig)), state_(std::make_unique<State>()) {}

RtcpSrReporter::~RtcpSrReporter() = default;

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback& send) {
  const MonotonicTime now = MonotonicNow();
  message_ptr report;
  {
    std::lock_guard lock(state_->mutex);
    bool sent = false;
    for (const auto& message : messages) {
      if (!message || message->type != Message::Binary || message->size() < RtpHeader::kMinSize) continue;
      const auto* header = reinterpret_cast<const RtpHeader*>(message->data());
      const size_t headerSize = RtpPayloadOffset(message->data(), message->size()).value_or(message->size());
      ++state_->packetCount;
      state_->payloadOctets += uint32_t(message->size() - headerSize);
      if (!state_->lastTimestamp || *state_->lastTimestamp != header->timestamp()) {
        state_->lastTimestamp = header->timestamp();
        state_->lastTimestampTime = now;
      }
      sent = true;
    }
    if (sent && (state_->needsToReport || !state_->lastReport || now - *state_->lastReport >= kReportInterval)) {
      report = state_->MakeReport(*rtpConfig, now);
      state_->needsToReport = false;
      state_->lastReport = now;
    }
  }
  if (report && send) send(std::move(report));
}

message_ptr RtcpSrReporter::State::MakeReport(const RtpPacketizationConfig& config, MonotonicTime now) {
  // The RTP time of this instant, from the newest timestamp and how long ago it was seen.
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - lastTimestampTime).count();
  const uint32_t rtpNow =
      uint32_t(*lastTimestamp + uint64_t(elapsed > 0 ? elapsed : 0) * config.clockRate / 1000000ULL);
  const size_t srSize = RtcpSr::Size(0);
  const size_t sdesSize = RtcpSdes::Size(config.cname.size());
  auto message = make_message(srSize + sdesSize, Message::Control);
  auto* sr = reinterpret_cast<RtcpSr*>(message->data());
  sr->preparePacket(config.ssrc, 0);
  sr->setNtpTimestamp(NtpTimestamp(WallNow()));
  sr->setRtpTimestamp(rtpNow);
  sr->setPacketCount(packetCount);
  sr->setOctetCount(payloadOctets);
  auto* sdes = reinterpret_cast<RtcpSdes*>(message->data() + srSize);
  sdes->preparePacket(config.ssrc, config.cname);
  lastReportedTimestamp = rtpNow;
  return message;
}

void RtcpSrReporter::setNeedsToReport() {
  std::lock_guard lock(state_->mutex);
  state_->needsToReport = true;
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastReportedTimestamp;
}

uint32_t RtcpSrReporter::packetCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->packetCount;
}

uint32_t RtcpSrReporter::payloadOctets() const {
  std::lock_guard lock(state_->mutex);
  return state_->payloadOctets;
}

}  // namespace rtc
