// Shared helpers for the configuration tests: an environment lookup over a fixed map and a
// loader shortcut that returns the display text of a failure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wallet/config/config.h"

namespace quorvane::wallet::config::test {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

inline EnvLookup no_env() {
  return env_of({});
}

// "ok" when the text loads, else the error's display text.
inline std::string outcome(std::string_view text, const EnvLookup& env = no_env()) {
  auto r = WalletConfig::load_from_text(text, env);
  return r ? std::string("ok") : r.error().display();
}

// A minimal valid head: network and data directory.
inline constexpr std::string_view kHead = "network = \"regtest\"\ndata_dir = '/srv/qv'\n";

}  // namespace quorvane::wallet::config::test
