// The program itself, as separate processes: one instance per user, a stale
// lock taken over, every way to quit (the tray's Quit, SIGTERM) ending it
// through the terminate order whatever is open, an assistive technology
// reading its windows, what it says where it cannot run, and its end when the
// X server goes. Each process runs in a network namespace of its own whose
// only link is its loopback, on a private X server, with bus addresses where
// nothing listens (or a private session bus of the test's): whatever it
// tries to send (usage reports, DNS-SD) goes nowhere. GLib criticals end it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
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
                                    "http_proxy=http://127.0.0.1:9",
                                    // A GLib critical is a fault of ours: it ends the program.
                                    "G_DEBUG=fatal-criticals"};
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

// The tray as a panel has it: a StatusNotifierWatcher on a private session
// bus, and the panel's reads and clicks of the item's D-Bus menu.
class TrayPanel {
 public:
  explicit TrayPanel(const std::filesystem::path& folder) : folder_(folder) {
    watcher_.emplace(std::vector<std::string>{"/usr/bin/python3", Script(), "watcher", (folder_ / "record").string()},
                     Environment());
  }
  bool Ready() const { return Record().find("ready\n") != std::string::npos; }
  std::string Address() const { return bus_.Address(); }
  std::vector<std::string> Environment() const { return {"DBUS_SESSION_BUS_ADDRESS=" + bus_.Address()}; }
  // The item's registration: its bus name and object path, or nothing yet.
  std::optional<std::pair<std::string, std::string>> Item() const {
    std::istringstream lines(Record());
    for (std::string line; std::getline(lines, line);) {
      if (line == "ready" || line == "ignored" || line.find(' ') == std::string::npos) continue;
      std::string path = line.substr(line.find(' ') + 1);
      if (path.empty() || path[0] != '/') path = "/StatusNotifierItem";
      return std::pair{line.substr(0, line.find(' ')), path};
    }
    return std::nullopt;
  }
  // Clicks the item's menu row `label`, as a panel does; the answer is not
  // awaited (a Quit may end the program first).
  void Click(const std::string& label) {
    const auto item = Item();
    if (!item) return;
    clicks_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", Script(), "click", item->first, item->second, label,
                                 (folder_ / ("click" + std::to_string(clicks_.size()))).string()},
        Environment()));
  }

 private:
  static std::string Script() { return SourcePath("tests/app/tray_panel.py").string(); }
  std::string Record() const { return ReadFile(folder_ / "record"); }

  std::filesystem::path folder_;
  PowerTestBus bus_{PowerTestBus::Kind::Session};
  std::optional<ChildProcess> watcher_;
  std::vector<std::unique_ptr<ChildProcess>> clicks_;
};

// Every way to quit ends the run whatever is open, promptly and without a
// GLib critical (each one ends the program here): the tray's Quit and
// SIGTERM, with the first-run alert up (its nested loop would otherwise hold
// the end back until someone answered it) and the tray item made through the
// indicator library, which a StatusNotifier panel reads.
TEST_F(AppProcessTest, EveryWayToQuitEndsTheRunWithTheFirstRunAlertUp) {
  if (RunCommand("/usr/bin/python3 -c 'from gi.repository import Gio'") != 0) GTEST_SKIP() << "no python3-gi";
  const struct {
    const char* name;
    const char* requested;  // the log line of the request
    std::function<void(ChildProcess&, TrayPanel&)> quit;
  } cases[] = {
      {"menu", "[Zolmaren Screen][App] quit requested", [](ChildProcess&, TrayPanel& panel) { panel.Click("Quit"); }},
      {"sigterm", "[Zolmaren Screen][App] termination requested signal=15",
       [](ChildProcess& app, TrayPanel&) { ::kill(app.Pid(), SIGTERM); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A home of its own: the first-run alert comes up at every start.
    std::filesystem::remove_all(Support());
    const std::filesystem::path folder = home_ / c.name;
    std::filesystem::create_directories(folder);
    TrayPanel panel(folder);
    ASSERT_TRUE(WaitFor([&] { return panel.Ready(); }, 60s));
    auto app = Start({}, {"DBUS_SESSION_BUS_ADDRESS=" + panel.Address()}, c.name);
    ASSERT_TRUE(WaitForLog("[Zolmaren Screen][UI] alert shown message=What's New in Zolmaren Screen 3.2"));
    ASSERT_TRUE(WaitFor([&] { return panel.Item().has_value(); }, 60s)) << "the item never registered";
    const auto asked = std::chrono::steady_clock::now();
    c.quit(*app, panel);
    // Generous: what fails here never ends by itself.
    const int status = app->Wait(60s);
    std::printf("[ %s ] the run ended %.0f ms after the request\n", c.name,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    EXPECT_EQ(status, 0);
    const std::string log = Log();
    const size_t requested = log.find(c.requested);
    ASSERT_NE(requested, std::string::npos);
    EXPECT_NE(log.find("[Zolmaren Screen][UI] closing every window alerts=1", requested), std::string::npos);
    EXPECT_NE(log.find("[Zolmaren Screen][App] terminated", requested), std::string::npos);
    EXPECT_EQ(log.find("release notice shown"), std::string::npos);  // ended, not answered
    EXPECT_EQ(Output(c.name, "err").find("CRITICAL"), std::string::npos) << Output(c.name, "err");
  }
}

// An assistive technology reads the windows through the accessibility bus
// (the bus launcher on the test's session bus, and its registry) as a screen
// reader does, every object of every window, and presses their buttons: the
// first-run alert, the permission window before and after its Allow, and
// About opened from the tray's menu. No GLib or ATK critical comes of it (any
// one ends the program here), and the program still ends cleanly.
TEST_F(AppProcessTest, AnAssistiveTechnologyReadsEveryWindowWithoutACritical) {
  if (RunCommand("/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")'") != 0 ||
      !std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) {
    GTEST_SKIP() << "no at-spi2-core or its Python binding";
  }
  TrayPanel panel(home_.Path());
  ASSERT_TRUE(WaitFor([&] { return panel.Ready(); }, 60s));
  const std::filesystem::path runtime = home_ / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // The accessibility bus on a socket in the runtime folder, which the
  // program reaches from its own network namespace.
  std::vector<std::string> environment = panel.Environment();
  environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  environment.push_back("DISPLAY=" + x_->Display());
  ChildProcess launcher({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"}, environment);
  int reads = 0;
  auto reader = [&](std::vector<std::string> arguments) {
    const std::filesystem::path out = home_ / ("read" + std::to_string(++reads));
    std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("tests/app/a11y_reader.py").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(out.string());
    ChildProcess child(argv, environment);
    child.Wait(60s);
    return ReadFile(out);
  };
  // The tree as read, once it holds `text`.
  auto readUntil = [&](const std::string& text) {
    std::string tree;
    WaitFor(
        [&] {
          tree = reader({"read"});
          return tree.find(text) != std::string::npos;
        },
        60s);
    return tree;
  };

  // A screen reader hears every event the program sends and reads each
  // event's object meanwhile.
  std::vector<std::string> listen = {"/usr/bin/python3", SourcePath("tests/app/a11y_reader.py").string(), "listen",
                                     (home_ / "listening").string(), (home_ / "events").string()};
  std::optional<ChildProcess> listener(std::in_place, listen, environment);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(home_ / "listening"); }, 60s));

  auto app = Start({}, {"NO_AT_BRIDGE", "DBUS_SESSION_BUS_ADDRESS=" + panel.Address(),
                        "XDG_RUNTIME_DIR=" + runtime.string()});
  ASSERT_TRUE(WaitFor([&] { return panel.Item().has_value(); }, 60s)) << "the item never registered";
  EXPECT_NE(readUntil("label\tWhat's New in Zolmaren Screen 3.2").find("push button\tContinue"), std::string::npos);
  EXPECT_EQ(reader({"press", "Continue"}), "pressed\n");
  EXPECT_NE(readUntil("frame\tScreen Recording Permission").find("push button\tAllow Screen Recording"),
            std::string::npos);
  EXPECT_EQ(reader({"press", "Allow Screen Recording"}), "pressed\n");
  ASSERT_TRUE(WaitForLog("[Zolmaren Screen][Permission] user granted right=screen-recording"));
  panel.Click("About");
  const std::string about = readUntil("frame\tAbout Zolmaren Screen");
  EXPECT_NE(about.find("label\tScreen Recording: Enabled"), std::string::npos) << about;
  EXPECT_NE(about.find("push button\tAllow Remote Pointer Control"), std::string::npos) << about;
  EXPECT_EQ(reader({"press", "Allow Remote Pointer Control"}), "pressed\n");
  EXPECT_NE(readUntil("push button\tTurn Off Remote Pointer Control").find("label\tRemote Pointer Control: Enabled"),
            std::string::npos);

  ::kill(app->Pid(), SIGTERM);
  EXPECT_EQ(app->Wait(60s), 0);
  EXPECT_EQ(Output("app", "err").find("CRITICAL"), std::string::npos) << Output("app", "err");
  listener.reset();  // SIGTERM: it writes how many events it heard
  EXPECT_GT(std::atoi(ReadFile(home_ / "events").c_str()), 0);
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
