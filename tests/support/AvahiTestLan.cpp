/*
 * Builds two isolated hosts in the constructor, in the order veth pair, scratch folder, a bus for
 * each host, then the Avahi daemons, and takes them down in the reverse order. Each step needs the
 * one before it, and a failure stops the sequence with available_ still false. Later calls pick a
 * host's state and run a tool against that host's bus address, inside its namespace where the
 * network matters.
 */
#include "tests/support/AvahiTestLan.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ZolmarenScreen::Testing {
namespace {

// The stream is closed on return, so a process started afterwards reads the complete text.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// D-Bus stays enabled because the state query and the command-line tools reach the daemon over the
// bus. Restricting the interfaces keeps its traffic on the veth link.
std::string AvahiConfig(const std::string& hostName, const std::string& interface) {
  return "[server]\n"
         "host-name=" + hostName + "\n"
         "use-ipv4=no\n"
         "use-ipv6=yes\n"
         "allow-interfaces=" + interface + "\n"
         "enable-dbus=yes\n"
         "ratelimit-interval-usec=1000000\n"
         "ratelimit-burst=1000\n"
         "[wide-area]\n"
         "enable-wide-area=no\n"
         "[publish]\n"
         "publish-hinfo=no\n"
         "publish-workstation=no\n"
         "[reflector]\n"
         "enable-reflector=no\n"
         "[rlimits]\n";
}

}  // namespace

AvahiTestLan::AvahiTestLan() {
  // Namespaces and mounts need root. Without it nothing is created, and Available() reports false
  // so that a test can skip.
  if (geteuid() != 0) return;
  link_ = std::make_unique<VethPair>();
  if (!link_->Available()) return;
  dir_ = std::make_unique<TempDir>();
  std::error_code error;
  // Each daemon mounts a private folder over this one inside its namespace.
  std::filesystem::create_directories("/run/avahi-daemon", error);
  a_.ns = link_->NamespaceA();
  a_.interface = link_->InterfaceA();
  a_.name = "zmhosta";
  b_.ns = link_->NamespaceB();
  b_.interface = link_->InterfaceB();
  b_.name = "zmhostb";
  for (HostState* state : {&a_, &b_}) {
    state->busPath = (dir_->Path() / ("bus-" + state->name)).string();
    state->avahiConfig = (dir_->Path() / ("avahi-" + state->name + ".conf")).string();
    WriteFile(dir_->Path() / ("bus-" + state->name + ".conf"), PrivateBusConfig("system", state->busPath));
    WriteFile(state->avahiConfig, AvahiConfig(state->name, state->interface));
    if (!StartBus(*state)) return;
  }
  // Host B is not started when A fails, so a failed set-up does not wait out a second timeout.
  available_ = StartDaemon(Host::A) && StartDaemon(Host::B);
}

// Clients go before what they use: daemon, then bus, then the namespaces both ran in, and last the
// folder with the sockets and configurations. This also clears up a set-up that stopped halfway.
AvahiTestLan::~AvahiTestLan() {
  for (HostState* state : {&a_, &b_}) {
    state->daemon.reset();
    state->bus.reset();
  }
  link_.reset();
  dir_.reset();
}

bool AvahiTestLan::StartBus(HostState& state) {
  const auto config = dir_->Path() / ("bus-" + state.name + ".conf");
  // --nofork keeps the bus as the direct child, so Running() and reset() act on the real process.
  state.bus.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                             "--nopidfile"},
                    std::vector<std::string>{}, state.ns);
  // The socket file is the sign of readiness. An early exit ends the wait as well, so Running() is
  // asked again to tell the two apart.
  return WaitFor([&] { return std::filesystem::exists(state.busPath) || !state.bus->Running(); },
                 std::chrono::seconds(10)) &&
         state.bus->Running();
}

std::string AvahiTestLan::BusAddress(Host host) const { return "unix:path=" + State(host).busPath; }
std::string AvahiTestLan::Namespace(Host host) const { return State(host).ns; }
std::string AvahiTestLan::Interface(Host host) const { return State(host).interface; }
std::string AvahiTestLan::HostName(Host host) const { return State(host).name + ".local"; }

void AvahiTestLan::StopDaemon(Host host) { State(host).daemon.reset(); }

bool AvahiTestLan::StartDaemon(Host host) {
  HostState& state = State(host);
  // Ends a daemon that is still running first, since two of them on one bus would compete for the
  // same name.
  state.daemon.reset();
  // The mount gives this daemon its own run folder, where the two hosts' files would otherwise
  // collide. exec replaces the shell, so the child being watched is avahi-daemon itself.
  const std::string script = "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon --no-drop-root "
                             "--no-chroot --no-proc-title --no-rlimits -f " +
                             state.avahiConfig;
  state.daemon.emplace(std::vector<std::string>{"sh", "-c", script},
                       std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + BusAddress(host)}, state.ns);
  return WaitFor([&] { return DaemonRunning(host) || !state.daemon->Running(); }, std::chrono::seconds(15)) &&
         state.daemon->Running();
}

// Asks the daemon over its bus. While it is not yet on the bus the command fails, which counts as
// not running, so StartDaemon() can poll this.
bool AvahiTestLan::DaemonRunning(Host host) {
  std::string output;
  // Server state 2: running, with its host name registered.
  const int status = RunCommand("DBUS_SYSTEM_BUS_ADDRESS=" + BusAddress(host) +
                                    " dbus-send --system --print-reply --reply-timeout=2000 "
                                    "--dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState",
                                &output);
  return status == 0 && output.find("int32 2") != std::string::npos;
}

// The variable set in front is inherited through ip by the command. The text passes through a
// shell, so arguments with spaces need quoting.
int AvahiTestLan::RunOnHost(Host host, const std::string& command, std::string* output) const {
  return RunCommand("DBUS_SYSTEM_BUS_ADDRESS=" + BusAddress(host) + " ip netns exec " + State(host).ns + " " +
                        command,
                    output);
}

std::unique_ptr<ChildProcess> AvahiTestLan::PublishOnHost(Host host, const std::string& name,
                                                          const std::string& type, uint16_t port,
                                                          const std::vector<std::string>& txt) const {
  std::vector<std::string> argv = {"avahi-publish", "-s", name, type, std::to_string(port)};
  // Each TXT entry becomes one argument without a shell in between, so spaces in it need no
  // quoting.
  argv.insert(argv.end(), txt.begin(), txt.end());
  return std::make_unique<ChildProcess>(argv, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + BusAddress(host)},
                                        State(host).ns);
}

std::string AvahiTestLan::BrowseOnHost(Host host, const std::string& type) const {
  std::string output;
  // The exit status is dropped: after a failure or the ten-second limit the caller gets whatever
  // was printed, possibly nothing.
  RunOnHost(host, "timeout 10 avahi-browse -rpt " + type, &output);
  return output;
}

}  // namespace ZolmarenScreen::Testing
