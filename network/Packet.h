#pragma once
// The framing of every TCP message and every UDP datagram of the system: an
// 8-byte header (total length including the header, then the packet type, both
// u32 big-endian) followed by the payload.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZolmarenScreen::Network {

inline constexpr uint32_t kPacketHeaderSize = 8;
inline constexpr uint32_t kMaxPacketLength = 0x1000000;  // 16 MiB, header included

// A four-letter packet type: the u32 whose big-endian bytes are the letters.
constexpr uint32_t FourCharCode(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

inline constexpr uint32_t kLegacyDiscoveryPingPacketType = 3;
inline constexpr uint32_t kDiscoveryProbeRequestPacketType = FourCharCode("VXPQ");
inline constexpr uint32_t kDiscoveryProbeResponsePacketType = FourCharCode("VXPR");
inline constexpr uint32_t kControlCommandPacketType = FourCharCode("SCRC");
inline constexpr uint32_t kImageFramePacketType = FourCharCode("SCRF");
inline constexpr uint32_t kPointerInputPacketType = FourCharCode("SCRI");
inline constexpr uint32_t kCursorDataPacketType = FourCharCode("SCRU");
inline constexpr uint32_t kVideoNegotiationPacketType = FourCharCode("SCVN");
inline constexpr uint32_t kMediaHandshakePacketType = FourCharCode("SCMH");
inline constexpr uint32_t kRtpSignalPacketType = FourCharCode("SCRT");

struct PacketHeader {
  uint32_t length = 0;  // total length of the frame, header included
  uint32_t type = 0;
};

class Packet {
 public:
  Packet() = default;
  explicit Packet(uint32_t type) : type(type) {}
  virtual ~Packet() = default;

  // Writes the payload into `out` (the base packet has none: it clears it).
  virtual void EncodePayload(std::vector<uint8_t>& out) const;
  // Takes a payload; fails only for a null pointer with a non-zero length.
  virtual bool DecodePayload(const uint8_t* data, size_t length);

  uint32_t Type() const { return type; }
  void SetType(uint32_t newType) { type = newType; }

  // The whole frame: header, then the payload. No upper bound is applied, so
  // an oversize packet gives a frame that every reader rejects.
  std::vector<uint8_t> Serialize() const;
  bool Decode(const uint8_t* data, size_t length);

  // Decodes the header from the first 8 bytes (also when it is out of range,
  // so that callers can report it) and says whether it is valid.
  static bool TryReadHeader(const uint8_t* data, size_t length, PacketHeader& header);
  // Writes a header for a payload of `payloadLength` bytes into 8 bytes at `out`.
  static void WriteHeader(uint8_t* out, size_t payloadLength, uint32_t type);

 protected:
  uint32_t type = 0;
};

// A packet whose payload is passed through as opaque bytes.
class RawPacket : public Packet {
 public:
  RawPacket() = default;
  explicit RawPacket(uint32_t type) : Packet(type) {}
  RawPacket(uint32_t type, std::vector<uint8_t> payload) : Packet(type), payload_(std::move(payload)) {}

  const std::vector<uint8_t>& Payload() const { return payload_; }
  std::vector<uint8_t>& Payload() { return payload_; }
  void SetPayload(std::vector<uint8_t> payload) { payload_ = std::move(payload); }

  void EncodePayload(std::vector<uint8_t>& out) const override;
  bool DecodePayload(const uint8_t* data, size_t length) override;

 private:
  std::vector<uint8_t> payload_;
};

}  // namespace ZolmarenScreen::Network
