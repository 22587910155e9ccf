// ZM_TSAN: the decoder's threads make the pictures.
// Frames that name the rows they changed since the frame before them: the
// H.264 session passes over the other rows, and only when that frame is the
// one it encoded last and the frame is not a key frame; the decoder names the
// rows in which each picture differs from the one before, and makes its
// pictures on its own threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/PixelBuffer.h"
#include "platform/VideoCodec.h"
#include "platform/YCbCrToBGRA.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 128;

// A copy of `from` with a bar of luma `value` over rows [first, end).
PixelBufferRef WithBar(const PixelBuffer& from, int first, int end, uint8_t value = 230) {
  PixelBufferRef image = PixelBuffer::Create(from.Format(), from.Width(), from.Height());
  for (size_t plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < from.PlaneHeight(plane); ++y) {
      std::memcpy(image->PlaneData(plane) + size_t(y) * image->PlaneBytesPerRow(plane),
                  from.PlaneData(plane) + size_t(y) * from.PlaneBytesPerRow(plane),
                  size_t(from.PlaneWidth(plane)) * from.PlaneBytesPerSample(plane));
    }
  }
  for (int y = first; y < end; ++y) {
    std::memset(image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0), value, size_t(from.Width()));
  }
  image->Attachments() = from.Attachments();
  return image;
}

// Rows [first, end) of two images the same, byte for byte.
bool SameRows(const PixelBuffer& a, const PixelBuffer& b, int first, int end) {
  for (size_t plane = 0; plane < a.PlaneCount(); ++plane) {
    const int shift = plane == 0 ? 0 : (ChromaHeightDivisor(a.Format()) == 2 ? 1 : 0);
    const size_t bytes = size_t(a.PlaneWidth(plane)) * a.PlaneBytesPerSample(plane);
    for (int row = first >> shift; row < (end + shift) >> shift; ++row) {
      if (std::memcmp(a.PlaneData(plane) + size_t(row) * a.PlaneBytesPerRow(plane),
                      b.PlaneData(plane) + size_t(row) * b.PlaneBytesPerRow(plane), bytes) != 0)
        return false;
    }
  }
  return true;
}

// Mean absolute luma difference over rows [first, end).
double LumaDifference(const PixelBuffer& a, const PixelBuffer& b, int first, int end) {
  double sum = 0;
  for (int y = first; y < end; ++y) {
    const uint8_t* ra = a.PlaneData(0) + size_t(y) * a.PlaneBytesPerRow(0);
    const uint8_t* rb = b.PlaneData(0) + size_t(y) * b.PlaneBytesPerRow(0);
    for (int x = 0; x < a.Width(); ++x) sum += std::abs(int(ra[x]) - int(rb[x]));
  }
  return sum / (double(end - first) * a.Width());
}

// The largest difference of any byte of a 'BGRA' picture from the same
// stream's bi-planar picture converted whole: the colour it should have.
int WorstAgainstWholeConversion(const PixelBuffer& bgra, const PixelBuffer& biPlanar) {
  PixelBufferRef expected = PixelBuffer::Create(PixelFormat::BGRA, biPlanar.Width(), biPlanar.Height());
  if (!ConvertYCbCrToBGRABand(biPlanar, *expected, 0, biPlanar.Height())) return 256;
  int worst = 0;
  for (int y = 0; y < biPlanar.Height(); ++y) {
    const uint8_t* a = bgra.PlaneData(0) + size_t(y) * bgra.PlaneBytesPerRow(0);
    const uint8_t* b = expected->PlaneData(0) + size_t(y) * expected->PlaneBytesPerRow(0);
    for (int x = 0; x < biPlanar.Width() * 4; ++x) worst = std::max(worst, std::abs(int(a[x]) - int(b[x])));
  }
  return worst;
}

struct Submission {
  PixelBufferRef image;
  FrameChanges changes;
  bool keyFrame = false;
};

// The threads of this process.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The submissions (the first a key frame) encoded at one quantiser.
std::vector<EncodedVideoSample> Encode(const std::vector<Submission>& submissions) {
  std::vector<EncodedVideoSample> samples;
  const PixelBuffer& first = *submissions.front().image;
  CompressionSession::Ref encoder = Testing::CollectingSession(kVideoCodecH264, first.Width(), first.Height(),
                                                               PixelFormat::YUV420BiPlanarVideoRange, samples);
  EXPECT_NE(encoder, nullptr);
  if (!encoder) return {};
  encoder->SetProperty(CompressionProperty::PrioritizeEncodingSpeedOverQuality, true);
  encoder->SetProperty(CompressionProperty::ProfileLevel, std::string("H264_Main_AutoLevel"));
  encoder->SetProperty(CompressionProperty::ExpectedFrameRate, 30.0);
  encoder->SetProperty(CompressionProperty::Quality, 0.7);
  // One quantiser for every frame: the encoder looks again at rows whose
  // reference was coarser than the frame at hand.
  encoder->SetProperty(CompressionProperty::MinAllowedFrameQP, int64_t(20));
  encoder->SetProperty(CompressionProperty::MaxAllowedFrameQP, int64_t(20));
  for (size_t i = 0; i < submissions.size(); ++i) {
    submissions[i].image->Changes() = submissions[i].changes;
    EncodeFrameOptions options;
    options.forceKeyFrame = i == 0 || submissions[i].keyFrame;
    EXPECT_EQ(encoder->EncodeFrame(submissions[i].image, int64_t(i) * 33333, 33333, &options, uint64_t(i)),
              kVideoNoErr);
  }
  encoder->CompleteFrames();
  encoder->Invalidate();
  EXPECT_EQ(samples.size(), submissions.size());
  return samples;
}

// The samples decoded into `decodedFormat`; `threadsStarted`, when given,
// counts the threads the process gained from the session's opening to its
// last picture.
std::vector<PixelBufferRef> Decode(const std::vector<EncodedVideoSample>& samples, PixelFormat decodedFormat,
                                   long* threadsStarted = nullptr) {
  if (samples.empty()) return {};
  std::vector<PixelBufferRef> decoded;
  DecompressionSession::Ref decoder;
  EXPECT_EQ(DecompressionSession::Create(samples[0].format, {false, decodedFormat, false},
                                         [&decoded](VideoStatus, const PixelBufferRef& image, int64_t,
                                                    VideoFrameReference) { decoded.push_back(image); },
                                         &decoder),
            kVideoNoErr);
  if (!decoder) return {};
  const size_t opened = ThreadCount();
  for (const EncodedVideoSample& sample : samples) decoder->DecodeFrame(sample, VideoFrameReference(0));
  decoder->WaitForAsynchronousFrames();
  if (threadsStarted != nullptr) *threadsStarted = long(ThreadCount()) - long(opened);
  decoder->Invalidate();
  return decoded;
}

std::vector<PixelBufferRef> RoundTrip(const std::vector<Submission>& submissions,
                                      PixelFormat decodedFormat = PixelFormat::YUV420BiPlanarVideoRange) {
  return Decode(Encode(submissions), decodedFormat);
}

struct ChangedRowsCase {
  const char* name;
  uint64_t since;           // what the third frame names as its predecessor (the second is frame 2)
  bool keyFrame;            // the third frame is a key frame
  bool barShown;            // the bar left out of the third frame's rows reaches the picture
};

class ChangedRowsTest : public ::testing::TestWithParam<ChangedRowsCase> {};

// Frame 2 adds a bar at rows 32-48 and says so. Frame 3 adds a second bar at
// rows 80-96 but names only rows 32-48: where the encoder trusts that, the
// second bar never reaches the picture, which shows which rows it looked at.
TEST_P(ChangedRowsTest, OnlyTheNamedRowsOfAFrameFollowingTheLastAreLookedAt) {
  const ChangedRowsCase& c = GetParam();
  PixelBufferRef first = Testing::MakeYCbCrPicture(PixelFormat::YUV420BiPlanarVideoRange, kWidth, kHeight);
  PixelBufferRef second = WithBar(*first, 32, 48);
  PixelBufferRef third = WithBar(*second, 80, 96);
  std::vector<PixelBufferRef> decoded = RoundTrip({
      {first, FrameChanges{1, 0, {}}, false},
      {second, FrameChanges{2, 1, {{32, 48}}}, false},
      {third, FrameChanges{3, c.since, {{32, 48}}}, c.keyFrame},
  });
  ASSERT_EQ(decoded.size(), 3u);
  for (const auto& image : decoded) ASSERT_NE(image, nullptr);
  // The bar a frame names is always encoded.
  EXPECT_LT(LumaDifference(*decoded[1], *second, 0, kHeight), 3.0);
  EXPECT_LT(LumaDifference(*decoded[1], *second, 32, 48), 3.0);
  const double toThird = LumaDifference(*decoded[2], *third, 80, 96);
  const double toSecond = LumaDifference(*decoded[2], *second, 80, 96);
  if (c.barShown) {
    EXPECT_LT(toThird, 3.0) << "from the second " << toSecond;
  } else {
    EXPECT_LT(toSecond, 3.0) << "from the third " << toThird;
  }
  EXPECT_LT(LumaDifference(*decoded[2], *third, 0, 80), 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ChangedRowsTest,
    ::testing::Values(ChangedRowsCase{"FollowingTheLast", 2, false, false},
                      // A frame in between was never encoded: the rows say nothing of the reference.
                      ChangedRowsCase{"FollowingAnother", 1, false, true},
                      ChangedRowsCase{"Unnumbered", 0, false, true},
                      ChangedRowsCase{"KeyFrame", 2, true, true}),
    [](const ::testing::TestParamInfo<ChangedRowsCase>& info) { return std::string(info.param.name); });

// Rows at the picture's edges and ranges that do not fall on macroblocks.
TEST(ChangedRowsEdgesTest, RangesOffTheMacroblockGridStillCoverTheirRows) {
  PixelBufferRef first = Testing::MakeYCbCrPicture(PixelFormat::YUV420BiPlanarVideoRange, kWidth, kHeight);
  PixelBufferRef second = WithBar(*first, 0, 2);
  PixelBufferRef third = WithBar(*second, 126, 128);
  PixelBufferRef fourth = WithBar(*third, 46, 50);
  std::vector<PixelBufferRef> decoded = RoundTrip({
      {first, FrameChanges{11, 0, {}}, false},
      {second, FrameChanges{12, 11, {{0, 2}}}, false},
      {third, FrameChanges{13, 12, {{126, 128}}}, false},
      {fourth, FrameChanges{14, 13, {{46, 50}}}, false},
  });
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_LT(LumaDifference(*decoded[1], *second, 0, 2), 3.0);
  EXPECT_LT(LumaDifference(*decoded[2], *third, 126, 128), 3.0);
  EXPECT_LT(LumaDifference(*decoded[3], *fourth, 46, 50), 3.0);
  EXPECT_LT(LumaDifference(*decoded[3], *fourth, 0, kHeight), 3.0);
}

// The decoder's pictures name the bands of rows that differ from the picture
// before: a bar's band (and its neighbours, which the deblocking filter may
// touch), nothing for an unchanged frame. 'BGRA' pictures are made of the
// picture before's rows and the named rows converted: the unnamed rows are
// that picture's bytes, the named ones the frame's.
TEST(ChangedRowsEdgesTest, DecodedPicturesNameTheRowsThatDiffer) {
  std::vector<PixelBufferRef> biPlanar;
  for (PixelFormat format : {PixelFormat::YUV420BiPlanarVideoRange, PixelFormat::BGRA}) {
    SCOPED_TRACE(PixelFormatName(format));
    PixelBufferRef first = Testing::MakeYCbCrPicture(PixelFormat::YUV420BiPlanarVideoRange, kWidth, kHeight);
    PixelBufferRef second = WithBar(*first, 36, 44);
    PixelBufferRef third = WithBar(*first, 36, 44);
    std::vector<PixelBufferRef> decoded = RoundTrip(
        {
            {first, FrameChanges{21, 0, {}}, false},
            {second, FrameChanges{22, 21, {{36, 44}}}, false},
            {third, FrameChanges{23, 22, {}}, false},
        },
        format);
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_NE(decoded[0]->Changes().frame, 0u);
    EXPECT_EQ(decoded[0]->Changes().since, 0u);
    const FrameChanges& bar = decoded[1]->Changes();
    EXPECT_EQ(bar.since, decoded[0]->Changes().frame);
    ASSERT_FALSE(bar.rows.empty());
    EXPECT_GE(bar.rows.front().first, 16);
    EXPECT_LE(bar.rows.front().first, 32);
    EXPECT_GE(bar.rows.back().second, 48);
    EXPECT_LE(bar.rows.back().second, 64);
    EXPECT_TRUE(SameRows(*decoded[1], *decoded[0], 0, bar.rows.front().first));
    EXPECT_TRUE(SameRows(*decoded[1], *decoded[0], bar.rows.back().second, kHeight));
    EXPECT_FALSE(SameRows(*decoded[1], *decoded[0], 36, 44));
    EXPECT_EQ(decoded[2]->Changes().since, decoded[1]->Changes().frame);
    EXPECT_TRUE(decoded[2]->Changes().rows.empty());
    EXPECT_TRUE(SameRows(*decoded[2], *decoded[1], 0, kHeight));
    if (format != PixelFormat::BGRA) {
      EXPECT_LT(LumaDifference(*decoded[2], *third, 0, kHeight), 3.0);
      biPlanar = decoded;
      continue;
    }
    // Every row of every picture is the frame's colour, whichever way it was
    // made: the same stream decoded bi-planar and converted whole.
    ASSERT_EQ(biPlanar.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_LE(WorstAgainstWholeConversion(*decoded[i], *biPlanar[i]), 4) << "picture " << i;
  }
}

// Frames that change the whole picture are not compared with the one before:
// they and the next few are named whole pictures, then a frame is compared
// again and a bar's rows are named once more. Every picture stays the
// frame's, whichever way it was made.
TEST(ChangedRowsEdgesTest, FramesChangingThroughoutAreNotComparedUntilALaterFrameIs) {
  std::vector<PixelBufferRef> biPlanar;
  for (PixelFormat format : {PixelFormat::YUV420BiPlanarVideoRange, PixelFormat::BGRA}) {
    SCOPED_TRACE(PixelFormatName(format));
    PixelBufferRef picture = Testing::MakeYCbCrPicture(PixelFormat::YUV420BiPlanarVideoRange, kWidth, kHeight);
    std::vector<Submission> submissions = {{picture, FrameChanges{31, 0, {}}, false}};
    // Three frames changing throughout, the picture again, then a bar
    // blinking over the picture.
    for (uint8_t value : {60, 120, 180}) {
      const uint64_t n = 31 + submissions.size();
      submissions.push_back({WithBar(*picture, 0, kHeight, value), FrameChanges{n, n - 1, {{0, kHeight}}}, false});
    }
    submissions.push_back({picture, FrameChanges{35, 34, {{0, kHeight}}}, false});
    for (int i = 0; submissions.size() < 15; ++i) {
      const uint64_t n = 31 + submissions.size();
      submissions.push_back(
          {WithBar(*picture, 36, 44, i % 2 == 0 ? 230 : 200), FrameChanges{n, n - 1, {{36, 44}}}, false});
    }
    std::vector<PixelBufferRef> decoded = RoundTrip(submissions, format);
    ASSERT_EQ(decoded.size(), submissions.size());
    // The first frame changing throughout is compared; the next seven not.
    for (size_t i = 1; i <= 8; ++i) EXPECT_EQ(decoded[i]->Changes().since, 0u) << "picture " << i;
    for (size_t i = 9; i < decoded.size(); ++i) {
      const FrameChanges& changes = decoded[i]->Changes();
      EXPECT_EQ(changes.since, decoded[i - 1]->Changes().frame) << "picture " << i;
      ASSERT_FALSE(changes.rows.empty()) << "picture " << i;
      EXPECT_GE(changes.rows.front().first, 16) << "picture " << i;
      EXPECT_LE(changes.rows.back().second, 64) << "picture " << i;
    }
    if (format != PixelFormat::BGRA) {
      for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_LT(LumaDifference(*decoded[i], *submissions[i].image, 0, kHeight), 3.0) << "picture " << i;
      }
      biPlanar = decoded;
      continue;
    }
    ASSERT_EQ(biPlanar.size(), decoded.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_LE(WorstAgainstWholeConversion(*decoded[i], *biPlanar[i]), 4) << "picture " << i;
    }
  }
}

// The decoder makes its pictures on the threads that decoded the frames, in
// bands of 16 rows: decoding starts no thread once the session is open, and
// every picture is the frame's, whole or made of changed rows, to its last
// rows off the macroblock grid (120 rows: seven bands and a half).
TEST(DecodedPictureTest, PicturesAreMadeOnTheDecodersThreadsToTheLastRow) {
  constexpr int kOddWidth = 200, kOddHeight = 120;
  PixelBufferRef picture = Testing::MakeYCbCrPicture(PixelFormat::YUV420BiPlanarVideoRange, kOddWidth, kOddHeight);
  std::vector<Submission> submissions = {{picture, FrameChanges{41, 0, {}}, false}};
  auto add = [&](PixelBufferRef image, std::vector<std::pair<int, int>> rows) {
    const uint64_t n = 41 + submissions.size();
    submissions.push_back({std::move(image), FrameChanges{n, n - 1, std::move(rows)}, false});
  };
  // Changed throughout, so converted whole with the next seven, then bars:
  // one in the last half band, one near the top.
  PixelBufferRef image = WithBar(*picture, 0, kOddHeight, 90);
  add(image, {{0, kOddHeight}});
  for (int i = 0; i < 7; ++i) {
    image = WithBar(*image, 40, 46, uint8_t(150 + 10 * i));
    add(image, {{40, 46}});
  }
  image = WithBar(*image, 113, 119, 60);
  add(image, {{113, 119}});
  image = WithBar(*image, 20, 26, 200);
  add(image, {{20, 26}});
  const std::vector<EncodedVideoSample> samples = Encode(submissions);
  ASSERT_EQ(samples.size(), submissions.size());

  long started = -1;
  const std::vector<PixelBufferRef> biPlanar = Decode(samples, PixelFormat::YUV420BiPlanarVideoRange, &started);
  EXPECT_EQ(started, 0);
  ASSERT_EQ(biPlanar.size(), submissions.size());
  for (size_t i = 0; i < biPlanar.size(); ++i) {
    EXPECT_LT(LumaDifference(*biPlanar[i], *submissions[i].image, 0, kOddHeight), 3.0) << "picture " << i;
    EXPECT_LT(LumaDifference(*biPlanar[i], *submissions[i].image, 112, kOddHeight), 3.0) << "picture " << i;
  }

  started = -1;
  const std::vector<PixelBufferRef> bgra = Decode(samples, PixelFormat::BGRA, &started);
  EXPECT_EQ(started, 0);
  ASSERT_EQ(bgra.size(), submissions.size());
  // The last frames are made of the changed rows.
  EXPECT_EQ(bgra[8]->Changes().since, 0u);
  EXPECT_NE(bgra[9]->Changes().since, 0u);
  EXPECT_NE(bgra[10]->Changes().since, 0u);
  for (size_t i = 0; i < bgra.size(); ++i) {
    EXPECT_LE(WorstAgainstWholeConversion(*bgra[i], *biPlanar[i]), 4) << "picture " << i;
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
