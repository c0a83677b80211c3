// Leases of units and reserves, spends, swapped outputs and reconciliation with the chain.
#include <algorithm>
#include <map>
#include <set>

#include "saturating.h"
#include "wallet/storage/ledger.h"

namespace quorvane::wallet::ledger {

namespace {

using chain::SpendStatus;

bool is_live(std::span<const SwapId> live, const std::optional<SwapId>& holder) {
  return holder && std::ranges::find(live, *holder) != live.end();
}

bool confirmed_spent(const chain::ChainView& chain, const OutPoint& op) {
  return chain.spend_status(op).tag == SpendStatus::Tag::Confirmed;
}

// A bump's change or a spend-back's output: a reserve whose parent is not a deposit (the reserve
// output of an onboarding split is the split's to settle), or the onboarding-change-class change
// of a child that also spent coins other than reserves (its parent is the child's first coin).
bool bump_output(const Ledger& l, const CoinRecord& c) {
  if (!c.parent) return false;
  const CoinRecord* parent = l.find(*c.parent);
  if (c.coin_class == CoinClass::Reserve)
    return !parent || parent->coin_class != CoinClass::Deposit;
  return c.coin_class == CoinClass::OnboardingChange && parent &&
         parent->coin_class != CoinClass::Deposit;
}

// An output of a deposit's onboarding split: follow_splits decides which build's outputs count.
bool split_output(const Ledger& l, const CoinRecord& c) {
  if (!c.parent ||
      (c.coin_class != CoinClass::PreEncumbrance && c.coin_class != CoinClass::OnboardingChange &&
       c.coin_class != CoinClass::Reserve))
    return false;
  const CoinRecord* parent = l.find(*c.parent);
  return parent && parent->coin_class == CoinClass::Deposit;
}

// What the chain shows of a coin's input, read once for all the coins of one input.
struct InputSeen {
  std::optional<Txid> spent_by;  // its spender, when it is spent
  bool held = false;             // its own transaction is on the node
};

// Why a coin whose transaction the node does not hold is gone, as far as its input shows.
std::string off_chain_why(const chain::ChainView& chain, const CoinRecord& c,
                          std::map<OutPoint, InputSeen>& inputs) {
  const std::string gone =
      "its transaction " + tx::txid_hex(c.txid) + " is neither in a block nor in the node's mempool";
  if (!c.parent) return gone + " (a reorganisation took it out, or the node never took it)";
  auto seen = inputs.find(*c.parent);
  if (seen == inputs.end()) {
    InputSeen in;
    if (chain.spend_status(*c.parent).tag != SpendStatus::Tag::Unspent)
      in.spent_by = chain.spend_txid(*c.parent);
    in.held = chain.funding_tx_bytes(*c.parent).has_value();
    seen = inputs.emplace(*c.parent, in).first;
  }
  const std::string input = c.parent->to_string();
  if (seen->second.spent_by && *seen->second.spent_by != c.txid)
    return gone + ": its input " + input + " was spent by " + tx::txid_hex(*seen->second.spent_by) +
           " instead (a double-spend)";
  if (!seen->second.held)
    return gone + ": its input " + input +
           " is not on the chain either (an ancestor left the chain or was double-spent)";
  return gone + " (a reorganisation took it out, or the node never took it)";
}

}  // namespace

Result<std::optional<CoinRecord>> Ledger::lease_pre_encumbrance(uint64_t amount,
                                                                const WalletClock& clock,
                                                                uint32_t tip,
                                                                const SwapId& swap_id) {
  uint64_t now = clock.now_unix();
  bool any_candidate = false;
  std::optional<size_t> chosen;
  for (size_t i = 0; i < coins_.size(); ++i) {
    const auto& c = coins_[i];
    if (c.coin_class != CoinClass::PreEncumbrance || c.state != CoinState::Unspent ||
        c.value_sats != amount) {
      continue;
    }
    any_candidate = true;
    if (c.onboarding_secs <= now && c.maturity_height <= tip) {
      chosen = i;
      break;
    }
  }
  if (!chosen) {
    if (any_candidate) {
      return fail(
          Error::deadline("pre-encumbrance coins exist but are still in their onboarding delay"));
    }
    return std::optional<CoinRecord>{};
  }
  return transact([&](Ledger& l) -> Result<std::optional<CoinRecord>> {
    auto& c = l.coins_[*chosen];
    c.state = CoinState::Leased;
    c.lease_holder = swap_id;
    return std::optional<CoinRecord>(c);
  });
}

Result<std::optional<CoinRecord>> Ledger::lease_reserve(bool deposit_linked, uint64_t least,
                                                        bool linkage_acknowledged,
                                                        const SwapId& swap_id) {
  if (deposit_linked && !linkage_acknowledged) {
    return fail(
        Error::ordering("bumping a completion from reserve requires the linkage acknowledgement"));
  }
  std::optional<size_t> chosen;
  for (size_t i = 0; i < coins_.size(); ++i) {
    const auto& c = coins_[i];
    if (c.coin_class != CoinClass::Reserve || c.state != CoinState::Unspent ||
        c.value_sats < least) {
      continue;
    }
    // Largest value; the last one in ledger order among equals.
    if (!chosen || c.value_sats >= coins_[*chosen].value_sats) chosen = i;
  }
  if (!chosen) return std::optional<CoinRecord>{};
  return transact([&](Ledger& l) -> Result<std::optional<CoinRecord>> {
    auto& c = l.coins_[*chosen];
    c.state = CoinState::Leased;
    c.lease_holder = swap_id;
    return std::optional<CoinRecord>(c);
  });
}

bool Ledger::has_leasable_reserve(uint64_t amount) const {
  return std::ranges::any_of(coins_, [&](const CoinRecord& c) {
    return c.coin_class == CoinClass::Reserve && c.state == CoinState::Unspent &&
           c.value_sats >= amount;
  });
}

Status Ledger::release_lease(const OutPoint& op) {
  return transact([&](Ledger& l) -> Status {
    CoinRecord* c = l.find_mut(op);
    if (!c) return fail(Error::validation("ledger: unknown outpoint"));
    if (c->state != CoinState::Leased) return fail(Error::ordering("ledger: coin is not leased"));
    c->state = CoinState::Unspent;
    c->lease_holder.reset();
    return {};
  });
}

Status Ledger::mark_spent(const OutPoint& op) {
  return transact([&](Ledger& l) -> Status {
    CoinRecord* c = l.find_mut(op);
    if (!c) return fail(Error::validation("ledger: unknown outpoint"));
    if (c->state != CoinState::Unspent && c->state != CoinState::Leased) {
      return fail(Error::ordering("ledger: coin is not spendable"));
    }
    c->state = CoinState::Spent;
    c->lease_holder.reset();
    return {};
  });
}

namespace {

// The pending reserve a reserve-paid spend leaves behind, to be settled by
// heal_pending_reserve_changes once the chain decides about the spend.
CoinRecord pending_reserve(const OutPoint& op, uint64_t value, uint32_t key_index,
                           uint32_t confirm_height, bool marker, const OutPoint& parent) {
  CoinRecord c;
  c.txid = op.txid;
  c.vout = op.vout;
  c.value_sats = value;
  c.coin_class = CoinClass::Reserve;
  c.state = CoinState::PendingConfirm;
  c.purpose = KeyPurpose::Reserve;
  c.key_index = key_index;
  c.confirm_height = confirm_height;
  c.marker = marker;
  c.parent = parent;
  return c;
}

}  // namespace

Status Ledger::spend_reserve_into_change(const OutPoint& reserve, const OutPoint& change,
                                         uint64_t change_value, uint32_t change_key_index,
                                         uint32_t change_confirm_height, bool marker) {
  if (find(change)) return fail(Error::validation("ledger: change outpoint already tracked"));
  return transact([&](Ledger& l) -> Status {
    CoinRecord* r = l.find_mut(reserve);
    if (!r) return fail(Error::validation("ledger: unknown reserve outpoint"));
    if (r->state != CoinState::Unspent && r->state != CoinState::Leased) {
      return fail(Error::ordering("ledger: reserve is not spendable"));
    }
    r->state = CoinState::Spent;
    r->lease_holder.reset();
    l.next_key_index_ = std::max(l.next_key_index_, sat_add32(change_key_index, 1));
    l.coins_.push_back(pending_reserve(change, change_value, change_key_index,
                                       change_confirm_height, marker, reserve));
    return {};
  });
}

std::vector<CoinRecord> Ledger::bump_candidates(bool other_coins) const {
  std::vector<CoinRecord> reserves;
  std::vector<CoinRecord> others;
  for (const auto& c : coins_) {
    if (c.state != CoinState::Unspent || c.lease_holder) continue;
    if (c.coin_class == CoinClass::Reserve)
      reserves.push_back(c);
    else if (other_coins &&
             (c.coin_class == CoinClass::OnboardingChange || c.coin_class == CoinClass::Swapped))
      others.push_back(c);
  }
  const auto larger = [](const CoinRecord& a, const CoinRecord& b) {
    return a.value_sats > b.value_sats;
  };
  std::ranges::stable_sort(reserves, larger);
  std::ranges::stable_sort(others, larger);
  reserves.insert(reserves.end(), others.begin(), others.end());
  return reserves;
}

Result<std::vector<CoinRecord>> Ledger::lease_coins(std::span<const OutPoint> coins,
                                                    bool deposit_linked, bool linkage_acknowledged,
                                                    const SwapId& swap_id) {
  if (deposit_linked && !linkage_acknowledged) {
    return fail(
        Error::ordering("bumping a completion from reserve requires the linkage acknowledgement"));
  }
  for (const auto& op : coins) {
    const CoinRecord* c = find(op);
    if (!c || c->state != CoinState::Unspent)
      return fail(Error::ordering("ledger: coin " + op.to_string() + " is not free to lease"));
  }
  if (coins.empty()) return std::vector<CoinRecord>{};
  return transact([&](Ledger& l) -> Result<std::vector<CoinRecord>> {
    std::vector<CoinRecord> out;
    for (const auto& op : coins) {
      CoinRecord* c = l.find_mut(op);
      c->state = CoinState::Leased;
      c->lease_holder = swap_id;
      out.push_back(*c);
    }
    return out;
  });
}

Status Ledger::spend_coins_into_change(std::span<const OutPoint> coins, const OutPoint& change,
                                       uint64_t change_value, uint32_t change_key_index,
                                       uint32_t change_confirm_height, bool marker,
                                       std::optional<OutPoint> replaced,
                                       std::span<const OutPoint> freed) {
  if (coins.empty()) return fail(Error::validation("ledger: a child spends at least one coin"));
  if (find(change)) return fail(Error::validation("ledger: change outpoint already tracked"));
  return transact([&](Ledger& l) -> Status {
    bool reserves_only = true;
    for (const auto& op : coins) {
      CoinRecord* c = l.find_mut(op);
      if (!c) return fail(Error::validation("ledger: unknown coin " + op.to_string()));
      reserves_only &= c->coin_class == CoinClass::Reserve;
      if (c->state != CoinState::Unspent && c->state != CoinState::Leased &&
          c->state != CoinState::Spent)
        return fail(Error::ordering("ledger: coin " + op.to_string() + " is not spendable"));
      c->state = CoinState::Spent;
      c->lease_holder.reset();
    }
    if (replaced)
      std::erase_if(l.coins_, [&](const CoinRecord& c) {
        return c.outpoint() == *replaced && c.state == CoinState::PendingConfirm;
      });
    for (const auto& op : freed)
      if (CoinRecord* c = l.find_mut(op); c && c->state == CoinState::Spent) {
        c->state = CoinState::Unspent;
        c->lease_holder.reset();
      }
    l.next_key_index_ = std::max(l.next_key_index_, sat_add32(change_key_index, 1));
    CoinRecord kept = pending_reserve(change, change_value, change_key_index, change_confirm_height,
                                      marker, coins.front());
    // Merged with onboarding change or a swapped coin, the change is no reserve: the next push
    // spends reserve coins before it. (Its key is still derived as a reserve key.)
    if (!reserves_only) kept.coin_class = CoinClass::OnboardingChange;
    l.coins_.push_back(std::move(kept));
    return {};
  });
}

Status Ledger::spend_unit_back(const OutPoint& unit, const OutPoint& back, uint64_t value,
                               uint32_t key_index) {
  if (find(back)) return fail(Error::validation("ledger: change outpoint already tracked"));
  return transact([&](Ledger& l) -> Status {
    CoinRecord* u = l.find_mut(unit);
    if (!u || u->coin_class != CoinClass::PreEncumbrance)
      return fail(Error::validation("ledger: unknown unit outpoint"));
    u->state = CoinState::Spent;
    u->lease_holder.reset();
    // The node took this one over any earlier spend-back of the unit: those are out of its mempool.
    for (auto& c : l.coins_)
      if (c.parent == unit && c.coin_class == CoinClass::Reserve &&
          c.state == CoinState::PendingConfirm)
        c.state = CoinState::OffChain;
    l.next_key_index_ = std::max(l.next_key_index_, sat_add32(key_index, 1));
    l.coins_.push_back(pending_reserve(back, value, key_index, 0, false, unit));
    return {};
  });
}

Status Ledger::return_units(std::span<const std::pair<OutPoint, std::optional<SwapId>>> units) {
  return transact([&](Ledger& l) -> Status {
    for (const auto& [op, swap] : units) {
      CoinRecord* c = l.find_mut(op);
      if (!c || c->state != CoinState::Spent) continue;
      c->state = swap ? CoinState::Leased : CoinState::Unspent;
      c->lease_holder = swap;
    }
    return {};
  });
}

Status Ledger::record_swapped_output(const OutPoint& op, uint64_t value, uint32_t key_index,
                                     uint32_t confirm_height, bool marker) {
  if (find(op)) return fail(Error::validation("ledger: outpoint already tracked"));
  return transact([&](Ledger& l) -> Status {
    l.next_key_index_ = std::max(l.next_key_index_, sat_add32(key_index, 1));
    CoinRecord c;
    c.txid = op.txid;
    c.vout = op.vout;
    c.value_sats = value;
    c.coin_class = CoinClass::Swapped;
    c.state = CoinState::Unspent;
    c.purpose = KeyPurpose::SwapDestination;
    c.key_index = key_index;
    c.confirm_height = confirm_height;
    c.marker = marker;
    l.coins_.push_back(std::move(c));
    return {};
  });
}

Status Ledger::promote_change_to_reserve(const OutPoint& op) {
  return transact([&](Ledger& l) -> Status {
    CoinRecord* c = l.find_mut(op);
    if (!c) return fail(Error::validation("ledger: unknown outpoint"));
    if (c->coin_class != CoinClass::OnboardingChange || c->state != CoinState::Unspent) {
      return fail(Error::ordering("ledger: only unspent onboarding change can become reserve"));
    }
    // The purpose stays: the key is still derived as onboarding change.
    c->coin_class = CoinClass::Reserve;
    return {};
  });
}

Result<std::vector<OutPoint>> Ledger::reconcile_leases(std::span<const SwapId> live) {
  return transact([&](Ledger& l) -> Result<std::vector<OutPoint>> {
    std::vector<OutPoint> released;
    for (auto& c : l.coins_) {
      if (c.state != CoinState::Leased || is_live(live, c.lease_holder)) continue;
      c.state = CoinState::Unspent;
      c.lease_holder.reset();
      released.push_back(c.outpoint());
    }
    return released;
  });
}

Result<LeaseReconcile> Ledger::reconcile_leases_with_chain(std::span<const SwapId> live,
                                                           const chain::ChainView& chain) {
  const auto chain_checked = [](const CoinRecord& c) {
    return (c.coin_class == CoinClass::PreEncumbrance || c.coin_class == CoinClass::Reserve) &&
           (c.state == CoinState::Unspent || c.state == CoinState::Leased);
  };
  return transact([&](Ledger& l) -> Result<LeaseReconcile> {
    // Every coin's spend read together: a pass costs the same however many units a split made.
    std::vector<OutPoint> asked;
    for (const auto& c : l.coins_)
      if (chain_checked(c)) asked.push_back(c.outpoint());
    const std::vector<chain::SpendReading> read = chain.spend_statuses(asked);
    size_t next = 0;
    LeaseReconcile out;
    for (auto& c : l.coins_) {
      const bool checked = chain_checked(c);
      bool unspent_by_word = false;
      if (checked) {
        const SpendStatus s = read[next].status;
        const bool answered = read[next++].answered;
        if (s.tag == SpendStatus::Tag::Confirmed) {
          c.state = CoinState::Spent;
          c.lease_holder.reset();
          out.spent.push_back(c.outpoint());
          continue;
        }
        unspent_by_word = s.tag == SpendStatus::Tag::Unspent && answered;
      }
      // A lease outlives its swap until the chain says the coin is free: the swap's Setup may be
      // waiting in the mempool, and an unreachable node reads "unspent" too.
      if (checked && !unspent_by_word) continue;
      if (c.state == CoinState::Leased && !is_live(live, c.lease_holder)) {
        c.state = CoinState::Unspent;
        c.lease_holder.reset();
        out.released.push_back(c.outpoint());
      }
    }
    return out;
  });
}

Result<std::vector<OutPoint>> Ledger::sweep_spent_reserves(const chain::ChainView& chain) {
  std::vector<const CoinRecord*> reserves;
  std::vector<OutPoint> asked;
  for (const auto& c : coins_) {
    if (c.coin_class != CoinClass::Reserve ||
        (c.state != CoinState::Unspent && c.state != CoinState::Leased)) {
      continue;
    }
    reserves.push_back(&c);
    asked.push_back(c.outpoint());
  }
  // The reserves' own spends read together, as the lease reconcile reads the units'.
  const std::vector<chain::SpendReading> read = chain.spend_statuses(asked);
  std::vector<OutPoint> dead;
  std::set<OutPoint> never;  // of those, the coins whose own transaction can never confirm
  for (size_t i = 0; i < reserves.size(); ++i) {
    const CoinRecord& c = *reserves[i];
    const OutPoint op = c.outpoint();
    if (read[i].status.tag == SpendStatus::Tag::Confirmed) {
      dead.push_back(op);
      continue;
    }
    if (chain.authoritative_funding_height(op) || !c.parent) continue;
    // The coin never confirmed. Its parent spent in a block kills it only when the spender is
    // another transaction: the coin's own transaction confirming is no evidence of death (the
    // funding read may merely lag or have failed).
    if (!confirmed_spent(chain, *c.parent)) continue;
    auto spender = chain.spend_txid(*c.parent);
    if (spender && *spender != c.txid) {
      dead.push_back(op);
      never.insert(op);
    }
  }
  if (dead.empty()) return dead;
  return transact([&](Ledger& l) -> Result<std::vector<OutPoint>> {
    for (const auto& op : dead) {
      CoinRecord* c = l.find_mut(op);
      // Nothing spent a coin whose transaction its input's double-spend keeps out of the chain:
      // it is off the chain, and shown so.
      c->state = never.contains(op) ? CoinState::OffChain : CoinState::Spent;
      c->lease_holder.reset();
    }
    return dead;
  });
}

Status Ledger::heal_pending_reserve_changes(const chain::ChainView& chain) {
  struct Entry {
    bool confirmed;
    OutPoint coin;
    OutPoint parent;
  };
  std::vector<Entry> plan;
  for (const auto& c : coins_) {
    // Outputs of an onboarding split are settled by confirm_split.
    if (c.state != CoinState::PendingConfirm || !bump_output(*this, c)) continue;
    if (chain.authoritative_funding_height(c.outpoint())) {
      plan.push_back({true, c.outpoint(), *c.parent});
      continue;
    }
    // Abandon the bump only on the word of a node that answered: a view that cannot reach its
    // node also answers "unspent", and dropping the change of a bump that did confirm would
    // lose track of that coin.
    if (chain.spend_status(*c.parent).tag == SpendStatus::Tag::Unspent && chain.node_online()) {
      plan.push_back({false, c.outpoint(), *c.parent});
    }
  }
  if (plan.empty()) return {};
  // A child paid from several coins names only its first as the change's parent: once the child
  // is gone, every other coin of ours it spent reads unspent again on a confirmed output.
  std::vector<OutPoint> freed;
  if (std::ranges::any_of(plan, [](const Entry& e) { return !e.confirmed; })) {
    std::vector<OutPoint> asked;
    for (const auto& c : coins_)
      if (c.state == CoinState::Spent &&
          (c.coin_class == CoinClass::Reserve || c.coin_class == CoinClass::OnboardingChange ||
           c.coin_class == CoinClass::Swapped) &&
          std::ranges::none_of(plan, [&](const Entry& e) { return e.parent == c.outpoint(); }))
        asked.push_back(c.outpoint());
    const std::vector<chain::SpendReading> read = chain.spend_statuses(asked);
    for (size_t i = 0; i < asked.size() && i < read.size(); ++i)
      if (read[i].answered && read[i].status.tag == SpendStatus::Tag::Unspent &&
          chain.authoritative_funding_height(asked[i]))
        freed.push_back(asked[i]);
  }
  return transact([&](Ledger& l) -> Status {
    for (const auto& op : freed)
      if (CoinRecord* c = l.find_mut(op); c && c->state == CoinState::Spent) {
        c->state = CoinState::Unspent;
        c->lease_holder.reset();
      }
    for (const auto& e : plan) {
      if (e.confirmed) {
        if (CoinRecord* c = l.find_mut(e.coin)) c->state = CoinState::Unspent;
        continue;
      }
      std::erase_if(l.coins_, [&](const CoinRecord& c) { return c.outpoint() == e.coin; });
      if (CoinRecord* p = l.find_mut(e.parent); p && p->state == CoinState::Spent) {
        p->state = CoinState::Unspent;
        p->lease_holder.reset();
      }
    }
    return {};
  });
}


Result<std::vector<CoinMove>> Ledger::follow_chain(const chain::ChainView& chain,
                                                   std::span<const Txid> settled) {
  const uint64_t unanswered = chain.unanswered_requests();
  // One look-up per transaction, not per coin: the units of one split share theirs, and a pass
  // must not cost more requests the more coins a deposit made. Each coin here was recorded from
  // the transaction that made it, so a transaction the node holds (or does not hold) holds all of
  // them (or none).
  std::map<Txid, bool> held_txs;
  auto node_holds = [&](const OutPoint& op) {
    if (const auto known = held_txs.find(op.txid); known != held_txs.end()) return known->second;
    const bool held = chain.funding_tx_bytes(op).has_value();
    held_txs.emplace(op.txid, held);
    return held;
  };
  // The coins that count whose transaction the node does not hold, and the inputs of the pending
  // bumps among them: their spends read together.
  std::vector<const CoinRecord*> gone;
  std::vector<OutPoint> gone_asked;
  for (const auto& c : coins_) {
    const bool pending_bump = c.state == CoinState::PendingConfirm && bump_output(*this, c);
    const bool counts =
        c.state == CoinState::Unspent || c.state == CoinState::Leased || pending_bump;
    if (!counts || std::ranges::find(settled, c.txid) != settled.end()) continue;
    if (node_holds(c.outpoint())) continue;
    gone.push_back(&c);
    gone_asked.push_back(c.outpoint());
    if (pending_bump) gone_asked.push_back(*c.parent);
  }
  std::map<OutPoint, SpendStatus> gone_read;
  if (!gone_asked.empty()) {
    const std::vector<chain::SpendReading> read = chain.spend_statuses(gone_asked);
    for (size_t i = 0; i < gone_asked.size() && i < read.size(); ++i)
      gone_read.emplace(gone_asked[i], read[i].status);
  }
  const auto unspent = [&](const OutPoint& op) {
    const auto r = gone_read.find(op);
    return r == gone_read.end() || r->second.tag == SpendStatus::Tag::Unspent;
  };
  std::map<OutPoint, InputSeen> inputs;
  std::vector<CoinMove> moves;
  for (const auto& c : coins_) {
    const OutPoint op = c.outpoint();
    const bool pending_bump = c.state == CoinState::PendingConfirm && bump_output(*this, c);
    const bool counts =
        c.state == CoinState::Unspent || c.state == CoinState::Leased || pending_bump;
    if (!counts && c.state != CoinState::OffChain) continue;
    // A settled exit's coin costs a pass nothing: its block is checked once, at start-up.
    if (counts && std::ranges::find(settled, c.txid) != settled.end()) continue;
    // A split's output off the chain counts again only as follow_splits finds its build held.
    if (!counts && split_output(*this, c)) continue;
    if (counts && std::ranges::find(gone, &c) != gone.end()) {
      // A spent output existed (a node without a transaction index may not find a spent
      // transaction by its id); the sweeps that follow spends deal with it.
      if (!unspent(op)) continue;
      // A pending bump whose input is still free is abandoned by heal_pending_reserve_changes.
      if (pending_bump && unspent(*c.parent)) continue;
      moves.push_back({op, c.coin_class, c.value_sats, false, CoinState::OffChain,
                       off_chain_why(chain, c, inputs)});
    } else if (!counts && node_holds(op)) {
      CoinState now = CoinState::Unspent;
      std::string why = "its transaction is back in a block of the best chain";
      const bool confirmed = chain.authoritative_funding_height(op).has_value();
      if (!confirmed) why = "its transaction is back in the node's mempool";
      if (chain.spend_status(op).tag != SpendStatus::Tag::Unspent) {
        now = CoinState::Spent;
        why += ", spent since";
      } else if (!confirmed && bump_output(*this, c)) {
        now = CoinState::PendingConfirm;
      } else if (c.lease_holder) {
        // It went off the chain while a swap held it: it comes back to that swap (a lease whose
        // swap has ended is released by the next lease reconcile, as any other).
        now = CoinState::Leased;
      }
      moves.push_back({op, c.coin_class, c.value_sats, true, now, std::move(why)});
    }
  }
  // The coins our own transactions spent follow those transactions: a Spent coin whose spender is
  // in neither the best chain nor the mempool (an answered read says it is unspent, while its own
  // transaction is on the node) is held again, one whose own transaction is gone too is off the
  // chain, and a held coin that a transaction spends is Spent; whatever a spender made counts
  // while that spender stands, and the coins it spent do not: never both. Units follow their
  // swaps (SwapEngine::units_follow_chain), leased coins the push that holds them, and a settled
  // exit's coins are not asked about. A Spent coin the node shows spent by a transaction of ours
  // it holds (the parent of such a transaction's coin) is not asked about either, nor the input
  // of a pending bump, which heal_pending_reserve_changes settles with its change.
  std::set<OutPoint> spent_by_held;
  for (const auto& c : coins_)
    if (c.parent && ((held_txs.contains(c.txid) && held_txs.at(c.txid)) ||
                     (c.state == CoinState::PendingConfirm && bump_output(*this, c))))
      spent_by_held.insert(*c.parent);
  std::set<OutPoint> split_settled;  // deposits whose split confirmed once (confirm_split ran)
  for (const auto& c : coins_)
    if (c.parent && c.state != CoinState::PendingConfirm) split_settled.insert(*c.parent);
  const auto moving = [&](const OutPoint& op) {
    return std::ranges::any_of(moves, [&](const CoinMove& m) { return m.coin == op; });
  };
  std::vector<const CoinRecord*> spend_asked;
  std::vector<OutPoint> spend_ops;
  for (const auto& c : coins_) {
    const OutPoint op = c.outpoint();
    if (c.coin_class == CoinClass::PreEncumbrance || moving(op) ||
        std::ranges::find(settled, c.txid) != settled.end())
      continue;
    const bool free_coin =
        c.state == CoinState::Unspent && !c.lease_holder &&
        (c.coin_class == CoinClass::Reserve || c.coin_class == CoinClass::OnboardingChange ||
         c.coin_class == CoinClass::Swapped);
    const bool split_back = c.coin_class == CoinClass::Deposit &&
                            c.state == CoinState::SplitPending && split_settled.contains(op);
    const bool spent = c.state == CoinState::Spent && !spent_by_held.contains(op);
    if (!free_coin && !split_back && !spent) continue;
    spend_asked.push_back(&c);
    spend_ops.push_back(op);
  }
  const std::vector<chain::SpendReading> spends =
      spend_ops.empty() ? std::vector<chain::SpendReading>{} : chain.spend_statuses(spend_ops);
  for (size_t i = 0; i < spend_asked.size() && i < spends.size(); ++i) {
    const CoinRecord& c = *spend_asked[i];
    const OutPoint op = c.outpoint();
    if (!spends[i].answered) continue;  // nothing moves: the pass fails below
    const SpendStatus s = spends[i].status;
    if (c.state != CoinState::Spent) {
      if (s.tag == SpendStatus::Tag::Unspent) continue;
      const auto by = chain.spend_txid(op);
      moves.push_back({op, c.coin_class, c.value_sats, false, CoinState::Spent,
                       std::string("spent by ") + (by ? tx::txid_hex(*by) : "a transaction") +
                           (s.tag == SpendStatus::Tag::Confirmed ? " in a block of the best chain"
                                                                 : " in the node's mempool")});
      continue;
    }
    if (s.tag != SpendStatus::Tag::Unspent) continue;
    if (!node_holds(op)) {
      moves.push_back({op, c.coin_class, c.value_sats, false, CoinState::OffChain,
                       off_chain_why(chain, c, inputs)});
      continue;
    }
    // Its spender left: the coin is ours again, as it stood before that spend.
    const bool confirmed = chain.authoritative_funding_height(op).has_value();
    CoinState now = CoinState::Unspent;
    if (c.coin_class == CoinClass::Deposit && !c.attempts.empty())
      now = CoinState::SplitPending;  // its split is signed: `onboard` sends it again
    else if (!confirmed && bump_output(*this, c))
      now = CoinState::PendingConfirm;
    moves.push_back({op, c.coin_class, c.value_sats, true, now,
                     "the transaction that spent it is neither in a block of the best chain nor "
                     "in the node's mempool"});
  }
  if (chain.unanswered_requests() != unanswered || !chain.node_online())
    return fail(chain::node_unanswered(chain));
  if (moves.empty()) return moves;
  return transact([&](Ledger& l) -> Result<std::vector<CoinMove>> {
    for (const auto& m : moves) {
      CoinRecord* c = l.find_mut(m.coin);
      c->state = m.state;
      // A coin off the chain keeps the lease of the swap that holds it.
      if (m.state != CoinState::Leased && m.state != CoinState::OffChain) c->lease_holder.reset();
    }
    return moves;
  });
}

}  // namespace quorvane::wallet::ledger
