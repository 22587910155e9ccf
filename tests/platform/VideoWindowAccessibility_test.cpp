// The video window read by an assistive technology through the accessibility
// bus (the bus launcher on a private session bus), every object and its text
// to the extents of each character, as a screen reader does, while its
// statistics label is hidden: no GLib, GDK, GTK or ATK critical comes of it.
// Its own program: the accessibility bridge is loaded once, when GTK starts.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/Window.h"
#include "tests/support/PowerTestBus.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using namespace std::chrono_literals;

std::mutex gCriticalsMutex;
std::vector<std::string> gCriticals;

void RecordCritical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if ((level & G_LOG_LEVEL_CRITICAL) != 0) {
    std::lock_guard<std::mutex> lock(gCriticalsMutex);
    gCriticals.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VideoWindowAccessibilityTest, AScreenReaderReadsTheWindowWithHiddenStatisticsWithoutACritical) {
  if (Testing::RunCommand("/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")' 2>/dev/null") != 0 ||
      !std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) {
    GTEST_SKIP() << "no at-spi2-core or its Python binding";
  }
  Testing::XServer x;
  ASSERT_TRUE(x.Started());
  Testing::PowerTestBus session(Testing::PowerTestBus::Kind::Session);
  ASSERT_TRUE(session.Available());
  Testing::TempDir dir;
  const std::filesystem::path runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  Testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.Address());
  Testing::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.string());
  Testing::ScopedEnv bridge("NO_AT_BRIDGE", std::nullopt);
  const std::vector<std::string> environment = {"DBUS_SESSION_BUS_ADDRESS=" + session.Address(),
                                                "DISPLAY=" + x.Display(), "XDG_RUNTIME_DIR=" + runtime.string()};
  Testing::ChildProcess launcher({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"},
                                 environment);
  ASSERT_TRUE(Testing::WaitFor(
      [&] {
        return Testing::RunCommand("DBUS_SESSION_BUS_ADDRESS='" + session.Address() +
                                   "' gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
                                   "--method org.a11y.Bus.GetAddress >/dev/null 2>&1") == 0;
      },
      60s));
  g_log_set_default_handler(&RecordCritical, nullptr);

  ASSERT_TRUE(EnsureWindowSystem());
  std::unique_ptr<Window> window = Window::Create(Window::Style::Titled, {0, 0, 640, 480}, "Zolmaren Screen");
  ASSERT_NE(window, nullptr);
  // The statistics as the video fills them in, not yet shown.
  window->SetOverlayText("30 fps");
  window->SetOverlayFrame({8, 8, 120, 40});
  window->SetOverlayVisible(false);
  window->MakeKeyAndOrderFront();

  // The whole tree, read again until it holds the window and its label.
  std::string tree;
  int reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (tree.find("label\t30 fps") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const std::filesystem::path out = dir / ("read" + std::to_string(++reads));
    Testing::ChildProcess reader(
        {"/usr/bin/python3", Testing::SourcePath("tests/app/a11y_reader.py").string(), "read", out.string()},
        environment);
    PumpMainQueueUntil([&] { return std::filesystem::exists(out) || !reader.Running(); }, 60s);
    tree = ReadFile(out);
  }
  EXPECT_NE(tree.find("frame\tZolmaren Screen"), std::string::npos) << tree;
  EXPECT_NE(tree.find("label\t30 fps"), std::string::npos) << tree;

  // Realized for the reader's sake, the hidden label still draws nothing;
  // shown, its box covers the window's content (the window sits at the
  // screen's corner: no window manager).
  auto pixel = [](int x, int y) { return GrabScreenPixels(x, y, 1, 1).value_or(std::vector<uint8_t>{}); };
  const std::vector<uint8_t> content = pixel(300, 300);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(pixel(30, 25), content);
  window->SetOverlayVisible(true);
  EXPECT_TRUE(PumpMainQueueUntil([&] { return pixel(30, 25) != content; }, 20s));
  window->SetOverlayVisible(false);
  EXPECT_TRUE(PumpMainQueueUntil([&] { return pixel(30, 25) == content; }, 20s));

  window->Close();
  g_log_set_default_handler(&g_log_default_handler, nullptr);
  std::lock_guard<std::mutex> lock(gCriticalsMutex);
  std::string criticals;
  for (const std::string& line : gCriticals) criticals += line + "\n";
  EXPECT_TRUE(gCriticals.empty()) << criticals;
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
