#pragma once
// An assistive technology for the platform's window tests: an X server, a
// private session bus with the accessibility bus launcher on it, a reader that
// reads the whole accessible tree (tests/app/a11y_reader.py, every object and
// its text to the extents of each character, as a screen reader does), and
// every GLib, GDK, GTK or ATK critical of the process counted meanwhile. A
// test program holds one: the accessibility bridge is loaded once, when GTK
// starts.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "tests/support/PowerTestBus.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform::Testing {

using namespace std::chrono_literals;

class AccessibilityReader {
 public:
  // Whether the machine has the bus launcher and the reader's Python binding.
  static bool Installed() {
    return ZolmarenScreen::Testing::RunCommand(
               "/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")' 2>/dev/null") == 0 &&
           std::filesystem::exists("/usr/libexec/at-spi-bus-launcher");
  }

  AccessibilityReader() {
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    if (!x_.Started() || !session_.Available()) return;
    environment_ = {"DBUS_SESSION_BUS_ADDRESS=" + session_.Address(), "DISPLAY=" + x_.Display(),
                    "XDG_RUNTIME_DIR=" + runtime_.string()};
    launcher_ = std::make_unique<ZolmarenScreen::Testing::ChildProcess>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"},
        environment_);
    started_ = ZolmarenScreen::Testing::WaitFor(
        [&] {
          return ZolmarenScreen::Testing::RunCommand(
                     "DBUS_SESSION_BUS_ADDRESS='" + session_.Address() +
                     "' gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
                     "--method org.a11y.Bus.GetAddress >/dev/null 2>&1") == 0;
        },
        60s);
    if (started_) g_log_set_default_handler(&RecordCritical, nullptr);
  }
  ~AccessibilityReader() { g_log_set_default_handler(&g_log_default_handler, nullptr); }

  bool Started() const { return started_; }

  // The whole tree as the reader prints it, read again until it holds `wanted`
  // or a minute has passed; main-queue work runs meanwhile.
  std::string ReadTreeUntil(const std::string& wanted) {
    std::string tree;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (tree.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      const std::filesystem::path out = dir_ / ("read" + std::to_string(++reads_));
      ZolmarenScreen::Testing::ChildProcess reader(
          {"/usr/bin/python3", ZolmarenScreen::Testing::SourcePath("tests/app/a11y_reader.py").string(), "read",
           out.string()},
          environment_);
      PumpMainQueueUntil([&] { return std::filesystem::exists(out) || !reader.Running(); }, 60s);
      std::ifstream in(out);
      std::stringstream text;
      text << in.rdbuf();
      tree = text.str();
    }
    return tree;
  }

  // Every critical so far, a line each.
  static std::vector<std::string> Criticals() {
    std::lock_guard<std::mutex> lock(Mutex());
    return List();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& List() {
    static std::vector<std::string> list;
    return list;
  }
  static void RecordCritical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & G_LOG_LEVEL_CRITICAL) != 0) {
      std::lock_guard<std::mutex> lock(Mutex());
      List().push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
      return;
    }
    g_log_default_handler(domain, level, message, nullptr);
  }

  ZolmarenScreen::Testing::XServer x_;
  ZolmarenScreen::Testing::PowerTestBus session_{ZolmarenScreen::Testing::PowerTestBus::Kind::Session};
  ZolmarenScreen::Testing::TempDir dir_;
  const std::filesystem::path runtime_ = dir_ / "runtime";
  ZolmarenScreen::Testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS",
                                          session_.Available() ? std::optional<std::string>(session_.Address())
                                                               : std::nullopt};
  ZolmarenScreen::Testing::ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", runtime_.string()};
  ZolmarenScreen::Testing::ScopedEnv bridge_{"NO_AT_BRIDGE", std::nullopt};
  std::vector<std::string> environment_;
  std::unique_ptr<ZolmarenScreen::Testing::ChildProcess> launcher_;
  bool started_ = false;
  int reads_ = 0;
};

}  // namespace ZolmarenScreen::Platform::Testing
