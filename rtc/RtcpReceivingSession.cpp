#include "rtc/RtcpReceivingSession.h"

#include <mutex>
#include <optional>
#include <random>

#include "platform/Clock.h"

namespace rtc {

using ZolmarenScreen::Platform::MonotonicNow;
using ZolmarenScreen::Platform::MonotonicTime;

namespace {

SSRC RandomSsrc() {
  std::random_device device;
  return std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFFEu)(device);
}

}  // namespace

// Reception statistics, under one lock: packets and reports arrive on the
// connection's thread, key-frame requests come from the caller's.
struct RtcpReceivingSession::State {
  void ReceiveRtp(const RtpHeader& header);
  message_ptr MakeReceiverReport(SSRC localSsrc, MonotonicTime now);

  std::mutex mutex;
  std::optional<SSRC> remoteSsrc;
  // Sequence state (RFC 3550 A.1).
  bool sequenceStarted = false;
  uint16_t baseSequence = 0;
  uint16_t maxSequence = 0;
  uint32_t cycles = 0;  // in units of 2^16
  uint64_t received = 0;
  // The last sender report: middle 32 bits of its NTP time, and when it came.
  uint32_t lastSrNtp = 0;
  std::optional<MonotonicTime> lastSrArrival;
};

RtcpReceivingSession::RtcpReceivingSession() : localSsrc_(RandomSsrc()), state_(std::make_unique<State>()) {}

RtcpReceivingSession::~RtcpReceivingSession() = default;

void RtcpReceivingSession::incoming(message_vector& messages, const message_callback& send) {
  message_vector result;
  std::vector<message_ptr> reports;
  const MonotonicTime now = MonotonicNow();
  {
    std::lock_guard lock(state_->mutex);
    for (auto& message : messages) {
      if (!message) continue;
      if (message->type == Message::Binary) {
        if (message->size() >= RtpHeader::kMinSize) {
          const auto* header = reinterpret_cast<const RtpHeader*>(message->data());
          if (header->version() == 2) state_->ReceiveRtp(*header);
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
          if (!state_->remoteSsrc) state_->remoteSsrc = sr->senderSSRC();
          state_->lastSrNtp = uint32_t(sr->ntpTimestamp() >> 16);
          state_->lastSrArrival = now;
          reports.push_back(state_->MakeReceiverReport(localSsrc_, now));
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

void RtcpReceivingSession::State::ReceiveRtp(const RtpHeader& header) {
  const uint16_t sequence = header.seqNumber();
  if (!remoteSsrc) remoteSsrc = header.ssrc();
  if (header.ssrc() != *remoteSsrc) return;
  ++received;
  if (!sequenceStarted) {
    sequenceStarted = true;
    baseSequence = maxSequence = sequence;
    return;
  }
  const uint16_t delta = uint16_t(sequence - maxSequence);
  if (delta != 0 && delta < 0x8000) {  // forward, possibly across the wrap
    if (sequence < maxSequence) ++cycles;
    maxSequence = sequence;
  }
}

message_ptr RtcpReceivingSession::State::MakeReceiverReport(SSRC localSsrc, MonotonicTime now) {
  const bool haveStream = sequenceStarted && remoteSsrc;
  auto message = make_message(RtcpRr::Size(haveStream ? 1 : 0), Message::Control);
  auto* rr = reinterpret_cast<RtcpRr*>(message->data());
  rr->preparePacket(localSsrc, haveStream ? 1 : 0);
  if (haveStream) {
    const uint64_t extendedMax = (uint64_t(cycles) << 16) + maxSequence;
    const uint64_t expected = extendedMax - baseSequence + 1;
    const uint64_t lost = expected > received ? expected - received : 0;
    uint32_t delay = 0;
    if (lastSrArrival) {
      // In 1/65536 seconds.
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - *lastSrArrival).count();
      delay = uint32_t(uint64_t(micros > 0 ? micros : 0) * 65536 / 1000000);
    }
    rr->getReportBlock(0)->preparePacket(*remoteSsrc, unsigned(std::min<uint64_t>(lost, 0x7FFFFF)),
                                         unsigned(std::min<uint64_t>(expected, 0xFFFFFFFF)), maxSequence,
                                         uint16_t(cycles), 0, lastSrNtp, delay);
  }
  return message;
}

bool RtcpReceivingSession::requestKeyframe(const message_callback& send) {
  SSRC mediaSsrc;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->remoteSsrc) return false;
    mediaSsrc = *state_->remoteSsrc;
  }
  auto message = make_message(RtcpPli::Size(), Message::Control);
  reinterpret_cast<RtcpPli*>(message->data())->preparePacket(localSsrc_, mediaSsrc);
  if (send) send(std::move(message));
  return true;
}

}  // namespace rtc
