#include "wallet/swap/swap_engine.h"

#include <algorithm>
#include <map>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "crypto/validated.h"
#include "tx/escrow.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::engine {

namespace {

using settlement::state_machine::ExchangeInputs;
using store::SwapPhase;
using store::SwapRecord;

Result<crypto::ValidatedPoint> our_pubkey(const SwapContext& ctx) {
  auto k = crypto::Scalar::from_bytes(ctx.our_session_secret.span());
  if (!k) return fail(Error::validation("scalar out of range [1, n-1]"));
  const crypto::MaybePoint p = crypto::MaybePoint::base_mul(*k);
  if (p.is_infinity()) return fail(Error::validation("scalar out of range [1, n-1]"));
  return crypto::ValidatedPoint::from_bytes(p.point().compressed());
}

// The counterparty key as it crosses the wire: serialized compressed and parsed back.
Result<crypto::ValidatedPoint> reparsed(const crypto::ValidatedPoint& p, std::string_view err) {
  auto back = crypto::ValidatedPoint::from_bytes(p.to_bytes());
  if (!back) return fail(Error::validation(std::string(err)));
  return *back;
}

}  // namespace

Result<std::array<uint8_t, 64>> completion_sig_from(const SwapRecord& record) {
  if (!record.completion)
    return fail(Error::abort("completed record missing its completion signature"));
  if (record.completion->size() != 64)
    return fail(Error::abort("completion signature is not 64 bytes"));
  std::array<uint8_t, 64> sig;
  std::copy(record.completion->begin(), record.completion->end(), sig.begin());
  return sig;
}

// ---- open -------------------------------------------------------------------------------------

Result<SwapEngine> SwapEngine::open(const std::filesystem::path& data_dir,
                                    const store::EnclaveKeyProvider& platform,
                                    std::unique_ptr<keys::KeySource> keys,
                                    const manifest::ManifestTrustRoot& root, WriteMode mode) {
  auto opened_store = QV_TRY(store::SwapStore::open(data_dir, platform, mode));
  auto ledger = QV_TRY(ledger::Ledger::open(data_dir, platform, mode));
  auto opened_manifests = QV_TRY(manifest::ManifestStore::open(data_dir, root, mode));
  SwapEngine engine(std::move(opened_store.store), std::move(ledger),
                    std::move(opened_manifests.store), std::move(keys),
                    platform.platform_key().clone(), std::move(opened_manifests.report),
                    std::move(opened_store.actions));
  // Without the chain only the leases of swaps that never got as far as a sidecar (so never built
  // a Setup) can go; a swap with a record, a sidecar or a possession record (a secret learner
  // that released) may have its Setup on the wire.
  const auto listing = QV_TRY(engine.store_.list());
  std::vector<store::SwapId> keep;
  for (const SwapRecord& r : listing.records) keep.push_back(r.swap_session_id);
  for (const auto& path : listing.unreadable)
    if (auto id = store::SwapStore::sid_from_path(path)) keep.push_back(*id);
  const auto sidecars = QV_TRY(runner::sidecar_ids(data_dir));
  keep.insert(keep.end(), sidecars.begin(), sidecars.end());
  const auto possessions = QV_TRY(runner::ids_named(data_dir, ".possession"));
  keep.insert(keep.end(), possessions.begin(), possessions.end());
  QV_TRY(engine.ledger_.reconcile_leases(keep));
  return engine;
}

Result<std::vector<store::SwapId>> SwapEngine::live_lessees() const {
  const auto listing = QV_TRY(store_.list());
  std::vector<store::SwapId> ids;
  for (const SwapRecord& r : listing.records)
    if (r.phase != SwapPhase::Completed && r.phase != SwapPhase::Refunded)
      ids.push_back(r.swap_session_id);
  for (const auto& path : listing.unreadable)
    if (auto id = store::SwapStore::sid_from_path(path)) ids.push_back(*id);
  return ids;
}

Result<store::SwapId> SwapEngine::swap_session_id(const SwapContext& ctx) const {
  const auto ours = QV_TRY(our_pubkey(ctx));
  const auto theirs =
      QV_TRY(reparsed(ctx.their_session_pubkey, "engine: invalid counterparty pubkey"));
  return settlement::state_machine::swap_session_id(ours, theirs);
}

// ---- Funding and entering settlement ------------------------------------------------------------

Status SwapEngine::record_funding(const SwapContext& ctx, Role role, const Params& params) {
  if (params != this->params())
    return fail(Error::validation("record_funding: params do not match the signed manifest"));
  const auto id = QV_TRY(swap_session_id(ctx));
  SwapRecord rec;
  rec.swap_session_id = id;
  rec.role = role;
  rec.phase = SwapPhase::Funding;
  rec.params = params;
  rec.our_escrow = ctx.our_escrow;
  rec.their_escrow = ctx.their_escrow;
  rec.refund = ctx.pre_armed_refund;
  // Our Setup, kept by the early record, stays with the swap: a reorganisation may need it again.
  if (const auto stored = QV_TRY(store_.get(id))) rec.setup_tx = stored->setup_tx;
  return store_.put(rec);
}

Result<SettlementEntry> SwapEngine::enter_settlement(Funded funded, Role role, SwapContext& ctx,
                                                     const chain::ChainView& chain) {
  {
    const Params active = params();
    QV_CHECK(record_funding(ctx, role, active));
  }
  bool abort_routed = false;
  std::string_view guard_refusal;
  auto entered = settle(std::move(funded), role, ctx, chain, abort_routed, guard_refusal);
  if (entered) return entered;
  Error err = std::move(entered).error();
  if (abort_routed) abort(ctx);
  const auto id = QV_TRY(swap_session_id(ctx));
  const auto rec = QV_TRY(store_.get(id));
  if (rec && rec->phase == SwapPhase::AbortRefund) {
    return SettlementEntry{SettlementEntry::RoutedToRefund{
        guard_refusal.empty() ? kExchangeFailedRefusal : guard_refusal}};
  }
  return fail(std::move(err));
}

Result<SettlementEntry> SwapEngine::settle(Funded funded, Role role, SwapContext& ctx,
                                           const chain::ChainView& chain, bool& abort_routed,
                                           std::string_view& guard_refusal) {
  // The swap id, where the possession record goes, and the Funding record just written.
  const auto id = QV_TRY(swap_session_id(ctx));
  const std::filesystem::path possession_path = ctx.possession_dir / (hex32(id) + ".possession");
  const auto stored = QV_TRY(store_.get(id));
  if (!stored) return fail(Error::ordering("run_exchange before record_funding"));
  const Params snapshot = stored->params;
  const bool is_sl = role == Role::SL;

  // The role/CSV guard: the escrow our completion sweeps must carry the refund delay that
  // matches the role the chain gave us; otherwise the counterparty could refund while we still
  // wait to claim.
  {
    abort_routed = true;
    const uint64_t expected = is_sl ? uint64_t{snapshot.delta_early} + snapshot.margin
                                    : uint64_t{snapshot.delta_early};
    if (expected > 0xFFFFFFFFull)
      return fail(Error::deadline("delta_late exceeds the CSV height field"));
    const auto ours = QV_TRY(our_pubkey(ctx));
    const auto theirs =
        QV_TRY(reparsed(ctx.their_session_pubkey, "csv-binding: invalid counterparty pubkey"));
    const auto internal = QV_TRY(settlement::state_machine::canonical_internal_key(ours, theirs));
    const auto their_refund_key = QV_TRY(tx::xonly_from_point(theirs.to_bytes()));
    const auto rebuilt = QV_TRY(tx::Escrow::create(tx::xonly_from_point(internal),
                                                   their_refund_key,
                                                   static_cast<uint32_t>(expected)));
    const auto spk = chain.funding_spk(ctx.their_escrow);
    // A node that cannot report the script does not vouch for it: refuse like a mismatch, but
    // say what happened rather than blaming the counterparty's CSV.
    if (!spk) {
      guard_refusal = kScriptUnreadableAbort;
      return fail(Error::abort(std::string(kScriptUnreadableAbort)));
    }
    if (!std::ranges::equal(*spk, rebuilt.script_pubkey)) {
      guard_refusal = kCsvGuardRefusal;
      return fail(Error::abort(std::string(kWrongCsvAbort)));
    }
    abort_routed = false;
  }

  // The leased coin is gone into our setup transaction.
  // Safe to ignore: lease reconciliation marks the coin spent once the setup confirms.
  (void)ledger_.mark_spent(ctx.leased_coin);

  // Signing is on disk before any signature leaves this wallet.
  {
    SwapRecord rec;
    rec.swap_session_id = id;
    rec.role = role;
    rec.phase = SwapPhase::Signing;
    rec.params = snapshot;
    rec.s_height = funded.baseline_height();
    rec.sweep_escrow_height = funded.sweep_escrow_height();
    rec.our_escrow = ctx.our_escrow;
    rec.their_escrow = ctx.their_escrow;
    rec.refund = ctx.pre_armed_refund;
    if (is_sl) rec.possession_path = possession_path.string();
    // Both Setups stay with the record: anyone may relay either again should a reorganisation
    // take them out of the chain, and ours must never come back without theirs.
    rec.setup_tx = stored->setup_tx;
    rec.their_setup_tx = stored->their_setup_tx;
    if (!rec.their_setup_tx) rec.their_setup_tx = chain.funding_tx_bytes(ctx.their_escrow);
    QV_CHECK(store_.put(rec));
  }

  // The adaptor exchange.
  ExchangeInputs in{
      .pre_armed_refund = ctx.pre_armed_refund,
      .lease_dir = ctx.lease_dir,
      .possession_store = std::nullopt,
      .platform_key = {},
      .session_secret = ctx.our_session_secret.clone(),
      .counterparty_key = ctx.their_session_pubkey,
      .sh_message = ctx.sh_completion_msg,
      .sl_message = ctx.sl_completion_msg,
      .adaptor_secret = ctx.take_adaptor_secret(),
      .sh_tweak = ctx.sh_escrow_tweak,
      .sh_output_key = ctx.sh_escrow_output_key,
      .sl_tweak = ctx.sl_escrow_tweak,
      .sl_output_key = ctx.sl_escrow_output_key,
  };
  if (is_sl) {
    in.possession_store = ctx.possession_dir;
    in.platform_key = platform_key_.clone();
  }
  auto possessing = std::move(funded).run_adaptor_exchange(std::move(in));
  if (!possessing) {
    abort_routed = true;
    return fail(std::move(possessing).error());
  }

  // SL has released its enabling partial; the record says so.
  if (is_sl) {
    auto rec = QV_TRY(store_.get(id));
    if (!rec) return fail(Error::abort("swap record vanished"));
    rec->phase = SwapPhase::Released;
    rec->possession_path = possession_path.string();
    QV_CHECK(store_.put(*rec));
  }
  return SettlementEntry{
      SettlementEntry::Entered{std::make_unique<Possessing>(std::move(*possessing))}};
}

// ---- Settlement ticks ---------------------------------------------------------------------------

Result<SettlementStep> SwapEngine::pending(const SwapContext& ctx, std::string_view reason) {
  const auto id = QV_TRY(swap_session_id(ctx));
  const auto rec = QV_TRY(store_.get(id));
  if (rec && rec->phase == SwapPhase::AbortRefund)
    return SettlementStep{SettlementStep::RoutedToRefund{reason}};
  return SettlementStep{SettlementStep::Pending{}};
}

Result<SettlementStep> SwapEngine::step_settlement(const Possessing& state, const SwapContext& ctx,
                                                   const chain::ChainView& chain) {
  using claim_scheduler::ClaimScheduler;
  const bool is_sl = state.role() == Role::SL;
  if (is_sl && !ClaimScheduler::observe_reveal(chain, ctx.sh_completion_outpoint))
    return SettlementStep{SettlementStep::Pending{}};

  const auto id = QV_TRY(swap_session_id(ctx));
  auto rec = QV_TRY(store_.get(id));
  if (!rec) return fail(Error::abort("record vanished"));
  if (rec->phase == SwapPhase::Completing) {
    const auto sig = QV_TRY(completion_sig_from(*rec));
    return finalize_completed(id, sig, std::nullopt);
  }
  if (rec->phase == SwapPhase::Completed) {
    const auto sig = QV_TRY(completion_sig_from(*rec));
    return SettlementStep{SettlementStep::Completed{sig, std::nullopt}};
  }

  std::optional<claim_scheduler::ClaimHold> hold;
  std::array<uint8_t, 64> sig{};
  if (!is_sl) {
    const uint32_t tip = chain.tip_height();
    auto final_sig = state.broadcast_completion(tip, ctx.watchtower_receipt.bytes);
    if (!final_sig) {
      abort(ctx);
      return pending(ctx, kBroadcastGateClosed);
    }
    sig = *final_sig;
  } else {
    const auto reveal = ClaimScheduler::observe_reveal(chain, ctx.sh_completion_outpoint);
    if (!reveal) return pending(ctx, kNoRevealYet);
    const auto& active = manifests_.active();
    const auto posture = claim_posture_override.value_or(active.posture);
    const manifest::DelayBand band = posture == manifest::ClaimDelayPosture::Minimal ? active.minimal
                                     : posture == manifest::ClaimDelayPosture::Moderate
                                         ? active.moderate
                                         : active.aggressive;
    const uint32_t tip = chain.tip_height();
    auto claim = ClaimScheduler::schedule_claim(band, state, *reveal, tip);
    if (!claim) return pending(ctx, kRevealExtractionFailed);
    sig = claim->first;
    hold = claim->second;
  }
  // The counterparty's completion the claim was made from: public and final, and ours to send
  // again should the chain lose it once our claim took their escrow.
  const auto theirs =
      is_sl ? ClaimScheduler::observe_reveal(chain, ctx.sh_completion_outpoint) : std::nullopt;
  rec = QV_TRY(store_.get(id));
  if (!rec) return fail(Error::abort("record vanished"));
  rec->phase = SwapPhase::Completing;
  rec->completion = std::vector<uint8_t>(sig.begin(), sig.end());
  if (theirs && !rec->their_completion)
    rec->their_completion = std::vector<uint8_t>(theirs->begin(), theirs->end());
  QV_CHECK(store_.put(*rec));
  return finalize_completed(id, sig, hold);
}

Result<SettlementStep> SwapEngine::finalize_completed(
    const store::SwapId& id, std::span<const uint8_t, 64> sig,
    std::optional<claim_scheduler::ClaimHold> hold) {
  auto rec = QV_TRY(store_.get(id));
  if (!rec) return fail(Error::abort("record vanished"));
  if (rec->phase != SwapPhase::Completed) {
    rec->phase = SwapPhase::Completed;
    QV_CHECK(store_.put(*rec));
  }
  SettlementStep::Completed done;
  std::copy(sig.begin(), sig.end(), done.our_final_sig.begin());
  done.claim_hold = hold;
  return SettlementStep{done};
}

void SwapEngine::abort(const SwapContext& ctx) {
  const auto id = swap_session_id(ctx);
  if (!id) return;
  auto rec = store_.get(*id);
  if (!rec || !*rec) return;
  if ((*rec)->phase == SwapPhase::Completed || (*rec)->phase == SwapPhase::Refunded) return;
  (*rec)->phase = SwapPhase::AbortRefund;
  // Safe to ignore: the earlier phase re-enters (the store's open rewrites Signing, recovery
  // decides Funding) on the way to the same pre-armed refund.
  (void)store_.put(**rec);
}

Status SwapEngine::record_refunded(const SwapContext& ctx) {
  const auto id = QV_TRY(swap_session_id(ctx));
  auto rec = QV_TRY(store_.get(id));
  if (!rec || rec->phase != SwapPhase::AbortRefund) return {};
  rec->phase = SwapPhase::Refunded;
  return store_.put(*rec);
}

Result<std::array<uint8_t, 64>> SwapEngine::extract_and_complete(
    const Possessing& state, std::span<const uint8_t, 64> sig) const {
  if (!crypto::ValidatedFinalSig::from_bytes(sig))
    return fail(Error::validation("malformed BIP340 signature"));
  return state.extract_and_complete_claim(sig);
}

// ---- Chain reconciliation -----------------------------------------------------------------------

Result<std::vector<OutPoint>> SwapEngine::reconcile_reserves(const chain::ChainView& chain) {
  QV_CHECK(ledger_.heal_pending_reserve_changes(chain));
  return ledger_.sweep_spent_reserves(chain);
}

Result<ledger::LeaseReconcile> SwapEngine::reconcile_leases_with_chain(
    const chain::ChainView& chain) {
  return reconcile_leases_with_chain_keeping(chain, {});
}

Result<ledger::LeaseReconcile> SwapEngine::reconcile_leases_with_chain_keeping(
    const chain::ChainView& chain, std::span<const store::SwapId> extra) {
  auto live = QV_TRY(live_lessees());
  live.insert(live.end(), extra.begin(), extra.end());
  return ledger_.reconcile_leases_with_chain(live, chain);
}

Result<std::vector<UnitReturn>> SwapEngine::units_follow_chain(const chain::ChainView& chain) {
  const auto listing = QV_TRY(store_.list());
  // Which stored swap's Setup spends each unit, and whether its kept exit stands for that Setup.
  std::map<OutPoint, std::pair<store::SwapId, bool>> setups;
  for (const SwapRecord& r : listing.records)
    if (const auto unit = store::setup_unit(r))
      setups[*unit] = {r.swap_session_id, r.settled_exit.has_value()};
  std::vector<OutPoint> asked;
  for (const auto& c : ledger_.coins()) {
    if (c.coin_class != ledger::CoinClass::PreEncumbrance || c.state != ledger::CoinState::Spent)
      continue;
    const auto swap = setups.find(c.outpoint());
    if (swap != setups.end() && swap->second.second) continue;
    asked.push_back(c.outpoint());
  }
  // Read together: a pass costs the same however many swaps have spent units.
  const uint64_t unanswered = chain.unanswered_requests();
  const std::vector<chain::SpendReading> read = chain.spend_statuses(asked);
  std::vector<UnitReturn> back;
  for (size_t i = 0; i < asked.size(); ++i) {
    if (read[i].status.tag != chain::SpendStatus::Tag::Unspent) continue;
    const auto swap = setups.find(asked[i]);
    back.push_back(
        {asked[i], swap != setups.end() ? std::optional(swap->second.first) : std::nullopt});
  }
  if (chain.unanswered_requests() != unanswered || (!back.empty() && !chain.node_online()))
    return fail(chain::node_unanswered(chain));
  if (back.empty()) return back;
  std::vector<std::pair<OutPoint, std::optional<store::SwapId>>> returned;
  for (const auto& u : back) returned.emplace_back(u.unit, u.swap);
  QV_CHECK(ledger_.return_units(returned));
  return back;
}

Result<std::vector<ledger::CoinMove>> SwapEngine::coins_follow_chain(
    const chain::ChainView& chain) {
  const auto listing = QV_TRY(store_.list());
  std::vector<tx::Txid> settled;
  for (const SwapRecord& r : listing.records)
    if (r.settled_exit) settled.push_back(r.settled_exit->spender);
  auto moves = QV_TRY(ledger_.follow_chain(chain, settled));
  // Then each deposit's split as the chain now holds it (a split left the chain above, or another
  // build of it, this wallet's or another copy's, is mined): in the same pass.
  // A build of a split is settled as deep as a swap's exit is.
  auto split = QV_TRY(ledger_.follow_splits(chain, *keys_, params(), ledger::SystemClock(),
                                            recovery_driver::kSettledExitDepth));
  moves.insert(moves.end(), std::make_move_iterator(split.begin()),
               std::make_move_iterator(split.end()));
  return moves;
}

Result<ChainReconcile> SwapEngine::reconcile_with_chain(const chain::ChainView& chain) {
  // Every read below folds a silent node into "unspent" or "not confirmed": a reconcile that
  // did not hear from the node has failed, whatever it found. The tip read is the probe.
  const uint64_t unanswered = chain.unanswered_requests();
  chain.tip_height();
  if (chain.unanswered_requests() != unanswered) return fail(chain::node_unanswered(chain));
  auto swept = QV_TRY(reconcile_reserves(chain));
  auto leases = QV_TRY(reconcile_leases_with_chain(chain));
  if (chain.unanswered_requests() != unanswered) return fail(chain::node_unanswered(chain));
  return ChainReconcile{std::move(swept), std::move(leases)};
}

// ---- Forwarders ---------------------------------------------------------------------------------

Result<ledger::SplitPlan> SwapEngine::split_deposit(const OutPoint& deposit, const Params& params,
                                                    uint64_t fee) {
  return ledger_.split_deposit(deposit, params, fee, *keys_);
}

Result<ledger::SplitPlan> SwapEngine::bump_split_fee(const OutPoint& deposit, const Params& params,
                                                     uint64_t new_fee) {
  return ledger_.bump_split_fee(deposit, new_fee, params, *keys_);
}

Status SwapEngine::register_deposit(const OutPoint& op, uint64_t value, uint32_t confirm_height,
                                    uint32_t claimed_index, std::span<const uint8_t> reported_spk,
                                    bool phase0_ack) {
  return ledger_.register_deposit(op, value, confirm_height, claimed_index, reported_spk, *keys_,
                                  phase0_ack);
}

Result<std::pair<uint32_t, std::vector<uint8_t>>> SwapEngine::issue_deposit_address() {
  return ledger_.next_deposit_address(*keys_);
}
Result<std::pair<uint32_t, std::vector<uint8_t>>> SwapEngine::issue_swap_destination() {
  return ledger_.next_swap_destination(*keys_);
}
Result<std::pair<uint32_t, std::vector<uint8_t>>> SwapEngine::issue_reserve_key() {
  return ledger_.next_reserve_key(*keys_);
}

}  // namespace quorvane::wallet::engine
