#include "wallet/recovery/recovery_driver.h"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "chain/tick_cached_view.h"
#include "crypto/validated.h"
#include "encoding/hex.h"
#include "settlement/state_machine.h"
#include "wallet/recovery/setup_return.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::recovery_driver {

namespace {

using orchestrator::AbortDriver;
using store::Role;
using store::SwapPhase;
using Tag = chain::SpendStatus::Tag;

RecoveryTick tick(RecoveryTick::Value v) {
  return RecoveryTick{std::move(v)};
}

std::optional<Sig64> sig64(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes || bytes->size() != 64) return std::nullopt;
  Sig64 s;
  std::copy(bytes->begin(), bytes->end(), s.begin());
  return s;
}

bool confirmed(const chain::ChainView& chain, const tx::OutPoint& op) {
  return chain.spend_status(op).tag == Tag::Confirmed;
}

// The refund decision over our own escrow: an escrow we owe (the secret may be out and our
// completion can still take theirs) is never refunded, matured or not.
AbortAction refund_decision(const SwapRecord& rec, const chain::ChainView& chain) {
  const AbortAction action =
      AbortDriver::next_abort_action(chain, *rec.our_escrow, *rec.refund, refund_txid(rec));
  if (action == AbortAction::RefundNow && backstop_driver::our_escrow_owed(rec, chain))
    return AbortAction::Wait;
  return action;
}

// The learner whose claim took the holder's escrow in a block, while the holder's completion on
// our escrow is in neither the chain nor the mempool: that completion, public and final, is sent
// again (our escrow is the holder's). Nothing when the record does not keep it.
std::optional<RecoveryTick> their_completion_due(const SwapRecord& rec,
                                                 const chain::ChainView& chain) {
  if (rec.role != Role::SL || !rec.our_escrow) return std::nullopt;
  const auto theirs = sig64(rec.their_completion);
  if (!theirs || chain.spend_status(*rec.our_escrow).tag != Tag::Unspent) return std::nullopt;
  return tick(RecoveryTick::TheirCompletion{*theirs});
}

// The highest exit kept in another record than `id`: its height and block.
std::optional<chain::BlockRef> highest_other_exit(const SwapStore& store, const SwapId& id) {
  auto listing = store.list();
  if (!listing) return std::nullopt;
  std::optional<chain::BlockRef> highest;
  for (const auto& r : listing->records) {
    if (r.swap_session_id == id || !r.settled_exit || !r.settled_exit->block_hash) continue;
    if (!highest || r.settled_exit->height > highest->height)
      highest = chain::BlockRef{r.settled_exit->height, *r.settled_exit->block_hash};
  }
  return highest;
}

// Keeps the spend of `escrow` that finished `rec` in the record, with its block, once it is
// confirmed: later processes then find it with one shared request, and a reorganisation that
// takes that block out opens the swap again. Every kept exit must lie in the chain the others lie
// in: it is kept only while the highest exit kept before is still in the active chain, and while
// its own block still is after that check. A completion's exit stands for our own Setup too only
// when our escrow confirmed at or below its block. A refused write is only retried at the next
// re-entry: the record is settled either way.
void keep_settled_exit(SwapStore& store, const SwapRecord& rec, const tx::OutPoint& escrow,
                       const chain::ChainView& chain) {
  if (rec.settled_exit) return;
  const auto block = chain.spend_block(escrow);
  if (!block) return;
  const auto spender = chain.spend_txid(escrow);
  if (!spender) return;
  if (escrow == rec.their_escrow) {
    const auto ours =
        rec.our_escrow ? chain.authoritative_funding_height(*rec.our_escrow) : std::nullopt;
    if (!ours || *ours > block->height) return;
  }
  if (const auto other = highest_other_exit(store, rec.swap_session_id)) {
    if (chain.block_hash_at(other->height) != other->hash) return;
  }
  if (chain.block_hash_at(block->height) != block->hash) return;
  SwapRecord kept = rec;
  kept.settled_exit = store::SettledExit{escrow, *spender, block->height, block->hash};
  (void)store.put(kept);
}

// The SL's attempt to claim from the counterparty's completion on our escrow. Nothing when the
// attempt is given up; `own_refund_check` also gives up when our refund took our escrow.
Result<std::optional<RecoveryTick>> sl_extraction_attempt(SwapStore& store, const SwapRecord& rec,
                                                          const chain::ChainView& chain,
                                                          bool own_refund_check) {
  const std::optional<RecoveryTick> none;
  if (rec.their_escrow && confirmed(chain, *rec.their_escrow)) {
    const auto ours = sig64(rec.completion);
    if (!ours) return none;
    const auto spent_by = chain.spending_witness_sig(*rec.their_escrow);
    // The escrow we would claim went to someone else's signature.
    if (spent_by && *spent_by != *ours) return none;
  }
  if (!rec.our_escrow) return none;
  if (own_refund_check) {
    const auto ours = refund_txid(rec);
    const auto spender = chain.spend_txid(*rec.our_escrow);
    if (ours && spender && *ours == *spender) return none;
  }
  if (chain.spend_status(*rec.our_escrow).tag == Tag::Unspent) return none;
  const auto witness = chain.spending_witness_sig(*rec.our_escrow);
  if (!witness) return none;
  return RecoveryDriver::restore_and_extract(store, rec, *witness, chain);
}

// The record with our Setup's bytes: its own, else the sidecar's (records written before the
// Setup was kept past the funding phase).
SwapRecord with_our_setup(const SwapStore& store, SwapRecord rec) {
  if (rec.setup_tx) return rec;
  auto artifacts = runner::load_artifacts(store.dir(), rec.swap_session_id);
  if (artifacts && *artifacts && !(*artifacts)->setup_tx.empty())
    rec.setup_tx = (*artifacts)->setup_tx;
  return rec;
}

// The first input of `setup` that is not there for it now: spent by another transaction (with
// that spender), or its transaction in neither the chain nor the mempool (no spender).
std::optional<std::pair<tx::OutPoint, std::optional<tx::Txid>>> blocked_input(
    const tx::Transaction& setup, const chain::ChainView& chain) {
  const tx::Txid id = setup.txid();
  std::optional<std::pair<tx::OutPoint, std::optional<tx::Txid>>> missing;
  for (const auto& in : setup.inputs) {
    if (chain.spend_status(in.prevout).tag != Tag::Unspent) {
      const auto spender = chain.spend_txid(in.prevout);
      if (spender && *spender != id) return std::pair(in.prevout, spender);
      continue;
    }
    if (!missing && !chain.funding_height(in.prevout) && !chain.funding_tx_bytes(in.prevout))
      missing = std::pair(in.prevout, std::optional<tx::Txid>());
  }
  return missing;
}

Status end_refunded_with_exit(SwapStore& store, const SwapRecord& rec, const tx::OutPoint& exit,
                              const chain::ChainView& chain);

// Whether the holder is past its deadline, S + delta_early - delta_buffer: from then on the
// learner may lack the time to claim the holder's escrow before the holder's refund matures, so
// the holder's completion goes out no more, first or again, and it only refunds. Unless the
// learner's claim already took our escrow (in a block or in the mempool): no refund of ours can
// come back then, and our completion is our only way to the swap's value. Nor once the node has
// accepted our completion even once: the secret may be out, so our escrow is owed and our
// completion is our only way back, past the deadline too.
bool holder_past_deadline(const SwapRecord& rec, const chain::ChainView& chain) {
  if (rec.role != Role::SH || rec.s_height == 0) return false;
  const uint64_t deadline =
      uint64_t{rec.s_height} + rec.params.delta_early - rec.params.delta_buffer;
  return chain.tip_height() >= deadline && !backstop_driver::our_escrow_taken(rec, chain, true) &&
         !backstop_driver::secret_out(rec, chain);
}

// Past its deadline the holder only refunds: the abort decision over our own escrow, with the
// record ended Refunded (and its exit kept) once our refund is confirmed, whatever it said before.
Result<RecoveryTick> holder_refunds(SwapStore& store, const SwapRecord& rec,
                                    const chain::ChainView& chain) {
  if (!rec.our_escrow) return fail(Error::ordering("abort path without our escrow outpoint"));
  if (!rec.refund) return fail(Error::deadline("abort path without a pre-armed refund (G2)"));
  const AbortAction action = refund_decision(rec, chain);
  if (action == AbortAction::RefundConfirmed && rec.phase != SwapPhase::Refunded)
    QV_CHECK(end_refunded_with_exit(store, rec, *rec.our_escrow, chain));
  return tick(RecoveryTick::Abort{action});
}

// Our Setup mined while theirs is not, our escrow owed (the secret is out): the counterparty's
// completion can take our escrow, and ours takes theirs only once their Setup is mined, so theirs
// must go into the next block beside what took ours: it is pushed through its own anchor to the
// rate at which the block took ours (stand_beside). Waiting in the mempool, or out of it with
// every input there (sent again, with our child when the node refuses it at its fee), or with an
// input spent by a double-spend that waits in the mempool (our package replaces it). Nothing when
// an input of theirs is spent in a block, or its transaction is gone: that is decided as before.
std::optional<RecoveryTick> mined_alone(const SwapRecord& rec, const Sig64& ours,
                                        const chain::ChainView& chain) {
  if (!rec.our_escrow || !rec.their_escrow || !rec.their_setup_tx) return std::nullopt;
  if (chain.authoritative_funding_height(*rec.their_escrow) ||
      !chain.authoritative_funding_height(*rec.our_escrow) ||
      !backstop_driver::our_escrow_owed(rec, chain))
    return std::nullopt;
  const auto theirs = tx::Transaction::decode(*rec.their_setup_tx);
  if (!theirs || theirs->txid() != rec.their_escrow->txid) return std::nullopt;
  if (!chain.funding_tx_bytes(*rec.their_escrow)) {
    const auto blocked = blocked_input(*theirs, chain);
    if (blocked && (!blocked->second || chain.spend_status(blocked->first).tag != Tag::InMempool))
      return std::nullopt;
  }
  return tick(RecoveryTick::ResubmitSetup{{}, *rec.their_setup_tx, ours, true});
}

// Our completion (or claim) goes out again only where it can confirm: while the escrow it sweeps
// is missing from the chain, the counterparty's Setup that makes it is re-sent first, and only
// while it can enter the mempool. A Setup of theirs that cannot come back now leaves our escrow to
// its own abort path; when their completion already took our escrow nothing can go out
// (CompletionBlocked; lost_swap ends the swap once the spend that blocks it confirms). A holder
// past its deadline only refunds.
Result<RecoveryTick> completion_or_their_setup(SwapStore& store, const SwapRecord& rec,
                                               const Sig64& ours, const chain::ChainView& chain) {
  if (holder_past_deadline(rec, chain)) return holder_refunds(store, rec, chain);
  if (auto stand = mined_alone(rec, ours, chain)) return std::move(*stand);
  if (rec.their_escrow && rec.their_setup_tx &&
      !chain.authoritative_funding_height(*rec.their_escrow) &&
      !chain.funding_tx_bytes(*rec.their_escrow)) {
    const auto theirs = tx::Transaction::decode(*rec.their_setup_tx);
    const auto blocked = theirs ? blocked_input(*theirs, chain) : std::nullopt;
    if (!blocked) {
      // Their escrow must not come back while ours cannot: sent now, it would lie there for our
      // completion alone, and, owed to us, never go to their refund.
      if (RecoveryDriver::setup_lost(rec, chain))
        return tick(RecoveryTick::SetupLost{*store::setup_unit(rec)});
      return tick(RecoveryTick::ResubmitSetup{{}, *rec.their_setup_tx});
    }
    // Blocked only once a block holds their completion's spend of our escrow: before that the
    // mempool may still change.
    if (backstop_driver::our_escrow_taken(rec, chain, false))
      return tick(RecoveryTick::CompletionBlocked{blocked->first, blocked->second});
    // Our refund took our escrow (theirs can never confirm, so it was not owed): the record ends
    // Refunded, a Completed one too, whatever it said before.
    const AbortAction action = QV_TRY(RecoveryDriver::abort_action(rec, chain));
    if (action == AbortAction::RefundConfirmed && rec.phase != SwapPhase::Refunded)
      QV_CHECK(end_refunded_with_exit(store, rec, *rec.our_escrow, chain));
    return tick(RecoveryTick::Abort{action});
  }
  return tick(RecoveryTick::Completion{ours, false});
}

// Moves a record to Refunded (through AbortRefund) and keeps `exit` as its settled exit once it is
// deep enough. The first refused put is returned.
Status end_refunded_with_exit(SwapStore& store, const SwapRecord& rec, const tx::OutPoint& exit,
                              const chain::ChainView& chain) {
  SwapRecord copy = rec;
  copy.settled_exit.reset();
  if (copy.phase != SwapPhase::Refunded) {
    if (copy.phase != SwapPhase::AbortRefund) {
      copy.phase = SwapPhase::AbortRefund;
      QV_CHECK(store.put(copy));
    }
    copy.phase = SwapPhase::Refunded;
    QV_CHECK(store.put(copy));
  }
  keep_settled_exit(store, copy, exit, chain);
  return {};
}

// Ends a lost swap as Refunded and keeps the later of its two spends as its exit, so that a
// reorganisation that takes that block out opens the swap again.
Status end_swap_lost(SwapStore& store, const SwapRecord& rec, const RecoveryTick::Lost& lost,
                     const chain::ChainView& chain) {
  const tx::OutPoint their_end = lost.their_input.value_or(lost.their_escrow);
  const auto ours = chain.spend_block(lost.our_escrow);
  const auto theirs = chain.spend_block(their_end);
  const bool theirs_later = ours && theirs && theirs->height > ours->height;
  return end_refunded_with_exit(store, rec, theirs_later ? their_end : lost.our_escrow, chain);
}
}  // namespace

// ---- RecoveryTick -------------------------------------------------------------------------------

std::string RecoveryTick::debug() const {
  struct Visitor {
    std::string operator()(const Settled&) const { return "Settled"; }
    std::string operator()(const FundingPhase& f) const {
      if (!f.action) return "FundingPhase(None)";
      return "FundingPhase(Some(" + std::string(orchestrator::to_string(*f.action)) + "))";
    }
    std::string operator()(const AwaitingAbortRewrite&) const { return "AwaitingAbortRewrite"; }
    std::string operator()(const ExtractedClaim& e) const {
      return "ExtractedClaim { action: " + std::string(orchestrator::to_string(e.action)) +
             ", extracted: " + (e.extracted ? "true" : "false") +
             ", claim_sig: " + encoding::to_hex(e.claim_sig) + " }";
    }
    std::string operator()(const Completion& c) const {
      return "Completion { sig: " + encoding::to_hex(c.sig) +
             ", confirmed: " + (c.confirmed ? "true" : "false") + " }";
    }
    std::string operator()(const Abort& a) const {
      return "Abort(" + std::string(orchestrator::to_string(a.action)) + ")";
    }
    std::string operator()(const ResubmitSetup& r) const {
      std::string text =
          "ResubmitSetup { setup_tx: " + std::to_string(r.setup_tx.size()) + " bytes";
      if (!r.their_setup_tx.empty())
        text += ", their_setup_tx: " + std::to_string(r.their_setup_tx.size()) + " bytes";
      if (r.our_completion) text += ", our_completion: " + encoding::to_hex(*r.our_completion);
      if (r.stand_beside) text += ", stand_beside: true";
      return text + " }";
    }
    std::string operator()(const UnitBack& u) const {
      return "UnitBack { unit: " + u.unit.to_string() +
             (u.partner_can_complete ? ", partner_can_complete: true" : "") + " }";
    }
    std::string operator()(const Unwound& u) const {
      return "Unwound { unit: " + u.unit.to_string() + ", spender: " + tx::txid_hex(u.spender) +
             ", confirmed: " + (u.confirmed ? "true" : "false") + " }";
    }
    std::string operator()(const SetupsAwaited&) const { return "SetupsAwaited"; }
    std::string operator()(const SetupLost& u) const {
      return "SetupLost { unit: " + u.unit.to_string() + " }";
    }
    std::string operator()(const Lost& l) const {
      return "Lost { our_escrow: " + l.our_escrow.to_string() +
             ", swept_by: " + tx::txid_hex(l.swept_by) +
             ", their_escrow: " + l.their_escrow.to_string() +
             ", taken_by: " + tx::txid_hex(l.taken_by) +
             (l.their_input ? ", their_input: " + l.their_input->to_string() : std::string()) +
             " }";
    }
    std::string operator()(const TheirCompletion& c) const {
      return "TheirCompletion { sig: " + encoding::to_hex(c.sig) + " }";
    }
    std::string operator()(const CompletionBlocked& b) const {
      return "CompletionBlocked { input: " + b.input.to_string() +
             ", spender: " + (b.spender ? tx::txid_hex(*b.spender) : std::string("none")) + " }";
    }
  };
  return std::visit(Visitor{}, value);
}

std::ostream& operator<<(std::ostream& os, const RecoveryTick& t) {
  return os << t.debug();
}

std::optional<tx::Txid> refund_txid(const SwapRecord& record) {
  return backstop_driver::our_refund_txid(record);
}

std::optional<std::filesystem::path> authenticated_possession(const SwapStore& store,
                                                              const SwapId& id) {
  const std::filesystem::path path = store.dir() / (store::hex32(id) + ".possession");
  SwapRecord probe;
  probe.swap_session_id = id;
  probe.possession_path = path.string();
  if (!store.possession_record_authenticates(probe)) return std::nullopt;
  return path;
}

std::optional<std::string> settled_block_awaited(const chain::BlockStanding& standing,
                                                 uint32_t height) {
  const std::string block =
      "the block that settled this swap (height " + std::to_string(height) + ")";
  switch (standing.kind) {
    case chain::BlockStanding::Kind::NotKnownYet:
      return "the node does not know " + block + " yet: its tip " + std::to_string(standing.tip) +
             " is behind it; waiting for the node to catch up";
    case chain::BlockStanding::Kind::Syncing:
      return "the node is still syncing (its tip " + std::to_string(standing.tip) +
             ") and cannot say yet whether " + block +
             " is in its best chain; waiting for the node to catch up";
    default:
      return std::nullopt;
  }
}

// ---- Kept exits against the chain
// -----------------------------------------------------------------

RecoveryDriver::ExitCheck RecoveryDriver::check_settled_exits(SwapStore& store,
                                                              std::vector<SwapRecord>& records,
                                                              const chain::ChainView& chain) {
  ExitCheck out;
  const auto reopen = [&](SwapRecord& r, bool unnamed) {
    out.reopened.push_back({r.swap_session_id, r.settled_exit->height, unnamed});
    r.settled_exit.reset();
    // The block that confirmed our completion left the chain: the record says Completing again
    // until the chain holds it (its re-entry writes Completed back at once if it still does).
    SwapRecord open = r;
    if (!unnamed && open.phase == SwapPhase::Completed) open.phase = SwapPhase::Completing;
    // The caller decides on the re-opened copy either way; a refused write is made again by the
    // next pass, which finds the same fork.
    if (open.phase != r.phase && store.put(open)) {
      r = std::move(open);
      return;
    }
    (void)store.put(r);
  };
  // Highest height first.
  std::map<uint32_t, std::vector<size_t>, std::greater<>> by_height;
  for (size_t i = 0; i < records.size(); ++i) {
    SwapRecord& r = records[i];
    if (!r.settled_exit) continue;
    if (!r.settled_exit->block_hash) {
      reopen(r, true);
      continue;
    }
    by_height[r.settled_exit->height].push_back(i);
  }
  if (by_height.empty()) return out;
  const uint64_t unanswered = chain.unanswered_requests();
  auto it = by_height.begin();
  const auto unproven = [&](const Error& why) {
    for (; it != by_height.end(); ++it)
      for (size_t i : it->second) out.unproven.emplace_back(records[i].swap_session_id, why);
  };
  for (; it != by_height.end(); ++it) {
    const auto hash = chain.block_hash_at(it->first);
    if (chain.unanswered_requests() != unanswered) {
      unproven(chain::node_unanswered(chain));
      return out;
    }
    bool still_there = false;
    if (!hash) {
      // No block at that height in the node's best chain: the node says itself whether it knows
      // the block that settled these swaps. One it knows outside its best chain is a
      // reorganisation whatever the heights; only one it does not know yet is waited for.
      for (size_t i : it->second) {
        const auto standing = chain.block_standing(*records[i].settled_exit->block_hash, it->first);
        if (chain.unanswered_requests() != unanswered ||
            standing.kind == chain::BlockStanding::Kind::NoAnswer) {
          unproven(chain::node_unanswered(chain));
          return out;
        }
        if (const auto wait = settled_block_awaited(standing, it->first)) {
          out.unproven.emplace_back(records[i].swap_session_id, Error::rpc(*wait));
        } else if (standing.kind == chain::BlockStanding::Kind::InBestChain) {
          still_there = true;
        } else {
          reopen(records[i], false);
        }
      }
      if (still_there) break;
      continue;
    }
    for (size_t i : it->second) {
      if (*hash == *records[i].settled_exit->block_hash) {
        still_there = true;
      } else {
        reopen(records[i], false);
      }
    }
    // Every exit below this block lies in the chain it lies in.
    if (still_there) break;
  }
  return out;
}

// ---- Record-level decisions ---------------------------------------------------------------------

Result<AbortAction> RecoveryDriver::abort_action(const SwapRecord& rec,
                                                 const chain::ChainView& chain) {
  if (!rec.our_escrow) return fail(Error::ordering("abort path without our escrow outpoint"));
  if (!rec.refund) return fail(Error::deadline("abort path without a pre-armed refund (G2)"));
  if (rec.their_escrow && chain.spend_status(*rec.their_escrow).tag != Tag::Unspent) {
    const auto spent_by = chain.spending_witness_sig(*rec.their_escrow);
    const auto ours = sig64(rec.completion);
    if (ours && spent_by && *ours == *spent_by) return AbortAction::CompletionWon;
  }
  return refund_decision(rec, chain);
}

Status RecoveryDriver::persist_abort_terminal(SwapStore& store, const SwapRecord& rec,
                                              AbortAction action) {
  SwapPhase target;
  if (action == AbortAction::RefundConfirmed) {
    target = SwapPhase::Refunded;
  } else if (action == AbortAction::CompletionWon && rec.role == Role::SH &&
             sig64(rec.completion)) {
    target = SwapPhase::Completed;
  } else {
    return {};
  }
  if (rec.phase == SwapPhase::Completed || rec.phase == SwapPhase::Refunded) return {};
  SwapRecord copy = rec;
  // The phase table reaches either terminal from the abort path only through AbortRefund.
  if (copy.phase != SwapPhase::AbortRefund) {
    copy.phase = SwapPhase::AbortRefund;
    QV_CHECK(store.put(copy));
  }
  copy.phase = target;
  return store.put(copy);
}

Result<std::optional<RecoveryTick>> RecoveryDriver::restore_and_extract(
    SwapStore& store, const SwapRecord& rec, std::span<const uint8_t, 64> sig,
    const chain::ChainView& chain) {
  const auto path = store.possession_file(rec);
  if (!path) return fail(Error::ordering("restore-and-extract without a possession pointer"));
  const auto state = QV_TRY(settlement::state_machine::Possessing::restore_secret_learner(
      *path, rec.swap_session_id, store.platform_key().span()));
  if (!crypto::ValidatedFinalSig::from_bytes(sig)) return std::optional<RecoveryTick>();
  // A claim that cannot be completed is not an error: the record falls back to its abort path.
  auto claim = state.claim_after_reveal(sig, chain.tip_height());
  if (!claim) return std::optional<RecoveryTick>();
  const Sig64 claim_sig = claim->first;
  SwapRecord copy = rec;
  // A record rebuilt without both escrow heights lacks the co-funding baseline that Completing
  // needs; both escrows are in blocks by now.
  if (copy.s_height == 0 && copy.our_escrow && copy.their_escrow) {
    const auto ours = chain.funding_height(*copy.our_escrow);
    const auto theirs = chain.funding_height(*copy.their_escrow);
    if (ours && theirs) {
      copy.s_height = std::max(*ours, *theirs);
      copy.sweep_escrow_height = *theirs;
    }
  }
  copy.phase = SwapPhase::Completing;
  copy.completion = std::vector<uint8_t>(claim_sig.begin(), claim_sig.end());
  // The counterparty's completion the claim was made from, kept: once our claim took their
  // escrow it is ours to send again whenever the chain loses it.
  if (!copy.their_completion) copy.their_completion = std::vector<uint8_t>(sig.begin(), sig.end());
  QV_CHECK(store.put(copy));
  return std::optional<RecoveryTick>(
      tick(RecoveryTick::ExtractedClaim{AbortAction::Wait, true, claim_sig}));
}

// ---- Per-phase re-entry -------------------------------------------------------------------------

bool RecoveryDriver::setup_lost(const SwapRecord& rec, const chain::ChainView& chain) {
  if (!rec.our_escrow || !rec.setup_tx || chain.authoritative_funding_height(*rec.our_escrow))
    return false;
  const auto setup = tx::Transaction::decode(*rec.setup_tx);
  return setup && store::setup_unit(rec) &&
         setup_return::inputs_of(*setup, chain) == setup_return::Inputs::Missing;
}

bool RecoveryDriver::completion_may_take(const SwapRecord& rec, const chain::ChainView& chain) {
  const auto ours = sig64(rec.completion);
  if (!ours || !rec.their_escrow) return false;
  if (chain.authoritative_funding_height(*rec.their_escrow)) {
    if (!confirmed(chain, *rec.their_escrow)) return true;
    const auto spent_by = chain.spending_witness_sig(*rec.their_escrow);
    return spent_by && *spent_by == *ours;
  }
  if (chain.funding_tx_bytes(*rec.their_escrow)) return true;
  if (!rec.their_setup_tx) return false;
  const auto theirs = tx::Transaction::decode(*rec.their_setup_tx);
  return theirs && theirs->txid() == rec.their_escrow->txid &&
         setup_return::inputs_of(*theirs, chain) == setup_return::Inputs::Available;
}

namespace {
// Our Setup (its escrow not in a block) goes out again while the coins it spends are there; while
// the transaction that made our unit is in neither the chain nor the mempool it cannot (SetupLost).
RecoveryTick our_setup_again(const SwapRecord& rec, const chain::ChainView& chain) {
  if (RecoveryDriver::setup_lost(rec, chain))
    return tick(RecoveryTick::SetupLost{*store::setup_unit(rec)});
  return tick(RecoveryTick::ResubmitSetup{*rec.setup_tx, {}});
}
}  // namespace

Result<RecoveryTick> RecoveryDriver::reenter_funding(SwapStore& store, const SwapRecord& rec,
                                                     const chain::ChainView& chain) {
  if (!rec.our_escrow) return tick(RecoveryTick::FundingPhase{});
  if (chain.authoritative_funding_height(*rec.our_escrow)) {
    // A live swap's record has no possession record while it is in Funding: one behind it means
    // a secret learner that released and was then rebuilt from its sidecar. It claims first.
    const auto possession = rec.possession_path
                                ? std::optional(std::filesystem::path(*rec.possession_path))
                                : authenticated_possession(store, rec.swap_session_id);
    if (possession) {
      SwapRecord copy = rec;
      copy.role = Role::SL;
      copy.possession_path = possession->string();
      copy.phase = SwapPhase::AbortRefund;
      QV_CHECK(store.put(copy));
      return reenter_abort_refund(store, copy, chain);
    }
    const AbortAction action = QV_TRY(abort_action(rec, chain));
    QV_CHECK(persist_abort_terminal(store, rec, action));
    return tick(RecoveryTick::FundingPhase{action});
  }
  // A second reading, so that one flaky answer does not re-submit a Setup that is in a block.
  if (rec.setup_tx && !chain.authoritative_funding_height(*rec.our_escrow))
    return our_setup_again(rec, chain);
  return tick(RecoveryTick::FundingPhase{});
}

Result<RecoveryTick> RecoveryDriver::reenter_released(SwapStore& store, const SwapRecord& rec,
                                                      const chain::ChainView& chain) {
  if (rec.role == Role::SH) return fail(Error::ordering("Released record is not SecretLearner"));
  const auto path = store.possession_file(rec);
  if (!path) return fail(Error::ordering("Released record without a possession pointer"));
  if (!rec.our_escrow) return fail(Error::ordering("Released record without our escrow outpoint"));
  // The possession record must still open before anything else is decided.
  QV_TRY(settlement::state_machine::Possessing::restore_secret_learner(
      *path, rec.swap_session_id, store.platform_key().span()));
  auto extracted = QV_TRY(sl_extraction_attempt(store, rec, chain, false));
  if (extracted) return std::move(*extracted);
  if (!rec.refund) return fail(Error::deadline("Released record without a pre-armed refund (G2)"));
  const AbortAction action = refund_decision(rec, chain);
  QV_CHECK(persist_abort_terminal(store, rec, action));
  return tick(RecoveryTick::ExtractedClaim{action, false, {}});
}

bool RecoveryDriver::partner_can_complete(const SwapStore& store, const SwapRecord& rec) {
  // A record rebuilt from its sidecar cannot show that the exchange never happened.
  if (rec.completion || rec.rebuilt) return true;
  switch (rec.phase) {
    case SwapPhase::Released:
    case SwapPhase::Completing:
    case SwapPhase::Completed:
      return true;
    default:
      break;
  }
  return rec.possession_path || authenticated_possession(store, rec.swap_session_id);
}

Result<std::optional<RecoveryTick>> RecoveryDriver::setups_first(SwapStore& store,
                                                                 const SwapRecord& stored,
                                                                 const chain::ChainView& chain) {
  const std::optional<RecoveryTick> none;
  if (!stored.our_escrow || stored.phase == SwapPhase::Signing) return none;
  if (chain.authoritative_funding_height(*stored.our_escrow)) return none;
  SwapRecord claimed = stored;
  // A learner that has not claimed yet while the holder's completion on our escrow shows (in the
  // mempool too, where a reorganisation put it back): the secret is out, so it claims first and
  // holds its claim before anything of its unit is decided.
  if (stored.role == Role::SL && !sig64(stored.completion) &&
      (stored.phase == SwapPhase::Released || stored.phase == SwapPhase::AbortRefund) &&
      store.possession_file(stored) &&
      chain.spend_status(*stored.our_escrow).tag != Tag::Unspent) {
    const auto extracted = QV_TRY(sl_extraction_attempt(
        store, stored, chain, stored.phase == SwapPhase::AbortRefund));
    if (extracted) {
      if (auto now = QV_TRY(store.get(stored.swap_session_id))) claimed = std::move(*now);
    }
  }
  const SwapRecord rec = with_our_setup(store, claimed);
  const auto unit = store::setup_unit(rec);
  if (!unit) return none;
  const tx::Txid setup_txid = QV_TRY(runner::txid_of(*rec.setup_tx));
  // Another transaction took our unit: the swap can lock nothing any more.
  const auto unit_status = chain.spend_status(*unit);
  if (unit_status.tag != Tag::Unspent) {
    const auto spender = chain.spend_txid(*unit);
    if (spender && *spender != setup_txid) {
      const bool in_block = unit_status.tag == Tag::Confirmed;
      if (in_block) QV_CHECK(end_unwound(store, rec, *unit, chain));
      return std::optional(tick(RecoveryTick::Unwound{*unit, *spender, in_block}));
    }
  }
  if (!rec.their_escrow) return none;
  const auto our_setup = tx::Transaction::decode(*rec.setup_tx);
  if (!our_setup) return fail(Error::validation("stored Setup does not decode"));
  using setup_return::Verdict;
  const bool presigned = partner_can_complete(store, rec);
  // A swap that never settled: its own funding flow re-submits our Setup, unless their escrow is
  // already spent (refunded): ours must then never confirm, and our unit comes home. Without the
  // baseline no exchange began here, unless the record was rebuilt after it: then the partner
  // may complete on ours, and the rule below holds as for any record.
  if (rec.s_height == 0 && !presigned) {
    if (!chain.authoritative_funding_height(*rec.their_escrow) ||
        chain.spend_status(*rec.their_escrow).tag == Tag::Unspent)
      return none;
    const auto facts =
        QV_TRY(setup_return::read_facts(rec, *our_setup, std::nullopt, chain, false));
    if (facts.their_escrow_spend == setup_return::EscrowSpend::Other &&
        setup_return::decide(facts) == Verdict::SpendBack)
      return std::optional(tick(RecoveryTick::UnitBack{*unit}));
    return none;
  }
  // Both escrows were in the chain once and a reorganisation took ours out.
  auto theirs = rec.their_setup_tx;
  if (!theirs) {
    theirs = chain.funding_tx_bytes(*rec.their_escrow);
    if (theirs) {
      SwapRecord copy = stored;
      copy.their_setup_tx = theirs;
      (void)store.put(copy);  // kept next pass if refused now
    }
  }
  std::optional<tx::Transaction> their_setup;
  if (theirs) {
    if (auto decoded = tx::Transaction::decode(*theirs)) their_setup = std::move(*decoded);
    // Bytes that are not the Setup that makes their escrow are no Setup of theirs.
    if (their_setup && their_setup->txid() != rec.their_escrow->txid) their_setup.reset();
  }
  auto facts = QV_TRY(setup_return::read_facts(rec, *our_setup, their_setup, chain, presigned));
  const Verdict verdict = setup_return::decide(facts);
  // Owed while their Setup is out of the chain: our completion goes out after the Setups (and is
  // pushed as any owed completion once their Setup is mined). Our Setup already waiting in the
  // mempool is not sent again. Their escrow confirmed is decided as before: our completion waits for ours.
  const std::optional<Sig64> completion =
      facts.owed && facts.theirs != setup_return::Place::Confirmed ? sig64(rec.completion)
                                                                   : std::nullopt;
  const std::vector<uint8_t> ours_to_send =
      completion && facts.ours == setup_return::Place::Mempool ? std::vector<uint8_t>()
                                                               : *rec.setup_tx;
  // Whether theirs could still come back: then the pre-signatures alone send our unit home.
  facts.presigned = false;
  facts.owed = false;
  const bool only_presigned = setup_return::decide(facts) != Verdict::SpendBack;
  switch (verdict) {
    case Verdict::Nothing:
      return none;
    case Verdict::Unwound:
    case Verdict::OursLost:
      return std::optional(tick(RecoveryTick::SetupLost{*unit}));
    case Verdict::SendTheirs:
    case Verdict::Wait:
      if (!their_setup) return std::optional(tick(RecoveryTick::SetupsAwaited{}));
      return std::optional(tick(RecoveryTick::ResubmitSetup{{}, *theirs}));
    case Verdict::SendOurs:
      return std::optional(tick(RecoveryTick::ResubmitSetup{ours_to_send, {}, completion}));
    case Verdict::SendBoth:
      if (!their_setup) return std::optional(tick(RecoveryTick::SetupsAwaited{}));
      return std::optional(tick(RecoveryTick::ResubmitSetup{ours_to_send, *theirs, completion}));
    case Verdict::StandBeside:
      if (!their_setup) return std::optional(tick(RecoveryTick::SetupsAwaited{}));
      return std::optional(tick(RecoveryTick::ResubmitSetup{{}, *theirs, completion, true}));
    case Verdict::SpendBack:
      return std::optional(tick(RecoveryTick::UnitBack{*unit, only_presigned}));
    case Verdict::Awaited:
      return std::optional(tick(RecoveryTick::SetupsAwaited{}));
  }
  return none;
}

std::optional<RecoveryTick::CompletionBlocked> RecoveryDriver::completion_blocked(
    const SwapRecord& rec, const chain::ChainView& chain) {
  if (rec.phase != SwapPhase::Completing && rec.phase != SwapPhase::Completed) return std::nullopt;
  if (rec.settled_exit || !sig64(rec.completion) || !rec.their_escrow || !rec.their_setup_tx)
    return std::nullopt;
  if (chain.authoritative_funding_height(*rec.their_escrow) ||
      chain.funding_tx_bytes(*rec.their_escrow))
    return std::nullopt;
  const auto theirs = tx::Transaction::decode(*rec.their_setup_tx);
  if (!theirs) return std::nullopt;
  const auto blocked = blocked_input(*theirs, chain);
  if (!blocked || !backstop_driver::our_escrow_taken(rec, chain, false)) return std::nullopt;
  return RecoveryTick::CompletionBlocked{blocked->first, blocked->second};
}

Status RecoveryDriver::end_unwound(SwapStore& store, const SwapRecord& rec,
                                   const tx::OutPoint& unit, const chain::ChainView& chain) {
  return end_refunded_with_exit(store, rec, unit, chain);
}

Result<RecoveryTick> RecoveryDriver::reenter_completing(SwapStore& store, const SwapRecord& rec,
                                                        const chain::ChainView& chain) {
  if (!rec.completion)
    return fail(Error::abort("Completing record missing its completion signature"));
  const auto ours = sig64(rec.completion);
  if (!ours) return fail(Error::validation("persisted completion signature is not 64 bytes"));
  if (!rec.their_escrow)
    return fail(Error::ordering("Completing record without the swept escrow outpoint"));
  if (!confirmed(chain, *rec.their_escrow))
    return completion_or_their_setup(store, rec, *ours, chain);
  const auto spent_by = chain.spending_witness_sig(*rec.their_escrow);
  if (!spent_by) return tick(RecoveryTick::Completion{*ours, false});
  SwapRecord copy = rec;
  if (*spent_by == *ours) {
    copy.phase = SwapPhase::Completed;
    QV_CHECK(store.put(copy));
    if (auto due = their_completion_due(copy, chain)) return std::move(*due);
    keep_settled_exit(store, copy, *rec.their_escrow, chain);
    return tick(RecoveryTick::Completion{*ours, true});
  }
  copy.phase = SwapPhase::AbortRefund;
  QV_CHECK(store.put(copy));
  const AbortAction action = QV_TRY(abort_action(copy, chain));
  QV_CHECK(persist_abort_terminal(store, copy, action));
  return tick(RecoveryTick::Abort{action});
}

Result<RecoveryTick> RecoveryDriver::reenter_completed(SwapStore& store, const SwapRecord& rec,
                                                       const chain::ChainView& chain) {
  if (!rec.their_escrow)
    return fail(Error::ordering("Completed record without the swept escrow outpoint"));
  const auto ours = sig64(rec.completion);
  if (!confirmed(chain, *rec.their_escrow)) {
    if (!ours) return tick(RecoveryTick::Settled{});
    return completion_or_their_setup(store, rec, *ours, chain);
  }
  if (!ours) return tick(RecoveryTick::Settled{});
  const auto spent_by = chain.spending_witness_sig(*rec.their_escrow);
  if (!spent_by) return tick(RecoveryTick::Abort{AbortAction::Wait});
  if (*spent_by == *ours) {
    // The learner keeps its exit only once the holder's completion is back on our escrow: until
    // then it is ours to send again.
    if (auto due = their_completion_due(rec, chain)) return std::move(*due);
    keep_settled_exit(store, rec, *rec.their_escrow, chain);
    return tick(RecoveryTick::Settled{});
  }
  // The chain now shows another spend of the escrow we swept: back onto the abort path.
  SwapRecord copy = rec;
  copy.phase = SwapPhase::AbortRefund;
  const AbortAction action = QV_TRY(abort_action(copy, chain));
  if (action == AbortAction::CompletionWon && rec.role == Role::SH) {
    return tick(RecoveryTick::Abort{action});
  }
  QV_CHECK(store.put(copy));
  QV_CHECK(persist_abort_terminal(store, copy, action));
  return tick(RecoveryTick::Abort{action});
}

Result<RecoveryTick> RecoveryDriver::reenter_abort_refund(SwapStore& store, const SwapRecord& rec,
                                                          const chain::ChainView& chain) {
  if (rec.role == Role::SL && rec.possession_path) {
    auto extracted = QV_TRY(sl_extraction_attempt(store, rec, chain, true));
    if (extracted) return std::move(*extracted);
  }
  if (rec.our_escrow && rec.setup_tx && !chain.authoritative_funding_height(*rec.our_escrow))
    return our_setup_again(rec, chain);
  const AbortAction action = QV_TRY(abort_action(rec, chain));
  QV_CHECK(persist_abort_terminal(store, rec, action));
  return tick(RecoveryTick::Abort{action});
}

Result<RecoveryTick> RecoveryDriver::reenter_refunded(SwapStore& store, const SwapRecord& rec,
                                                      const chain::ChainView& chain) {
  if (!rec.our_escrow) return fail(Error::ordering("Refunded record without our escrow outpoint"));
  const auto ours = refund_txid(rec);
  if (confirmed(chain, *rec.our_escrow)) {
    const auto spender = chain.spend_txid(*rec.our_escrow);
    if (ours && spender && *ours == *spender) {
      keep_settled_exit(store, rec, *rec.our_escrow, chain);
      return tick(RecoveryTick::Settled{});
    }
  }
  if (rec.role == Role::SL && rec.possession_path) {
    auto extracted = QV_TRY(sl_extraction_attempt(store, rec, chain, true));
    if (extracted) return std::move(*extracted);
  }
  const AbortAction action = QV_TRY(abort_action(rec, chain));
  return tick(RecoveryTick::Abort{action});
}

SwapRecord RecoveryDriver::with_chain_maturity(SwapStore& store, const SwapRecord& rec,
                                               const chain::ChainView& chain) {
  // Below the armed maturity the refund is early by any reckoning: no chain read is needed. A
  // finished record is left as stored: the store takes no other change to it than its settled
  // exit, which a corrected copy would carry in vain.
  if (!rec.refund || !rec.our_escrow || rec.phase == SwapPhase::Signing ||
      rec.phase == SwapPhase::Completed || rec.phase == SwapPhase::Refunded ||
      chain.tip_height() < rec.refund->maturity())
    return rec;
  const auto csv = rec.refund->relative_delay();
  const auto confirmed_at = chain.funding_height(*rec.our_escrow);
  if (!csv || !confirmed_at) return rec;
  const uint64_t due = uint64_t{*confirmed_at} + *csv;
  if (due > UINT32_MAX || due == rec.refund->maturity()) return rec;
  SwapRecord copy = rec;
  copy.refund = rec.refund->with_maturity(static_cast<uint32_t>(due));
  // The decision below uses the corrected copy either way; a refused write is retried on the
  // next pass, which finds the same difference.
  (void)store.put(copy);
  return copy;
}

SwapRecord RecoveryDriver::with_chain_exit(SwapStore& store, const SwapRecord& rec,
                                           const chain::ChainView& chain) {
  // Refunded is written once our refund confirmed: not confirmed now, it left the chain.
  if (rec.phase != SwapPhase::Refunded) return rec;
  const auto ours = refund_txid(rec);
  if (!ours || !rec.our_escrow) return rec;
  const uint64_t unanswered = chain.unanswered_requests();
  if (confirmed(chain, *rec.our_escrow) && chain.spend_txid(*rec.our_escrow) == ours) return rec;
  // A node that did not answer shows nothing gone: its silence reads as "unspent".
  if (chain.unanswered_requests() != unanswered || !chain.node_online()) return rec;
  // A swap whose unit another transaction took ended there, with nothing to refund.
  if (const auto unit = store::setup_unit(rec); unit && confirmed(chain, *unit)) {
    const auto setup = runner::txid_of(*rec.setup_tx);
    const auto spender = chain.spend_txid(*unit);
    if (setup && spender && *spender != *setup) return rec;
  }
  SwapRecord copy = rec;
  copy.phase = SwapPhase::AbortRefund;
  copy.settled_exit.reset();
  // A refused write leaves the record finished on disk: decide on it as stored then.
  return store.put(copy) ? copy : rec;
}

SwapRecord RecoveryDriver::with_chain_completion(SwapStore& store, const SwapRecord& rec,
                                                 const chain::ChainView& chain) {
  if (rec.completion || !rec.their_escrow ||
      (rec.phase != SwapPhase::Funding && rec.phase != SwapPhase::AbortRefund))
    return rec;
  const bool spent = chain.spend_status(*rec.their_escrow).tag != Tag::Unspent;
  // Unspent now, and our escrow out of the chain (a reorganisation took the Setups out): a record
  // rebuilt from its sidecar after our completion went out holds no signature, yet the partner
  // can complete on our escrow. The node's transaction index still holds our completion when a
  // block held it once, in the best chain or not.
  if (!spent && (!rec.our_escrow || chain.authoritative_funding_height(*rec.our_escrow)))
    return rec;
  const auto spender = spent ? chain.spend_txid(*rec.their_escrow) : std::nullopt;
  if (spent && !spender) return rec;
  const auto artifacts = runner::load_artifacts(store.dir(), rec.swap_session_id);
  if (!artifacts || !*artifacts) return rec;
  const auto sides = runner::sides_of(**artifacts);
  if (!sides || sides->their_escrow != *rec.their_escrow || !sides->our_completion) return rec;
  const tx::Txid ours = sides->our_completion->tx.txid();
  std::optional<Sig64> sig;
  if (spent) {
    if (ours != *spender) return rec;
    sig = chain.spending_witness_sig(*rec.their_escrow);
  } else if (const auto bytes = chain.indexed_tx(ours)) {
    const auto found = tx::Transaction::decode(*bytes);
    if (found && !found->inputs.empty() && found->inputs[0].prevout == *rec.their_escrow &&
        !found->inputs[0].witness.empty() && found->inputs[0].witness[0].size() >= 64) {
      sig.emplace();
      std::copy_n(found->inputs[0].witness[0].begin(), 64, sig->begin());
    }
  }
  if (!sig) return rec;
  SwapRecord copy = rec;
  copy.completion = std::vector<uint8_t>(sig->begin(), sig->end());
  // The decision below uses the copy either way; a refused write is made again next pass.
  (void)store.put(copy);
  return copy;
}

std::optional<std::vector<uint8_t>> RecoveryDriver::their_setup_from_chain(
    const SwapRecord& rec, const chain::ChainView& chain) {
  if (rec.their_setup_tx || !rec.their_escrow || !rec.our_escrow || rec.phase == SwapPhase::Signing)
    return std::nullopt;
  // Only where it decides something: our escrow taken in a block by another transaction than our
  // refund while their escrow is not confirmed.
  if (!confirmed(chain, *rec.our_escrow)) return std::nullopt;
  const auto swept_by = chain.spend_txid(*rec.our_escrow);
  const auto refund = refund_txid(rec);
  if (!swept_by || !refund || *refund == *swept_by) return std::nullopt;
  if (chain.authoritative_funding_height(*rec.their_escrow)) return std::nullopt;
  // Their Setup was in a block once (the exchange needs both escrows confirmed): the node's
  // transaction index keeps it after that block left the chain.
  auto bytes = chain.funding_tx_bytes(*rec.their_escrow);
  if (!bytes) bytes = chain.indexed_tx(rec.their_escrow->txid);
  if (!bytes) return std::nullopt;
  const auto setup = tx::Transaction::decode(*bytes);
  if (!setup || setup->txid() != rec.their_escrow->txid ||
      rec.their_escrow->vout >= setup->outputs.size())
    return std::nullopt;
  return bytes;
}

SwapRecord RecoveryDriver::with_chain_their_setup(SwapStore& store, const SwapRecord& rec,
                                                  const chain::ChainView& chain) {
  auto bytes = their_setup_from_chain(rec, chain);
  if (!bytes) return rec;
  SwapRecord copy = rec;
  copy.their_setup_tx = std::move(*bytes);
  // The decision below uses the copy either way; a refused write is made again next pass.
  (void)store.put(copy);
  return copy;
}

std::optional<RecoveryTick::Lost> RecoveryDriver::lost_swap(const SwapStore& store,
                                                             const SwapRecord& rec,
                                                             const chain::ChainView& chain) {
  if (!rec.our_escrow || !rec.their_escrow || rec.phase == SwapPhase::Signing) return std::nullopt;
  if (!confirmed(chain, *rec.our_escrow)) return std::nullopt;
  const auto swept_by = chain.spend_txid(*rec.our_escrow);
  if (!swept_by) return std::nullopt;
  if (const auto refund = refund_txid(rec); !refund || *refund == *swept_by) return std::nullopt;
  if (!confirmed(chain, *rec.their_escrow) &&
      !chain.authoritative_funding_height(*rec.their_escrow)) {
    // Their escrow never came back: lost once their Setup never can, an input of it spent in a
    // block by another transaction (a spend in the mempool may yet be replaced).
    if (!chain.spend_block(*rec.our_escrow)) return std::nullopt;
    const auto blocked = setup_return::their_setup_spent_in_block(rec, chain);
    if (!blocked) return std::nullopt;
    return RecoveryTick::Lost{*rec.our_escrow, *swept_by, *rec.their_escrow, blocked->second,
                              blocked->first};
  }
  if (!confirmed(chain, *rec.their_escrow)) return std::nullopt;
  const auto taken_by = chain.spend_txid(*rec.their_escrow);
  if (!taken_by) return std::nullopt;
  // Our completion, named by its template's txid (the witness does not change it) or by our
  // signature in the spend's witness.
  if (const auto artifacts = runner::load_artifacts(store.dir(), rec.swap_session_id);
      artifacts && *artifacts) {
    const auto sides = runner::sides_of(**artifacts);
    if (sides && sides->our_completion && sides->our_completion->tx.txid() == *taken_by)
      return std::nullopt;
  }
  if (const auto ours = sig64(rec.completion)) {
    const auto witness = chain.spending_witness_sig(*rec.their_escrow);
    if (witness && *witness == *ours) return std::nullopt;
  }
  if (!chain.spend_block(*rec.our_escrow) || !chain.spend_block(*rec.their_escrow))
    return std::nullopt;
  return RecoveryTick::Lost{*rec.our_escrow, *swept_by, *rec.their_escrow, *taken_by};
}

Result<RecoveryTick> RecoveryDriver::reenter_one(SwapStore& store, const SwapRecord& stored,
                                                 const chain::ChainView& live) {
  // Its exit is buried deep and kept: nothing left to ask the chain.
  if (stored.settled_exit) return tick(RecoveryTick::Settled{});
  // One decision, one reading of the chain: the maturity correction skips its read while the tip
  // is below the armed maturity, so a block landing before the refund decision read the tip again
  // would offer the refund against the armed maturity, earlier than the node takes it.
  const chain::TickCachedView chain(live);
  const SwapRecord rec = with_chain_their_setup(
      store,
      with_chain_exit(
          store, with_chain_completion(store, with_chain_maturity(store, stored, chain), chain),
          chain),
      chain);
  // Escrows a reorganisation took out come back first, in order, or not at all.
  if (auto first = QV_TRY(setups_first(store, rec, chain))) return std::move(*first);
  // Nothing of the swap can come back: it ends here, saying so.
  if (auto lost = lost_swap(store, rec, chain)) {
    QV_CHECK(end_swap_lost(store, rec, *lost, chain));
    return tick(std::move(*lost));
  }
  switch (rec.phase) {
    case SwapPhase::Funding:
      return reenter_funding(store, rec, chain);
    case SwapPhase::Signing:
      return tick(RecoveryTick::AwaitingAbortRewrite{});
    case SwapPhase::Released:
      return reenter_released(store, rec, chain);
    case SwapPhase::Completing:
      return reenter_completing(store, rec, chain);
    case SwapPhase::Completed:
      return reenter_completed(store, rec, chain);
    case SwapPhase::AbortRefund:
      return reenter_abort_refund(store, rec, chain);
    case SwapPhase::Refunded:
      return reenter_refunded(store, rec, chain);
  }
  return fail(Error::validation("swap record: unknown phase"));
}

Result<RecoveryScan> RecoveryDriver::reenter_all(SwapStore& store, const chain::ChainView& chain) {
  auto listing = QV_TRY(store.list());
  RecoveryScan scan;
  auto exits = check_settled_exits(store, listing.records, chain);
  scan.reopened = std::move(exits.reopened);
  for (const auto& rec : listing.records) {
    // A kept exit the node cannot vouch for now is neither settled nor driven.
    if (auto u = std::ranges::find(exits.unproven, rec.swap_session_id,
                                   &std::pair<SwapId, Error>::first);
        u != exits.unproven.end()) {
      scan.failures.emplace_back(rec.swap_session_id, u->second);
      continue;
    }
    // A decision read from a node that left a request unanswered rests on folded answers
    // ("unspent", "not confirmed"): it is this record's failure, and the next pass asks again.
    const uint64_t unanswered = chain.unanswered_requests();
    auto t = reenter_one(store, rec, chain);
    if (t && chain.unanswered_requests() != unanswered) t = fail(chain::node_unanswered(chain));
    if (t) {
      scan.decisions.emplace_back(rec.swap_session_id, std::move(*t));
    } else {
      scan.failures.emplace_back(rec.swap_session_id, std::move(t.error()));
    }
  }
  scan.unreadable = std::move(listing.unreadable);
  return scan;
}

}  // namespace quorvane::wallet::recovery_driver
