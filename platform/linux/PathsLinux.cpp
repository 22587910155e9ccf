#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/Paths.h"

namespace ZolmarenScreen::Platform {
namespace {

std::optional<std::filesystem::path> HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  // HOME unset (a service start, a sanitised environment): ask the password database.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

// XDG base folders must be absolute; a relative value is ignored as the
// XDG rules say.
std::optional<std::filesystem::path> XdgDirectory(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = HomeDirectory();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> UserApplicationSupportDirectory() {
  return XdgDirectory("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> UserConfigDirectory() { return XdgDirectory("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> UserAutostartDirectory() {
  auto config = UserConfigDirectory();
  if (!config) return std::nullopt;
  return *config / "autostart";
}

std::optional<std::filesystem::path> ApplicationSupportDirectory() {
  auto base = UserApplicationSupportDirectory();
  if (!base) return std::nullopt;
  return *base / kApplicationFolderName;
}

std::optional<std::filesystem::path> CurrentExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace ZolmarenScreen::Platform
