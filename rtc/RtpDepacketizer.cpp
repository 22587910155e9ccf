/*
 * Turns RTP packets back into whole frames, keeping the frame under construction in members so
 * that it can span several incoming() calls. The base class checks each packet, decides where
 * frames begin and end, and hands the payload to the codec's addPayload(). The codec classes read
 * the payload format and pass units back through appendUnit() or the begin/continue pair, which
 * feeds appendUnit() once the last piece is in. finishFrame() then emits the result and clears the
 * state for the next frame.
 */
#include "rtc/RtpDepacketizer.h"

#include "rtc/Rtp.h"

namespace rtc {

RtpDepacketizer::RtpDepacketizer(NalUnit::Separator separator) : separator_(separator) {}

void RtpDepacketizer::incoming(message_vector& messages, const message_callback&) {
  message_vector result;
  for (auto& message : messages) {
    if (!message) continue;
    if (message->type == Message::Control) {
      result.push_back(std::move(message));
      continue;
    }
    // The size check has to come before the cast below, because the fixed header fields are read
    // straight from the message bytes.
    if (message->type != Message::Binary || message->size() < RtpHeader::kMinSize) continue;
    const auto* header = reinterpret_cast<const RtpHeader*>(message->data());
    if (header->version() != 2) continue;
    size_t end = message->size();
    if (header->padding()) {
      // The last byte counts the padding bytes, itself included: a 100-byte packet ending in 4 has
      // its payload end at 96. A count of zero or beyond the packet drops it.
      const size_t padding = size_t(message->back());
      if (padding == 0 || padding > end) continue;
      end -= padding;
    }
    const std::optional<size_t> bodyOffset = RtpPayloadOffset(message->data(), end);
    if (!bodyOffset) continue;
    const std::span<const byte> payload(message->data() + *bodyOffset, end - *bodyOffset);

    // A changed timestamp closes the old frame before this packet is added, so a frame whose
    // marker was lost still goes out.
    if (framing_ && header->timestamp() != timestamp_) finishFrame(result);
    if (!framing_) {
      framing_ = true;
      oversized_ = false;
      timestamp_ = header->timestamp();
      payloadType_ = header->payloadType();
    }
    // A packet with no payload skips addPayload(), which may therefore read the first byte
    // unchecked, but its marker still ends the frame.
    if (!payload.empty()) addPayload(payload, header->seqNumber());
    if (header->marker()) finishFrame(result);
  }
  messages.swap(result);
}

// Resets the state even when nothing is emitted, as for an empty or oversized frame.
void RtpDepacketizer::finishFrame(message_vector& out) {
  if (!frame_.empty() && !oversized_) {
    auto info = std::make_shared<FrameInfo>(timestamp_);
    info->payloadType = payloadType_;
    out.push_back(make_message(std::move(frame_), Message::Binary, 0, std::move(info)));
  }
  frame_ = binary();
  fragmented_.reset();  // a unit whose last fragment never came is lost
  framing_ = false;
  oversized_ = false;
}

void RtpDepacketizer::appendUnit(std::span<const byte> unit) {
  if (unit.empty() || oversized_) return;
  // The 4 leaves room for the separator. Once the limit is hit, oversized_ makes later units of
  // this frame be ignored until finishFrame() clears it.
  if (frame_.size() + unit.size() + 4 > kMaxFrameSize) {
    oversized_ = true;
    frame_ = binary();
    fragmented_.reset();
    return;
  }
  NalUnit::AppendSeparator(frame_, separator_, unit.size());
  frame_.insert(frame_.end(), unit.begin(), unit.end());
}

void RtpDepacketizer::beginFragmentedUnit(std::span<const byte> nalHeader, std::span<const byte> piece,
                                          uint16_t sequence) {
  if (oversized_) return;
  fragmented_.emplace(nalHeader.begin(), nalHeader.end());
  fragmented_->insert(fragmented_->end(), piece.begin(), piece.end());
  fragmentSequence_ = sequence;
}

void RtpDepacketizer::continueFragmentedUnit(std::span<const byte> piece, uint16_t sequence, bool end) {
  // A piece that does not follow the previous one directly means a gap: the
  // unit cannot be rebuilt.
  if (!fragmented_ || sequence != uint16_t(fragmentSequence_ + 1)) {
    fragmented_.reset();
    return;
  }
  if (fragmented_->size() + piece.size() > kMaxFrameSize) {
    fragmented_.reset();
    oversized_ = true;
    frame_ = binary();
    return;
  }
  fragmented_->insert(fragmented_->end(), piece.begin(), piece.end());
  fragmentSequence_ = sequence;
  if (end) {
    // The unit moves into a local first, since appendUnit() may itself reset fragmented_.
    binary unit = std::move(*fragmented_);
    fragmented_.reset();
    appendUnit(unit);
  }
}

namespace {

// Walks the units of an aggregation packet: each behind a 16-bit size. Stops at
// the first size that runs past the end.
template <typename Append>
void ForEachAggregatedUnit(std::span<const byte> body, Append&& append) {
  while (body.size() >= 2) {
    const size_t size = (size_t(body[0]) << 8) | size_t(body[1]);
    body = body.subspan(2);
    // A zero size ends the walk too. Units already appended stay in the frame.
    if (size == 0 || size > body.size()) return;
    append(body.first(size));
    body = body.subspan(size);
  }
}

}  // namespace

H264RtpDepacketizer::H264RtpDepacketizer(NalUnit::Separator separator) : RtpDepacketizer(separator) {}

void H264RtpDepacketizer::addPayload(std::span<const byte> payload, uint16_t sequence) {
  const uint8_t indicator = uint8_t(payload[0]);
  const uint8_t type = indicator & 0x1F;
  if (type >= 1 && type <= 23) {
    appendUnit(payload);
  } else if (type == 24) {  // STAP-A
    ForEachAggregatedUnit(payload.subspan(1), [this](std::span<const byte> unit) { appendUnit(unit); });
  } else if (type == 28) {  // FU-A
    if (payload.size() < 2) return;
    const uint8_t fuHeader = uint8_t(payload[1]);
    const bool start = fuHeader & 0x80;
    const bool end = fuHeader & 0x40;
    const std::span<const byte> piece = payload.subspan(2);
    if (start) {
      // Rebuilds the NAL header from the top three bits of the indicator and the type in the FU
      // header: 0x7C and 0x85 give 0x65.
      const byte nalHeader[1] = {byte(uint8_t((indicator & 0xE0) | (fuHeader & 0x1F)))};
      beginFragmentedUnit(nalHeader, piece, sequence);
      // A unit in a single fragment is closed with an empty piece; passing sequence + 1 satisfies
      // the continuity check.
      if (end) continueFragmentedUnit({}, uint16_t(sequence + 1), true);
    } else {
      continueFragmentedUnit(piece, sequence, end);
    }
  }
  // STAP-B, MTAP, FU-B and reserved types are not used in packetization mode 1.
}

H265RtpDepacketizer::H265RtpDepacketizer(NalUnit::Separator separator) : RtpDepacketizer(separator) {}

void H265RtpDepacketizer::addPayload(std::span<const byte> payload, uint16_t sequence) {
  if (payload.size() < 2) return;
  // The type sits in the middle six bits of the first byte of a two-byte header: 0x26 gives 19.
  const uint8_t type = (uint8_t(payload[0]) >> 1) & 0x3F;
  if (type <= 47) {
    appendUnit(payload);
  } else if (type == 48) {  // aggregation packet
    ForEachAggregatedUnit(payload.subspan(2), [this](std::span<const byte> unit) {
      if (unit.size() >= 2) appendUnit(unit);
    });
  } else if (type == 49) {  // fragmentation unit
    if (payload.size() < 3) return;
    const uint8_t fuHeader = uint8_t(payload[2]);
    const bool start = fuHeader & 0x80;
    const bool end = fuHeader & 0x40;
    const std::span<const byte> piece = payload.subspan(3);
    if (start) {
      // Puts the original type back in place of 49: first byte 0x62 with FU header 0x93 gives
      // 0x26. The second header byte is carried over.
      const byte nalHeader[2] = {byte(uint8_t((uint8_t(payload[0]) & 0x81) | ((fuHeader & 0x3F) << 1))), payload[1]};
      beginFragmentedUnit(nalHeader, piece, sequence);
      if (end) continueFragmentedUnit({}, uint16_t(sequence + 1), true);
    } else {
      continueFragmentedUnit(piece, sequence, end);
    }
  }
  // PACI (50) and reserved types carry nothing we use.
}

}  // namespace rtc
