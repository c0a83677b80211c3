// The recovery driver: re-enters stored swap records without a live peer, reads the chain and
// decides for each record the one next thing to do (nothing, re-submit the Setup, broadcast the
// pre-armed refund, re-broadcast our completion, or for the SL extract t from the counterparty's
// completion and complete its own claim). Where the chain already shows an outcome it writes the
// record forward itself, only through SwapStore::put, so every write obeys the phase table. It
// never broadcasts: the caller carries out the returned RecoveryTick.
//
// Stateless; single-threaded, on the thread that owns the opened wallet.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "chain/chain_view.h"
#include "error.h"
#include "tx/outpoint.h"
#include "wallet/swap/orchestrator.h"
#include "wallet/storage/store.h"

namespace quorvane::wallet::recovery_driver {

using orchestrator::AbortAction;
using store::SwapId;
using store::SwapRecord;
using store::SwapStore;
using Sig64 = std::array<uint8_t, 64>;

// The decision for one record. The alternatives' order is the tag (Settled = 0 ...).
struct RecoveryTick {
  // Nothing to drive; a Completed or Refunded record's received output gets registered.
  struct Settled {
    bool operator==(const Settled&) const = default;
  };
  // A Funding record: without an action nothing is locked yet; with one, handled as Abort.
  struct FundingPhase {
    std::optional<AbortAction> action;
    bool operator==(const FundingPhase&) const = default;
  };
  // Still in Signing (the store's open-time repair has not rewritten it): an alarm only.
  struct AwaitingAbortRewrite {
    bool operator==(const AwaitingAbortRewrite&) const = default;
  };
  // SL: `extracted`, the claim was completed and the record is Completing (broadcast our
  // completion with `claim_sig`); otherwise handled as Abort with `action`.
  struct ExtractedClaim {
    AbortAction action = AbortAction::Wait;
    bool extracted = false;
    Sig64 claim_sig{};
    bool operator==(const ExtractedClaim&) const = default;
  };
  // Our completion signature: re-broadcast it, or, `confirmed`, the record was advanced to
  // Completed and the received output is to be registered.
  struct Completion {
    Sig64 sig{};
    bool confirmed = false;
    bool operator==(const Completion&) const = default;
  };
  // Carry out the action (refund now, advance to Refunded, report the others).
  struct Abort {
    AbortAction action = AbortAction::Wait;
    bool operator==(const Abort&) const = default;
  };
  // An escrow is not confirmed: broadcast the stored Setups again, the counterparty's (when it
  // is held and its escrow is missing) before ours. An empty one is not to be sent.
  // `our_completion`: the secret may be out, so our unit is owed as our escrow is; our completion
  // (or claim) goes out after the Setups and is pushed as any owed completion once their Setup
  // is mined (no child may hang below it before).
  // `stand_beside`: ours waits in the mempool, where anyone can get it mined with a child while
  // theirs is held back: their Setup (sent when it is out) must stand in every block ours can
  // enter, pushed through its own anchor to ours' rate when it enters blocks below ours (sent
  // with our child as a package when the node refuses it alone at its fee), our completion
  // going out while no child holds that anchor; where it cannot stand, it is said each block and
  // our unit stays. Or ours is mined while theirs is not (our escrow owed): theirs goes into the
  // next block the same way, a double-spend of its input in the mempool replaced by our package.
  struct ResubmitSetup {
    std::vector<uint8_t> setup_tx;
    std::vector<uint8_t> their_setup_tx;
    std::optional<Sig64> our_completion;
    bool stand_beside = false;
    bool operator==(const ResubmitSetup&) const = default;
  };
  // Our Setup is out of the chain (or only in the mempool) and the counterparty's cannot come back
  // (an input of it spent elsewhere or missing, their escrow taken by another transaction than
  // our completion, its refund too near): spend our unit back to ourselves now, replacing our
  // Setup with all that hangs on it, so that our escrow cannot come back alone.
  // `partner_can_complete`: theirs could still come back, but the counterparty can complete on
  // our escrow and its own is not confirmed, so ours must not wait for it.
  struct UnitBack {
    tx::OutPoint unit;
    bool partner_can_complete = false;
    bool operator==(const UnitBack&) const = default;
  };
  // Our unit is spent by a transaction that is not our Setup: the swap cannot lock anything any
  // more. `confirmed`: in a block (the record was moved to Refunded); else in the mempool.
  struct Unwound {
    tx::OutPoint unit;
    tx::Txid spender{};
    bool confirmed = false;
    bool operator==(const Unwound&) const = default;
  };
  // A reorganisation took both Setups out of the chain and the counterparty's is not held here:
  // ours is not re-sent until theirs is back, so that our escrow cannot return alone.
  struct SetupsAwaited {
    bool operator==(const SetupsAwaited&) const = default;
  };
  // Our Setup cannot confirm: the transaction that made our unit is neither in the chain nor in
  // the mempool (a reorganisation took it out, or an ancestor was spent elsewhere). Nothing goes
  // out, the counterparty's Setup least of all: their escrow must not come back while ours cannot.
  // It stands until that transaction is back (then the swap goes on by its rules) or its input is
  // spent by another (then our Setup can never confirm).
  struct SetupLost {
    tx::OutPoint unit;
    bool operator==(const SetupLost&) const = default;
  };
  // Our coin can never come back: our escrow is spent in a block by another transaction than our
  // refund (the counterparty's completion) and theirs in a block by another than our completion
  // (their refund). The record was ended as Refunded with that exit kept (store::ended_lost).
  // `their_input`: their escrow never confirmed and never can: that input of their Setup was
  // spent in a block by `taken_by`.
  struct Lost {
    tx::OutPoint our_escrow;
    tx::Txid swept_by{};
    tx::OutPoint their_escrow;
    tx::Txid taken_by{};
    std::optional<tx::OutPoint> their_input;
    bool operator==(const Lost&) const = default;
  };
  // The counterparty's completion took our escrow in a block, and the escrow our completion
  // sweeps is out of the chain with its Setup unable to come back now: `input` of it is spent by
  // `spender` in the mempool, or its transaction is in neither the chain nor the mempool (no
  // spender). Nothing can go out; should that spend confirm, the swap is lost.
  struct CompletionBlocked {
    tx::OutPoint input;
    std::optional<tx::Txid> spender;
    bool operator==(const CompletionBlocked&) const = default;
  };

  // The learner's claim took the holder's escrow in a block, and the holder's completion on our
  // escrow (`sig`, kept when our claim was made from it) is in neither the chain nor the
  // mempool: it is public and final, and our escrow is the holder's, so it is sent again.
  struct TheirCompletion {
    Sig64 sig{};
    bool operator==(const TheirCompletion&) const = default;
  };

  using Value = std::variant<Settled, FundingPhase, AwaitingAbortRewrite, ExtractedClaim,
                             Completion, Abort, ResubmitSetup, UnitBack, Unwound, SetupsAwaited,
                             SetupLost, Lost, CompletionBlocked, TheirCompletion>;
  Value value;

  // 0 Settled ... 6 ResubmitSetup, 7 UnitBack, 8 Unwound, 9 SetupsAwaited, 10 SetupLost, 11 Lost,
  // 12 CompletionBlocked, 13 TheirCompletion.
  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  // "Settled", "FundingPhase(None)", "FundingPhase(Some(RefundNow))", "AwaitingAbortRewrite",
  // "ExtractedClaim { action: Wait, extracted: true, claim_sig: <hex> }",
  // "Completion { sig: <hex>, confirmed: false }", "Abort(RefundNow)",
  // "ResubmitSetup { setup_tx: <n> bytes }" (with ", their_setup_tx: <n> bytes" when one is
  // sent, ", our_completion: <hex>" when ours goes out after them, and ", stand_beside: true"
  // when theirs must stand beside ours), "UnitBack { unit:
  // <txid>:<vout> }" (with ", partner_can_complete: true" when set), "Unwound { unit: ...,
  // spender: <txid>, confirmed: true }", "SetupsAwaited", "SetupLost { unit: <txid>:<vout> }",
  // "Lost { our_escrow: <txid>:<vout>, swept_by: <txid>, their_escrow: <txid>:<vout>, taken_by:
  // <txid> }" (with
  // ", their_input: <txid>:<vout>" when set), "CompletionBlocked { input: <txid>:<vout>,
  // spender: <txid> }" (spender "none" when absent), "TheirCompletion { sig: <hex> }".
  std::string debug() const;
  bool operator==(const RecoveryTick&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RecoveryTick& t);

// A settled swap whose kept exit the chain no longer proves, re-opened so that recovery drives it
// again: its exit's block left the chain (a reorganisation), or an earlier build kept the exit
// without naming its block.
struct ReopenedExit {
  SwapId id{};
  uint32_t height = 0;   // the exit's block height
  bool unnamed = false;  // the exit named no block
  bool operator==(const ReopenedExit&) const = default;
};

// Result of reenter_all.
struct RecoveryScan {
  std::vector<std::pair<SwapId, RecoveryTick>> decisions;  // records that re-entered
  std::vector<std::filesystem::path> unreadable;           // record files that failed to load
  std::vector<std::pair<SwapId, Error>> failures;          // records whose re-entry failed
  std::vector<ReopenedExit> reopened;                      // settled swaps opened again
};

// The txid of the record's pre-armed refund when its bytes are exactly one transaction.
std::optional<tx::Txid> refund_txid(const SwapRecord& record);

// "<store dir>/<hex id>.possession" when that file exists and opens under the store's key for
// swap `id`: the secret-learning side's proof that it released its enabling partial signature.
std::optional<std::filesystem::path> authenticated_possession(const SwapStore& store,
                                                              const SwapId& id);

// The spend that finished a swap is kept in its record with its block as soon as it confirms:
// from then on one request at start (the hash of the block at the highest kept height, shared by
// every settled swap) shows that it is still there. Confirmations (the spend's block included)
// from which a kept exit counts as settled deep: until then the loops that drive or guard swaps
// check its block every tick.
inline constexpr uint32_t kSettledExitDepth = 6;

// Whether the node cannot yet say where the block that settled a swap (once at `height`) stands,
// as `standing` reads it: it does not know that block yet (it is behind it), or it is still
// syncing. The line that says which, ending "waiting for the node to catch up"; none when the
// node's answer places the block (in its best chain or outside it: a reorganisation).
std::optional<std::string> settled_block_awaited(const chain::BlockStanding& standing,
                                                 uint32_t height);

class RecoveryDriver {
 public:
  // Re-enters every listed record in listing order; one record's error goes to `failures` and
  // the scan goes on, and so does a record whose re-entry left a request to the node unanswered
  // (chain::node_unanswered): its decision would rest on folded answers. First the kept exits
  // are checked against the chain (check_settled_exits). Fails only when the store cannot be
  // listed.
  static Result<RecoveryScan> reenter_all(SwapStore& store, const chain::ChainView& chain);

  // Kept exits all lie in one chain (an exit is kept only while the highest one kept before is
  // still in the active chain), so the hash of the block at the highest kept height shows them
  // all still there: one request however many swaps are settled. Where that block changed, the
  // exits are walked down by height until one's block is still in the chain, and every exit
  // above it is dropped from its record (re-opened; a Completed record says Completing again),
  // as is every exit that names no block. Where the node's best chain holds no block at an
  // exit's height, the node is asked where that exit's block stands (block_standing): one it
  // knows outside its best chain is re-opened like any other, whatever the heights. The
  // records in `records` lose their dropped exits even when the write fails (the next pass finds
  // the same fork). Exits the node cannot vouch for now (it did not answer, it does not know
  // their block yet, or it is still syncing) are neither proved nor re-opened: they come back in
  // `unproven` with the reason (settled_block_awaited).
  struct ExitCheck {
    std::vector<ReopenedExit> reopened;
    std::vector<std::pair<SwapId, Error>> unproven;
  };
  static ExitCheck check_settled_exits(SwapStore& store, std::vector<SwapRecord>& records,
                                       const chain::ChainView& chain);

  // The decision for one record, by its phase (see the re-entries below). Writes forward through
  // `store` where the chain shows an outcome; a refused write is the error. Missing record data is
  // an error with a fixed text; missing chain answers never are. A record that keeps its settled
  // exit is Settled without any chain read.
  static Result<RecoveryTick> reenter_one(SwapStore& store, const SwapRecord& record,
                                          const chain::ChainView& chain);

  // The node accepts a refund only once its escrow has CSV confirmations (BIP-68), so the
  // maturity armed at negotiation (tip + CSV) is early whenever the escrow confirmed later. Once
  // the tip reaches the stored maturity and the escrow's confirmation height is known, the
  // record's maturity becomes that height + the refund's relative delay, written through the
  // store (the refund's write-once rule compares its bytes only). A finished record is never
  // corrected (its stored form is final but for its settled exit). Answers the record the
  // decision is to use; a record with nothing to correct comes back unchanged.
  static SwapRecord with_chain_maturity(SwapStore& store, const SwapRecord& record,
                                        const chain::ChainView& chain);

  // A record on its way (Funding or AbortRefund) that does not hold our completion signature,
  // while the counterparty's escrow is spent by our own completion (the sidecar's template: a
  // txid does not cover the witness), learns the signature from that spend's witness, written
  // through the store. Without it the swap would look unfinished to the abort decision and our
  // refund could go out beside our completion. While their escrow is unspent and ours is out of
  // the chain, the node's transaction index is asked for that completion (indexed_tx): one a
  // block held once, in the best chain or not, is learned the same way, and the counterparty can
  // complete on our escrow from then on. Answers the record the decision is to use.
  static SwapRecord with_chain_completion(SwapStore& store, const SwapRecord& record,
                                          const chain::ChainView& chain);

  // A Refunded record whose refund is not the confirmed spender of our escrow (a reorganisation
  // took it out; Refunded is written only once it confirmed) goes back to AbortRefund, unless
  // another transaction took our unit (the swap ended there). A Completed record is written
  // when our completion is signed, before the chain holds it: it goes back to Completing only
  // when the block that confirmed it leaves the chain (check_settled_exits). Answers the record
  // the decision is to use.
  static SwapRecord with_chain_exit(SwapStore& store, const SwapRecord& record,
                                    const chain::ChainView& chain);

  // The counterparty's Setup of a record that does not hold it (one rebuilt from its sidecar),
  // asked of the node only while our escrow is taken in a block by another transaction than our
  // refund and their escrow is not confirmed: in the chain, in the mempool, or in the transaction
  // index, which keeps a block that left the chain (the exchange needs both escrows confirmed
  // once). Nothing otherwise, or when the node holds no transaction that makes their escrow.
  // Reads only.
  static std::optional<std::vector<uint8_t>> their_setup_from_chain(const SwapRecord& record,
                                                                    const chain::ChainView& chain);
  // The record with that Setup, written through the store: whether their escrow can ever
  // confirm, and so whether the swap is lost (lost_swap), is then judged as for any record.
  // Answers the record the decision is to use.
  static SwapRecord with_chain_their_setup(SwapStore& store, const SwapRecord& record,
                                           const chain::ChainView& chain);

  // The per-phase re-entries (reenter_one dispatches to them; exposed for tests and tools).
  // Funding: no escrow outpoint, FundingPhase(None) without a chain read; escrow confirmed and our
  // possession record behind the swap (a secret learner that released, known only from its
  // sidecar), moved to AbortRefund as SL and re-entered there, so it claims before it refunds;
  // escrow confirmed, the abort decision (written to its terminal); a stored Setup whose escrow
  // two readings cannot confirm, ResubmitSetup; else FundingPhase(None).
  static Result<RecoveryTick> reenter_funding(SwapStore& store, const SwapRecord& record,
                                              const chain::ChainView& chain);
  // Released (SL only): restores the possession state, tries the extraction, else the abort
  // decision on our escrow as ExtractedClaim { extracted: false }. Error::Ordering "Released
  // record is not SecretLearner" / "... without a possession pointer" / "... without our escrow
  // outpoint"; Error::Deadline "Released record without a pre-armed refund (G2)".
  static Result<RecoveryTick> reenter_released(SwapStore& store, const SwapRecord& record,
                                               const chain::ChainView& chain);
  // Completing: our completion confirmed on the swept escrow moves the record to Completed (and
  // keeps the exit);
  // another signature there sends it to AbortRefund and its abort decision. Error::Abort
  // "Completing record missing its completion signature", Error::Validation "persisted completion
  // signature is not 64 bytes", Error::Ordering "Completing record without the swept escrow
  // outpoint".
  static Result<RecoveryTick> reenter_completing(SwapStore& store, const SwapRecord& record,
                                                 const chain::ChainView& chain);
  // Completed: Settled once the chain shows our signature on the swept escrow (kept in the record
  // as its settled exit; a learner whose own escrow is in neither the chain nor the mempool gets
  // TheirCompletion instead, its exit kept only later); re-broadcast while unconfirmed; another
  // spend reopens the abort path (an SH whose own escrow a completion won is left Completed).
  // Error::Ordering "Completed record without the swept escrow outpoint".
  static Result<RecoveryTick> reenter_completed(SwapStore& store, const SwapRecord& record,
                                                const chain::ChainView& chain);
  // AbortRefund: SL extraction first, then a Setup re-submit while our escrow is unconfirmed,
  // else the abort decision written to its terminal.
  static Result<RecoveryTick> reenter_abort_refund(SwapStore& store, const SwapRecord& record,
                                                   const chain::ChainView& chain);
  // Refunded: Settled when our refund holds our escrow in a block (kept in the record as its
  // settled exit); else SL extraction, else the abort decision
  // (nothing written). Error::Ordering "Refunded record without our escrow outpoint".
  static Result<RecoveryTick> reenter_refunded(SwapStore& store, const SwapRecord& record,
                                               const chain::ChainView& chain);

  // Whether our coin of this swap can never come back (see RecoveryTick::Lost), read from the
  // chain: our escrow spent in a block by another transaction than our refund, and theirs either
  // spent in a block by another than our completion (the sidecar's template names its txid, the
  // record's signature its witness) or never confirmed while an input of their Setup is spent in
  // a block by another transaction. Nothing while a spend, its spender or its block is not known.
  static std::optional<RecoveryTick::Lost> lost_swap(const SwapStore& store,
                                                     const SwapRecord& record,
                                                     const chain::ChainView& chain);

  // Whether the counterparty can complete on our escrow: the secret learner released its
  // enabling partial (Released onwards; a possession record behind the swap counts, since a
  // release cannot be ruled out once it exists), or a completion signature of ours exists (the
  // holder's reveals the secret; the learner's was made from the holder's), or the record was
  // rebuilt from its sidecar (its phase is no history of ours: nothing in it shows that the
  // exchange never happened). From then on a Setup of ours out of the chain is a liability,
  // never a hope.
  static bool partner_can_complete(const SwapStore& store, const SwapRecord& record);

  // Whether our completion (or claim) of a Completing or Completed record cannot go out now while
  // the counterparty's completion took our escrow in a block (one only in the mempool blocks
  // nothing yet: the mempool may still change, and while our escrow is out of the chain our unit
  // goes back first, setups_first): the escrow ours
  // sweeps is in neither the chain nor the mempool and an input of their stored Setup is spent
  // elsewhere (in the mempool: a spend in a block ends the swap as lost) or comes from a
  // transaction in neither. Nothing comes back of the swap while that stands, but a
  // reorganisation may still bring the input back, so the record is not ended. Reads only.
  static std::optional<RecoveryTick::CompletionBlocked> completion_blocked(
      const SwapRecord& record, const chain::ChainView& chain);

  // Whether our Setup of a record whose escrow is not confirmed cannot go out now: the transaction
  // that made our unit is in neither the chain nor the mempool (SetupLost). Nothing of the swap
  // goes out while that stands; a loop that drives the swap ends, and `recover` says so. Reads
  // only.
  static bool setup_lost(const SwapRecord& record, const chain::ChainView& chain);
  // Whether our completion (or claim) may still take the counterparty's escrow, as the chain shows
  // it: we hold one, and their escrow is in a block (unspent, spent in the mempool, where a spend
  // may yet be replaced, or taken by our signature), or waits in the mempool, or is in neither
  // while every input of their Setup as the record holds it is there (anyone may send it again).
  // Not once another transaction took their escrow in a block, nor while their Setup is out of
  // sight and not held. With setup_lost, the swap then holds nothing that can come to us: a loop
  // that drives it ends. Reads only.
  static bool completion_may_take(const SwapRecord& record, const chain::ChainView& chain);

  // What a record whose escrow a reorganisation took out of the chain needs before anything else;
  // nothing while our escrow is confirmed (or the record is Signing). Our unit spent by another
  // transaction than our Setup ends the swap (Unwound; in a block, the record is moved to
  // Refunded and its exit, the unit's spend, is kept once deep). A swap that never settled (no
  // co-funding baseline) and on which the counterparty cannot complete is left to its funding
  // flow, unless the counterparty's escrow is confirmed and already spent (their refund): then
  // ours must never confirm, and UnitBack. A record without the baseline on which the
  // counterparty can complete (one rebuilt from its sidecar after the exchange: the possession
  // record or our completion shows it) is decided like any other. Otherwise the one rule of
  // setup_return decides: ours goes out only once their escrow is confirmed, unspent and its refund
  // far (ResubmitSetup with ours only); once the secret may be out (backstop_driver::secret_out;
  // a learner that has not claimed yet claims first from the holder's completion it sees on our
  // escrow, in the mempool too) our unit is owed as our escrow is: while their Setup can still
  // confirm (in the mempool, or every input of it there), ours goes out beside it (theirs first
  // when it is out) with our completion after them (ResubmitSetup with `our_completion`; with
  // `stand_beside` once ours waits in the mempool, where theirs must stand beside it), and
  // UnitBack only once an input of their Setup is spent by another transaction (or gone); their
  // escrow confirmed is decided as before; once the
  // counterparty can complete on our escrow before that (partner_can_complete), UnitBack in every
  // other state; before that the counterparty's Setup
  // goes out first (ResubmitSetup with theirs only; their raw Setup is taken from the node and
  // kept when the record lacks it), UnitBack when theirs cannot come back, SetupsAwaited when
  // theirs is held nowhere. SetupLost when our own unit is gone.
  static Result<std::optional<RecoveryTick>> setups_first(SwapStore& store,
                                                          const SwapRecord& record,
                                                          const chain::ChainView& chain);
  // Moves a record whose unit another transaction took to Refunded (through AbortRefund) and keeps
  // that spend as its exit once it is deep enough. The first refused put is returned.
  static Status end_unwound(SwapStore& store, const SwapRecord& record, const tx::OutPoint& unit,
                            const chain::ChainView& chain);

  // The record-level abort decision: CompletionWon when the escrow our completion sweeps was
  // spent by our own stored signature, else AbortDriver::next_abort_action over our escrow, with
  // RefundNow turned to Wait while our escrow is owed (backstop_driver::our_escrow_owed).
  // Error::Ordering "abort path without our escrow outpoint", Error::Deadline "abort path
  // without a pre-armed refund (G2)".
  static Result<AbortAction> abort_action(const SwapRecord& record, const chain::ChainView& chain);

  // Writes the terminal an action implies: Refunded for RefundConfirmed, Completed for the
  // CompletionWon of an SH that holds its own completion signature (never Completed without our
  // coin), through AbortRefund when the record is not there yet. Nothing for any other action or
  // a record already Completed or Refunded. The first refused put is returned.
  static Status persist_abort_terminal(SwapStore& store, const SwapRecord& record,
                                       AbortAction action);

  // SL: restores the possession state and completes the claim from `sig`, the signature found
  // on the witness that spent our escrow. On success the record is put Completing with the claim
  // signature and the answer is ExtractedClaim { Wait, extracted: true, claim }. Nothing when
  // `sig` is no BIP-340 signature or the claim cannot be completed. Error::Ordering
  // "restore-and-extract without a possession pointer"; restore and put errors unchanged. The
  // restored secrets are wiped when the call returns.
  static Result<std::optional<RecoveryTick>> restore_and_extract(SwapStore& store,
                                                                 const SwapRecord& record,
                                                                 std::span<const uint8_t, 64> sig,
                                                                 const chain::ChainView& chain);
};

}  // namespace quorvane::wallet::recovery_driver
