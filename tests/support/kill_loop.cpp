/*
 * Forks a child that runs the writer on the write end of a pipe, waits for its "R", reads up to
 * two reported numbers, sleeps a random while, then kills it with SIGKILL and reaps it. Lines
 * still in the pipe after the kill are drained too, so `last` holds the final number the writer
 * got out before it died.
 */
#include "support/kill_loop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::testing {

namespace {

// One line from the pipe, or nothing at end of input.
std::optional<std::string> read_line(int fd) {
  std::string s;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 (the writer's end closed) or an error other than EINTR yields nothing; a partial
    // line without its '\n' is dropped.
    if (n != 1) return std::nullopt;
    if (c == '\n') return s;
    s.push_back(c);
  }
}

}  // namespace

KilledWriter run_and_kill(const std::function<void(int)>& writer, std::mt19937& rng,
                          int max_sleep_us) {
  KilledWriter out;
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", {}};
  pid_t pid = ::fork();
  if (pid < 0) return {"fork failed", {}};
  if (pid == 0) {
    ::close(fds[0]);
    writer(fds[1]);
    ::_exit(100);  // a writer never returns
  }
  ::close(fds[1]);
  auto note = [&](const std::optional<std::string>& line) {
    if (line && !line->empty() && *line != "R") out.last = std::stoull(*line);
  };
  auto ready = read_line(fds[0]);
  if (ready != "R") out.failure = "writer did not get ready";
  int changes = std::uniform_int_distribution<int>(0, 2)(rng);
  for (int i = 0; i < changes && out.failure.empty(); ++i) {
    auto line = read_line(fds[0]);
    if (!line) out.failure = "writer stopped early";
    note(line);
  }
  if (out.failure.empty()) ::usleep(std::uniform_int_distribution<int>(0, max_sleep_us)(rng));
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A writer that ended on its own rather than by the signal is a failure; status 100 means the
  // writer function returned.
  if (out.failure.empty() && !WIFSIGNALED(status)) {
    out.failure = "writer exited with " + std::to_string(WEXITSTATUS(status));
  }
  while (auto line = read_line(fds[0])) note(line);
  ::close(fds[0]);
  return out;
}

}  // namespace quorvane::testing
