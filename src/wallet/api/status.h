// The "/status" document of the loopback API: one JSON object (fixed key order, no spaces) with
// the wallet's coins, swap records, live swaps, node, fee situation, Tor and discovery. The serve
// scheduler builds it once per tick with the state lock held and stores it whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/discovery/status.h"
#include "net/tor/tor_runtime.h"
#include "settlement/params.h"
#include "wallet/api/api.h"
#include "wallet/runtime.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet::api {

// What one snapshot shows besides the engine's own state.
struct StatusInputs {
  const settlement::params::Params* params = nullptr;  // the signed parameters in force
  bool testnet = false;
  std::optional<uint32_t> tip;  // absent without a node
  bool node_online = false;
  // Whether a node is configured: with one, the wallet is ready only while it answers.
  bool node_configured = false;
  std::vector<SwapView> active_views;  // in slot order
  std::optional<std::string> busy;
  std::vector<std::string> alarms;
  std::optional<std::string> offer_ticket;
  uint64_t max_swaps = 4;
  std::optional<uint64_t> fee_estimate;  // sat/vB
  net::tor::TorStatus tor;
  net::discovery::DiscoveryStatus discovery;
  std::string version;  // the build's version text
};

// The document. Reads the engine's ledger, swap-record store (a store that cannot be listed
// shows no records), manifest, floor and posture override; never fails, never writes.
std::string status_snapshot(const engine::SwapEngine& engine, const StatusInputs& in);

}  // namespace quorvane::wallet::api
