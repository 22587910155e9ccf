/*
 * Cuts outgoing frames into RTP packets. outgoing() sets the shared timestamp, asks the virtual
 * fragment() for the payloads and wraps each with packetize(), which draws sequence numbers from
 * the shared config. The codec classes override only fragment(): they split the frame into NAL
 * units and pass those over the size limit to AppendFragments().
 */
#include "rtc/RtpPacketizer.h"

#include <algorithm>
#include <cstring>

namespace rtc {

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> rtpConfig) : rtpConfig(std::move(rtpConfig)) {}

// An empty frame yields no payload, so no packet is sent and no sequence number is used.
std::vector<binary> RtpPacketizer::fragment(binary data) {
  std::vector<binary> fragments;
  if (!data.empty()) fragments.push_back(std::move(data));
  return fragments;
}

message_ptr RtpPacketizer::packetize(const binary& payload, bool mark) {
  auto message = make_message(RtpHeader::kMinSize + payload.size());
  auto* header = reinterpret_cast<RtpHeader*>(message->data());
  header->preparePacket();
  header->setMarker(mark);
  header->setPayloadType(rtpConfig->payloadType);
  // The 16-bit counter wraps from 65535 to 0, and its increment makes the order of packetize()
  // calls the sending order.
  header->setSeqNumber(rtpConfig->sequenceNumber++);
  header->setTimestamp(rtpConfig->timestamp);
  header->setSsrc(rtpConfig->ssrc);
  if (!payload.empty()) std::memcpy(message->data() + RtpHeader::kMinSize, payload.data(), payload.size());
  return message;
}

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
  message_vector result;
  result.reserve(messages.size());
  for (auto& message : messages) {
    if (!message) continue;
    if (message->type == Message::Control) {
      result.push_back(std::move(message));
      continue;
    }
    if (message->type != Message::Binary) continue;
    // A message without frame info reuses the timestamp already in the config.
    if (message->frameInfo) rtpConfig->timestamp = message->frameInfo->timestamp;
    std::vector<binary> fragments = fragment(std::move(*message));
    // Only the final payload is marked: of three, the one at index 2. The receiver takes the
    // marker as the end of the frame.
    for (size_t i = 0; i < fragments.size(); ++i) result.push_back(packetize(fragments[i], i + 1 == fragments.size()));
  }
  messages.swap(result);
}

namespace {

// Splits `unit` into fragments of at most `maxFragmentSize` bytes: each is the
// `header` bytes, then a fragmentation header of start/end bits over
// `typeBits`, then the next piece of the unit after its own NAL header.
void AppendFragments(std::vector<binary>& out, std::span<const byte> unit, size_t nalHeaderSize,
                     std::initializer_list<byte> header, uint8_t typeBits, size_t maxFragmentSize) {
  const size_t overhead = header.size() + 1;
  // With a limit of 1220 and a one-byte header, pieces hold 1218 bytes, so a 3000-byte unit leaves
  // as 1218, 1218 and 563 after its NAL header is taken off. The minimum of 1 avoids unsigned
  // underflow and keeps the loop advancing.
  const size_t pieceSize = maxFragmentSize > overhead ? maxFragmentSize - overhead : 1;
  std::span<const byte> rest = unit.subspan(nalHeaderSize);
  bool first = true;
  while (!rest.empty()) {
    const size_t piece = std::min(pieceSize, rest.size());
    const bool last = piece == rest.size();
    binary fragment;
    fragment.reserve(overhead + piece);
    fragment.insert(fragment.end(), header.begin(), header.end());
    // For type 5 split in three, this byte is 0x85, 0x05 and 0x45.
    fragment.push_back(byte(uint8_t((first ? 0x80 : 0x00) | (last ? 0x40 : 0x00) | typeBits)));
    fragment.insert(fragment.end(), rest.begin(), rest.begin() + ptrdiff_t(piece));
    out.push_back(std::move(fragment));
    rest = rest.subspan(piece);
    first = false;
  }
}

}  // namespace

H264RtpPacketizer::H264RtpPacketizer(NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> rtpConfig,
                                     size_t maxFragmentSize)
    : RtpPacketizer(std::move(rtpConfig)), separator_(separator), maxFragmentSize_(maxFragmentSize) {}

std::vector<binary> H264RtpPacketizer::fragment(binary data) {
  std::vector<binary> fragments;
  for (std::span<const byte> unit : NalUnit::Split(data, separator_)) {
    // A one-byte unit is only a NAL header; AppendFragments() would find nothing to send in it.
    if (unit.size() <= maxFragmentSize_ || unit.size() < 2) {
      fragments.emplace_back(unit.begin(), unit.end());
      continue;
    }
    // The header byte is split in two: 0x65 gives indicator 0x7C and type 5, and the unit's own
    // header byte is not sent.
    const uint8_t nalHeader = uint8_t(unit[0]);
    const byte indicator = byte(uint8_t((nalHeader & 0xE0) | 28));  // F, NRI, type FU-A
    AppendFragments(fragments, unit, 1, {indicator}, nalHeader & 0x1F, maxFragmentSize_);
  }
  return fragments;
}

H265RtpPacketizer::H265RtpPacketizer(NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> rtpConfig,
                                     size_t maxFragmentSize)
    : RtpPacketizer(std::move(rtpConfig)), separator_(separator), maxFragmentSize_(maxFragmentSize) {}

std::vector<binary> H265RtpPacketizer::fragment(binary data) {
  std::vector<binary> fragments;
  for (std::span<const byte> unit : NalUnit::Split(data, separator_)) {
    // Below three bytes there is nothing after the two-byte header to fragment.
    if (unit.size() <= maxFragmentSize_ || unit.size() < 3) {
      fragments.emplace_back(unit.begin(), unit.end());
      continue;
    }
    // A first byte of 0x26 gives type 19 for the FU header and 0x62 for the payload header.
    const uint8_t first = uint8_t(unit[0]);
    const uint8_t type = (first >> 1) & 0x3F;
    // Payload header: the unit's header with type 49 (F, layer id and TID kept).
    const byte header0 = byte(uint8_t((first & 0x81) | (49 << 1)));
    AppendFragments(fragments, unit, 2, {header0, unit[1]}, type, maxFragmentSize_);
  }
  return fragments;
}

}  // namespace rtc
