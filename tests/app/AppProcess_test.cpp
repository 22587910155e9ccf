// The program itself, as separate processes: one instance per user, a stale
// lock taken over, SIGTERM ending it through the terminate order whatever is
// open, what it says where it cannot run, and its end when the X server goes.
// Each process runs in a network namespace of its own whose only link is its
// loopback, on a private X server, with bus addresses where nothing listens:
// whatever it tries to send (usage reports, DNS-SD) goes nowhere.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "tests/support/PowerTestBus.h"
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
    ASSERT_TRUE(x_->Started());
  }
  // The program with `arguments`, its standard output and error in files
  // named after `name`; `environment` adds to or replaces the usual.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& arguments = {},
                                      const std::vector<std::string>& environment = {},
                                      const std::string& name = "app") {
    std::vector<std::string> argv = {"unshare", "-n", "--", "sh", "-c",
                                     "ip link set lo up && exec \"$0\" \"$@\" >'" + (home_ / (name + ".out")).string() +
                                         "' 2>'" + (home_ / (name + ".err")).string() + "'",
                                     AppProgram().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = {"HOME=" + home_.Path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                    "DISPLAY=" + (x_ ? x_->Display() : std::string()), "WAYLAND_DISPLAY=",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-session-bus").string(),
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string(), "NO_AT_BRIDGE=1",
                                    "ASAN_OPTIONS=detect_leaks=0", "https_proxy=http://127.0.0.1:9",
                                    "http_proxy=http://127.0.0.1:9"};
    for (const std::string& entry : environment) {
      // "NAME" alone takes the variable out.
      const bool unset = entry.find('=') == std::string::npos;
      const std::string key = unset ? entry + "=" : entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
      if (!unset) env.push_back(entry);
    }
    return std::make_unique<ChildProcess>(argv, env);
  }
  std::string Output(const std::string& name, const char* stream) const {
    return ReadFile(home_ / (name + "." + stream));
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
  std::optional<XServer> x_{std::in_place};
};

TEST_F(AppProcessTest, ASecondInstanceLeavesOneLineAndEnds) {
  auto first = Start();
  const std::string firstPid = std::to_string(first->Pid());
  ASSERT_TRUE(WaitForLog("single instance lock acquired pid=" + firstPid));
  auto second = Start({}, {}, "second");
  EXPECT_EQ(second->Wait(60s), 0);
  // The person who started it is told, with the running one's process id.
  EXPECT_EQ(Output("second", "err"),
            "Zolmaren Screen is already running (process " + firstPid + "); this second start ends.\n");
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

// Where the program cannot run it says why on standard error and ends with
// status 1, before taking anything up.
TEST_F(AppProcessTest, WithoutAnXDisplayItSaysSoAndEnds) {
  const struct {
    std::vector<std::string> environment;
    std::string message;
  } cases[] = {
      {{"DISPLAY="}, "Zolmaren Screen needs an X11 session: DISPLAY is not set; start it from an X11 desktop session.\n"},
      {{"DISPLAY=", "WAYLAND_DISPLAY=wayland-0"},
       "Zolmaren Screen needs an X11 session: this is a Wayland session without X (DISPLAY is not set); start it in "
       "an X11 session.\n"},
      {{"DISPLAY=:299"}, "Zolmaren Screen needs an X11 session: the X display \":299\" cannot be opened.\n"},
  };
  int run = 0;
  for (const auto& c : cases) {
    const std::string name = "run" + std::to_string(run++);
    auto app = Start({}, c.environment, name);
    EXPECT_EQ(app->Wait(60s), 1) << name;
    EXPECT_EQ(Output(name, "err"), c.message);
  }
  EXPECT_TRUE(WaitForLog("[Zolmaren Screen][App] no X11 display reason=DISPLAY is not set"));
}

TEST_F(AppProcessTest, WithoutAWritableFolderItSaysSoAndEnds) {
  // A file where the data folder should be: no folder can be made below it,
  // whoever runs the test.
  std::ofstream(home_ / "file") << "x";
  auto app = Start({}, {"XDG_DATA_HOME=" + (home_ / "file").string()});
  EXPECT_EQ(app->Wait(60s), 1);
  const std::string error = Output("app", "err");
  EXPECT_EQ(error.rfind("Zolmaren Screen cannot start: it needs a writable folder for its settings and logs, and \"" +
                            (home_ / "file" / "Zolmaren Screen").string() + "\" is not (",
                        0),
            0u)
      << error;
}

TEST_F(AppProcessTest, HelpAndVersionAnswerAndEnd) {
  auto version = Start({"--version"}, {}, "version");
  EXPECT_EQ(version->Wait(60s), 0);
  EXPECT_EQ(Output("version", "out"), "Zolmaren Screen 3.2.0 (320)\n");
  auto help = Start({"--help"}, {}, "help");
  EXPECT_EQ(help->Wait(60s), 0);
  EXPECT_EQ(Output("help", "out").rfind("Usage: zolmaren-screen [--help | --version]\n", 0), 0u);
  EXPECT_NE(Output("help", "out").find("exits with status 1"), std::string::npos);
  auto wrong = Start({"--frobnicate"}, {}, "wrong");
  EXPECT_EQ(wrong->Wait(60s), 2);
  EXPECT_EQ(Output("wrong", "err"), "zolmaren-screen: unknown option '--frobnicate'\nTry 'zolmaren-screen --help'.\n");
  // None of them started the application.
  EXPECT_FALSE(std::filesystem::exists(Support() / "instance.lock"));
}

// The first-run alert runs a nested loop until it is answered; SIGTERM ends
// the program all the same, through the terminate order.
TEST_F(AppProcessTest, SigtermEndsTheApplicationWhileTheFirstRunAlertIsUp) {
  auto app = Start();
  ASSERT_TRUE(WaitForLog("[Zolmaren Screen][UI] alert shown message=What's New in Zolmaren Screen 3.2"));
  ::kill(app->Pid(), SIGTERM);
  EXPECT_EQ(app->Wait(60s), 0);
  const std::string log = Log();
  const size_t requested = log.find("[Zolmaren Screen][App] termination requested signal=15");
  ASSERT_NE(requested, std::string::npos);
  EXPECT_NE(log.find("[Zolmaren Screen][UI] closing every window alerts=1", requested), std::string::npos);
  EXPECT_NE(log.find("[Zolmaren Screen][App] terminated", requested), std::string::npos);
  // Not answered by the user: it comes again at the next start.
  EXPECT_EQ(log.find("release notice shown"), std::string::npos);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Every process below this one, by process id: its command line. Orphans
// come back to this process while it is their subreaper.
std::map<pid_t, std::string> Descendants() {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> commands;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (state == "Z") continue;  // ended, not yet collected
    const pid_t pid = std::stoi(name);
    std::string command = ReadFile(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    children[parent].push_back(pid);
    commands[pid] = command;
  }
  std::map<pid_t, std::string> below;
  std::vector<pid_t> pending = {::getpid()};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (pid_t child : children[parent]) {
      below[child] = commands[child];
      pending.push_back(child);
    }
  }
  return below;
}

// Started without a session bus (and with one), the program leaves nothing
// running once it has ended: no bus autolaunched for it, no accessibility bus.
TEST_F(AppProcessTest, NothingItStartedOutlivesIt) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    std::vector<std::string> environment;
  };
  std::optional<PowerTestBus> bus{std::in_place, PowerTestBus::Kind::Session};
  ASSERT_TRUE(bus->Available());
  const Case cases[] = {
      {"no-bus", {"DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE"}},
      {"bus", {"DBUS_SESSION_BUS_ADDRESS=" + bus->Address(), "NO_AT_BRIDGE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Descendants();
    const std::string started = "[Zolmaren Screen][Discovery] network path observer started";
    const size_t runs = Occurrences(Log(), started);
    auto app = Start({}, c.environment, c.name);
    ASSERT_TRUE(WaitFor([&] { return Occurrences(Log(), started) > runs; }, 60s));
    ::kill(app->Pid(), SIGTERM);
    EXPECT_EQ(app->Wait(60s), 0);
    std::map<pid_t, std::string> left;
    const bool clean = WaitFor(
        [&] {
          left = Descendants();
          std::erase_if(left, [&](const auto& entry) { return before.count(entry.first) != 0; });
          return left.empty();
        },
        30s);
    std::string names;
    for (const auto& [child, command] : left) names += "\n  " + std::to_string(child) + " " + command;
    EXPECT_TRUE(clean) << "still running after the program ended:" << names;
    for (const auto& entry : left) ::kill(entry.first, SIGKILL);
    for (const auto& entry : left) ::waitpid(entry.first, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(AppProcessTest, AnXServerThatGoesAwayIsLoggedBeforeTheEnd) {
  auto app = Start();
  ASSERT_TRUE(WaitForLog("[Zolmaren Screen][UI] status item built"));
  const std::string display = x_->Display();
  x_.reset();  // the server ends
  EXPECT_EQ(app->Wait(60s), 1);
  EXPECT_TRUE(WaitForLog("[Zolmaren Screen][App] X server connection lost display=" + display));
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
