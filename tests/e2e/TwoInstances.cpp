#include "tests/e2e/TwoInstances.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <sstream>

namespace ZolmarenScreen::Testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path AppProgram() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "app" / "ZolmarenScreen";
}

std::filesystem::path SourceFile(const std::string& relative) {
  // $ZM_SOURCE_DIR first: a compiler cache may have made __FILE__ relative.
  const char* root = std::getenv("ZM_SOURCE_DIR");
  if (root && *root) return std::filesystem::path(root) / relative;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / relative;
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

AppInstance::AppInstance(const AvahiTestLan& lan, Options options) : lan_(lan), options_(options) {
  x_ = std::make_unique<XServer>(options_.display, options_.width, options_.height);
  if (!x_->Started()) return;
  // The server's own screen saver would put the screens to sleep after ten
  // minutes, which pauses the application's network.
  RunCommand("DISPLAY=" + Quote(x_->Display()) + " xset s off -dpms >/dev/null 2>&1");
  session_.emplace(PowerTestBus::Kind::Session);
  if (!session_->Available()) return;
  const auto record = home_ / "tray-record";
  watcher_.emplace(std::vector<std::string>{"/usr/bin/python3", SourceFile("tests/app/tray_panel.py").string(),
                                            "watcher", record.string()},
                   std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + session_->Address()});
  if (!WaitFor([&] { return !Lines(ReadFile(record)).empty(); }, 30s)) return;

  // The user's defaults: both access rights as the user granted them, the
  // release notice already seen (its window would cover the screen).
  std::filesystem::create_directories(home_ / "config" / "Zolmaren Screen");
  std::ofstream(home_ / "config" / "Zolmaren Screen" / "UserDefaults.json")
      << "{\"ZolmarenScreenGrantScreenRecording\": true, \"ZolmarenScreenGrantEventPosting\": "
      << (options_.grantEventPosting ? "true" : "false") << ", \"ZolmarenScreenReleaseNoticeVersion\": \"3.2.0\"}\n";
  std::filesystem::create_directories(home_ / "run");
  chmod((home_ / "run").c_str(), 0700);

  if (options_.logind) {
    logind_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + lan_.BusAddress(options_.host)});
    if (!WaitFor([&] { return Logind("org.freedesktop.login1.Manager.ListInhibitors", "") == 0; }, kE2eDeadline)) {
      return;
    }
    if (Logind("org.freedesktop.DBus.Mock.AddProperty", "org.freedesktop.login1.Manager LidClosed '<false>'") != 0) {
      return;
    }
  }
  ready_ = true;
}

int AppInstance::Logind(const std::string& method, const std::string& arguments) const {
  return RunCommand("DBUS_SYSTEM_BUS_ADDRESS=" + Quote(lan_.BusAddress(options_.host)) +
                    " gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 "
                    "--method " + method + " " + arguments + " >/dev/null 2>&1");
}

bool AppInstance::PrepareForSleep(bool starting) const {
  return logind_ && Logind("org.freedesktop.DBus.Mock.EmitSignal",
                           std::string("org.freedesktop.login1.Manager PrepareForSleep b '[<") +
                               (starting ? "true" : "false") + ">]'") == 0;
}

bool AppInstance::SetLidClosed(bool closed) const {
  return logind_ && Logind("org.freedesktop.DBus.Properties.Set",
                           std::string("org.freedesktop.login1.Manager LidClosed '<") + (closed ? "true" : "false") +
                               ">'") == 0;
}

AppInstance::~AppInstance() {
  pattern_.reset();
  if (app_) {
    if (app_->Running()) ::kill(app_->Pid(), SIGTERM);
    app_->Wait(30s);
    app_.reset();
  }
  watcher_.reset();
  session_.reset();
  logind_.reset();
  x_.reset();
}

bool AppInstance::Launch() {
  if (!ready_) return false;
  const auto record = home_ / "tray-record";
  const size_t registrations = Lines(ReadFile(record)).size();
  app_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", AppProgram().string(),
                               (home_ / "output.txt").string()},
      std::vector<std::string>{
          "HOME=" + home_.Path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
          "XDG_CONFIG_HOME=" + (home_ / "config").string(), "XDG_CACHE_HOME=" + (home_ / "cache").string(),
          "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "DISPLAY=" + x_->Display(), "GDK_BACKEND=x11",
          "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory", "DBUS_SESSION_BUS_ADDRESS=" + session_->Address(),
          "DBUS_SYSTEM_BUS_ADDRESS=" + lan_.BusAddress(options_.host), "ASAN_OPTIONS=detect_leaks=0",
          "https_proxy=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9"},
      lan_.Namespace(options_.host), false);
  // Launched once its status item has registered with the tray.
  return WaitFor([&] { return Lines(ReadFile(record)).size() > registrations || !app_->Running(); }, kE2eDeadline) &&
         app_->Running();
}

bool AppInstance::Running() const { return app_ && app_->Running(); }

pid_t AppInstance::Pid() const { return app_ ? app_->Pid() : -1; }

void AppInstance::Kill(int signal) {
  if (app_ && app_->Running()) ::kill(app_->Pid(), signal);
}

int AppInstance::WaitForExit(std::chrono::milliseconds timeout) { return app_ ? app_->Wait(timeout) : -1; }

int AppInstance::Terminate() {
  Kill(SIGTERM);
  return WaitForExit(kE2eDeadline);
}

std::string AppInstance::Output() const { return ReadFile(home_ / "output.txt"); }

std::string AppInstance::Log() const {
  std::string all;
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "data" / "Zolmaren Screen" / "Logs", error)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) all += ReadFile(file);
  return all;
}

size_t AppInstance::WaitForLog(const std::string& text, size_t from, std::chrono::milliseconds timeout) const {
  size_t found = std::string::npos;
  WaitFor(
      [&] {
        const std::string log = Log();
        found = log.find(text, std::min(from, log.size()));
        return found != std::string::npos;
      },
      timeout);
  return found == std::string::npos ? found : found + text.size();
}

std::string AppInstance::RunPanel(const std::vector<std::string>& arguments) const {
  const auto out = home_ / ("panel" + std::to_string(++runs_));
  std::string command = "DBUS_SESSION_BUS_ADDRESS=" + Quote(session_->Address()) + " DISPLAY=" +
                        Quote(x_->Display()) + " /usr/bin/python3 " + Quote(SourceFile("tests/app/tray_panel.py"));
  for (const auto& argument : arguments) command += " " + Quote(argument);
  command += " " + Quote(out.string()) + " 2>/dev/null";
  if (RunCommand(command) != 0) return "";
  return ReadFile(out);
}

std::string AppInstance::RunScreen(const std::vector<std::string>& arguments) const {
  const auto out = home_ / ("screen" + std::to_string(++runs_));
  std::string command = "DISPLAY=" + Quote(x_->Display()) + " /usr/bin/python3 " +
                        Quote(SourceFile("tests/e2e/e2e_screen.py"));
  for (const auto& argument : arguments) command += " " + Quote(argument);
  command += " " + Quote(out.string()) + " 2>/dev/null";
  if (RunCommand(command) != 0) return "";
  return ReadFile(out);
}

std::optional<std::pair<std::string, std::string>> AppInstance::MenuService() const {
  const auto registrations = Lines(ReadFile(home_ / "tray-record"));
  if (registrations.size() < 2) return std::nullopt;
  const std::string& last = registrations.back();
  const std::string sender = last.substr(0, last.find(' '));
  std::string path = last.find(' ') == std::string::npos ? "" : last.substr(last.find(' ') + 1);
  if (path.empty() || path[0] != '/') path = "/StatusNotifierItem";
  return std::pair{sender, path};
}

std::string AppInstance::SessionBusAddress() const { return session_ ? session_->Address() : std::string(); }

std::vector<MenuRow> AppInstance::Menu() const {
  const auto service = MenuService();
  if (!service) return {};
  std::vector<MenuRow> rows;
  for (const auto& line : Lines(RunPanel({"layout", service->first, service->second}))) {
    std::istringstream in(line);
    MenuRow row;
    int enabled = 0;
    in >> row.depth >> enabled;
    row.enabled = enabled != 0;
    std::getline(in >> std::ws, row.label);
    rows.push_back(row);
  }
  return rows;
}

std::optional<std::string> AppInstance::FindRow(const std::string& prefix) const {
  for (const auto& row : Menu()) {
    if (row.enabled && StartsWith(row.label, prefix)) return row.label;
  }
  return std::nullopt;
}

bool AppInstance::ShowsRow(const std::string& prefix) const {
  for (const auto& row : Menu()) {
    if (StartsWith(row.label, prefix)) return true;
  }
  return false;
}

bool AppInstance::WaitForRow(const std::string& prefix, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return FindRow(prefix).has_value(); }, timeout);
}

bool AppInstance::Click(const std::string& prefix) const {
  const auto label = FindRow(prefix);
  if (!label) return false;
  const auto registrations = Lines(ReadFile(home_ / "tray-record"));
  const std::string& last = registrations.back();
  const std::string sender = last.substr(0, last.find(' '));
  std::string path = last.find(' ') == std::string::npos ? "" : last.substr(last.find(' ') + 1);
  if (path.empty() || path[0] != '/') path = "/StatusNotifierItem";
  return StartsWith(RunPanel({"click", sender, path, *label}), "clicked");
}

double AppInstance::ScreenShare(int r, int g, int b, int tolerance) const {
  const std::string out = RunScreen({"share", std::to_string(r), std::to_string(g), std::to_string(b),
                                     std::to_string(tolerance)});
  return out.empty() ? 0.0 : std::strtod(out.c_str(), nullptr);
}

bool AppInstance::WaitForScreenShare(int r, int g, int b, int tolerance, double atLeast,
                                     std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return ScreenShare(r, g, b, tolerance) >= atLeast; }, timeout);
}

double AppInstance::AreaShare(int r, int g, int b, int tolerance, int x, int y, int width, int height) const {
  const std::string out = RunScreen({"share", std::to_string(r), std::to_string(g), std::to_string(b),
                                     std::to_string(tolerance), std::to_string(x), std::to_string(y),
                                     std::to_string(width), std::to_string(height)});
  return out.empty() ? 0.0 : std::strtod(out.c_str(), nullptr);
}

bool AppInstance::MovePointer(int x, int y) const {
  return StartsWith(RunScreen({"move", std::to_string(x), std::to_string(y)}), "moved");
}

bool AppInstance::ClickAt(int x, int y) const {
  return StartsWith(RunScreen({"click", std::to_string(x), std::to_string(y)}), "clicked");
}

std::optional<std::pair<int, int>> AppInstance::PointerPosition() const {
  std::istringstream in(RunScreen({"pointer"}));
  int x = 0, y = 0;
  if (!(in >> x >> y)) return std::nullopt;
  return std::make_pair(x, y);
}

bool AppInstance::AnswerQuestion(const std::string& title, bool allow) const {
  return StartsWith(RunScreen({"answer", title, allow ? "allow" : "deny"}), "answered");
}

std::vector<std::string> AppInstance::Monitors() const {
  std::string out;
  if (RunCommand("DISPLAY=" + Quote(x_->Display()) + " xrandr --listmonitors", &out) != 0) return {};
  auto lines = Lines(out);
  if (!lines.empty()) lines.erase(lines.begin());  // "Monitors: N"
  return lines;
}

bool AppInstance::ShowPattern(int x, int y, int width, int height, const std::string& colour) {
  SetPatternColour(colour);
  pattern_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", SourceFile("tests/e2e/e2e_screen.py").string(), "pattern",
                               std::to_string(x), std::to_string(y), std::to_string(width), std::to_string(height),
                               (home_ / "pattern-colour").string()},
      std::vector<std::string>{"DISPLAY=" + x_->Display()});
  return pattern_->Running();
}

void AppInstance::SetPatternColour(const std::string& colour) {
  const auto file = home_ / "pattern-colour";
  std::ofstream(file.string() + ".tmp") << colour << "\n";
  std::filesystem::rename(file.string() + ".tmp", file);
}

void TwoInstancesTest::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
  if (!std::filesystem::exists(AppProgram())) GTEST_SKIP() << "no program at " << AppProgram();
  lan_.emplace();
  if (!lan_->Available()) GTEST_SKIP() << "no private link here";
  sender_ = std::make_unique<AppInstance>(*lan_, SenderOptions());
  receiver_ = std::make_unique<AppInstance>(*lan_, ReceiverOptions());
  ASSERT_TRUE(sender_->Ready());
  ASSERT_TRUE(receiver_->Ready());
  ASSERT_TRUE(sender_->Launch()) << sender_->Log();
  ASSERT_TRUE(receiver_->Launch()) << receiver_->Log();
  ASSERT_TRUE(WaitUntilBothListEachOther()) << "sender:\n" << sender_->Log() << "\nreceiver:\n" << receiver_->Log();
}

void TwoInstancesTest::TearDown() {
  // Each running instance ends cleanly through its terminate order, and no
  // instance left a sanitizer report behind.
  for (AppInstance* instance : {sender_.get(), receiver_.get()}) {
    if (instance == nullptr) continue;
    const char* side = instance == sender_.get() ? "sender" : "receiver";
    if (instance->Running()) {
      EXPECT_EQ(instance->Terminate(), 0) << side;
    }
    const std::string output = instance->Output();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
      EXPECT_EQ(output.find(report), std::string::npos) << side << " output:\n" << output;
    }
  }
  if (HasFailure()) {
    if (sender_) std::cerr << "---- sender log\n" << sender_->Log();
    if (receiver_) std::cerr << "---- receiver log\n" << receiver_->Log();
  }
  sender_.reset();
  receiver_.reset();
  lan_.reset();
}

AppInstance::Options TwoInstancesTest::SenderOptions() const {
  AppInstance::Options options;
  options.host = AvahiTestLan::Host::A;
  options.display = XServer::Kind::XorgDummy;
  return options;
}

AppInstance::Options TwoInstancesTest::ReceiverOptions() const {
  AppInstance::Options options;
  options.host = AvahiTestLan::Host::B;
  options.display = XServer::Kind::Xvfb;
  // The receiver's size is the size of the virtual display, of the encoders'
  // start-up probe and of the stream: small keeps them cheap on a loaded
  // machine under the sanitizers.
  options.width = 960;
  options.height = 540;
  return options;
}

bool TwoInstancesTest::WaitUntilBothListEachOther() {
  return sender_->WaitForRow("Extend Screen to ") && receiver_->WaitForRow("Extend Screen to ");
}

}  // namespace ZolmarenScreen::Testing
