// Runs a built program as a user would: arguments, a standard input text, a working directory,
// captured standard output and standard error, and the exit status.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A program built into the build directory (QUORVANE_BIN_DIR), e.g. "quorvane-cli".
std::filesystem::path built_program(const std::string& name);

// Runs `program` with `args`, `input` on standard input, in `cwd` (the current directory when
// empty), with `env` set on top of the inherited environment. Waits for it to end.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::string& input = "", const std::filesystem::path& cwd = {},
                       const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace quorvane::testing
