#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace quorvane::platform {

namespace {

int lock_open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// flock, not fcntl: flock locks belong to the open file description, so a second open of the
// same file in this process is refused too, and O_CLOEXEC keeps it out of exec'd children.
int try_lock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

}  // namespace

std::expected<FileLock, FileLock::AcquireError> FileLock::acquire(
    const std::filesystem::path& path) {
  // Never truncated: the file's content is irrelevant, only its lock matters.
  int fd = lock_open_retry(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(AcquireError{Failure::Io, errno_text(errno)});
  if (int err = try_lock(fd); err != 0) {
    ::close(fd);
    return std::unexpected(
        AcquireError{err == EWOULDBLOCK ? Failure::Held : Failure::Io, errno_text(err)});
  }
  return FileLock(fd, path);
}

std::expected<FileLock, FileLock::AcquireError> FileLock::acquire_existing(
    const std::filesystem::path& path) {
  int fd = lock_open_retry(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(
        AcquireError{err == ENOENT ? Failure::Absent : Failure::Io, errno_text(err)});
  }
  if (int err = try_lock(fd); err != 0) {
    ::close(fd);
    return std::unexpected(
        AcquireError{err == EWOULDBLOCK ? Failure::Held : Failure::Io, errno_text(err)});
  }
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

// Closing the only descriptor of the open file description drops the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool lock_is_held(const std::filesystem::path& path) {
  // Read-only and without O_CREAT: probing must not create or change anything.
  int fd = lock_open_retry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int err = try_lock(fd);
  // Closing releases the probe's own lock when it got one.
  ::close(fd);
  return err == EWOULDBLOCK;
}

}  // namespace quorvane::platform
