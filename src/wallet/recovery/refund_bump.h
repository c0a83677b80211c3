// The push of a transaction of ours that spends an escrow and has its anchor at output 1 (the
// pre-armed refund, our completion or claim): a CPFP child spends the anchor and coins of the
// wallet and pays for both, and the two go to the node as a package, at a rate that rises each
// block until it is mined. The one way every command pushes such a transaction: the standalone
// watch mode, recovery, the live loops' backstop and `SwapApp::backstop_execute`. The same
// machinery pushes the counterparty's Setup to stand beside ours at a given rate (push_to_stand).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chain/chain_view.h"
#include "error.h"
#include "tx/outpoint.h"
#include "tx/transaction.h"
#include "wallet/storage/store.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::engine {
class SwapEngine;
}

namespace quorvane::wallet::refund_bump {

// The largest child fee a push may pay, whatever is at stake.
inline constexpr uint64_t kMaxRefundChildFee = 200'000;

// Blocks before its deadline by which a push reaches the ceiling (at most a quarter of its
// window), and the window a push is given from its first child when no deadline is known.
inline constexpr uint32_t kPushMarginBlocks = 6;
inline constexpr uint32_t kRefundPushWindow = 24;
// The most wallet coins one child spends: a version-3 child of an unconfirmed parent stays
// within 1,000 vB.
inline constexpr size_t kMaxChildCoins = 12;

// Where a push starts rising and the height by which its transaction must be mined, both heights
// of the chain, so every process reads the same rate at the same tip.
struct PushClock {
  uint32_t start_height = 0;
  uint32_t deadline_height = 0;
  bool operator==(const PushClock&) const = default;
};

// The chain facts one block's push rate follows from.
struct PushSchedule {
  uint64_t start_rate = 0;  // the override, the node's estimate or 2 sat/vB, never below its floor
  uint64_t parent_fee = 0;
  uint64_t parent_vsize = 0;
  uint64_t incremental_rate = 1;  // the node's, sat/vB
  uint32_t tip = 0;
  PushClock clock;
  uint64_t ceiling = kMaxRefundChildFee;  // the most one child pays (push_ceiling)
};

// The most one child of a push may pay: what its transaction brings back to us (`back`, its
// output 0: the refund's, the completion's or the claim's payment to us) less that output's dust,
// and never more than kMaxRefundChildFee. 0 when the output is dust itself. A push never burns
// more than the coin it saves.
uint64_t push_ceiling(const tx::TxOut& back);
// The same for `value` brought back to an output whose dust threshold is `dust`.
uint64_t push_ceiling(uint64_t value, uint64_t dust);
// The most a push may pay where a rival spend can take what it protects first: `value` (what is
// at stake) less `dust`, with no cap beside it. 0 when the value is dust itself.
uint64_t stake_ceiling(uint64_t value, uint64_t dust);

// Virtual bytes of a child spending the anchor and `coins` key-path coins into one change.
uint64_t child_vbytes(size_t coins);

// The package rate (sat/vB) a push asks at `tip`. It starts at the higher of `start_rate` and
// what the parent pays plus the incremental rate, and rises geometrically each block after
// `start_height` to the rate at which a one-coin child pays `ceiling`, reached
// min(kPushMarginBlocks, window / 4) blocks before the deadline and held from there on. Never
// above that top, unless the start itself is above it (the child then pays the ceiling).
uint64_t push_rate(const PushSchedule& schedule);

// The most one child can pay from coins of these values (the anchor's value aside): the largest
// kMaxChildCoins of them less the smallest change, never above `ceiling`, and how many it takes.
struct ChildCapacity {
  size_t coins = 0;
  uint64_t fee = 0;
  bool operator==(const ChildCapacity&) const = default;
};
ChildCapacity child_capacity(std::vector<uint64_t> values, uint64_t ceiling = kMaxRefundChildFee);

// The refund to push and what its fee is judged against.
struct StalledRefund {
  store::SwapId swap_session_id{};
  std::span<const uint8_t> refund_bytes;  // the signed pre-armed refund
  std::optional<tx::Txid> refund_txid;    // when the bytes are exactly one transaction
  uint64_t escrow_value = 0;              // the escrow the refund spends
  uint64_t anchor_value = 0;              // anchor_sats
  // When the transaction must be mined by a deadline: where its push starts and that deadline.
  // Without one, the push starts at the block of its first child (the height the ledger keeps
  // with that child's change, carried over to each replacement; while another's child holds the
  // anchor, the block the parent entered the mempool, as the node says; else this block) and is
  // given kRefundPushWindow blocks.
  std::optional<PushClock> clock;
};

// One push at this block's push_rate (starting from the override, the node's estimate or 2
// sat/vB, never below the node's floor: runner::chosen_feerate), with a line starting "<sid>: "
// for what was done or why not. No child pays more than push_ceiling of the parent's output 0.
// The child is paid from as many reserve coins as it needs, then from other confirmed coins of
// the wallet no swap holds (Ledger::bump_candidates), at most kMaxChildCoins; short of the rate,
// it pays what those coins carry, and says so, as long as that still outbids what the parent and
// any child on its anchor pay. A child of ours already on the anchor is replaced by a higher one
// once the rate passes its own, unless it already pays the ceiling. Another's is a push already
// paying: it is replaced only once this block's push reaches what the replacement costs, a fee
// above the package it evicts whose package pays a higher rate (said once per child until then),
// and "ours replaces it" is said only once the node took ours; one that costs more than the
// ceiling to replace is one ALARM per transaction, naming the child, that cost, the ceiling and
// the deadline at risk. Past its deadline (`clock`) a transaction still out is one ALARM. Every
// replacement's package pays a higher rate than the one it evicts: when the preferred coins fall
// short of this block's rate (at the ceiling, or past what they carry), the child is paid from
// the fewest coins (a smaller child pays a higher rate for one fee), and when no choice of coins
// within the ceiling raises the rate, what is there stays, said once. The least child is sized
// on the fewest coins that carry it. The line of a push made names
// every coin its child spends and, when one is onboarding change or a swapped coin, says that
// the child links them on the chain (its change is then kept as onboarding change). Lines: bumps
// gated off (`reserve_bumps_allowed` false), no coin to pay, a ceiling below what the child needs,
// undecodable refund bytes, a child of ours holding, the node's refusal, or the push made.
// Errors of the reserve heal, the key issue and the ledger unchanged (a lease that cannot be
// released after the node refused the package carries that refusal in its text); when the ledger
// cannot record a child the node took, an ALARM says so, its coins are marked spent (best effort)
// and the error returned.
Status bump_stalled_refund(const StalledRefund& refund, engine::SwapEngine& engine,
                           const chain::ChainView& chain, std::optional<uint64_t> feerate_override,
                           bool reserve_bumps_allowed, const runner::ProgressSink& sink);

// Whether `parent`, a transaction of ours that must be mined (a refund, a completion, a claim),
// is pushed this block: the one rule every loop follows. It is while it stays out of blocks: it
// waits in the node's mempool and a child holds its anchor (ours, or anyone's: another's is a
// push already paying, replaced once the schedule reaches its cost), or a block came since it
// entered the mempool and did not take it, whether or not the node gives a fee estimate. With a
// deadline (`clock`) it is pushed from its schedule's first block on, each block until mined, and
// not before. A transaction the node refused is pushed by the caller that heard the refusal.
// False once mined, out of the mempool, or when the node does not say.
bool stays_out(const StalledRefund& parent, const chain::ChainView& chain);

// A child of ours on the anchor (output 1) of `parent_bytes` that the ledger does not hold (its
// write failed once the node had taken it), in the mempool or in a block: recorded once proved
// ours, as the node holds it: it spends the anchor and otherwise only free coins of our ledger,
// and pays its one output to a reserve key of ours. Its coins become Spent and its change enters
// as a push's change, with the line "<sid>: our child <txid> on our <what>'s anchor was not in the
// ledger ...". Then no coin stays leased to this swap's pushes that a node that answered reads
// unspent. Nothing when the anchor is unspent or the child is not proved ours; ledger errors
// unchanged. Every push runs it first.
Status adopt_unrecorded_child(const store::SwapId& id, std::span<const uint8_t> parent_bytes,
                              const std::string& what, engine::SwapEngine& engine,
                              const chain::ChainView& chain, const runner::ProgressSink& sink);

// The same CPFP for our completion (its anchor is output 1 too; `refund_bytes` and `refund_txid`
// then hold the completion), made only once the counterparty's completion took our escrow: our
// completion is then our only way back. Its child's reserve coin is leased as deposit-linked
// (acknowledged). Lines name the completion; the refund's ALARM texts are not used.
Status bump_stalled_completion(const StalledRefund& completion, engine::SwapEngine& engine,
                               const chain::ChainView& chain,
                               std::optional<uint64_t> feerate_override,
                               const runner::ProgressSink& sink);

// The push of bump_stalled_refund (`completion` false) or bump_stalled_completion (true, reserve
// bumps always allowed), answering what it sent: Submitted with the child, its first coin, its
// change and whether it pays for our completion (deposit_linked), or NoBump with its line said.
Result<backstop_driver::BumpOutcome> push(const StalledRefund& parent, bool completion,
                                          engine::SwapEngine& engine, const chain::ChainView& chain,
                                          std::optional<uint64_t> feerate_override,
                                          bool reserve_bumps_allowed,
                                          const runner::ProgressSink& sink);

// A push that must make another's transaction (the counterparty's Setup, once the secret is out)
// stand beside ours now. No schedule: its package must reach what ours with whatever hangs on it
// pays (as the mempool shows it, or as the block that mined ours did), read exactly, and what
// blocks take; and outbid whatever it must evict.
struct StandTarget {
  uint64_t rate = 0;  // what blocks take, whole sat/vB
  // The package whose rate it must reach: ours, as a fee over a size (none when `beside_vsize` is
  // 0).
  uint64_t beside_fee = 0;
  uint64_t beside_vsize = 0;
  // What its parent conflicts with in the mempool (a double-spend of an input of their Setup, with
  // its descendants): a package of ours replaces it, paying more than they do and the node's
  // incremental rate for its own size on top, at a higher rate.
  uint64_t conflict_fees = 0;
  uint64_t conflict_vsize = 0;
  uint64_t ceiling = 0;      // the most its child may pay (stake_ceiling of our escrow)
  std::string ceiling_what;  // what the ceiling is, for the lines: "what our escrow is worth ..."
  std::string why;           // said after the line of a child made: why it stands beside ours now
};
// What a push to stand did: `stands` once the parent's package pays the rate by a child of ours
// on its anchor (made now, or there already and paying enough) or the parent is mined; `child`
// and `child_fee` name that child. Otherwise `why_not` says what kept it from standing (what it
// would take, what we may pay); a child of ours may still have gone out as far as we may
// (`child`, `child_fee`: the most the coins pay within the ceiling, when that raises the parent's
// package at all).
struct StandOutcome {
  bool stands = false;
  std::optional<tx::Txid> child;
  uint64_t child_fee = 0;
  std::string why_not;
};

// The push of `parent` (the counterparty's Setup: `escrow_value` holds the value of the coin it
// spends, so its fee derives) to `target` now, through the machinery of every push: paid from
// reserve coins first, then other confirmed free coins, replacing a child of ours on the anchor
// when it pays less, outbidding another's child there (or the other child hanging on the parent,
// which a version-3 parent's one child evicts, or what the parent conflicts with) at whatever that
// costs, all within `target.ceiling` (which may pass the absurd-fee cap of a push where only time
// is at stake); sent with the parent as a package, so a parent the node refuses alone at its fee,
// or one whose input a double-spend took in the mempool, goes out with it. It pays what the rate
// asks; short of it (the ceiling, the coins), as far as we may, when that raises the parent's
// package at all. It says no ALARM: the caller says what follows. Its child links our coins to
// this swap on the chain, as a completion's does. The line of a child made is "<sid>: their
// Setup's CPFP executed: ...; <target.why>" (short of the rate: "...; as far as we may ...").
// Errors of the ledger and the key issue unchanged.
Result<StandOutcome> push_to_stand(const StalledRefund& parent, const StandTarget& target,
                                   engine::SwapEngine& engine, const chain::ChainView& chain,
                                   const runner::ProgressSink& sink);

// The stalled refund of a stored record: its refund bytes (borrowed: the record must outlive the
// answer), their txid, the escrow its parameters derive and their anchor. Nothing when the record
// holds no refund.
std::optional<StalledRefund> stalled_refund_of(const store::SwapRecord& record);

}  // namespace quorvane::wallet::refund_bump
