// The encoder sessions a sender start tries, in order, as a pure function of
// the stream and its display: each try is what follows when every one before
// it failed.

#include "sharescreen/ShareScreenEncoderLadder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ZolmarenScreen::ShareScreen {
namespace {

std::vector<std::string> Sessions(const std::vector<EncoderAttempt>& ladder) {
  std::vector<std::string> out;
  for (const auto& a : ladder) {
    out.push_back(std::string(a.codec == ShareScreenCodec::H265 ? "H265 " : "H264 ") + std::to_string(a.config.width) +
                  "x" + std::to_string(a.config.height) + "@" + std::to_string(a.config.fps));
  }
  return out;
}

ShareScreenConfig Stream(uint32_t width, uint32_t height, bool extend, bool hiDPI = false) {
  ShareScreenConfig c;
  c.width = width;
  c.height = height;
  c.fps = 30;
  c.virtualDisplay = extend;
  c.hiDPI = hiDPI;
  return c;
}

TEST(ShareScreenEncoderLadder, TriesEachFallbackInOrder) {
  MacVirtualDisplayGeometry hiDPI;
  hiDPI.modeWidth = 2560;
  hiDPI.modeHeight = 1440;
  hiDPI.useHiDPICapture = true;
  ShareScreenConfig negotiated = Stream(3840, 2160, true);
  negotiated.negotiated = true;
  ShareScreenConfig forced = Stream(1920, 1080, false);
  forced.forceH264 = true;
  const struct {
    const char* name;
    ShareScreenConfig stream;
    MacVirtualDisplayGeometry geometry;
    std::vector<std::string> sessions;
  } cases[] = {
      {"an Extend within 4K", Stream(1920, 1080, true), {}, {"H265 1920x1080@30", "H264 1920x1080@60"}},
      {"a negotiated stream: its format or nothing", negotiated, {}, {"H265 3840x2160@30"}},
      {"a HiDPI 5K Extend down to its mode size", Stream(5120, 2880, true, true), hiDPI,
       {"H265 5120x2880@30", "H265 4096x2304@30", "H265 4608x2592@30", "H265 4096x2304@30", "H264 5120x2880@60",
        "H264 4096x2304@60", "H264 3840x2160@60", "H264 2560x1440@60"}},
      {"a Mirror at smaller sizes with both codecs", Stream(2880, 1800, false),
       {},
       {"H265 2880x1800@30", "H265 2304x1440@30", "H265 1728x1080@30", "H265 1152x720@30", "H264 2880x1800@60",
        "H264 2304x1440@60", "H264 1728x1080@60", "H264 1152x720@60"}},
      {"a forced H.264 Mirror", forced, {}, {"H264 1920x1080@30", "H264 1280x720@30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ladder = EncoderFallbackLadder(c.stream, c.geometry);
    EXPECT_EQ(Sessions(ladder), c.sessions);
    // Each try is a whole configuration: its bit rate follows its size.
    for (const auto& a : ladder) EXPECT_GT(a.config.bitrate, 0u);
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
