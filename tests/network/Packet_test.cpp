// Packet framing, the factory and the discovery probe payload.
#include "network/Packet.h"

#include <gtest/gtest.h>

#include <thread>

#include "network/DiscoveryProbe.h"
#include "network/PacketFactory.h"

namespace ZolmarenScreen::Network {
namespace {

// Writes two 32-bit numbers with the highest byte first, independently of the code under test:
// HeaderBytes(8, 1) gives 0 0 0 8 0 0 0 1. The probe tests reuse it for other pairs of fields.
std::vector<uint8_t> HeaderBytes(uint32_t length, uint32_t type) {
  return {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
          uint8_t(type >> 24),   uint8_t(type >> 16),   uint8_t(type >> 8),   uint8_t(type)};
}

// The length counts the 8 header bytes as well: three payload bytes give 3 + 8 = 11, or 0x0B, and
// a packet without payload gives 8.
TEST(PacketTest, SerializeWritesBigEndianLengthAndType) {
  EXPECT_EQ(RawPacket(FourCharCode("SCRC"), {0x01, 0x02, 0x03}).Serialize(),
            (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x0B, 'S', 'C', 'R', 'C', 0x01, 0x02, 0x03}));
  EXPECT_EQ(RawPacket(kLegacyDiscoveryPingPacketType).Serialize(),
            (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03}));
  EXPECT_EQ(Packet(kDiscoveryProbeRequestPacketType).Serialize(),
            (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x08, 'V', 'X', 'P', 'Q'}));
}

// The first letter sits in the highest byte, so 0x53435243 is 'S', 'C', 'R', 'C', and a big-endian
// write puts the letters on the wire in reading order.
TEST(PacketTest, TypeCodesReadAsTheirLetters) {
  const std::pair<uint32_t, uint32_t> codes[] = {
      {kDiscoveryProbeRequestPacketType, 0x56585051}, {kDiscoveryProbeResponsePacketType, 0x56585052},
      {kControlCommandPacketType, 0x53435243},        {kImageFramePacketType, 0x53435246},
      {kPointerInputPacketType, 0x53435249},          {kCursorDataPacketType, 0x53435255},
      {kVideoNegotiationPacketType, 0x5343564E},      {kMediaHandshakePacketType, 0x53434D48},
      {kRtpSignalPacketType, 0x53435254},
  };
  for (auto [code, value] : codes) EXPECT_EQ(code, value);
  EXPECT_STREQ(DiscoveryPacketTypeName(3), "Legacy Discovery Ping");
  EXPECT_STREQ(DiscoveryPacketTypeName(kDiscoveryProbeRequestPacketType), "Discovery Probe Request");
  EXPECT_STREQ(DiscoveryPacketTypeName(kDiscoveryProbeResponsePacketType), "Discovery Probe Response");
  // A valid packet type still has no name here when it is not one of the discovery types.
  EXPECT_STREQ(DiscoveryPacketTypeName(kControlCommandPacketType), "Unknown Packet");
  EXPECT_STREQ(DiscoveryPacketTypeName(0), "Unknown Packet");
}

// Both bounds are inclusive: 8 is a header with no payload, and 16777216 is 16 MiB with the header
// counted in.
TEST(PacketTest, HeaderLengthBounds) {
  const struct {
    uint32_t length;
    bool valid;
  } cases[] = {{0, false}, {7, false}, {8, true}, {9, true}, {16777216, true}, {16777217, false}, {0xFFFFFFFF, false}};
  for (const auto& item : cases) {
    auto bytes = HeaderBytes(item.length, 0xDEADBEEF);
    PacketHeader header;
    EXPECT_EQ(Packet::TryReadHeader(bytes.data(), bytes.size(), header), item.valid) << item.length;
    // Decoded also when invalid, so a caller can report the offending values.
    EXPECT_EQ(header.length, item.length);
    EXPECT_EQ(header.type, 0xDEADBEEFu);
  }
  auto bytes = HeaderBytes(8, 1);
  PacketHeader header;
  // Apart from the announced length, the buffer itself must hold a whole header, so seven bytes
  // are refused although the length field in them is valid.
  EXPECT_FALSE(Packet::TryReadHeader(bytes.data(), 7, header));
  EXPECT_FALSE(Packet::TryReadHeader(nullptr, 8, header));
}

TEST(PacketTest, OversizePayloadStillSerializesToAFrameReadersReject) {
  // 16777209 + 8 = 16777217, one byte past the largest length. Serialize sets no limit of its own;
  // the reading side does.
  RawPacket packet(kImageFramePacketType, std::vector<uint8_t>(16777209, 0xAB));
  auto frame = packet.Serialize();
  ASSERT_EQ(frame.size(), 16777217u);
  PacketHeader header;
  EXPECT_FALSE(Packet::TryReadHeader(frame.data(), frame.size(), header));
  EXPECT_EQ(header.length, 16777217u);
}

TEST(PacketTest, DecodeRefusesOnlyANullPointerWithALength) {
  const uint8_t bytes[] = {1, 2, 3};
  RawPacket packet(7, {9, 9});
  // A refused decode must leave the earlier payload as it was, which the next line checks.
  EXPECT_FALSE(packet.Decode(nullptr, 2));
  EXPECT_EQ(packet.Payload(), (std::vector<uint8_t>{9, 9}));
  EXPECT_TRUE(packet.Decode(bytes, 3));
  EXPECT_EQ(packet.Payload(), (std::vector<uint8_t>{1, 2, 3}));
  // Null with length 0 is a valid empty payload, and it replaces the three bytes decoded before.
  EXPECT_TRUE(packet.Decode(nullptr, 0));
  EXPECT_TRUE(packet.Payload().empty());
  Packet base(5);
  EXPECT_TRUE(base.Decode(bytes, 3));
  EXPECT_FALSE(base.Decode(nullptr, 1));
}

// Adds nothing but a type of its own, by which dynamic_cast tells the creator's packets from the
// factory's default ones.
class CountingPacket : public RawPacket {};

TEST(PacketFactoryTest, CreatesRawPacketsUnlessACreatorIsRegistered) {
  PacketFactory factory;
  const uint8_t bytes[] = {4, 5};
  auto packet = factory.Create(kControlCommandPacketType, bytes, 2);
  ASSERT_TRUE(packet);
  auto* raw = dynamic_cast<RawPacket*>(packet.get());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Type(), kControlCommandPacketType);
  EXPECT_EQ(raw->Payload(), (std::vector<uint8_t>{4, 5}));

  auto empty = factory.Create(9, nullptr, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(static_cast<RawPacket&>(*empty).Payload().empty());
  // A payload that Decode refuses yields no packet at all.
  EXPECT_FALSE(factory.Create(9, nullptr, 3));

  // The creator's packet gets the requested type, whatever it had.
  factory.Register(9, [] {
    auto made = std::make_unique<CountingPacket>();
    made->SetType(1234);
    return made;
  });
  factory.Register(9, nullptr);  // ignored: the creator stays
  auto created = factory.Create(9, bytes, 2);
  ASSERT_TRUE(dynamic_cast<CountingPacket*>(created.get()));
  EXPECT_EQ(created->Type(), 9u);

  // A creator may refuse by returning null. Create then returns null too and does not fall back to
  // a RawPacket; the connection tests use this to reject a type.
  factory.Register(10, [] { return std::unique_ptr<Packet>(); });
  EXPECT_FALSE(factory.Create(10, bytes, 2));

  factory.Unregister(9);
  // With the creator gone, type 9 is a plain RawPacket again.
  EXPECT_FALSE(dynamic_cast<CountingPacket*>(factory.Create(9, bytes, 2).get()));
}

// Each thread works on its own type number, so none removes another's creator and the factory
// itself is all they contend for. Create succeeds with or without a creator, so a data race would
// show as a crash or a sanitizer report rather than a failed expectation.
TEST(PacketFactoryTest, UsableFromManyThreadsAtOnce) {
  PacketFactory factory;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&factory, t] {
      const uint8_t byte = uint8_t(t);
      for (int i = 0; i < 500; ++i) {
        factory.Register(t, [] { return std::make_unique<RawPacket>(); });
        EXPECT_TRUE(factory.Create(t, &byte, 1));
        factory.Unregister(t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Lays out magic, version, an 8-byte nonce, a 4-byte id length and the id, so 20 bytes come before
// the id. Each field is a parameter, which lets a test spoil one and keep the others valid.
std::vector<uint8_t> ProbeBytes(uint32_t magic, uint32_t version, uint64_t nonce, uint32_t idLength,
                                const std::string& id) {
  std::vector<uint8_t> out = HeaderBytes(magic, version);
  auto nonceBytes = HeaderBytes(uint32_t(nonce >> 32), uint32_t(nonce));
  out.insert(out.end(), nonceBytes.begin(), nonceBytes.end());
  auto length = HeaderBytes(idLength, 0);
  // Just the first four bytes are wanted; the second number from HeaderBytes is filler.
  out.insert(out.end(), length.begin(), length.begin() + 4);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

TEST(DiscoveryProbeTest, PayloadBytes) {
  EXPECT_EQ(MakeDiscoveryProbePayload(0x0102030405060708, "Mac-1"),
            (std::vector<uint8_t>{'V', 'X', 'P', 'B', 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 5, 'M', 'a', 'c',
                                  '-', '1'}));
  // 20 + 256 = 276. An id that is too long or empty gives an empty result, not a shortened
  // payload.
  EXPECT_EQ(MakeDiscoveryProbePayload(1, std::string(256, 'x')).size(), 276u);
  EXPECT_TRUE(MakeDiscoveryProbePayload(1, std::string(257, 'x')).empty());
  EXPECT_TRUE(MakeDiscoveryProbePayload(1, "").empty());
}

TEST(DiscoveryProbeTest, ParseAcceptsOnlyWellFormedPayloads) {
  const uint32_t magic = 0x56585042;
  const std::string id = "4C1D-device";
  auto valid = ProbeBytes(magic, 1, 0xFEDCBA9876543210, uint32_t(id.size()), id);
  DiscoveryProbeMessage message;
  ASSERT_TRUE(ParseDiscoveryProbePayload(valid, message));
  EXPECT_EQ(message.nonce, 0xFEDCBA9876543210u);
  EXPECT_EQ(message.deviceId, id);

  // The size must match exactly: an 11-letter id makes 31 bytes, so 32 and 30 are both refused.
  auto extra = valid;
  extra.push_back(0);
  auto missing = valid;
  missing.pop_back();
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } rejected[] = {
      {"one byte too many", extra},
      {"one byte too few", missing},
      {"version 0", ProbeBytes(magic, 0, 1, uint32_t(id.size()), id)},
      {"version 2", ProbeBytes(magic, 2, 1, uint32_t(id.size()), id)},
      {"id length 0", ProbeBytes(magic, 1, 1, 0, "")},
      {"id length 257", ProbeBytes(magic, 1, 1, 257, std::string(257, 'a'))},
      {"magic little-endian", ProbeBytes(0x42505856, 1, 1, uint32_t(id.size()), id)},
      {"shorter than 20 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 19)},
      {"empty", {}},
  };
  for (const auto& item : rejected) {
    // Starts with recognisable values, because a failed parse must not write to the message, not
    // even the fields it could read.
    DiscoveryProbeMessage untouched{7, "kept"};
    EXPECT_FALSE(ParseDiscoveryProbePayload(item.bytes, untouched)) << item.what;
    EXPECT_EQ(untouched.nonce, 7u) << item.what;
    EXPECT_EQ(untouched.deviceId, "kept") << item.what;
  }
  // 256 is the longest id accepted, the counterpart of the 257 refused above.
  auto longest = ProbeBytes(magic, 1, 1, 256, std::string(256, 'z'));
  EXPECT_TRUE(ParseDiscoveryProbePayload(longest, message));
  EXPECT_EQ(message.deviceId.size(), 256u);
}

TEST(DiscoveryProbeTest, ValidateNeedsTheSameNonceAndExactlyTheSameId) {
  auto response = MakeDiscoveryProbePayload(42, "device-A");
  EXPECT_TRUE(ValidateDiscoveryProbeResponse(response, 42, "device-A"));
  EXPECT_FALSE(ValidateDiscoveryProbeResponse(response, 43, "device-A"));
  // Neither side may be a mere prefix of the other: "device" against "device-A" fails here, and
  // the reverse fails on the next line.
  EXPECT_FALSE(ValidateDiscoveryProbeResponse(MakeDiscoveryProbePayload(42, "device"), 42, "device-A"));
  EXPECT_FALSE(ValidateDiscoveryProbeResponse(response, 42, "device"));
  EXPECT_FALSE(ValidateDiscoveryProbeResponse({}, 42, "device-A"));
}

}  // namespace
}  // namespace ZolmarenScreen::Network
