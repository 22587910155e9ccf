#pragma once
// A private link for DNS-SD tests: two network namespaces ("hosts" A and B)
// joined by a veth pair, each with its own system bus (a private dbus-daemon
// on a socket in a scratch folder) and its own Avahi daemon that uses only
// its veth end, IPv6 only, wide-area off. Nothing reaches the machine's own
// interfaces. Clients reach a host's daemon through DBUS_SYSTEM_BUS_ADDRESS
// = BusAddress(host).
//
// The D-Bus library reads that variable once per process, at the first
// system-bus connection: a test process talks to one host only, so a test
// runs its client side in a forked child (RunInChild) that sets the variable
// first, and drives the other host with Avahi's command-line tools or another
// forked child.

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

  // Publishes a service on a host with avahi-publish for the life of the
  // returned process ("key=value" TXT entries).
  std::unique_ptr<ChildProcess> PublishOnHost(Host host, const std::string& name, const std::string& type,
                                              uint16_t port, const std::vector<std::string>& txt = {}) const;
  // avahi-browse -rpt on a host: its parsable lines.
  std::string BrowseOnHost(Host host, const std::string& type) const;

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
