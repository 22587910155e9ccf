// The render window on a 2x screen: sizes are reported in backing pixels. A
// program of its own: GDK reads GDK_SCALE once, at start-up.
#include <gtest/gtest.h>

#include "platform/MainQueue.h"
#include "platform/Window.h"
#include "sharescreen/mac/MacRenderWindow.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;

TEST(RenderWindowScaleTest, FullScreenOnTwoTimesScreenReportsBackingPixels) {
  // The leak checker's stop-the-world intermittently crashes in this program
  // ("Tracer caught signal 11", on a stale dynamic thread-local block after the
  // 2x GL surface is gone); the other render-window programs keep the check.
  setenv("ZM_SKIP_LEAK_CHECK", "1", 1);
  Testing::TempDir home;
  Testing::ScopedEnv data("XDG_DATA_HOME", home.Path().string());
  Testing::ScopedEnv scale("GDK_SCALE", "2");
  Testing::ScopedEnv cache("MESA_SHADER_CACHE_DISABLE", "true");
  Testing::ScopedEnv threads("LP_NUM_THREADS", "2");
  Testing::XServer server(Testing::XServer::Kind::Xvfb, 2880, 1800);
  if (!server.Started()) GTEST_SKIP() << "no Xvfb";
  ASSERT_TRUE(Platform::EnsureWindowSystem());
  auto screen = Platform::MainScreenFrame();
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->width, 1440);
  EXPECT_EQ(screen->height, 900);

  MacRenderWindow window;
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  window.SetFrameSizeHandler([&](uint32_t width, uint32_t height) { reports.emplace_back(width, height); });
  window.ShowFullscreen(2880, 1800);
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return !reports.empty(); }, 5s));
  Platform::PumpMainQueueFor(300ms);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.back(), std::make_pair(2880u, 1800u));
  window.Close();
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
