// One whole swap over onion services between two quorvane-cli processes, each with its own
// configuration, data directory and tor child, for both the fake tor and a real Tor network.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "regtest_wallets.h"

namespace quorvane::cli_regtest {

// The [tor] section that points a wallet at `tor_exe`, with its own ports and a tor data
// directory `tor_dir` whose torrc (which the wallet never writes) holds `torrc`.
std::string tor_section(const std::filesystem::path& tor_exe, const std::filesystem::path& tor_dir,
                        const std::string& torrc);

// Processes whose command line names `dir` (a tor started on that data directory).
std::vector<int> processes_naming(const std::filesystem::path& dir);

struct OnionSwapResult {
  std::string ticket;
  CliResult maker, taker;
  std::vector<std::string> setups;
  std::vector<std::filesystem::path> tor_dirs;
  bool finished = false;
};

// Onboards two wallets whose tor children run `tor_exe` with the given torrc texts, runs
// `swap --make-onion` and `swap --take <ticket>` to their ends while mining, and answers both
// results. No tor of either wallet is running any more when this returns.
OnionSwapResult onion_swap(testing::RegtestNode& node, const std::filesystem::path& tor_exe,
                           const std::string& maker_torrc, const std::string& taker_torrc);

// Both sides completed over Tor, every broadcast landed on the node, and no tor is left.
void expect_onion_swap_completed(testing::RegtestNode& node, const OnionSwapResult& r);

}  // namespace quorvane::cli_regtest
