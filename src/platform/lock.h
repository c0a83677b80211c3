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
  // Absent: only from acquire_existing, the lock file does not exist.
  enum class Failure : uint8_t { Held, Io, Absent };
  struct AcquireError {
    Failure failure;
    std::string detail;  // errno text
  };

  // Creates the lock file if needed and takes the lock. Held: another holder has it.
  static std::expected<FileLock, AcquireError> acquire(const std::filesystem::path& path);
  // Takes the lock on an existing lock file without creating it (a probe that must leave no
  // trace, e.g. proving that no wallet process runs). A missing file is Failure::Absent.
  static std::expected<FileLock, AcquireError> acquire_existing(const std::filesystem::path& path);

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

// True when some holder (another process, or another FileLock in this one) has the lock at
// `path`; probes by taking and releasing it. A missing lock file is not held (nothing is created).
bool lock_is_held(const std::filesystem::path& path);

}  // namespace quorvane::platform
