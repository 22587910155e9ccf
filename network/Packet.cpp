/*
 * Builds frames from packets and fills packets from received payloads. Serialize gets the payload
 * from the virtual EncodePayload and has WriteHeader put the header in front. On the way in,
 * TryReadHeader checks the frame's bounds, and Decode passes the payload bytes on to the virtual
 * DecodePayload.
 */
#include "network/Packet.h"

#include <limits>

namespace ZolmarenScreen::Network {

namespace {

void WriteU32(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value >> 24);
  out[1] = uint8_t(value >> 16);
  out[2] = uint8_t(value >> 8);
  out[3] = uint8_t(value);
}

uint32_t ReadU32(const uint8_t* in) {
  // Each byte is widened before its shift: promoted to a signed int, a first byte of 0x80 or more
  // would shift into the sign bit.
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

}  // namespace

void Packet::EncodePayload(std::vector<uint8_t>& out) const { out.clear(); }

bool Packet::DecodePayload(const uint8_t* data, size_t length) { return data != nullptr || length == 0; }

void Packet::WriteHeader(uint8_t* out, size_t payloadLength, uint32_t packetType) {
  // A payload too large for the length field saturates it rather than
  // wrapping round to a small length that a reader would take as valid.
  const size_t total = payloadLength + kPacketHeaderSize;
  // Tests the payload length because `total` itself can wrap in size_t. The largest that fits,
  // 4294967287, gives 4294967295.
  const bool fits = payloadLength <= std::numeric_limits<uint32_t>::max() - kPacketHeaderSize;
  WriteU32(out, fits ? uint32_t(total) : std::numeric_limits<uint32_t>::max());
  WriteU32(out + 4, packetType);
}

std::vector<uint8_t> Packet::Serialize() const {
  std::vector<uint8_t> payload;
  EncodePayload(payload);
  std::vector<uint8_t> frame(kPacketHeaderSize + payload.size());
  WriteHeader(frame.data(), payload.size(), type);
  std::copy(payload.begin(), payload.end(), frame.begin() + kPacketHeaderSize);
  return frame;
}

bool Packet::Decode(const uint8_t* data, size_t length) {
  // Through this call, no DecodePayload override gets a null pointer with bytes to read.
  if (data == nullptr && length != 0) return false;
  return DecodePayload(data, length);
}

bool Packet::TryReadHeader(const uint8_t* data, size_t length, PacketHeader& header) {
  if (data == nullptr || length < kPacketHeaderSize) return false;
  header.length = ReadU32(data);
  header.type = ReadU32(data + 4);
  // A length of 8 is a valid frame with an empty payload; after true, length minus 8 cannot
  // underflow.
  return header.length >= kPacketHeaderSize && header.length <= kMaxPacketLength;
}

void RawPacket::EncodePayload(std::vector<uint8_t>& out) const { out.assign(payload_.begin(), payload_.end()); }

bool RawPacket::DecodePayload(const uint8_t* data, size_t length) {
  if (data == nullptr && length != 0) return false;
  if (length == 0) {
    payload_.clear();
  } else {
    payload_.assign(data, data + length);
  }
  return true;
}

}  // namespace ZolmarenScreen::Network
