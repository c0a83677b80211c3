// `discover`: finding a stranger to swap with over Nostr relays, all of it through Tor. Four
// verbs: `doctor` (a readiness report that starts nothing), `scan` (one pass over the broadcast
// offers), and the two meeting verbs `offer` and `take`, which end either without anything
// leased or by handing a connected onion transport to the same run loop `swap` uses.
//
// Standard output carries only results (the doctor's report, scan listings, an offer reference,
// tickets); everything else is a log line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "net/discovery/refusal.h"
#include "net/discovery/relays.h"
#include "net/nostr/relay_pool.h"
#include "net/tor/external_tor.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "swap_loop.h"
#include "wallet/swap/fee_weather.h"

namespace quorvane_cli {

namespace discovery = quorvane::net::discovery;

std::optional<discovery::Refusal> discovery_config_refusal(
    const quorvane::wallet::config::WalletConfig& config, uint16_t quorum_q) {
  if (config.network != quorvane::wallet::config::Network::Testnet)
    return discovery::Refusal::TestnetOnly;
  if (config.discovery_relays.size() < quorum_q) return discovery::Refusal::RelaysTooFew;
  return std::nullopt;
}

namespace {

namespace config = quorvane::wallet::config;
namespace relays = discovery::relays;
using quorvane::chain::BitcoinCoreChainView;
using quorvane::net::nostr::relay::RelayPool;
using quorvane::net::tor::TorRuntime;
using quorvane::wallet::runtime::Wallet;

// The curated list's version, as the doctor names it.
constexpr std::string_view kCuratedListVersion = "2026-07-27.1";
constexpr std::string_view kAbortPrefix = "abort to refund: ";

std::string refusal_text(discovery::Refusal r) { return std::string(discovery::message(r)); }

std::string_view without_abort_prefix(std::string_view text) {
  if (text.starts_with(kAbortPrefix)) text.remove_prefix(kAbortPrefix.size());
  return text;
}

// What a discovery verb owns from its gates to its end. Members are released in reverse order:
// the relay connections close before Tor stops.
struct DiscoverySession {
  std::unique_ptr<Wallet> wallet;
  std::unique_ptr<TorRuntime> tor;
  std::unique_ptr<relays::PoolNet> relays;
  uint16_t quorum_q = 0;
};

// The gates in order (testnet, relays against quorum_q, a configured Tor, its bootstrap), then
// one websocket per configured relay through Tor's SOCKS port. Unreachable relays and a
// connected count below quorum are warnings: publishing decides later.
Res<DiscoverySession> discovery_session(std::unique_ptr<Wallet> wallet) {
  const config::WalletConfig& cfg = wallet->config;
  const uint16_t quorum_q = wallet->engine.manifests().active().quorum_q;
  if (auto refusal = discovery_config_refusal(cfg, quorum_q))
    return usage_fail(refusal_text(*refusal));
  auto tor = quorvane::net::tor::from_config(cfg.tor, cfg.data_dir);
  if (!tor)
    return usage_fail(refusal_text(discovery::Refusal::TorRequired) +
                      "\nhint: set tor.mode = \"external\" and tor.exe_path in quorvane.toml "
                      "(bridges: tor.bridges + tor.pt_dir if your network blocks Tor)");
  log("tor: bootstrapping (up to 180 s)…");
  if (auto up = tor->bootstrap(); !up)
    return usage_fail("tor bootstrap failed: " + up.error().display());
  if (!tor->status().bootstrapped) return usage_fail(refusal_text(discovery::Refusal::TorRequired));
  auto socks = tor->socks_addr();
  if (!socks) return usage_fail(socks.error().display());
  log("tor: ready, socks " + *socks);

  RelayPool pool = RelayPool::connect_all(*socks, cfg.discovery_relays);
  for (const auto& health : pool.health()) {
    if (health.live) continue;
    const std::string detail =
        health.last_error ? std::string(without_abort_prefix(*health.last_error)) : "no detail";
    log("relay unreachable: " + health.url + " (" + detail + ")");
  }
  const size_t connected = pool.connection_count();
  log("relays: " + std::to_string(connected) + "/" + std::to_string(cfg.discovery_relays.size()) +
      " connected (signed quorum_q = " + std::to_string(quorum_q) + ")");
  if (connected < quorum_q)
    log("WARNING: fewer relays are CONNECTED than the signed quorum — a publish cannot reach "
        "quorum until more of them come back (nothing is lost by retrying)");
  return DiscoverySession{.wallet = std::move(wallet),
                          .tor = std::move(tor),
                          .relays = std::make_unique<relays::PoolNet>(std::move(pool)),
                          .quorum_q = quorum_q};
}

// Nothing when every relay accepted; otherwise the count line and one line per relay.
void report_publish(std::string_view what, const relays::PublishReport& report) {
  const bool all = std::all_of(report.outcomes.begin(), report.outcomes.end(), [](const auto& o) {
    return o.verdict.kind == relays::RelayVerdict::Kind::Accepted;
  });
  if (all) return;
  log(std::string(what) + ": " + std::to_string(report.accepted_here()) + " of " +
      std::to_string(report.relays) + " relay(s) took it — every relay's answer, in publish order:");
  for (const auto& line : report.per_relay_lines()) log(line);
}

// Sleeps so that scans start at least `interval_secs` apart, never past `deadline`.
void pace_scan(uint64_t last_start_ms, uint64_t interval_secs, uint64_t deadline_ms) {
  const auto pause = scan_pause(quorvane::platform::monotonic_millis(), last_start_ms,
                                interval_secs, deadline_ms);
  if (pause.count() > 0) quorvane::platform::sleep_for(pause);
}

// The chain view, the startup reconcile and the fee weather, before a settling verb touches the
// relays: a swap that cannot settle should not be advertised.
Res<std::unique_ptr<BitcoinCoreChainView>> discovery_settlement_preflight(Wallet& wallet,
                                                                          const SettleOpts& opts) {
  auto chain = QV_USAGE_TRY(chain_view(wallet.config));
  const bool reconciled = QV_USAGE_TRY(startup_with_alarms(wallet, *chain, opts.driver));
  if (!reconciled)
    return usage_fail("chain reconcile failed — fix the node/data dir before swapping");
  const auto weather = quorvane::wallet::fee_weather::FeeWeather::assess(
      chain->estimated_feerate_sat_vb(), wallet.engine.params());
  log(weather.log_line());
  return chain;
}

// ---- doctor -----------------------------------------------------------------------------------

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

constexpr std::string_view kPad = "              ";

Done doctor(const Flags& flags) {
  const auto wallet = QV_USAGE_TRY(open_ready(flags));
  const config::WalletConfig& cfg = wallet->config;
  const uint16_t quorum_q = wallet->engine.manifests().active().quorum_q;
  const bool testnet = cfg.network == config::Network::Testnet;
  const bool too_few = cfg.discovery_relays.size() < quorum_q;
  const bool tor_external = cfg.tor.mode == config::TorMode::External;
  const std::string pad(kPad);

  std::string out;
  line(out, "=== quorvane discover doctor ===");
  line(out, "network:      " + std::string(config::network_name(cfg.network)) + " (" +
                (testnet ? "ok — discovery is testnet-only"
                         : "REFUSED — discovery is testnet-only (settlement and manual peering "
                           "are unaffected)") +
                ")");
  line(out, "quorum_q:     " + std::to_string(quorum_q) +
                " (from the ACTIVE SIGNED MANIFEST — not a flag)");
  line(out, "relays:       " + std::to_string(cfg.discovery_relays.size()) + " configured");
  for (const auto& relay : cfg.discovery_relays) line(out, "  " + relay);
  if (too_few) line(out, pad + "REFUSED — " + refusal_text(discovery::Refusal::RelaysTooFew));
  const std::string version(kCuratedListVersion);
  if (relays::classify_relay_list(std::span<const std::string>(cfg.discovery_relays))) {
    line(out, "relay list:   CUSTOM — this is not the curated set (" + version + "),");
    line(out, pad + "so it is yours alone, and a DISTINCTIVE relay set is itself a");
    line(out, pad + "fingerprint. The design's anonymity property is that every wallet");
    line(out, pad + "publishes to the SAME full list; a private subset trades that away.");
  } else {
    line(out, "relay list:   CURATED (" + version + ") — the list every wallet ships");
    line(out, pad + "with, unmodified. That sameness IS the anonymity property.");
  }
  if (quorum_q >= 3) {
    line(out, pad + "NOTE: the curated list holds " + std::to_string(relays::kCuratedRelays.size()) +
                  " relay(s) and quorum_q is " + std::to_string(quorum_q) + ".");
    line(out, pad + "Only two public ws:// onion relays were alive when it was measured");
    line(out, pad + "(DISCOVERY.md §16). Reaching quorum today means adding relays —");
    line(out, pad + "which is exactly what makes a list CUSTOM. That trade is real and");
    line(out, pad + "it is yours; it is not a bug to be worked around in code.");
  }
  if (tor_external) {
    const bool present =
        cfg.tor.exe_path && quorvane::platform::regular_file_at(*cfg.tor.exe_path);
    line(out, "tor:          external, socks " + std::to_string(cfg.tor.socks_port) + " control " +
                  std::to_string(cfg.tor.control_port) + " (exe: " +
                  (present ? "present" : "MISSING") + ")");
    line(out, pad + "bootstrap is not attempted here — run `discover scan` to exercise it");
  } else {
    line(out, "tor:          off — " + refusal_text(discovery::Refusal::TorRequired));
  }
  std::optional<discovery::Refusal> gate = discovery_config_refusal(cfg, quorum_q);
  if (!gate && !tor_external) gate = discovery::Refusal::TorRequired;
  if (gate)
    line(out, "gate:         REFUSED — " + refusal_text(*gate));
  else
    line(out, "gate:         network + relays ok; Tor decides the rest");
  line(out, "=== end doctor ===");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

// ---- scan, offer, take ------------------------------------------------------------------------

Done scan(const Flags& flags) {
  (void)flags;
  return usage_fail(quorvane::Error::unimplemented("discover scan"));
}

Done offer(const Flags& flags) {
  (void)flags;
  return usage_fail(quorvane::Error::unimplemented("discover offer"));
}

Done take(const Flags& flags) {
  (void)flags;
  return usage_fail(quorvane::Error::unimplemented("discover take"));
}

}  // namespace

Done cmd_discover(const Flags& flags) {
  const std::string verb = flags.positionals.empty() ? "" : flags.positionals[0];
  if (verb.empty()) return usage_fail("discover needs a subcommand: doctor | scan | offer | take");
  if (verb == "doctor") return doctor(flags);
  if (verb == "scan") return scan(flags);
  if (verb == "offer") return offer(flags);
  if (verb == "take") return take(flags);
  return usage_fail("unknown discover subcommand `" + verb +
                    "` (expected doctor, scan, offer, or take)");
}

}  // namespace quorvane_cli
