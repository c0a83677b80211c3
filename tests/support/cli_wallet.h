// Data directories and configuration files for tests that drive quorvane-cli. The keystore is
// sealed with a single PBKDF2 round (the program reads the count from the file), so opening the
// wallet costs nothing, where the 600000 rounds of a real `init` would.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::testing {

// Writes a minimal quorvane.toml at `path`: the network ("regtest" or "testnet") and the data
// directory, plus `extra` appended verbatim (for example a [node] section).
void write_cli_config(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                      std::string_view network = "regtest", std::string_view extra = "");

// An established wallet in `data_dir` (created if needed): keystore.bin sealed under
// `passphrase` with one round, and a fresh ledger. Returns the 24 mnemonic words. Throws when
// the library refuses.
std::string make_established_wallet(const std::filesystem::path& data_dir,
                                    std::string_view passphrase);

}  // namespace quorvane::testing
