#include "sharescreen/ShareScreenFrameSize.h"

#include <gtest/gtest.h>

#include <vector>

namespace ZolmarenScreen::ShareScreen {
namespace {

using Sizes = std::vector<ShareScreenFrameSize>;

TEST(FrameSizeTest, Validity) {
  struct Case {
    uint32_t width, height;
    bool ok;
  } cases[] = {{2, 2, true}, {16384, 16384, true}, {1, 1080, false}, {16385, 1080, false}, {1920, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidShareScreenFrameSize({c.width, c.height}), c.ok) << c.width << "x" << c.height;
  }
  EXPECT_FALSE(IsValidShareScreenStreamConfig({1920, 1080, 0}));
  EXPECT_FALSE(IsValidShareScreenStreamConfig({1920, 1080, 241}));
  EXPECT_TRUE(IsValidShareScreenStreamConfig({1920, 1080, 240}));
  EXPECT_TRUE(IsValidShareScreenStreamConfig({2, 2, 1}));
  EXPECT_FALSE(IsValidShareScreenStreamConfig({1, 1080, 60}));
}

TEST(FrameSizeTest, Fit) {
  struct Case {
    uint32_t width, height, maxWidth, maxHeight;
    ShareScreenFrameSize expected;
  } cases[] = {
      {2560, 1600, 1920, 1080, {1728, 1080}},
      {3840, 2160, 1920, 1200, {1920, 1080}},
      {1280, 720, 3840, 2160, {1280, 720}},  // never enlarged
      {1366, 768, 1280, 720, {1280, 718}},   // rounded down to even
      {1281, 721, 3840, 2160, {1280, 720}},  // odd sources become even too
      {16384, 2, 2, 2, {2, 2}},              // at least 2
      {1, 1080, 1920, 1080, {0, 0}},
      {1920, 1, 1920, 1080, {0, 0}},
      {1920, 1080, 1, 1080, {0, 0}},
      {1920, 1080, 1920, 16385, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitShareScreenFrameSize(c.width, c.height, c.maxWidth, c.maxHeight), c.expected)
        << c.width << "x" << c.height << " into " << c.maxWidth << "x" << c.maxHeight;
  }
}

TEST(FrameSizeTest, HevcDecoderFallbacks) {
  struct Case {
    uint32_t width, height;
    Sizes expected;
  } cases[] = {
      {5120, 2880, {{4096, 2304}, {3840, 2160}}},
      {4096, 2160, {{3840, 2024}, {3686, 1944}, {3276, 1728}}},
      {3840, 2400, {{3456, 2160}, {3072, 1920}}},
      {3840, 2160, {}},
      {3440, 1440, {}},
      {16385, 4000, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeHevcDecoderFallbackFrameSizes(c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
  const std::vector<ShareScreenStreamConfig> configs = {
      {4096, 2304, 60}, {4096, 2304, 30}, {3840, 2160, 60}, {3840, 2160, 30}};
  EXPECT_EQ(MakeHevcDecoderFallbackStreamConfigs(5120, 2880), configs);
  EXPECT_TRUE(MakeHevcDecoderFallbackStreamConfigs(1920, 1080).empty());

  // Every list is sorted by area, largest first, and holds only valid sizes.
  for (uint32_t width : {3842u, 4000u, 5120u, 6016u, 7680u, 16384u}) {
    for (uint32_t height : {2u, 1200u, 2162u, 3384u, 4320u, 16384u}) {
      const auto sizes = MakeHevcDecoderFallbackFrameSizes(width, height);
      for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_TRUE(IsValidShareScreenFrameSize(sizes[i]));
        EXPECT_FALSE(sizes[i] == (ShareScreenFrameSize{width, height}));
        if (i > 0) {
          EXPECT_GE(uint64_t(sizes[i - 1].width) * sizes[i - 1].height, uint64_t(sizes[i].width) * sizes[i].height);
        }
      }
    }
  }
}

TEST(FrameSizeTest, MirrorEncoderFallbacks) {
  struct Case {
    uint32_t width, height;
    Sizes expected;
  } cases[] = {
      {2880, 1800, {{2304, 1440}, {1728, 1080}, {1152, 720}}},
      {1920, 1080, {{1280, 720}}},
      {1366, 768, {{1280, 718}}},
      {5120, 2880, {{3840, 2160}, {2560, 1440}, {1920, 1080}, {1280, 720}}},
      {1280, 720, {}},
      {0, 720, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeMirrorEncoderFallbackFrameSizes(c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
