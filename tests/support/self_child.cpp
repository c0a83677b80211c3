/*
 * Starts a child process whose standard input and output are pipes the parent keeps, and learns
 * through a third pipe whether its exec succeeded. The parent reads the child's output a line at a
 * time. finish closes the input and reaps the child, and both the destructor and kill go through
 * it.
 */
#include "support/self_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvane::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& env_name,
                           const std::string& env_value) {
  int in[2], out[2], sync[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  // Every end is close-on-exec; dup2 below gives the copies on 0 and 1 no such flag, so only those
  // survive into the new program.
  if (::pipe2(sync, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (!env_name.empty()) ::setenv(env_name.c_str(), env_value.c_str(), 1);
    ::execvp(args[0], args.data());
    // Reached only when execvp failed: the byte tells the parent so, while a successful exec
    // closes the write end without one.
    char fail = 1;
    (void)!::write(sync[1], &fail, 1);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(sync[1]);
  char c;
  ssize_t n;
  do {
    n = ::read(sync[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(sync[0]);
  // Zero bytes read means the write end closed with nothing sent, so the exec succeeded; one byte
  // means it failed.
  exec_ok_ = n == 0;
  stdin_ = in[1];
  stdout_ = out[0];
}

ChildProcess ChildProcess::self(const std::string& filter, const std::string& env_name,
                                const std::string& env_value) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "/proc/self/exe";
  return ChildProcess({path, "--gtest_filter=" + filter}, env_name, env_value);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), exec_ok_(o.exec_ok_), stdin_(o.stdin_), stdout_(o.stdout_) {
  // The moved-from object then holds no child and no pipes, so its destructor neither waits nor
  // closes anything.
  o.pid_ = -1;
  o.stdin_ = -1;
  o.stdout_ = -1;
}

ChildProcess::~ChildProcess() {
  finish();
  if (stdout_ >= 0) ::close(stdout_);
}

bool ChildProcess::running() const {
  int status;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::string ChildProcess::line() {
  std::string s;
  char c;
  while (stdout_ >= 0) {
    ssize_t n = ::read(stdout_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // One byte per read, so nothing past the newline is taken from the pipe; end of output or an
    // error also ends the line.
    if (n != 1 || c == '\n') break;
    s.push_back(c);
  }
  return s;
}

int ChildProcess::finish() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  finish();
}

std::string child_mode(const char* env_name) {
  const char* v = std::getenv(env_name);
  return v ? std::string(v) : std::string();
}

}  // namespace quorvane::testing
