// Packetizing and depacketizing H.264 (RFC 6184) and H.265 (RFC 7798) with
// real access units from x264 and x265.
#include <gtest/gtest.h>

#include <map>

#include "rtc/Rtp.h"
#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizer.h"
#include "tests/support/RtcMediaTestSupport.h"
#include "tests/support/TestSupport.h"

namespace rtc {
namespace {

using ZolmarenScreen::Testing::Bytes;
using ZolmarenScreen::Testing::EncodeTestClip;
using ZolmarenScreen::Testing::NalTypes;
using ZolmarenScreen::Testing::TempDir;
using ZolmarenScreen::Testing::TestClipOptions;
using ZolmarenScreen::Testing::TestVideoCodec;

constexpr size_t kMaxFragment = 1100;

const RtpHeader* Header(const message_ptr& packet) { return reinterpret_cast<const RtpHeader*>(packet->data()); }

std::span<const byte> Payload(const message_ptr& packet) {
  return std::span<const byte>(*packet).subspan(Header(packet)->getBodyOffset());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes B(std::initializer_list<int> values) {
  Bytes bytes;
  for (int value : values) bytes.push_back(byte(uint8_t(value)));
  return bytes;
}

struct Codec {
  TestVideoCodec codec;
  const char* name;
};

class PacketizationTest : public ::testing::TestWithParam<Codec> {
 protected:
  bool H265() const { return GetParam().codec == TestVideoCodec::H265; }

  void SetUp() override {
    config_ = std::make_shared<RtpPacketizationConfig>(0x11223344, "cname", 96, 90000);
    if (H265()) {
      packetizer_ = std::make_shared<H265RtpPacketizer>(NalUnit::Separator::LongStartSequence, config_, kMaxFragment);
      depacketizer_ = std::make_shared<H265RtpDepacketizer>(NalUnit::Separator::LongStartSequence);
    } else {
      packetizer_ = std::make_shared<H264RtpPacketizer>(NalUnit::Separator::LongStartSequence, config_, kMaxFragment);
      depacketizer_ = std::make_shared<H264RtpDepacketizer>(NalUnit::Separator::LongStartSequence);
    }
  }

  message_vector Packetize(const Bytes& frame, uint32_t timestamp) {
    message_vector messages{make_message(Bytes(frame), Message::Binary, 0, std::make_shared<FrameInfo>(timestamp))};
    packetizer_->outgoing(messages, nullptr);
    return messages;
  }

  message_vector Depacketize(message_vector packets) {
    depacketizer_->incoming(packets, nullptr);
    return packets;
  }

  std::shared_ptr<RtpPacketizationConfig> config_;
  std::shared_ptr<RtpPacketizer> packetizer_;
  std::shared_ptr<RtpDepacketizer> depacketizer_;
};

// Small and large, key and delta pictures, with parameter sets, come back byte
// for byte with their timestamps, every packet within the fragment limit, the
// marker on the last packet only and sequence numbers running on.
TEST_P(PacketizationTest, RealAccessUnitsRoundTrip) {
  TempDir dir;
  TestClipOptions small;
  small.frames = 5;
  small.keyInterval = 3;
  TestClipOptions large = small;
  large.width = 640;
  large.height = 360;
  large.qp = 4;
  large.noise = true;
  large.frames = 3;
  large.keyInterval = 2;
  for (const TestClipOptions& options : {small, large}) {
    auto clip = EncodeTestClip(dir.Path(), GetParam().codec, options);
    ASSERT_TRUE(clip.has_value()) << "ffmpeg could not encode";
    ASSERT_EQ(clip->size(), size_t(options.frames));
    if (H265()) {
      EXPECT_EQ(NalTypes(clip->front(), GetParam().codec)[0], 32);  // VPS first
    } else {
      EXPECT_EQ(NalTypes(clip->front(), GetParam().codec)[0], 7);  // SPS first
    }
    config_->sequenceNumber = 65500;  // runs across 65535 -> 0
    uint16_t expectedSequence = 65500;
    bool sawFragments = false;
    for (size_t i = 0; i < clip->size(); ++i) {
      const Bytes& unit = (*clip)[i];
      const uint32_t timestamp = 4294960000u + uint32_t(i) * 3000;  // runs across 2^32 too
      message_vector packets = Packetize(unit, timestamp);
      ASSERT_FALSE(packets.empty());
      for (size_t p = 0; p < packets.size(); ++p) {
        const RtpHeader* header = Header(packets[p]);
        EXPECT_EQ(header->version(), 2);
        EXPECT_EQ(header->payloadType(), 96);
        EXPECT_EQ(header->ssrc(), 0x11223344u);
        EXPECT_EQ(header->timestamp(), timestamp);
        EXPECT_EQ(header->seqNumber(), expectedSequence++);
        EXPECT_EQ(bool(header->marker()), p + 1 == packets.size());
        EXPECT_LE(Payload(packets[p]).size(), kMaxFragment);
        const int type = H265() ? (uint8_t(Payload(packets[p])[0]) >> 1) & 0x3F : uint8_t(Payload(packets[p])[0]) & 0x1F;
        if (type == (H265() ? 49 : 28)) sawFragments = true;
      }
      message_vector frames = Depacketize(std::move(packets));
      ASSERT_EQ(frames.size(), 1u) << "access unit " << i;
      EXPECT_TRUE(*frames[0] == unit) << "access unit " << i << " differs";
      ASSERT_TRUE(frames[0]->frameInfo);
      EXPECT_EQ(frames[0]->frameInfo->timestamp, timestamp);
      EXPECT_EQ(frames[0]->frameInfo->payloadType, 96);
    }
    EXPECT_EQ(config_->sequenceNumber, expectedSequence);
    if (options.noise) {
      EXPECT_TRUE(sawFragments);
    }
  }
}

// Lost or reordered fragments lose the unit they belong to, never the other
// units of the frame, and never leak into the next frame.
TEST_P(PacketizationTest, BrokenFragmentRunLosesOnlyItsUnit) {
  const Bytes big(3000, byte{0x5A});
  const Bytes smallUnit = H265() ? B({0x02, 0x01, 0xAA, 0xBB}) : B({0x41, 0xAA, 0xBB});
  const Bytes bigUnit = Concat({H265() ? B({0x26, 0x01}) : B({0x65}), big});
  const Bytes start = B({0, 0, 0, 1});
  const Bytes frame = Concat({start, smallUnit, start, bigUnit});
  message_vector packets = Packetize(frame, 1000);
  ASSERT_EQ(packets.size(), 4u);  // small unit, three fragments
  packets.erase(packets.begin() + 2);  // the middle fragment
  message_vector frames = Depacketize(std::move(packets));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(*frames[0] == Concat({start, smallUnit}));

  // The next frame comes out whole.
  frames = Depacketize(Packetize(frame, 4000));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(*frames[0] == frame);
}

// A frame whose marker packet never came ends when a later timestamp arrives.
TEST_P(PacketizationTest, TimestampChangeEndsFrameWithoutMarker) {
  const Bytes unit = H265() ? B({0, 0, 0, 1, 0x02, 0x01, 0x11}) : B({0, 0, 0, 1, 0x41, 0x11});
  message_vector first = Packetize(unit, 10);
  reinterpret_cast<RtpHeader*>(first[0]->data())->setMarker(false);
  message_vector second = Packetize(unit, 20);
  first.push_back(second[0]);
  message_vector frames = Depacketize(std::move(first));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->frameInfo->timestamp, 10u);
  EXPECT_EQ(frames[1]->frameInfo->timestamp, 20u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PacketizationTest,
                         ::testing::Values(Codec{TestVideoCodec::H264, "H264"}, Codec{TestVideoCodec::H265, "H265"}),
                         [](const auto& info) { return std::string(info.param.name); });

message_ptr RtpPacket(uint16_t sequence, uint32_t timestamp, bool marker, const Bytes& payload) {
  auto message = make_message(RtpHeader::kMinSize + payload.size());
  auto* header = reinterpret_cast<RtpHeader*>(message->data());
  header->preparePacket();
  header->setPayloadType(96);
  header->setSeqNumber(sequence);
  header->setTimestamp(timestamp);
  header->setSsrc(7);
  header->setMarker(marker);
  std::copy(payload.begin(), payload.end(), message->begin() + RtpHeader::kMinSize);
  return message;
}

// Aggregation packets as other senders write them: STAP-A (H.264) and AP
// (H.265), with a truncated last unit that is left out.
TEST(DepacketizerTest, AggregationPackets) {
  struct Case {
    const char* name;
    std::shared_ptr<RtpDepacketizer> depacketizer;
    Bytes payload;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"STAP-A", std::make_shared<H264RtpDepacketizer>(),
       B({0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xCE, 0x00, 0x09, 0x65}),
       B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE})},
      {"AP", std::make_shared<H265RtpDepacketizer>(),
       B({0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0C, 0x00, 0x02, 0x42, 0x01, 0x00, 0x05, 0x44}),
       B({0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01})},
      {"STAP-A with short-code output", std::make_shared<H264RtpDepacketizer>(NalUnit::Separator::ShortStartSequence),
       B({0x18, 0x00, 0x01, 0x09}), B({0, 0, 1, 0x09})},
      {"STAP-A with length output", std::make_shared<H264RtpDepacketizer>(NalUnit::Separator::Length),
       B({0x18, 0x00, 0x01, 0x09}), B({0, 0, 0, 1, 0x09})},
  };
  for (const Case& c : cases) {
    message_vector messages{RtpPacket(1, 90, true, c.payload)};
    c.depacketizer->incoming(messages, nullptr);
    ASSERT_EQ(messages.size(), 1u) << c.name;
    EXPECT_TRUE(*messages[0] == c.expected) << c.name;
  }
}

// Malformed packets are dropped without harm; control messages pass.
TEST(DepacketizerTest, MalformedPacketsAreDropped) {
  auto depacketizer = std::make_shared<H264RtpDepacketizer>();
  message_vector messages;
  messages.push_back(make_message(B({0x80, 0x60, 0x00})));                    // shorter than a header
  messages.push_back(RtpPacket(1, 90, true, B({0x1C})));                      // FU-A without its header
  auto padded = RtpPacket(2, 180, true, B({0x41, 0x10, 0x00, 0x09}));         // padding longer than the packet
  (*padded)[0] = byte(0xA0);
  messages.push_back(padded);
  auto extended = RtpPacket(3, 270, true, B({0x00, 0x01, 0x00, 0x30}));       // extension past the end
  (*extended)[0] = byte(0x90);
  messages.push_back(extended);
  auto cutExtension = RtpPacket(3, 270, true, B({0xBE, 0xDE}));                // extension header cut short
  (*cutExtension)[0] = byte(0x90);
  messages.push_back(cutExtension);
  messages.push_back(make_message(B({0x81, 0xC9, 0x00, 0x01, 0, 0, 0, 1}), Message::Control));
  depacketizer->incoming(messages, nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]->type, Message::Control);

  // Padding is removed from a valid packet.
  auto valid = RtpPacket(4, 360, true, B({0x41, 0x10, 0x00, 0x00, 0x02}));
  (*valid)[0] = byte(0xA0);
  messages = {valid};
  depacketizer->incoming(messages, nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(*messages[0] == B({0, 0, 0, 1, 0x41, 0x10, 0x00}));
}

TEST(NalUnitTest, SplitBySeparator) {
  const Bytes stream = B({0xFF, 0, 0, 0, 1, 0x67, 0x01, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 0x02});
  auto sizes = [&](NalUnit::Separator separator) {
    std::vector<size_t> result;
    for (auto unit : NalUnit::Split(stream, separator)) result.push_back(unit.size());
    return result;
  };
  EXPECT_EQ(sizes(NalUnit::Separator::LongStartSequence), (std::vector<size_t>{6, 2}));  // 00 00 01 stays inside a unit
  EXPECT_EQ(sizes(NalUnit::Separator::StartSequence), (std::vector<size_t>{2, 1, 2}));
  // Short codes only: a 4-byte code leaves its leading zero in the unit before.
  EXPECT_EQ(sizes(NalUnit::Separator::ShortStartSequence), (std::vector<size_t>{2, 2, 2}));
  const Bytes lengths = B({0, 0, 0, 2, 0x67, 0x01, 0, 0, 0, 9, 0x68});
  EXPECT_EQ(NalUnit::Split(lengths, NalUnit::Separator::Length).size(), 1u);  // the second runs past the end
}

}  // namespace
}  // namespace rtc
