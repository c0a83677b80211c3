// The swap engine: the wallet-side owner of everything durable a swap touches (swap-record store,
// coin ledger, manifest store with the active signed params, the key source). It writes the swap
// record through every phase, runs the role/CSV guard and the adaptor exchange when both escrows
// are funded, turns a settlement tick into a completion signature or a refund decision, and
// reconciles the ledger with the chain. It never broadcasts: it records first and hands the
// signature to its caller.
//
// One engine per opened wallet, used from one thread; it keeps no per-swap state: every
// operation derives the swap id from the SwapContext and works on the stored record.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "encoding/hex.h"
#include "chain/chain_view.h"
#include "crypto/secret.h"
#include "error.h"
#include "settlement/params.h"
#include "settlement/state_machine.h"
#include "tx/outpoint.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/swap/claim_scheduler.h"
#include "wallet/swap/swap_context.h"
#include "wallet/storage/keys.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/manifest_store.h"
#include "wallet/storage/store.h"
#include "wallet/storage/write_mode.h"

namespace quorvane::wallet::engine {

using settlement::params::Params;
using settlement::state_machine::Funded;
using settlement::state_machine::Possessing;
using settlement::state_machine::Role;
using tx::OutPoint;

// The texts with which enter_settlement routes a swap to its refund.
inline constexpr std::string_view kCsvGuardRefusal =
    "role<->CSV guard refused this swap (the deferred pre-commitment stop-gate) - EXPECTED for "
    "~half of pre-alpha attempts, NOT a bug: the counterparty escrow's refund leaf carries the "
    "wrong CSV for the role derived once both escrows confirmed. Nothing was signed or released; "
    "the pre-armed refund is the exit";
inline constexpr std::string_view kExchangeFailedRefusal =
    "phase-A exchange failed (NOT the by-design role<->CSV refusal - worth reporting); pre-armed "
    "refund is the exit";
// The role/CSV guard's own error texts: a mismatching script, and a node that cannot report it
// (treated as a mismatch: an unverified escrow may carry the wrong refund delay).
inline constexpr std::string_view kWrongCsvAbort =
    "swept escrow carries the wrong refund CSV (extract-and-race guard); refund";
inline constexpr std::string_view kScriptUnreadableAbort =
    "counterparty escrow script unreadable; refund";
// Pending reasons of step_settlement.
inline constexpr std::string_view kBroadcastGateClosed = "broadcast gate closed; refund is the exit";
inline constexpr std::string_view kNoRevealYet = "no reveal observed yet";
inline constexpr std::string_view kRevealExtractionFailed =
    "observed reveal failed extraction; awaiting a valid reveal";

// Result of reconcile_with_chain.
struct ChainReconcile {
  std::vector<OutPoint> swept_reserves;
  ledger::LeaseReconcile leases;
};

// A unit the ledger read Spent whose spender the chain no longer holds (neither in a block nor in
// the node's mempool): back to Leased for the stored swap whose Setup spends it, or Unspent.
struct UnitReturn {
  OutPoint unit;
  std::optional<store::SwapId> swap;  // leased back to it
};

// Result of enter_settlement when it does not fail.
struct SettlementEntry {
  struct Entered {
    std::unique_ptr<Possessing> state;
  };
  struct RoutedToRefund {
    std::string_view text;
  };
  std::variant<Entered, RoutedToRefund> value;
};

// Result of step_settlement when it does not fail.
struct SettlementStep {
  struct Completed {
    std::array<uint8_t, 64> our_final_sig{};
    std::optional<claim_scheduler::ClaimHold> claim_hold;
  };
  struct Pending {};
  struct RoutedToRefund {
    std::string_view text;
  };
  std::variant<Completed, Pending, RoutedToRefund> value;
};

class SwapEngine {
 public:
  // Opens, in order, the swap-record store, the ledger and the manifest store of `data_dir`
  // (each takes its lock file), then returns to Unspent every leased coin whose holder has
  // neither a record nor a recovery sidecar (the others wait for a chain reconcile). The first
  // failure is returned and whatever was opened before it is dropped with its lock. The platform
  // key is copied for the possession record the exchange seals. Under WriteMode::DryRun the three
  // stores keep every change in memory (see each store).
  static Result<SwapEngine> open(const std::filesystem::path& data_dir,
                                 const store::EnclaveKeyProvider& platform,
                                 std::unique_ptr<keys::KeySource> keys,
                                 const manifest::ManifestTrustRoot& root,
                                 WriteMode mode = WriteMode::Durable);

  SwapEngine(SwapEngine&&) noexcept = default;
  SwapEngine& operator=(SwapEngine&&) noexcept = default;

  // The swap session id of the context's two session keys. Error::Validation "engine: invalid
  // counterparty pubkey" when the counterparty key does not survive a serialize/parse round.
  Result<store::SwapId> swap_session_id(const SwapContext& ctx) const;

  // Writes a fresh Funding record for the context. `params` must equal the active manifest's
  // params in all twelve fields, else Error::Validation "record_funding: params do not match
  // the signed manifest" and nothing is written. Store errors unchanged.
  Status record_funding(const SwapContext& ctx, Role role, const Params& params);

  // Records Funding, runs the role/CSV guard on the counterparty escrow's on-chain script (a
  // mismatch or an unreadable script aborts to refund), marks the leased coin spent, records
  // Signing, runs the adaptor exchange (t moves out of the context) and, for SL, records
  // Released. A guard or exchange failure answers RoutedToRefund with one of the two refusal
  // texts; other failures come back as errors. The record is always written before anything
  // is released to the peer.
  Result<SettlementEntry> enter_settlement(Funded funded, Role role, SwapContext& ctx,
                                           const chain::ChainView& chain);

  // One settlement tick: SH broadcasts its completion inside its deadline (the record says
  // Completing, then Completed, before the signature is handed back), SL claims once the reveal
  // is on chain. Refusals come back as RoutedToRefund only when the record is AbortRefund;
  // otherwise Pending.
  Result<SettlementStep> step_settlement(const Possessing& state, const SwapContext& ctx,
                                         const chain::ChainView& chain);

  // Marks the record Completed (when it is not already) and answers Completed with `sig`.
  // Error::Abort "record vanished" when the record is gone.
  Result<SettlementStep> finalize_completed(const store::SwapId& id,
                                            std::span<const uint8_t, 64> sig,
                                            std::optional<claim_scheduler::ClaimHold> hold);

  // Moves the record to AbortRefund unless it is Completed or Refunded. Never fails: every
  // error is swallowed (the pre-armed refund is the exit either way).
  void abort(const SwapContext& ctx);

  // AbortRefund -> Refunded; any other phase (or no record) writes nothing.
  Status record_refunded(const SwapContext& ctx);

  // Heals pending reserve changes, sweeps spent reserves, then reconciles leases against the
  // live swaps with the chain. First error returned; a node that left any request unanswered
  // (the tip read first) fails it with chain::node_unanswered.
  Result<ChainReconcile> reconcile_with_chain(const chain::ChainView& chain);
  Result<std::vector<OutPoint>> reconcile_reserves(const chain::ChainView& chain);
  Result<ledger::LeaseReconcile> reconcile_leases_with_chain(const chain::ChainView& chain);
  // As above, also keeping the leases of `extra` (swaps still negotiating, with no record yet).
  Result<ledger::LeaseReconcile> reconcile_leases_with_chain_keeping(
      const chain::ChainView& chain, std::span<const store::SwapId> extra);

  // The ledger follows the chain for units: every unit read Spent is asked about, except those of
  // swaps whose kept exit stands for their Setup (the caller has checked those exits against the
  // chain first, as recovery does); one the node says is unspent goes back to Leased for the
  // stored swap whose Setup spends it (it may go out again), else to Unspent. Nothing changes when
  // the node leaves a request unanswered (chain::node_unanswered). Store and ledger errors
  // unchanged.
  Result<std::vector<UnitReturn>> units_follow_chain(const chain::ChainView& chain);

  // Every ledger coin follows the chain (Ledger::follow_chain), except the coins made by the exits
  // of swaps whose kept exit stands (the caller has checked those against the chain first, as
  // recovery does); then every deposit's coins follow the build of its split the chain holds
  // (Ledger::follow_splits). Store and ledger errors unchanged; chain::node_unanswered moves
  // nothing more.
  Result<std::vector<ledger::CoinMove>> coins_follow_chain(const chain::ChainView& chain);

  // SL: our claim from the counterparty's 64-byte final signature. Error::Validation
  // "malformed BIP340 signature" for bytes that are no BIP-340 signature.
  Result<std::array<uint8_t, 64>> extract_and_complete(const Possessing& state,
                                                       std::span<const uint8_t, 64> sig) const;

  // Forwarders to the ledger with the engine's key source; results unchanged.
  Result<ledger::SplitPlan> split_deposit(const OutPoint& deposit, const Params& params,
                                          uint64_t fee);
  Result<ledger::SplitPlan> bump_split_fee(const OutPoint& deposit, const Params& params,
                                           uint64_t new_fee);
  Status register_deposit(const OutPoint& op, uint64_t value, uint32_t confirm_height,
                          uint32_t claimed_index, std::span<const uint8_t> reported_spk,
                          bool phase0_ack);
  Result<std::pair<uint32_t, std::vector<uint8_t>>> issue_deposit_address();
  Result<std::pair<uint32_t, std::vector<uint8_t>>> issue_swap_destination();
  Result<std::pair<uint32_t, std::vector<uint8_t>>> issue_reserve_key();

  // Ids of the swaps that hold their leases: every readable record not Completed or Refunded,
  // then every unreadable record file named like a record (a swap whose record cannot be read
  // keeps its lease).
  Result<std::vector<store::SwapId>> live_lessees() const;

  const Params& params() const { return manifests_.active().params; }
  store::SwapStore& store() { return store_; }
  const store::SwapStore& store() const { return store_; }
  ledger::Ledger& ledger() { return ledger_; }
  const ledger::Ledger& ledger() const { return ledger_; }
  manifest::ManifestStore& manifests() { return manifests_; }
  const manifest::ManifestStore& manifests() const { return manifests_; }
  const keys::KeySource& keys() const { return *keys_; }
  const manifest::ManifestOpenReport& manifest_report() const { return manifest_report_; }
  const std::vector<store::RecoveryAction>& recovery_actions() const { return recovery_actions_; }
  std::optional<manifest::ClaimDelayPosture> claim_posture_override;

  // The broadcasts refused for their fee that this command has reported, one per swap and
  // transaction: a refusal the node repeats on every pass is said once. True the first time
  // (id, txid) is noted.
  bool first_fee_refusal(const store::SwapId& id, const tx::Txid& txid) {
    return fee_refusals_.emplace(id, txid).second;
  }
  // The same for the alarms of a refund stalled below the fee floor, by swap, refund and the
  // reason given (`reason`): a reason the next pass repeats is said once, a new one is said.
  bool first_stall_alarm(const store::SwapId& id, const tx::Txid& txid, int reason) {
    return stall_alarms_.emplace(id, txid, reason).second;
  }

 private:
  SwapEngine(store::SwapStore store, ledger::Ledger ledger, manifest::ManifestStore manifests,
             std::unique_ptr<keys::KeySource> keys, crypto::SecretArray<32> platform_key,
             manifest::ManifestOpenReport report, std::vector<store::RecoveryAction> actions)
      : store_(std::move(store)),
        ledger_(std::move(ledger)),
        manifests_(std::move(manifests)),
        keys_(std::move(keys)),
        platform_key_(std::move(platform_key)),
        manifest_report_(std::move(report)),
        recovery_actions_(std::move(actions)) {}

  // enter_settlement after the Funding record: the role/CSV guard, the Signing record, the
  // adaptor exchange and SL's Released record. The caller turns a failure into the answer.
  Result<SettlementEntry> settle(Funded funded, Role role, SwapContext& ctx,
                                 const chain::ChainView& chain, bool& abort_routed,
                                 std::string_view& guard_refusal);
  Result<SettlementStep> pending(const SwapContext& ctx, std::string_view reason);

  store::SwapStore store_;
  ledger::Ledger ledger_;
  manifest::ManifestStore manifests_;
  std::unique_ptr<keys::KeySource> keys_;
  crypto::SecretArray<32> platform_key_;
  manifest::ManifestOpenReport manifest_report_;
  std::vector<store::RecoveryAction> recovery_actions_;
  std::set<std::pair<store::SwapId, tx::Txid>> fee_refusals_;
  std::set<std::tuple<store::SwapId, tx::Txid, int>> stall_alarms_;
};

// The 64-byte completion signature of a record. Error::Abort "completed record missing its
// completion signature" / "completion signature is not 64 bytes".
Result<std::array<uint8_t, 64>> completion_sig_from(const store::SwapRecord& record);

using encoding::hex32;

}  // namespace quorvane::wallet::engine
