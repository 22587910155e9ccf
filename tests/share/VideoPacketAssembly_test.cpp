// Receive-side picture assembly: pictures held until complete and passed on in
// timestamp order, NACKs for missing packets, drops with key-frame requests.
#include "share/ShareScreenRtpMediaHandlers.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/Clock.h"
#include "platform/SystemLog.h"
#include "rtc/Rtp.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Share {
namespace {

using namespace std::chrono_literals;
using Platform::ManualClock;
using Platform::ScopedClockOverride;
using Testing::ScopedEnv;
using Testing::TempDir;

enum class Kind {
  Start,        // a whole NAL unit (H.264 type 1 / H.265 type 1)
  KeyStart,     // a whole IDR unit
  KeyFuStart,   // first fragment of an IDR unit
  FuMiddle,     // a following fragment (no start)
  FuEnd,        // the last fragment
};

rtc::binary PayloadOf(Kind kind, bool h265) {
  auto b = [](std::initializer_list<int> values) {
    rtc::binary bytes;
    for (int v : values) bytes.push_back(std::byte(uint8_t(v)));
    return bytes;
  };
  if (h265) {
    switch (kind) {
      case Kind::Start: return b({0x02, 0x01, 0xAA});
      case Kind::KeyStart: return b({0x26, 0x01, 0xAA});            // IDR_W_RADL (19)
      case Kind::KeyFuStart: return b({0x62, 0x01, 0x93, 0xAA});    // FU, S, type 19
      case Kind::FuMiddle: return b({0x62, 0x01, 0x13, 0xAA});
      case Kind::FuEnd: return b({0x62, 0x01, 0x53, 0xAA});
    }
  }
  switch (kind) {
    case Kind::Start: return b({0x41, 0xAA});
    case Kind::KeyStart: return b({0x65, 0xAA});
    case Kind::KeyFuStart: return b({0x7C, 0x85, 0xAA});  // FU-A, S, type 5
    case Kind::FuMiddle: return b({0x7C, 0x05, 0xAA});
    case Kind::FuEnd: return b({0x7C, 0x45, 0xAA});
  }
  return {};
}

rtc::message_ptr Packet(uint16_t sequence, uint32_t timestamp, bool marker, Kind kind, bool h265 = false,
                        uint32_t ssrc = 0x5EED) {
  const rtc::binary payload = PayloadOf(kind, h265);
  auto message = rtc::make_message(rtc::RtpHeader::kMinSize + payload.size());
  auto* header = reinterpret_cast<rtc::RtpHeader*>(message->data());
  header->preparePacket();
  header->setPayloadType(96);
  header->setSeqNumber(sequence);
  header->setTimestamp(timestamp);
  header->setSsrc(ssrc);
  header->setMarker(marker);
  std::copy(payload.begin(), payload.end(), message->begin() + rtc::RtpHeader::kMinSize);
  return message;
}

// A picture of `count` packets from `first`: fragments of one unit.
std::vector<rtc::message_ptr> Picture(uint16_t first, uint32_t timestamp, int count, bool key) {
  std::vector<rtc::message_ptr> packets;
  for (int i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    Kind kind = Kind::FuMiddle;
    if (count == 1) {
      kind = key ? Kind::KeyStart : Kind::Start;
    } else if (i == 0) {
      kind = key ? Kind::KeyFuStart : Kind::Start;
    } else if (last) {
      kind = Kind::FuEnd;
    }
    packets.push_back(Packet(uint16_t(first + i), timestamp, last, kind));
  }
  return packets;
}

std::vector<uint16_t> Sequences(const rtc::message_vector& messages) {
  std::vector<uint16_t> sequences;
  for (const auto& message : messages) {
    sequences.push_back(reinterpret_cast<const rtc::RtpHeader*>(message->data())->seqNumber());
  }
  return sequences;
}

std::vector<uint16_t> Range(uint16_t first, int count) {
  std::vector<uint16_t> result;
  for (int i = 0; i < count; ++i) result.push_back(uint16_t(first + i));
  return result;
}

class VideoPacketAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform::SetSystemLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      if (line.find("[RTP]") != std::string_view::npos) logLines_.emplace_back(line);
    });
  }
  void TearDown() override { Platform::SetSystemLogSinkForTesting({}); }

  void Make(bool h265) {
    assembly_ = std::make_shared<VideoPacketAssembly>(h265, [this] { ++keyFrameRequests_; });
  }

  // One incoming step; returns what passes on to the depacketizer.
  rtc::message_vector Feed(std::vector<rtc::message_ptr> packets) {
    rtc::message_vector messages(packets.begin(), packets.end());
    assembly_->incoming(messages, [this](rtc::message_ptr message) { sent_.push_back(std::move(message)); });
    return messages;
  }
  rtc::message_vector Feed(rtc::message_ptr packet) { return Feed(std::vector<rtc::message_ptr>{std::move(packet)}); }

  // The sequence numbers named by the NACK sent at `index`.
  std::vector<uint16_t> Nacked(size_t index) {
    std::vector<uint16_t> named;
    const auto* nack = reinterpret_cast<const rtc::RtcpNack*>(sent_.at(index)->data());
    EXPECT_EQ(sent_[index]->type, rtc::Message::Control);
    EXPECT_EQ(nack->header.header.payloadType(), 205);
    EXPECT_EQ(nack->header.getMediaSourceSSRC(), 0x5EEDu);
    for (unsigned i = 0; i < nack->getSeqNoCount(); ++i) {
      for (uint16_t sequence : nack->getPart(i)->getSequenceNumbers()) named.push_back(sequence);
    }
    return named;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(logMutex_);
    return logLines_;
  }

  TempDir dir_;
  ScopedEnv data_{"XDG_DATA_HOME", dir_.Path().string()};
  ManualClock clock_;
  ScopedClockOverride clockOverride_{clock_};
  std::shared_ptr<VideoPacketAssembly> assembly_;
  int keyFrameRequests_ = 0;
  rtc::message_vector sent_;
  std::mutex logMutex_;
  std::vector<std::string> logLines_;
};

TEST_F(VideoPacketAssemblyTest, ReorderedPictureLeavesInSequenceOrder) {
  Make(false);
  auto packets = Picture(100, 9000, 4, true);
  EXPECT_TRUE(Feed({packets[3], packets[1]}).empty());
  EXPECT_TRUE(Feed(packets[0]).empty());
  EXPECT_EQ(Sequences(Feed(packets[2])), Range(100, 4));
  // Control messages pass straight through, in their place.
  auto control = rtc::make_message(rtc::MakeNackPacket(1, {1}), rtc::Message::Control);
  auto next = Picture(104, 12000, 1, false);
  rtc::message_vector out = Feed({control, next[0]});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], control);
  EXPECT_EQ(out[1], next[0]);
  EXPECT_EQ(keyFrameRequests_, 0);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(VideoPacketAssemblyTest, SequenceWrapsFrom65535To0) {
  Make(false);
  EXPECT_EQ(Sequences(Feed(Picture(65533, 3000, 3, true))), Range(65533, 3));
  EXPECT_EQ(Sequences(Feed(Picture(0, 6000, 2, false))), Range(0, 2));
  // A picture that does not start where the last one ended waits: 2 is missing.
  EXPECT_TRUE(Feed(Picture(3, 9000, 1, false)).empty());
  clock_.Advance(250ms);
  auto later = Picture(4, 12000, 1, false);
  // The waiting picture is dropped; the next one starts a new run.
  EXPECT_EQ(Sequences(Feed(later)), Range(4, 1));
  EXPECT_EQ(keyFrameRequests_, 1);
}

TEST_F(VideoPacketAssemblyTest, NewerPictureWaitsBehindIncompleteOlderOne) {
  Make(false);
  ASSERT_EQ(Feed(Picture(10, 1000, 1, true)).size(), 1u);
  auto older = Picture(11, 4000, 3, false);
  auto newer = Picture(14, 7000, 2, false);
  EXPECT_TRUE(Feed({older[0], older[2]}).empty());
  EXPECT_TRUE(Feed(newer).empty());
  EXPECT_EQ(Sequences(Feed(older[1])), Range(11, 5));  // both, oldest first

  // The same with the older picture never repaired: asked for once the
  // picture behind it shows where it ends, dropped after 250 ms.
  auto stale = Picture(16, 10000, 3, false);
  auto fresh = Picture(19, 13000, 1, false);
  EXPECT_TRUE(Feed(stale[0]).empty());
  clock_.Advance(249ms);
  EXPECT_TRUE(Feed(fresh).empty());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Nacked(0), (std::vector<uint16_t>{17, 18}));  // its marker lost too: up to the next picture
  clock_.Advance(1ms);
  EXPECT_EQ(Sequences(Feed(Picture(20, 16000, 1, false))), (std::vector<uint16_t>{19, 20}));
  EXPECT_EQ(keyFrameRequests_, 1);
  const auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find("[Zolmaren Screen][RTP] incomplete non-key video picture; NACK requested timestamp=10000 "
                         "missingPackets=2 receivedPackets=1 picturesAsked=1"),
            std::string::npos)
      << logs[0];
  EXPECT_NE(logs[1].find("[Zolmaren Screen][RTP] incomplete video picture dropped timestamp=10000 randomAccess=NO "
                         "packets=1 bytes=2 waitMs=250 nackRounds=1"),
            std::string::npos)
      << logs[1];
}

// A lost packet of any other picture is asked for 5 ms after the picture's
// first packet and again every 40 ms; the resent packet completes it, and the
// pictures behind it follow at once, with no key-frame request.
TEST_F(VideoPacketAssemblyTest, NonKeyPicturesAreRepairedByNack) {
  Make(false);
  ASSERT_EQ(Feed(Picture(10, 1000, 1, true)).size(), 1u);
  struct Case {
    const char* name;
    size_t lost;  // of the four packets 11..14; the fourth carries the marker
  };
  const Case cases[] = {{"middle packet", 1}, {"marker packet", 3}};
  uint16_t first = 11;
  uint32_t timestamp = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    // Pictures of whole non-key slices, one a packet.
    const auto slices = [](uint16_t from, uint32_t at, int count) {
      std::vector<rtc::message_ptr> packets;
      for (int i = 0; i < count; ++i) packets.push_back(Packet(uint16_t(from + i), at, i + 1 == count, Kind::Start));
      return packets;
    };
    auto picture = slices(first, timestamp, 4);
    auto behind = slices(uint16_t(first + 4), timestamp + 3000, 2);
    std::vector<rtc::message_ptr> arrived;
    for (size_t i = 0; i < picture.size(); ++i) {
      if (i != c.lost) arrived.push_back(picture[i]);
    }
    EXPECT_TRUE(Feed(arrived).empty());
    clock_.Advance(4ms);
    EXPECT_TRUE(Feed(behind[0]).empty());
    EXPECT_TRUE(sent_.empty());
    clock_.Advance(1ms);
    EXPECT_TRUE(Feed(behind[1]).empty());
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(Nacked(0), (std::vector<uint16_t>{uint16_t(first + c.lost)}));
    // The resend is lost too: asked for again 40 ms later, not sooner.
    clock_.Advance(39ms);
    EXPECT_TRUE(Feed(Packet(uint16_t(first + 6), timestamp + 6000, false, Kind::Start)).empty());
    EXPECT_EQ(sent_.size(), 1u);
    clock_.Advance(1ms);
    EXPECT_TRUE(Feed(Packet(uint16_t(first + 7), timestamp + 6000, true, Kind::Start)).empty());
    EXPECT_EQ(sent_.size(), 2u);
    // The second resend arrives: everything goes on, oldest first.
    EXPECT_EQ(Sequences(Feed(picture[c.lost])), Range(first, 8));
    first = uint16_t(first + 8);
    timestamp += 9000;
  }
  EXPECT_EQ(keyFrameRequests_, 0);
}

// A key picture with a missing packet: NACK 40 ms after its first packet,
// then at least 100 ms apart, five in all; dropped after 1500 ms.
TEST_F(VideoPacketAssemblyTest, KeyPictureNackRoundsAndDrop) {
  Make(false);
  auto key = Picture(200, 5000, 5, true);
  Feed({key[0], key[1], key[3], key[4]});  // 202 is missing
  uint16_t trigger = 206;                  // packets of a later picture make the assembly look again
  auto poke = [&] { return Feed(Packet(trigger++, 8000, false, Kind::FuMiddle)); };
  clock_.Advance(39ms);
  poke();
  EXPECT_TRUE(sent_.empty());
  clock_.Advance(1ms);
  poke();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Nacked(0), (std::vector<uint16_t>{202}));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("[Zolmaren Screen][RTP] incomplete video picture; NACK requested timestamp=5000 "
                         "missingPackets=1 receivedPackets=4"),
            std::string::npos)
      << logs[0];
  clock_.Advance(99ms);
  poke();
  EXPECT_EQ(sent_.size(), 1u);
  for (int round = 2; round <= 7; ++round) {
    clock_.Advance(100ms);
    poke();
  }
  EXPECT_EQ(sent_.size(), 5u);  // at most five rounds
  EXPECT_EQ(Logs().size(), 1u);  // only the first round is logged
  clock_.Advance(1500ms - 40ms - 99ms - 600ms - 1ms);
  EXPECT_TRUE(poke().empty());
  EXPECT_EQ(keyFrameRequests_, 0);
  clock_.Advance(1ms);  // 1500 ms since the first packet
  EXPECT_TRUE(poke().empty());  // the later picture has no start: it stays
  EXPECT_EQ(keyFrameRequests_, 1);
  logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[1].find("incomplete video picture dropped timestamp=5000 randomAccess=YES packets=4 bytes=12 "
                         "waitMs=1500 nackRounds=5"),
            std::string::npos)
      << logs[1];
  // Late packets of the dropped picture are dropped too.
  EXPECT_TRUE(Feed(key[2]).empty());
}

// A NACK names the missing packets from the expected first one to the marker.
TEST_F(VideoPacketAssemblyTest, NackListsEveryMissingPacketOfTheSpan) {
  Make(false);
  ASSERT_EQ(Feed(Picture(1000, 1000, 1, true)).size(), 1u);
  auto key = Picture(1001, 4000, 600, true);
  std::vector<rtc::message_ptr> held;
  for (int i = 0; i < 600; ++i) {
    if (i % 2 == 1 || i == 599) held.push_back(key[size_t(i)]);  // the start and every second packet are lost
  }
  Feed(held);
  clock_.Advance(40ms);
  Feed(Packet(1700, 8000, false, Kind::FuMiddle));
  ASSERT_EQ(sent_.size(), 1u);
  std::vector<uint16_t> expected;
  for (int i = 0; i < 599 && expected.size() < 256; i += 2) expected.push_back(uint16_t(1001 + i));
  ASSERT_EQ(expected.size(), 256u);
  EXPECT_EQ(Nacked(0), expected);  // the first 256 of the 300 missing
  // The resent packets complete it.
  std::vector<rtc::message_ptr> resent;
  for (int i = 0; i < 599; i += 2) resent.push_back(key[size_t(i)]);
  EXPECT_EQ(Sequences(Feed(resent)), Range(1001, 600));
}

TEST_F(VideoPacketAssemblyTest, PicturesAtOrBeforeTheLastEmittedAreDropped) {
  Make(false);
  ASSERT_EQ(Feed(Picture(1, 5000, 1, true)).size(), 1u);
  EXPECT_TRUE(Feed(Picture(2, 5000, 1, false)).empty());
  EXPECT_TRUE(Feed(Picture(2, 4000, 1, false)).empty());
  EXPECT_EQ(Feed(Picture(2, 8000, 1, false)).size(), 1u);
  // Timestamps compare on the circle: 2^32 - 1000 is before 8000 + 2^31 is not.
  EXPECT_TRUE(Feed(Picture(3, 0xFFFFFC18u, 1, false)).empty());
  EXPECT_EQ(keyFrameRequests_, 0);
}

// A ninth queued picture behind an incomplete key picture: the pictures right
// behind the key picture make way until eight remain, and a key frame is asked for.
TEST_F(VideoPacketAssemblyTest, NinthPictureBehindKeyPicture) {
  Make(false);
  auto key = Picture(0, 1000, 3, true);
  Feed({key[0], key[2]});
  for (int i = 0; i < 7; ++i) Feed(Picture(uint16_t(3 + i), 2000 + uint32_t(i) * 1000, 1, false));
  EXPECT_EQ(keyFrameRequests_, 0);
  Feed(Picture(10, 9000, 1, false));  // the ninth
  EXPECT_EQ(keyFrameRequests_, 1);
  // The key picture completes; 3 (the one right behind it) is gone, so the
  // rest waits for it and is dropped in turn.
  EXPECT_EQ(Sequences(Feed(key[1])), Range(0, 3));
  clock_.Advance(250ms);
  rtc::message_vector out = Feed(Picture(11, 10000, 1, false));
  EXPECT_EQ(Sequences(out), Range(5, 7));  // 4 dropped, then a new run from 5
  EXPECT_EQ(keyFrameRequests_, 2);

  // Behind a picture that is not a key picture, the ninth drops the front at once.
  Make(false);
  EXPECT_EQ(Feed(Picture(100, 1000, 1, true)).size(), 1u);
  Feed(Packet(101, 2000, false, Kind::Start));  // incomplete
  for (int i = 0; i < 7; ++i) Feed(Picture(uint16_t(110 + i), 3000 + uint32_t(i) * 1000, 1, false));
  EXPECT_EQ(Sequences(Feed(Picture(117, 10000, 1, false))), Range(110, 8));
  EXPECT_EQ(keyFrameRequests_, 3);
}

TEST_F(VideoPacketAssemblyTest, OversizedPicturesAreDroppedAtOnce) {
  Make(false);
  ASSERT_EQ(Feed(Picture(0, 1000, 1, true)).size(), 1u);
  // 16,384 packets are held; the next one drops the picture.
  std::vector<rtc::message_ptr> packets;
  for (int i = 0; i < 16384; ++i) packets.push_back(Packet(uint16_t(1 + i), 2000, false, Kind::FuMiddle));
  Feed(packets);
  EXPECT_EQ(keyFrameRequests_, 0);
  Feed(Packet(16385, 2000, false, Kind::FuMiddle));
  EXPECT_EQ(keyFrameRequests_, 1);

  // More than 16 MiB of payload.
  auto big = [](uint16_t sequence, size_t payload) {
    auto message = rtc::make_message(rtc::RtpHeader::kMinSize + payload);
    auto* header = reinterpret_cast<rtc::RtpHeader*>(message->data());
    header->preparePacket();
    header->setPayloadType(96);
    header->setSeqNumber(sequence);
    header->setTimestamp(5000);
    (*message)[12] = std::byte{0x41};
    return message;
  };
  Feed({big(20000, 8 * 1024 * 1024), big(20001, 8 * 1024 * 1024)});
  EXPECT_EQ(keyFrameRequests_, 1);  // exactly 16 MiB is allowed
  Feed(big(20002, 1));
  EXPECT_EQ(keyFrameRequests_, 2);
  EXPECT_TRUE(Logs().empty());  // size drops are not logged
}

TEST_F(VideoPacketAssemblyTest, ForeignAndMalformedPacketsNeverPass) {
  Make(false);
  auto variant = [](uint8_t first, uint8_t payloadType) {
    auto packet = Packet(1, 1000, true, Kind::KeyStart);
    (*packet)[0] = std::byte{first};
    (*packet)[1] = std::byte(uint8_t(0x80 | payloadType));
    return packet;
  };
  auto headerOnly = rtc::make_message(12);
  (*headerOnly)[0] = std::byte{0x80};
  (*headerOnly)[1] = std::byte{0x80 | 96};
  const std::vector<std::pair<const char*, rtc::message_ptr>> cases = {
      {"padding", variant(0xA0, 96)},
      {"version 1", variant(0x40, 96)},
      {"payload type 97", variant(0x80, 97)},
      {"CSRCs past the end", variant(0x81, 96)},
      {"extension past the end", variant(0x90, 96)},
      {"header only", headerOnly},
      {"too short", rtc::make_message(8)},
  };
  for (const auto& [name, packet] : cases) EXPECT_TRUE(Feed(packet).empty()) << name;
  EXPECT_EQ(Feed(variant(0x80, 96)).size(), 1u);
}

// H.265: FU start bits and IDR types decide start and key picture.
TEST_F(VideoPacketAssemblyTest, H265Classification) {
  Make(true);
  // A two-byte FU is no start.
  auto stub = rtc::make_message(14);
  auto* header = reinterpret_cast<rtc::RtpHeader*>(stub->data());
  header->preparePacket();
  header->setPayloadType(96);
  header->setSeqNumber(0);
  header->setTimestamp(1000);
  header->setMarker(true);
  (*stub)[12] = std::byte{0x62};
  (*stub)[13] = std::byte{0x01};
  EXPECT_TRUE(Feed(stub).empty());
  clock_.Advance(250ms);
  EXPECT_EQ(Feed(Packet(1, 2000, true, Kind::KeyStart, true)).size(), 1u);
  EXPECT_EQ(keyFrameRequests_, 1);

  // A key picture (FU of type 19) with a hole gets a NACK.
  Feed({Packet(2, 3000, false, Kind::KeyFuStart, true), Packet(4, 3000, true, Kind::FuEnd, true)});
  clock_.Advance(40ms);
  Feed(Packet(5, 4000, false, Kind::FuMiddle, true));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Nacked(0), (std::vector<uint16_t>{3}));
  EXPECT_EQ(Sequences(Feed(Packet(3, 3000, false, Kind::FuMiddle, true))), Range(2, 3));
}


// After a picture dropped before its last packet came, where the next one
// begins is unknown: it goes on only when its lowest packet can begin an
// access unit, or sits right after the dropped picture's highest packet.
TEST_F(VideoPacketAssemblyTest, AfterAnUnendedDropOnlyATrueStartBeginsAPicture) {
  struct Case {
    const char* name;
    bool h265;
    std::vector<int> payload;
    uint16_t sequence;  // the dropped picture holds 0
    bool handedOn;
  };
  const Case cases[] = {
      {"H264Delimiter", false, {0x09, 0xF0}, 5, true},
      {"H264Sps", false, {0x67, 0x42}, 5, true},
      {"H264Pps", false, {0x68, 0xCE}, 5, false},
      {"H264Sei", false, {0x06, 0x05}, 5, false},
      {"H264FirstSlice", false, {0x41, 0x9A}, 5, true},
      {"H264LaterSlice", false, {0x41, 0x03}, 5, false},
      {"H264KeySliceAfterLostSets", false, {0x65, 0x88}, 5, false},
      {"H264FuFirstSlice", false, {0x7C, 0x81, 0x9A}, 5, true},
      {"H264FuLaterSlice", false, {0x7C, 0x81, 0x03}, 5, false},
      {"H264AggregateFromSps", false, {0x78, 0x00, 0x02, 0x67, 0x42}, 5, true},
      {"H264AggregateFromPps", false, {0x78, 0x00, 0x02, 0x68, 0xCE}, 5, false},
      {"H264PpsRightAfterTheDropped", false, {0x68, 0xCE}, 1, true},
      {"H265Delimiter", true, {0x46, 0x01, 0x10}, 5, true},
      {"H265Vps", true, {0x40, 0x01, 0x0C}, 5, true},
      {"H265Sps", true, {0x42, 0x01, 0x01}, 5, false},
      {"H265FirstSlice", true, {0x02, 0x01, 0xD0}, 5, true},
      {"H265LaterSlice", true, {0x02, 0x01, 0x50}, 5, false},
      {"H265KeySliceAfterLostSets", true, {0x26, 0x01, 0xAF}, 5, false},
      {"H265FuFirstSlice", true, {0x62, 0x01, 0x81, 0xD0}, 5, true},
      {"H265AggregateFromVps", true, {0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0C}, 5, true},
      {"H265AggregateFromSps", true, {0x60, 0x01, 0x00, 0x03, 0x42, 0x01, 0x01}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.h265);
    keyFrameRequests_ = 0;
    EXPECT_TRUE(Feed(Packet(0, 1000, false, Kind::Start, c.h265)).empty());
    clock_.Advance(250ms);
    auto candidate = rtc::make_message(rtc::RtpHeader::kMinSize + c.payload.size());
    auto* header = reinterpret_cast<rtc::RtpHeader*>(candidate->data());
    header->preparePacket();
    header->setPayloadType(96);
    header->setSeqNumber(c.sequence);
    header->setTimestamp(4000);
    header->setSsrc(0x5EED);
    header->setMarker(true);
    for (size_t i = 0; i < c.payload.size(); ++i) (*candidate)[rtc::RtpHeader::kMinSize + i] = std::byte(uint8_t(c.payload[i]));
    EXPECT_EQ(Feed(candidate).size(), c.handedOn ? 1u : 0u);
    EXPECT_EQ(keyFrameRequests_, 1);  // for the dropped picture
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Share
