/*
 * Runs the H.264 and H.265 encoders through shared typed tests, then through tests for what
 * differs between them: when a wrong profile is noticed, and how requested rates, quality and QP
 * limits turn into session settings. The usual path is Start, then Encode for each picture, with
 * encoded frames arriving at a handler that stores them, and Stop before the final count. One
 * typed test passes the output on to the decoders as proof that it decodes. Policy scopes change
 * what the codec layer offers, and LogCapture collects the log lines from which applied settings
 * are read.
 */
#include <gtest/gtest.h>

#include "sharescreen/mac/MacH264Decoder.h"
#include "sharescreen/mac/MacH264Encoder.h"
#include "sharescreen/mac/MacH265Decoder.h"
#include "sharescreen/mac/MacH265Encoder.h"
#include "sharescreen/mac/MacKeyFrameBudget.h"
#include "sharescreen/mac/MacVideoEncoderCore.h"
#include "sharescreen/mac/MacVideoFormat.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using Platform::FourCC;
using Platform::PixelBufferRef;
using Platform::PixelFormat;

// The same tests for both encoders.
template <typename Encoder>
class EncoderTest : public ::testing::Test {
 protected:
  // Lets one test body pick codec-specific values. The tests reach it and the other members
  // through this->, which C++ needs to find names in a dependent base class.
  static constexpr bool kHevc = std::is_same_v<Encoder, MacH265Encoder>;
  void SetUp() override {
    encoder_.SetFrameHandler([this](MacEncodedFrame frame) { frames_.push_back(std::move(frame)); });
  }
  // An empty profile is replaced by the one that fits the codec and chroma, so tests that are not
  // about profiles pass the encoder's check of its own output.
  bool Start(const std::string& chroma, uint32_t fps = 1, const std::string& profile = "") {
    return encoder_.Start(320, 240, fps, 2000000, 0.7f, 0, 0,
                          profile.empty() ? VideoProfileForCodecChroma(kHevc ? "h265" : "h264", chroma) : profile,
                          chroma);
  }
  // Full-range 4:2:0 is the format InputPixelFormat reports for this chroma, so these pictures
  // need no conversion.
  PixelBufferRef Capture420(int frame = 0) {
    return Testing::MakeYCbCrPicture(PixelFormat::YUV420BiPlanarFullRange, 320, 240, frame);
  }
  std::vector<bool> KeyFlags() const {
    std::vector<bool> flags;
    for (const auto& f : frames_) flags.push_back(f.keyFrame);
    return flags;
  }

  Encoder encoder_;
  std::vector<MacEncodedFrame> frames_;
};

using Encoders = ::testing::Types<MacH265Encoder, MacH264Encoder>;
TYPED_TEST_SUITE(EncoderTest, Encoders);

// 17 frames are the fewest that show the interval twice, with key frames at 0, 8 and 16. The flags
// are compared without a Stop, so each frame must already have been delivered.
TYPED_TEST(EncoderTest, KeyFramesAtTheIntervalAndOnRequest) {
  ASSERT_TRUE(this->Start("420", 1));  // 1 fps: a forced key frame every 8 frames
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(this->encoder_.Encode(this->Capture420(i % 4), 1000 + i));
  std::vector<bool> expected(17, false);
  expected[0] = expected[8] = expected[16] = true;
  EXPECT_EQ(this->KeyFlags(), expected);
  EXPECT_EQ(this->frames_[3].timestamp, 1003u);
  EXPECT_EQ(this->frames_[3].width, 320u);

  // The last frame was a key frame at the interval, so another one right after it can only stem
  // from the request.
  this->frames_.clear();
  this->encoder_.RequestKeyFrame();
  // Two requests before one frame merge: a single key frame follows, and the frame after it is a
  // delta frame.
  this->encoder_.RequestKeyFrame();
  ASSERT_TRUE(this->encoder_.Encode(this->Capture420(1), 1));
  ASSERT_TRUE(this->encoder_.Encode(this->Capture420(2), 2));
  EXPECT_EQ(this->KeyFlags(), std::vector<bool>({true, false}));

  // A key frame carries its parameter sets in front, with 4-byte start codes.
  const std::vector<uint8_t>& key = this->frames_[0].data;
  ASSERT_GT(key.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 4), std::vector<uint8_t>({0, 0, 0, 1}));
  // Byte 4 is the first header byte after the start code. HEVC keeps the type in bits 1 to 6, so
  // 0x40 gives 32; H.264 keeps it in the low 5 bits, so 0x67 gives 7.
  if (this->kHevc) {
    EXPECT_EQ((key[4] >> 1) & 0x3F, 32);  // VPS
  } else {
    EXPECT_EQ(key[4] & 0x1F, 7);  // SPS
  }
  this->encoder_.Stop();
}

TYPED_TEST(EncoderTest, EveryChromaPassesTheOutputCheckAndDecodes) {
  for (const std::string chroma : {"420", "422", "444"}) {
    SCOPED_TRACE(chroma);
    this->frames_.clear();
    ASSERT_TRUE(this->Start(chroma, 30));
    EXPECT_EQ(this->encoder_.InputPixelFormat(),
              chroma == "420" ? FourCC("420f") : PixelFormatForVideoChroma(chroma));
    for (int i = 0; i < 3; ++i) {
      // For 4:2:2 and 4:4:4 the input is BGRA at twice the width and height, so the encoder has to
      // both convert it and shrink it to 320 x 240.
      PixelBufferRef capture = chroma == "420" ? this->Capture420(i) : Testing::MakeBGRAPicture(640, 480, i);
      ASSERT_TRUE(this->encoder_.Encode(capture, 10 + i));
    }
    this->encoder_.Stop();  // delivers what is pending
    ASSERT_EQ(this->frames_.size(), 3u);

    // The same function gives the fixture's Start its profile, so encoder and decoder agree on
    // what to expect.
    std::string profile = VideoProfileForCodecChroma(this->kHevc ? "h265" : "h264", chroma);
    std::vector<PixelBufferRef> images;
    auto handler = [&images](const PixelBufferRef& image, uint32_t, uint32_t, uint64_t) { images.push_back(image); };
    MacH265Decoder h265;
    MacH264Decoder h264;
    h265.SetFrameHandler(handler);
    h264.SetFrameHandler(handler);
    h265.SetExpectedFormat(profile, chroma);
    h264.SetExpectedFormat(profile, chroma);
    for (const auto& frame : this->frames_) {
      EXPECT_TRUE(this->kHevc ? h265.Decode(frame.data.data(), frame.data.size(), 320, 240, frame.timestamp)
                              : h264.Decode(frame.data.data(), frame.data.size(), 320, 240, frame.timestamp));
    }
    h265.Stop();
    h264.Stop();
    EXPECT_EQ(images.size(), 3u);
  }
}

// Frames 1, 6 and 7 are the accepted ones and make up the count of 3 at the end. Width 318 fails
// because it would have to grow to 320.
TYPED_TEST(EncoderTest, InputFormatsAcceptedAndRejected) {
  ASSERT_TRUE(this->Start("444", 30));
  EXPECT_TRUE(this->encoder_.Encode(Testing::MakeYCbCrPicture(PixelFormat::YUV444BiPlanarVideoRange, 320, 240), 1));
  EXPECT_FALSE(this->encoder_.Encode(Testing::MakeYCbCrPicture(PixelFormat::YUV420BiPlanarVideoRange, 320, 240), 2));
  EXPECT_FALSE(this->encoder_.Encode(Testing::MakeBGRAPicture(318, 240), 3));  // a conversion never enlarges
  EXPECT_FALSE(this->encoder_.Encode(nullptr, 4));
  // Starts again without a Stop in between; frame 1 from the first session still counts in the
  // total.
  ASSERT_TRUE(this->Start("420", 30));
  EXPECT_FALSE(this->encoder_.Encode(Testing::MakeBGRAPicture(320, 240), 5));  // only 4:2:2 and 4:4:4 convert
  EXPECT_TRUE(this->encoder_.Encode(Testing::MakeYCbCrPicture(PixelFormat::YUV420BiPlanarVideoRange, 320, 240), 6));
  EXPECT_TRUE(this->encoder_.Encode(this->Capture420(), 7));
  this->encoder_.Stop();
  EXPECT_EQ(this->frames_.size(), 3u);
  EXPECT_FALSE(this->encoder_.Encode(this->Capture420(), 8));  // after Stop
  EXPECT_FALSE(this->encoder_.Budget().CanRetry());
}

// The first policy makes session creation fail with a status, and the second lets it succeed
// without hardware. Neither may leave a half-started encoder: Encode must refuse, and Start must
// work again once the policies are gone.
TYPED_TEST(EncoderTest, NoHardwareEncoderFailsTheStart) {
  {
    Platform::ScopedVideoCodecPolicy refuse(
        [](const Platform::VideoCodecRequest&) { return Platform::VideoCodecPolicy{-12908, true}; });
    EXPECT_FALSE(this->Start("420"));
  }
  {
    Platform::ScopedVideoCodecPolicy software(
        [](const Platform::VideoCodecRequest&) { return Platform::VideoCodecPolicy{0, false}; });
    EXPECT_FALSE(this->Start("444"));  // HEVC: the bootstrap finds no hardware; H.264: the flag is not true
  }
  EXPECT_FALSE(this->encoder_.Encode(this->Capture420(), 1));
  EXPECT_TRUE(this->frames_.empty());
  EXPECT_TRUE(this->Start("420"));
  this->encoder_.Stop();
}

// For HEVC the mismatch shows up in Start, which validates a bootstrap output before it returns.
TEST(H265EncoderTest, OutputOfAnotherProfileFailsTheBootstrap) {
  MacH265Encoder encoder;
  // 4:2:2 makes Main 4:2:2 10; asking for main444 can never pass the check.
  EXPECT_FALSE(encoder.Start(320, 240, 30, 2000000, 0.7f, 0, 0, "main444", "422"));
}

// For H.264 the check comes later: Start and Encode return true, yet the handler gets nothing
// because the 4:2:2 output is not of the High profile asked for. Callers cannot see this from the
// return values.
TEST(H264EncoderTest, OutputOfAnotherProfileIsDropped) {
  MacH264Encoder encoder;
  std::vector<MacEncodedFrame> frames;
  encoder.SetFrameHandler([&frames](MacEncodedFrame frame) { frames.push_back(std::move(frame)); });
  ASSERT_TRUE(encoder.Start(320, 240, 30, 2000000, 0.7f, 0, 0, "high", "422"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(encoder.Encode(Testing::MakeBGRAPicture(320, 240, i), 1));
  encoder.Stop();
  EXPECT_TRUE(frames.empty());
}

TEST(H264EncoderTest, ProfileIdcForLogs) {
  EXPECT_EQ(Detail::ProfileIdcForChroma("444"), 244u);
  EXPECT_EQ(Detail::ProfileIdcForChroma("422"), 122u);
  EXPECT_EQ(Detail::ProfileIdcForChroma("420"), 77u);
  // An empty chroma is treated like 4:2:0.
  EXPECT_EQ(Detail::ProfileIdcForChroma(""), 77u);
}

// The per-codec settings, worked out before any session exists: H.264 keeps
// its real-time margins (harsher from 1920 x 1080 up), HEVC takes the figures.
TEST(EncoderSessionSettingsTest, PerCodecFigures) {
  struct Case {
    const char* name;
    bool hevc;
    uint32_t width, height, fps, bitrate;
    float quality;
    // With 0, H.264 fills in 32, or 44 at high resolution, while HEVC keeps the 0. The requests of
    // 60 and 70 are both cut to 51.
    uint32_t maxQP;
    const char* chroma;
    // expected
    uint32_t inputFormat;
    const char* profileLevel;
    // The interval is 8 seconds of frames, so 60 fps gives 480. A frame rate of 0 gives 8 and not
    // 0, as if it were 1.
    uint32_t keyFrameInterval, bitratePercent, sessionBitrate;
    bool limitDataRate;
    // An eighth of the session bitrate plus a tenth: 6000000 / 8 x 1.1 = 825000. In the tiny-rate
    // row 4 becomes 3, which rounds down to 0 bytes, and the limit stays switched on all the same.
    int64_t dataRateBytes;
    float appliedQuality;
    uint32_t appliedMaxQP;
    bool highResolution;
  };
  using Platform::FourCC;
  // Between the 720p and 1440p rows the H.264 share of the bitrate drops from 75 to 40 percent, so
  // 20000000 becomes 8000000; the quality cap falls from 0.80 to 0.50, and a max QP of 30 is
  // raised to 44. A quality of 0.6 is below the cap and stays.
  const Case cases[] = {
      {"h264 720p", false, 1280, 720, 60, 8000000, 0.9f, 0, "420",
       FourCC("420f"), "H264_Main_AutoLevel", 480, 75, 6000000, true, 825000, 0.80f, 32, false},
      {"h264 1440p", false, 2560, 1440, 60, 20000000, 0.9f, 30, "420",
       FourCC("420f"), "H264_Main_AutoLevel", 480, 40, 8000000, true, 1100000, 0.50f, 44, true},
      {"h264 1080p is not above 1080p", false, 1920, 1080, 60, 20000000, 0.9f, 0, "420",
       FourCC("420f"), "H264_Main_AutoLevel", 480, 75, 15000000, true, 2062500, 0.80f, 32, false},
      {"h264 444 quality kept", false, 1280, 720, 30, 4000000, 0.6f, 40, "444",
       FourCC("444v"), nullptr, 240, 75, 3000000, true, 412500, 0.60f, 40, false},
      {"h264 tiny rate still capped", false, 640, 360, 0, 4, 2.0f, 60, "420",
       FourCC("420f"), "H264_Main_AutoLevel", 8, 75, 3, true, 0, 0.80f, 51, false},
      {"hevc as negotiated", true, 3840, 2160, 60, 30000000, 0.95f, 0, "420",
       FourCC("420f"), "HEVC_Main_AutoLevel", 480, 100, 30000000, false, 0, 0.95f, 0, false},
      {"hevc 444 max QP clamped", true, 1920, 1080, 30, 10000000, -1.0f, 70, "444",
       FourCC("444v"), nullptr, 240, 100, 10000000, false, 0, 0.0f, 51, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = Detail::EncoderSessionSettings::For(c.hevc, c.width, c.height, c.fps, c.bitrate, c.quality, c.maxQP,
                                                        c.chroma);
    EXPECT_EQ(s.inputFormat, c.inputFormat);
    // EXPECT_STREQ accepts null pointers and treats null as equal to null alone, which the 4:4:4
    // rows need.
    EXPECT_STREQ(s.profileLevel, c.profileLevel);
    EXPECT_EQ(s.keyFrameInterval, c.keyFrameInterval);
    EXPECT_EQ(s.bitratePercent, c.bitratePercent);
    EXPECT_EQ(s.bitrate, c.sessionBitrate);
    EXPECT_EQ(s.limitDataRate, c.limitDataRate);
    EXPECT_EQ(s.dataRateBytesPerSecond, c.dataRateBytes);
    EXPECT_FLOAT_EQ(s.quality, c.appliedQuality);
    EXPECT_EQ(s.maxQP, c.appliedMaxQP);
    EXPECT_EQ(s.highResolution, c.highResolution);
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

#include <mutex>

#include "platform/SystemLog.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

// The encoder's own account of the settings it gave its session.
class LogCapture {
 public:
  LogCapture() {
    Platform::SetSystemLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      // Stores a copy of the text, since a string_view does not own what it points to.
      lines_.emplace_back(line);
    });
  }
  // The callback holds this, so the sink has to be removed before the members it writes to are
  // gone.
  ~LogCapture() { Platform::SetSystemLogSinkForTesting({}); }
  // Returns a copy of the first matching line, made under the lock. An empty string means no
  // match, so callers test for that first.
  std::string Find(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(H264EncoderTest, RealTimeLimitsBelowAndAboveTheHighResolutionThreshold) {
  struct Case {
    uint32_t width, height, bitrate, maxQP;
    float quality;
    std::vector<std::string> expected;
  };
  // The space after a data rate ends the number, so a longer one cannot match, and lowercase
  // quality= does not match inside requestedQuality=. The last row guards against overflow:
  // 4000000000 x 40 does not fit in 32 bits, yet the result must be 1600000000, with a byte limit
  // of 220000000.
  const Case cases[] = {
      {1280, 720, 20000000, 38, 0.9f,
       {"highResolution=NO", "requestedBitrate=20000000 bitrate=15000000 bitratePercent=75",
        "dataRateLimitBytesPerSecond=2062500 ", "requestedQuality=0.90 quality=0.80", "requestedMaxQP=38 maxQP=38"}},
      {1920, 1080, 20000000, 0, 0.7f,
       {"highResolution=NO", "bitrate=15000000 bitratePercent=75", "quality=0.70", "requestedMaxQP=0 maxQP=32"}},
      {1920, 1088, 20000000, 0, 0.7f,
       {"highResolution=YES", "bitrate=8000000 bitratePercent=40", "dataRateLimitBytesPerSecond=1100000 ",
        "requestedQuality=0.70 quality=0.50", "maxQP=44"}},
      {2560, 1440, 4000000000u, 38, 1.5f,
       {"requestedBitrate=4000000000 bitrate=1600000000", "dataRateLimitBytesPerSecond=220000000 ",
        "requestedQuality=1.00 quality=0.50", "requestedMaxQP=38 maxQP=44"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // A new capture for each case keeps Find from returning an earlier case's line. It is declared
    // before the encoder and so outlives it.
    LogCapture log;
    MacH264Encoder encoder;
    ASSERT_TRUE(encoder.Start(c.width, c.height, 30, c.bitrate, c.quality, c.maxQP, 0, "main", "420"));
    std::string started = log.Find("H264 encoder started");
    ASSERT_FALSE(started.empty());
    for (const std::string& part : c.expected) EXPECT_NE(started.find(part), std::string::npos) << part << "\n" << started;
    encoder.Stop();
  }
}

TEST(H265EncoderTest, QPLimitsAndBaseQP) {
  LogCapture log;
  MacH265Encoder encoder;
  // An unsupported base QP is not an error: Start still succeeds, and the log is where the test
  // sees it.
  ASSERT_TRUE(encoder.Start(320, 240, 30, 2000000, 0.7f, 60, 20, "main", "420"));
  // libx265 takes no per-frame QP: the base QP is reported as unsupported.
  EXPECT_FALSE(log.Find("HEVC base frame QP unsupported requested=20").empty());
  std::string started = log.Find("HEVC encoder started");
  // The max QP appears as passed to Start, and the interval is 8 x 30 = 240.
  EXPECT_NE(started.find("maxQP=60 baseQP=20 forceKeyFrameInterval=240 pixelFormat=420f"), std::string::npos)
      << started;
  EXPECT_FALSE(log.Find("HEVC bootstrap validated hardware=YES profile=main chroma=420 size=320x240").empty());
  encoder.Stop();
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
