#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;

namespace quorvane::platform {

namespace {

ChildExit exit_of(int status) {
  ChildExit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// Everything between fork and exec must be async-signal-safe: the wallet may have threads.
[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp, pid_t parent,
                            int report_fd) {
  auto report = [&](int err) {
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) report(errno);
  // The parent may have died before the line above took effect.
  if (::getppid() != parent) ::_exit(127);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull < 0) report(errno);
  if (::dup2(devnull, STDOUT_FILENO) < 0 || ::dup2(devnull, STDERR_FILENO) < 0) report(errno);

  // Nothing the wallet holds reaches the child, close-on-exec flag or not. The report pipe
  // itself is close-on-exec and goes at exec.
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(report_fd) + 1, UINT_MAX, 0);

  ::execve(program, argv, envp);
  report(errno);
  ::_exit(127);
}

}  // namespace

std::string ChildExit::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown end";
}

SysResult<Child> Child::spawn(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              const std::function<bool(std::string_view name)>& withhold) {
  const std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child's environment is chosen here, before the fork: the entries are pointers into our
  // own environment, so nothing (no secret) is copied, and the child has nothing to allocate.
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (!withhold || !withhold(name)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(err);
  }
  if (pid == 0) {
    ::close(fds[0]);
    run_child(path.c_str(), argv.data(), envp.data(), parent, fds[1]);
  }
  ::close(fds[1]);
  Child child(pid);

  // The pipe closes at a successful exec; before that, the child writes why it could not.
  int child_err = 0;
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&child_err) + got, sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof child_err) break;
  }
  ::close(fds[0]);
  if (got != 0) {
    (void)child.wait();
    return std::unexpected(got == sizeof child_err && child_err != 0 ? child_err : ECHILD);
  }
  return child;
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), exit_(o.exit_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !exit_) {
      (void)kill();
      (void)wait();
    }
    pid_ = o.pid_;
    exit_ = o.exit_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !exit_) {
    (void)kill();
    (void)wait();
  }
}

SysStatus Child::kill() {
  if (pid_ <= 0 || exit_) return {};
  if (::kill(pid_, SIGKILL) < 0) return std::unexpected(errno);
  return {};
}

SysResult<ChildExit> Child::wait() {
  if (exit_) return *exit_;
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(r < 0 ? errno : ECHILD);
  }
  exit_ = exit_of(status);
  return *exit_;
}

SysResult<std::optional<ChildExit>> Child::try_wait() {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<ChildExit>{};
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(r < 0 ? errno : ECHILD);
  }
  exit_ = exit_of(status);
  return exit_;
}

}  // namespace quorvane::platform
