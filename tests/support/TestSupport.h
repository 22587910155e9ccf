#pragma once
// Helpers shared by the test programs: scratch folders, environment changes,
// child processes, private X servers and private networks.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ZolmarenScreen::Testing {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) an environment variable for the life of the
// object and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A child process started with argv (the program is looked up in PATH). The
// destructor terminates it (SIGTERM, then SIGKILL) and reaps it.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv = {},
               std::optional<std::string> netns = std::nullopt, bool quiet = true);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits for the exit; returns the exit status, or -1 on a signal or time-out.
  int Wait(std::chrono::milliseconds timeout);
  void Terminate();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a shell command and returns its exit status (stdout and stderr are
// captured into `output` when given).
int RunCommand(const std::string& command, std::string* output = nullptr);

// The configuration of a private dbus-daemon of the given type ("system" or
// "session") listening on a socket of its own, where its few local clients may
// own any name and send anything. It starts no services.
std::string PrivateBusConfig(const std::string& type, const std::string& socketPath);

// A file of the source tree by its path from the root, wherever the test
// program runs (ctest starts it in the build tree; compilers cached with a base
// folder see relative source paths, so __FILE__ cannot tell).
std::filesystem::path SourcePath(const std::string& relative);

// Waits until `condition` holds, checking every few milliseconds.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A private X server. Xvfb by default; Xorg with the dummy video driver when
// displays must change (RandR monitors, framebuffer resize). Sets DISPLAY for
// its life.
class XServer {
 public:
  enum class Kind { Xvfb, XorgDummy };
  // `extra`: more arguments for the server, such as "-extension", "GLX".
  explicit XServer(Kind kind = Kind::Xvfb, int width = 1920, int height = 1080,
                   const std::vector<std::string>& extra = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool Started() const { return started_; }
  const std::string& Display() const { return display_; }

 private:
  std::string display_;
  std::optional<ChildProcess> process_;
  std::optional<ScopedEnv> env_;
  std::optional<TempDir> dir_;
  std::optional<int> reserved_;
  bool started_ = false;
};

// Two network namespaces joined by a veth pair, IPv6 link-local on both ends
// (and the given global addresses, if any). Nothing reaches the machine's own
// interfaces. Needs root; Available() says whether it was made.
class VethPair {
 public:
  VethPair();
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;
  bool Available() const { return available_; }
  const std::string& NamespaceA() const { return nsA_; }
  const std::string& NamespaceB() const { return nsB_; }
  const std::string& InterfaceA() const { return ifA_; }  // inside NamespaceA
  const std::string& InterfaceB() const { return ifB_; }  // inside NamespaceB
  // Link-local addresses (without zone) once duplicate-address detection is done.
  std::string LinkLocalA() const { return llA_; }
  std::string LinkLocalB() const { return llB_; }

 private:
  bool available_ = false;
  std::string nsA_, nsB_, ifA_, ifB_, llA_, llB_;
};

// Moves the calling thread into a network namespace for the life of the
// object: sockets it creates meanwhile belong to that namespace for good.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& name);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;
  bool Entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

}  // namespace ZolmarenScreen::Testing
