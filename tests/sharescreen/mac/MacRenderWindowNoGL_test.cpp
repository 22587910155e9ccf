// The render window on a display without OpenGL (an X server without GLX).
// A program of its own: the window system is set up once a process, and the
// choice of drawing is remembered from the first window on.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/MainQueue.h"
#include "platform/PixelBuffer.h"
#include "platform/Window.h"
#include "sharescreen/mac/MacRenderWindow.h"
#include "sharescreen/mac/VXShareScreenView.h"
#include "tests/support/RenderTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;

class RenderWindowWithoutGLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Testing::XServer(Testing::XServer::Kind::Xvfb, 640, 480, {"-extension", "GLX"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->Started()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(Platform::EnsureWindowSystem());
  }
  void TearDown() override { Platform::SetWindowContent(Platform::WindowContent::Automatic); }

  // Shows frames for a while; the count of frames the view showed.
  static uint32_t ShowFrames(MacRenderWindow& window) {
    window.ShowFullscreen(640, 480);
    EXPECT_TRUE(window.HasWindow());
    for (int i = 0; i < 5; ++i) {
      // Mid grey: luma 126, no colour.
      auto frame = Platform::PixelBuffer::Create(Platform::PixelFormat::YUV420BiPlanarVideoRange, 64, 48);
      for (size_t plane = 0; plane < 2; ++plane) {
        std::fill_n(frame->PlaneData(plane), frame->PlaneBytesPerRow(plane) * size_t(frame->PlaneHeight(plane)),
                    plane == 0 ? 126 : 128);
      }
      window.DisplayFrame(frame, 64, 48, 0, false, 0, 0, MacRenderWindow::VideoTransport::TCP);
      Platform::PumpMainQueueFor(50ms);
    }
    return window.View() != nullptr ? window.View()->DisplayedFrameCount() : 0;
  }

  static Testing::XServer* server_;
  Testing::TempDir home_;
  Testing::ScopedEnv data_{"XDG_DATA_HOME", home_.Path().string()};
};

Testing::XServer* RenderWindowWithoutGLTest::server_ = nullptr;

// Told to use OpenGL where there is none: the window still opens and closes,
// the view says why it draws nothing, frames are dropped without harm.
TEST_F(RenderWindowWithoutGLTest, AnOpenGLWindowOpensDrawsNothingAndCloses) {
  Platform::SetWindowContent(Platform::WindowContent::OpenGL);
  Testing::LogCapture log;
  MacRenderWindow window;
  EXPECT_EQ(ShowFrames(window), 0u);
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] Metal render unavailable: no default device"), 1u);
  window.Close();
  EXPECT_FALSE(window.HasWindow());
}

// Left to choose, the window shows the pictures without OpenGL.
TEST_F(RenderWindowWithoutGLTest, TheAutomaticChoiceDrawsPictures) {
  Testing::LogCapture log;
  EXPECT_EQ(Platform::AutomaticWindowContent(), Platform::WindowContent::Pictures);
  EXPECT_EQ(log.Count("[Zolmaren Screen][Platform] video windows draw pictures: no GLX"), 1u);
  MacRenderWindow window;
  EXPECT_GT(ShowFrames(window), 0u);
  EXPECT_EQ(log.Count("Metal render unavailable"), 0u);
  auto centre = Platform::GrabScreenPixels(320, 240, 1, 1);
  ASSERT_TRUE(centre.has_value());
  for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR((*centre)[channel], 128, 3) << "grey";
  window.Close();
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
