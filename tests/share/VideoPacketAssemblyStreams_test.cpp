// Real access units (x264/x265 clips and our own encoder's output) through
// the real packetizer into the picture assembly, with packets lost and
// reordered on the way: every picture handed on is one that was sent, whole,
// in sending order.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "platform/Clock.h"
#include "platform/SystemLog.h"
#include "platform/VideoCodec.h"
#include "rtc/Rtp.h"
#include "rtc/RtpPacketizer.h"
#include "share/ShareScreenRtpMediaHandlers.h"
#include "tests/support/RtcMediaTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::Share {
namespace {

using namespace std::chrono_literals;
using Testing::Bytes;
using Testing::TestVideoCodec;

enum class Source { Clip, OwnEncoder };

// The packets of each frame, frame i stamped 1000 + 3000 i.
std::vector<std::vector<rtc::message_ptr>> Packetize(const std::vector<Bytes>& frames, bool h265,
                                                     uint8_t payloadType = 96) {
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x5EED, "zolmaren-screen-video", payloadType, 90000);
  config->sequenceNumber = 65530;  // across the wrap
  std::shared_ptr<rtc::RtpPacketizer> packetizer;
  if (h265) {
    packetizer = std::make_shared<rtc::H265RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config, 1100);
  } else {
    packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config, 1100);
  }
  std::vector<std::vector<rtc::message_ptr>> packets;
  for (size_t i = 0; i < frames.size(); ++i) {
    rtc::message_vector messages{rtc::make_message(Bytes(frames[i]), rtc::Message::Binary, 0,
                                                   std::make_shared<rtc::FrameInfo>(uint32_t(1000 + 3000 * i)))};
    packetizer->outgoing(messages, nullptr);
    packets.emplace_back(messages.begin(), messages.end());
  }
  return packets;
}

// Our own encoder: the platform codec layer, as the share's encoders set it up.
std::vector<Bytes> OwnEncoderFrames(bool h265, int count) {
  std::vector<Platform::PixelBufferRef> pictures;
  for (int i = 0; i < count; ++i) {
    pictures.push_back(Testing::MakeYCbCrPicture(Platform::PixelFormat::YUV420BiPlanarVideoRange, 320, 240, i));
  }
  std::vector<Bytes> frames;
  for (const auto& unit :
       Testing::EncodeThroughLayer(h265 ? Platform::kVideoCodecHEVC : Platform::kVideoCodecH264, pictures)) {
    Bytes bytes(unit.annexB.size());
    std::transform(unit.annexB.begin(), unit.annexB.end(), bytes.begin(), [](uint8_t b) { return std::byte(b); });
    frames.push_back(std::move(bytes));
  }
  return frames;
}

std::vector<Bytes> Frames(Source source, bool h265, int count, const std::filesystem::path& dir) {
  if (source == Source::OwnEncoder) return OwnEncoderFrames(h265, count);
  Testing::TestClipOptions options;
  options.frames = count;
  options.keyInterval = 3;
  options.qp = 10;
  options.noise = true;  // several packets a picture
  auto clip = Testing::EncodeTestClip(dir, h265 ? TestVideoCodec::H265 : TestVideoCodec::H264, options);
  return clip ? *clip : std::vector<Bytes>{};
}

uint32_t TimestampOf(const rtc::message_ptr& message) {
  return reinterpret_cast<const rtc::RtpHeader*>(message->data())->timestamp();
}

std::vector<uint16_t> Sequences(std::vector<rtc::message_ptr>::const_iterator begin,
                                std::vector<rtc::message_ptr>::const_iterator end) {
  std::vector<uint16_t> sequences;
  for (auto at = begin; at != end; ++at) {
    sequences.push_back(reinterpret_cast<const rtc::RtpHeader*>((*at)->data())->seqNumber());
  }
  return sequences;
}

// Feeds `packets` one at a time; the clock moves `step` before each new
// frame's first packet. With `resendLost`, the packets a NACK names come
// again right away unless it says they are lost again. Returns the frames
// handed on, by index, after checking that each went on whole and in
// sending order.
std::vector<size_t> Deliver(VideoPacketAssembly& assembly, const std::vector<std::vector<rtc::message_ptr>>& frames,
                            const std::vector<rtc::message_ptr>& packets, Platform::ManualClock& clock,
                            std::chrono::milliseconds step, const std::function<bool()>& resendLost = {}) {
  std::map<uint32_t, size_t> frameOf;
  std::map<uint16_t, rtc::message_ptr> bySequence;
  for (size_t i = 0; i < frames.size(); ++i) {
    frameOf[TimestampOf(frames[i][0])] = i;
    for (const auto& packet : frames[i]) bySequence[reinterpret_cast<const rtc::RtpHeader*>(packet->data())->seqNumber()] = packet;
  }
  std::vector<rtc::message_ptr> out;
  std::set<uint32_t> seen;
  std::deque<rtc::message_ptr> resends;
  const rtc::message_callback send = [&](rtc::message_ptr nack) {
    if (!resendLost) return;
    const auto* packet = reinterpret_cast<const rtc::RtcpNack*>(nack->data());
    for (unsigned i = 0; i < packet->getSeqNoCount(); ++i) {
      for (uint16_t sequence : packet->getPart(i)->getSequenceNumbers()) {
        if (!resendLost() && bySequence.contains(sequence)) resends.push_back(bySequence[sequence]);
      }
    }
  };
  for (const auto& packet : packets) {
    if (seen.insert(TimestampOf(packet)).second) clock.Advance(step);
    resends.push_front(packet);
    while (!resends.empty()) {
      rtc::message_vector messages{resends.front()};
      resends.pop_front();
      assembly.incoming(messages, send);
      out.insert(out.end(), messages.begin(), messages.end());
    }
  }
  std::vector<size_t> handedOn;
  for (size_t at = 0; at < out.size();) {
    const uint32_t timestamp = TimestampOf(out[at]);
    size_t end = at;
    while (end < out.size() && TimestampOf(out[end]) == timestamp) ++end;
    const size_t frame = frameOf.at(timestamp);
    EXPECT_TRUE(handedOn.empty() || frame > handedOn.back()) << "frame " << frame << " out of order";
    EXPECT_TRUE(std::equal(out.begin() + long(at), out.begin() + long(end), frames[frame].begin(),
                           frames[frame].end()));
 // The same packets, not copies: compared by sequence number and identity.
    EXPECT_EQ(Sequences(out.begin() + long(at), out.begin() + long(end)),
              Sequences(frames[frame].begin(), frames[frame].end()))
        << "frame " << frame << " handed on with " << end - at << " of its " << frames[frame].size() << " packets";
    handedOn.push_back(frame);
    at = end;
  }
  return handedOn;
}

struct LossCase {
  const char* name;
  Source source;
  bool h265;
  std::vector<std::pair<size_t, size_t>> lost;  // (frame, packet index); index 99: the frame's last packet
  bool reverseSecondFrame;                      // a picture's packets come in reverse order
  std::vector<size_t> handedOn;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class VideoPacketAssemblyStreamsTest : public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override {
    Platform::SetSystemLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      logLines_.emplace_back(line);
    });
  }
  void TearDown() override { Platform::SetSystemLogSinkForTesting({}); }

  std::vector<std::string> Logs() {
    std::lock_guard lock(logMutex_);
    return logLines_;
  }

  Testing::TempDir dir_;
  Testing::ScopedEnv data_{"XDG_DATA_HOME", dir_.Path().string()};
  Platform::ManualClock clock_;
  Platform::ScopedClockOverride clockOverride_{clock_};
  std::mutex logMutex_;
  std::vector<std::string> logLines_;
};

// The clips: a key picture every third frame (parameter sets, then the
// slice); our encoder: one key picture, H.264 pictures in three slices. A
// frame every 300 ms: a delta picture that waits is dropped at the next
// frame, a key picture after five.
TEST_P(VideoPacketAssemblyStreamsTest, EveryPictureHandedOnIsOneSentWhole) {
  const LossCase& c = GetParam();
  const auto frames = Packetize(Frames(c.source, c.h265, 12, dir_.Path()), c.h265);
  ASSERT_EQ(frames.size(), 12u);
  std::vector<rtc::message_ptr> packets;
  for (size_t f = 0; f < frames.size(); ++f) {
    for (size_t p = 0; p < frames[f].size(); ++p) {
      const bool last = p + 1 == frames[f].size();
      const bool lost = std::any_of(c.lost.begin(), c.lost.end(), [&](const auto& l) {
        return l.first == f && (l.second == p || (l.second == 99 && last));
      });
      if (!lost) packets.push_back(frames[f][p]);
    }
    if (f == 1 && c.reverseSecondFrame) std::reverse(packets.end() - long(frames[f].size()), packets.end());
  }
  int keyRequests = 0;
  VideoPacketAssembly assembly(c.h265, [&] { ++keyRequests; });
  EXPECT_EQ(Deliver(assembly, frames, packets, clock_, 300ms), c.handedOn);
  EXPECT_EQ(keyRequests > 0, c.handedOn.size() < frames.size());
}

const std::vector<size_t> kAll{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const std::vector<size_t> kWithout2And3{0, 1, 4, 5, 6, 7, 8, 9, 10, 11};
const std::vector<size_t> kWithout2{0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11};

INSTANTIATE_TEST_SUITE_P(
    Losses, VideoPacketAssemblyStreamsTest,
    ::testing::Values(
        LossCase{"H264ClipWhole", Source::Clip, false, {}, true, kAll},
        LossCase{"H265ClipWhole", Source::Clip, true, {}, true, kAll},
        LossCase{"H264OwnEncoderWhole", Source::OwnEncoder, false, {}, true, kAll},
        LossCase{"H265OwnEncoderWhole", Source::OwnEncoder, true, {}, true, kAll},
        // A delta picture loses a middle packet: it alone is dropped.
        LossCase{"H264ClipDeltaLosesMiddle", Source::Clip, false, {{2, 1}}, false, kWithout2},
        LossCase{"H265ClipDeltaLosesMiddle", Source::Clip, true, {{2, 1}}, false, kWithout2},
        // A delta picture loses its end, so where the next begins is unknown;
        // the key picture after it loses its leading parameter set (SPS/VPS).
        LossCase{"H264ClipKeyLosesSpsAfterUnendedPicture", Source::Clip, false, {{2, 99}, {3, 0}}, false,
                 kWithout2And3},
        LossCase{"H265ClipKeyLosesVpsAfterUnendedPicture", Source::Clip, true, {{2, 99}, {3, 0}}, false,
                 kWithout2And3},
        // ... or its first two units.
        LossCase{"H264ClipKeyLosesSpsAndPps", Source::Clip, false, {{2, 99}, {3, 0}, {3, 1}}, false, kWithout2And3},
        LossCase{"H265ClipKeyLosesVpsAndSps", Source::Clip, true, {{2, 99}, {3, 0}, {3, 1}}, false, kWithout2And3},
        // A picture in three slices loses its first slice after a picture that lost its end.
        LossCase{"H264OwnEncoderLosesFirstSlice", Source::OwnEncoder, false, {{2, 99}, {3, 0}}, false,
                 kWithout2And3},
        // The same losses where the end of the picture before is known.
        LossCase{"H264ClipKeyLosesSpsAfterEndedPicture", Source::Clip, false, {{2, 0}, {3, 0}}, false,
                 kWithout2And3},
        LossCase{"H264OwnEncoderLosesFirstSliceAfterEndedPicture", Source::OwnEncoder, false, {{2, 0}, {3, 0}},
                 false, kWithout2And3}),
    [](const auto& info) { return std::string(info.param.name); });

// Random loss of 3% of the packets (resends too) and swapped neighbours,
// over many runs: whatever goes missing, nothing mixed or partial is ever
// handed on.
TEST_F(VideoPacketAssemblyStreamsTest, RandomLossNeverHandsOnAMixedPicture) {
  for (bool h265 : {false, true}) {
    Testing::TestClipOptions options;
    options.frames = 30;
    options.keyInterval = 10;
    options.width = 640;
    options.height = 480;
    options.qp = 18;  // pictures of a few packets each
    auto clip = Testing::EncodeTestClip(dir_.Path(), h265 ? TestVideoCodec::H265 : TestVideoCodec::H264, options);
    ASSERT_TRUE(clip && clip->size() == 30u);
    const auto frames = Packetize(*clip, h265);
    size_t handedOnTotal = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE("h265=" + std::to_string(h265) + " seed=" + std::to_string(seed));
      std::mt19937 random(seed);  // its sequence is the same everywhere
      std::vector<rtc::message_ptr> packets;
      for (const auto& frame : frames) {
        for (const auto& packet : frame) {
          if (random() % 100 < 3) continue;
          packets.push_back(packet);
          // Now and then a packet overtakes the one before it, within its frame.
          if (random() % 100 < 5 && packets.size() >= 2 &&
              TimestampOf(packets[packets.size() - 2]) == TimestampOf(packet)) {
            std::swap(packets[packets.size() - 2], packets.back());
          }
        }
      }
      VideoPacketAssembly assembly(h265, [] {});
      handedOnTotal += Deliver(assembly, frames, packets, clock_, 100ms, [&] { return random() % 100 < 3; }).size();
      if (HasFailure()) return;
    }
    // Most pictures still arrive.
    EXPECT_GT(handedOnTotal, 40u * 30u / 2);
  }
}

// Packets on a payload type the session never uses are dropped, and say so once.
TEST_F(VideoPacketAssemblyStreamsTest, ForeignPayloadTypeIsDroppedWithOneLogLine) {
  const auto frames = Packetize(OwnEncoderFrames(true, 4), true, 97);
  ASSERT_EQ(frames.size(), 4u);
  std::vector<rtc::message_ptr> packets;
  for (const auto& frame : frames) packets.insert(packets.end(), frame.begin(), frame.end());
  VideoPacketAssembly assembly(true, [] {});
  EXPECT_TRUE(Deliver(assembly, frames, packets, clock_, 30ms).empty());
  const auto logs = Logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& line) {
                            return line.find("[RTP] video packets of another payload type dropped payloadType=97") !=
                                   std::string::npos;
                          }),
            1);
}

}  // namespace
}  // namespace ZolmarenScreen::Share
