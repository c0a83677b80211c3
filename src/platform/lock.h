// Exclusive, non-blocking single-instance locks: flock(LOCK_EX|LOCK_NB) on a descriptor opened
// O_CLOEXEC. A second FileLock on the same path is refused even inside the same process, and a
// child process never inherits the lock.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

namespace quorvane::platform {

class FileLock {
 public:
  enum class Failure : uint8_t { Held, Io };
  struct AcquireError {
    Failure failure;
    std::string detail;  // errno text
  };

  // Creates the lock file if needed and takes the lock. Held: another holder has it.
  static std::expected<FileLock, AcquireError> acquire(const std::filesystem::path& path);

  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock; the lock file stays

  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// True when some process holds the lock at `path` (probes by taking and releasing it).
bool lock_is_held(const std::filesystem::path& path);

}  // namespace quorvane::platform
