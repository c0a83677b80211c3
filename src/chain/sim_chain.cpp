/*
 * Simulates a blockchain and mempool in memory, with all state in one Inner guarded by a single
 * mutex. Inner keeps confirmed outputs with their heights and amounts, outputs taken off the
 * chain, one spend record per spent outpoint (in the mempool or confirmed), and transaction bodies
 * by txid. broadcast and submit_package decode each transaction exactly, then resolve its inputs,
 * derive its fee, apply replacement rules, relay policy and the congestion floor, and finally
 * insert it. mine confirms every mempool spend at a new tip and funds the spenders' outputs, while
 * rewind_to undoes confirmations above a height and starts a new block-hash branch. submit_package
 * works on a copy of Inner, so a refused package leaves the shared state unchanged.
 */
#include "chain/sim_chain.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "crypto/hash.h"
#include "encoding/bytes.h"
#include "saturating.h"
#include "tx/transaction.h"

namespace quorvane::chain::sim_chain {

namespace {

// No transaction can carry more outputs than fit in a block's weight (36 weight units each).
constexpr uint32_t kMaxOutputIndex = 4'000'000 / 36;

// Sequence fields are read as BIP-68 describes. Bit 31 set disables the relative lock, bit 22
// marks a time-based lock, and the low 16 bits hold the lock in blocks.
constexpr uint32_t kSequenceLockDisabled = 1u << 31;
constexpr uint32_t kSequenceTimeBased = 1u << 22;
constexpr uint32_t kSequenceLockMask = 0xffff;

// A confirmed output: the height it was confirmed at and its value, which is UNKNOWN_AMOUNT when
// it was funded with `fund`.
struct FundingEntry {
  Height height = 0;
  Amount amount = 0;
};

// One record per spent outpoint. spender_fee is the absolute fee a later conflicting transaction
// must strictly exceed to replace this spender.
struct SpendRecord {
  std::optional<Height> confirmed_height;  // absent while the spend is in the mempool
  Txid spender_txid{};
  Amount spender_fee = 0;
};

// input_total is the saturating sum of input values. contexts holds one policy context per input,
// in input order, for policy::check_tx.
struct Resolved {
  uint64_t input_total = 0;
  std::vector<policy::InputContext> contexts;
};

// replace lists each distinct mempool spender the new transaction would evict, with no duplicates
// even when one spender conflicts on several inputs.
struct Conflicts {
  bool already_known = false;
  std::vector<Txid> replace;
};

// Decodes a consensus-encoded transaction; anything but an exact round trip (leftover bytes,
// non-canonical encodings) counts as undecodable.
std::optional<tx::Transaction> decode_exact(std::span<const uint8_t> raw) {
  // The decoded transaction is re-encoded and compared byte for byte, so only the canonical
  // encoding of a transaction is accepted.
  auto decoded = tx::Transaction::decode(raw);
  if (!decoded) return std::nullopt;
  const auto again = decoded->encode();
  if (again.size() != raw.size() || !std::equal(again.begin(), again.end(), raw.begin())) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace

// BelowMinRelayFee is the only kind reported as a deadline error; every other kind is a validation
// error. The return after the switch handles a kind value outside the listed enumerators.
Error violation_error(const policy::PolicyViolation& v) {
  using K = policy::PolicyViolation::Kind;
  switch (v.kind) {
    case K::Dust:
      return Error::validation("policy: dust output");
    case K::BelowMinRelayFee:
      return Error::deadline("policy: min relay fee not met");
    case K::NonStandardScript:
      return Error::validation("policy: non-standard scriptPubKey");
    case K::NonStandardVersion:
      return Error::validation("policy: non-standard tx version");
    case K::TrucTooLarge:
      return Error::validation("policy: TRUC tx too large");
    case K::TrucChildTooLarge:
      return Error::validation("policy: TRUC child too large");
    case K::TrucMix:
      return Error::validation("policy: v3/non-v3 unconfirmed spend mix");
    case K::TrucTopology:
      return Error::validation("policy: TRUC 1-parent-1-child violated");
    case K::EphemeralDust:
      return Error::validation("policy: ephemeral-dust conditions violated");
    case K::PackageShape:
      return Error::validation("policy: package shape invalid");
  }
  return Error::validation("policy: package shape invalid");
}

struct Inner {
  // Confirmed outputs; only these can be spent as confirmed inputs, and only these count as funded
  // for funding_height, funding_amount and funding_spk.
  std::map<OutPoint, FundingEntry> fundings;
  // Outputs taken off the chain by rewind_to or unconfirm_funding, keyed to their amount until
  // mine or reconfirm_funding_at confirms them again. resolve_inputs does not accept them.
  std::map<OutPoint, Amount> unconfirmed_fundings;
  std::map<OutPoint, SpendRecord> spends;
  // Holds mempool transactions, mined ones and synthetic funding transactions alike. Mining does
  // not remove a body; whether it is in the mempool is derived from spends.
  std::map<Txid, tx::Transaction> txs;
  // The minimum absolute fee in sats, not a feerate.
  Amount congestion_floor = 0;
  Height tip = 0;
  // Block hashes: every rewind starts a new branch above the height it rewound to, so the blocks
  // there get new hashes while those below keep theirs. Key: the first height of a branch.
  std::map<Height, uint64_t> branches;
  // Only ever incremented, so no branch number is reused after repeated rewinds.
  uint64_t branch_count = 0;

  BlockHash block_hash(Height h) const {
    uint64_t branch = 0;
    // upper_bound finds the first branch starting above h, and the entry before it is the branch
    // containing h. Example: with branches {6:1}, h=5 finds the first entry, so branch 0 is used,
    // while h=7 gives branch 1.
    if (auto it = branches.upper_bound(h); it != branches.begin()) branch = std::prev(it)->second;
    encoding::Writer w;
    constexpr std::string_view kTag = "quorvane-sim-block";
    // The hash depends only on the tag, the height and the branch number, so it stays the same
    // until a rewind reaches below that height.
    w.bytes(std::span(reinterpret_cast<const uint8_t*>(kTag.data()), kTag.size()));
    w.u32le(h);
    w.u64le(branch);
    return crypto::sha256(w.take());
  }

  // A transaction is in the mempool while an unconfirmed spend record names it.
  bool in_mempool(const Txid& t) const {
    // A linear scan over every spend record, so its cost grows with the number of spends,
    // confirmed ones included.
    return std::any_of(spends.begin(), spends.end(), [&](const auto& kv) {
      return !kv.second.confirmed_height && kv.second.spender_txid == t;
    });
  }

  const SpendRecord* unconfirmed_spend(const OutPoint& op) const {
    auto it = spends.find(op);
    // A confirmed spend yields null. The returned pointer stays valid only until spends is
    // changed.
    if (it == spends.end() || it->second.confirmed_height) return nullptr;
    return &it->second;
  }

  Result<Resolved> resolve_inputs(const tx::Transaction& T, const Txid& t) const {
    // One transaction spending one output twice would count its value twice.
    std::set<OutPoint> seen;
    // Duplicates are rejected before any lookup, so no input has been resolved when this error
    // comes back.
    for (const auto& in : T.inputs) {
      if (!seen.insert(in.prevout).second) {
        return fail(Error::validation("broadcast: duplicate input"));
      }
    }

    Resolved r;
    r.contexts.reserve(T.inputs.size());
    for (const auto& in : T.inputs) {
      policy::InputContext ctx;
      uint64_t value = 0;
      Height depth = 0;
      // Confirmed fundings are tried first, then an output of a transaction still in the mempool.
      // Anything else, including entries of unconfirmed_fundings, is refused as unfunded.
      if (auto f = fundings.find(in.prevout); f != fundings.end()) {
        value = f->second.amount;
        // depth is the tip minus the funding height, or 0 when the output was funded at or above
        // the tip. Example: tip 100 with funding at 90 gives depth 10, which meets a lock of 10.
        depth = tip > f->second.height ? tip - f->second.height : 0;
      } else if (auto p = txs.find(in.prevout.txid); p != txs.end() && in_mempool(p->first)) {
        const tx::Transaction& parent = p->second;
        if (in.prevout.vout >= parent.outputs.size()) {
          return fail(Error::validation("broadcast: input references a missing output"));
        }
        value = parent.outputs[in.prevout.vout].value;
        ctx.parent_unconfirmed = true;
        ctx.parent_v3 = parent.version == 3;
        // Whether the parent already has a mempool child other than T that T would not evict. The
        // policy uses this for the one-parent-one-child rule.
        ctx.parent_has_other_child = has_other_child(p->first, parent, T, t);
      } else {
        return fail(Error::validation("broadcast: input spends an unfunded output"));
      }
      // value can be UNKNOWN_AMOUNT; the saturating add pins the total at the maximum instead of
      // wrapping.
      r.input_total = sat_add(r.input_total, value);

      // BIP-68 height locks, whatever the transaction's version.
      if ((in.sequence & kSequenceLockDisabled) == 0) {
        if (in.sequence & kSequenceTimeBased) {
          return fail(Error::validation("broadcast: time-based locks unsupported in sim"));
        }
        const Height lock = in.sequence & kSequenceLockMask;
        // An unconfirmed parent has no depth, so any enabled lock fails on it, even a lock of 0.
        // Example: sequence 0x0000000a at depth 9 is refused, and at depth 10 it passes.
        if (ctx.parent_unconfirmed || depth < lock) {
          return fail(Error::deadline("broadcast: relative timelock not matured"));
        }
      }
      r.contexts.push_back(ctx);
    }
    return r;
  }

  // Whether `parent` already has an unconfirmed child other than t that T would not replace.
  bool has_other_child(const Txid& parent_id, const tx::Transaction& parent,
                       const tx::Transaction& T, const Txid& t) const {
    for (uint32_t k = 0; k < parent.outputs.size(); ++k) {
      // Walks every output of the parent and looks only at spenders still in the mempool. T itself
      // is skipped, since it may be re-examined.
      const SpendRecord* rec = unconfirmed_spend(OutPoint{parent_id, k});
      if (!rec || rec->spender_txid == t) continue;
      const Txid& s = rec->spender_txid;
      // Spender s counts as replaced when one of T's own inputs is currently spent by s, because
      // inserting T will evict s together with its descendants.
      const bool replaced = std::any_of(T.inputs.begin(), T.inputs.end(), [&](const auto& in) {
        const SpendRecord* mine = unconfirmed_spend(in.prevout);
        return mine && mine->spender_txid == s;
      });
      if (!replaced) return true;
    }
    return false;
  }

  // Input total minus output total. A transaction paying out more than it spends would create
  // coins; it is refused rather than taken as paying no fee.
  static Result<uint64_t> fee_of(const tx::Transaction& T, uint64_t input_total) {
    uint64_t out_total = 0;
    // Example: inputs totalling 10000 and outputs totalling 9800 give a fee of 200. Saturation
    // keeps an overflowing output total above the inputs, so it is refused.
    for (const auto& o : T.outputs) out_total = sat_add(out_total, o.value);
    if (out_total > input_total) return fail(Error::validation("broadcast: outputs exceed inputs"));
    return input_total - out_total;
  }

  Result<Conflicts> check_conflicts(const tx::Transaction& T, const Txid& t, uint64_t fee) const {
    Conflicts c;
    // A held txid short-circuits every other check, so conflicts are not examined for a
    // transaction the chain already has.
    if (txs.contains(t)) {
      c.already_known = true;
      return c;
    }
    for (const auto& in : T.inputs) {
      auto it = spends.find(in.prevout);
      if (it == spends.end()) continue;
      const SpendRecord& rec = it->second;
      if (rec.confirmed_height) {
        return fail(Error::abort("broadcast: output already spent (confirmed)"));
      }
      // Each conflicting spender is outbid on its own; fees are not summed.
      if (rec.spender_fee >= fee) {
        return fail(Error::abort(std::string(kOutbidInMempool)));
      }
      if (std::find(c.replace.begin(), c.replace.end(), rec.spender_txid) == c.replace.end()) {
        c.replace.push_back(rec.spender_txid);
      }
    }
    return c;
  }

  size_t unconfirmed_ancestor_count(const tx::Transaction& T) const {
    std::set<Txid> visited;
    std::vector<Txid> stack;
    // Depth-first walk from the input txids. Each txid is visited once, so shared ancestors are
    // counted once.
    for (const auto& in : T.inputs) stack.push_back(in.prevout.txid);
    size_t count = 0;
    while (!stack.empty()) {
      Txid x = stack.back();
      stack.pop_back();
      if (!visited.insert(x).second) continue;
      auto it = txs.find(x);
      // Confirmed and unknown transactions end the walk along that path; their inputs are not
      // followed.
      if (it == txs.end() || !in_mempool(x)) continue;
      ++count;
      for (const auto& in : it->second.inputs) stack.push_back(in.prevout.txid);
    }
    return count;
  }

  // Removes x and, with it, every mempool transaction spending its outputs.
  void remove_mempool_tx(const Txid& x) {
    if (!in_mempool(x)) return;
    // Erasing x's own spend records first frees the outpoints it spent. The records of its
    // children are keyed by x's outputs, so they survive for the loop below.
    std::erase_if(spends, [&](const auto& kv) {
      return !kv.second.confirmed_height && kv.second.spender_txid == x;
    });
    auto it = txs.find(x);
    if (it == txs.end()) return;
    // The body is moved out before erasing because the outputs are still needed to find the
    // children.
    const tx::Transaction removed = std::move(it->second);
    txs.erase(it);
    for (uint32_t i = 0; i < removed.outputs.size(); ++i) {
      if (const SpendRecord* rec = unconfirmed_spend(OutPoint{x, i})) {
        // The child's txid is copied before recursing, because the recursion erases the record
        // that rec points into.
        const Txid child = rec->spender_txid;
        remove_mempool_tx(child);
      }
    }
  }

  void insert(const tx::Transaction& T, const Txid& t, uint64_t fee,
              const std::vector<Txid>& replace) {
    // Replaced transactions go first, so their records on the shared inputs are gone before the
    // new records are written.
    for (const auto& r : replace) remove_mempool_tx(r);
    for (const auto& in : T.inputs) spends[in.prevout] = SpendRecord{std::nullopt, t, fee};
    txs[t] = T;
  }

  Status broadcast(const tx::Transaction& T, const Txid& t) {
    // A transaction the chain already holds is a success before anything else is looked at:
    // after a rewind or an un-confirmed funding its inputs may no longer resolve, yet callers
    // rebroadcast on every tick and must not read that as a refusal.
    if (txs.contains(t)) return {};
    // Every step before insert only reads state, so a refusal at any of them leaves the chain
    // unchanged.
    const Resolved r = QV_TRY(resolve_inputs(T, t));
    const uint64_t fee = QV_TRY(fee_of(T, r.input_total));
    const Conflicts c = QV_TRY(check_conflicts(T, t, fee));
    if (c.already_known) return {};
    const size_t ancestors = unconfirmed_ancestor_count(T);
    // The check uses relay mode Standalone, and the congestion floor is only checked once the
    // policy has passed.
    if (auto v = policy::check_tx(T, fee, r.contexts, ancestors, policy::RelayMode::Standalone)) {
      return fail(violation_error(*v));
    }
    if (fee < congestion_floor) {
      return fail(Error::deadline("broadcast: fee below the current relay threshold"));
    }
    insert(T, t, fee, c.replace);
    return {};
  }

  Status submit_package(const tx::Transaction& parent, const Txid& parent_id,
                        const tx::Transaction& child, const Txid& child_id) {
    // The value of the shape check selects the parent's relay mode: true gives
    // PackageParentDustSpent, false gives PackageParentDustUnspent.
    auto shape = policy::check_package_shape(parent, child);
    if (!shape) return fail(violation_error(shape.error()));
    // Both already held (a resubmission, perhaps after a rewind): success, as for broadcast.
    if (txs.contains(parent_id) && txs.contains(child_id)) return {};
    const auto parent_mode = *shape ? policy::RelayMode::PackageParentDustSpent
                                    : policy::RelayMode::PackageParentDustUnspent;

    const Resolved pr = QV_TRY(resolve_inputs(parent, parent_id));
    const uint64_t parent_fee = QV_TRY(fee_of(parent, pr.input_total));
    // For the parent, relay policy is checked before conflicts, which is the reverse of the order
    // in broadcast.
    if (auto v = policy::check_tx(parent, parent_fee, pr.contexts,
                                  unconfirmed_ancestor_count(parent), parent_mode)) {
      return fail(violation_error(*v));
    }
    const Conflicts pc = QV_TRY(check_conflicts(parent, parent_id, parent_fee));
    // When the parent is already held it is not inserted again, and its existing mempool entry
    // serves the child.
    if (!pc.already_known) insert(parent, parent_id, parent_fee, pc.replace);

    // The child is judged with its parent already in the mempool.
    const Resolved cr = QV_TRY(resolve_inputs(child, child_id));
    const uint64_t child_fee = QV_TRY(fee_of(child, cr.input_total));
    if (auto v = policy::check_tx(child, child_fee, cr.contexts, unconfirmed_ancestor_count(child),
                                  policy::RelayMode::Standalone)) {
      return fail(violation_error(*v));
    }
    if (!policy::package_meets_feerate(parent, parent_fee, child, child_fee,
                                       policy::MIN_RELAY_FEERATE)) {
      return fail(Error::deadline("package: below min relay feerate"));
    }
    // Example: a parent fee of 0 and a child fee of 600 against a floor of 500 pass together, even
    // though the parent alone would not.
    if (sat_add(parent_fee, child_fee) < congestion_floor) {
      return fail(Error::deadline("package: fee below the current relay threshold"));
    }
    const Conflicts cc = QV_TRY(check_conflicts(child, child_id, child_fee));
    if (!cc.already_known) insert(child, child_id, child_fee, cc.replace);
    return {};
  }

  void mine() {
    // Every mempool spend is confirmed at the new tip, so one block holds the whole mempool.
    tip = sat_add32(tip, 1);
    std::set<Txid> confirmed;
    for (auto& [op, rec] : spends) {
      if (rec.confirmed_height) continue;
      rec.confirmed_height = tip;
      confirmed.insert(rec.spender_txid);
    }
    for (const auto& t : confirmed) {
      auto it = txs.find(t);
      if (it == txs.end()) continue;
      const auto& outs = it->second.outputs;
      for (uint32_t j = 0; j < outs.size(); ++j) {
        const OutPoint op{t, j};
        // Each output of a confirmed spender leaves unconfirmed_fundings. try_emplace keeps any
        // existing funding entry with its height and amount.
        unconfirmed_fundings.erase(op);
        fundings.try_emplace(op, FundingEntry{tip, outs[j].value});
      }
    }
  }

  void rewind_to(Height h) {
    if (h >= tip) return;
    tip = h;
    // Branches starting above h are dropped, and a fresh one starts at h+1. Example: tip 10 and
    // rewind_to(7) keep the hashes at heights 7 and below but change those at 8 to 10.
    branches.erase(branches.upper_bound(h), branches.end());
    if (h < UINT32_MAX) branches[h + 1] = ++branch_count;
    for (auto& [op, rec] : spends) {
      // These spends return to the mempool with their spender and fee unchanged.
      if (rec.confirmed_height && *rec.confirmed_height > h) rec.confirmed_height.reset();
    }
    for (auto it = fundings.begin(); it != fundings.end();) {
      if (it->second.height > h) {
        // This covers mined outputs and those funded by the fund calls alike; each keeps its
        // amount for reconfirmation.
        unconfirmed_fundings[it->first] = it->second.amount;
        it = fundings.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// Copies of a SimChain share this through the shared_ptr, and every public method holds mu for its
// whole run.
struct SimChain::Shared {
  mutable std::mutex mu;
  Inner inner;
};

SimChain::SimChain(Height tip) : shared_(std::make_shared<Shared>()) {
  shared_->inner.tip = tip;
}

void SimChain::fund(const OutPoint& op, Height height) const {
  std::lock_guard lock(shared_->mu);
  // Replaces any existing funding entry for op.
  shared_->inner.fundings[op] = FundingEntry{height, UNKNOWN_AMOUNT};
}

void SimChain::fund_with_amount(const OutPoint& op, Height height, Amount amount) const {
  std::lock_guard lock(shared_->mu);
  shared_->inner.fundings[op] = FundingEntry{height, amount};
}

Status SimChain::fund_with_spk(const OutPoint& op, Height height, Amount amount, Script spk) const {
  // The check runs before locking, so a refusal never touches the chain.
  if (op.vout > kMaxOutputIndex) {
    return fail(Error::validation("sim: output index beyond any transaction's output count"));
  }
  tx::Transaction synthetic;
  synthetic.version = 3;
  synthetic.lock_time = 0;
  // Default outputs fill indexes 0 to op.vout-1. Example: vout 2 gives outputs [{}, {}, {amount,
  // spk}].
  synthetic.outputs.resize(op.vout);
  synthetic.outputs.push_back(tx::TxOut{amount, std::move(spk)});

  std::lock_guard lock(shared_->mu);
  Inner& s = shared_->inner;
  s.fundings[op] = FundingEntry{height, amount};
  // Replaces any transaction already stored under op.txid.
  s.txs[op.txid] = std::move(synthetic);
  return {};
}

void SimChain::set_congestion(Amount floor) const {
  std::lock_guard lock(shared_->mu);
  shared_->inner.congestion_floor = floor;
}

void SimChain::mine() const {
  std::lock_guard lock(shared_->mu);
  shared_->inner.mine();
}

void SimChain::advance(Height n) const {
  std::lock_guard lock(shared_->mu);
  shared_->inner.tip = sat_add32(shared_->inner.tip, n);
}

void SimChain::rewind(Height n) const {
  std::lock_guard lock(shared_->mu);
  Inner& s = shared_->inner;
  // The tip is read and the rewind done under the same lock, so no other call can move the tip in
  // between.
  s.rewind_to(s.tip > n ? s.tip - n : 0);
}

void SimChain::rewind_to(Height h) const {
  std::lock_guard lock(shared_->mu);
  shared_->inner.rewind_to(h);
}

void SimChain::evict(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  Inner& s = shared_->inner;
  if (const SpendRecord* rec = s.unconfirmed_spend(op)) {
    // The txid is copied first, since remove_mempool_tx erases the record that rec points to.
    const Txid spender = rec->spender_txid;
    s.remove_mempool_tx(spender);
  }
}

void SimChain::unconfirm_spend(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  auto& spends = shared_->inner.spends;
  // Only the spend record changes. Fundings created when its spender was mined stay confirmed.
  if (auto it = spends.find(op); it != spends.end()) it->second.confirmed_height.reset();
}

void SimChain::unconfirm_funding(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  Inner& s = shared_->inner;
  if (auto it = s.fundings.find(op); it != s.fundings.end()) {
    s.unconfirmed_fundings[op] = it->second.amount;
    s.fundings.erase(it);
  }
}

void SimChain::reconfirm_funding_at(const OutPoint& op, Height height) const {
  std::lock_guard lock(shared_->mu);
  Inner& s = shared_->inner;
  std::optional<Amount> amount;
  // An amount saved by unconfirmation is preferred. Otherwise an already funded output is moved to
  // the new height.
  if (auto u = s.unconfirmed_fundings.find(op); u != s.unconfirmed_fundings.end()) {
    amount = u->second;
    s.unconfirmed_fundings.erase(u);
  } else if (auto f = s.fundings.find(op); f != s.fundings.end()) {
    amount = f->second.amount;
  }
  if (!amount) return;
  s.fundings[op] = FundingEntry{height, *amount};
  // The tip is raised but no branch is added. Example: tip 5 and reconfirm at height 8 leave the
  // tip at 8.
  s.tip = std::max(s.tip, height);
}

Height SimChain::tip_height() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inner.tip;
}

BlockRef SimChain::tip_block() const {
  std::lock_guard lock(shared_->mu);
  const Inner& s = shared_->inner;
  // The hash comes from the branch holding the tip.
  return {s.tip, s.block_hash(s.tip)};
}

std::optional<Height> SimChain::funding_height(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  const auto& f = shared_->inner.fundings;
  if (auto it = f.find(op); it != f.end()) return it->second.height;
  return std::nullopt;
}

std::optional<Amount> SimChain::funding_amount(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  const auto& f = shared_->inner.fundings;
  if (auto it = f.find(op); it != f.end()) return it->second.amount;
  return std::nullopt;
}

std::optional<Script> SimChain::funding_spk(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  const Inner& s = shared_->inner;
  // Outputs in unconfirmed_fundings answer nothing here, even when their transaction is held.
  if (!s.fundings.contains(op)) return std::nullopt;
  auto it = s.txs.find(op.txid);
  if (it == s.txs.end() || it->second.outputs.size() <= op.vout) return std::nullopt;
  return it->second.outputs[op.vout].script_pubkey;
}

SpendStatus SimChain::spend_status(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  const auto& spends = shared_->inner.spends;
  auto it = spends.find(op);
  if (it == spends.end()) return SpendStatus::unspent();
  // A spend record with no height is in the mempool.
  if (it->second.confirmed_height) return SpendStatus::confirmed(*it->second.confirmed_height);
  return SpendStatus::in_mempool();
}

std::optional<Txid> SimChain::spend_txid(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  const auto& spends = shared_->inner.spends;
  if (auto it = spends.find(op); it != spends.end()) return it->second.spender_txid;
  return std::nullopt;
}

std::optional<std::array<uint8_t, 64>> SimChain::spending_witness_sig(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  const Inner& s = shared_->inner;
  auto rec = s.spends.find(op);
  if (rec == s.spends.end()) return std::nullopt;
  auto it = s.txs.find(rec->second.spender_txid);
  if (it == s.txs.end()) return std::nullopt;
  // Only the input spending op is read, and only its first witness element.
  for (const auto& in : it->second.inputs) {
    if (in.prevout != op) continue;
    if (in.witness.empty() || in.witness.front().size() < 64) return std::nullopt;
    std::array<uint8_t, 64> sig;
    std::memcpy(sig.data(), in.witness.front().data(), 64);
    return sig;
  }
  return std::nullopt;
}

std::optional<BlockHash> SimChain::block_hash_at(Height height) const {
  std::lock_guard lock(shared_->mu);
  const Inner& s = shared_->inner;
  // Every height up to the tip has a hash, even where no block was mined.
  if (height > s.tip) return std::nullopt;
  return s.block_hash(height);
}

std::optional<BlockRef> SimChain::spend_block(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  const Inner& s = shared_->inner;
  auto it = s.spends.find(op);
  // Mempool spends have no block.
  if (it == s.spends.end() || !it->second.confirmed_height) return std::nullopt;
  const Height h = *it->second.confirmed_height;
  return BlockRef{h, s.block_hash(h)};
}

std::optional<std::vector<uint8_t>> SimChain::funding_tx_bytes(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  const Inner& s = shared_->inner;
  // The output must be funded, waiting in unconfirmed_fundings, or created by a mempool
  // transaction.
  if (!s.fundings.contains(op) && !s.unconfirmed_fundings.contains(op) && !s.in_mempool(op.txid))
    return std::nullopt;
  auto it = s.txs.find(op.txid);
  if (it == s.txs.end() || it->second.outputs.size() <= op.vout) return std::nullopt;
  return it->second.encode();
}

std::optional<std::vector<uint8_t>> SimChain::spending_tx(const OutPoint& op) const {
  std::lock_guard lock(shared_->mu);
  const Inner& s = shared_->inner;
  // Any spend record qualifies, in the mempool or confirmed.
  auto rec = s.spends.find(op);
  if (rec == s.spends.end()) return std::nullopt;
  auto it = s.txs.find(rec->second.spender_txid);
  if (it == s.txs.end()) return std::nullopt;
  return it->second.encode();
}

std::vector<OutPoint> SimChain::block_outputs_paying(Height height, const Script& spk) const {
  std::lock_guard lock(shared_->mu);
  const Inner& s = shared_->inner;
  std::vector<OutPoint> found;
  // A linear scan over all fundings. Outputs funded with fund or fund_with_amount have no stored
  // transaction and are skipped.
  for (const auto& [op, entry] : s.fundings) {
    if (entry.height != height) continue;
    auto it = s.txs.find(op.txid);
    if (it == s.txs.end() || op.vout >= it->second.outputs.size()) continue;
    if (it->second.outputs[op.vout].script_pubkey == spk) found.push_back(op);
  }
  return found;
}

Result<Txid> SimChain::broadcast(std::span<const uint8_t> raw_tx) const {
  // Decoding and hashing happen before locking, so they do not hold up other callers.
  auto T = decode_exact(raw_tx);
  if (!T) return fail(Error::validation("broadcast: undecodable transaction"));
  const Txid t = T->txid();
  std::lock_guard lock(shared_->mu);
  QV_CHECK(shared_->inner.broadcast(*T, t));
  return t;
}

Result<std::pair<Txid, Txid>> SimChain::submit_package(std::span<const uint8_t> parent_raw,
                                                       std::span<const uint8_t> child_raw) const {
  auto parent = decode_exact(parent_raw);
  if (!parent) return fail(Error::validation("package: undecodable parent"));
  auto child = decode_exact(child_raw);
  if (!child) return fail(Error::validation("package: undecodable child"));
  const Txid parent_id = parent->txid();
  const Txid child_id = child->txid();

  std::lock_guard lock(shared_->mu);
  // All or nothing: work on a copy and keep it only when both transactions are in.
  Inner work = shared_->inner;
  QV_CHECK(work.submit_package(*parent, parent_id, *child, child_id));
  shared_->inner = std::move(work);
  return std::make_pair(parent_id, child_id);
}

}  // namespace quorvane::chain::sim_chain
