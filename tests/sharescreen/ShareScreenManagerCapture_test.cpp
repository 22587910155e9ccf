// A real Extend sender on a private Xorg server with the dummy driver: the
// virtual display, the capture, the H.264 encoder and the frame path to the
// media-packet sender; what it sends decodes to what the display shows.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/MainQueue.h"
#include "sharescreen/ShareScreenManager.h"
#include "sharescreen/mac/MacH264Decoder.h"
#include "tests/sharescreen/ShareScreenEngineFakes.h"
#include "tests/support/DisplayTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using namespace EngineTesting;
using ZolmarenScreen::Testing::TestWindow;
using ZolmarenScreen::Testing::XServer;

// The NAL unit types of an Annex-B H.264 access unit.
std::vector<int> NalTypes(const std::vector<uint8_t>& au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

struct Rgb {
  int r, g, b;
};

// One pixel of a decoded image as RGB, whatever its layout.
Rgb PixelAt(const Platform::PixelBufferRef& image, int x, int y) {
  using Platform::PixelFormat;
  if (image->Format() == PixelFormat::BGRA) {
    const uint8_t* p = image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0) + size_t(x) * 4;
    return {p[2], p[1], p[0]};
  }
  const double luma = image->PlaneData(0)[size_t(y) * image->PlaneBytesPerRow(0) + size_t(x)];
  const int cx = x / Platform::ChromaWidthDivisor(image->Format());
  const int cy = y / Platform::ChromaHeightDivisor(image->Format());
  const uint8_t* c = image->PlaneData(1) + size_t(cy) * image->PlaneBytesPerRow(1) + size_t(cx) * 2;
  const bool full = Platform::IsFullRange(image->Format());
  const double yy = full ? luma : (luma - 16) * 255.0 / 219.0;
  const double cb = (c[0] - 128.0) * (full ? 1.0 : 255.0 / 224.0);
  const double cr = (c[1] - 128.0) * (full ? 1.0 : 255.0 / 224.0);
  auto clamp = [](double v) { return int(std::clamp(v, 0.0, 255.0) + 0.5); };
  return {clamp(yy + 1.5748 * cr), clamp(yy - 0.1873 * cb - 0.4681 * cr), clamp(yy + 1.8556 * cb)};
}

TEST(ShareScreenManagerCaptureTest, ExtendSenderStreamDecodesToWhatTheVirtualDisplayShows) {
  XServer server(XServer::Kind::XorgDummy, 1920, 1080);
  ASSERT_TRUE(server.Started());
  ZolmarenScreen::Testing::GrantDisplayAccess(true, true);

  // The real machine but for the receiving side and the timers.
  EngineFakes fakes;
  ShareScreenEnvironment environment;
  const auto fake = fakes.Environment();
  environment.makeDecoder = fake.makeDecoder;
  environment.makeRenderWindow = fake.makeRenderWindow;
  environment.makeTimer = fake.makeTimer;
  environment.makeDisplaySleepObserver = fake.makeDisplaySleepObserver;
  environment.askScreenConsent = fake.askScreenConsent;
  ShareScreenManager engine(std::move(environment));
  RecordingSender sender;
  sender.Install(engine);

  ShareScreenConfig config;
  config.width = 1920;
  config.height = 1080;
  config.forceH264 = true;
  config.fps = 30;
  ASSERT_TRUE(engine.StartSender(config));
  auto commands = sender.Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(CommandText(commands[0]), "Start Client id=0");
  EXPECT_EQ(commands[0].width, 1920u);
  EXPECT_EQ(commands[0].height, 1080u);
  EXPECT_EQ(commands[0].flags, kShareScreenStartClientFlagsRtp | kShareScreenCommandFlagH264);

  // The virtual display lies right of the main display.
  TestWindow window(1920 + 400, 300, 640, 360, "#ff0000");
  ASSERT_TRUE(window.Shown());
  const size_t shownAt = sender.Count(Network::kImageFramePacketType);
  ASSERT_TRUE(Platform::PumpMainQueueUntil(
      [&] { return sender.Count(Network::kImageFramePacketType) >= shownAt + 8; }, 60s));
  engine.StopSender();

  const auto frames = sender.Frames();
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames[0].keyFrame);
  const auto types = NalTypes(frames[0].bytes);
  EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "sequence parameter set";
  EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end()) << "picture parameter set";
  size_t deltas = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, uint32_t(i));
    EXPECT_EQ(frames[i].width, 1920u);
    EXPECT_EQ(frames[i].codec, 1u);
    deltas += frames[i].keyFrame ? 0 : 1;
  }
  EXPECT_GT(deltas, 0u);

  // The project's decoder turns the stream back into the screen.
  std::mutex mutex;
  Platform::PixelBufferRef last;
  int decoded = 0;
  MacH264Decoder decoder;
  decoder.SetFrameHandler([&](const Platform::PixelBufferRef& image, uint32_t, uint32_t, uint64_t) {
    std::lock_guard lock(mutex);
    last = image;
    ++decoded;
  });
  for (const auto& frame : frames) {
    EXPECT_TRUE(decoder.Decode(frame.bytes.data(), frame.bytes.size(), frame.width, frame.height, 0));
  }
  decoder.Stop();
  std::lock_guard lock(mutex);
  ASSERT_GT(decoded, 0);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->Width(), 1920);
  const Rgb inside = PixelAt(last, 400 + 320, 300 + 180);
  EXPECT_GT(inside.r, 200);
  EXPECT_LT(inside.g, 60);
  EXPECT_LT(inside.b, 60);
  const Rgb outside = PixelAt(last, 100, 100);
  EXPECT_FALSE(outside.r > 200 && outside.g < 60 && outside.b < 60);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
