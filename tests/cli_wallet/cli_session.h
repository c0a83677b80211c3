// Runs the built quorvane-cli as a person at a console would: it can answer prompts after
// reading what the program wrote so far (the mnemonic must be read before it can be retyped).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::cli_wallet_test {

std::filesystem::path cli_path();

// Standard error without the unshippable-build banner that a test build (pinned to the public
// test key) writes first on every run.
std::string without_build_banner(const std::string& err);

struct CliResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;  // without the build banner
};

// One running quorvane-cli with pipes on all three standard streams.
class CliSession {
 public:
  // Starts the program in `cwd` with the given arguments (after the program name); `program`
  // defaults to the built quorvane-cli.
  CliSession(const std::vector<std::string>& args, const std::filesystem::path& cwd,
             const std::filesystem::path& program = {});
  ~CliSession();
  CliSession(const CliSession&) = delete;
  CliSession& operator=(const CliSession&) = delete;

  // Writes text to the program's standard input.
  void send(const std::string& text);
  // Closes standard input (the program then sees the end of input).
  void close_input();
  // Reads standard error (and standard output) until standard error holds `needle` at or after
  // `from`; returns the position just past it. Fails the test (and returns npos) when the
  // program exits or the time runs out first.
  size_t wait_err(const std::string& needle, size_t from = 0,
                  std::chrono::seconds limit = std::chrono::seconds(120));
  // Closes standard input, reads both streams to their end and reaps the program.
  CliResult finish();

  const std::string& err() const { return err_; }
  const std::string& out() const { return out_; }

  // One poll round of both streams (at most `timeout_ms`): false once both reached their end.
  bool pump(int timeout_ms);
  // SIGKILL now and reap; the output read so far stays readable.
  void kill();
  pid_t pid() const { return pid_; }
  // Sends `sig` (SIGSTOP, SIGCONT...) to the running program; SIGSTOP returns once the program
  // has stopped (or ended).
  void signal(int sig);

 private:

  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

// Runs the program to its end with `input` on standard input (no dialogue).
CliResult run_cli(const std::vector<std::string>& args, const std::string& input,
                  const std::filesystem::path& cwd);

}  // namespace quorvane::cli_wallet_test
