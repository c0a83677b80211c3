// Fee estimate, broadcast and package submission, and the mapping of node refusals onto the
// system's errors.
#include <array>
#include <cmath>

#include "chain/bitcoin_core_view.h"
#include "chain/json_read.h"
#include "encoding/hex.h"

namespace quorvane::chain {

using detail::member;

namespace {

// Only A..Z change and every other byte is kept, so the lower-case patterns below match node
// messages in any case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A substring to look for in a lowered node message, and the kind and text of the Error it
// becomes.
struct RejectRow {
  const char* pattern;
  ErrorKind kind;
  const char* text;
};

// All four fee rows share the text of kFeeBelowFloor.
constexpr const char* kFeeTooLow = kFeeBelowFloor.data();
// Shared by both missing-input rows.
constexpr const char* kSpent = "broadcast: inputs missing or already spent";

// Order matters: the first row whose pattern occurs wins ("non-bip68-final" before "non-final").
constexpr std::array<RejectRow, 11> kRejectTable{{
    {"min relay fee not met", ErrorKind::Deadline, kFeeTooLow},
    {"mempool min fee not met", ErrorKind::Deadline, kFeeTooLow},
    {"package-fee-too-low", ErrorKind::Deadline, kFeeTooLow},
    {"package: below min relay feerate", ErrorKind::Deadline, kFeeTooLow},
    {"non-bip68-final", ErrorKind::Deadline, "broadcast: relative timelock not matured"},
    {"non-final", ErrorKind::Deadline, "broadcast: transaction not final"},
    {"insufficient fee, rejecting replacement", ErrorKind::Abort, kOutbidInMempool.data()},
    {"txn-mempool-conflict", ErrorKind::Abort, kConflictInMempool.data()},
    {"bad-txns-inputs-missingorspent", ErrorKind::Abort, kSpent},
    {"missing inputs", ErrorKind::Abort, kSpent},
    {"dust", ErrorKind::Validation, "policy: dust output"},
}};

// Substrings that mean the node already holds the transaction; map_send_error treats them as
// success.
constexpr std::array<const char*, 4> kAlreadyKnown{"txn-already-in-mempool", "txn-already-known",
                                                   "already in block chain",
                                                   "outputs already in utxo set"};

}  // namespace

// For example, 0.000015 BTC/kvB is 1500 sat/kvB, which rounds up to 2 sat/vB. A value of 0 clamps
// to 1. Values that are negative, above 1 or not numbers give none.
std::optional<FeeRate> btc_per_kvb_to_sat_vb(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double x = v->get<double>();
  if (!(x >= 0.0 && x <= 1.0)) return std::nullopt;
  auto sat_per_kvb = static_cast<uint64_t>(std::llround(x * 100'000'000.0));
  FeeRate sat_per_vb = (sat_per_kvb + 999) / 1000;
  return sat_per_vb == 0 ? 1 : sat_per_vb;
}

// Expects text that is already lowered; rows are tried in table order.
std::optional<Error> classify_reject(std::string_view lower_text) {
  for (const auto& row : kRejectTable) {
    if (lower_text.find(row.pattern) != std::string_view::npos) return Error(row.kind, row.text);
  }
  return std::nullopt;
}

Result<Txid> map_send_error(const Txid& txid, int64_t code, std::string_view message) {
  std::string lower = ascii_lower(message);
  // Code -27 counts as success without looking at the message.
  if (code == -27) return txid;
  for (const char* p : kAlreadyKnown) {
    if (lower.find(p) != std::string::npos) return txid;
  }
  if (auto e = classify_reject(lower)) return fail(std::move(*e));
  // The fallback keeps the node's message in its original case.
  return fail(Error::rpc("sendrawtransaction: node error " + std::to_string(code) + ": " +
                         std::string(message)));
}

// Joins package_msg and each per-transaction error with "; " and classifies the whole, so a
// pattern in any part matches and table order decides between parts. If neither member is present,
// the text after the prefix is empty.
Error map_package_result(const Json& answer) {
  std::string joined;
  bool first = true;
  auto push = [&](const std::string& t) {
    if (!first) joined += "; ";
    joined += t;
    first = false;
  };
  if (const Json* msg = member(answer, "package_msg"); msg && msg->is_string()) {
    push(msg->get_ref<const std::string&>());
  }
  if (const Json* results = member(answer, "tx-results"); results && results->is_object()) {
    // The object's keys iterate in ascending byte order.
    for (const Json& value : *results) {
      if (const Json* e = member(value, "error"); e && e->is_string()) {
        push(e->get_ref<const std::string&>());
      }
    }
  }
  if (auto e = classify_reject(ascii_lower(joined))) return std::move(*e);
  return Error::rpc("submitpackage: " + joined);
}

std::optional<FeeRate> BitcoinCoreChainView::estimated_feerate_sat_vb() const {
  return fee_reading().estimate;
}

// Holds the lock across both node calls. If getmempoolinfo fails, the estimate comes back unraised
// and without a floor. Otherwise the floor is the larger of the readable mempool and relay
// minimums, and an estimate is raised to both. For example, an estimate of 3 with minimums 5 and 1
// gives estimate 5 and floor 5.
FeeReading BitcoinCoreChainView::fee_reading() const {
  std::lock_guard lock(mu_);
  FeeReading out;
  std::optional<FeeRate> estimate;
  if (auto r = call("estimatesmartfee", {2, "conservative"})) {
    estimate = btc_per_kvb_to_sat_vb(member(*r, "feerate"));
  }
  auto pool = call("getmempoolinfo", {});
  if (!pool) {
    out.estimate = estimate;
    return out;
  }
  auto mempool_min = btc_per_kvb_to_sat_vb(member(*pool, "mempoolminfee"));
  auto relay_min = btc_per_kvb_to_sat_vb(member(*pool, "minrelaytxfee"));
  if (mempool_min || relay_min)
    out.floor = std::max(mempool_min.value_or(0), relay_min.value_or(0));
  if (estimate) {
    FeeRate best = *estimate;
    if (mempool_min) best = std::max(best, *mempool_min);
    if (relay_min) best = std::max(best, *relay_min);
    out.estimate = best;
    return out;
  }
  // No estimate: only a mempool floor that stands above the relay floor says something.
  if (mempool_min && relay_min && *mempool_min > *relay_min) out.estimate = mempool_min;
  return out;
}

std::optional<MempoolPackage> BitcoinCoreChainView::mempool_package(const Txid& txid) const {
  std::lock_guard lock(mu_);
  auto entry = call("getmempoolentry", {tx::txid_hex(txid)});
  if (!entry || !entry->is_object()) return std::nullopt;
  const Json* fees = member(*entry, "fees");
  const auto fee = fees ? detail::btc_to_sats(member(*fees, "base")) : std::nullopt;
  const auto descendant = fees ? detail::btc_to_sats(member(*fees, "descendant")) : std::nullopt;
  const Json* vsize = member(*entry, "vsize");
  const Json* dsize = member(*entry, "descendantsize");
  const auto own = vsize ? detail::as_i64(*vsize) : std::nullopt;
  const auto all = dsize ? detail::as_i64(*dsize) : std::nullopt;
  // Missing fees, a non-positive vsize or a descendant size smaller than the entry's own size
  // yields no package at all.
  if (!fee || !descendant || !own || !all || *own <= 0 || *all < *own) return std::nullopt;
  MempoolPackage out{*fee, static_cast<uint64_t>(*own), *descendant, static_cast<uint64_t>(*all),
                     1};
  // Height and the incremental rate are optional extras; if they fail to read, the package is
  // still returned.
  if (const Json* height = member(*entry, "height")) out.entry_height = detail::as_u32(*height);
  if (auto pool = call("getmempoolinfo", {})) {
    const Json* incremental = member(*pool, "incrementalrelayfee");
    if (auto rate = btc_per_kvb_to_sat_vb(incremental)) {
      out.incremental_rate = *rate;
      // Getting here means the member converted, so it is a number. This keeps the exact sat/kvB
      // count, for example 1000 for 0.00001, next to the rounded-up rate.
      out.incremental_sat_per_kvb =
          static_cast<uint64_t>(std::llround(incremental->get<double>() * 100'000'000.0));
    }
  }
  return out;
}

Result<Txid> BitcoinCoreChainView::broadcast(std::span<const uint8_t> raw_tx) const {
  // Decoding locally first computes the txid from the bytes and keeps undecodable data away from
  // the node.
  auto decoded = tx::Transaction::decode(raw_tx);
  if (!decoded) return fail(Error::validation("broadcast: undecodable transaction"));
  const Txid txid = decoded->txid();
  const std::string hex = encoding::to_hex(raw_tx);

  std::lock_guard lock(mu_);
  // Whatever the node does with it, the mempool the pass read may be another one now.
  forget_pass();
  auto r = call("sendrawtransaction", {hex});
  // Success returns the locally computed txid, not the node's answer.
  if (r) return txid;
  // Transport failures become rpc errors carrying their display text; only node errors go through
  // the refusal mapping.
  if (!r.error().is_rpc()) return fail(Error::rpc("sendrawtransaction: " + r.error().display()));
  return map_send_error(txid, r.error().code, r.error().message);
}

Result<std::pair<Txid, Txid>> BitcoinCoreChainView::submit_package(
    std::span<const uint8_t> parent, std::span<const uint8_t> child) const {
  auto p = tx::Transaction::decode(parent);
  if (!p) return fail(Error::validation("package: undecodable parent"));
  auto c = tx::Transaction::decode(child);
  if (!c) return fail(Error::validation("package: undecodable child"));
  const std::pair<Txid, Txid> ids{p->txid(), c->txid()};
  Json package = Json::array({encoding::to_hex(parent), encoding::to_hex(child)});

  std::lock_guard lock(mu_);
  forget_pass();
  auto r = call("submitpackage", {std::move(package)});
  if (r) {
    const Json* msg = member(*r, "package_msg");
    // Any package_msg other than "success" falls through to the per-transaction check below.
    if (msg && msg->is_string() && msg->get_ref<const std::string&>() == "success") return ids;
    // The node took the child though it reports a failure of the package (the parent confirmed
    // meanwhile: "txn-already-known"): the child's own result, without an error, says it is in.
    if (const Json* results = member(*r, "tx-results"); results && results->is_object()) {
      // Compared in the node's display-order hex, which is the format the node writes txids in.
      const std::string child_hex = tx::txid_hex(ids.second);
      for (const Json& value : *results) {
        const Json* txid = member(value, "txid");
        if (txid && txid->is_string() && txid->get_ref<const std::string&>() == child_hex &&
            !member(value, "error"))
          return ids;
      }
    }
    return fail(map_package_result(*r));
  }
  const RpcClientError& e = r.error();
  if (!e.is_rpc()) return fail(Error::rpc("submitpackage: " + e.display()));
  // -32601 is the JSON-RPC "method not found" code.
  if (e.code == -32601)
    return fail(Error::unimplemented("submitpackage requires Bitcoin Core 26+"));
  // A node error is classified like a send refusal before it falls back to a generic rpc error.
  if (auto classified = classify_reject(ascii_lower(e.message)))
    return fail(std::move(*classified));
  return fail(Error::rpc("submitpackage: node error " + std::to_string(e.code) + ": " + e.message));
}

}  // namespace quorvane::chain
