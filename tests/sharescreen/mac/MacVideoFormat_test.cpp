/*
 * Feeds H.264 and H.265 format descriptions to ParseMacVideoFormat and compares the codec,
 * profile, chroma, depth and size it reports with expected values. Some descriptions come from a
 * real encoder run. The rest are built byte by byte, through Hvcc and Hevc for H.265 and through
 * Sps and Avc for H.264, so that a table row can change just the bytes under test. Rejected input
 * goes through Unparsable, which demands an entirely empty result. The lookups from codec and
 * chroma names are checked as well, since they must give the same names the parser does.
 */
#include "sharescreen/mac/MacVideoFormat.h"

#include <gtest/gtest.h>

#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using Platform::FourCC;
using Platform::PixelFormat;
using Platform::VideoFormatDescription;
using Testing::BitWriter;

// A rejection has to leave all six fields empty or zero, so a parser that stored the size or codec
// before giving up fails here.
bool Unparsable(const MacVideoFormat& f) {
  return f.codec.empty() && f.profile.empty() && f.chroma.empty() && f.bitDepth == 0 && f.width == 0 && f.height == 0;
}

struct StreamCase {
  uint32_t codec;
  PixelFormat format;
  const char* codecName;
  const char* profile;
  const char* chroma;
};

class RealStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RealStreamTest, EncoderOutputParsesToItsProfileChromaAndDepth) {
  const StreamCase& c = GetParam();
  auto units = Testing::EncodeThroughLayer(c.codec, {Testing::MakeYCbCrPicture(c.format, 320, 240)});
  // These two checks are fatal because units[0] is read next, and an empty list would make that an
  // out-of-range access.
  ASSERT_FALSE(units.empty());
  ASSERT_TRUE(units[0].keyFrame);
  MacVideoFormat parsed = ParseMacVideoFormat(units[0].format);
  EXPECT_EQ(parsed.codec, c.codecName);
  EXPECT_EQ(parsed.profile, c.profile);
  EXPECT_EQ(parsed.chroma, c.chroma);
  // The depth must come from the stream and not from the profile name: the H.265 4:2:2 case
  // expects main42210 and still 8 bits.
  EXPECT_EQ(parsed.bitDepth, 8u);
  EXPECT_EQ(parsed.width, 320u);
  EXPECT_EQ(parsed.height, 240u);
  // The names the encoders and decoders expect for the pair agree.
  EXPECT_EQ(VideoProfileForCodecChroma(c.codecName, c.chroma), c.profile);
  // The enum value is itself the four-character code, so the cast allows a direct comparison; the
  // chroma name has to lead back to the format that was encoded.
  EXPECT_EQ(PixelFormatForVideoChroma(c.chroma), uint32_t(c.format));
}

INSTANTIATE_TEST_SUITE_P(
    SixPairs, RealStreamTest,
    ::testing::Values(
        StreamCase{Platform::kVideoCodecH264, PixelFormat::YUV420BiPlanarVideoRange, "h264", "main", "420"},
        StreamCase{Platform::kVideoCodecH264, PixelFormat::YUV422BiPlanarVideoRange, "h264", "high422", "422"},
        StreamCase{Platform::kVideoCodecH264, PixelFormat::YUV444BiPlanarVideoRange, "h264", "high444", "444"},
        StreamCase{Platform::kVideoCodecHEVC, PixelFormat::YUV420BiPlanarVideoRange, "h265", "main", "420"},
        StreamCase{Platform::kVideoCodecHEVC, PixelFormat::YUV422BiPlanarVideoRange, "h265", "main42210", "422"},
        StreamCase{Platform::kVideoCodecHEVC, PixelFormat::YUV444BiPlanarVideoRange, "h265", "main444", "444"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
      // Gives names such as h264_420. They must be unique within the suite and hold only letters,
      // digits and underscores, so a second case with the same codec and chroma would need a
      // longer name.
      return std::string(info.param.codecName) + "_" + info.param.chroma;
    });

// An hvcC record of the given length with profile idc, chroma and depths.
std::vector<uint8_t> Hvcc(size_t length, uint8_t profileIdc, uint8_t chroma, uint8_t lumaOffset, uint8_t chromaOffset) {
  // Each later field is written only if the record reaches it, which lets a caller ask for a
  // truncated record. The length must be at least 1, because the version byte is written
  // unconditionally.
  std::vector<uint8_t> record(length, 0);
  record[0] = 1;
  if (length > 1) record[1] = profileIdc;
  // Chroma sits in the low two bits under six set reserved bits: 4:2:2 is 0xFC | 2 = 0xFE. The
  // depth bytes keep an offset from 8 in their low three bits, so 10 bits is 0xF8 | 2 = 0xFA. A
  // parser that skips the masking gets wrong values.
  if (length > 16) record[16] = uint8_t(0xFC | chroma);
  if (length > 17) record[17] = uint8_t(0xF8 | lumaOffset);
  if (length > 18) record[18] = uint8_t(0xF8 | chromaOffset);
  return record;
}

// The picture size is given to the description and not to the record, so the 640 by 360 expected
// later can only come from there. The subtype can be changed to pair a good record with the wrong
// codec.
VideoFormatDescription::Ref Hevc(std::vector<uint8_t> record, uint32_t subtype = Platform::kVideoCodecHEVC) {
  return VideoFormatDescription::CreateWithExtensionAtoms(subtype, 640, 360, {{"hvcC", std::move(record)}});
}

TEST(MacVideoFormatTest, HvccRecords) {
  struct Case {
    size_t length;
    // Chroma is 0 for monochrome, then 1, 2 and 3 for 4:2:0, 4:2:2 and 4:4:4. The two depths are
    // offsets from 8, so 2 means 10 bits.
    uint8_t idc, chroma, luma, chromaDepth;
    const char* profile;  // nullptr: unparsable
    const char* chromaName;
    uint32_t depth;
  };
  // In the last row 0x61 is 0110 0001: profile space 1, tier 1 and, in the low five bits, idc 1,
  // which is Main.
  const Case cases[] = {
      {22, 1, 1, 0, 0, nullptr, "", 0},             // one byte short
      {23, 1, 1, 0, 0, "main", "420", 8},           // the shortest record read
      {23, 2, 2, 2, 2, "main10", "422", 10},        // Main 10 takes the chroma it states
      {23, 4, 1, 0, 0, nullptr, "", 0},             // range extensions at 4:2:0
      {23, 4, 2, 0, 0, "main42210", "422", 8},
      {23, 4, 3, 0, 0, "main444", "444", 8},
      {23, 4, 3, 0, 2, nullptr, "", 0},             // unequal bit depths
      {23, 1, 0, 0, 0, nullptr, "", 0},             // monochrome
      {23, 3, 1, 0, 0, nullptr, "", 0},             // Main Still Picture
      {23, 0x61, 1, 0, 0, "main", "420", 8},        // profile space and tier bits are masked off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " idc " + std::to_string(c.idc));
    MacVideoFormat f = ParseMacVideoFormat(Hevc(Hvcc(c.length, c.idc, c.chroma, c.luma, c.chromaDepth)));
    // The early continue also keeps a null expected profile from being compared with a string,
    // which would be undefined.
    if (!c.profile) {
      EXPECT_TRUE(Unparsable(f));
      continue;
    }
    EXPECT_EQ(f.codec, "h265");
    EXPECT_EQ(f.profile, c.profile);
    EXPECT_EQ(f.chroma, c.chromaName);
    EXPECT_EQ(f.bitDepth, c.depth);
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
  }
}

TEST(MacVideoFormatTest, SubtypeAndAtomMustMatch) {
  EXPECT_TRUE(Unparsable(ParseMacVideoFormat(static_cast<const VideoFormatDescription*>(nullptr))));
  // The record is the one accepted in the table above, so only the subtype can cause the
  // rejection.
  EXPECT_TRUE(Unparsable(ParseMacVideoFormat(Hevc(Hvcc(23, 1, 1, 0, 0), FourCC("hev1")))));
  // An avc1 description carrying an hvcC record has no avcC.
  EXPECT_TRUE(Unparsable(ParseMacVideoFormat(Hevc(Hvcc(23, 1, 1, 0, 0), Platform::kVideoCodecH264))));
  // Three bytes end before the level, the length size and the SPS count. Profile 77 needs no SPS
  // to be recognised, yet the record must still be refused for its length.
  auto shortAvcc = VideoFormatDescription::CreateWithExtensionAtoms(Platform::kVideoCodecH264, 16, 16,
                                                                    {{"avcC", {1, 77, 0}}});
  EXPECT_TRUE(Unparsable(ParseMacVideoFormat(shortAvcc)));
}

// An avcC record holding one SPS (and no PPS).
VideoFormatDescription::Ref Avc(const std::vector<uint8_t>& sps, uint8_t profile) {
  // After the level, 0xFF stands for four-byte NAL lengths and 0xE1 for one SPS, both with their
  // reserved bits set. The SPS size follows in two bytes, high byte first, and the zero appended
  // at the end is the PPS count.
  std::vector<uint8_t> avcC = {1, profile, 0, 30, 0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
  avcC.insert(avcC.end(), sps.begin(), sps.end());
  avcC.push_back(0);
  return VideoFormatDescription::CreateWithExtensionAtoms(Platform::kVideoCodecH264, 1280, 720, {{"avcC", avcC}});
}

// SPS: NAL header, profile, constraints 0, level 0, then the Exp-Golomb fields.
std::vector<uint8_t> Sps(uint8_t profile, uint32_t spsId, uint32_t chroma, int separatePlane, uint32_t lumaMinus8,
                         uint32_t chromaMinus8) {
  BitWriter w;
  w.Bits(profile, 8);
  w.Bits(0, 8);
  w.Bits(0, 8);
  // Exp-Golomb codes 0, 1, 2 and 3 as 1, 010, 011 and 00100, so the high10 row's id, chroma and
  // two depths become 1 010 011 011.
  w.Ue(spsId);
  w.Ue(chroma);
  // A negative value leaves the bit out. The syntax has it only for chroma 3, and writing it for
  // another chroma would shift the depths by one bit.
  if (separatePlane >= 0) w.Bits(uint32_t(separatePlane), 1);
  w.Ue(lumaMinus8);
  w.Ue(chromaMinus8);
  w.Bits(0xFFFF, 16);  // the rest of an SPS, not read
  std::vector<uint8_t> sps = {0x67};
  // Escaping works on finished bytes, so it must follow the bit writing. The header 0x67 is not
  // zero and cannot start an escaped sequence, so it can be put in front separately.
  std::vector<uint8_t> body = Testing::AddEmulationPrevention(w.Finish());
  sps.insert(sps.end(), body.begin(), body.end());
  return sps;
}

TEST(MacVideoFormatTest, H264SequenceParameterSets) {
  struct Case {
    const char* name;
    uint8_t profile;
    std::vector<uint8_t> sps;
    const char* expectedProfile;  // nullptr: unparsable
    const char* chroma;
    uint32_t depth;
  };
  // Baseline and Main have no chroma or depth fields in their SPS, so 4:2:0 at 8 bits follows from
  // the profile alone; High and above need the SPS. In the last row only zero bits follow the
  // level, so the prefix never meets its one bit.
  const Case cases[] = {
      {"baseline without SPS", 66, {}, "baseline", "420", 8},
      {"main without SPS", 77, {}, "main", "420", 8},
      {"high", 100, Sps(100, 0, 1, -1, 0, 0), "high", "420", 8},
      {"high10", 110, Sps(110, 0, 1, -1, 2, 2), "high10", "420", 10},
      {"high422", 122, Sps(122, 0, 2, -1, 0, 0), "high422", "422", 8},
      {"high444 skips the separate-plane bit", 244, Sps(244, 0, 3, 1, 0, 0), "high444", "444", 8},
      {"high444 at 4:2:0", 244, Sps(244, 0, 1, -1, 0, 0), "high444", "420", 8},
      {"unequal depths", 100, Sps(100, 0, 1, -1, 0, 1), nullptr, "", 0},
      {"monochrome", 100, Sps(100, 0, 0, -1, 0, 0), nullptr, "", 0},
      {"unknown profile", 88, Sps(88, 0, 1, -1, 0, 0), nullptr, "", 0},
      {"SPS shorter than 5 bytes", 100, {0x67, 100, 0, 0}, nullptr, "", 0},
      {"missing SPS", 100, {}, nullptr, "", 0},
      {"Exp-Golomb code past the end", 100, {0x67, 100, 0, 0, 0, 0}, nullptr, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoFormatDescription::Ref description;
    if (c.sps.empty()) {
      // An empty SPS in the table means a count of zero, hence 0xE0 here, and not one SPS of
      // length zero, which is what Avc would write.
      std::vector<uint8_t> avcC = {1, c.profile, 0, 30, 0xFF, 0xE0, 0};
      description =
          VideoFormatDescription::CreateWithExtensionAtoms(Platform::kVideoCodecH264, 1280, 720, {{"avcC", avcC}});
    } else {
      description = Avc(c.sps, c.profile);
    }
    MacVideoFormat f = ParseMacVideoFormat(description);
    if (!c.expectedProfile) {
      EXPECT_TRUE(Unparsable(f));
      continue;
    }
    EXPECT_EQ(f.codec, "h264");
    EXPECT_EQ(f.profile, c.expectedProfile);
    EXPECT_EQ(f.chroma, c.chroma);
    EXPECT_EQ(f.bitDepth, c.depth);
    EXPECT_EQ(f.width, 1280u);
    EXPECT_EQ(f.height, 720u);
  }
}

TEST(MacVideoFormatTest, EmulationPreventionBytes) {
  // sps_id 127 starts right after the level byte with seven zero bits and a
  // one: the bytes 00 00 01 that need an emulation-prevention byte.
  std::vector<uint8_t> withPrevention = Sps(100, 127, 2, -1, 0, 0);
  ASSERT_GE(withPrevention.size(), 6u);
  EXPECT_EQ(std::vector<uint8_t>(withPrevention.begin() + 2, withPrevention.begin() + 6),
            (std::vector<uint8_t>{0, 0, 3, 1}));
  // With the 03 left in, the id would read as 95 and the chroma as 3, so getting 4:2:2 proves that
  // the byte was dropped.
  MacVideoFormat f = ParseMacVideoFormat(Avc(withPrevention, 100));
  EXPECT_EQ(f.chroma, "422");
  EXPECT_EQ(f.bitDepth, 8u);

  // sps_id 95 gives the byte 03 after a single zero byte: it stays.
  std::vector<uint8_t> singleZero = {0x67, 100, 0x10, 0x00};
  // 95 + 1 is 1100000 in binary and is sent after six zeros, which makes the first byte 0000 0011.
  // The 0x10 before the level keeps the zero byte single, so a parser that drops a 03 after just
  // one zero loses its place.
  BitWriter w;
  w.Ue(95);
  w.Ue(3);
  w.Bits(0, 1);
  w.Ue(0);
  w.Ue(0);
  w.Bits(0xFFFF, 16);
  std::vector<uint8_t> rest = w.Finish();
  ASSERT_EQ(rest[0], 3);
  singleZero.insert(singleZero.end(), rest.begin(), rest.end());
  // The record says profile 244 while the SPS byte says 100. Expecting high444 pins the name to
  // the record.
  f = ParseMacVideoFormat(Avc(singleZero, 244));
  EXPECT_EQ(f.profile, "high444");
  EXPECT_EQ(f.chroma, "444");
  EXPECT_EQ(f.bitDepth, 8u);
}

TEST(MacVideoFormatTest, PixelFormatsAndProfilesForNames) {
  EXPECT_EQ(PixelFormatForVideoChroma("444"), FourCC("444v"));
  EXPECT_EQ(PixelFormatForVideoChroma("422"), FourCC("422v"));
  EXPECT_EQ(PixelFormatForVideoChroma("420"), FourCC("420v"));
  EXPECT_EQ(PixelFormatForVideoChroma(""), FourCC("420v"));
  // A name has to match in full: neither a prefix of 444 nor a longer string starting with it may
  // select 4:4:4.
  EXPECT_EQ(PixelFormatForVideoChroma("44"), FourCC("420v"));
  EXPECT_EQ(PixelFormatForVideoChroma("4444"), FourCC("420v"));

  struct Case {
    const char* codec;
    const char* chroma;
    const char* profile;
  };
  // Codec names are case-sensitive: H265 is not taken for h265 and gets the H.264 name high444.
  const Case cases[] = {
      {"h265", "420", "main"},      {"h264", "420", "main"},      {"h265", "444", "main444"},
      {"h265", "422", "main42210"}, {"h265", "", "main42210"},    {"h264", "444", "high444"},
      {"h264", "422", "high422"},   {"H265", "444", "high444"},   {"", "420", "main"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoProfileForCodecChroma(c.codec, c.chroma), c.profile) << c.codec << " " << c.chroma;
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
