// The login helper program in temporary install trees, with a stand-in
// application that leaves a marker file, under a private session bus.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log/ZolmarenLog.h"
#include "login-helper/LoginHelper.h"
#include "platform/Applications.h"
#include "tests/support/PowerTestBus.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path TestFolder() { return Testing::SourcePath("tests/login-helper"); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stand-in application: says how it was started (its own session? any
// descriptor beyond the standard three?) in the marker file.
constexpr const char* kStandIn = R"(#!/usr/bin/python3
import os, sys
def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False
extra = [fd for fd in range(3, 1024) if is_open(fd)]
with open(os.environ["ZM_TEST_MARKER"] + ".tmp", "w") as f:
    f.write("started %s session=%s extra=%s\n" % (sys.argv[0], os.getsid(0) == os.getpid(), extra))
os.rename(os.environ["ZM_TEST_MARKER"] + ".tmp", os.environ["ZM_TEST_MARKER"])
)";

class LoginHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "runtime");
    ASSERT_TRUE(bus.Available());
  }

  // An install tree: the helper, a stand-in application and the manifest
  // (none when `identifier` is empty).
  fs::path MakeTree(const std::string& name, const std::string& identifier, bool withApplication = true) {
    const fs::path tree = dir / name;
    fs::create_directories(tree);
    fs::copy_file(ZM_LOGIN_HELPER_PROGRAM, tree / "ZolmarenLoginHelper");
    if (identifier.starts_with("raw:")) {
      std::ofstream(tree / "bundle.json") << identifier.substr(4);
    } else if (!identifier.empty()) {
      std::ofstream(tree / "bundle.json") << "{\"identifier\": \"" << identifier << "\"}\n";
    }
    if (withApplication) {
      std::ofstream(tree / "ZolmarenScreen") << kStandIn;
      fs::permissions(tree / "ZolmarenScreen", fs::perms::owner_all);
    }
    return tree;
  }

  // Runs the helper program at `program`; returns its exit status.
  int RunHelper(const fs::path& program, bool withBus = true) {
    std::vector<std::string> environment = {"ZM_TEST_MARKER=" + marker.string()};
    environment.push_back(withBus ? "DBUS_SESSION_BUS_ADDRESS=" + bus.Address() : "DBUS_SESSION_BUS_ADDRESS=");
    Testing::ChildProcess helper({program.string()}, environment);
    return helper.Wait(60s);
  }

  std::string DayFile() {
    const auto folder = dir / "data" / "Zolmaren Screen" / "Logs";
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) text += ReadFile(entry.path());
    return text;
  }

  size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  Testing::TempDir dir;
  Testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  Testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  Testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "runtime").string()};
  Testing::ScopedEnv display{"DISPLAY", std::nullopt};
  Testing::PowerTestBus bus{Testing::PowerTestBus::Kind::Session};
  fs::path marker = dir / "marker";
};

TEST_F(LoginHelperTest, StartsTheApplicationBesideIt) {
  const auto tree = MakeTree("app", "bundle.zolmaren.screen");
  // A descriptor the helper inherits and must not hand on.
  const int inherited = open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  const int status = RunHelper(tree / "ZolmarenLoginHelper");
  close(inherited);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(Testing::WaitFor([&] { return fs::exists(marker); }, 60s));
  EXPECT_EQ(ReadFile(marker), "started " + (tree / "ZolmarenScreen").string() + " session=True extra=[]\n");
  const auto log = DayFile();
  EXPECT_EQ(Count(log, "[Zolmaren Screen][LoginHelper] launching main app url=" + tree.string() + "\n"), 1u) << log;
}

TEST_F(LoginHelperTest, RefusesWhatIsNotTheApplicationsBundle) {
  struct Case {
    const char* name;
    const char* manifest;  // "" for none; "raw:" and the file's text
    const char* logged;    // the identifier the line names
  };
  const std::vector<Case> cases = {
      {"copied-out", "", ""},  // a helper alone in a folder
      {"other-case", "Bundle.Zolmaren.Screen", "Bundle.Zolmaren.Screen"},
      {"helper-bundle", "bundle.zolmaren.screen.loginhelper", "bundle.zolmaren.screen.loginhelper"},
      {"trailing-space", "bundle.zolmaren.screen ", "bundle.zolmaren.screen "},
      {"not-json", "raw:identifier=bundle.zolmaren.screen", ""},
      {"number", "raw:{\"identifier\": 7}", ""},
      {"control-text", "raw:{\"identifier\": \"bundle\\nzolmaren\"}", "bundle\\nzolmaren"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = MakeTree(c.name, c.manifest);
    EXPECT_EQ(RunHelper(tree / "ZolmarenLoginHelper"), 1);
    // Text from the manifest reaches the log escaped: one line, whatever it holds.
    const std::string line = "[Zolmaren Screen][LoginHelper] main app bundle not found url=" + tree.string() +
                             " bundleId=" + c.logged + "\n";
    EXPECT_EQ(Count(DayFile(), line), 1u) << DayFile();
  }
  EXPECT_EQ(Count(DayFile(), "launching main app"), 0u);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LoginHelperTest, RunningApplicationIsLeftAlone) {
  const auto ready = dir / "owned";
  Testing::ChildProcess owner(
      {"/usr/bin/python3", (TestFolder() / "own_bus_name.py").string(), bus.Address(), "bundle.zolmaren.screen",
       ready.string()});
  ASSERT_TRUE(Testing::WaitFor([&] { return fs::exists(ready); }, 30s));
  const auto tree = MakeTree("app", "bundle.zolmaren.screen");
  EXPECT_EQ(RunHelper(tree / "ZolmarenLoginHelper"), 0);
  const auto log = DayFile();
  EXPECT_EQ(Count(log, "[LoginHelper]"), 1u) << log;
  EXPECT_EQ(Count(log, "[Zolmaren Screen][LoginHelper] main app already running\n"), 1u) << log;
}

TEST_F(LoginHelperTest, TheApplicationsBusNameIsFoundWhileItIsHeld) {
  Testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  const auto tree = MakeTree("app", "bundle.zolmaren.screen", false);
  {
    auto name = Platform::ApplicationBusName::Own("bundle.zolmaren.screen");
    ASSERT_TRUE(name->Owned());
    // A second instance does not get it.
    EXPECT_FALSE(Platform::ApplicationBusName::Own("bundle.zolmaren.screen")->Owned());
    EXPECT_EQ(RunHelper(tree / "ZolmarenLoginHelper"), 0);
    EXPECT_EQ(Count(DayFile(), "main app already running"), 1u) << DayFile();
  }
  // Released with the object (once the bus has seen the connection close):
  // now the helper goes on to start it.
  ASSERT_TRUE(Testing::WaitFor(
      [] { return !Platform::IsApplicationRunning("bundle.zolmaren.screen", "no executable has this name"); }, 30s));
  EXPECT_EQ(RunHelper(tree / "ZolmarenLoginHelper"), 0);
  EXPECT_EQ(Count(DayFile(), "launching main app"), 1u) << DayFile();
}

TEST_F(LoginHelperTest, WithoutASessionBusARunningExecutableCounts) {
  // A process of this user whose executable is named like the application.
  fs::create_directories(dir / "elsewhere");
  fs::copy_file("/bin/sleep", dir / "elsewhere" / "ZolmarenScreen");
  Testing::ChildProcess running({(dir / "elsewhere" / "ZolmarenScreen").string(), "120"});
  ASSERT_TRUE(running.Running());
  const auto tree = MakeTree("app", "bundle.zolmaren.screen");
  EXPECT_EQ(RunHelper(tree / "ZolmarenLoginHelper", false), 0);
  EXPECT_EQ(Count(DayFile(), "main app already running"), 1u) << DayFile();
  EXPECT_EQ(Count(DayFile(), "launching main app"), 0u);
}

TEST_F(LoginHelperTest, HelperLinesJoinTheApplicationsDayFile) {
  ZolmarenLog("[Zolmaren Screen][App] before the helper");
  const auto tree = MakeTree("app", "Bundle.Zolmaren.Screen", false);
  EXPECT_EQ(RunHelper(tree / "ZolmarenLoginHelper"), 1);
  ZolmarenLog("[Zolmaren Screen][App] after the helper");
  const auto log = DayFile();
  const auto before = log.find("before the helper");
  const auto helper = log.find("[LoginHelper] main app bundle not found");
  const auto after = log.find("after the helper");
  ASSERT_NE(before, std::string::npos) << log;
  ASSERT_NE(helper, std::string::npos) << log;
  ASSERT_NE(after, std::string::npos) << log;
  EXPECT_LT(before, helper);
  EXPECT_LT(helper, after);
}

TEST(LoginHelperLogicTest, NoLocationEndsQuietlyWithOne) {
  LoginHelper::LoginHelperEnvironment environment;
  bool opened = false;
  bool asked = false;
  environment.mainApplicationRunning = [] { return false; };
  environment.bundleIdentifierAt = [&](const fs::path&) {
    asked = true;
    return std::optional<std::string>("bundle.zolmaren.screen");
  };
  environment.openApplication = [&](const fs::path&) { opened = true; };
  for (std::optional<fs::path> own : {std::optional<fs::path>(), std::optional<fs::path>(fs::path())}) {
    environment.ownExecutable = [own] { return own; };
    EXPECT_EQ(LoginHelper::RunLoginHelper(environment), 1);
  }
  EXPECT_FALSE(asked);
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace ZolmarenScreen
