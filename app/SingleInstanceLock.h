#pragma once
// One running instance per user: an advisory lock on "instance.lock" in the
// application's support folder, held for the whole run.

#include <filesystem>
#include <optional>
#include <string>

namespace ZolmarenScreen::App {

// Holds the lock file's descriptor; closing it lets the lock go.
class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  ~SingleInstanceLock();
  SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// Why no lock was taken: another instance runs, or the folder or the file
// cannot be made or locked. `message` is the line for the person who started
// the program (standard error).
struct SingleInstanceRefusal {
  bool anotherInstance = false;
  std::string message;
};

// Takes the lock in the folder that holds `logFolder` (its parent) and writes
// this process's id into the file. Empty, after its one log line, when
// another instance holds the lock or the file cannot be made or locked;
// `refusal` then says which.
std::optional<SingleInstanceLock> AcquireSingleInstanceLock(const std::optional<std::filesystem::path>& logFolder,
                                                            SingleInstanceRefusal* refusal = nullptr);

}  // namespace ZolmarenScreen::App
