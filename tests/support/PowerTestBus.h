#pragma once
// Private message buses for the power tests, and fakes of the session
// screensaver and of logind on them.
//
// A PowerTestBus is a dbus-daemon on a socket in a scratch folder, with no
// service directories (nothing is ever activated) and a policy that lets its
// few local clients do anything. Clients reach it through the address the
// test puts in DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {

class PowerTestBus {
 public:
  enum class Kind { Session, System };

  explicit PowerTestBus(Kind kind);  // starts the daemon and waits for its socket
  ~PowerTestBus();
  PowerTestBus(const PowerTestBus&) = delete;
  PowerTestBus& operator=(const PowerTestBus&) = delete;

  bool Available() const { return available_; }
  std::string Address() const;  // "unix:path=..."
  // The bus goes away: the daemon is killed, its clients see the socket close.
  void Stop();

 private:
  TempDir dir_;
  std::string socket_;
  std::optional<ChildProcess> daemon_;
  bool available_ = false;
};

// Python fakes (tests/support/power_fake_services.py) owning
// org.freedesktop.ScreenSaver and/or org.freedesktop.login1 on a test bus.
class FakePowerServices {
 public:
  struct Options {
    bool screenSaver = false;    // Inhibit / UnInhibit
    bool refuseInhibit = false;  // Inhibit answers with an error
    bool login1 = false;         // the Manager's PrepareForSleep on demand
  };

  FakePowerServices(const PowerTestBus& bus, Options options);  // waits until the names are owned
  ~FakePowerServices();
  FakePowerServices(const FakePowerServices&) = delete;
  FakePowerServices& operator=(const FakePowerServices&) = delete;

  bool Ready() const { return ready_; }
  // Emits PrepareForSleep(starting) and returns once the signal is on the bus.
  bool EmitPrepareForSleep(bool starting);
  // What the fake saw and did, a line each, those starting with `prefix`:
  // "Inhibit APP|REASON COOKIE", "Inhibit refused", "UnInhibit COOKIE",
  // "UnInhibit unknown COOKIE", "PrepareForSleep true|false".
  std::vector<std::string> Records(const std::string& prefix) const;
  // The service goes away (its bus stays).
  void Stop();

 private:
  TempDir dir_;
  std::string record_;
  std::optional<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace ZolmarenScreen::Testing
