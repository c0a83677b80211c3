/*
 * Runs a program in a forked child whose standard streams are files in a temporary directory. The
 * input is written to a file first; the child opens it and two output files, dups them onto
 * descriptors 0, 1 and 2, and execs. The parent waits for the child, then reads both output files
 * back. Because the output goes to files, nothing has to drain a pipe while the child runs.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/test_env.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

fs::path built_program(const std::string& name) { return fs::path(QUORVANE_BIN_DIR) / name; }

ProgramRun run_program(const fs::path& program, const std::vector<std::string>& args,
                       const std::string& input, const fs::path& cwd,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  TempDir io;
  const fs::path in_path = io / "stdin", out_path = io / "stdout", err_path = io / "stderr";
  {
    std::ofstream f(in_path, std::ios::binary | std::ios::trunc);
    f << input;
  }
  const std::string path = program.string();
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Each failure in the child exits with its own code so the status tells which step failed: 120
    // chdir, 123 setenv, 121 opening the stream files, 122 execv.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(120);
    for (const auto& [name, value] : env)
      if (::setenv(name.c_str(), value.c_str(), 1) != 0) _exit(123);
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(121);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(path.c_str(), argv.data());
    _exit(122);
  }
  int st = 0;
  // A wait interrupted by a signal is retried; any other waitpid failure throws, leaving the child
  // unreaped.
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ProgramRun r;
  // A child killed by a signal maps to 128 plus the signal number, so SIGKILL (9) reports 137, as
  // a shell would show it.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace quorvane::testing
