#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/random.h"

namespace quorvane::platform {

namespace {

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then has nothing left to do.
  int close_now() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_retry(const char* path, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes every byte; retries interrupted and short writes. A write that makes no progress is a
// failure (reported as EIO, since the kernel gave no errno).
int write_all(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

fs::path parent_or_dot(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

int sync_dir_errno(const fs::path& dir) {
  int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd guard(fd);
  return fsync_retry(fd);
}

DurableFailure failure(FileStep step, int err, const fs::path& path) {
  std::string detail(step_name(step));
  detail += " failed for ";
  detail += path.string();
  detail += ": ";
  detail += errno_text(err);
  return {step, err, std::move(detail)};
}

}  // namespace

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe a static string, maybe buf).
  const char* text = ::strerror_r(err, buf, sizeof buf);
  std::string out = text ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(err);
  out += ")";
  return out;
}

std::string_view step_name(FileStep step) {
  switch (step) {
    case FileStep::None:
      return "";
    case FileStep::Create:
      return "create";
    case FileStep::Write:
      return "write";
    case FileStep::Flush:
      return "flush";
    case FileStep::Close:
      return "close";
    case FileStep::Rename:
      return "rename";
    case FileStep::SyncDir:
      return "directory sync";
  }
  return "";
}

std::expected<void, DurableFailure> write_durable_steps(const fs::path& target,
                                                        std::span<const uint8_t> data,
                                                        const std::optional<fs::path>& tmp,
                                                        unsigned mode) {
  fs::path tmp_path = tmp ? *tmp : fs::path(target.string() + ".tmp");

  int fd = open_retry(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // Nothing was created when the open failed (a planted directory or a foreign file stays).
  if (fd < 0) return std::unexpected(failure(FileStep::Create, errno, tmp_path));
  Fd file(fd);

  auto abandon = [&](FileStep step, int err) {
    if (file.get() >= 0) file.close_now();
    ::unlink(tmp_path.c_str());
    return std::unexpected(failure(step, err, step == FileStep::Rename ? target : tmp_path));
  };

  if (int err = write_all(fd, data); err != 0) return abandon(FileStep::Write, err);
  if (int err = fsync_retry(fd); err != 0) return abandon(FileStep::Flush, err);
  // close can report a deferred write error (NFS and friends); the data is then not safe.
  if (file.close_now() != 0) return abandon(FileStep::Close, errno);
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) return abandon(FileStep::Rename, errno);
  // The rename is done: the new content is in place, there is no temporary left to remove.
  if (int err = sync_dir_errno(parent_or_dot(target)); err != 0) {
    return std::unexpected(failure(FileStep::SyncDir, err, parent_or_dot(target)));
  }
  return {};
}

Status write_durable(const fs::path& target, std::span<const uint8_t> data,
                     const std::optional<fs::path>& tmp, unsigned mode) {
  auto r = write_durable_steps(target, data, tmp, mode);
  if (!r) return fail(Error::abort("durable write: " + r.error().detail));
  return {};
}

CreateResult create_exclusive(const fs::path& target, std::span<const uint8_t> data, unsigned mode,
                              bool sync_parent) {
  int fd = open_retry(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return {CreateOutcome::AlreadyExists, errno_text(err), FileStep::Create};
    return {CreateOutcome::Failed, errno_text(err), FileStep::Create};
  }
  Fd file(fd);

  // We made this file, so a failure after this point removes it: no half-written file may
  // later pass for a complete one.
  auto abandon = [&](FileStep step, int err) {
    if (file.get() >= 0) file.close_now();
    ::unlink(target.c_str());
    return CreateResult{CreateOutcome::Failed, errno_text(err), step};
  };

  if (int err = write_all(fd, data); err != 0) return abandon(FileStep::Write, err);
  if (int err = fsync_retry(fd); err != 0) return abandon(FileStep::Flush, err);
  if (file.close_now() != 0) return abandon(FileStep::Close, errno);
  if (!sync_parent) return {CreateOutcome::Created, "", FileStep::None};
  if (int err = sync_dir_errno(parent_or_dot(target)); err != 0) {
    return abandon(FileStep::SyncDir, err);
  }
  return {CreateOutcome::Created, "", FileStep::None};
}

namespace {

// The temporary that create_exclusive_via_temporary is writing, for the signal handler: plain
// globals, since only async-signal-safe work may happen there.
constexpr std::array<int, 4> kPartialSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
char g_partial_path[PATH_MAX];
volatile sig_atomic_t g_partial_armed = 0;
struct sigaction g_partial_previous[kPartialSignals.size()];
struct sigaction g_partial_previous_xfsz;

void remove_partial_and_reraise(int sig) {
  if (g_partial_armed) {
    ::unlink(g_partial_path);
    g_partial_armed = 0;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While alive, the named temporary is removed if one of kPartialSignals ends the process, and a
// write past RLIMIT_FSIZE fails with EFBIG instead of killing it.
class PartialGuard {
 public:
  explicit PartialGuard(const std::string& path) {
    if (path.size() < sizeof g_partial_path) {
      std::memcpy(g_partial_path, path.c_str(), path.size() + 1);
      g_partial_armed = 1;
    }
    struct sigaction sa {};
    sa.sa_handler = remove_partial_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kPartialSignals.size(); ++i)
      ::sigaction(kPartialSignals[i], &sa, &g_partial_previous[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &g_partial_previous_xfsz);
  }
  ~PartialGuard() {
    g_partial_armed = 0;
    for (size_t i = 0; i < kPartialSignals.size(); ++i)
      ::sigaction(kPartialSignals[i], &g_partial_previous[i], nullptr);
    ::sigaction(SIGXFSZ, &g_partial_previous_xfsz, nullptr);
  }
  PartialGuard(const PartialGuard&) = delete;
  PartialGuard& operator=(const PartialGuard&) = delete;
};

bool same_file(int fd, const fs::path& path) {
  struct stat by_fd {};
  struct stat by_path {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporaries of `target` that no live writer holds: a writer keeps its temporary
// locked from just after creating it until it has been moved into place, so a free lock proves
// the writer is gone.
void sweep_abandoned_partials(const fs::path& target) {
  const fs::path dir = parent_or_dot(target);
  const std::string prefix = partial_prefix(target);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16 ||
        !is_lower_hex(std::string_view(name).substr(prefix.size())))
      continue;
    const fs::path leftover = dir / name;
    int fd = open_retry(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // a writer is alive
    if (same_file(fd, leftover)) ::unlink(leftover.c_str());
  }
}

// Moves `from` to `to` unless something exists at `to`: 0, or the errno (EEXIST when taken).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string partial_prefix(const fs::path& target) {
  return target.filename().string() + ".partial-";
}

CreateResult create_exclusive_via_temporary(const fs::path& target, std::span<const uint8_t> data,
                                            unsigned mode) {
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0)
    return {CreateOutcome::AlreadyExists, errno_text(EEXIST), FileStep::Create};
  sweep_abandoned_partials(target);

  for (int attempt = 0;; ++attempt) {
    std::array<uint8_t, 8> draw{};
    if (!fill_random(draw)) return {CreateOutcome::Failed, errno_text(EIO), FileStep::Create};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (uint8_t b : draw) {
      suffix.push_back(kHex[b >> 4]);
      suffix.push_back(kHex[b & 15]);
    }
    const fs::path tmp = parent_or_dot(target) / (partial_prefix(target) + suffix);
    PartialGuard guard(tmp.string());
    int fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST && attempt < 3) continue;
      return {CreateOutcome::Failed, errno_text(err), FileStep::Create};
    }
    Fd file(fd);
    auto abandon = [&](FileStep step, int err) {
      ::unlink(tmp.c_str());
      return CreateResult{CreateOutcome::Failed, errno_text(err), step};
    };
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return abandon(FileStep::Create, errno);
    // A sweep by another process may have taken the name between the create and the lock.
    if (!same_file(fd, tmp)) {
      if (attempt < 3) continue;
      return {CreateOutcome::Failed, errno_text(ENOENT), FileStep::Create};
    }
    if (int err = write_all(fd, data); err != 0) return abandon(FileStep::Write, err);
    if (int err = fsync_retry(fd); err != 0) return abandon(FileStep::Flush, err);
    // The lock stays held through the move: a temporary under its partial name is never free.
    if (int err = rename_no_replace(tmp, target); err != 0) {
      ::unlink(tmp.c_str());
      if (err == EEXIST) return {CreateOutcome::AlreadyExists, errno_text(err), FileStep::Rename};
      return {CreateOutcome::Failed, errno_text(err), FileStep::Rename};
    }
    if (file.close_now() != 0) {
      const int err = errno;
      ::unlink(target.c_str());
      return {CreateOutcome::Failed, errno_text(err), FileStep::Close};
    }
    if (int err = sync_dir_errno(parent_or_dot(target)); err != 0) {
      ::unlink(target.c_str());
      return {CreateOutcome::Failed, errno_text(err), FileStep::SyncDir};
    }
    return {CreateOutcome::Created, "", FileStep::None};
  }
}

FileRead read_file(const fs::path& path) {
  int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {ReadOutcome::Absent, {}, ""};
    return {ReadOutcome::Unreadable, {}, errno_text(err)};
  }
  Fd file(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return {ReadOutcome::Unreadable, {}, errno_text(errno)};
  if (S_ISDIR(st.st_mode)) return {ReadOutcome::Unreadable, {}, errno_text(EISDIR)};

  std::vector<uint8_t> bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  // Read to end of file rather than trusting the size: the file may change under us.
  uint8_t buf[65536];
  // The file may hold a secret (a configuration with an RPC password): leave no copy on the stack.
  struct WipeOnExit {
    uint8_t* p;
    size_t n;
    ~WipeOnExit() { ::explicit_bzero(p, n); }
  } wipe_buf{buf, sizeof buf};
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {ReadOutcome::Unreadable, {}, errno_text(errno)};
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return {ReadOutcome::Ok, std::move(bytes), ""};
}

std::expected<uint64_t, int> size_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return static_cast<uint64_t>(st.st_size);
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Status sync_dir(const fs::path& dir) {
  if (int err = sync_dir_errno(dir); err != 0) {
    return fail(Error::abort("directory sync failed for " + dir.string() + ": " + errno_text(err)));
  }
  return {};
}

Status ensure_dir(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return fail(Error::abort("directory create failed: empty path"));
  // Walk down from the root, creating what is missing. Each creation is made durable by
  // syncing the directory that now holds the new entry.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) {
      if (int err = sync_dir_errno(parent_or_dot(current)); err != 0) {
        return fail(Error::abort("directory sync failed for " + parent_or_dot(current).string() +
                                 ": " + errno_text(err)));
      }
      continue;
    }
    int err = errno;
    if (err != EEXIST) {
      return fail(
          Error::abort("directory create failed for " + current.string() + ": " + errno_text(err)));
    }
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) {
      return fail(Error::abort("directory create failed for " + current.string() + ": " +
                               errno_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(Error::abort("directory create failed for " + current.string() + ": " +
                               errno_text(ENOTDIR)));
    }
  }
  return {};
}

std::expected<fs::path, MoveAsideFailure> move_aside(const fs::path& path, std::string_view suffix,
                                                     unsigned slots) {
  for (unsigned n = 0; n < slots; ++n) {
    const fs::path candidate(path.string() + std::string(suffix) + std::to_string(n));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec))) continue;  // taken
    fs::rename(path, candidate, ec);
    if (ec) return std::unexpected(MoveAsideFailure::Rename);
    (void)sync_dir(path.parent_path());
    return candidate;
  }
  return std::unexpected(MoveAsideFailure::NoFreeName);
}

void remove_quietly(const fs::path& path) {
  ::unlink(path.c_str());
}

Result<std::vector<std::string>> list_files(const fs::path& dir) {
  int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Error::abort("directory unreadable: " + dir.string() + ": " + errno_text(errno)));
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return fail(Error::abort("directory unreadable: " + dir.string() + ": " + errno_text(err)));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return fail(Error::abort("directory unreadable: " + dir.string() + ": " + errno_text(err)));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not fill d_type; ask without following symlinks.
      struct stat st {};
      regular =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorvane::platform
