/*
 * Runs the H.264 and H.265 decoders on streams that the test helpers encode in-process, then
 * checks the pictures, return values, statuses and session counts that come out. Input comes from
 * Stream or EncodeThroughLayer, where the first unit is a key frame carrying its parameter sets
 * and later ones are delta frames; a handler installed by Collect gathers decoded pictures in a
 * vector. Feeding order matters: a key frame has to build the session before delta frames decode,
 * and Stop discards that session. Policies held in scope objects imitate machines that lack
 * hardware decoding or refuse sessions.
 */
#include <gtest/gtest.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
// The AddressSanitizer runtime supplies this function, so the declaration and its use below sit
// under the same guard and other builds still link.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "sharescreen/mac/MacH264Decoder.h"
#include "sharescreen/mac/MacH265Decoder.h"
#include "platform/VideoScale.h"
#include "sharescreen/mac/MacVideoDecoderCore.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using Platform::PixelBufferRef;
using Platform::PixelFormat;
using Testing::EncodedUnit;

// One handler call. width and height are the values passed to Decode, which can differ from the
// size of image itself: ReportsSizeOfLatestCall gets 111 x 222 with a picture 320 wide.
struct Received {
  PixelBufferRef image;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp = 0;
};

// The handler keeps a reference to the vector, so the vector must outlive the decoder's last
// callback.
template <typename Decoder>
void Collect(Decoder& decoder, std::vector<Received>& into) {
  decoder.SetFrameHandler([&into](const PixelBufferRef& image, uint32_t w, uint32_t h, uint64_t ts) {
    into.push_back({image, w, h, ts});
  });
}

// Callers rely on unit 0 being a key frame with parameter sets and on the rest being delta frames.
// They assert the count first, since a short result would otherwise be indexed past its end.
std::vector<EncodedUnit> Stream(uint32_t codec, PixelFormat format, int frames = 3, int width = 320, int height = 240) {
  std::vector<PixelBufferRef> pictures;
  for (int i = 0; i < frames; ++i) pictures.push_back(Testing::MakeYCbCrPicture(format, width, height, i));
  return Testing::EncodeThroughLayer(codec, pictures);
}

// profile and chroma go to SetExpectedFormat, and decoded is the pixel format the decoder must
// hand out. It equals format in five of the six rows; H.264 4:2:0 comes out as BGRA instead.
struct RoundTrip {
  bool hevc;
  PixelFormat format;
  const char* profile;
  const char* chroma;
  PixelFormat decoded;
};

class DecoderRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

// Both decoders are set up on one frame list, but c.hevc sends the units to just one of them, so
// the list holds the output of a single codec.
TEST_P(DecoderRoundTripTest, EncodedThroughTheLayerDecodesCloseToTheSource) {
  const RoundTrip& c = GetParam();
  std::vector<PixelBufferRef> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(Testing::MakeYCbCrPicture(c.format, 320, 240, i));
  auto units = Testing::EncodeThroughLayer(c.hevc ? Platform::kVideoCodecHEVC : Platform::kVideoCodecH264, pictures);
  ASSERT_EQ(units.size(), 3u);

  std::vector<Received> frames;
  MacH265Decoder h265;
  MacH264Decoder h264;
  auto decode = [&](const EncodedUnit& u, uint64_t ts) {
    return c.hevc ? h265.Decode(u.annexB.data(), u.annexB.size(), 320, 240, ts)
                  : h264.Decode(u.annexB.data(), u.annexB.size(), 320, 240, ts);
  };
  Collect(h265, frames);
  Collect(h264, frames);
  h265.SetExpectedFormat(c.profile, c.chroma);
  h264.SetExpectedFormat(c.profile, c.chroma);
  // Timestamps 1000, 1001 and 1002 go in, so the loop below can tell that they pass through and
  // that pictures arrive in input order.
  for (size_t i = 0; i < units.size(); ++i) EXPECT_TRUE(decode(units[i], 1000 + i));
  // No picture arrives after Stop, which makes the count below final.
  c.hevc ? h265.Stop() : h264.Stop();

  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const PixelBufferRef& image = frames[i].image;
    EXPECT_EQ(frames[i].timestamp, 1000 + i);
    EXPECT_EQ(frames[i].width, 320u);
    ASSERT_EQ(image->Format(), c.decoded);
    ASSERT_EQ(image->Width(), 320);
    ASSERT_EQ(image->Height(), 240);
    // BGRA output cannot be compared with a YCbCr source sample by sample, so the source is
    // converted to the same layout first. The limit is 30 here against 35 for the direct
    // comparison, which needs no colour conversion.
    if (c.decoded == PixelFormat::BGRA) {
      PixelBufferRef reference = Platform::PixelBuffer::Create(PixelFormat::BGRA, 320, 240);
      ASSERT_TRUE(Platform::ConvertPixelBuffer(*pictures[i], *reference));
      EXPECT_GT(Testing::BGRAPsnr(*image, *reference), 30.0);
    } else {
      EXPECT_GT(Testing::YCbCrPsnr(*image, *pictures[i]), 35.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    SixPairs, DecoderRoundTripTest,
    ::testing::Values(
        RoundTrip{false, PixelFormat::YUV420BiPlanarVideoRange, "main", "420", PixelFormat::BGRA},
        RoundTrip{false, PixelFormat::YUV422BiPlanarVideoRange, "high422", "422", PixelFormat::YUV422BiPlanarVideoRange},
        RoundTrip{false, PixelFormat::YUV444BiPlanarVideoRange, "high444", "444", PixelFormat::YUV444BiPlanarVideoRange},
        RoundTrip{true, PixelFormat::YUV420BiPlanarVideoRange, "main", "420", PixelFormat::YUV420BiPlanarVideoRange},
        RoundTrip{true, PixelFormat::YUV422BiPlanarVideoRange, "main42210", "422",
                  PixelFormat::YUV422BiPlanarVideoRange},
        RoundTrip{true, PixelFormat::YUV444BiPlanarVideoRange, "main444", "444",
                  PixelFormat::YUV444BiPlanarVideoRange}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) {
      // Googletest wants unique names made of letters, digits and underscores. Codec plus chroma
      // gives that, for example h265_422, as long as no pair is listed twice.
      return std::string(info.param.hevc ? "h265_" : "h264_") + info.param.chroma;
    });

// Counts decoder sessions the codec layer is asked for.
struct SessionCounter {
  // Counts requests, including those the policy then turns down.
  std::atomic<int> decodeSessions{0};
  // Read at the time of each request, so a test can change it between two sessions.
  Platform::VideoCodecPolicy policy;
  // Declared last, so the scope is built after the two members its callback uses and is destroyed
  // before them.
  Platform::ScopedVideoCodecPolicy scope{[this](const Platform::VideoCodecRequest& request) {
    if (!request.encode) ++decodeSessions;
    // Encoders get the default policy, so a change to policy affects decoding alone.
    return request.encode ? Platform::VideoCodecPolicy{} : policy;
  }};
};

// Three 4:2:0 units feed one decoder. frames_ is declared before decoder_ and therefore outlives
// it, which the handler's reference needs. No expected format is set here, so a test that calls no
// SetExpectedFormat runs on the decoder's defaults.
class HevcDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = Stream(Platform::kVideoCodecHEVC, PixelFormat::YUV420BiPlanarVideoRange);
    ASSERT_EQ(units_.size(), 3u);
    Collect(decoder_, frames_);
  }
  bool Decode(const std::vector<uint8_t>& bytes, uint64_t ts = 0) {
    return decoder_.Decode(bytes.data(), bytes.size(), 320, 240, ts);
  }
  std::vector<EncodedUnit> units_;
  std::vector<Received> frames_;
  MacH265Decoder decoder_;
};

// The order of calls is part of the test: once units_[0] has built a session, the delta frame
// would decode. The last lines show that the refused input leaves the decoder usable.
TEST_F(HevcDecoderTest, InputWithoutUnitsOrParameterSetsIsDropped) {
  EXPECT_FALSE(decoder_.Decode(nullptr, 0, 320, 240, 0));
  EXPECT_FALSE(Decode({}));
  EXPECT_FALSE(Decode({1, 2, 3, 4, 5}));     // no start code
  EXPECT_FALSE(Decode(units_[1].annexB));    // a delta frame before any parameter sets
  EXPECT_TRUE(Decode(units_[0].annexB));
  decoder_.Stop();
  EXPECT_EQ(frames_.size(), 1u);
}

// A peer can send units that give no picture without end: reserved slice
// types are refused, and nothing the decoder keeps per unit grows with them.
TEST_F(HevcDecoderTest, ReservedSliceTypesAreRefusedAndBookkeepingStaysBounded) {
  // With a session in place, the refusals below cannot come from missing parameter sets.
  ASSERT_TRUE(Decode(units_[0].annexB));
  auto unitOfType = [](unsigned type) {
    // HEVC keeps the unit type in bits 1 to 6 of the first header byte, hence the shift: type 24
    // is written as 48.
    return std::vector<uint8_t>{0, 0, 0, 1, uint8_t(type << 1), 1, 0xAF, 0x12, 0x34, 0x56, 0x78};
  };
  for (unsigned type : {10u, 15u, 22u, 23u, 24u, 31u}) EXPECT_FALSE(Decode(unitOfType(type))) << type;
#if defined(__SANITIZE_ADDRESS__)
  // Straight to the codec layer, such units are taken and give nothing: what
  // it keeps for each frame it waits on stays bounded.
  std::vector<std::vector<uint8_t>> sets;
  // The codec layer takes a 4-byte big-endian length before each unit in place of a start code. A
  // unit of 300 bytes gets the prefix 0, 0, 1, 44.
  std::vector<uint8_t> keySample;
  for (const auto& unit : Detail::SplitAccessUnit(units_[0].annexB.data(), units_[0].annexB.size(), true)) {
    // Types 32 to 34 are VPS, SPS and PPS and go into the format description; types below 32 are
    // slice data and go into the sample.
    if (unit.type >= 32 && unit.type <= 34) sets.emplace_back(unit.data, unit.data + unit.size);
    if (unit.type < 32) {
      for (int shift : {24, 16, 8, 0}) keySample.push_back(uint8_t(unit.size >> shift));
      keySample.insert(keySample.end(), unit.data, unit.data + unit.size);
    }
  }
  Platform::VideoFormatDescription::Ref format;
  // The 4 is the size of the length prefix and has to match the prefixes written into keySample.
  ASSERT_EQ(Platform::VideoFormatDescription::CreateFromHEVCParameterSets(sets, 4, &format), Platform::kVideoNoErr);
  Platform::DecompressionSession::Ref session;
  std::atomic<int> pictures{0};
  ASSERT_EQ(Platform::DecompressionSession::Create(
                format, {false, PixelFormat::YUV420BiPlanarVideoRange, false},
                [&](Platform::VideoStatus, const PixelBufferRef& image, int64_t, Platform::VideoFrameReference) {
                  // The comparison adds 1 or 0, so a callback without an image is not counted.
                  pictures += image != nullptr;
                },
                &session),
            Platform::kVideoNoErr);
  Platform::EncodedVideoSample sample;
  sample.format = format;
  sample.data = keySample;
  // A real key frame goes first, so the units that follow reach a session that has already been
  // given a picture.
  session->DecodeFrame(sample, Platform::VideoFrameReference(0));
  // The prefix says 7 and exactly 7 bytes follow: a 2-byte header of type 24 and 5 more.
  sample.data = {0, 0, 0, 7, 24 << 1, 1, 0xAF, 0x12, 0x34, 0x56, 0x78};
  // These first 1000 calls let queues and caches reach their steady size, so that filling them is
  // not measured as growth.
  for (int i = 0; i < 1000; ++i) session->DecodeFrame(sample, Platform::VideoFrameReference(0));
  const size_t before = __sanitizer_get_current_allocated_bytes();
  for (int i = 0; i < 30000; ++i) session->DecodeFrame(sample, Platform::VideoFrameReference(0));
  const size_t after = __sanitizer_get_current_allocated_bytes();
  // The conditional keeps the unsigned difference from wrapping when memory use went down. 512 KiB
  // over 30000 calls is about 17 bytes a call, so even a small record kept for each unit would
  // exceed it.
  EXPECT_LT(after > before ? after - before : 0, size_t(512) << 10);
  // pictures is declared after session and is destroyed first, so the session is shut down while
  // the callback's target still exists.
  session->Invalidate();
#endif
}

// Splitting the key frame in two shows that the parameter sets alone are enough to build the
// session. Decode returns false for them because no picture was submitted, so a false result does
// not by itself mean failure; LastSessionCreationFailed tells the two apart.
TEST_F(HevcDecoderTest, ParameterSetsAloneBuildTheSessionOnceAndSubmitNothing) {
  SessionCounter counter;
  auto units = Detail::SplitAccessUnit(units_[0].annexB.data(), units_[0].annexB.size(), true);
  std::vector<uint8_t> setsOnly;
  std::vector<uint8_t> slicesOnly;
  for (const auto& unit : units) {
    // The split units come without start codes, so one is put back before each.
    auto& target = unit.type >= 32 && unit.type <= 34 ? setsOnly : slicesOnly;
    target.insert(target.end(), {0, 0, 0, 1});
    target.insert(target.end(), unit.data, unit.data + unit.size);
  }
  EXPECT_FALSE(Decode(setsOnly));
  EXPECT_EQ(counter.decodeSessions, 1);
  EXPECT_TRUE(Decode(slicesOnly));
  EXPECT_TRUE(Decode(units_[0].annexB));  // the same sets again: no new session
  EXPECT_TRUE(Decode(units_[1].annexB));
  EXPECT_EQ(counter.decodeSessions, 1);
  EXPECT_FALSE(decoder_.LastSessionCreationFailed());
}

// The stream is Main 4:2:0, so the profile is what fails to match at first and the chroma the
// second time. Stop resets the flag and the status, which makes the second -12909 a fresh result
// and not a leftover.
TEST_F(HevcDecoderTest, RejectedFormatRecordsStatusUntilStop) {
  decoder_.SetExpectedFormat("main10", "420");
  EXPECT_FALSE(Decode(units_[0].annexB));
  EXPECT_TRUE(decoder_.LastSessionCreationFailed());
  EXPECT_EQ(decoder_.LastSessionCreationStatus(), -12909);
  decoder_.Stop();
  EXPECT_FALSE(decoder_.LastSessionCreationFailed());
  EXPECT_EQ(decoder_.LastSessionCreationStatus(), 0);
  decoder_.SetExpectedFormat("main", "444");  // the chroma is checked too
  EXPECT_FALSE(Decode(units_[0].annexB));
  EXPECT_EQ(decoder_.LastSessionCreationStatus(), -12909);
  EXPECT_TRUE(frames_.empty());
}

TEST_F(HevcDecoderTest, MachineWithoutHardwareDecoder) {
  struct Case {
    Platform::VideoCodecPolicy policy;
    int32_t status;
  };
  // In the first case creating the session fails and its status is passed on. In the second,
  // creation would succeed without hardware, and the decoder itself turns that down with -12910.
  const Case cases[] = {{{-12915, true}, -12915}, {{0, false}, -12910}};
  for (const Case& c : cases) {
    Platform::ScopedVideoCodecPolicy scope([&c](const Platform::VideoCodecRequest& request) {
      return request.encode ? Platform::VideoCodecPolicy{} : c.policy;
    });
    EXPECT_FALSE(Decode(units_[0].annexB));
    EXPECT_TRUE(decoder_.LastSessionCreationFailed());
    EXPECT_EQ(decoder_.LastSessionCreationStatus(), c.status);
    // The failed key frame left no session, so the delta frame has nothing to decode it.
    EXPECT_FALSE(Decode(units_[1].annexB));
    decoder_.Stop();
  }
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(Decode(units_[0].annexB));  // the machine's decoder is back
}

// Both pictures must be in frames_ by the time Stop returns, and the list must not grow
// afterwards.
TEST_F(HevcDecoderTest, NoOutputAfterStop) {
  EXPECT_TRUE(Decode(units_[0].annexB));
  EXPECT_TRUE(Decode(units_[1].annexB));
  decoder_.Stop();
  size_t seen = frames_.size();
  EXPECT_EQ(seen, 2u);
  EXPECT_FALSE(Decode(units_[2].annexB));  // the stream is forgotten: a delta frame has no session
  EXPECT_EQ(frames_.size(), seen);
}

// The size passed in is wrong for the stream on purpose: it is reported as given and does not
// scale the picture. The count is read without a Stop, so the picture must have been delivered by
// the time Decode returns.
TEST_F(HevcDecoderTest, ReportsSizeOfLatestCall) {
  EXPECT_TRUE(decoder_.Decode(units_[0].annexB.data(), units_[0].annexB.size(), 111, 222, 7));
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].width, 111u);
  EXPECT_EQ(frames_[0].height, 222u);
  EXPECT_EQ(frames_[0].timestamp, 7u);
  EXPECT_EQ(frames_[0].image->Width(), 320);
}

// Covers a change of stream in mid-run. Keeping the old session after the refusal would let 4:4:4
// delta frames into a 4:2:0 decoder, and keeping the refused sets could make a repeated key frame
// look unchanged.
TEST_F(HevcDecoderTest, RejectedFormatChangeForgetsTheNewSetsAndTheOldSession) {
  EXPECT_TRUE(Decode(units_[0].annexB));
  auto other = Stream(Platform::kVideoCodecHEVC, PixelFormat::YUV444BiPlanarVideoRange, 2);
  ASSERT_EQ(other.size(), 2u);
  // Installed after the 4:2:0 session was made, so the 0 below means that the refused stream never
  // got as far as asking for a session.
  SessionCounter counter;
  // A key frame of a 4:4:4 stream while 4:2:0 is expected is refused ...
  EXPECT_FALSE(Decode(other[0].annexB));
  EXPECT_EQ(decoder_.LastSessionCreationStatus(), -12909);
  // ... and neither its next frame nor a repeat of its sets reaches the
  // session made for the 4:2:0 stream.
  EXPECT_FALSE(Decode(other[1].annexB));
  EXPECT_FALSE(Decode(other[0].annexB));
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_EQ(counter.decodeSessions, 0);
  // The expected stream's next key frame starts over.
  EXPECT_TRUE(Decode(units_[0].annexB));
  EXPECT_EQ(counter.decodeSessions, 1);
  EXPECT_FALSE(decoder_.LastSessionCreationFailed());
}

// A 4:2:0 picture of this size with 8-bit samples takes 268435456 x 1.5 bytes, or 384 MiB, so a
// few header bytes could demand a huge buffer. The refusal is checked twice: in the codec layer
// called directly, and through the decoder.
TEST_F(HevcDecoderTest, OversizedPictureIsRefusedBeforeAllocation) {
  // VPS and PPS of a real stream with an SPS that claims 16384 x 16384.
  auto units = Detail::SplitAccessUnit(units_[0].annexB.data(), units_[0].annexB.size(), true);
  std::vector<uint8_t> vps, pps;
  for (const auto& unit : units) {
    if (unit.type == 32) vps.assign(unit.data, unit.data + unit.size);
    if (unit.type == 34) pps.assign(unit.data, unit.data + unit.size);
  }
  // The fields follow the order of the H.265 SPS syntax, so none of these writes can be moved.
  Testing::BitWriter w;
  w.Bits(0, 4);       // vps id
  w.Bits(0, 3);       // one sub-layer
  w.Bits(1, 1);
  w.Bits(0x01, 8);    // profile space 0, tier 0, Main
  w.Bits(0x60000000, 32);
  w.Bits(0x9000, 16);
  w.Bits(0, 32);
  w.Bits(120, 8);     // level
  w.Ue(0);            // sps id
  w.Ue(1);            // 4:2:0
  w.Ue(16384);
  w.Ue(16384);
  w.Bits(0, 1);
  // Bit depths are stored as offsets from 8, so the two zeros mean 8-bit luma and chroma.
  w.Ue(0);
  w.Ue(0);
  // A single 1 bit is a complete Exp-Golomb code for 0, so a parser that goes past the fields
  // above still reads well-formed zeros.
  w.Bits(0xFFFFFFFF, 32);
  // The unit header: 0x42 >> 1 is 33, the SPS type. Emulation prevention is applied to the body,
  // where runs of zero bytes could otherwise look like a start code.
  std::vector<uint8_t> sps = {0x42, 0x01};
  auto body = Testing::AddEmulationPrevention(w.Finish());
  sps.insert(sps.end(), body.begin(), body.end());
  Platform::VideoFormatDescription::Ref description;
  EXPECT_NE(Platform::VideoFormatDescription::CreateFromHEVCParameterSets({vps, sps, pps}, 4, &description),
            Platform::kVideoNoErr);
  EXPECT_EQ(description, nullptr);

  std::vector<uint8_t> au;
  for (const auto* set : {&vps, &sps, &pps}) {
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), set->begin(), set->end());
  }
  // The slices are the real ones, so the SPS is the one thing changed in this access unit.
  for (const auto& unit : units) {
    if (unit.type < 32) {
      au.insert(au.end(), {0, 0, 1});
      au.insert(au.end(), unit.data, unit.data + unit.size);
    }
  }
  EXPECT_FALSE(Decode(au));
  EXPECT_TRUE(frames_.empty());
}

// The 0xAA before the first start code is skipped, leaving {40 01}, {42 01 02}, {44 01} and {26 01
// 09 09} in hex. Extra zeros in front of a start code belong to no unit, so the first and third
// have 2 bytes and not 3.
TEST(AccessUnitSplitTest, MixedStartCodesAndTrailingZeros) {
  const std::vector<uint8_t> au = {0xAA, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 2, 0, 0, 1, 0x44, 1, 0,
                                   0,    0, 1, 0x26, 1, 9, 9};
  auto units = Detail::SplitAccessUnit(au.data(), au.size(), true);
  ASSERT_EQ(units.size(), 4u);
  const uint32_t types[] = {32, 33, 34, 19};
  const size_t sizes[] = {2, 3, 2, 4};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(units[i].type, types[i]);
    EXPECT_EQ(units[i].size, sizes[i]);
  }
  // The bytes split the same way for H.264, but the type is the low 5 bits of the header: 0x40
  // gives 0 and 0x26 gives 6, where HEVC reads 32 and 19.
  auto h264 = Detail::SplitAccessUnit(au.data(), au.size(), false);
  ASSERT_EQ(h264.size(), 4u);
  EXPECT_EQ(h264[0].type, 0u);
  EXPECT_EQ(h264[3].type, 6u);
}

// Arranged like the HEVC fixture, again with frames_ declared before the decoder that writes to
// it. Decode passes a fixed timestamp of 5, so these tests tell pictures apart by count and not by
// time.
class H264DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = Stream(Platform::kVideoCodecH264, PixelFormat::YUV420BiPlanarVideoRange);
    ASSERT_EQ(units_.size(), 3u);
    Collect(decoder_, frames_);
  }
  bool Decode(const std::vector<uint8_t>& bytes) { return decoder_.Decode(bytes.data(), bytes.size(), 320, 240, 5); }
  std::vector<EncodedUnit> units_;
  std::vector<Received> frames_;
  MacH264Decoder decoder_;
};

TEST_F(H264DecoderTest, AudAndSeiNeverReachTheDecoderAndStartCodesMix) {
  // Rebuild the key frame with 3-byte start codes, an AUD and a SEI.
  auto units = Detail::SplitAccessUnit(units_[0].annexB.data(), units_[0].annexB.size(), false);
  std::vector<uint8_t> withExtras = {0, 0, 0, 1, 0x09, 0xF0};
  // Copied while withExtras holds just the AUD, so extrasOnly ends up as AUD plus SEI with no
  // slice.
  std::vector<uint8_t> extrasOnly = withExtras;
  const std::vector<uint8_t> sei = {0, 0, 1, 0x06, 0x05, 0x02, 0xFF, 0xFF, 0x80};
  extrasOnly.insert(extrasOnly.end(), sei.begin(), sei.end());
  bool three = true;
  for (const auto& unit : units) {
    // An SEI from the encoder is left out, so the one in the rebuilt frame is the one inserted
    // before each type 5 slice.
    if (unit.type == 6) continue;
    if (unit.type == 5) withExtras.insert(withExtras.end(), sei.begin(), sei.end());
    if (three) {
      withExtras.insert(withExtras.end(), {0, 0, 1});
    } else {
      withExtras.insert(withExtras.end(), {0, 0, 0, 1});
    }
    // Flips with each copied unit: the first gets a 3-byte start code, the second a 4-byte one,
    // and so on.
    three = !three;
    withExtras.insert(withExtras.end(), unit.data, unit.data + unit.size);
  }
  EXPECT_TRUE(Decode(withExtras));
  EXPECT_FALSE(Decode(extrasOnly));  // nothing of these units is slice data
  // The delta frame still decodes, so the units without slice data did not disturb the session.
  EXPECT_TRUE(Decode(units_[1].annexB));
  decoder_.Stop();
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[0].image->Format(), PixelFormat::BGRA);
}

// The policy and the hardware requirement matter when a session is created, so Stop is called to
// make the next key frame build a new one. The two pictures at the end come from the first and the
// last key frame.
TEST_F(H264DecoderTest, HardwareOnlyWhenRequired) {
  SessionCounter counter;
  counter.policy.hardware = false;
  EXPECT_TRUE(Decode(units_[0].annexB));  // software is acceptable unless required
  decoder_.Stop();
  decoder_.SetRequireHardwareDecoder(true);
  EXPECT_FALSE(Decode(units_[0].annexB));
  EXPECT_FALSE(Decode(units_[1].annexB));
  counter.policy.hardware = true;
  decoder_.Stop();
  EXPECT_TRUE(Decode(units_[0].annexB));
  decoder_.Stop();
  EXPECT_EQ(frames_.size(), 2u);
}

TEST_F(H264DecoderTest, RejectsOtherProfileAndSessionFailure) {
  decoder_.SetExpectedFormat("high444", "444");
  EXPECT_FALSE(Decode(units_[0].annexB));
  decoder_.SetExpectedFormat("main", "420");
  decoder_.Stop();
  {
    Platform::ScopedVideoCodecPolicy refuse([](const Platform::VideoCodecRequest& request) {
      return Platform::VideoCodecPolicy{request.encode ? 0 : -12906, true};
    });
    EXPECT_FALSE(Decode(units_[0].annexB));
  }
  // There is no Stop in between: a failed creation must not keep the next key frame from working
  // once the policy is gone.
  EXPECT_TRUE(Decode(units_[0].annexB));
  EXPECT_EQ(frames_.size(), 1u);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

namespace ZolmarenScreen::ShareScreen {
namespace {

TEST(DecoderRangeTest, FullRangeStreamArrivesInVideoRange) {
  // A 4:2:2 stream that says full range: the image still comes out '422v'.
  auto source = Testing::MakeYCbCrPicture(PixelFormat::YUV422BiPlanarFullRange, 320, 240);
  auto units = Testing::EncodeThroughLayer(Platform::kVideoCodecH264, {source});
  ASSERT_EQ(units.size(), 1u);
  std::vector<Received> frames;
  MacH264Decoder decoder;
  Collect(decoder, frames);
  decoder.SetExpectedFormat("high422", "422");
  ASSERT_TRUE(decoder.Decode(units[0].annexB.data(), units[0].annexB.size(), 320, 240, 0));
  decoder.Stop();
  ASSERT_EQ(frames.size(), 1u);
  const PixelBufferRef& image = frames[0].image;
  ASSERT_EQ(image->Format(), PixelFormat::YUV422BiPlanarVideoRange);
  double sum = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      double full = source->PlaneData(0)[size_t(y) * source->PlaneBytesPerRow(0) + size_t(x)];
      // Maps full-range luma to video range: 0 becomes 16 and 255 becomes 235. Samples passed
      // through unconverted would be off by 16 at black and 20 at white. Rows are addressed by
      // bytes per row because they may be padded beyond 320.
      double expected = 16.0 + full * 219.0 / 255.0;
      double d = image->PlaneData(0)[size_t(y) * image->PlaneBytesPerRow(0) + size_t(x)] - expected;
      sum += d * d;
    }
  }
  EXPECT_GT(Testing::Psnr(sum, 320 * 240), 35.0);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
