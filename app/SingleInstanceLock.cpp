#include "app/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "log/ZolmarenLog.h"
#include "platform/SystemLog.h"

namespace ZolmarenScreen::App {

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::optional<SingleInstanceLock> AcquireSingleInstanceLock(const std::optional<std::filesystem::path>& logFolder,
                                                            SingleInstanceRefusal* refusal) {
  SingleInstanceRefusal unused;
  SingleInstanceRefusal& why = refusal != nullptr ? *refusal : unused;
  const auto cannotWrite = [&why](const std::string& folder, const std::string& reason) {
    why.anotherInstance = false;
    why.message = "Zolmaren Screen cannot start: it needs a writable folder for its settings and logs, and " + folder +
                  " is not (" + reason + ").";
  };
  // 1. The support folder is the log folder's parent.
  if (!logFolder || logFolder->empty()) {
    Platform::WriteSystemLog("[Zolmaren Screen][App] single instance lock failed: application support unavailable");
    why.anotherInstance = false;
    why.message = "Zolmaren Screen cannot start: it needs a writable folder for its settings and logs, and neither "
                  "XDG_DATA_HOME nor HOME names one.";
    return std::nullopt;
  }
  const std::filesystem::path folder = logFolder->parent_path();
  // 2. The folder, with its parents.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    Platform::WriteSystemLog(
        FormatLogMessage<std::string>("[Zolmaren Screen][App] single instance lock failed: cannot create directory error=%@",
                                      error.message()));
    cannotWrite("\"" + folder.string() + "\"", error.message());
    return std::nullopt;
  }
  // 3. The lock path.
  const std::string path = (folder / "instance.lock").string();
  if (path.empty()) {
    Platform::WriteSystemLog("[Zolmaren Screen][App] single instance lock failed: invalid lock path");
    cannotWrite("\"" + folder.string() + "\"", "no lock file path");
    return std::nullopt;
  }
  // 4. Open or create it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int openErrno = errno;
    Platform::WriteSystemLog(FormatLogMessage<std::string, int>(
        "[Zolmaren Screen][App] single instance lock open failed path=%@ errno=%d", path, openErrno));
    cannotWrite("\"" + folder.string() + "\"", std::generic_category().message(openErrno));
    return std::nullopt;
  }
  SingleInstanceLock lock(fd);
  // 5. Exclusive, without waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int lockErrno = errno;
    if (lockErrno == EWOULDBLOCK) {
      ZolmarenLog("[Zolmaren Screen][App] second instance blocked pid=%d", static_cast<int>(::getpid()));
      why.anotherInstance = true;
      // The running instance's id, as it wrote it, for the person who started this one.
      char text[32] = {};
      const int running = ::pread(fd, text, sizeof text - 1, 0) > 0 ? std::atoi(text) : 0;
      why.message = "Zolmaren Screen is already running";
      if (running > 0) why.message += " (process " + std::to_string(running) + ")";
      why.message += "; this second start ends.";
    } else {
      Platform::WriteSystemLog(FormatLogMessage<std::string, int>(
          "[Zolmaren Screen][App] single instance lock acquire failed path=%@ errno=%d", path, lockErrno));
      cannotWrite("\"" + path + "\"", "cannot be locked: " + std::generic_category().message(lockErrno));
    }
    return std::nullopt;
  }
  // 6. Our process id replaces whatever a crashed run left.
  if (::ftruncate(fd, 0) == 0) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  // 7.
  ZolmarenLog("[Zolmaren Screen][App] single instance lock acquired pid=%d path=%@", static_cast<int>(::getpid()), path);
  return lock;
}

}  // namespace ZolmarenScreen::App
