// The program itself, as separate processes: one instance per user, a stale
// lock taken over, and SIGTERM ending it through the terminate order. Each
// process runs in a network namespace of its own whose only link is its
// loopback, with no display, no session bus and a system bus address where
// nothing listens: whatever it tries to send (usage reports, DNS-SD) goes
// nowhere.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path AppProgram() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "app" / "ZolmarenScreen";
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(AppProgram())) GTEST_SKIP() << "no program at " << AppProgram();
    if (RunCommand("unshare -n true") != 0) GTEST_SKIP() << "no network namespaces here";
  }
  std::unique_ptr<ChildProcess> Start() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"unshare", "-n", "--", "sh", "-c", "ip link set lo up && exec \"$0\"",
                                 AppProgram().string()},
        std::vector<std::string>{"HOME=" + home_.Path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_ / "config").string(), "DISPLAY=",
                                 "DBUS_SESSION_BUS_ADDRESS=",
                                 "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string(),
                                 "ASAN_OPTIONS=detect_leaks=0", "https_proxy=http://127.0.0.1:9",
                                 "http_proxy=http://127.0.0.1:9"});
  }
  std::filesystem::path Support() const { return home_ / "data" / "Zolmaren Screen"; }
  std::string Log() const {
    std::string all;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Support() / "Logs", error)) {
      all += ReadFile(entry.path());
    }
    return all;
  }
  bool WaitForLog(const std::string& text) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, 60s);
  }

  TempDir home_;
};

TEST_F(AppProcessTest, ASecondInstanceLeavesOneLineAndEnds) {
  auto first = Start();
  const std::string firstPid = std::to_string(first->Pid());
  ASSERT_TRUE(WaitForLog("single instance lock acquired pid=" + firstPid));
  auto second = Start();
  EXPECT_EQ(second->Wait(60s), 0);
  EXPECT_TRUE(WaitForLog("[Zolmaren Screen][App] second instance blocked pid=" + std::to_string(second->Pid())));
  EXPECT_EQ(ReadFile(Support() / "instance.lock"), firstPid + "\n");
  EXPECT_TRUE(first->Running());
  EXPECT_EQ(Log().find("single instance lock acquired pid=" + std::to_string(second->Pid())), std::string::npos);
}

TEST_F(AppProcessTest, AStaleLockFileIsTakenOver) {
  std::filesystem::create_directories(Support());
  std::ofstream(Support() / "instance.lock") << "99999999\n";
  auto app = Start();
  ASSERT_TRUE(WaitForLog("single instance lock acquired pid=" + std::to_string(app->Pid())));
  EXPECT_EQ(ReadFile(Support() / "instance.lock"), std::to_string(app->Pid()) + "\n");
}

TEST_F(AppProcessTest, SigtermEndsTheApplicationThroughTheTerminateOrder) {
  auto app = Start();
  ASSERT_TRUE(WaitForLog("[Zolmaren Screen][Discovery] network status=Ready message=Network ready"));
  ASSERT_TRUE(WaitForLog("[Zolmaren Screen][Discovery] network path observer started"));
  ::kill(app->Pid(), SIGTERM);
  EXPECT_EQ(app->Wait(60s), 0);
  const std::string log = Log();
  const char* order[] = {
      "[Zolmaren Screen][App] termination requested signal=15",
      "[Zolmaren Screen][Discovery] network path observer stopped",
      "[Zolmaren Screen][Power] app power observer stopped",
      "[Zolmaren Screen][Discovery] stopped Bonjour discovery",
      "[Zolmaren Screen][App] terminated",
  };
  size_t at = 0;
  for (const char* line : order) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
    at = found;
  }
  // Nothing started after the end began.
  EXPECT_EQ(log.find("initialize network", at), std::string::npos);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
