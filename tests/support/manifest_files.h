// Input files of the manifest tool for tests: a parameters file and an operator key file sealed
// with a chosen PBKDF2 count (one round keeps a test fast; the tool reads any count from 1).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvane::testing {

// A parameters file for the compiled baseline values at version 1. `overrides` replace values
// (the text between the quotes), `omit` drops keys (full key names such as "params.margin").
std::string params_text(const std::map<std::string, std::string>& overrides = {},
                        const std::set<std::string>& omit = {});

// An operator.key image sealing `secret` under `passphrase` with `iterations` PBKDF2 rounds.
std::vector<uint8_t> key_file_image(const std::array<uint8_t, 32>& secret,
                                    const std::string& passphrase, uint32_t iterations);

}  // namespace quorvane::testing
