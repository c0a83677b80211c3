/*
 * Starts the wallet program as a child process with pipes on all three standard streams, so tests
 * can feed input, read output as it arrives, signal, kill and reap it. The constructor forks and
 * execs with a filtered environment. `pump` polls both output pipes and appends to `out_` and
 * `err_`; `wait_err` and `finish` are built on it. `finish` closes input, drains until both pipes
 * end, reaps the child and strips the build banner. `kill` and the destructor also reap, and a
 * `pid_` of -1 marks a session with nothing left to wait for.
 */
#include "cli_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/program_run.h"
#include "wallet/storage/manifest.h"

extern char** environ;

namespace quorvane::cli_wallet_test {

namespace fs = std::filesystem;

fs::path cli_path() {
  return testing::built_program("quorvane-cli");
}

std::string without_build_banner(const std::string& err) {
  const std::string banner =
      wallet::manifest::pinned_key_banner(wallet::manifest::PINNED_OPERATOR_XONLY).value_or("");
  // When no banner is available, `value_or` gives an empty prefix, which every string starts with,
  // so `err` comes back unchanged.
  return err.starts_with(banner) ? err.substr(banner.size()) : err;
}

CliSession::CliSession(const std::vector<std::string>& args, const fs::path& cwd,
                       const fs::path& program_path) {
  // `O_CLOEXEC` keeps the parent's pipe ends out of the executed program; `dup2` onto 0, 1 and 2
  // gives copies without that flag, so only the standard streams survive `execve`.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const std::string program = (program_path.empty() ? cli_path() : program_path).string();
  // `argv` points into these strings, so they must outlive the `execve` call in the child.
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The wallet refuses unknown QUORVANE_* / TAMSEL_* variables: run it without any, so the
  // caller's environment cannot change what these tests see.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("QUORVANE_") || v.starts_with("TAMSEL_")) continue;
    env_store.emplace_back(v);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A failed `chdir` exits with 120 and a failed `execve` with 122; `finish` reports either as
    // the status.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(120);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(122);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  ::signal(SIGPIPE, SIG_IGN);  // a program that already exited must not kill the test
}

void CliSession::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  // Reaping may be interrupted; it is retried only on `EINTR`.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

namespace {

// The state letter of /proc/<pid>/stat ('R', 'S', 'T' stopped, 'Z'...); 0 once it cannot be read.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses, the state follows
  // the last ')'.
  const size_t close = stat.rfind(')');
  // An unreadable file gives an empty string, and a stat with no space and letter after the last
  // ')' is short; both answer 0.
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

void CliSession::signal(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  if (sig != SIGSTOP) return;
  // A signal is delivered when the program next runs, which on a loaded machine may be a while
  // after kill() returns: held still means stopped (or ended), not merely sent the signal.
  for (int tries = 0; tries < 2'000; ++tries) {
    const char state = process_state(pid_);
    // An ended or unreadable process can never reach 'T', so it counts as stopped.
    if (state == 'T' || state == 't' || state == 'Z' || state == 0) return;
    ::usleep(5'000);
  }
  ADD_FAILURE() << "program " << pid_ << " did not stop within 10 s of SIGSTOP";
}

CliSession::~CliSession() {
  kill();
  // The child is killed and reaped before its pipes are closed.
  for (int fd : {in_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

void CliSession::send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // `SIGPIPE` is ignored, so writing to a program that has exited fails here instead of ending
    // the test.
    if (n <= 0) return;  // the program stopped reading; its output tells why
    done += static_cast<size_t>(n);
  }
}

void CliSession::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool CliSession::pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  int r = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
  // A time-out or a failed poll reads nothing but leaves both streams open, so it answers true.
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    bool is_out = fds[i].fd == out_fd_;
    // At end of file or on a read error the descriptor is closed and set to -1; once both are -1,
    // the next call answers false.
    if (got <= 0) {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
      continue;
    }
    (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
  }
  return true;
}

size_t CliSession::wait_err(const std::string& needle, size_t from, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t at = err_.find(needle, from);
    // Callers pass this position back as `from`, so text matched for an earlier prompt cannot
    // satisfy a later wait.
    if (at != std::string::npos) return at + needle.size();
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out waiting for \"" << needle << "\"; stderr so far:\n" << err_;
      return std::string::npos;
    }
    if (!pump(100)) {
      ADD_FAILURE() << "program ended before \"" << needle << "\"; stderr:\n" << err_;
      return std::string::npos;
    }
  }
}

CliResult CliSession::finish() {
  close_input();
  // The output is drained to its end so the child never blocks on a full pipe before it is reaped.
  while (pump(1000)) {
  }
  // For example, a killed session skips `waitpid`; the raw status 9 is not a normal exit, so it is
  // reported as 128 + 9 = 137.
  int st = SIGKILL;  // a session already killed reports that
  while (pid_ > 0 && ::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  CliResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = out_;
  r.err = without_build_banner(err_);
  return r;
}

CliResult run_cli(const std::vector<std::string>& args, const std::string& input,
                  const fs::path& cwd) {
  const testing::ProgramRun r =
      testing::run_program(testing::built_program("quorvane-cli"), args, input, cwd);
  return {r.status, r.out, without_build_banner(r.err)};
}

}  // namespace quorvane::cli_wallet_test
