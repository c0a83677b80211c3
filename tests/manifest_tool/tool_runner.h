// Runs the built quorvane-manifest program as a user would: arguments, a standard input text,
// captured standard output and standard error, exit status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "support/manifest_files.h"
#include "support/program_run.h"

namespace quorvane::manifest_tool_test {

using ToolRun = testing::ProgramRun;

std::filesystem::path tool_path();

// Runs the tool in `cwd` (the current directory when empty) with `input` on standard input.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "",
                 const std::filesystem::path& cwd = {});

// Parameters and operator key files (tests/support/manifest_files.h).
using testing::key_file_image;
using testing::params_text;

std::vector<uint8_t> read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace quorvane::manifest_tool_test
