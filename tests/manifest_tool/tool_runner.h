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
#include "support/program_run.h"

namespace quorvane::manifest_tool_test {

using ToolRun = testing::ProgramRun;

std::filesystem::path tool_path();

// Runs the tool in `cwd` (the current directory when empty) with `input` on standard input.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "",
                 const std::filesystem::path& cwd = {});

// A parameters file for the compiled baseline values at version 1. `overrides` replace values
// (the text between the quotes), `omit` drops keys (full key names such as "params.margin").
std::string params_text(const std::map<std::string, std::string>& overrides = {},
                        const std::set<std::string>& omit = {});

// An operator.key image sealing `secret` under `passphrase` with `iterations` PBKDF2 rounds
// (tests use 1 round to stay fast; the reader accepts any count from 1).
std::vector<uint8_t> key_file_image(const std::array<uint8_t, 32>& secret,
                                    const std::string& passphrase, uint32_t iterations);

std::vector<uint8_t> read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace quorvane::manifest_tool_test
