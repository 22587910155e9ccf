// The sender configuration's defaults, the bit-rate rule and the names of the
// remote-start states.
#include <gtest/gtest.h>

#include "sharescreen/ShareScreenConfig.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

TEST(ShareScreenConfigTest, BitrateIsTwentyMegabitsPer720pWithinTheCap) {
  struct Case {
    uint32_t width, height, cap, expected;
  };
  const Case cases[] = {
      {1280, 720, 400'000'000, 20'000'000},  // the unit
      {640, 480, 400'000'000, 20'000'000},   // never below 20 Mbit/s
      {1920, 1080, 400'000'000, 45'000'000},
      {3840, 2160, 400'000'000, 180'000'000},
      {7680, 4320, 0, 400'000'000},          // 0: the 400 Mbit/s cap
      {7680, 4320, 500'000'000, 500'000'000},
      {3840, 2160, 100'000'000, 100'000'000},
      {3840, 2160, 10'000'000, 20'000'000},  // a cap below 20 Mbit/s counts as 20
      {1728, 1080, 400'000'000, 40'500'000},
      {1, 1, 0, 20'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShareScreenBitrateForSize(c.width, c.height, c.cap), c.expected)
        << c.width << "x" << c.height << " cap " << c.cap;
  }
}

TEST(ShareScreenConfigTest, DefaultsAndCopies) {
  ShareScreenConfig config;
  EXPECT_EQ(config.width, 1280u);
  EXPECT_EQ(config.height, 720u);
  EXPECT_EQ(config.fps, 60u);
  EXPECT_EQ(config.bitrate, 20'000'000u);
  EXPECT_EQ(config.bitrateCap, 400'000'000u);
  EXPECT_FLOAT_EQ(config.quality, 0.8f);
  EXPECT_EQ(config.maxQP, 38u);
  EXPECT_EQ(config.placement, 1u);
  EXPECT_TRUE(config.virtualDisplay);
  EXPECT_TRUE(config.cursor);
  EXPECT_FALSE(config.hiDPI || config.videoInfo || config.forceH264 || config.negotiated);
  EXPECT_EQ(config.profile, "main");
  EXPECT_EQ(config.chroma, "420");
  EXPECT_TRUE(config.transport.empty());
  config.transport = "webrtc-rtp-v2";
  config.chroma = "444";
  ShareScreenConfig copy(config);
  EXPECT_EQ(copy.transport, "webrtc-rtp-v2");
  EXPECT_EQ(copy.chroma, "444");
}

TEST(ShareScreenConfigTest, RemoteStartStateNames) {
  const char* names[] = {"Idle", "Pending", "Accepted", "Started", "Rejected", "StartFailed", "TimedOut", "Unknown"};
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_STREQ(RemoteSenderStartStateName(RemoteSenderStartState(i)), names[i]);
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
