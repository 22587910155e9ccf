/*
 * Builds and checks the probe payload: one function writes five big-endian 32-bit words and then
 * the id, and the parser reads the same offsets back and accepts only an exact fit. The vector
 * overload and the response check both end in the pointer version of the parser, so the layout
 * rules are applied in one place. No state is kept between calls.
 */
#include "network/DiscoveryProbe.h"

#include "network/Packet.h"

namespace ZolmarenScreen::Network {

namespace {

constexpr uint32_t kProbeMagic = FourCharCode("VXPB");
constexpr uint32_t kProbeVersion = 1;

// Most significant byte first: 0x01020304 is appended as 01 02 03 04.
void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// The caller must have checked that the bytes are there. Above 8 bytes the leading ones would be
// shifted out of the result.
uint64_t ReadBigEndian(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

const char* DiscoveryPacketTypeName(uint32_t type) {
  switch (type) {
    case kLegacyDiscoveryPingPacketType:
      return "Legacy Discovery Ping";
    case kDiscoveryProbeRequestPacketType:
      return "Discovery Probe Request";
    case kDiscoveryProbeResponsePacketType:
      return "Discovery Probe Response";
    default:
      return "Unknown Packet";
  }
}

std::vector<uint8_t> MakeDiscoveryProbePayload(uint64_t nonce, const std::string& deviceId) {
  if (deviceId.empty() || deviceId.size() > kDiscoveryProbeMaxIdLength) return {};
  std::vector<uint8_t> out;
  out.reserve(kDiscoveryProbeFixedSize + deviceId.size());
  AppendU32(out, kProbeMagic);
  AppendU32(out, kProbeVersion);
  // High half first, so that the parser can read both words back as one 8-byte number.
  AppendU32(out, uint32_t(nonce >> 32));
  AppendU32(out, uint32_t(nonce));
  AppendU32(out, uint32_t(deviceId.size()));
  out.insert(out.end(), deviceId.begin(), deviceId.end());
  return out;
}

bool ParseDiscoveryProbePayload(const uint8_t* data, size_t length, DiscoveryProbeMessage& message) {
  if (data == nullptr || length < kDiscoveryProbeFixedSize) return false;
  if (ReadBigEndian(data, 4) != kProbeMagic || ReadBigEndian(data + 4, 4) != kProbeVersion) return false;
  // Kept in 64 bits so that adding the fixed size below cannot wrap, even for a length of
  // 0xFFFFFFFF.
  const uint64_t idLength = ReadBigEndian(data + 16, 4);
  if (idLength < 1 || idLength > kDiscoveryProbeMaxIdLength) return false;
  // A 5-byte id needs exactly 25 bytes; both a cut-off id and trailing bytes are refused.
  if (length != kDiscoveryProbeFixedSize + idLength) return false;
  message.nonce = ReadBigEndian(data + 8, 8);
  message.deviceId.assign(reinterpret_cast<const char*>(data + kDiscoveryProbeFixedSize), size_t(idLength));
  return true;
}

bool ParseDiscoveryProbePayload(const std::vector<uint8_t>& bytes, DiscoveryProbeMessage& message) {
  return ParseDiscoveryProbePayload(bytes.data(), bytes.size(), message);
}

bool ValidateDiscoveryProbeResponse(const std::vector<uint8_t>& bytes, uint64_t nonce, const std::string& deviceId) {
  DiscoveryProbeMessage message;
  if (!ParseDiscoveryProbePayload(bytes, message)) return false;
  return message.nonce == nonce && message.deviceId == deviceId;
}

}  // namespace ZolmarenScreen::Network
