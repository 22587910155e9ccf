/*
 * Answers whether an application is running, starts one detached from this process, reads a
 * bundle's identifier and holds a bus name for as long as an object lives. IsApplicationRunning
 * asks the session bus first and scans /proc only when the bus gives no answer. A bus question and
 * a held name each use a connection of their own from KnownSessionBus, and whoever asked for it
 * must close and release it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/Applications.h"

extern char** environ;

namespace ZolmarenScreen::Platform {
namespace {

// The session bus, only where one is known: without an address GIO would try
// to autolaunch a private bus daemon that outlives us.
GDBusConnection* KnownSessionBus() {
  std::string address;
  // An empty variable counts as unset. The socket in the runtime folder is tried only when no
  // address is set.
  if (const char* set = g_getenv("DBUS_SESSION_BUS_ADDRESS"); set != nullptr && *set != '\0') {
    address = set;
  } else if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const auto socket = std::filesystem::path(runtime) / "bus";
    std::error_code error;
    if (std::filesystem::exists(socket, error)) address = "unix:path=" + socket.string();
  }
  if (address.empty()) return nullptr;
  // A connection of our own, closed after the question: a short-lived
  // program keeps nothing open.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// Empty means the bus gave no usable reply within 5000 ms, which the caller must keep apart from a
// plain no.
std::optional<bool> NameHasOwner(GDBusConnection* bus, std::string_view name) {
  const std::string text(name);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", text.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool ProcessRunsExecutable(std::string_view executableName) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const uid_t self = getuid();
  const pid_t own = getpid();
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    // Keeps whole-number names only, so "self" or "12x" is skipped, and leaves out this process so
    // it does not find itself.
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == own) continue;
    const std::filesystem::path folder = std::filesystem::path("/proc") / entry->d_name;
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || info.st_uid != self) continue;
    std::error_code error;
    const auto executable = std::filesystem::read_symlink(folder / "exe", error);
    if (error) continue;
    // A replaced file shows as "name (deleted)".
    std::string name = executable.filename().string();
    // The suffix is 10 characters long: "tool (deleted)" becomes "tool".
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    if (name == executableName) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

std::optional<std::string> BundleIdentifierAt(const std::filesystem::path& bundleFolder) {
  std::ifstream in(bundleFolder / kBundleManifestName, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().size() > 64 * 1024) return std::nullopt;
  // The false turns parse exceptions off; bad JSON comes back as a discarded value, tested next.
  const auto manifest = nlohmann::json::parse(text.str(), nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
  const auto identifier = manifest.find("identifier");
  if (identifier == manifest.end() || !identifier->is_string()) return std::nullopt;
  return identifier->get<std::string>();
}

bool IsApplicationRunning(std::string_view busName, std::string_view executableName) {
  if (GDBusConnection* bus = KnownSessionBus()) {
    const auto owned = NameHasOwner(bus, busName);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // Tests whether there is an answer, not what it is: a no from the bus is final and /proc is
    // not searched.
    if (owned) return *owned;
  }
  return ProcessRunsExecutable(executableName);
}

bool OpenApplicationDetached(const std::filesystem::path& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Closes everything above the three standard descriptors, so files and sockets of this process
  // do not stay open in the new one.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Applied before the program is started, so a relative path would be looked up from "/"; pass an
  // absolute one.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // A new session detaches the child from our terminal and its signals. Blocked and ignored
  // signals would survive the exec, so the mask is emptied and the signals go back to their
  // defaults.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  const std::string path = executable.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int result = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // True means the program was started, not that it is ready or still running.
  return result == 0;
}

namespace {

// Holds a name by keeping its connection open: the bus frees a name when its owner disconnects, so
// the destructor's close gives it up. No bus or no reply leaves owned_ false.
class SessionBusName final : public ApplicationBusName {
 public:
  explicit SessionBusName(std::string_view busName) : bus_(KnownSessionBus()) {
    if (bus_ == nullptr) return;
    const std::string name(busName);
    // DBUS_NAME_FLAG_DO_NOT_QUEUE: another owner keeps the name.
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1: now the primary owner; 4: was already.
    owned_ = result == 1 || result == 4;
  }

  ~SessionBusName() override {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  bool Owned() const override { return owned_; }

 private:
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
};

}  // namespace

// Does not return null; callers learn from Owned() whether they got the name.
std::unique_ptr<ApplicationBusName> ApplicationBusName::Own(std::string_view busName) {
  return std::make_unique<SessionBusName>(busName);
}

}  // namespace ZolmarenScreen::Platform
