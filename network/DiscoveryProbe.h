#pragma once
// The payload of the discovery probe (types 3, "VXPQ" and "VXPR"):
//   "VXPB" | version u32 = 1 | nonce u64 | id length u32 (1..256) | id bytes
// all big-endian. A request carries the prober's nonce and the id it means to
// reach; the response the same nonce and the responder's own id.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZolmarenScreen::Network {

inline constexpr size_t kDiscoveryProbeFixedSize = 20;
inline constexpr size_t kDiscoveryProbeMaxIdLength = 256;
inline constexpr size_t kDiscoveryProbeMaxPayloadSize = kDiscoveryProbeFixedSize + kDiscoveryProbeMaxIdLength;

struct DiscoveryProbeMessage {
  uint64_t nonce = 0;
  std::string deviceId;
};

// "Legacy Discovery Ping", "Discovery Probe Request", "Discovery Probe
// Response", or "Unknown Packet".
const char* DiscoveryPacketTypeName(uint32_t type);

// Empty when the id is empty or longer than 256 bytes.
std::vector<uint8_t> MakeDiscoveryProbePayload(uint64_t nonce, const std::string& deviceId);

// True, with `message` filled, only for a payload that passes every rule;
// otherwise `message` is left as it was.
bool ParseDiscoveryProbePayload(const uint8_t* data, size_t length, DiscoveryProbeMessage& message);
bool ParseDiscoveryProbePayload(const std::vector<uint8_t>& bytes, DiscoveryProbeMessage& message);

// The payload parses and carries this nonce and exactly this device id.
bool ValidateDiscoveryProbeResponse(const std::vector<uint8_t>& bytes, uint64_t nonce, const std::string& deviceId);

}  // namespace ZolmarenScreen::Network
