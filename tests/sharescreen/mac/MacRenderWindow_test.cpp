// The render window on a private X server: GTK window, the view drawing with
// OpenGL or as pictures, mailboxes, overlay and the local pointer.
#include "sharescreen/mac/MacRenderWindow.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/PixelBuffer.h"
#include "platform/RenderSurface.h"
#include "platform/Window.h"
#include "sharescreen/mac/VXShareScreenView.h"
#include "tests/support/RenderTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using Platform::PixelBuffer;
using Platform::PixelBufferRef;
using Platform::PixelFormat;
using Transport = MacRenderWindow::VideoTransport;

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

struct Rgb {
  int r, g, b;
};

struct YCbCr {
  uint8_t y, cb, cr;
};

// What a video-range BT.709 sample should look like on screen.
Rgb Expected(const YCbCr& s) {
  const double y = (s.y - 16.0) / 219.0;
  const double cb = (s.cb - 128.0) / 224.0;
  const double cr = (s.cr - 128.0) / 224.0;
  auto to8 = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return {to8(y + 1.5748 * cr), to8(y - 0.1873 * cb - 0.4681 * cr), to8(y + 1.8556 * cb)};
}

// A '420v' frame in four quadrants, as a decoder would hand it over.
PixelBufferRef QuadrantFrame(int width, int height, const YCbCr (&quadrants)[4]) {
  auto buffer = PixelBuffer::Create(PixelFormat::YUV420BiPlanarVideoRange, width, height);
  auto quadrant = [&](int x, int y) { return quadrants[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)]; };
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->PlaneData(0) + size_t(y) * buffer->PlaneBytesPerRow(0);
    for (int x = 0; x < width; ++x) row[x] = quadrant(x, y).y;
  }
  for (int y = 0; y < buffer->PlaneHeight(1); ++y) {
    uint8_t* row = buffer->PlaneData(1) + size_t(y) * buffer->PlaneBytesPerRow(1);
    for (int x = 0; x < buffer->PlaneWidth(1); ++x) {
      row[x * 2] = quadrant(x * 2, y * 2).cb;
      row[x * 2 + 1] = quadrant(x * 2, y * 2).cr;
    }
  }
  return buffer;
}

PixelBufferRef GreyFrame(int width, int height) {
  const YCbCr grey{126, 128, 128};
  const YCbCr quadrants[4] = {grey, grey, grey, grey};
  return QuadrantFrame(width, height, quadrants);
}

class RenderWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_->Started()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(Platform::EnsureWindowSystem());
  }
  void TearDown() override { Platform::SetWindowContent(Platform::WindowContent::Automatic); }

  static void Pump(std::chrono::milliseconds duration) { Platform::PumpMainQueueFor(duration); }
  static bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return Platform::PumpMainQueueUntil(done, timeout);
  }

  // A full-screen window and a view drawing on it (destroyed before the window).
  struct ViewOnWindow {
    std::unique_ptr<Platform::Window> window;
    VXShareScreenView view;
  };
  // Shows the window with the view attached; true once its surface can draw.
  static bool Show(ViewOnWindow& shown) {
    shown.window = Platform::Window::Create(Platform::Window::Style::FullScreen, {0, 0, kScreenWidth, kScreenHeight},
                                            "Zolmaren Screen");
    if (!shown.window) return false;
    shown.view.AttachToWindow(shown.window.get());
    shown.window->MakeKeyAndOrderFront();
    return PumpUntil([&] { return shown.view.SurfaceReady(); });
  }
  static void SetFramesPerSecond(Platform::Window& window, int framesPerSecond) {
    if (Platform::PictureSurface* pictures = window.Pictures()) {
      pictures->SetPreferredFramesPerSecond(framesPerSecond);
    } else {
      window.Surface().SetPreferredFramesPerSecond(framesPerSecond);
    }
  }

  // Draws frames until the view has drawn at least `frames` of them.
  static bool WaitForDrawnFrames(MacRenderWindow& window, uint32_t frames) {
    return PumpUntil([&] { return window.View() != nullptr && window.View()->DisplayedFrameCount() >= frames; });
  }

  // Windows titled "Zolmaren Screen" that the X server knows and shows.
  int MappedWindowsNamed() {
    std::string output;
    Testing::RunCommand("xwininfo -display " + server_->Display() + " -root -tree", &output);
    int count = 0;
    for (size_t at = output.find("\"Zolmaren Screen\""); at != std::string::npos;
         at = output.find("\"Zolmaren Screen\"", at + 1)) {
      ++count;
    }
    return count;
  }

  friend struct RenderServer;
  static Testing::XServer* server_;
  static Testing::ScopedEnv* cache_;
  static Testing::ScopedEnv* threads_;
  Testing::TempDir home_;
  Testing::ScopedEnv data_{"XDG_DATA_HOME", home_.Path().string()};
  Testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  Testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
};

Testing::XServer* RenderWindowTest::server_ = nullptr;
Testing::ScopedEnv* RenderWindowTest::cache_ = nullptr;
Testing::ScopedEnv* RenderWindowTest::threads_ = nullptr;

// One X server for the whole program: the window system, once set up, stays
// on the display it opened.
struct RenderServer : ::testing::Environment {
  void SetUp() override {
    // Mesa's software rasteriser: a few threads (tests run side by side) and
    // no shader cache written into the home folder.
    RenderWindowTest::cache_ = new Testing::ScopedEnv("MESA_SHADER_CACHE_DISABLE", "true");
    RenderWindowTest::threads_ = new Testing::ScopedEnv("LP_NUM_THREADS", "2");
    RenderWindowTest::server_ = new Testing::XServer(Testing::XServer::Kind::Xvfb, kScreenWidth, kScreenHeight);
  }
  void TearDown() override {
    delete RenderWindowTest::server_;
    delete RenderWindowTest::threads_;
    delete RenderWindowTest::cache_;
    RenderWindowTest::server_ = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const gRenderServer = ::testing::AddGlobalTestEnvironment(new RenderServer);

// What reaches the screen, once drawn with OpenGL and once as pictures.
class RenderWindowContentTest : public RenderWindowTest,
                                public ::testing::WithParamInterface<Platform::WindowContent> {
 protected:
  void SetUp() override {
    RenderWindowTest::SetUp();
    Platform::SetWindowContent(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Content, RenderWindowContentTest,
                         ::testing::Values(Platform::WindowContent::OpenGL, Platform::WindowContent::Pictures),
                         [](const auto& info) {
                           return info.param == Platform::WindowContent::OpenGL ? "OpenGL" : "Pictures";
                         });

TEST_P(RenderWindowContentTest, DecodedFrameAndCursorReachTheScreen) {
  Testing::LogCapture log;
  MacRenderWindow window;
  window.ShowFullscreen(1024, 576);
  ASSERT_TRUE(window.HasWindow());
  EXPECT_TRUE(window.IsFullScreen());
  EXPECT_TRUE(window.IsLocalCursorHidden());

  // 512 x 288 scaled to 1024 x 576 on a 1024 x 768 screen: 96-pixel bars
  // above and below.
  const YCbCr quadrants[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {180, 128, 128}};
  auto frame = QuadrantFrame(512, 288, quadrants);
  std::thread decoder([&] { window.DisplayFrame(frame, 512, 288, 0, false, 0, 0, Transport::RTP); });
  decoder.join();
  frame.reset();

  ShareScreenCursorImage image;
  image.revision = 1;
  image.pixelWidth = image.pixelHeight = 12;
  image.pointWidth = image.pointHeight = 12;
  image.pngData = Testing::MakeSolidPng(12, 12, 255, 0, 255, 255);
  window.DisplayCursorImage(image);
  window.DisplayCursor({1, 0.25f, 0.5f, true});
  ASSERT_TRUE(WaitForDrawnFrames(window, 3));
  ASSERT_TRUE(PumpUntil([&] { return window.View()->CursorImageRevision() == 1; }));
  Pump(100ms);
  // The theme's arrow stood in until the peer's image came.
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen][Cursor] Metal fallback arrow texture ready revision=0"), 1u);
  EXPECT_EQ(log.Count("render frame count=1 "), 1u);

  auto pixels = Platform::GrabScreenPixels(0, 0, kScreenWidth, kScreenHeight);
  ASSERT_TRUE(pixels.has_value());
  auto at = [&](int x, int y) {
    const uint8_t* p = pixels->data() + (size_t(y) * kScreenWidth + x) * 4;
    return Rgb{p[2], p[1], p[0]};
  };
  auto expectNear = [&](int x, int y, Rgb expected, const char* what) {
    const Rgb actual = at(x, y);
    EXPECT_NEAR(actual.r, expected.r, 3) << what << " at " << x << "," << y;
    EXPECT_NEAR(actual.g, expected.g, 3) << what << " at " << x << "," << y;
    EXPECT_NEAR(actual.b, expected.b, 3) << what << " at " << x << "," << y;
  };
  expectNear(100, 40, {0, 0, 0}, "top bar");
  expectNear(100, 730, {0, 0, 0}, "bottom bar");
  const char* names[4] = {"top left", "top right", "bottom left", "bottom right"};
  for (int q = 0; q < 4; ++q) {
    const int x = (q % 2 == 0) ? 128 : 896;
    const int y = 96 + ((q < 2) ? 72 : 432);
    expectNear(x, y, Expected(quadrants[q]), names[q]);
    expectNear(x + 100, y + 60, Expected(quadrants[q]), names[q]);
  }
  // The cursor's top left at a quarter of the width, half of the video's height.
  expectNear(256 + 5, 96 + 288 + 5, {255, 0, 255}, "cursor");
  expectNear(256 - 3, 96 + 288 + 5, Expected(quadrants[2]), "left of the cursor");
  window.Close();
}

// Every format a decoder hands over reaches the screen in its colour.
TEST_P(RenderWindowContentTest, EveryDecodedFormatIsShownInItsColour) {
  ViewOnWindow shown;
  ASSERT_TRUE(Show(shown));
  const YCbCr sample{81, 90, 240};
  const Rgb red = Expected(sample);
  // Full range: the same arithmetic without the offsets and scales.
  const auto full = [](const YCbCr& s) {
    const double y = s.y / 255.0, cb = (s.cb - 128.0) / 255.0, cr = (s.cr - 128.0) / 255.0;
    auto to8 = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    return Rgb{to8(y + 1.5748 * cr), to8(y - 0.1873 * cb - 0.4681 * cr), to8(y + 1.8556 * cb)};
  };
  const struct {
    PixelFormat format;
    Rgb expected;
  } cases[] = {{PixelFormat::YUV420BiPlanarVideoRange, red},
               {PixelFormat::YUV420BiPlanarFullRange, full(sample)},
               {PixelFormat::YUV422BiPlanarVideoRange, red},
               {PixelFormat::YUV444BiPlanarVideoRange, red},
               {PixelFormat::BGRA, {30, 140, 220}}};
  for (const auto& c : cases) {
    auto frame = PixelBuffer::Create(c.format, 320, 240);
    if (c.format == PixelFormat::BGRA) {
      for (int y = 0; y < 240; ++y) {
        uint8_t* row = frame->PlaneData(0) + size_t(y) * frame->PlaneBytesPerRow(0);
        for (int x = 0; x < 320; ++x) {
          row[4 * x] = uint8_t(c.expected.b);
          row[4 * x + 1] = uint8_t(c.expected.g);
          row[4 * x + 2] = uint8_t(c.expected.r);
          row[4 * x + 3] = 255;
        }
      }
    } else {
      std::fill_n(frame->PlaneData(0), frame->PlaneBytesPerRow(0) * 240, sample.y);
      for (int y = 0; y < frame->PlaneHeight(1); ++y) {
        uint8_t* row = frame->PlaneData(1) + size_t(y) * frame->PlaneBytesPerRow(1);
        for (int x = 0; x < frame->PlaneWidth(1); ++x) {
          row[2 * x] = sample.cb;
          row[2 * x + 1] = sample.cr;
        }
      }
    }
    shown.view.DisplayImageBuffer(frame);
    const auto centreNear = [&] {
      auto pixel = Platform::GrabScreenPixels(kScreenWidth / 2, kScreenHeight / 2, 1, 1);
      return pixel && std::abs((*pixel)[2] - c.expected.r) <= 3 && std::abs((*pixel)[1] - c.expected.g) <= 3 &&
             std::abs((*pixel)[0] - c.expected.b) <= 3;
    };
    EXPECT_TRUE(PumpUntil(centreNear, 5s)) << Platform::PixelFormatName(c.format);
  }
  shown.window->Close();
}

// A new picture is drawn when it arrives, not when the next tick of the
// continuous redraw comes round: with the redraw stopped it still reaches the
// screen.
TEST_P(RenderWindowContentTest, ANewPictureIsDrawnWithoutWaitingForATick) {
  ViewOnWindow shown;
  ASSERT_TRUE(Show(shown));
  auto& window = shown.window;
  auto& view = shown.view;
  Pump(100ms);
  SetFramesPerSecond(*window, 0);
  Pump(100ms);
  ASSERT_EQ(view.DisplayedFrameCount(), 0u);

  view.DisplayImageBuffer(GreyFrame(64, 64));
  EXPECT_EQ(view.DisplayedFrameCount(), 1u);
  const Rgb grey = Expected({126, 128, 128});
  auto centreIsGrey = [&] {
    auto pixels = Platform::GrabScreenPixels(kScreenWidth / 2, kScreenHeight / 2, 1, 1);
    return pixels && std::abs((*pixels)[2] - grey.r) <= 3 && std::abs((*pixels)[1] - grey.g) <= 3 &&
           std::abs((*pixels)[0] - grey.b) <= 3;
  };
  EXPECT_TRUE(PumpUntil(centreIsGrey));
  window->Close();
}

// With software OpenGL every full-screen draw costs cores: the surface draws
// when asked or when its buffers are new, and an unchanged refresh only
// reports itself.
TEST_F(RenderWindowTest, TheSurfaceDrawsOnlyWhatChanged) {
  Platform::SetWindowContent(Platform::WindowContent::OpenGL);
  auto window = Platform::Window::Create(Platform::Window::Style::FullScreen, {0, 0, kScreenWidth, kScreenHeight},
                                         "Zolmaren Screen");
  ASSERT_TRUE(window);
  Platform::GLSurface& surface = window->Surface();
  int renders = 0;
  int refreshes = 0;
  Platform::GLSurface::Callbacks callbacks;
  callbacks.realize = [] { return true; };
  callbacks.render = [&](int, int) { ++renders; };
  callbacks.refresh = [&] { ++refreshes; };
  surface.SetCallbacks(callbacks);
  surface.SetPreferredFramesPerSecond(60);
  window->MakeKeyAndOrderFront();
  ASSERT_TRUE(PumpUntil([&] { return surface.HasContext() && renders >= 1; })) << "new buffers are drawn";

  // A stretch of refreshes without a draw (the window may still settle at
  // first; each settling step is drawn once).
  auto quietStretch = [&] {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int before = renders;
      const int from = refreshes;
      if (!PumpUntil([&] { return refreshes >= from + 20; })) return false;
      if (renders == before) return true;
    }
    return false;
  };
  ASSERT_TRUE(quietStretch()) << "an unchanged surface is drawn on every refresh";

  int before = renders;
  surface.QueueRender();
  EXPECT_TRUE(PumpUntil([&] { return renders > before; })) << "a queued render";
  EXPECT_TRUE(quietStretch());

  before = renders;
  surface.RenderNow();
  EXPECT_EQ(renders, before + 1) << "drawn at once";
  EXPECT_TRUE(quietStretch()) << "and not again at the refresh that shows it";

  before = renders;
  window->SetFrame({0, 0, 640, 480});
  EXPECT_TRUE(PumpUntil([&] { return renders > before && surface.Width() == 640; })) << "a resize";
  EXPECT_TRUE(quietStretch());

  // Stopped: no refreshes, changes still drawn.
  surface.SetPreferredFramesPerSecond(0);
  Pump(100ms);
  const int stoppedAt = refreshes;
  before = renders;
  surface.QueueRender();
  EXPECT_TRUE(PumpUntil([&] { return renders > before; }));
  Pump(100ms);
  EXPECT_EQ(refreshes, stoppedAt);
  surface.SetCallbacks({});
  window->Close();
}

// The picture surface asks for an update only when one was queued or its
// size changed; a refresh that shows nothing new only reports itself, one
// that shows a new picture does not.
TEST_F(RenderWindowTest, ThePictureSurfaceUpdatesOnlyWhenAsked) {
  Platform::SetWindowContent(Platform::WindowContent::Pictures);
  auto window = Platform::Window::Create(Platform::Window::Style::FullScreen, {0, 0, kScreenWidth, kScreenHeight},
                                         "Zolmaren Screen");
  ASSERT_TRUE(window);
  Platform::PictureSurface* surface = window->Pictures();
  ASSERT_NE(surface, nullptr);
  int updates = 0;
  int refreshes = 0;
  surface->SetCallbacks({[&] { ++updates; }, [&] { ++refreshes; }});
  surface->SetPreferredFramesPerSecond(60);
  window->MakeKeyAndOrderFront();
  ASSERT_TRUE(PumpUntil([&] { return surface->Ready() && updates >= 1; })) << "a new surface is placed";
  EXPECT_EQ(surface->PixelWidth(), kScreenWidth);
  EXPECT_EQ(surface->PixelHeight(), kScreenHeight);

  auto quietStretch = [&] {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int before = updates;
      const int from = refreshes;
      if (!PumpUntil([&] { return refreshes >= from + 20; })) return false;
      if (updates == before) return true;
    }
    return false;
  };
  ASSERT_TRUE(quietStretch());

  int before = updates;
  surface->QueueUpdate();
  EXPECT_TRUE(PumpUntil([&] { return updates > before; }));
  EXPECT_EQ(updates, before + 1);

  // New pictures: a refresh that shows one is not reported as unchanged
  // (about 18 refreshes in 300 ms would be, with none set).
  auto picture = PixelBuffer::Create(PixelFormat::BGRA, 64, 64);
  const int refreshedAt = refreshes;
  const auto stop = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < stop) {
    surface->SetPicture(picture, {0, 0, 64, 64});
    Pump(4ms);
  }
  EXPECT_LE(refreshes, refreshedAt + 2);

  before = updates;
  window->SetFrame({0, 0, 640, 480});
  EXPECT_TRUE(PumpUntil([&] { return updates > before && surface->PixelWidth() == 640; })) << "a resize";
  EXPECT_TRUE(quietStretch());

  surface->SetPreferredFramesPerSecond(0);
  Pump(100ms);
  const int stoppedAt = refreshes;
  before = updates;
  surface->QueueUpdate();
  EXPECT_TRUE(PumpUntil([&] { return updates > before; })) << "updates go on without the redraw";
  Pump(100ms);
  EXPECT_EQ(refreshes, stoppedAt);
  surface->SetCallbacks({});
  window->Close();
}

// A cursor move with no new picture reaches the screen.
TEST_P(RenderWindowContentTest, ACursorMoveIsDrawnWithoutANewPicture) {
  ViewOnWindow shown;
  ASSERT_TRUE(Show(shown));
  auto& window = shown.window;
  auto& view = shown.view;
  view.DisplayCursorImageData(Testing::MakeSolidPng(12, 12, 255, 0, 255, 255), 12, 12, 0, 0, 1);
  // 'BGRA' of the screen's size, as the H.264 decoder hands it over: shown
  // as it is.
  auto picture = PixelBuffer::Create(PixelFormat::BGRA, kScreenWidth, kScreenHeight);
  std::fill_n(picture->PlaneData(0), picture->PlaneBytesPerRow(0) * kScreenHeight, 128);
  view.DisplayImageBuffer(picture);
  auto magentaAt = [&](int x, int y) {
    auto pixels = Platform::GrabScreenPixels(x, y, 1, 1);
    return pixels && (*pixels)[2] > 240 && (*pixels)[1] < 15 && (*pixels)[0] > 240;
  };
  view.DisplayCursor(0.25f, 0.5f, true);
  ASSERT_TRUE(PumpUntil([&] { return magentaAt(256 + 5, 384 + 5); }));
  view.DisplayCursor(0.75f, 0.5f, true);
  EXPECT_TRUE(PumpUntil([&] { return magentaAt(768 + 5, 384 + 5) && !magentaAt(256 + 5, 384 + 5); }));
  view.DisplayCursor(0.75f, 0.5f, false);
  EXPECT_TRUE(PumpUntil([&] { return !magentaAt(768 + 5, 384 + 5); }));
  window->Close();
}

// A picture of the window's size goes into the window as one copy on the
// X server, around what is shown over it: the pointer and the overlay stay
// on top of every new picture.
TEST_F(RenderWindowTest, PicturesCopiedIntoTheWindowLeaveThePointerAndOverlayOnTop) {
  Platform::SetWindowContent(Platform::WindowContent::Pictures);
  ViewOnWindow shown;
  ASSERT_TRUE(Show(shown));
  auto& window = shown.window;
  auto& view = shown.view;
  window->SetOverlayText("Resolution: 1024 x 768");
  window->SetOverlayFrame({600, 100, 300, 120});
  window->SetOverlayVisible(true);
  view.DisplayCursorImageData(Testing::MakeSolidPng(12, 12, 255, 0, 255, 255), 12, 12, 0, 0, 1);
  view.DisplayCursor(0.25f, 0.5f, true);
  // Pictures in memory of the process's own, and in shared memory the
  // server reads in place (as decoders make them).
  for (const auto& [level, shared] : {std::pair{uint8_t(128), false}, std::pair{uint8_t(200), true},
                                      std::pair{uint8_t(60), true}, std::pair{uint8_t(90), false}}) {
    SCOPED_TRACE(std::to_string(level) + (shared ? " shared" : " private"));
    auto picture = shared ? PixelBuffer::CreateShared(PixelFormat::BGRA, kScreenWidth, kScreenHeight)
                          : PixelBuffer::Create(PixelFormat::BGRA, kScreenWidth, kScreenHeight);
    ASSERT_EQ(picture->SharedMemoryId() >= 0, shared);
    std::fill_n(picture->PlaneData(0), picture->PlaneBytesPerRow(0) * kScreenHeight, level);
    view.DisplayImageBuffer(picture);
    auto pixels = [&]() -> std::optional<std::vector<uint8_t>> {
      if (!PumpUntil([&] {
            auto centre = Platform::GrabScreenPixels(kScreenWidth / 2, kScreenHeight / 2, 1, 1);
            return centre && std::abs(int((*centre)[1]) - level) <= 2;
          }))
        return std::nullopt;
      Pump(50ms);
      return Platform::GrabScreenPixels(0, 0, kScreenWidth, kScreenHeight);
    }();
    ASSERT_TRUE(pixels.has_value());
    auto at = [&](int x, int y) { return pixels->data() + (size_t(y) * kScreenWidth + x) * 4; };
    const uint8_t* cursor = at(256 + 5, 384 + 5);
    EXPECT_TRUE(cursor[2] > 240 && cursor[1] < 15 && cursor[0] > 240) << "pointer";
    // The overlay's box darkens the picture under it.
    int dark = 0;
    for (int y = 110; y < 210; ++y)
      for (int x = 610; x < 890; ++x) dark += at(x, y)[1] < level / 2 + 10;
    EXPECT_GT(dark, 280 * 100 / 2) << "overlay";
    EXPECT_NEAR(at(100, 600)[1], level, 2) << "picture";
  }
  window->Close();
}

// A picture that names the rows it changed since the picture before has only
// those rows put and copied into the window: a bar it leaves unnamed does not
// show (which is how the test sees it), one it names does; a picture that
// follows another than the one shown is put whole.
TEST_F(RenderWindowTest, OnlyTheRowsAPictureNamesReachTheWindow) {
  Platform::SetWindowContent(Platform::WindowContent::Pictures);
  ViewOnWindow shown;
  ASSERT_TRUE(Show(shown));
  auto& window = shown.window;
  auto& view = shown.view;
  auto picture = [](bool barAbove, bool barBelow, Platform::FrameChanges changes) {
    auto image = PixelBuffer::CreateShared(PixelFormat::BGRA, kScreenWidth, kScreenHeight);
    for (int y = 0; y < kScreenHeight; ++y) {
      const bool bar = (barAbove && y >= 100 && y < 140) || (barBelow && y >= 400 && y < 440);
      std::fill_n(image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0), size_t(kScreenWidth) * 4,
                  uint8_t(bar ? 200 : 100));
    }
    image->Changes() = std::move(changes);
    return image;
  };
  auto greenAt = [](int y) {
    auto pixel = Platform::GrabScreenPixels(kScreenWidth / 2, y, 1, 1);
    return pixel ? int((*pixel)[1]) : -1;
  };
  view.DisplayImageBuffer(picture(false, false, {101, 0, {}}));
  ASSERT_TRUE(PumpUntil([&] { return std::abs(greenAt(120) - 100) <= 2; }));
  view.DisplayImageBuffer(picture(true, true, {102, 101, {{100, 140}}}));
  ASSERT_TRUE(PumpUntil([&] { return std::abs(greenAt(120) - 200) <= 2; }));
  Pump(100ms);
  EXPECT_NEAR(greenAt(420), 100, 2) << "rows not named stay the picture before's";
  EXPECT_NEAR(greenAt(300), 100, 2);
  view.DisplayImageBuffer(picture(true, true, {104, 103, {{100, 140}}}));
  EXPECT_TRUE(PumpUntil([&] { return std::abs(greenAt(420) - 200) <= 2; })) << "a picture from elsewhere is whole";
  window->Close();
}

TEST_F(RenderWindowTest, FramesBeforeShowOrAfterCloseAreDropped) {
  MacRenderWindow window;
  window.DisplayFrame(GreyFrame(64, 64), 64, 64, 0, false, 0, 0, Transport::TCP);
  Pump(200ms);
  EXPECT_FALSE(window.HasWindow());

  window.ShowFullscreen(64, 64);
  window.DisplayFrame(GreyFrame(64, 64), 64, 64, 0, false, 0, 0, Transport::TCP);
  ASSERT_TRUE(WaitForDrawnFrames(window, 1));

  // A frame still waiting when the window closes is dropped with it.
  window.DisplayFrame(GreyFrame(64, 64), 64, 64, 0, false, 0, 0, Transport::TCP);
  window.Close();
  window.DisplayFrame(GreyFrame(64, 64), 64, 64, 0, false, 0, 0, Transport::TCP);
  std::thread late([&] { window.DisplayFrame(GreyFrame(64, 64), 64, 64, 0, false, 0, 0, Transport::TCP); });
  late.join();
  Pump(300ms);
  EXPECT_FALSE(window.HasWindow());
  EXPECT_EQ(MappedWindowsNamed(), 0);
}

TEST_F(RenderWindowTest, CloseThenShowFromNetworkThreadLeavesOneWindow) {
  MacRenderWindow window;
  Testing::LogCapture log;
  window.ShowFullscreen(1920, 1080);
  Pump(100ms);
  std::thread network([&] {
    window.Close();
    window.ShowFullscreen(1920, 1080);
  });
  network.join();
  Pump(300ms);
  EXPECT_TRUE(window.HasWindow());
  EXPECT_TRUE(window.IsFullScreen());
  EXPECT_TRUE(window.IsLocalCursorHidden());
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] local cursor hidden for render window"), 1u);
  EXPECT_EQ(log.Count("local cursor restored"), 0u);
  EXPECT_EQ(MappedWindowsNamed(), 1);

  // And the other way round: the close, made last, wins.
  std::thread again([&] {
    window.ShowFullscreen(1920, 1080);
    window.Close();
  });
  again.join();
  Pump(300ms);
  EXPECT_FALSE(window.HasWindow());
  EXPECT_EQ(MappedWindowsNamed(), 0);
}

TEST_F(RenderWindowTest, TwoClosesRestoreTheCursorOnce) {
  MacRenderWindow window;
  window.ShowFullscreen(1920, 1080);
  Testing::LogCapture log;
  window.Close();
  window.Close();
  EXPECT_FALSE(window.IsLocalCursorHidden());
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] local cursor restored after render window closed"), 1u);
  EXPECT_EQ(log.Count("display sleep assertion released id="), 1u);
}

TEST_F(RenderWindowTest, OverlayTexts) {
  MacRenderWindow window;
  window.ShowFullscreen(640, 360);
  window.SetVideoInfoVisible(true);
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  for (const Case& c : {Case{999, "I-Frame Size: 999 B"}, Case{1000, "I-Frame Size: 1.0 KB"},
                        Case{123456, "I-Frame Size: 123.5 KB"}, Case{0, "I-Frame Size: N/A"}}) {
    window.SetVideoInfoKeyFrameSize(c.bytes);
    Pump(50ms);
    EXPECT_EQ(window.OverlayText(), c.text);
  }

  window.SetVideoInfoFormat({2, "444", 8, false});
  window.SetVideoInfoNetworkInterface("eth7");
  window.SetVideoInfoKeyFrameSize(1000);
  // Statistics appear a second after the first shown frame. The decoder
  // thread feeds frames at 60 fps.
  const auto start = std::chrono::steady_clock::now();
  auto frame = GreyFrame(640, 360);
  std::atomic<bool> feeding{true};
  std::thread decoder([&] {
    while (feeding) {
      window.DisplayFrame(frame, 640, 360, Platform::MonotonicMicroseconds() - 5000, false, 0, 2500, Transport::RTP);
      std::this_thread::sleep_for(16ms);
    }
  });
  const bool updated = PumpUntil([&] { return window.OverlayText().find("Resolution") != std::string::npos; }, 5s);
  feeding = false;
  decoder.join();
  ASSERT_TRUE(updated);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  const std::string text = window.OverlayText();
  EXPECT_EQ(text.rfind("Resolution: 640 x 360\nCodec: H.265 (SW)\nTransport: RTP\nColor: 4:4:4 / 8-bit\nFPS: ", 0),
            0u)
      << text;
  const auto fpsAt = text.find("FPS: ") + 5;
  EXPECT_GT(std::stod(text.substr(fpsAt)), 0.0) << text;
  EXPECT_NE(text.find("\nNetwork: 2.5 ms (eth7)\nCapture: N/A\nI-Frame Size: 1.0 KB"), std::string::npos) << text;
  // The figure counts draws, not pictures: the view keeps redrawing at the
  // display's rate with no new picture coming.
  const uint32_t drawn = window.View()->DisplayedFrameCount();
  EXPECT_TRUE(WaitForDrawnFrames(window, drawn + 3));
  window.Close();
}

TEST_F(RenderWindowTest, NoStatisticsWhileTheOverlayIsHidden) {
  MacRenderWindow window;
  window.ShowFullscreen(640, 360);
  auto frame = GreyFrame(64, 36);
  const auto until = std::chrono::steady_clock::now() + 1300ms;
  while (std::chrono::steady_clock::now() < until) {
    window.DisplayFrame(frame, 64, 36, 0, false, 0, 0, Transport::TCP);
    Pump(30ms);
  }
  EXPECT_EQ(window.OverlayText(), "I-Frame Size: N/A");
}

TEST(RenderWindowTextTest, CaptureLatency) {
  struct Case {
    uint64_t timestamp;
    bool valid;
    int64_t offset;
    uint64_t now;
    const char* text;
  };
  const Case cases[] = {
      {1000000, true, 0, 1012345, "12.3 ms"},
      {1000000, true, -2000, 1012345, "10.3 ms"},
      {1000000, true, 0, 1000000, "0.0 ms"},
      {1000000, true, 0, 61000000, "60000.0 ms"},
      {1000000, true, 0, 61000001, "N/A"},   // more than 60 s
      {1000000, true, -20000, 1012345, "N/A"},  // negative
      {0, true, 0, 1012345, "N/A"},
      {1000000, false, 0, 1012345, "N/A"},
      {UINT64_MAX, true, INT64_MAX, 5, "N/A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MacRenderWindow::CaptureLatencyText(c.timestamp, c.valid, c.offset, c.now), c.text) << c.text;
  }
  EXPECT_EQ(MacRenderWindow::KeyFrameSizeText(999), "999 B");
  EXPECT_EQ(MacRenderWindow::KeyFrameSizeText(1000), "1.0 KB");
  EXPECT_EQ(MacRenderWindow::KeyFrameSizeText(0), "N/A");
}

TEST_F(RenderWindowTest, WindowedFormAndDebouncedFrameSize) {
  // The quiet period is read from the platform clock: it stands still while
  // the window settles, however slowly, and then moves past the period.
  Platform::ManualClock clock;
  Platform::ScopedClockOverride override(clock);
  MacRenderWindow window;
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  window.SetFrameSizeHandler([&](uint32_t width, uint32_t height) { reports.emplace_back(width, height); });
  // Settles, waits out the quiet period in two steps, and returns the reports.
  auto settle = [&](std::pair<uint32_t, uint32_t> size) {
    EXPECT_TRUE(PumpUntil([&] { return window.ContentPixelSize() == size; }));
    Pump(200ms);
    EXPECT_TRUE(reports.empty()) << "reported before the quiet period";
    clock.Advance(149ms);
    Pump(200ms);
    EXPECT_TRUE(reports.empty()) << "reported before the quiet period";
    clock.Advance(1ms);
    EXPECT_TRUE(PumpUntil([&] { return !reports.empty(); }));
    Pump(300ms);
    return std::exchange(reports, {});
  };

  window.Show(1920, 1080);
  ASSERT_TRUE(window.HasWindow());
  EXPECT_FALSE(window.IsFullScreen());
  EXPECT_FALSE(window.IsLocalCursorHidden());
  using Reports = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(settle({1280, 720}), (Reports{{1280, 720}}));

  // A burst of five changes: one report, for the last size.
  const std::pair<uint32_t, uint32_t> sizes[] = {{1000, 800}, {900, 700}, {800, 600}, {700, 500}, {1280, 1600}};
  for (auto [width, height] : sizes) {
    window.Show(width, height);
    Pump(15ms);
  }
  EXPECT_EQ(settle({640, 800}), (Reports{{640, 800}}));
  window.Close();
}

TEST_F(RenderWindowTest, FullScreenReplacesTheWindowedForm) {
  MacRenderWindow window;
  window.Show(640, 360);
  ASSERT_TRUE(window.HasWindow());
  EXPECT_FALSE(window.IsFullScreen());
  window.ShowFullscreen(640, 360);
  EXPECT_TRUE(window.IsFullScreen());
  EXPECT_TRUE(window.IsLocalCursorHidden());
  Pump(200ms);
  EXPECT_EQ(MappedWindowsNamed(), 1);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
