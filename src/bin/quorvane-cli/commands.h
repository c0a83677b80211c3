// quorvane-cli: one entry point per command, each (flags) -> success or UsageError. Dispatch
// lives in main.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "cli.h"
#include "net/discovery/refusal.h"
#include "wallet/runtime.h"

namespace quorvane_cli {

// Wallet creation, backup and restore (cmd_wallet.cpp).
Done cmd_init(const Flags& flags);
Done cmd_backup(const Flags& flags);
Done cmd_restore(const Flags& flags);

// Address, status, diagnostics, manifest and quickstart (cmd_info.cpp).
Done cmd_address(const Flags& flags);
Done cmd_status(const Flags& flags);
Done cmd_diag(const Flags& flags);
Done cmd_manifest(const Flags& flags);
Done cmd_quickstart(const Flags& flags);
// The status report on standard output (network, data dir, params, manifest, coins, reserve,
// swap records, store alarms). Never fails: problems become lines of the report. Also printed
// by `init` and `restore`.
void print_status(quorvane::wallet::runtime::Wallet& wallet);
// The manifest report on standard output: version, id, floor, every parameter, posture, jitter,
// quorum, and the version-0 warning when the wallet still runs the compiled baseline.
void print_manifest_state(quorvane::wallet::runtime::Wallet& wallet);

// Swapping, onboarding, recovery, the watchtower, discovery and the loopback API.
Done cmd_onboard(const Flags& flags);
Done cmd_swap(const Flags& flags);
Done cmd_recover(const Flags& flags);
Done cmd_watch(const Flags& flags);
Done cmd_discover(const Flags& flags);
Done cmd_serve(const Flags& flags);

// The discovery gates that need no Tor, in their order: a wallet not on testnet is TestnetOnly,
// fewer configured relays than the signed quorum_q is RelaysTooFew (cmd_discover.cpp). diag,
// serve and discover judge discovery by it.
std::optional<quorvane::net::discovery::Refusal> discovery_config_refusal(
    const quorvane::wallet::config::WalletConfig& config, uint16_t quorum_q);

// Program information (main.cpp).
Done cmd_version(const Flags& flags);
Done cmd_help(const Flags& flags);

}  // namespace quorvane_cli
