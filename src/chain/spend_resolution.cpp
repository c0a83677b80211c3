// Spend resolution: the node's UTXO view says whether an output is gone, the node names a mempool
// spender ("gettxspendingprevout"; a node without that method has its mempool scanned), a scan
// of the blocks from the funding height (or from where an earlier scan stopped, see ScanMemory)
// finds the spender, and the spender is cached and checked against the node again on every later
// call.
#include <algorithm>

#include "chain/bitcoin_core_view.h"
#include "chain/json_read.h"

namespace quorvane::chain {

using detail::as_i64;
using detail::hash_hex;
using detail::member;

bool vin_spends(const Json& verbose_tx, std::string_view txid_hex, uint32_t vout) {
  const Json* vin = member(verbose_tx, "vin");
  if (!vin || !vin->is_array()) return false;
  for (const Json& in : *vin) {
    const Json* t = member(in, "txid");
    const Json* v = member(in, "vout");
    if (!t || !t->is_string() || !v) continue;
    auto idx = as_i64(*v);
    if (t->get_ref<const std::string&>() == txid_hex && idx && *idx >= 0 &&
        static_cast<uint64_t>(*idx) == vout) {
      return true;
    }
  }
  return false;
}

std::optional<std::pair<tx::Transaction, Txid>> BitcoinCoreChainView::scan_mempool_for_spend(
    const OutPoint& op) const {
  const std::string want = tx::txid_hex(op.txid);
  if (!state_.lacks_spending_prevout) {
    // The node names the spender itself: one request however full its mempool is, and one more
    // for the spender's bytes.
    auto named = call("gettxspendingprevout",
                      {Json::array({Json{{"txid", want}, {"vout", op.vout}}})});
    if (named) {
      const Json* entry = named->is_array() && named->size() == 1 ? &(*named)[0] : nullptr;
      const Json* by = entry ? member(*entry, "spendingtxid") : nullptr;
      const auto id = by && by->is_string() ? tx::txid_from_hex(by->get_ref<const std::string&>())
                                            : std::nullopt;
      if (!id) return std::nullopt;
      auto raw = call("getrawtransaction", {tx::txid_hex(*id), 0});
      auto decoded = raw ? tx_from_hex(*raw) : std::nullopt;
      // Only a transaction that really is the one named and really spends the output.
      if (!decoded || decoded->txid() != *id ||
          std::ranges::none_of(decoded->inputs,
                               [&](const tx::TxIn& in) { return in.prevout == op; }))
        return std::nullopt;
      return std::make_pair(std::move(*decoded), *id);
    }
    if (!named.error().is_rpc_code(-32601)) return std::nullopt;
    // A node older than the method: the mempool is read one transaction at a time.
    state_.lacks_spending_prevout = true;
  }
  auto pool = call("getrawmempool", {});
  if (!pool || !pool->is_array()) return std::nullopt;
  for (const Json& item : *pool) {
    if (!item.is_string()) continue;
    auto id = tx::txid_from_hex(item.get_ref<const std::string&>());
    if (!id) continue;
    auto r = call("getrawtransaction", {tx::txid_hex(*id), 1});
    if (!r || !vin_spends(*r, want, op.vout)) continue;
    const Json* hex = member(*r, "hex");
    if (!hex) continue;
    if (auto decoded = tx_from_hex(*hex)) return std::make_pair(std::move(*decoded), *id);
  }
  return std::nullopt;
}

SpendStatus BitcoinCoreChainView::resolve_spend(const OutPoint& op) const {
  // A. Re-check a cached spender against the node.
  if (auto it = state_.spends.find(op); it != state_.spends.end()) {
    if (it->second.confirmation) {
      SpendConfirmation c = *it->second.confirmation;
      HeaderStatus s = header_info(c.block_hash).status;
      if (s == HeaderStatus::Active || s == HeaderStatus::Failed)
        return SpendStatus::confirmed(c.height);
      state_.spends.erase(it);  // the spender's block left the active chain
    } else {
      FetchOutcome t = fetch_tx_verbose(it->second.txid);
      if (t.kind == FetchOutcome::Kind::Failed) return SpendStatus::in_mempool();
      if (t.kind == FetchOutcome::Kind::Absent) {
        state_.spends.erase(it);  // replaced or dropped
      } else {
        const Json* bh = member(t.value, "blockhash");
        auto hash = bh ? parse_blockhash(*bh) : std::nullopt;
        if (!hash) return SpendStatus::in_mempool();
        HeaderInfo hi = header_info(*hash);
        if (hi.status == HeaderStatus::Failed) return SpendStatus::in_mempool();
        if (hi.status == HeaderStatus::Active) {
          // header_info made RPCs but cannot touch `spends`, so the iterator is still valid.
          it->second.confirmation = SpendConfirmation{hi.height, *hash};
          return SpendStatus::confirmed(hi.height);
        }
        state_.spends.erase(it);
      }
    }
  }
  return resolve_uncached(op);
}

SpendStatus BitcoinCoreChainView::resolve_uncached(const OutPoint& op) const {
  using FK = FetchOutcome::Kind;
  // B.1 Unspent even counting the mempool (or the node cannot say): no known spender.
  if (fetch_txout(op, true).kind != FK::Absent) return SpendStatus::unspent();

  // B.2 Confirmed but spent by a mempool transaction.
  FetchOutcome confirmed_only = fetch_txout(op, false);
  if (confirmed_only.kind == FK::Failed) return SpendStatus::unspent();
  if (confirmed_only.kind == FK::Value) {
    if (auto found = scan_mempool_for_spend(op)) {
      state_.spends[op] = SpendEntry{std::move(found->first), std::nullopt, found->second};
      return SpendStatus::in_mempool();
    }
  }

  // B.3 Where is the funding itself?
  FundingConfirmation fc = funding_confirmation(op);
  switch (fc.kind) {
    case FundingConfirmation::Kind::NotFound:
    case FundingConfirmation::Kind::NodeFailure:
      return SpendStatus::unspent();
    case FundingConfirmation::Kind::Unconfirmed:
      if (auto found = scan_mempool_for_spend(op)) {
        state_.spends[op] = SpendEntry{std::move(found->first), std::nullopt, found->second};
        return SpendStatus::in_mempool();
      }
      return SpendStatus::unspent();
    case FundingConfirmation::Kind::InBlock:
      break;
  }

  // B.4 Block scan from the funding block (included) to the tip, or from the block after the
  // last one an earlier lookup read without finding the spender, while the node still has it.
  const Height from = fc.height;
  const Height to = tip();
  if (from > to) return SpendStatus::unspent();
  uint64_t start = from;
  std::optional<BlockRef> clean;  // the highest block read without a spender
  if (scans_) {
    if (auto kept = scans_->clean_through(op); kept && kept->height >= from && kept->height <= to) {
      auto bh = call("getblockhash", {kept->height});
      auto hash = bh ? parse_blockhash(*bh) : std::nullopt;
      if (!hash) return SpendStatus::unspent();
      if (*hash == kept->hash) {
        start = static_cast<uint64_t>(kept->height) + 1;
        clean = kept;
      } else {
        scans_->forget(op);  // a reorganisation took that block out: scan from the funding
      }
    }
  }
  const auto keep_progress = [&] {
    if (scans_ && clean && clean->height >= start) scans_->remember(op, *clean);
  };
  const std::string want = tx::txid_hex(op.txid);
  for (uint64_t h = start; h <= to; ++h) {
    auto bh = call("getblockhash", {h});
    auto hash = bh ? parse_blockhash(*bh) : std::nullopt;
    if (!hash) {
      keep_progress();
      return SpendStatus::unspent();
    }
    auto block = call("getblock", {hash_hex(*hash), 2});
    const Json* txs = block && !block->is_null() ? member(*block, "tx") : nullptr;
    if (!txs || !txs->is_array()) {
      keep_progress();
      return SpendStatus::unspent();
    }
    auto spender = std::find_if(txs->begin(), txs->end(),
                                [&](const Json& t) { return vin_spends(t, want, op.vout); });
    if (spender == txs->end()) {
      clean = BlockRef{static_cast<Height>(h), *hash};
      continue;
    }
    keep_progress();

    const Json* id_json = member(*spender, "txid");
    auto id = (id_json && id_json->is_string())
                  ? tx::txid_from_hex(id_json->get_ref<const std::string&>())
                  : std::nullopt;
    if (!id) return SpendStatus::unspent();
    std::optional<tx::Transaction> decoded;
    if (const Json* hex = member(*spender, "hex")) decoded = tx_from_hex(*hex);
    if (!decoded) {
      auto raw = call("getrawtransaction", {tx::txid_hex(*id), 0, hash_hex(*hash)});
      if (raw) decoded = tx_from_hex(*raw);
    }
    if (!decoded) return SpendStatus::unspent();
    Height at = static_cast<Height>(h);
    state_.spends[op] = SpendEntry{std::move(*decoded), SpendConfirmation{at, *hash}, *id};
    return SpendStatus::confirmed(at);
  }
  keep_progress();
  return SpendStatus::unspent();
}

SpendStatus BitcoinCoreChainView::spend_status(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  return resolve_spend(op);
}

std::optional<Txid> BitcoinCoreChainView::spend_txid(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  if (resolve_spend(op).tag == SpendStatus::Tag::Unspent) return std::nullopt;
  auto it = state_.spends.find(op);
  if (it == state_.spends.end()) return std::nullopt;
  return it->second.txid;
}

std::optional<BlockRef> BitcoinCoreChainView::spend_block(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  const SpendStatus s = resolve_spend(op);
  if (s.tag != SpendStatus::Tag::Confirmed) return std::nullopt;
  auto it = state_.spends.find(op);
  if (it == state_.spends.end() || !it->second.confirmation) return std::nullopt;
  return BlockRef{it->second.confirmation->height, it->second.confirmation->block_hash};
}

std::optional<std::array<uint8_t, 64>> BitcoinCoreChainView::spending_witness_sig(
    const OutPoint& op) const {
  std::lock_guard lock(mu_);
  if (resolve_spend(op).tag == SpendStatus::Tag::Unspent) return std::nullopt;
  auto it = state_.spends.find(op);
  if (it == state_.spends.end()) return std::nullopt;
  const auto& inputs = it->second.tx.inputs;
  auto in = std::find_if(inputs.begin(), inputs.end(),
                         [&](const tx::TxIn& i) { return i.prevout == op; });
  if (in == inputs.end() || in->witness.empty() || in->witness.front().size() < 64) {
    return std::nullopt;
  }
  std::array<uint8_t, 64> sig;
  std::copy_n(in->witness.front().begin(), 64, sig.begin());
  return sig;
}

std::optional<std::vector<uint8_t>> BitcoinCoreChainView::spending_tx(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  if (resolve_spend(op).tag == SpendStatus::Tag::Unspent) return std::nullopt;
  auto it = state_.spends.find(op);
  if (it == state_.spends.end()) return std::nullopt;
  return it->second.tx.encode();
}

}  // namespace quorvane::chain
