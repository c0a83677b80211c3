/*
 * Builds the loopback API's status object as one JSON string, joining fragments by hand in a fixed
 * key order. It first collects the refund txids found in the swap-record store so that coins those
 * refunds paid can show as refunds. It then walks the ledger's coins to total the unspent value,
 * lists the stored records and the unreadable count, and renders the active swap views and alarms.
 * It derives the amount figures from the parameters in force, the claim posture from the engine's
 * override or the active manifest, and the fee weather from the estimate. Every string value goes
 * through json_string, and nested objects come from their own json() methods.
 */
#include "wallet/api/status.h"

#include <set>

#include "encoding/hex.h"
#include "saturating.h"
#include "tx/outpoint.h"
#include "wallet/api/json_string.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/swap/fee_weather.h"

namespace quorvane::wallet::api {

namespace {

std::string_view posture_key(manifest::ClaimDelayPosture p) {
  switch (p) {
    case manifest::ClaimDelayPosture::Minimal: return "minimal";
    case manifest::ClaimDelayPosture::Moderate: return "moderate";
    case manifest::ClaimDelayPosture::Aggressive: return "aggressive";
  }
  // Reached only for a value outside the three enumerators; such a value shows as "moderate".
  return "moderate";
}

std::string opt_str(const std::optional<std::string>& s) {
  return s ? json_string(*s) : std::string("null");
}

// JSON literal for a bool, spliced in unquoted.
const char* b(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string status_snapshot(const engine::SwapEngine& engine, const StatusInputs& in) {
  // Caller-supplied parameters take precedence; a null pointer falls back to the engine's own.
  const settlement::params::Params& params = in.params ? *in.params : engine.params();
  // A coin a swap's own refund paid us shows as a refund (ledger::shown_class).
  std::set<tx::Txid> refunds;
  // A store that cannot be listed adds no refund txids, so every coin then shows its plain ledger
  // class.
  if (const auto listing = engine.store().list())
    for (const auto& r : listing->records)
      if (const auto txid = recovery_driver::refund_txid(r)) refunds.insert(*txid);
  std::string coins = "[";
  uint64_t spendable = 0;
  bool reserve_leasable = false;
  bool first = true;
  for (const auto& c : engine.ledger().coins()) {
    if (c.state == ledger::CoinState::Unspent) {
      // Saturating add, so a huge coin total stops at the uint64_t maximum instead of wrapping.
      spendable = sat_add(spendable, c.value_sats);
      // One unspent reserve coin with a nonzero value is enough to set the flag; spent or
      // zero-value reserve coins never set it.
      if (c.coin_class == ledger::CoinClass::Reserve && c.value_sats > 0) reserve_leasable = true;
    }
    // Coins of every state are listed, not only unspent ones; the comma goes before each element
    // except the first.
    if (!first) coins += ',';
    first = false;
    coins += "{\"outpoint\":" + json_string(tx::txid_hex(c.txid) + ":" + std::to_string(c.vout)) +
             ",\"sats\":" + std::to_string(c.value_sats) +
             ",\"class\":" + json_string(ledger::shown_class(c, refunds.contains(c.txid))) +
             ",\"state\":" + json_string(ledger::to_string(c.state)) + "}";
  }
  coins += ']';

  std::string records = "[";
  uint64_t unreadable = 0;
  // The store is listed again here; if it fails, "records" stays [] and "unreadable_records" stays
  // 0.
  if (auto listing = engine.store().list()) {
    first = true;
    for (const auto& r : listing->records) {
      if (!first) records += ',';
      first = false;
      records += "{\"sid\":" + json_string(encoding::hex32(r.swap_session_id)) +
                 ",\"phase\":" + json_string(store::to_string(r.phase)) + "}";
    }
    // Records that could not be read are counted, not listed.
    unreadable = listing->unreadable.size();
  }
  records += ']';

  std::string active = "[";
  for (size_t i = 0; i < in.active_views.size(); ++i) {
    if (i) active += ',';
    active += swap_view_json(in.active_views[i]);
  }
  active += ']';
  std::string alarms = "[";
  for (size_t i = 0; i < in.alarms.size(); ++i) {
    if (i) alarms += ',';
    alarms += json_string(in.alarms[i]);
  }
  alarms += ']';

  // Example: tier_d 100000 plus delta_fee 2000 gives pre 102000; with setup_fee 1500 and anchor
  // 330, escrow is 102000 - 1830 = 100170. The subtraction saturates, so fees larger than pre give
  // 0 rather than wrapping.
  const uint64_t pre = sat_add(params.tier_d_sats, params.delta_fee_sats);
  const uint64_t escrow = sat_sub(pre, sat_add(params.setup_fee_sats, params.anchor_sats));
  const auto& manifest = engine.manifests().active();
  // An override set on the engine wins over the posture the active manifest carries.
  const auto posture = engine.claim_posture_override.value_or(manifest.posture);
  const auto weather = fee_weather::FeeWeather::assess(in.fee_estimate, params);

  std::string out;
  // Pre-sizing for the largest fragments avoids repeated reallocation while appending.
  out.reserve(1024 + coins.size() + records.size() + active.size());
  // Nothing the wallet shows of the chain stands before its node has answered: with a node, ready
  // only while it does (status-only mode has no node to wait for).
  out += std::string("{\"ready\":") + b(!in.node_configured || in.node_online) + ",\"network\":";
  out += in.testnet ? "\"testnet\"" : "\"regtest\"";
  out += ",\"tip\":" + (in.tip ? std::to_string(*in.tip) : std::string("null"));
  out += std::string(",\"node_online\":") + b(in.node_online);
  out += ",\"spendable_sats\":" + std::to_string(spendable);
  out += std::string(",\"reserve_leasable\":") + b(reserve_leasable);
  out += ",\"tier_d_sats\":" + std::to_string(params.tier_d_sats);
  out += ",\"escrow_sats\":" + std::to_string(escrow);
  out += ",\"pre_encumbrance_sats\":" + std::to_string(pre);
  out += ",\"coins\":" + coins;
  out += ",\"records\":" + records;
  out += ",\"unreadable_records\":" + std::to_string(unreadable);
  // "swap" repeats the first active view (slot order) for readers that follow only one swap; it is
  // null when none are active.
  out += ",\"swap\":" +
         (in.active_views.empty() ? std::string("null") : swap_view_json(in.active_views.front()));
  out += ",\"busy\":" + opt_str(in.busy);
  out += ",\"alarms\":" + alarms;
  out += ",\"phase0_warning\":" + json_string(runtime::kPhase0Warning);
  // The posture key is one of three fixed lowercase words, so it is written between literal quotes
  // without json_string.
  out += ",\"claim_posture_applied\":true,\"claim_posture\":\"";
  out += posture_key(posture);
  out += "\",\"offer_ticket\":" + opt_str(in.offer_ticket);
  out += ",\"active_swaps\":" + active;
  out += ",\"max_swaps\":" + std::to_string(in.max_swaps);
  out += ",\"version\":" + json_string(in.version);
  // Version 0 marks the active manifest as provisional; the floor comes from the manifest set, not
  // the manifest.
  out += ",\"manifest\":{\"version\":" + std::to_string(manifest.version) +
         ",\"id\":" + json_string(encoding::to_hex(manifest.id())) +
         ",\"provisional\":" + b(manifest.version == 0) +
         ",\"floor\":" + std::to_string(engine.manifests().floor()) + "}";
  out += ",\"fee_weather\":" + weather.json();
  out += ",\"tor\":{\"impl\":" + json_string(in.tor.impl_name) +
         ",\"bootstrapped\":" + b(in.tor.bootstrapped) + ",\"socks_addr\":" +
         opt_str(in.tor.socks_addr) + ",\"onion_hosting\":" + b(!in.tor.no_onion_hosting) +
         ",\"detail\":" + json_string(in.tor.detail) + "}";
  out += ",\"discovery\":" + in.discovery.json();
  out += '}';
  return out;
}

}  // namespace quorvane::wallet::api
