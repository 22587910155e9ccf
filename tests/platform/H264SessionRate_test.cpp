// An H.264 session asked for Main at 4:2:0 gives a Main stream, and no second
// of it holds more than the data-rate limit, even when every frame is noise.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/PixelBuffer.h"
#include "platform/VideoCodec.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 192;
constexpr int kRate = 30;

PixelBufferRef Noise(std::mt19937& random) {
  PixelBufferRef image = PixelBuffer::Create(PixelFormat::YUV420BiPlanarVideoRange, kWidth, kHeight);
  for (size_t plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < image->PlaneHeight(plane); ++y) {
      uint8_t* row = image->PlaneData(plane) + size_t(y) * image->PlaneBytesPerRow(plane);
      for (int x = 0; x < image->PlaneWidth(plane) * int(image->PlaneBytesPerSample(plane)); ++x) {
        row[x] = uint8_t(16 + random() % 220);
      }
    }
  }
  return image;
}

TEST(H264SessionRateTest, AMainStreamWithinTheLimitInEverySecond) {
  // The limit as the H.264 encoder sets it: bytes over one second.
  constexpr double kLimitBytes = 40000;
  std::vector<EncodedVideoSample> samples;
  CompressionSession::Ref session =
      Testing::CollectingSession(kVideoCodecH264, kWidth, kHeight, PixelFormat::YUV420BiPlanarVideoRange, samples);
  ASSERT_NE(session, nullptr);
  session->SetProperty(CompressionProperty::PrioritizeEncodingSpeedOverQuality, true);
  session->SetProperty(CompressionProperty::ProfileLevel, std::string("H264_Main_AutoLevel"));
  session->SetProperty(CompressionProperty::ExpectedFrameRate, double(kRate));
  session->SetProperty(CompressionProperty::AverageBitRate, int64_t(kLimitBytes * 8 * 100 / 110));
  session->SetProperty(CompressionProperty::DataRateLimits, std::vector<double>{kLimitBytes, 1.0});
  std::mt19937 random(5);
  constexpr int kFrames = 4 * kRate;
  for (int i = 0; i < kFrames; ++i) {
    EncodeFrameOptions options;
    options.forceKeyFrame = i == 0;
    ASSERT_EQ(session->EncodeFrame(Noise(random), int64_t(i) * 1000000 / kRate, 1000000 / kRate, &options,
                                   uint64_t(i)),
              kVideoNoErr);
  }
  session->CompleteFrames();
  session->Invalidate();
  ASSERT_EQ(samples.size(), size_t(kFrames));

  // The sequence parameters say Main (profile_idc 77).
  const std::vector<uint8_t>* record = samples[0].format->ExtensionAtom("avcC");
  ASSERT_NE(record, nullptr);
  ASSERT_GT(record->size(), 1u);
  EXPECT_EQ((*record)[1], 77);

  // Every run of a second's frames.
  double most = 0;
  for (int first = 0; first + kRate <= kFrames; ++first) {
    double bytes = 0;
    for (int i = first; i < first + kRate; ++i) bytes += double(samples[size_t(i)].data.size());
    most = std::max(most, bytes);
  }
  EXPECT_LE(most, kLimitBytes);
  // Noise takes what it is given: the limit is nearly reached.
  EXPECT_GT(most, kLimitBytes * 0.8);
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
