// Spend resolution: the node's UTXO view says whether an output is gone, the node names a mempool
// spender ("gettxspendingprevout"; a node without that method has its mempool scanned), a scan
// of the blocks from the funding height (or from where an earlier scan stopped, see ScanMemory)
// finds the spender, and the spender is cached and checked against the node again on every later
// call. Many outputs read together (spend_statuses) share every request that one answer serves:
// a block header, a funding transaction, the mempool question, each block of the scan.
#include <algorithm>
#include <set>

#include "chain/bitcoin_core_view.h"
#include "chain/json_read.h"

namespace quorvane::chain {

using detail::as_i64;
using detail::hash_hex;
using detail::member;

namespace {

// The outputs an input list of the node's verbose form spends, as (txid hex, index).
template <class Fn>
void for_each_input(const Json& verbose_tx, Fn fn) {
  const Json* vin = member(verbose_tx, "vin");
  if (!vin || !vin->is_array()) return;
  for (const Json& in : *vin) {
    const Json* t = member(in, "txid");
    const Json* v = member(in, "vout");
    const auto idx = v ? as_i64(*v) : std::nullopt;
    if (!t || !t->is_string() || !idx || *idx < 0 || *idx > static_cast<int64_t>(UINT32_MAX))
      continue;
    if (!fn(t->get_ref<const std::string&>(), static_cast<uint32_t>(*idx))) return;
  }
}

// One read's answer within a spend reading, and whether the node answered it.
template <class T>
struct MemoRead {
  T value;
  bool answered = true;
};

// `read` once per key within one reading; `answered` goes false when the read it gives got no
// answer (the view's unanswered count grew during it).
template <class K, class T, class Fn>
const T& read_once(std::map<K, MemoRead<T>>& memo, const K& key, const uint64_t& unanswered,
                   bool& answered, Fn read) {
  auto it = memo.find(key);
  if (it == memo.end()) {
    const uint64_t before = unanswered;
    T value = read();
    it = memo.emplace(key, MemoRead<T>{std::move(value), unanswered == before}).first;
  }
  if (!it->second.answered) answered = false;
  return it->second.value;
}

// Whether a block a scan read at height `h` (a reply the view already checked to be the block
// asked) stands at another height, or does not follow the block the scan read before it (`prev`,
// when known): the chain changed between the reads, and the blocks read so far are no one chain.
bool breaks_scan(const BlockReply& block, uint64_t h, const std::optional<BlockHash>& prev) {
  return block.height != h || (prev && block.parent != prev);
}

constexpr const char* kChainMovedUnderScan =
    "getblock: the chain changed during a block scan (a reorganisation) — read again next pass";

bool spends_output(const tx::Transaction& t, const OutPoint& op) {
  return std::ranges::any_of(t.inputs, [&](const tx::TxIn& in) { return in.prevout == op; });
}

// The index of `t`'s input that spends `op` (0 when none does: the callers checked it does).
uint32_t input_spending(const tx::Transaction& t, const OutPoint& op) {
  const auto in =
      std::ranges::find_if(t.inputs, [&](const tx::TxIn& i) { return i.prevout == op; });
  return in == t.inputs.end() ? 0 : static_cast<uint32_t>(in - t.inputs.begin());
}

// A spend found in a block, as the cache and the scan memory keep it.
SpendEntry confirmed_entry(tx::Transaction t, const Txid& id, const OutPoint& op, Height at,
                           const BlockHash& block) {
  const uint32_t input = input_spending(t, op);
  return SpendEntry{std::move(t), SpendConfirmation{at, block}, id, input};
}
KeptSpend kept_of(const SpendEntry& e) {
  return KeptSpend{BlockRef{e.confirmation->height, e.confirmation->block_hash}, e.txid, e.input};
}

// A spender found in the mempool.
SpendEntry pooled_entry(tx::Transaction t, const Txid& id, const OutPoint& op) {
  const uint32_t input = input_spending(t, op);
  return SpendEntry{std::move(t), std::nullopt, id, input};
}

}  // namespace

bool vin_spends(const Json& verbose_tx, std::string_view txid_hex, uint32_t vout) {
  bool found = false;
  for_each_input(verbose_tx, [&](const std::string& txid, uint32_t v) {
    found = txid == txid_hex && v == vout;
    return !found;
  });
  return found;
}

struct BitcoinCoreChainView::ReadMemo {
  std::map<BlockHash, MemoRead<BlockIds>> blocks;
  std::map<Txid, MemoRead<FetchOutcome>> txs;
  std::map<uint64_t, MemoRead<std::optional<BlockHash>>> hashes;
};

std::map<OutPoint, std::pair<tx::Transaction, Txid>> BitcoinCoreChainView::mempool_spenders(
    std::span<const OutPoint> ops, bool& answered) const {
  std::map<OutPoint, std::pair<tx::Transaction, Txid>> found;
  if (ops.empty()) return found;
  const uint64_t before = state_.unanswered;
  const auto done = [&] {
    if (state_.unanswered != before) answered = false;
    return std::move(found);
  };
  if (!state_.lacks_spending_prevout) {
    // The node names the spenders itself: one request however full its mempool is and however
    // many outputs are asked about, and one more for each spender's bytes.
    Json asked = Json::array();
    for (const OutPoint& op : ops)
      asked.push_back(Json{{"txid", tx::txid_hex(op.txid)}, {"vout", op.vout}});
    auto named = call("gettxspendingprevout", {std::move(asked)});
    if (named) {
      if (!named->is_array() || named->size() != ops.size()) return done();
      std::map<Txid, std::optional<tx::Transaction>> fetched;
      for (size_t i = 0; i < ops.size(); ++i) {
        const Json* by = member((*named)[i], "spendingtxid");
        const auto id = by && by->is_string()
                            ? tx::txid_from_hex(by->get_ref<const std::string&>())
                            : std::nullopt;
        if (!id) continue;
        auto [spender, fresh] = fetched.try_emplace(*id);
        if (fresh) {
          auto raw = call("getrawtransaction", {tx::txid_hex(*id), 0});
          auto decoded = raw ? tx_from_hex(*raw) : std::nullopt;
          if (decoded && decoded->txid() == *id) spender->second = std::move(decoded);
        }
        // Only a transaction that really is the one named and really spends the output: the node
        // naming as the spender a transaction whose bytes spend something else contradicts itself.
        if (!spender->second) continue;
        if (!spends_output(*spender->second, ops[i])) {
          no_answer("gettxspendingprevout",
                    "it names " + tx::txid_hex(*id) + " as the spender of " +
                        tx::txid_hex(ops[i].txid) + ":" + std::to_string(ops[i].vout) +
                        ", whose bytes do not spend it");
          continue;
        }
        found.emplace(ops[i], std::make_pair(*spender->second, *id));
      }
      return done();
    }
    if (!named.error().is_rpc_code(-32601)) return done();
    // A node older than the method: the mempool is read one transaction at a time.
    state_.lacks_spending_prevout = true;
  }
  auto pool = call("getrawmempool", {});
  if (!pool || !pool->is_array()) return done();
  std::map<std::pair<std::string, uint32_t>, OutPoint> wanted;
  for (const OutPoint& op : ops) wanted.emplace(std::pair(tx::txid_hex(op.txid), op.vout), op);
  for (const Json& item : *pool) {
    if (found.size() == wanted.size()) break;
    if (!item.is_string()) continue;
    auto id = tx::txid_from_hex(item.get_ref<const std::string&>());
    if (!id) continue;
    auto r = call("getrawtransaction", {tx::txid_hex(*id), 1});
    if (!r) continue;
    // What the transaction spends is read from its bytes, and only bytes that give the id listed
    // are that transaction: the members the node wrote beside them ("vin") prove nothing.
    const Json* hex = member(*r, "hex");
    const auto decoded = hex ? tx_from_hex(*hex) : std::nullopt;
    if (!decoded || decoded->txid() != *id) continue;
    for (const tx::TxIn& in : decoded->inputs) {
      const auto w = wanted.find({tx::txid_hex(in.prevout.txid), in.prevout.vout});
      if (w != wanted.end() && !found.contains(w->second))
        found.emplace(w->second, std::make_pair(*decoded, *id));
    }
  }
  return done();
}

std::optional<SpendStatus> BitcoinCoreChainView::resolve_cached(const OutPoint& op,
                                                                ReadMemo& memo,
                                                                bool& answered) const {
  auto it = state_.spends.find(op);
  if (it == state_.spends.end()) return std::nullopt;
  if (it->second.confirmation) {
    const SpendConfirmation c = *it->second.confirmation;
    // The spend stands while the best chain holds its block at its height (or the node cannot say).
    bool shown = true;
    const auto& named = read_once(memo.hashes, uint64_t{c.height}, state_.unanswered, shown, [&] {
      bool ignored = true;
      return best_block_at(c.height, ignored);
    });
    if (!shown) answered = false;
    if (!shown || named == c.block_hash) return SpendStatus::confirmed(c.height);
    // The spender's block left the active chain: neither the cache nor the memory holds it now.
    if (scans_) scans_->forget_spend(op, kept_of(it->second));
    state_.spends.erase(it);
    return std::nullopt;
  }
  const Txid spender = it->second.txid;
  const FetchOutcome& t = read_once(memo.txs, spender, state_.unanswered, answered,
                                    [&] { return fetch_tx_verbose(spender); });
  if (t.kind == FetchOutcome::Kind::Failed) return SpendStatus::in_mempool();
  if (t.kind == FetchOutcome::Kind::Absent) {
    state_.spends.erase(it);  // replaced or dropped
    return std::nullopt;
  }
  const Json* bh = member(t.value, "blockhash");
  auto hash = bh ? parse_blockhash(*bh) : std::nullopt;
  if (!hash) return SpendStatus::in_mempool();
  // The spend is decided by that block: it is read, and it must hold the spender.
  const BlockIds& block = read_once(memo.blocks, *hash, state_.unanswered, answered,
                                    [&] { return block_ids(*hash); });
  const HeaderInfo hi = block.info;
  if (hi.status == HeaderStatus::Failed) return SpendStatus::in_mempool();
  if (hi.status == HeaderStatus::Active && !block.holds(spender)) {
    // The node names a block for the spender that does not hold it: its answers contradict.
    no_answer("getrawtransaction", "it names block " + hash_hex(*hash) + " for " +
                                       tx::txid_hex(spender) + ", which that block does not hold");
    answered = false;
    return SpendStatus::in_mempool();
  }
  if (hi.status == HeaderStatus::Active) {
    // The reads above made RPCs but cannot touch `spends`, so the iterator is still valid.
    it->second.confirmation = SpendConfirmation{hi.height, *hash};
    if (scans_) scans_->remember_spend(op, kept_of(it->second));
    return SpendStatus::confirmed(hi.height);
  }
  state_.spends.erase(it);
  return std::nullopt;
}

std::optional<SpendStatus> BitcoinCoreChainView::resolve_kept(const OutPoint& op, ReadMemo& memo,
                                                              bool& answered) const {
  if (!scans_) return std::nullopt;
  const auto kept = scans_->spent_in(op);
  if (!kept) return std::nullopt;
  const Height at = kept->block.height;
  bool shown = true;
  const auto& hash = read_once(memo.hashes, uint64_t{at}, state_.unanswered, shown, [&] {
    auto r = call("getblockhash", {at});
    return r ? parse_blockhash(*r) : std::nullopt;
  });
  if (!shown) {
    // Nothing is proven either way: the memory stays as it is.
    answered = false;
    return SpendStatus::unspent();
  }
  if (!hash || *hash != kept->block.hash) {
    // Its block is no longer at its height (a reorganisation, or a shorter chain): read again.
    scans_->forget_spend(op, *kept);
    return std::nullopt;
  }
  state_.spends[op] =
      SpendEntry{std::nullopt, SpendConfirmation{at, *hash}, kept->spender, kept->input};
  return SpendStatus::confirmed(at);
}

bool BitcoinCoreChainView::keep_unspent(const OutPoint& op, const TxOutReply& txout) const {
  if (!scans_ || !state_.tip_seen) return false;
  if (txout.confirmations < 1 || txout.best != state_.tip_seen->hash) return false;
  scans_->remember(op, *state_.tip_seen);
  return true;
}

SpendStatus BitcoinCoreChainView::contradicted(const OutPoint& op) const {
  // A reading the node left a request of unanswered contradicts nothing: it is no answer anyway.
  if (state_.unanswered != state_.reading_base) return SpendStatus::unspent();
  // What the memory kept of it may be what hid the spender: from the funding block again.
  if (scans_) scans_->forget(op);
  state_.chain_moved = true;
  state_.moved_why = "gettxout: the node says " + tx::txid_hex(op.txid) + ":" +
                     std::to_string(op.vout) +
                     " is spent, yet neither its mempool nor any block up to its tip holds a "
                     "spender — its answers contradict each other; read again";
  return SpendStatus::unspent();
}

const tx::Transaction* BitcoinCoreChainView::spender_tx(const OutPoint& op) const {
  auto it = state_.spends.find(op);
  if (it == state_.spends.end()) return nullptr;
  SpendEntry& e = it->second;
  if (e.tx) return &*e.tx;
  if (!e.confirmation) return nullptr;
  // Named by the memory: its bytes from its block, and only the transaction that really is the
  // one named and really spends the output at that input.
  auto raw =
      call("getrawtransaction", {tx::txid_hex(e.txid), 0, hash_hex(e.confirmation->block_hash)});
  auto decoded = raw ? tx_from_hex(*raw) : std::nullopt;
  if (!decoded || decoded->txid() != e.txid || e.input >= decoded->inputs.size() ||
      decoded->inputs[e.input].prevout != op)
    return nullptr;
  e.tx = std::move(*decoded);
  return &*e.tx;
}

template <class Read>
auto BitcoinCoreChainView::read_settled(Read read) const {
  constexpr int kReadings = 3;
  const uint64_t before = state_.unanswered;
  // Outside a pass the reading is one: what it read is kept only once all of it was answered, and
  // it asks the node each thing once, as a pass does.
  const bool alone = !state_.pass;
  if (alone) state_.pass.emplace();
  state_.in_reading = true;
  const auto settled = [&](auto answer) {
    if (!state_.pass_base) settle_scans(state_.unanswered == before);
    if (alone) state_.pass.reset();
    state_.in_reading = false;
    return answer;
  };
  for (int reading = 1;; ++reading) {
    state_.chain_moved = false;
    state_.moved_why.reset();
    state_.reading_base = state_.unanswered;
    state_.reading_tip.reset();
    auto answer = read();
    if (!state_.chain_moved) return settled(std::move(answer));
    state_.chain_moved = false;
    // Read again from the node: what this pass read so far may be what moved.
    forget_pass();
    if (reading == kReadings) {
      // It moved under every reading (or its answers went on contradicting each other): this
      // answer rests on no one chain and counts as none.
      ++state_.unanswered;
      state_.last_rpc_error = state_.moved_why.value_or(kChainMovedUnderScan);
      return settled(std::move(answer));
    }
  }
}

SpendStatus BitcoinCoreChainView::resolve_spend(const OutPoint& op) const {
  return read_settled([&] {
    // A. Re-check a cached spender against the node, then one the memory keeps.
    ReadMemo memo;
    bool answered = true;
    if (auto s = resolve_cached(op, memo, answered)) return *s;
    if (auto s = resolve_kept(op, memo, answered)) return *s;
    return resolve_uncached(op);
  });
}

SpendStatus BitcoinCoreChainView::resolve_uncached(const OutPoint& op) const {
  using FK = FetchOutcome::Kind;
  const auto mempool_spender = [&](const OutPoint& o) {
    bool answered = true;
    auto found = mempool_spenders(std::span(&o, 1), answered);
    auto it = found.find(o);
    return it == found.end() ? std::nullopt : std::optional(std::move(it->second));
  };
  // B.1 Unspent even counting the mempool (or the node cannot say): no known spender. Held in a
  // block at the tip the node last named: kept as clean up to there. The output the node names
  // must be this one: its transaction is read first when the view does not know it yet.
  const TxOutOutcome pooled = fetch_txout(op, true, true);
  if (pooled.kind != FK::Absent) {
    if (pooled.kind == FK::Value) keep_unspent(op, pooled.out);
    return SpendStatus::unspent();
  }
  // From here on the node has said the output is gone: a lookup that finds no spender anywhere
  // has met two answers that contradict each other, never an unspent output.

  // B.2 Confirmed but spent by a mempool transaction. (An answer about another output finds no
  // spender of this one here, and the scan below finds none either: no answer.)
  const TxOutOutcome confirmed_only = fetch_txout(op, false);
  if (confirmed_only.kind == FK::Failed) return SpendStatus::unspent();
  if (confirmed_only.kind == FK::Value) {
    if (auto found = mempool_spender(op)) {
      state_.spends[op] = pooled_entry(std::move(found->first), found->second, op);
      return SpendStatus::in_mempool();
    }
  }

  // B.3 Where is the funding itself?
  FundingConfirmation fc = funding_confirmation(op);
  switch (fc.kind) {
    case FundingConfirmation::Kind::NotFound:
    case FundingConfirmation::Kind::NodeFailure:
      return SpendStatus::unspent();
    case FundingConfirmation::Kind::Unconfirmed: {
      if (auto found = mempool_spender(op)) {
        state_.spends[op] = pooled_entry(std::move(found->first), found->second, op);
        return SpendStatus::in_mempool();
      }
      return contradicted(op);
    }
    case FundingConfirmation::Kind::InBlock:
      break;
  }

  // B.4 Block scan from the funding block (included) to the tip, or from the block after the
  // last one an earlier lookup read without finding the spender, while the node still has it.
  const Height from = fc.height;
  const uint64_t before_tip = state_.unanswered;
  // The tip this reading read already (checking the funding block's height), else read now.
  const Height to = state_.reading_tip ? *state_.reading_tip : tip();
  // A "no block" below a tip the node did not give contradicts nothing.
  const auto moved_if = [&](bool own_answer) {
    if (own_answer && state_.unanswered == before_tip) state_.chain_moved = true;
  };
  if (state_.unanswered != before_tip) return SpendStatus::unspent();
  if (from > to) return contradicted(op);  // funded above the tip it gives now
  uint64_t start = from;
  std::optional<BlockRef> clean;  // the highest block read without a spender
  if (scans_) {
    if (auto kept = scans_->clean_through(op); kept && kept->height >= from && kept->height <= to) {
      auto bh = call("getblockhash", {kept->height});
      auto hash = bh ? parse_blockhash(*bh) : std::nullopt;
      if (!hash) {
        // "No block at that height", at or below the tip it just gave: the chain moved.
        moved_if(!bh && is_own_answer("getblockhash", bh.error()));
        return SpendStatus::unspent();
      }
      if (*hash == kept->hash) {
        start = static_cast<uint64_t>(kept->height) + 1;
        clean = kept;
      } else {
        scans_->forget(op);  // a reorganisation took that block out: scan from the funding
      }
    }
  }
  // Progress the pass keeps once all of it was answered (see remember_scans).
  const auto keep_progress = [&] {
    if (scans_ && clean && clean->height >= start) scans_->remember(op, *clean);
  };
  // The hash of the block below the next one to read, once known: each block read must follow it,
  // so that a kept block found still in the chain later vouches for every block read below it.
  std::optional<BlockHash> prev = clean ? std::optional(clean->hash) : std::nullopt;
  for (uint64_t h = start; h <= to; ++h) {
    auto bh = call("getblockhash", {h});
    auto hash = bh ? parse_blockhash(*bh) : std::nullopt;
    if (!hash) {
      // No block at a height at or below the tip just read: the chain moved.
      moved_if(!bh && is_own_answer("getblockhash", bh.error()));
      keep_progress();
      return SpendStatus::unspent();
    }
    auto got = call("getblock", {hash_hex(*hash), 2});
    const auto block = got ? read_block(*got, 2) : std::nullopt;
    if (!block) {
      // The block just named is not found: the chain moved.
      moved_if(!got && is_own_answer("getblock", got.error()));
      keep_progress();
      return SpendStatus::unspent();
    }
    if (breaks_scan(*block, h, prev)) {
      // What was read up to here stays with the pass (a later lookup checks that block is still
      // in the chain); this answer rests on no one chain and counts as none.
      keep_progress();
      state_.chain_moved = true;
      return SpendStatus::unspent();
    }
    prev = *hash;
    const auto spender = std::ranges::find_if(
        block->txs, [&](const tx::Transaction& t) { return spends_output(t, op); });
    if (spender == block->txs.end()) {
      clean = BlockRef{static_cast<Height>(h), *hash};
      continue;
    }
    keep_progress();

    const size_t at_index = static_cast<size_t>(spender - block->txs.begin());
    Height at = static_cast<Height>(h);
    const SpendEntry& e = state_.spends[op] =
        confirmed_entry(*spender, block->ids[at_index], op, at, *hash);
    if (scans_) scans_->remember_spend(op, kept_of(e));
    return SpendStatus::confirmed(at);
  }
  // Gone from the UTXO set, in no block up to the tip: no answer.
  return contradicted(op);
}

SpendStatus BitcoinCoreChainView::spend_status(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  return resolve_spend(op);
}

std::vector<SpendReading> BitcoinCoreChainView::resolve_spends(
    std::span<const OutPoint> ops) const {
  struct Item {
    OutPoint op;
    std::optional<SpendStatus> status;  // once decided
    bool answered = true;
    // Where the funding of an undecided output stands: in a block of the active chain (its
    // funding read said so, or its scan memory still holds), or only in the mempool.
    bool in_block = false;
    bool mempool_only = false;
    uint64_t start = 0;             // in a block: the first block its scan must read
    std::optional<BlockRef> clean;  // the highest block known to hold no spender of it
    bool gone = false;              // the node's UTXO set says it is spent: a spender must be found
  };
  std::vector<Item> items;
  std::map<OutPoint, size_t> index;
  for (const OutPoint& op : ops)
    if (index.try_emplace(op, items.size()).second) items.emplace_back().op = op;
  const auto undecided = [&](auto&& fn) {
    for (Item& it : items)
      if (!it.status) fn(it);
  };
  ReadMemo memo;

  // A. Cached spenders, re-checked once per block or spender they share.
  for (Item& it : items)
    if (auto s = resolve_cached(it.op, memo, it.answered)) it.status = *s;

  // The tip, read once when something needs it; an output whose answer rests on a tip the node
  // did not give is unanswered.
  std::optional<Height> tip_read;
  bool tip_answered = true;
  const auto tip_for = [&](Item& it) -> uint64_t {
    if (!tip_read) {
      const uint64_t before = state_.unanswered;
      tip_read = state_.reading_tip ? *state_.reading_tip : tip();
      tip_answered = state_.unanswered == before;
    }
    if (!tip_answered) it.answered = false;
    return *tip_read;
  };
  const auto hash_at = [&](uint64_t height, bool& answered) -> const std::optional<BlockHash>& {
    return read_once(memo.hashes, height, state_.unanswered, answered, [&] {
      auto r = call("getblockhash", {height});
      return r ? parse_blockhash(*r) : std::nullopt;
    });
  };

  // B.1 What earlier lookups read: a kept spender whose block is still at its height spends the
  // output there; a kept clean block still at its height means the funding is in the chain below
  // it and no block up to it holds a spender.
  if (scans_) {
    undecided([&](Item& it) {
      if (auto s = resolve_kept(it.op, memo, it.answered)) it.status = *s;
    });
    undecided([&](Item& it) {
      const auto kept = scans_->clean_through(it.op);
      if (!kept || kept->height > tip_for(it)) return;
      const uint64_t before = state_.unanswered;
      const auto& hash = hash_at(kept->height, it.answered);
      if (!hash) {
        // Answered, it says "no block at that height", at or below the tip it just gave.
        if (state_.unanswered == before && it.answered) {
          state_.chain_moved = true;
          it.answered = false;
        }
        it.status = SpendStatus::unspent();
      } else if (*hash != kept->hash) {
        scans_->forget(it.op);  // a reorganisation took that block out: from the funding again
      } else {
        it.in_block = true;
        it.start = uint64_t{kept->height} + 1;
        it.clean = kept;
      }
    });
  }

  // B.2 The others: each funding transaction's confirmation once, for all its outputs (the one of
  // the lowest index is asked; an index the transaction does not have is not found).
  std::map<Txid, std::vector<Item*>> by_tx;
  undecided([&](Item& it) {
    if (!it.in_block) by_tx[it.op.txid].push_back(&it);
  });
  for (auto& [txid, group] : by_tx) {
    const Item* lowest = *std::ranges::min_element(group, {}, [](const Item* i) {
      return i->op.vout;
    });
    const uint64_t before = state_.unanswered;
    const FundingConfirmation fc = funding_confirmation(lowest->op);
    const bool fc_answered = state_.unanswered == before;
    const auto known = state_.fundings.find(txid);
    for (Item* it : group) {
      if (!fc_answered) it->answered = false;
      auto kind = fc.kind;
      if (known != state_.fundings.end() && it->op.vout >= known->second.tx.outputs.size())
        kind = FundingConfirmation::Kind::NotFound;
      switch (kind) {
        case FundingConfirmation::Kind::NotFound:
        case FundingConfirmation::Kind::NodeFailure:
          it->status = SpendStatus::unspent();
          break;
        case FundingConfirmation::Kind::Unconfirmed:
          it->mempool_only = true;
          break;
        case FundingConfirmation::Kind::InBlock:
          it->in_block = true;
          it->start = fc.height;
          break;
      }
    }
  }

  // B.3 The block scan reads two requests a block, from the lowest start to the tip; an output
  // whose scan would start below some height can be asked "gettxout" instead, one request that
  // (when it shows the output unspent) reaches the tip at once, and one more for each transaction
  // the view must read first to check the answers name the outputs asked. The cheaper split.
  std::vector<std::pair<uint64_t, Txid>> starts;
  uint64_t to = 0;
  undecided([&](Item& it) {
    if (!it.in_block) return;
    to = tip_for(it);
    if (it.start <= to) starts.emplace_back(it.start, it.op.txid);
  });
  std::ranges::sort(starts);
  const auto unknown_tx = [&](const Txid& t) {
    return !state_.fundings.contains(t) && !state_.outputs.contains(t);
  };
  std::set<Txid> to_read;  // the unknown transactions of the outputs asked so far
  for (const auto& [at, txid] : starts)
    if (unknown_tx(txid)) to_read.insert(txid);
  uint64_t asked_below = to + 1;  // outputs starting below this are asked
  uint64_t least = starts.size() + to_read.size();
  to_read.clear();
  for (size_t i = 0; i < starts.size(); ++i) {
    if (i == 0 || starts[i].first != starts[i - 1].first) {
      // On a tie the scan: it proves each block it reads and needs no transaction read first.
      const uint64_t cost = 2 * (to + 1 - starts[i].first) + i + to_read.size();
      if (cost <= least) {
        least = cost;
        asked_below = starts[i].first;
      }
    }
    if (unknown_tx(starts[i].second)) to_read.insert(starts[i].second);
  }
  undecided([&](Item& it) {
    if (!it.in_block || it.start >= asked_below) return;
    const uint64_t before = state_.unanswered;
    const TxOutOutcome out = fetch_txout(it.op, true, true);
    if (state_.unanswered != before) it.answered = false;
    // Gone from the UTXO set counting the mempool: the mempool question and the scan find where,
    // and one of them must.
    if (out.kind == FetchOutcome::Kind::Absent) {
      it.gone = true;
      return;
    }
    it.status = SpendStatus::unspent();
    if (out.kind == FetchOutcome::Kind::Failed || !scans_) return;
    // In the node's UTXO set at its best block: no block up to that one spends it. Kept when that
    // block is the tip read above (its height known).
    if (out.out.confirmations < 1 || keep_unspent(it.op, out.out)) return;
    bool ignored = true;
    if (const auto& at_tip = hash_at(to, ignored); at_tip && *at_tip == out.out.best)
      scans_->remember(it.op, BlockRef{static_cast<Height>(to), out.out.best});
  });

  // B.4 Every mempool spender in one question.
  std::vector<OutPoint> in_pool;
  undecided([&](Item& it) {
    if (it.in_block || it.mempool_only) in_pool.push_back(it.op);
  });
  bool pool_answered = true;
  auto spenders = mempool_spenders(in_pool, pool_answered);
  undecided([&](Item& it) {
    if (!it.in_block && !it.mempool_only) return;
    if (!pool_answered) it.answered = false;
    if (auto f = spenders.find(it.op); f != spenders.end()) {
      state_.spends[it.op] = pooled_entry(f->second.first, f->second.second, it.op);
      it.status = SpendStatus::in_mempool();
    } else if (it.mempool_only) {
      it.status = SpendStatus::unspent();
    }
  });

  // B.5 One block scan for the rest, each block read once for all of them: an output is looked
  // for from its own start on, and its progress kept as a lone lookup keeps it.
  std::vector<Item*> scanning;
  undecided([&](Item& it) { scanning.push_back(&it); });
  const auto keep_progress = [&](Item& it) {
    if (scans_ && it.clean && it.clean->height >= it.start) scans_->remember(it.op, *it.clean);
  };
  std::map<OutPoint, Item*> wanted;
  uint64_t from = to + 1;
  for (Item* it : scanning) {
    wanted.emplace(it->op, it);
    from = std::min(from, it->start);
  }
  const auto left = [&] {
    return std::ranges::any_of(scanning, [](const Item* it) { return !it->status; });
  };
  // The hash of the block below the next one to read, once known (a kept block checked above,
  // then each block read): each block read must follow it.
  std::optional<BlockHash> prev;
  if (from > 0)
    if (auto below = memo.hashes.find(from - 1); below != memo.hashes.end() &&
                                                 below->second.answered)
      prev = below->second.value;
  for (uint64_t h = from; h <= to && left(); ++h) {
    const uint64_t before = state_.unanswered;
    bool hash_answered = true;
    const std::optional<BlockHash> hash = hash_at(h, hash_answered);
    RpcResult<Json> got = hash ? call("getblock", {hash_hex(*hash), 2}) : RpcResult<Json>();
    const auto block = hash && got ? read_block(*got, 2) : std::nullopt;
    // Every request answered (the tip too) and yet no block: the node said "no block at that
    // height" (at or below the tip it just gave) or "no such block" of one it just named. Like a
    // block that does not follow the one read before it, the chain moved under the scan.
    const bool answered_all = hash_answered && state_.unanswered == before && tip_answered;
    const bool moved = block ? breaks_scan(*block, h, prev) : answered_all;
    if (moved) state_.chain_moved = true;
    if (!block || moved) {
      // The scan breaks off here: what it read stays with the pass (a later lookup checks its
      // last block is still in the chain), nothing beyond is known.
      const bool answered = answered_all && !moved;
      for (Item* it : scanning) {
        if (it->status) continue;
        if (!answered) it->answered = false;
        keep_progress(*it);
        it->status = SpendStatus::unspent();
      }
      break;
    }
    prev = *hash;
    // Each output's first spender in block order (the index of the transaction).
    std::map<Item*, size_t> spent_here;
    for (size_t i = 0; i < block->txs.size(); ++i) {
      for (const tx::TxIn& in : block->txs[i].inputs) {
        const auto w = wanted.find(in.prevout);
        if (w != wanted.end() && !w->second->status && w->second->start <= h)
          spent_here.try_emplace(w->second, i);
      }
    }
    for (Item* it : scanning) {
      if (it->status || it->start > h) continue;
      const auto s = spent_here.find(it);
      if (s == spent_here.end()) {
        it->clean = BlockRef{static_cast<Height>(h), *hash};
        continue;
      }
      keep_progress(*it);
      const Height at = static_cast<Height>(h);
      const SpendEntry& e = state_.spends[it->op] =
          confirmed_entry(block->txs[s->second], block->ids[s->second], it->op, at, *hash);
      if (scans_) scans_->remember_spend(it->op, kept_of(e));
      it->status = SpendStatus::confirmed(at);
    }
  }
  for (Item* it : scanning) {
    if (it->status) continue;
    it->status = SpendStatus::unspent();
    if (it->gone && it->answered) {
      // Gone from the UTXO set, yet in no block up to the tip and not in the mempool: no answer.
      contradicted(it->op);
      it->answered = false;
      continue;
    }
    keep_progress(*it);
  }

  std::vector<SpendReading> out;
  out.reserve(ops.size());
  for (const OutPoint& op : ops) {
    const Item& it = items[index.at(op)];
    // A reading the chain moved under proves nothing of any output it read.
    out.push_back({it.status.value_or(SpendStatus::unspent()), it.answered && !state_.chain_moved});
  }
  return out;
}

std::vector<SpendReading> BitcoinCoreChainView::spend_statuses(
    std::span<const OutPoint> ops) const {
  std::lock_guard lock(mu_);
  return read_settled([&] { return resolve_spends(ops); });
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
  const tx::Transaction* spender = spender_tx(op);
  if (!spender) return std::nullopt;
  const auto& inputs = spender->inputs;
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
  const tx::Transaction* spender = spender_tx(op);
  if (!spender) return std::nullopt;
  return spender->encode();
}

}  // namespace quorvane::chain
