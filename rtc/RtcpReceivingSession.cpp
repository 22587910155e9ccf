#include "rtc/RtcpReceivingSession.h"

#include <random>

namespace rtc {

using ZolmarenScreen::Platform::MonotonicNow;
using ZolmarenScreen::Platform::MonotonicTime;

namespace {

SSRC RandomSsrc() {
  std::random_device device;
  return std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFFEu)(device);
}

}  // namespace

RtcpReceivingSession::RtcpReceivingSession() : localSsrc_(RandomSsrc()) {}

void RtcpReceivingSession::incoming(message_vector& messages, const message_callback& send) {
  message_vector result;
  std::vector<message_ptr> reports;
  const MonotonicTime now = MonotonicNow();
  {
    std::lock_guard lock(mutex_);
    for (auto& message : messages) {
      if (!message) continue;
      if (message->type == Message::Binary) {
        if (message->size() >= RtpHeader::kMinSize) {
          const auto* header = reinterpret_cast<const RtpHeader*>(message->data());
          if (header->version() == 2) receiveRtp(*header);
        }
        result.push_back(std::move(message));
        continue;
      }
      if (message->type != Message::Control) continue;
      // Look for sender reports in the compound packet.
      size_t offset = 0;
      while (message->size() - offset >= RtcpHeader::kSize) {
        const auto* header = reinterpret_cast<const RtcpHeader*>(message->data() + offset);
        const size_t length = header->lengthInBytes();
        if (header->version() != 2 || length > message->size() - offset) break;
        if (header->payloadType() == RtcpSr::kPayloadType && length >= RtcpSr::Size(0)) {
          const auto* sr = reinterpret_cast<const RtcpSr*>(header);
          if (!remoteSsrc_) remoteSsrc_ = sr->senderSSRC();
          lastSrNtp_ = uint32_t(sr->ntpTimestamp() >> 16);
          lastSrArrival_ = now;
          reports.push_back(makeReceiverReport(now));
        }
        offset += length;
      }
    }
  }
  messages.swap(result);
  if (send) {
    for (auto& report : reports) send(std::move(report));
  }
}

void RtcpReceivingSession::receiveRtp(const RtpHeader& header) {
  const uint16_t sequence = header.seqNumber();
  if (!remoteSsrc_) remoteSsrc_ = header.ssrc();
  if (header.ssrc() != *remoteSsrc_) return;
  ++received_;
  if (!sequenceStarted_) {
    sequenceStarted_ = true;
    baseSequence_ = maxSequence_ = sequence;
    return;
  }
  const uint16_t delta = uint16_t(sequence - maxSequence_);
  if (delta != 0 && delta < 0x8000) {  // forward, possibly across the wrap
    if (sequence < maxSequence_) ++cycles_;
    maxSequence_ = sequence;
  }
}

message_ptr RtcpReceivingSession::makeReceiverReport(MonotonicTime now) {
  const bool haveStream = sequenceStarted_ && remoteSsrc_;
  auto message = make_message(RtcpRr::Size(haveStream ? 1 : 0), Message::Control);
  auto* rr = reinterpret_cast<RtcpRr*>(message->data());
  rr->preparePacket(localSsrc_, haveStream ? 1 : 0);
  if (haveStream) {
    const uint64_t extendedMax = (uint64_t(cycles_) << 16) + maxSequence_;
    const uint64_t expected = extendedMax - baseSequence_ + 1;
    const uint64_t lost = expected > received_ ? expected - received_ : 0;
    uint32_t delay = 0;
    if (lastSrArrival_) {
      // In 1/65536 seconds.
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - *lastSrArrival_).count();
      delay = uint32_t(uint64_t(micros > 0 ? micros : 0) * 65536 / 1000000);
    }
    rr->getReportBlock(0)->preparePacket(*remoteSsrc_, unsigned(std::min<uint64_t>(lost, 0x7FFFFF)),
                                         unsigned(std::min<uint64_t>(expected, 0xFFFFFFFF)), maxSequence_,
                                         uint16_t(cycles_), 0, lastSrNtp_, delay);
  }
  return message;
}

bool RtcpReceivingSession::requestKeyframe(const message_callback& send) {
  SSRC mediaSsrc;
  {
    std::lock_guard lock(mutex_);
    if (!remoteSsrc_) return false;
    mediaSsrc = *remoteSsrc_;
  }
  auto message = make_message(RtcpPli::Size(), Message::Control);
  reinterpret_cast<RtcpPli*>(message->data())->preparePacket(localSsrc_, mediaSsrc);
  if (send) send(std::move(message));
  return true;
}

}  // namespace rtc
