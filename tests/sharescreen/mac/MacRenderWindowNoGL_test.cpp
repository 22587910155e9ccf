// The render window when no OpenGL context can be made: the window still
// opens and closes, the view says why it draws nothing, frames are dropped
// without harm. A program of its own: GDK reads GDK_GL once, at start-up.
#include <gtest/gtest.h>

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

TEST(RenderWindowWithoutGLTest, OpensDrawsNothingAndCloses) {
  Testing::TempDir home;
  Testing::ScopedEnv data("XDG_DATA_HOME", home.Path().string());
  Testing::ScopedEnv gl("GDK_GL", "disable");
  Testing::ScopedEnv cache("MESA_SHADER_CACHE_DISABLE", "true");
  Testing::XServer server(Testing::XServer::Kind::Xvfb, 640, 480);
  if (!server.Started()) GTEST_SKIP() << "no Xvfb";
  ASSERT_TRUE(Platform::EnsureWindowSystem());
  Testing::LogCapture log;
  MacRenderWindow window;
  window.ShowFullscreen(640, 480);
  ASSERT_TRUE(window.HasWindow());
  for (int i = 0; i < 5; ++i) {
    window.DisplayFrame(Platform::PixelBuffer::Create(Platform::PixelFormat::YUV420BiPlanarVideoRange, 64, 48), 64,
                        48, 0, false, 0, 0, MacRenderWindow::VideoTransport::TCP);
    Platform::PumpMainQueueFor(50ms);
  }
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] Metal render unavailable: no default device"), 1u);
  ASSERT_NE(window.View(), nullptr);
  EXPECT_EQ(window.View()->DisplayedFrameCount(), 0u);
  window.Close();
  EXPECT_FALSE(window.HasWindow());
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
