// One live swap, driven one tick at a time. `SwapApp::begin` turns a negotiated SwapContext and
// its peer session into an application in the Funding phase; each `poll` answers an AppTick that
// tells the caller what to do (nothing, broadcast our Setup, broadcast our completion, watch the
// refund) until a terminal tick, which every later poll answers again without touching the chain.
//
// The application owns the context, the funding driver and the peer link while funding, the
// settlement state while settling, and the watchtower armed over our escrow. Durable state lives
// only in the swap record, written through the engine and the store; the application itself
// never broadcasts (the live swap step does, see runner_step.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chain/chain_view.h"
#include "error.h"
#include "settlement/params.h"
#include "settlement/state_machine.h"
#include "wallet/recovery/possession_rebuild.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/recovery/sidecar_adoption.h"
#include "wallet/storage/store.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/swap/claim_scheduler.h"
#include "wallet/swap/funding_driver.h"
#include "wallet/swap/orchestrator.h"
#include "wallet/swap/swap_context.h"
#include "wallet/swap/swap_engine.h"
#include "wallet/swap/watchtower_driver.h"

namespace quorvane::wallet::app {

using backstop_driver::BackstopTick;
using backstop_driver::BumpOutcome;
using claim_scheduler::ClaimHold;
using settlement::params::Params;

inline constexpr std::string_view kErroredCrossing =
    "SwapApp errored crossing into settlement; re-open the engine and drive recover()";
inline constexpr std::string_view kRefundConfirmedReason =
    "pre-armed refund confirmed on chain; funds reclaimed";
inline constexpr std::string_view kNotACompressedPoint = "not a valid compressed secp256k1 point";
inline constexpr std::string_view kParentUndecodable =
    "backstop_execute: parent tx bytes do not decode";

// What one poll asks of the caller. Completed, Refunding and Aborted are terminal.
struct AppTick {
  enum class Kind : uint8_t {
    Wait = 0,                  // nothing this tick
    BroadcastSetup = 1,        // broadcast our Setup, then setup_broadcast
    AwaitingVerification = 2,  // both escrows confirmed, the counterparty's not yet verified
    AwaitingReveal = 3,        // settling, no completion yet
    Completed = 4,             // build and broadcast our completion, after the hold if any
    Refunding = 5,             // watch the pre-armed refund to its confirmation
    Aborted = 6,               // nothing was locked; stop
  };
  Kind kind = Kind::Wait;
  std::array<uint8_t, 64> our_final_sig{};  // Completed only
  std::optional<ClaimHold> claim_hold;      // Completed only
  std::string reason;                       // Refunding and Aborted only

  static AppTick of(Kind k) { return AppTick{k, {}, std::nullopt, {}}; }
  static AppTick completed(const std::array<uint8_t, 64>& sig, std::optional<ClaimHold> hold) {
    return AppTick{Kind::Completed, sig, hold, {}};
  }
  static AppTick refunding(std::string_view why) {
    return AppTick{Kind::Refunding, {}, std::nullopt, std::string(why)};
  }
  static AppTick aborted(std::string_view why) {
    return AppTick{Kind::Aborted, {}, std::nullopt, std::string(why)};
  }

  bool terminal() const {
    return kind == Kind::Completed || kind == Kind::Refunding || kind == Kind::Aborted;
  }
  // "Wait", "BroadcastSetup", ..., "Completed { our_final_sig: <hex>, claim_hold: None }" (or
  // "Some(ClaimHold { reveal_height: .., delay_blocks: .., broadcast_at_height: .. })"),
  // "Refunding(\"<reason>\")", "Aborted(\"<reason>\")".
  std::string debug() const;
  bool operator==(const AppTick&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AppTick& t);

// Which of the four phases the application is in.
enum class AppPhaseKind : uint8_t { Funding = 0, Settling = 1, Finished = 2, Errored = 3 };

// Result of backstop_execute.
struct BackstopRun {
  enum class Kind : uint8_t {
    Decided = 0,  // the decision; nothing was bumped
    Bumped = 1,   // a push of `tick.target` was attempted
  };
  Kind kind = Kind::Decided;
  BackstopTick tick;
  BumpOutcome outcome;  // Bumped only
};

// A transaction to bump by CPFP: its bytes, the fee it pays and its virtual size. The pre-armed
// refund, or a completion the caller broadcast itself.
struct BumpParent {
  std::vector<uint8_t> tx;
  uint64_t fee = 0;
  uint64_t vsize = 0;
};

// What the start-up of a wallet that runs swaps found: the ledger's reconcile with the chain
// (its failure is reported here and does not stop the start-up) and the recovery scan of every
// stored record.
struct StartupReport {
  Result<engine::ChainReconcile> reconcile;
  recovery_driver::RecoveryScan recovery;
  // Swaps known only from their recovery sidecar, and what became of each.
  std::vector<sidecar_adoption::Unrecorded> unrecorded;
  // Swaps known only from the secret learner's possession record, and what became of each (and
  // the sidecars of such swaps written once the holder's completion showed).
  std::vector<possession_rebuild::Rebuild> possessions;
  // The reconcile failed because the node did not answer: nothing below it ran (a recovery
  // decision read from a silent node would act on "unspent" and "not confirmed").
  bool node_silent = false;
};

class SwapApp {
 public:
  // Arms the swap: our session key from the context's secret (Error::Validation "not a valid
  // compressed secp256k1 point" for a secret that is no key), the funding driver over the active
  // manifest with both escrows, `deadline_height` and `jitter`, and the watchtower over our
  // escrow and a copy of the pre-armed refund. The first failure is returned; the context and the
  // peer link are then dropped. Nothing is written or broadcast.
  static Result<SwapApp> begin(engine::SwapEngine& engine, engine::SwapContext context,
                               settlement::state_machine::PeerSession peer,
                               uint32_t deadline_height, uint32_t jitter);

  // Once per process before any swap runs: the engine's reconcile with the chain, the adoption
  // of swaps known only from their sidecar and the rebuild of those known only from their
  // possession record (reported, not written, under `dry_run`), then the recovery scan of every
  // stored record (RecoveryDriver::reenter_all, whose decisions the caller applies). A reconcile
  // that the node left unanswered stops there (`node_silent`). Only a failure to list the store or
  // the data directory is returned.
  static Result<StartupReport> startup(engine::SwapEngine& engine, const chain::ChainView& chain,
                                       bool dry_run = false);

  // One tick. Finished answers its stored tick again without any chain call; Errored fails with
  // Error::Abort "SwapApp errored crossing into settlement; re-open the engine and drive
  // recover()". Funding runs the funding driver and, on its go-signal, crosses into settlement
  // through the engine (a fatal hand-off or an engine error leaves the application Errored);
  // Settling runs step_settling. Driver, engine and store errors are returned unchanged.
  Result<AppTick> poll(engine::SwapEngine& engine, const chain::ChainView& chain);

  // Our Setup was handed to the node: remembers its bytes, marks the funding driver locked and
  // writes the early Funding record when no record exists yet (the id, read and put errors are
  // returned; the caller retries). Outside the Funding phase nothing happens.
  Status setup_broadcast(store::SwapStore& store, std::span<const uint8_t> setup_tx);

  // The settling tick: the engine's settlement step; a pending step whose escrow our own refund
  // has confirmed-spent records AbortRefund then Refunded and ends the swap as Refunding.
  Result<AppTick> step_settling(engine::SwapEngine& engine, const chain::ChainView& chain);

  // Ends the swap with `reason`: Aborted, writing nothing, when no record exists, no Setup went
  // out and nothing is locked (our escrow unconfirmed and the funding coin unspent); otherwise
  // Refunding, after writing the early record (only when none exists and something is locked)
  // and moving a Funding record to AbortRefund. Store errors are ignored; never fails.
  AppTick terminate_abort(store::SwapStore& store, const chain::ChainView& chain,
                          std::string_view reason);

  // The early Funding record for `id` (role placeholder 0 until settlement derives it), with the
  // Setup bytes once known. Not written.
  store::SwapRecord early_record(const store::SwapId& id) const;

  // The pre-armed refund with its fee and virtual size (refund_parent_meta's errors unchanged).
  Result<BumpParent> refund_parent() const;

  // The backstop decision for this tick: over the stored record when there is one, otherwise
  // from the watchtower alone once our escrow is confirmed (Idle before).
  Result<BackstopTick> backstop_tick(const store::SwapStore& store, const chain::ChainView& chain,
                                     bool fee_pressure, bool reserve_available) const;

  // The backstop decision of this pass without reserve (`backstop_tick` with reserve_available
  // false), under fee pressure when `assume_congested` or when the node's estimate says our
  // refund in the mempool pays too little: a refund the node refused is KeepWaiting.
  Result<BackstopTick> backstop_decide(const store::SwapStore& store, const chain::ChainView& chain,
                                       bool assume_congested) const;

  // Decides and, when the decision is a bump the wallet may pay for, pushes the parent the way
  // every command pushes (refund_bump::push: its rate starting at `feerate` sat/vB, never below
  // what the parent pays plus the node's increment, rising each block; paid from reserve coins,
  // then the wallet's other free coins; never more than what the parent brings back less dust),
  // its lines handed to `sink`. The refund is pushed on the wallet's own decision; a completion
  // only with `consent` and the caller's own parent (whose coins it links, acknowledged). A
  // parent already in a block is not pushed (Bumped with NoBump). Error::Validation
  // "backstop_execute: parent tx bytes do not decode"; ledger, key and store errors unchanged.
  Result<BackstopRun> backstop_execute(engine::SwapEngine& engine, const chain::ChainView& chain,
                                       uint64_t feerate, bool assume_congested,
                                       const std::optional<BumpParent>& caller_parent, bool consent,
                                       const std::function<void(std::string)>& sink);

  const engine::SwapContext& context() const { return context_; }
  engine::SwapContext& context() { return context_; }
  const watchtower_driver::WatchtowerDriver& watchtower() const { return watchtower_; }
  const std::optional<std::vector<uint8_t>>& setup_tx() const { return setup_tx_; }
  bool setup_sent() const { return setup_sent_; }
  const Params& params() const { return params_; }
  AppPhaseKind phase() const;
  // The funding driver while the phase is Funding; null otherwise.
  const funding_driver::FundingDriver* funding_driver() const;
  // The stored terminal tick while the phase is Finished; null otherwise.
  const AppTick* finished_tick() const;

  SwapApp(SwapApp&&) = default;
  SwapApp& operator=(SwapApp&&) = default;

 private:
  // Fee pressure on our refund: assumed, or the node's estimate above what it pays in the mempool.
  bool backstop_pressure(const chain::ChainView& chain, bool assume_congested) const;
  struct FundingPhase {
    std::unique_ptr<funding_driver::FundingDriver> driver;
    // The peer link inside the settlement's funding state; consumed by the hand-off.
    std::unique_ptr<settlement::state_machine::Funding> funding;
  };
  struct SettlingPhase {
    std::unique_ptr<settlement::state_machine::Possessing> state;
  };
  struct FinishedPhase {
    AppTick tick;
  };
  struct ErroredPhase {};
  using Phase = std::variant<FundingPhase, SettlingPhase, FinishedPhase, ErroredPhase>;

  SwapApp(engine::SwapContext context, watchtower_driver::WatchtowerDriver watchtower,
          const Params& params, Phase phase)
      : context_(std::move(context)),
        watchtower_(std::move(watchtower)),
        params_(params),
        phase_(std::move(phase)) {}

  Result<AppTick> cross_into_settlement(engine::SwapEngine& engine,
                                        const chain::ChainView& chain);
  AppTick finish(AppTick tick);

  engine::SwapContext context_;
  watchtower_driver::WatchtowerDriver watchtower_;
  std::optional<std::vector<uint8_t>> setup_tx_;
  bool setup_sent_ = false;
  Params params_;
  Phase phase_;
};

}  // namespace quorvane::wallet::app
