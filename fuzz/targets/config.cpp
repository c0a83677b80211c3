// The configuration loader over text in memory. The input is the file's text, then after a NUL
// byte the environment as NAME=value lines, so the overrides are read from fuzzed text too.
// Nothing is opened: the loader only reads the text and the lookup.
#include <map>

#include "fuzz_support.h"
#include "net/nostr/relay_url.h"
#include "wallet/config/config.h"

using namespace quorvane;
using quorvane::wallet::config::WalletConfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  const size_t nul = in.find('\0');
  const std::string_view file = in.substr(0, nul);
  std::map<std::string, std::string, std::less<>> env;
  if (nul != std::string_view::npos) {
    for (std::string_view line : fuzz::split(in.substr(nul + 1), '\n')) {
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
  }
  const wallet::config::EnvLookup lookup = [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto cfg = WalletConfig::load_from_text(file, lookup);
  if (cfg) {
    fuzz::accepted();
    // A loaded configuration is a valid one, and its relays parse as endpoints.
    FUZZ_CHECK(cfg->validate().has_value());
    FUZZ_CHECK(cfg->relay_urls().has_value());
  }
  (void)wallet::config::parse_relay_list(file);
  (void)wallet::config::parse_bridge_lines(file);
  if (auto url = net::nostr::relay::RelayUrl::parse(file)) {
    (void)url;
  }
  return 0;
}
