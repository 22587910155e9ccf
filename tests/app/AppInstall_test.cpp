// The install tree as a desktop sees it: a launcher in bin/ that starts the
// installed program, a desktop entry that desktop-file-validate accepts, and
// the icons in the hicolor theme under the names the application uses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/ZolmarenScreenAppDelegateImpl.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

// The build folder: the test programs live in its tests/ folder.
std::filesystem::path BuildTree() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path(); }

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsSvg(const std::filesystem::path& file) {
  return RunCommand("/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as E; "
                    "sys.exit(0 if E.parse(sys.argv[1]).getroot().tag.endswith(\"svg\") else 1)' '" +
                    file.string() + "'") == 0;
}

TEST(AppInstallTest, TheTreeHasALauncherADesktopEntryAndTheIcons) {
  const auto build = BuildTree();
  if (!std::filesystem::exists(build / "app" / "ZolmarenScreen") ||
      !std::filesystem::exists(build / "login-helper" / "ZolmarenLoginHelper")) {
    GTEST_SKIP() << "the programs are not built in " << build;
  }
  ASSERT_EQ(RunCommand("command -v desktop-file-validate"), 0) << "desktop-file-utils is not installed";
  TempDir prefix;
  std::string output;
  ASSERT_EQ(RunCommand("cmake --install '" + build.string() + "' --prefix '" + prefix.Path().string() + "'", &output),
            0)
      << output;

  // The launcher: a link to the installed program, which lies beside its login helper.
  const auto launcher = prefix / "bin" / "zolmaren-screen";
  const auto program = prefix / "lib" / "zolmaren-screen" / "ZolmarenScreen";
  ASSERT_TRUE(std::filesystem::is_symlink(launcher));
  EXPECT_EQ(std::filesystem::canonical(launcher), std::filesystem::canonical(program));
  EXPECT_TRUE(std::filesystem::exists(prefix / "lib" / "zolmaren-screen" / "ZolmarenLoginHelper"));
  ASSERT_EQ(RunCommand("ASAN_OPTIONS=detect_leaks=0 '" + launcher.string() + "' --version", &output), 0);
  EXPECT_EQ(output, "Zolmaren Screen 3.2.0 (320)\n");

  // The desktop entry starts the launcher and names the application's icon.
  const auto entry = prefix / "share" / "applications" / "bundle.zolmaren.screen.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  output.clear();
  EXPECT_EQ(RunCommand("desktop-file-validate '" + entry.string() + "'", &output), 0) << output;
  EXPECT_EQ(output, "");
  const std::string text = ReadFile(entry);
  EXPECT_NE(text.find("\nExec=\"" + launcher.string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=bundle.zolmaren.screen\n"), std::string::npos) << text;

  // The icons: the application's, scalable, and the tray's three states by the names it asks for.
  const auto hicolor = prefix / "share" / "icons" / "hicolor" / "scalable";
  EXPECT_TRUE(IsSvg(hicolor / "apps" / "bundle.zolmaren.screen.svg"));
  for (auto state : {App::StatusIconState::NoDevices, App::StatusIconState::DevicesAvailable,
                     App::StatusIconState::Connected}) {
    const auto icon = hicolor / "status" / (std::string(App::StatusIconName(state)) + ".svg");
    EXPECT_TRUE(IsSvg(icon)) << icon;
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
