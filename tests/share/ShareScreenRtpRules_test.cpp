// The RTP session's rules as tables: the format text, its match, the remote
// SDP's candidate rules, the order of NAL units on real x264 and x265 access
// units, the "ZMAX" frames and the RTP clock.

#include <gtest/gtest.h>

#include "share/ShareScreenRtpSession.h"
#include "tests/support/RtcMediaTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Share::RtpDetail {
namespace {

using ShareScreen::ShareScreenCodec;

TEST(ShareScreenRtpRules, FormatTexts) {
  const struct {
    ShareScreenCodec codec;
    const char* profile;
    const char* chroma;
    uint32_t bitDepth;
    const char* text;
  } cases[] = {
      {ShareScreenCodec::H264, "main", "420", 8, "profile-level-id=4d0034;packetization-mode=1;level-asymmetry-allowed=1"},
      {ShareScreenCodec::H264, "high", "420", 8,
       "profile-level-id=640034;packetization-mode=1;level-asymmetry-allowed=1;x-zolmaren-profile=high;"
       "x-zolmaren-chroma=420;x-zolmaren-bit-depth=8"},
      {ShareScreenCodec::H264, "high444", "444", 8,
       "profile-level-id=f40034;packetization-mode=1;level-asymmetry-allowed=1;x-zolmaren-profile=high444;"
       "x-zolmaren-chroma=444;x-zolmaren-bit-depth=8"},
      {ShareScreenCodec::H264, "high422", "422", 8,
       "profile-level-id=7a0034;packetization-mode=1;level-asymmetry-allowed=1;x-zolmaren-profile=high422;"
       "x-zolmaren-chroma=422;x-zolmaren-bit-depth=8"},
      // H.265 always states profile, tier and level: without them a receiver
      // assumes level 3.1 (1280x720 at 30 fps). 4:2:2 and 4:4:4 are the
      // range extensions' profile whatever the profile's name.
      {ShareScreenCodec::H265, "main", "420", 8, "profile-id=1;tier-flag=0;level-id=156"},
      {ShareScreenCodec::H265, "main10", "420", 8,
       "profile-id=2;tier-flag=0;level-id=156;x-zolmaren-profile=main10;x-zolmaren-chroma=420;"
       "x-zolmaren-bit-depth=8"},
      {ShareScreenCodec::H265, "rext", "444", 8,
       "profile-id=4;tier-flag=0;level-id=156;x-zolmaren-profile=rext;x-zolmaren-chroma=444;x-zolmaren-bit-depth=8"},
      {ShareScreenCodec::H265, "main", "444", 8,
       "profile-id=4;tier-flag=0;level-id=156;x-zolmaren-profile=main;x-zolmaren-chroma=444;x-zolmaren-bit-depth=8"},
      {ShareScreenCodec::H265, "main", "422", 8,
       "profile-id=4;tier-flag=0;level-id=156;x-zolmaren-profile=main;x-zolmaren-chroma=422;x-zolmaren-bit-depth=8"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(FormatParameters(item.codec, item.profile, item.chroma, item.bitDepth), item.text)
        << item.profile << " " << item.chroma;
    EXPECT_TRUE(FormatParametersMatch(item.text, item.profile, item.chroma, item.bitDepth));
  }
}

TEST(ShareScreenRtpRules, FormatMatchIsASubstringTest) {
  const std::string high444 = "x-zolmaren-profile=high444;x-zolmaren-chroma=444;x-zolmaren-bit-depth=8";
  EXPECT_TRUE(FormatParametersMatch(high444, "high", "444", 8));
  EXPECT_FALSE(FormatParametersMatch(high444, "high", "422", 8));
  EXPECT_FALSE(FormatParametersMatch("", "high", "444", 8));
  EXPECT_TRUE(FormatParametersMatch("", "main", "420", 8));
}

TEST(ShareScreenRtpRules, RemoteCandidatesMustBeTheControlPeersHostAddress) {
  const std::string head = "v=0\r\no=- 1 1 IN IP6 ::1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  const struct {
    const char* name;
    std::string candidates;
    std::string remote;
    uint32_t interfaceIndex;
    std::string rewritten;  // the candidate lines after the rewrite; empty: refused
  } cases[] = {
      {"host on the peer's address", "a=candidate:1 1 UDP 2122260223 2001:db8::2 50000 typ host\n", "2001:db8::2", 0,
       "a=candidate:1 1 UDP 2122260223 2001:db8::2 50000 typ host\r\n"},
      {"link-local, lower-case transport, named zone, extra fields",
       "a=candidate:7 1 udp 2122260223 fe80::2%eth7 50000 typ host generation 0 network-id 1\r\n", "fe80::2%eth7", 5,
       "a=candidate:7 1 UDP 2122260223 fe80::2%5 50000 typ host\r\n"},
      {"link-local without an interface index", "a=candidate:7 1 UDP 1 fe80::2 50000 typ host\n", "fe80::2", 0, ""},
      {"another address", "a=candidate:1 1 UDP 1 2001:db8::3 50000 typ host\n", "2001:db8::2", 0, ""},
      {"one server-reflexive line among good ones",
       "a=candidate:1 1 UDP 1 2001:db8::2 50000 typ host\na=candidate:2 1 UDP 1 2001:db8::2 50001 typ srflx raddr :: "
       "rport 0\n",
       "2001:db8::2", 0, ""},
      {"component 2", "a=candidate:1 2 UDP 1 2001:db8::2 50000 typ host\n", "2001:db8::2", 0, ""},
      {"TCP", "a=candidate:1 1 TCP 1 2001:db8::2 50000 typ host\n", "2001:db8::2", 0, ""},
      {"port 0", "a=candidate:1 1 UDP 1 2001:db8::2 0 typ host\n", "2001:db8::2", 0, ""},
      {"port out of range", "a=candidate:1 1 UDP 1 2001:db8::2 65536 typ host\n", "2001:db8::2", 0, ""},
      {"fields missing", "a=candidate:1 1 UDP 1 2001:db8::2 50000 typ\n", "2001:db8::2", 0, ""},
      {"no candidate at all", "", "2001:db8::2", 0, ""},
      {"remote address not IPv6", "a=candidate:1 1 UDP 1 2001:db8::2 50000 typ host\n", "192.0.2.1", 0, ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const auto out = RewriteRemoteSdp(head + item.candidates, item.remote, item.interfaceIndex);
    if (item.rewritten.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out, head + item.rewritten);
    }
  }
  EXPECT_EQ(RewriteRemoteSdp(std::string(kMaxSdpBytes + 1, 'a'), "::1", 0), "");
}

TEST(ShareScreenRtpRules, SplitVideoPutsParameterSetsFirst) {
  const struct {
    const char* name;
    bool h265;
    std::vector<uint8_t> input;
    bool required;
    bool ok;
    bool randomAccess;
    std::vector<uint8_t> output;
  } cases[] = {
      {"H.264 key picture with SPS and PPS after SEI", false,
       {0xAA, 0, 0, 0, 1, 0x06, 1, 0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4}, true, true, true,
       {0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x06, 1, 0, 0, 0, 1, 0x65, 4}},
      {"H.264 without PPS while required", false, {0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x65, 4}, true, false, true,
       {0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x65, 4}},
      {"H.264 inter picture without parameter sets", false, {0, 0, 0, 1, 0x41, 9}, false, true, false,
       {0, 0, 0, 1, 0x41, 9}},
      {"the same, parameter sets required", false, {0, 0, 0, 1, 0x41, 9}, true, false, false, {0, 0, 0, 1, 0x41, 9}},
      {"parameter sets only", false, {0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x68, 3}, false, false, false,
       {0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x68, 3}},
      {"an empty unit is left out", false, {0, 0, 0, 1, 0, 0, 0, 1, 0x41, 9}, false, true, false,
       {0, 0, 0, 1, 0x41, 9}},
      {"H.265 IDR with VPS, SPS, PPS", true,
       {0, 0, 0, 1, 0x26, 1, 7, 0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1}, true, true, true,
       {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1, 7}},
      {"H.265 without VPS", true, {0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1, 7}, true, false,
       true, {0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1, 7}},
      {"H.265 unit shorter than its header", true, {0, 0, 0, 1, 0x26}, false, false, false, {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::vector<uint8_t> out;
    bool randomAccess = false;
    EXPECT_EQ(SplitVideo(item.input.data(), item.input.size(), item.h265, out, randomAccess, item.required), item.ok);
    EXPECT_EQ(randomAccess, item.randomAccess);
    EXPECT_EQ(out, item.output);
  }
}

TEST(ShareScreenRtpRules, SplitVideoOnRealAccessUnits) {
  using ZolmarenScreen::Testing::TestVideoCodec;
  for (const bool h265 : {false, true}) {
    SCOPED_TRACE(h265 ? "x265" : "x264");
    ZolmarenScreen::Testing::TempDir dir;
    ZolmarenScreen::Testing::TestClipOptions options;
    options.frames = 6;
    options.keyInterval = 3;
    const auto clip =
        ZolmarenScreen::Testing::EncodeTestClip(dir.Path(), h265 ? TestVideoCodec::H265 : TestVideoCodec::H264, options);
    ASSERT_TRUE(clip && clip->size() == 6u);
    size_t keys = 0;
    for (size_t i = 0; i < clip->size(); ++i) {
      const auto& unit = (*clip)[i];
      std::vector<uint8_t> out;
      bool randomAccess = false;
      const bool ok = SplitVideo(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), h265, out, randomAccess, true);
      // Only key pictures carry every parameter set; they start the stream.
      EXPECT_EQ(ok, randomAccess) << "unit " << i;
      keys += randomAccess;
      EXPECT_EQ(out.size(), unit.size());
      if (ok) {
        const auto types = ZolmarenScreen::Testing::NalTypes(
            std::vector<std::byte>(reinterpret_cast<const std::byte*>(out.data()),
                                   reinterpret_cast<const std::byte*>(out.data()) + out.size()),
            h265 ? TestVideoCodec::H265 : TestVideoCodec::H264);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types[0], h265 ? 32 : 7);
      }
      bool again = false;
      EXPECT_TRUE(SplitVideo(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), h265, out, again, false));
    }
    EXPECT_EQ(keys, 2u);
  }
}

TEST(ShareScreenRtpRules, AuxiliaryFrames) {
  const uint32_t cursor = 0x53435255;
  const uint32_t pointer = 0x53435249;
  const auto frame = MakeAuxiliaryFrame(cursor, {1, 2, 3});
  const std::vector<uint8_t> expected = {'Z', 'M', 'A', 'X', 0, 0, 0, 2, 0x53, 0x43, 0x52, 0x55, 0, 0, 0, 3, 1, 2, 3};
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(MakeAuxiliaryFrame(pointer, std::vector<uint8_t>(kMaxAuxiliaryPayload, 7)).size(), 16 + kMaxAuxiliaryPayload);
  EXPECT_TRUE(MakeAuxiliaryFrame(pointer, std::vector<uint8_t>(kMaxAuxiliaryPayload + 1, 7)).empty());
  EXPECT_TRUE(MakeAuxiliaryFrame(pointer, {}).empty());
  EXPECT_TRUE(MakeAuxiliaryFrame(0x53435243, {1}).empty());

  const auto with = [&](size_t at, uint8_t value) {
    auto copy = expected;
    copy[at] = value;
    return copy;
  };
  auto trailing = expected;
  trailing.push_back(0);
  auto zeroLength = expected;
  zeroLength.resize(16);
  zeroLength[15] = 0;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"as built", expected, true},
      {"version 1", with(7, 1), false},
      {"control command type", with(11, 0x43), false},
      {"bad magic", with(0, 'Y'), false},
      {"length 0", zeroLength, false},
      {"a trailing byte", trailing, false},
      {"shorter than its length", std::vector<uint8_t>(expected.begin(), expected.end() - 1), false},
      {"header only", std::vector<uint8_t>(expected.begin(), expected.begin() + 15), false},
  };
  for (const auto& item : cases) {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    EXPECT_EQ(ParseAuxiliaryFrame(item.bytes.data(), item.bytes.size(), type, payload), item.ok) << item.name;
    if (item.ok) {
      EXPECT_EQ(type, cursor);
      EXPECT_EQ(payload, (std::vector<uint8_t>{1, 2, 3}));
    }
  }
}

TEST(ShareScreenRtpRules, TimestampsAdvanceNinetyTicksPerMillisecond) {
  using namespace std::chrono;
  const struct {
    nanoseconds elapsed;
    uint32_t base;
    uint32_t timestamp;
  } cases[] = {
      {0ns, 0, 0},
      {1ms, 0, 90},
      {999ms, 0, 89910},
      {1s, 0, 90000},
      {1s + 500ms, 10, 135010},
      {11111ns, 0, 0},  // a tick is 11111.1 ns
      {11112ns, 0, 1},
      {hours(30), 0, uint32_t((30ull * 3600 * 90000) & 0xFFFFFFFF)},  // wraps, never overflows
      {1ms, 0xFFFFFFF0u, 74},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(RtpTimestamp(item.elapsed, item.base), item.timestamp) << item.elapsed.count();
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Share::RtpDetail
