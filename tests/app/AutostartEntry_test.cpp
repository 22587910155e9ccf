// The login item's desktop entry: written, read back by GLib's desktop-entry
// reader and started by it (a path with spaces and shell characters intact),
// and the statuses the application reads from it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/AutostartEntry.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

using namespace std::chrono_literals;
using Platform::AutostartStatus;

std::filesystem::path MakeProgram(const std::filesystem::path& path, const std::filesystem::path& marker) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(AutostartEntryTest, WrittenEntryIsReadAndStartedByTheDesktop) {
  if (RunCommand("/usr/bin/python3 -c 'from gi.repository import Gio'") != 0) GTEST_SKIP() << "no python3-gi";
  TempDir dir;
  const auto marker = dir / "marker";
  const auto program = MakeProgram(dir / "Apps Folder" / "It's $HOME \"100\"" / "Zolmaren Login Helper", marker);
  const auto entry = dir / "autostart" / "bundle.zolmaren.screen.loginhelper.desktop";
  std::string error;
  ASSERT_TRUE(Platform::WriteAutostartEntry(entry, "Zolmaren Screen Login Helper", program, &error)) << error;
  std::ifstream written(entry);
  const std::string contents((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(Platform::ReadAutostartStatus(entry), AutostartStatus::Enabled) << contents;

  // GLib's own reader: the executable it finds is our path, and launching
  // the entry runs it.
  std::string output;
  const std::string script =
      "import sys\n"
      "from gi.repository import Gio\n"
      "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
      "print(info.get_name())\n"
      "info.launch([], None)\n";
  std::ofstream(dir / "read.py") << script;
  ASSERT_EQ(RunCommand("/usr/bin/python3 '" + (dir / "read.py").string() + "' '" + entry.string() + "'", &output), 0)
      << output;
  EXPECT_EQ(output, "Zolmaren Screen Login Helper\n");
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); }, 30s));
}

TEST(AutostartEntryTest, APercentSignInThePathRoundTrips) {
  TempDir dir;
  const auto program = MakeProgram(dir / "100% sure" / "helper", dir / "marker");
  const auto entry = dir / "entry.desktop";
  std::string error;
  ASSERT_TRUE(Platform::WriteAutostartEntry(entry, "H", program, &error)) << error;
  EXPECT_EQ(Platform::ReadAutostartStatus(entry), AutostartStatus::Enabled);
  EXPECT_NE(Platform::AutostartExecValue(program).find("100%% sure"), std::string::npos);
}

TEST(AutostartEntryTest, StatusesFromTheEntry) {
  TempDir dir;
  const auto program = MakeProgram(dir / "helper", dir / "marker");
  struct Case {
    const char* name;
    std::string contents;  // empty: no file
    AutostartStatus status;
  };
  const std::string exec = "Exec=" + Platform::AutostartExecValue(program) + "\n";
  const Case cases[] = {
      {"no entry", "", AutostartStatus::NotRegistered},
      {"an entry", "[Desktop Entry]\nType=Application\nName=H\n" + exec, AutostartStatus::Enabled},
      {"hidden by the user", "[Desktop Entry]\nType=Application\nName=H\nHidden=true\n" + exec,
       AutostartStatus::RequiresApproval},
      {"turned off in the session settings",
       "[Desktop Entry]\nType=Application\nName=H\nX-GNOME-Autostart-enabled=false\n" + exec,
       AutostartStatus::RequiresApproval},
      {"the program is gone", "[Desktop Entry]\nType=Application\nName=H\nExec=" + (dir / "gone").string() + "\n",
       AutostartStatus::NotFound},
      {"no Exec", "[Desktop Entry]\nType=Application\nName=H\n", AutostartStatus::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "entry.desktop";
    std::filesystem::remove(file);
    if (!c.contents.empty()) std::ofstream(file) << c.contents;
    EXPECT_EQ(Platform::ReadAutostartStatus(file), c.status);
  }
}

TEST(AutostartEntryTest, AnEntryTheUserTurnedOffIsLeftAlone) {
  TempDir dir;
  const auto program = MakeProgram(dir / "helper", dir / "marker");
  const auto file = dir / "entry.desktop";
  const std::string contents = "[Desktop Entry]\nType=Application\nName=H\nHidden=true\nExec=/bin/true\n";
  std::ofstream(file) << contents;
  std::string error;
  EXPECT_FALSE(Platform::WriteAutostartEntry(file, "H", program, &error));
  EXPECT_FALSE(error.empty());
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
