#pragma once
// A private link for DNS-SD tests: two network namespaces ("hosts" A and B)
// joined by a veth pair, each with its own system bus (a private dbus-daemon
// on a socket in a scratch folder) and its own Avahi daemon that uses only
// its veth end, IPv6 only, wide-area off. Nothing reaches the machine's own
// interfaces. Clients reach a host's daemon by setting
// DBUS_SYSTEM_BUS_ADDRESS to BusAddress(host) when they connect.

#include <memory>
#include <optional>
#include <string>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {

class AvahiTestLan {
 public:
  enum class Host { A, B };

  AvahiTestLan();  // starts both hosts and waits until their daemons run
  ~AvahiTestLan();
  AvahiTestLan(const AvahiTestLan&) = delete;
  AvahiTestLan& operator=(const AvahiTestLan&) = delete;

  bool Available() const { return available_; }
  std::string BusAddress(Host host) const;
  std::string Namespace(Host host) const;
  std::string Interface(Host host) const;
  std::string HostName(Host host) const;  // "zmhosta.local"

  // Stops or restarts a host's Avahi daemon (its bus stays).
  void StopDaemon(Host host);
  bool StartDaemon(Host host);  // true once it runs
  bool DaemonRunning(Host host);

  // Runs a shell command inside the host's namespace with its bus; returns the
  // exit status and the output.
  int RunOnHost(Host host, const std::string& command, std::string* output = nullptr) const;

 private:
  struct HostState {
    std::string ns;
    std::string interface;
    std::string name;
    std::string busPath;
    std::string avahiConfig;
    std::optional<ChildProcess> bus;
    std::optional<ChildProcess> daemon;
  };
  HostState& State(Host host) { return host == Host::A ? a_ : b_; }
  const HostState& State(Host host) const { return host == Host::A ? a_ : b_; }
  bool StartBus(HostState& state);

  std::unique_ptr<VethPair> link_;
  std::unique_ptr<TempDir> dir_;
  HostState a_;
  HostState b_;
  bool available_ = false;
};

}  // namespace ZolmarenScreen::Testing
