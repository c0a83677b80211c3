// What a test passes to a wallet open: a text passphrase as the bytes the open takes, and the
// smallest configuration, one that names only the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "wallet/config/config.h"

namespace quorvane::testing {

inline std::span<const uint8_t> pass(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline wallet::config::WalletConfig config_for(const std::filesystem::path& data_dir) {
  wallet::config::WalletConfig c;
  c.data_dir = data_dir;
  return c;
}

}  // namespace quorvane::testing
