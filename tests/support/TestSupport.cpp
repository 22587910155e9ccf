#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ZolmarenScreen::Testing {
namespace {

std::atomic<int> gCounter{0};

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zm-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  // Make read-only leftovers removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 error);
  }
  std::filesystem::remove_all(path_, error);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv,
                           std::optional<std::string> netns, bool quiet) {
  if (netns) {
    std::vector<std::string> wrapped = {"ip", "netns", "exec", *netns};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = std::move(wrapped);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A child in a group of its own is not reached by a signal to its
    // parent's group: it goes when the parent goes, even a parent killed
    // before its destructors could stop it (an X server would stay behind).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    for (auto& e : extraEnv) putenv(e.data());
    if (quiet) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() { Terminate(); }

bool ChildProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  if (r == -1 && errno == ECHILD) {
    // Not our child (the object was copied into a forked process): it runs
    // while it exists and is no zombie.
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }
  return r == 0;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (!WaitFor([this] { return !Running(); }, timeout) || !status_) return -1;
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

void ChildProcess::Terminate() {
  if (!Running()) return;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  if (Wait(std::chrono::milliseconds(3000)) == -1 && Running()) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
  }
}

int RunCommand(const std::string& command, std::string* output) {
  std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer{};
  std::string text;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
  int status = pclose(pipe);
  if (output != nullptr) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PrivateBusConfig(const std::string& type, const std::string& socketPath) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>" + type + "</type>\n"
         "  <listen>unix:path=" + socketPath + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_type=\"method_call\"/>\n"
         "    <allow send_type=\"signal\"/>\n"
         "    <allow send_type=\"method_return\"/>\n"
         "    <allow send_type=\"error\"/>\n"
         "    <allow receive_type=\"method_call\"/>\n"
         "    <allow receive_type=\"signal\"/>\n"
         "    <allow receive_type=\"method_return\"/>\n"
         "    <allow receive_type=\"error\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

std::filesystem::path SourcePath(const std::string& relative) {
  return std::filesystem::path(ZM_TEST_SOURCE_DIR) / relative;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// Whether this thread works in one of the named network namespaces (those
// `ip netns` makes, as the tests do) rather than the machine's.
bool InOwnNetworkNamespace() {
  struct stat mine {};
  if (stat("/proc/thread-self/ns/net", &mine) != 0) return false;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/run/netns", error), end; !error && it != end; it.increment(error)) {
    struct stat named {};
    if (stat(it->path().c_str(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) {
      return true;
    }
  }
  return false;
}

constexpr int kNamespaceDisplays = 400;  // numbers a server of the machine's namespace does not reach

std::filesystem::path DisplayReservation(int number) {
  return "/tmp/.zm-test-display-" + std::to_string(number);
}

// A display number for a server started inside a network namespace, held by
// a reservation file until the server goes.
std::optional<int> ReserveNamespaceDisplay() {
  for (int number = kNamespaceDisplays; number < kNamespaceDisplays + 200; ++number) {
    std::error_code ignored;
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number), ignored) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock", ignored)) {
      continue;
    }
    const auto path = DisplayReservation(number);
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      // A reservation of a test that died is taken over.
      int holder = 0;
      std::ifstream(path) >> holder;
      if (holder <= 0 || kill(holder, 0) == 0 || errno != ESRCH) continue;
      std::filesystem::remove(path, ignored);
      fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) continue;
    }
    const std::string pid = std::to_string(getpid());
    const bool written = write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
    close(fd);
    if (written) return number;
    std::filesystem::remove(path, ignored);
  }
  return std::nullopt;
}

}  // namespace

XServer::XServer(Kind kind, int width, int height, const std::vector<std::string>& extra) {
  dir_.emplace();
  // The server picks a free display number itself and writes it to a pipe
  // (-displayfd): choosing one here would race with the other tests that start
  // servers at the same time, and a client could reach another test's server.
  // It finds a free number by its abstract socket, which is per network
  // namespace: inside a namespace it would take a number a server outside
  // already has (and replace that server's socket file), so a server started
  // there gets a reserved number from a range of its own.
  std::vector<std::string> display;
  if (InOwnNetworkNamespace()) {
    reserved_ = ReserveNamespaceDisplay();
    if (!reserved_) return;
    display.push_back(":" + std::to_string(*reserved_));
  }
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  const std::string displayFd = std::to_string(pipeFds[1]);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (kind == Kind::Xvfb) {
    display.insert(display.end(), {"-displayfd", displayFd, "-screen", "0", size + "x24", "-nolisten", "tcp",
                                   "+extension", "RANDR", "-noreset"});
    display.insert(display.end(), extra.begin(), extra.end());
    display.insert(display.begin(), "Xvfb");
    process_.emplace(display);
  } else {
    // Xorg with the dummy driver: a large virtual framebuffer so that RandR can
    // grow the screen, no input devices.
    auto conf = dir_->Path() / "xorg.conf";
    std::ofstream out(conf);
    out << "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\n  Option \"AutoEnableDevices\" \"false\"\n"
           "  Option \"AllowEmptyInput\" \"true\"\nEndSection\n"
           "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n  VideoRam 512000\nEndSection\n"
           "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\n"
           "  Modeline \"" << size << "\" 148.50 " << width << " " << width + 88 << " " << width + 132 << " "
        << width + 280 << " " << height << " " << height + 4 << " " << height + 9 << " " << height + 45
        << " +hsync +vsync\nEndSection\n"
           "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n  Monitor \"monitor\"\n"
           "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Modes \"" << size << "\"\n"
           "    Virtual 8192 4096\n  EndSubSection\nEndSection\n";
    out.close();
    display.insert(display.end(), {"-displayfd", displayFd, "-config", conf.string(), "-noreset", "-nolisten", "tcp",
                                   "-logfile", (dir_->Path() / "xorg.log").string(), "-novtswitch", "-sharevts"});
    display.insert(display.end(), extra.begin(), extra.end());
    display.insert(display.begin(), "Xorg");
    process_.emplace(display);
  }
  close(pipeFds[1]);
  // The number arrives once the server accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd poller{pipeFds[0], POLLIN, 0};
    if (poll(&poller, 1, 100) > 0) {
      char buffer[32];
      ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    } else if (!process_->Running()) {
      break;
    }
  }
  close(pipeFds[0]);
  if (number.empty() || number.find('\n') == std::string::npos || !process_->Running()) return;
  display_ = ":" + number.substr(0, number.find('\n'));
  started_ = true;
  env_.emplace("DISPLAY", display_);
}

XServer::~XServer() {
  env_.reset();
  process_.reset();
  if (reserved_) {
    std::error_code ignored;
    std::filesystem::remove(DisplayReservation(*reserved_), ignored);
  }
}

VethPair::VethPair() {
  const std::string id = std::to_string(getpid() % 100000) + "x" + std::to_string(gCounter++);
  nsA_ = "zmA" + id;
  nsB_ = "zmB" + id;
  ifA_ = "zva" + id;
  ifB_ = "zvb" + id;
  if (ifA_.size() > 15) {
    ifA_.resize(15);
    ifB_.resize(15);
  }
  std::string script = "set -e; ip netns add " + nsA_ + "; ip netns add " + nsB_ + "; ip link add " + ifA_ +
                       " netns " + nsA_ + " type veth peer name " + ifB_ + " netns " + nsB_ + "; ip -n " + nsA_ +
                       " link set lo up; ip -n " + nsB_ + " link set lo up; ip -n " + nsA_ + " link set " + ifA_ +
                       " up; ip -n " + nsB_ + " link set " + ifB_ + " up";
  if (RunCommand("sh -c '" + script + "'") != 0) {
    RunCommand("ip netns del " + nsA_ + "; ip netns del " + nsB_);
    return;
  }
  auto linkLocal = [](const std::string& ns, const std::string& ifname) {
    std::string out;
    RunCommand("ip -n " + ns + " -6 -o addr show dev " + ifname + " scope link | grep -v tentative", &out);
    auto at = out.find("inet6 ");
    if (at == std::string::npos) return std::string();
    auto start = at + 6;
    auto slash = out.find('/', start);
    return out.substr(start, slash - start);
  };
  available_ = WaitFor(
      [&] {
        llA_ = linkLocal(nsA_, ifA_);
        llB_ = linkLocal(nsB_, ifB_);
        return !llA_.empty() && !llB_.empty();
      },
      std::chrono::seconds(10));
}

VethPair::~VethPair() { RunCommand("ip netns del " + nsA_ + " ; ip netns del " + nsB_); }

ScopedNetns::ScopedNetns(const std::string& name) {
  original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) entered_ = true;
  if (target >= 0) close(target);
}

ScopedNetns::~ScopedNetns() {
  if (entered_) setns(original_, CLONE_NEWNET);
  if (original_ >= 0) close(original_);
}

}  // namespace ZolmarenScreen::Testing
