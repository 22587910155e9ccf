/*
 * Runs a private dbus-daemon and a Python fake service as child processes and follows them through
 * files in scratch folders. The bus counts as up when its socket appears, the fake when it has
 * written a "ready" line to its record file. The bus must be up first, since the fake is given its
 * address at start.
 */
#include "tests/support/PowerTestBus.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ZolmarenScreen::Testing {

using namespace std::chrono_literals;

PowerTestBus::PowerTestBus(Kind kind) {
  socket_ = (dir_ / "bus").string();
  const auto config = dir_ / "bus.conf";
  std::ofstream(config) << PrivateBusConfig(kind == PowerTestBus::Kind::Session ? "session" : "system", socket_);
  daemon_.emplace(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"});
  // The wait also ends when the daemon exits, so a failed start does not cost ten seconds; the
  // second Running() tells the two outcomes apart.
  available_ = WaitFor([&] { return std::filesystem::exists(socket_) || !daemon_->Running(); }, 10s) &&
               daemon_->Running();
}

PowerTestBus::~PowerTestBus() { Stop(); }

std::string PowerTestBus::Address() const { return "unix:path=" + socket_; }

void PowerTestBus::Stop() {
  if (!daemon_) return;
  kill(daemon_->Pid(), SIGKILL);
  daemon_.reset();
}

FakePowerServices::FakePowerServices(const PowerTestBus& bus, Options options) {
  record_ = (dir_ / "record.txt").string();
  std::ofstream(record_).close();
  // $ZM_SOURCE_DIR first: a compiler cache may have made __FILE__ relative to the build folder.
  const char* root = std::getenv("ZM_SOURCE_DIR");
  const auto script = (root && *root ? std::filesystem::path(root) / "tests" / "support"
                                     : std::filesystem::path(__FILE__).parent_path()) /
                      "power_fake_services.py";
  std::vector<std::string> argv = {"/usr/bin/python3", script.string(), bus.Address(), record_};
  if (options.screenSaver) argv.push_back("--screensaver");
  if (options.refuseInhibit) argv.push_back("--refuse");
  if (options.login1) argv.push_back("--login1");
  process_.emplace(argv);
  ready_ = WaitFor([&] { return !Records("ready").empty() || !process_->Running(); }, 10s) &&
           !Records("ready").empty();
}

FakePowerServices::~FakePowerServices() { Stop(); }

bool FakePowerServices::EmitPrepareForSleep(bool starting) {
  if (!process_ || !process_->Running()) return false;
  const std::string line = starting ? "PrepareForSleep true" : "PrepareForSleep false";
  // Counted before the signal is sent, or the new line might already be included and the wait
  // would time out. With two earlier lines, success means a third.
  const size_t before = Records(line).size();
  kill(process_->Pid(), starting ? SIGUSR1 : SIGUSR2);
  return WaitFor([&] { return Records(line).size() > before; }, 5s);
}

// Reads the file afresh at each call. The prefix must match at the line's start, so "Inhibit"
// finds "Inhibit refused" but not "UnInhibit 7".
std::vector<std::string> FakePowerServices::Records(const std::string& prefix) const {
  std::vector<std::string> lines;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

// The record file stays, so Records() still works afterwards, while EmitPrepareForSleep returns
// false.
void FakePowerServices::Stop() { process_.reset(); }

}  // namespace ZolmarenScreen::Testing
