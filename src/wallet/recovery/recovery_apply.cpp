// Carrying out the recovery driver's decisions and the watch passes after a live swap ends.
#include "wallet/recovery/recovery_apply.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "chain/policy.h"
#include "saturating.h"
#include "tx/escrow.h"
#include "tx/transaction.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/recovery/setup_return.h"
#include "wallet/swap/fee_refusal.h"
#include "wallet/recovery/possession_rebuild.h"
#include "wallet/swap/orchestrator.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet::runner {

namespace {

constexpr std::string_view kRefundBumpedFromReserve =
    "pushing it with a CPFP child paid from a reserve coin (each pass until it relays)";

using orchestrator::AbortAction;
using recovery_driver::RecoveryDriver;
using recovery_driver::RecoveryTick;

// Whether the ledger tracks an output of the transaction `bytes`; none when they do not decode.
std::optional<bool> output_tracked(const StepContext& ctx, std::span<const uint8_t> bytes) {
  const auto t = tx::Transaction::decode(bytes);
  if (!t) return std::nullopt;
  const auto txid = t->txid();
  for (uint32_t i = 0; i < t->outputs.size(); ++i)
    if (ctx.engine.ledger().find({txid, i})) return true;
  return false;
}

// Our completion of `record`, rebuilt from the sidecar with the record's final signature; none
// when the record holds no such signature or no sidecar rebuilds it. Reads no chain.
std::optional<std::vector<uint8_t>> rebuilt_completion(const StepContext& ctx,
                                                       const store::SwapRecord& record) {
  if (!record.completion || record.completion->size() != 64) return std::nullopt;
  const auto sig = std::span<const uint8_t, 64>(record.completion->data(), 64);
  auto rebuilt =
      recovered_completion_bytes(ctx.engine.store(), ctx.data_dir, record.swap_session_id, sig);
  if (!rebuilt || !*rebuilt) return std::nullopt;
  return std::move(**rebuilt);
}

// Whether the ledger already tracks an output of the transaction that settled a terminal
// record (our refund, or our completion rebuilt from the sidecar). Without the transaction
// there is nothing to register, which counts as tracked. Reads no chain.
bool settlement_output_tracked(const StepContext& ctx, const store::SwapRecord& record) {
  std::vector<uint8_t> bytes;
  if (record.phase == store::SwapPhase::Refunded) {
    if (!record.refund) return true;
    bytes = record.refund->signed_tx();
  } else {
    auto rebuilt = rebuilt_completion(ctx, record);
    if (!rebuilt) return true;
    bytes = std::move(*rebuilt);
  }
  return output_tracked(ctx, bytes).value_or(true);
}

// The txid of our pre-armed refund when it is the mempool spender of our escrow (a Wait decision
// then means "waiting for it to confirm", not "immature").
std::optional<tx::Txid> refund_in_mempool(const StepContext& ctx, const SessionId& id) {
  const auto record = ctx.engine.store().get(id);
  if (!record || !*record || !(*record)->our_escrow) return std::nullopt;
  const auto ours = recovery_driver::refund_txid(**record);
  if (!ours) return std::nullopt;
  const auto& escrow = *(*record)->our_escrow;
  if (ctx.chain.spend_status(escrow).tag != chain::SpendStatus::Tag::InMempool) return std::nullopt;
  if (ctx.chain.spend_txid(escrow) != ours) return std::nullopt;
  return ours;
}

// While our escrow is owed (backstop_driver::our_escrow_owed): the line that says to whom and
// why no refund of ours goes out. Nothing otherwise.
std::optional<std::string> owed_line(const StepContext& ctx, const SessionId& id) {
  const auto record = ctx.engine.store().get(id);
  if (!record || !*record || !backstop_driver::our_escrow_owed(**record, ctx.chain))
    return std::nullopt;
  return std::string(backstop_driver::owed_text(**record));
}

// Our completion (or claim) `bytes` as the one push pushes it: it must be mined before the
// counterparty's refund can take the escrow it sweeps, so its push rises over the room before
// that (delta_buffer blocks). No deadline while it cannot be told (their escrow's block or their
// refund's delay unknown).
struct CompletionPush {
  refund_bump::StalledRefund parent;
  // Their Setup waits in the mempool: their refund's delay counts from their escrow's block, so
  // it cannot mature at all before then, and no child may hang below our completion.
  bool their_setup_waits = false;
};
CompletionPush our_completion_push(const StepContext& ctx, const store::SwapRecord& record,
                                   std::span<const uint8_t> bytes, const tx::Txid& txid) {
  CompletionPush out;
  auto& parent = out.parent;
  parent.swap_session_id = record.swap_session_id;
  parent.refund_bytes = bytes;
  parent.refund_txid = txid;
  parent.escrow_value = record.params.escrow_sats().value_or(0);
  parent.anchor_value = record.params.anchor_sats;
  // Their refund can take the escrow it sweeps first: what it brings back is at stake.
  parent.contested = true;
  if (!record.their_escrow) return out;
  const auto height = ctx.chain.authoritative_funding_height(*record.their_escrow);
  if (!height) {
    out.their_setup_waits = ctx.chain.funding_tx_bytes(*record.their_escrow).has_value();
    return out;
  }
  if (const auto delay = setup_return::their_refund_delay(record)) {
    const uint32_t matures = sat_add32(*height, *delay);
    const uint32_t room =
        static_cast<uint32_t>(std::min<uint64_t>(record.params.delta_buffer, matures));
    parent.clock = refund_bump::PushClock{matures - room, matures};
  }
  return out;
}

// Our completion with `sig` registered in the ledger (no line of its own when it pays elsewhere).
Status register_completion(const StepContext& ctx, const SessionId& id,
                           std::span<const uint8_t, 64> sig) {
  const auto bytes = QV_TRY(recovered_completion_bytes(ctx.engine.store(), ctx.data_dir, id, sig));
  if (!bytes) {
    ctx.sink(hex32(id) + std::string(kNoSidecarNotRegistered));
    return {};
  }
  register_settlement_output(ctx, id, *bytes);
  return {};
}

// A swap whose unit went elsewhere before its Setup confirmed: the exit it kept is no spend of
// either escrow, and our escrow paid nothing.
bool unit_went_elsewhere(const store::SwapRecord& record) {
  return record.settled_exit && record.settled_exit->escrow != record.our_escrow &&
         record.settled_exit->escrow != record.their_escrow;
}

// Whether the ledger tracks an output of our completion of `record` (rebuilt from the sidecar);
// false when the record holds no completion or no sidecar rebuilds it. Reads no chain.
bool completion_output_tracked(const StepContext& ctx, const store::SwapRecord& record) {
  const auto rebuilt = rebuilt_completion(ctx, record);
  return rebuilt && output_tracked(ctx, *rebuilt).value_or(false);
}

// Whether the escrow our completion sweeps is spent in a block by our completion's signature.
bool our_completion_took_their_escrow(const StepContext& ctx, const store::SwapRecord& record) {
  if (!record.their_escrow || !record.completion || record.completion->size() != 64) return false;
  if (ctx.chain.spend_status(*record.their_escrow).tag != chain::SpendStatus::Tag::Confirmed)
    return false;
  const auto sig = ctx.chain.spending_witness_sig(*record.their_escrow);
  return sig && std::ranges::equal(*sig, *record.completion);
}

// Our completion's output (its transaction rebuilt from the sidecar) into the ledger.
Status register_completion_output(const StepContext& ctx, const store::SwapRecord& record) {
  if (!record.completion || record.completion->size() != 64) return {};
  const SessionId& id = record.swap_session_id;
  const auto sig = std::span<const uint8_t, 64>(record.completion->data(), 64);
  const auto bytes = QV_TRY(recovered_completion_bytes(ctx.engine.store(), ctx.data_dir, id, sig));
  if (bytes) register_settlement_output(ctx, id, *bytes);
  return {};
}

// What a terminal record's exit paid us into the ledger: our refund's output for a Refunded
// record, our completion's for a Completed one. For a swap whose unit went elsewhere, only our
// completion's, when the chain shows it took their escrow. The caller knows the exit is
// confirmed. A lost swap is never passed here.
Status register_terminal_output(const StepContext& ctx, const store::SwapRecord& record) {
  // Our unit went elsewhere (our spend-back), yet our completion, public since it went out, took
  // their escrow once their Setup confirmed after all: its output is ours whatever end the record
  // took. Asked of the chain only until the ledger tracks it.
  if (unit_went_elsewhere(record)) {
    if (!completion_output_tracked(ctx, record) && our_completion_took_their_escrow(ctx, record))
      return register_completion_output(ctx, record);
    return {};
  }
  if (record.phase == store::SwapPhase::Refunded && record.refund)
    register_settlement_output(ctx, record.swap_session_id, record.refund->signed_tx());
  else if (record.phase == store::SwapPhase::Completed)
    return register_completion_output(ctx, record);
  return {};
}

// Our unit spent back to a reserve key of ours, paying enough to replace our own Setup and
// everything that hangs on it in the mempool (the counterparty's old completion, a child of it):
// the escrow our Setup makes must never confirm once the counterparty's cannot. The fee is read
// again from the mempool each pass, so a spend-back the node refused as outbid goes out higher the
// next time, up to the unit less the dust floor of its output (a lower bound would be a price a
// partner could pay to take the unit). The coin it makes enters the ledger once the node took it.
Status spend_unit_back(const StepContext& ctx, const SessionId& id,
                       const RecoveryTick::UnitBack& back,
                       std::optional<std::string> reason = std::nullopt) {
  const tx::OutPoint& unit = back.unit;
  const std::string sid = hex32(id);
  const std::string why = reason                      ? *reason
                          : back.partner_can_complete ? "our Setup is out of the chain while the "
                                                        "counterparty's escrow is not confirmed, "
                                                        "and the counterparty can complete on ours"
                                                      : "our Setup is out of the chain and the "
                                                        "counterparty's can never confirm";
  if (ctx.options.dry_run) {
    ctx.sink(sid + ": dry-run — would spend our unit " + unit.to_string() +
             " back to this wallet (" + why + ")");
    return {};
  }
  auto& ledger = ctx.engine.ledger();
  const ledger::CoinRecord* coin = ledger.find(unit);
  if (!coin) {
    ctx.sink(sid + ": ALARM — " + why + ", and our unit " + unit.to_string() +
             " is not in the ledger, so it cannot be spent back; our Setup must not confirm — "
             "spend that output by its key if you hold it");
    return {};
  }
  const uint64_t value = coin->value_sats;
  const auto purpose = coin->purpose;
  const uint32_t index = coin->key_index;
  // Our Setup's fee and, while it waits in the mempool, the package a replacement evicts.
  const auto record = QV_TRY(ctx.engine.store().get(id));
  uint64_t setup_fee = 0;
  std::optional<chain::MempoolPackage> package;
  if (record && record->setup_tx) {
    if (auto setup = tx::Transaction::decode(*record->setup_tx)) {
      uint64_t out = 0;
      for (const auto& o : setup->outputs) out = sat_add(out, o.value);
      setup_fee = value > out ? value - out : 0;
      package = ctx.chain.mempool_package(setup->txid());
    }
  }
  const auto key = QV_TRY(ctx.engine.keys().derive_xonly(purpose, index));
  const auto [rate, label] = chosen_feerate(ctx.chain, ctx.options.feerate_override);
  const auto build = [&](uint64_t fee, std::span<const uint8_t> spk) -> Result<tx::SpendTx> {
    if (fee >= value)
      return fail(Error::validation("spend-back: the fee would take the whole unit"));
    const tx::TxOut out{value - fee, std::vector<uint8_t>(spk.begin(), spk.end())};
    return tx::unsigned_onboarding_split(unit, value, key, std::span(&out, 1), fee);
  };
  // A spend-back the node took before goes to the key it paid; a new one to a fresh reserve key.
  const ledger::CoinRecord* earlier = nullptr;
  for (const auto& c : ledger.coins())
    if (c.parent == unit && c.coin_class == ledger::CoinClass::Reserve &&
        c.state == ledger::CoinState::PendingConfirm)
      earlier = &c;
  const uint64_t earlier_fee = earlier ? value - earlier->value_sats : 0;
  std::pair<uint32_t, std::vector<uint8_t>> change;
  if (earlier) {
    change = {earlier->key_index, QV_TRY(derived_spk(ctx.engine.keys(), keys::KeyPurpose::Reserve,
                                                     earlier->key_index))};
  } else {
    change = QV_TRY(ctx.engine.issue_reserve_key());
  }
  // The size does not depend on the fee: a placeholder signature gives it.
  auto sized = QV_TRY(build(1, change.second));
  sized.tx.inputs[0].witness = {std::vector<uint8_t>(64, 0)};
  const uint64_t vsize = sized.tx.vsize();
  auto needed = setup_return::spend_back_fee(value, vsize, rate, setup_fee, package,
                                             chain::policy::dust_threshold(change.second));
  if (!needed) {
    ctx.sink(sid + ": ALARM — " + why + ", but our unit " + unit.to_string() +
             " is not spent back: " +
             needed.error().display() + " to replace our Setup and what hangs on it (" +
             (package ? std::to_string(package->descendant_fees) + " sats in " +
                            std::to_string(package->descendant_vsize) + " vB"
                      : std::string("not in the mempool")) +
             ") — our escrow may confirm alone; spend that unit by its key at any fee");
    return fail(std::move(needed).error());
  }
  // Never below a fee the node already took: an earlier spend-back that has since dropped out is
  // sent again as it was when that suffices.
  const uint64_t fee = std::max(*needed, earlier_fee);
  auto spend = QV_TRY(build(fee, change.second));
  const auto sig = QV_TRY(ctx.engine.keys().sign_key_path(purpose, index, spend.sighash));
  const auto bytes = QV_TRY(tx::finalize_key_spend(std::move(spend.tx), sig));
  const tx::Txid txid = QV_TRY(txid_of(bytes));
  if (auto sent = ctx.chain.broadcast(bytes); !sent)
    return fail(Error::rpc("spend-back of our unit " + unit.to_string() + " refused (fee " +
                           std::to_string(fee) + " sats; our Setup and what hangs on it pay " +
                           (package ? std::to_string(package->descendant_fees)
                                    : std::to_string(setup_fee)) +
                           "); raised from the mempool again next pass: " +
                           sent.error().display()));
  // The node took it: now its coin is ours to count, and one it replaced counts for nothing.
  if (!earlier || earlier->outpoint() != tx::OutPoint{txid, 0}) {
    const std::optional<tx::Txid> replaced =
        earlier ? std::optional(earlier->txid) : std::nullopt;
    QV_CHECK(ledger.spend_unit_back(unit, {txid, 0}, value - fee, change.first));
    if (replaced)
      ctx.sink(sid + ": the spend-back " + tx::txid_hex(*replaced) + " was replaced by " +
               tx::txid_hex(txid) + " at a higher fee; the ledger counts the new one's coin");
  }
  ctx.sink(sid + ": ALARM — " + why + ": our unit " + unit.to_string() +
           " spent back to this wallet (" + tx::txid_hex(txid) + ", " +
           std::to_string(value - fee) + " sats, fee " + std::to_string(fee) + ") [feerate " +
           std::to_string(rate) + " sat/vB, " + std::string(label) + "]");
  return {};
}

// A secret learner rebuilt from its possession record has no sidecar until the holder's
// completion shows, and never one when the swap ends by its refund: the refund pays our
// swap-destination key all the same, which our keys make again. True when an output of the
// transaction is (now) in the ledger.
bool register_by_destination_key(const StepContext& ctx, const SessionId& id,
                                 std::span<const uint8_t> tx_bytes) {
  if (!recovery_driver::authenticated_possession(ctx.engine.store(), id)) return false;
  const auto t = tx::Transaction::decode(tx_bytes);
  if (!t) return false;
  const tx::Txid txid = t->txid();
  for (uint32_t i = 0; i < t->outputs.size(); ++i) {
    const tx::OutPoint op{txid, i};
    if (ctx.engine.ledger().find(op)) return true;
    const auto& out = t->outputs[i];
    const auto index = possession_rebuild::swap_destination_index(
        ctx.engine.keys(), ctx.engine.ledger().next_key_index(), out.script_pubkey);
    if (!index || !*index) continue;
    const uint32_t height = ctx.chain.funding_height(op).value_or(ctx.chain.tip_height());
    if (!ctx.engine.ledger().record_swapped_output(op, out.value, **index, height, false))
      return false;
    ctx.sink(hex32(id) + ": settlement output " + tx::txid_hex(op.txid) + ":" + std::to_string(i) +
             " registered (" + std::to_string(out.value) +
             " sats; no sidecar — our swap-destination key " + std::to_string(**index) + ")");
    return true;
  }
  return false;
}

// The counterparty's completion rebuilt from the sidecar's template with their signature `sig`
// (the holder's completion on our escrow, as the learner saw it) and sent again: it is public and
// final, and our escrow is theirs. Without a sidecar an ALARM line and nothing else.
Status send_their_completion(const StepContext& ctx, const SessionId& id,
                             std::span<const uint8_t, 64> sig) {
  const std::string sid = hex32(id);
  const auto artifacts = QV_TRY(load_artifacts(ctx.data_dir, id));
  if (!artifacts) {
    ctx.sink(sid +
             ": ALARM — our claim took the counterparty's escrow and their completion on "
             "our escrow is out of the chain, but no " +
             sid +
             ".artifacts template sidecar exists to rebuild it; our escrow is theirs (no "
             "refund of ours goes out)");
    return {};
  }
  const auto record = QV_TRY(ctx.engine.store().get(id));
  if (!record) return fail(Error::ordering("counterparty completion on a vanished record"));
  const tx::SpendTx& theirs =
      record->role == store::Role::SL ? artifacts->sh_completion : artifacts->sl_completion;
  const auto bytes = QV_TRY(tx::finalize_key_spend(theirs.tx, sig));
  const tx::Txid txid = QV_TRY(txid_of(bytes));
  const std::string what = "our claim took the counterparty's escrow and their completion " +
                           tx::txid_hex(txid) +
                           " on our escrow is in neither the chain nor the mempool";
  if (ctx.options.dry_run) {
    ctx.sink(sid + ": dry-run — " + what + ": would send it again");
    return {};
  }
  if (auto sent = ctx.chain.broadcast(bytes); !sent) {
    if (fee_refusal::report(ctx, id, "copy of the counterparty's completion", bytes, sent.error(),
                            "it is sent again each pass; our escrow is theirs, so no refund of "
                            "ours goes out"))
      return {};
    return fail(std::move(sent).error());
  }
  ctx.sink(sid + ": " + what +
           " — sent it again (it is public and final; our escrow is theirs, so no refund of ours "
           "goes out)");
  return {};
}

// The rate at which a transaction enters a block: its own, or with what hangs on it when that
// pays more per vbyte (a version-3 parent has one child at most), as a fee over a size.
struct EntryRate {
  uint64_t fee = 0;
  uint64_t vsize = 1;
  // Whether this pays more per vbyte than `other`.
  bool above(const EntryRate& other) const {
    return static_cast<unsigned __int128>(fee) * other.vsize >
           static_cast<unsigned __int128>(other.fee) * vsize;
  }
  // "<fee / vsize> sat/vB" to a tenth (rounded down: never said higher than it is).
  std::string text() const {
    const auto tenths = static_cast<unsigned __int128>(fee) * 10 / std::max<uint64_t>(vsize, 1);
    const auto t = static_cast<uint64_t>(std::min<unsigned __int128>(tenths, UINT64_MAX));
    return std::to_string(t / 10) + "." + std::to_string(t % 10) + " sat/vB";
  }
};
EntryRate entry_rate(const chain::MempoolPackage& p) {
  const EntryRate own{p.fee, std::max<uint64_t>(p.vsize, 1)};
  const EntryRate with{p.descendant_fees, std::max<uint64_t>(p.descendant_vsize, 1)};
  return with.above(own) ? with : own;
}

// The rate at which our Setup `setup` (paying `setup_fee`) entered the block that mined it: alone,
// or with the child of it that same block holds (on its anchor, or the counterparty's completion
// on our escrow) when that pays more per vbyte, each child's fee read from the chain. What a
// block took; none while it is in no block.
std::optional<EntryRate> mined_rate(const StepContext& ctx, const tx::Transaction& setup,
                                    uint64_t setup_fee) {
  const tx::Txid txid = setup.txid();
  const auto block = ctx.chain.authoritative_funding_height(tx::OutPoint{txid, 0});
  if (!block) return std::nullopt;
  EntryRate best{setup_fee, std::max<uint64_t>(setup.vsize(), 1)};
  const EntryRate alone = best;
  for (const uint32_t vout : {0u, 1u}) {
    const tx::OutPoint op{txid, vout};
    const auto at = ctx.chain.spend_block(op);
    if (!at || at->height != *block) continue;
    const auto bytes = ctx.chain.spending_tx(op);
    const auto paid = bytes ? fee_refusal::paid_fee(ctx.chain, *bytes) : std::nullopt;
    if (!paid) continue;
    const EntryRate with{sat_add(alone.fee, paid->first), sat_add(alone.vsize, paid->second)};
    if (with.above(best)) best = with;
  }
  return best;
}

// A refusal of their Setup that a package of ours may overcome: its fee below the node's floor, or
// a transaction in the mempool that spends its input (a double-spend our package replaces).
bool stand_can_overcome(const Error& e) {
  const std::string& m = e.message();
  return fee_refusal::is_fee_refusal(e) || m.starts_with("broadcast: output already in mempool") ||
         m.starts_with("broadcast: conflicting spend in the mempool") ||
         // A replacement the node refused on its own words (its feerate diagram, say).
         (e.kind() == ErrorKind::Rpc && m.find("insufficient fee") != std::string::npos);
}

// Once the secret is out and our Setup waits in the mempool, theirs must stand in every block ours
// can enter: whoever pays for ours (a child anyone hangs on its anchor), a block that takes ours
// must take theirs, or ours is mined alone and the partner, whose completion then takes our
// escrow, double-spends its own Setup. Each pass: our completion goes out first while no child
// holds their anchor (it pays for their Setup as theirs pays for ours); then, when their Setup
// enters blocks at a lower rate than ours (by more than the node's incremental rate as it reports
// it: two wallets that keep each other's Setup standing must come to rest, and a band that a
// block floor can fall in is no wider than that) or below what blocks take, or the node refuses
// it (`refused`: at its fee, or a double-spend of its input waits in the mempool), it is pushed
// through its own anchor to ours' rate, read exactly: a CPFP child of ours, sent with it as a
// package, which evicts our completion (a version-3 parent keeps one child) until their Setup is
// mined, and replaces such a double-spend. Once ours is mined while theirs is not, theirs must go
// into the next block: to the rate at which the block took ours. Our child may pay up to what our
// escrow is worth less dust, from the coins the wallet may spend, and pays what that rate asks.
// Where it cannot reach it, its child pays as far as we may, one ALARM per block says so while it
// lasts, and nothing of ours goes back: our unit is owed while their Setup can confirm, and a
// stranger's child that gets our Setup mined pays for it.
Status stand_beside(const StepContext& ctx, const SessionId& id,
                    const RecoveryTick::ResubmitSetup& r, bool refused) {
  const std::string sid = hex32(id);
  const auto record = QV_TRY(ctx.engine.store().get(id));
  if (!record || !record->setup_tx || !record->our_escrow) return {};
  const auto unit = store::setup_unit(*record);
  const auto their = tx::Transaction::decode(r.their_setup_tx);
  const auto our_setup = tx::Transaction::decode(*record->setup_tx);
  if (!unit || !their || their->outputs.size() < 2 || !our_setup) return {};
  const tx::Txid our_txid = our_setup->txid();
  const tx::Txid their_txid = their->txid();
  if (ctx.options.dry_run) {
    ctx.sink(sid + ": dry-run — would keep their Setup " + tx::txid_hex(their_txid) +
             " standing beside ours " + tx::txid_hex(our_txid) +
             " (pushed through its anchor "
             "when it enters blocks below ours)");
    return {};
  }
  // Nothing is pushed on a read the node left unanswered (it reads as absent).
  const uint64_t unanswered = ctx.chain.unanswered_requests();
  const auto answered = [&] {
    return ctx.chain.unanswered_requests() == unanswered && ctx.chain.node_online();
  };
  const auto ours = ctx.chain.mempool_package(our_txid);
  // Ours mined while theirs is not: the rate at which its block took it.
  std::optional<EntryRate> mined;
  if (!ours) {
    const ledger::CoinRecord* coin = ctx.engine.ledger().find(*unit);
    uint64_t outs = 0;
    for (const auto& out : our_setup->outputs) outs = sat_add(outs, out.value);
    const auto value = coin ? std::optional(coin->value_sats) : ctx.chain.funding_amount(*unit);
    if (value && *value > outs) mined = mined_rate(ctx, *our_setup, *value - outs);
  }
  const tx::OutPoint their_anchor{their_txid, 1};
  auto theirs = refused ? std::nullopt : ctx.chain.mempool_package(their_txid);
  if (!answered()) return fail(chain::node_unanswered(ctx.chain));
  // Ours neither waiting nor mined since the decision, or theirs (sent, not refused) not there
  // after all: the next pass decides anew.
  if ((!ours && !mined) || (!refused && !theirs)) return {};
  if (theirs && r.our_completion &&
      ctx.chain.spend_status(their_anchor).tag == chain::SpendStatus::Tag::Unspent) {
    QV_CHECK(broadcast_recovered_completion(ctx, id, *r.our_completion));
    theirs = ctx.chain.mempool_package(their_txid);
    if (!answered()) return fail(chain::node_unanswered(ctx.chain));
    if (!theirs) return {};
  }
  const EntryRate o = ours ? entry_rate(*ours) : *mined;
  const uint64_t blocks = chosen_feerate(ctx.chain, ctx.options.feerate_override).first;
  // What the package of theirs must outbid besides: a double-spend of its input in the mempool,
  // with what hangs on it.
  uint64_t conflict_fees = 0, conflict_vsize = 0;
  std::string conflict_text;
  if (refused) {
    std::vector<tx::Txid> seen;
    for (const auto& in : their->inputs) {
      if (ctx.chain.spend_status(in.prevout).tag != chain::SpendStatus::Tag::InMempool) continue;
      const auto by = ctx.chain.spend_txid(in.prevout);
      if (!by || *by == their_txid || std::ranges::find(seen, *by) != seen.end()) continue;
      seen.push_back(*by);
      const auto pool = ctx.chain.mempool_package(*by);
      if (!pool) continue;
      conflict_fees = sat_add(conflict_fees, pool->descendant_fees);
      conflict_vsize = sat_add(conflict_vsize, pool->descendant_vsize);
      conflict_text += (conflict_text.empty() ? "" : ", ") + in.prevout.to_string() +
                       " spent in the mempool by " + tx::txid_hex(*by) + " (" +
                       std::to_string(pool->descendant_fees) + " sats with what hangs on it)";
    }
    if (!answered()) return fail(chain::node_unanswered(ctx.chain));
  }
  std::string theirs_text =
      conflict_text.empty() ? "refused by the node at its fee" : "its input " + conflict_text;
  bool behind = true;
  if (theirs) {
    const EntryRate t = entry_rate(*theirs);
    theirs_text = "entering blocks at " + t.text();
    // While ours waits: behind by more than the node's own increment, as it reports it. Once ours
    // is mined: behind at all (it must go into the next block).
    const uint64_t band = ours ? ours->incremental_sat_per_kvb : 0;
    behind = (static_cast<unsigned __int128>(t.fee) * 1000 +
              static_cast<unsigned __int128>(band) * t.vsize) *
                     o.vsize <
                 static_cast<unsigned __int128>(o.fee) * 1000 * t.vsize ||
             t.fee < sat_mul(blocks, t.vsize);
  }
  const std::string ours_text =
      ours ? "ours " + tx::txid_hex(our_txid) + " enters at " + o.text() + " with what hangs on it"
           : "ours " + tx::txid_hex(our_txid) + " was mined alone at " + o.text() +
                 " with what hung on it, in block " +
                 std::to_string(
                     ctx.chain.authoritative_funding_height(*record->our_escrow).value_or(0));
  if (!behind) {
    // Standing: a child on their anchor (ours from an earlier pass, or anyone's) is said once.
    if (ctx.chain.spend_status(their_anchor).tag == chain::SpendStatus::Tag::InMempool) {
      const auto child = ctx.chain.spend_txid(their_anchor);
      const bool mine = child && ctx.engine.ledger().find(tx::OutPoint{*child, 0});
      constexpr int kStandsByAChild = 14;  // said once per swap and child
      if (child && ctx.engine.first_stall_alarm(id, *child, kStandsByAChild))
        ctx.sink(sid + ": their Setup " + tx::txid_hex(their_txid) +
                 (ours ? " stands beside ours (" : " goes into the next block (") + theirs_text +
                 "; " + ours_text + "): it is pushed by " +
                 (mine ? "our child " : "another's child ") + tx::txid_hex(*child) +
                 " on its anchor; our completion goes out once their Setup is mined");
    }
    return {};
  }
  refund_bump::StalledRefund parent;
  parent.swap_session_id = id;
  parent.refund_bytes = r.their_setup_tx;
  parent.refund_txid = their_txid;
  parent.anchor_value = their->outputs[1].value;
  // The coin their Setup spends, as the chain shows it: its fee derives from it.
  const auto paid = fee_refusal::paid_fee(ctx.chain, r.their_setup_tx);
  uint64_t outs = 0;
  for (const auto& out : their->outputs) outs = sat_add(outs, out.value);
  refund_bump::StandOutcome stood;
  if (!paid) {
    stood.why_not = "the node cannot say what the coin it spends holds";
  } else {
    parent.escrow_value = sat_add(paid->first, outs);
    // Our escrow is a P2TR output: what it must hold not to be dust.
    const uint64_t escrow = record->params.escrow_sats().value_or(0);
    const uint64_t dust = chain::policy::DUST_P2WSH_P2TR;
    refund_bump::StandTarget target;
    target.rate = blocks;
    target.beside_fee = o.fee;
    target.beside_vsize = o.vsize;
    target.conflict_fees = conflict_fees;
    target.conflict_vsize = conflict_vsize;
    target.ceiling = refund_bump::stake_ceiling(escrow, dust);
    target.ceiling_what = "what our escrow is worth, " + std::to_string(escrow) + " sats, less " +
                          std::to_string(dust) + "-sat dust";
    target.why = "their Setup " + tx::txid_hex(their_txid) + " (" + theirs_text + ") now " +
                 (ours ? "stands beside ours (" : "goes into the next block (") + ours_text +
                 (conflict_text.empty() ? "" : "; our package replaces what spends its input") +
                 "); our completion, the other child this one evicts, goes out again once their "
                 "Setup is mined";
    stood = QV_TRY(refund_bump::push_to_stand(parent, target, ctx.engine, ctx.chain, ctx.sink));
    if (stood.stands) return {};
    // A package the node did not answer for is no refusal.
    if (!answered()) return fail(chain::node_unanswered(ctx.chain));
  }
  // It cannot be made to stand: said once a block while it lasts. Nothing of ours goes back while
  // their Setup can confirm: only a spend of one of its inputs by another transaction releases
  // our unit.
  constexpr int kCannotStand = 18;  // said once per swap and block
  tx::Txid block_key{};
  const uint32_t tip = ctx.chain.tip_height();
  for (size_t i = 0; i < 4; ++i) block_key[i] = static_cast<uint8_t>(tip >> (8 * i));
  if (!ctx.engine.first_stall_alarm(id, block_key, kCannotStand)) return {};
  std::string pushed = "nothing we may pay raises it now";
  if (stood.child) {
    pushed = "our child " + tx::txid_hex(*stood.child) + " pays " +
             std::to_string(stood.child_fee) + " sats for it, as far as we may";
  } else if (ctx.chain.spend_status(their_anchor).tag == chain::SpendStatus::Tag::InMempool) {
    // A child of ours from an earlier pass already pays what we may.
    const auto child = ctx.chain.spend_txid(their_anchor);
    if (child && ctx.engine.ledger().find(tx::OutPoint{*child, 0}))
      pushed = "our child " + tx::txid_hex(*child) + " on its anchor pays for it, as far as we may";
  }
  if (ours)
    ctx.sink(sid + ": ALARM — the counterparty's Setup " + tx::txid_hex(their_txid) + " (" +
             theirs_text +
             ") cannot be made to stand beside our Setup, which may be mined alone (" + ours_text +
             "): " + stood.why_not + "; " + pushed +
             "; our unit stays in our Setup (it is owed while their Setup can confirm: only a "
             "spend of its input by another transaction sends it back), our completion goes out "
             "again once their Setup is mined, and should ours be mined alone theirs is pushed "
             "into the next block — said again each block while it lasts");
  else
    ctx.sink(sid + ": ALARM — the counterparty's Setup " + tx::txid_hex(their_txid) + " (" +
             theirs_text + ") cannot be pushed into the next block (" + ours_text +
             "): " + stood.why_not + "; " + pushed +
             "; the counterparty's completion can take our escrow, and ours takes theirs only once "
             "their Setup is mined — said again each block while it lasts");
  return {};
}

Status apply_abort(const StepContext& ctx, const SessionId& id, AbortAction action) {
  const std::string sid = hex32(id);
  switch (action) {
    case AbortAction::CompletionRacing:
      ctx.sink(sid + ": a counterparty completion is winning — not refunding");
      return {};
    case AbortAction::RefundNow: {
      const auto record = QV_TRY(ctx.engine.store().get(id));
      if (!record) return fail(Error::ordering("refund decision on a vanished record"));
      if (!record->refund)
        return fail(Error::ordering("refund decision on a record with no pre-armed refund"));
      if (ctx.options.dry_run) {
        ctx.sink(sid + ": dry-run — would broadcast the pre-armed refund");
        return {};
      }
      auto sent = ctx.chain.broadcast(record->refund->signed_tx());
      if (sent) {
        ctx.sink(sid + ": pre-armed refund broadcast (" + tx::txid_hex(*sent) + ")");
        return {};
      }
      // Below the node's floor the refund never relays by itself: a CPFP child paid from a
      // reserve coin carries it (the same bump the watchtower makes).
      if (fee_refusal::report(ctx, id, "pre-armed refund", record->refund->signed_tx(),
                              sent.error(), kRefundBumpedFromReserve)) {
        const auto stalled = refund_bump::stalled_refund_of(*record);
        return refund_bump::bump_stalled_refund(*stalled, ctx.engine, ctx.chain,
                                                ctx.options.feerate_override, true, ctx.sink);
      }
      // The node's timelock refusals: the refund is simply early.
      if (sent.error().kind() == ErrorKind::Deadline) {
        ctx.sink(sid + ": refund not yet accepted (CSV immature at the node); retrying next pass");
        return {};
      }
      return fail(std::move(sent).error());
    }
    case AbortAction::Wait:
      if (const auto owed = owed_line(ctx, id)) {
        ctx.sink(sid + ": " + *owed);
        return {};
      }
      if (const auto txid = refund_in_mempool(ctx, id)) {
        // Out of blocks (whoever's child holds its anchor): put to this block's rate until mined.
        if (!ctx.options.dry_run) {
          const auto record = QV_TRY(ctx.engine.store().get(id));
          const auto stalled = record ? refund_bump::stalled_refund_of(*record) : std::nullopt;
          if (stalled && refund_bump::stays_out(*stalled, ctx.chain))
            return refund_bump::bump_stalled_refund(*stalled, ctx.engine, ctx.chain,
                                                    ctx.options.feerate_override, true, ctx.sink);
        }
        ctx.sink(sid + ": our pre-armed refund " + tx::txid_hex(*txid) +
                 " is in the mempool; waiting for it to confirm");
        return {};
      }
      ctx.sink(sid + ": refund not yet actionable (immature, no completion)");
      return {};
    case AbortAction::RefundConfirmed: {
      if (ctx.options.dry_run) {
        ctx.sink(sid + ": dry-run — refund confirmed; would advance the record");
        return {};
      }
      if (QV_TRY(advance_to_refunded(ctx.engine.store(), id)))
        ctx.sink(sid + ": refund confirmed on chain — record advanced to Refunded");
      else
        ctx.sink(sid + ": refund confirmed on chain — no record to advance");
      const auto refund = QV_TRY(rec_refund_bytes(ctx.engine.store(), id));
      register_settlement_output(ctx, id, refund);
      return {};
    }
    case AbortAction::CompletionWon: {
      // An SH that reached settlement (its record has the co-funding baseline) but does not hold
      // its own completion signature cannot name the coin it received.
      const auto record = ctx.engine.store().get(id);
      if (record && *record && (*record)->role == store::Role::SH && (*record)->s_height != 0 &&
          (*record)->phase != store::SwapPhase::Completed && !(*record)->completion) {
        ctx.sink(sid +
                 ": ALARM — a completion took our escrow but this wallet does not hold its own "
                 "completion signature; the output paid to us is NOT registered (recover it by "
                 "SwapDestination key derivation)");
        return {};
      }
      ctx.sink(sid + ": a completion confirmed against our escrow — swap resolved");
      // The pass that recorded the swap Completed registers the coin our completion paid us once
      // it is confirmed (until then a later pass does, as for any completion).
      if (ctx.options.dry_run || !record || !*record) return {};
      const store::SwapRecord& r = **record;
      if (r.phase != store::SwapPhase::Completed || !r.completion || r.completion->size() != 64 ||
          !r.their_escrow ||
          ctx.chain.spend_status(*r.their_escrow).tag != chain::SpendStatus::Tag::Confirmed)
        return {};
      return register_completion(ctx, id, std::span<const uint8_t, 64>(r.completion->data(), 64));
    }
  }
  return {};
}

// An input of our Setup that another transaction took, in a block or the mempool, with that
// transaction: our escrow cannot come back then. Nothing when our Setup's bytes are not kept.
std::optional<std::pair<tx::OutPoint, tx::Txid>> our_setup_input_taken(const StepContext& ctx,
                                                                       const SessionId& id) {
  const auto record = ctx.engine.store().get(id);
  if (!record || !*record) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes = (*record)->setup_tx;
  if (!bytes) {
    const auto artifacts = load_artifacts(ctx.data_dir, id);
    if (artifacts && *artifacts && !(*artifacts)->setup_tx.empty()) bytes = (*artifacts)->setup_tx;
  }
  if (!bytes) return std::nullopt;
  const auto ours = tx::Transaction::decode(*bytes);
  if (!ours) return std::nullopt;
  for (const auto& in : ours->inputs) {
    if (ctx.chain.spend_status(in.prevout).tag == chain::SpendStatus::Tag::Unspent) continue;
    const auto by = ctx.chain.spend_txid(in.prevout);
    if (by && *by != ours->txid()) return std::pair(in.prevout, *by);
  }
  return std::nullopt;
}

}  // namespace

std::string lost_alarm(const StepContext& ctx, const SessionId& id,
                       const recovery_driver::RecoveryTick::Lost& lost) {
  const auto record = ctx.engine.store().get(id);
  uint64_t escrow_sats = 0, unit_sats = 0;
  std::string unit;
  if (record && *record) {
    escrow_sats = (*record)->params.escrow_sats().value_or(0);
    if (const auto op = store::setup_unit(**record)) {
      unit = op->to_string();
      if (const auto* coin = ctx.engine.ledger().find(*op)) unit_sats = coin->value_sats;
    }
  }
  std::string text = hex32(id) + ": ALARM — SWAP LOST: our escrow " +
                     lost.our_escrow.to_string() + " (" + std::to_string(escrow_sats) +
                     " sats) was taken by " + tx::txid_hex(lost.swept_by) +
                     " (the counterparty's completion), and their escrow " +
                     lost.their_escrow.to_string() +
                     (lost.their_input
                          ? " can never confirm: its Setup's input " +
                                lost.their_input->to_string() + " was spent by " +
                                tx::txid_hex(lost.taken_by) + " in a block"
                          : " by " + tx::txid_hex(lost.taken_by) + ", not by our completion") +
                     ": nothing of this swap can come back";
  if (!unit.empty())
    text += " — our unit " + unit +
            (unit_sats > 0 ? " (" + std::to_string(unit_sats) + " sats)" : std::string()) +
            " is lost";
  return text + "; record ended as Refunded (lost)";
}

namespace {

// Whether the node refused a send because another transaction spends the same coin in its
// mempool and outbids it.
bool rival_refusal(const Error& e) {
  return e.kind() == ErrorKind::Abort &&
         (e.message() == chain::kOutbidInMempool || e.message() == chain::kConflictInMempool);
}

}  // namespace

Status broadcast_recovered_completion(const StepContext& ctx, const SessionId& id,
                                      std::span<const uint8_t, 64> final_sig) {
  const std::string sid = hex32(id);
  const auto bytes =
      QV_TRY(recovered_completion_bytes(ctx.engine.store(), ctx.data_dir, id, final_sig));
  if (!bytes) {
    ctx.sink(
        sid + ": ALARM — recovered a finalized completion signature but no " + sid +
        ".artifacts template sidecar exists in the data dir; the claim cannot be broadcast from "
        "here (restore the sidecar or finalize externally)");
    return {};
  }
  const tx::Txid txid = QV_TRY(txid_of(*bytes));
  if (ctx.options.dry_run) {
    ctx.sink(sid + ": dry-run — would (re)broadcast our completion " + tx::txid_hex(txid));
    return {};
  }
  const auto record = ctx.engine.store().get(id);
  // A version-3 parent keeps one child: while their Setup waits in the mempool with a child on its
  // anchor (ours that pushes it beside our Setup, or anyone's), our completion cannot enter beside
  // it, and need not: their refund's delay starts only from their Setup's block. It goes out once
  // their Setup is mined; said once, as a state, not a failure.
  if (record && *record && (*record)->their_escrow &&
      !ctx.chain.authoritative_funding_height(*(*record)->their_escrow)) {
    const tx::OutPoint their_anchor{(*record)->their_escrow->txid, 1};
    if (ctx.chain.spend_status(their_anchor).tag == chain::SpendStatus::Tag::InMempool) {
      const auto child = ctx.chain.spend_txid(their_anchor);
      const bool ours = child && ctx.engine.ledger().find(tx::OutPoint{*child, 0});
      constexpr int kHeldByTheirAnchorChild = 15;  // said once per swap and completion
      if (ctx.engine.first_stall_alarm(id, txid, kHeldByTheirAnchorChild))
        ctx.sink(sid + ": our completion " + tx::txid_hex(txid) + " waits: their Setup " +
                 tx::txid_hex((*record)->their_escrow->txid) + " is pushed by " +
                 (ours ? "our child " : "another's child ") +
                 (child ? tx::txid_hex(*child) : std::string("(unnamed)")) +
                 " on its anchor, and a version-3 parent keeps one child; our completion goes "
                 "out once their Setup is mined (their refund's delay starts only from its "
                 "block)");
      return {};
    }
  }
  const bool taken = record && *record && backstop_driver::our_escrow_taken(**record, ctx.chain);
  // The secret may be out (the node accepted the holder's completion before; the learner's claim
  // was made from it) while our completion can still take their escrow: our escrow is owed, so
  // this completion is our only way back.
  const bool owed = record && *record && backstop_driver::our_escrow_owed(**record, ctx.chain);
  const auto push = [&](const CompletionPush& pushed) -> Status {
    // A version-3 transaction has at most one unconfirmed ancestor: while their Setup waits in
    // the mempool, no child of our completion can be taken. Nothing is lost by waiting: their
    // refund's delay counts from their escrow's block, and once their Setup is mined our
    // completion is pushed as before.
    if ((*record)->their_escrow && ctx.chain.mempool_package((*record)->their_escrow->txid)) {
      constexpr int kWaitsForTheirSetup = 13;  // said once per swap and completion
      if (ctx.engine.first_stall_alarm(id, txid, kWaitsForTheirSetup))
        ctx.sink(sid + ": our completion " + tx::txid_hex(txid) + " waits for their Setup " +
                 tx::txid_hex((*record)->their_escrow->txid) +
                 " to be mined: no child may hang below it before then, and their refund's "
                 "delay starts only from its block");
      return {};
    }
    return refund_bump::bump_stalled_completion(pushed.parent, ctx.engine, ctx.chain,
                                                ctx.options.feerate_override, ctx.sink);
  };
  const uint64_t unanswered = ctx.chain.unanswered_requests();
  if (auto sent = ctx.chain.broadcast(*bytes); !sent) {
    // A send the node may have taken without answering may have revealed the secret.
    if (chain::broadcast_outcome_unknown(ctx.chain, unanswered))
      (void)store::note_completion_accepted(ctx.engine.store(), id);
    // Once the counterparty's completion took our escrow, or our escrow is owed, our completion
    // is our only way back: no refund of ours can (or may) go out, so it is pushed through the
    // reserve like a refund. Another spend of the escrow it sweeps waiting in the mempool (their
    // refund, past our deadline) is outbid by that push: the package pays more than it.
    if ((taken || owed) && rival_refusal(sent.error())) {
      constexpr int kRivalSaid = 19;  // said once per swap and completion
      if (ctx.engine.first_stall_alarm(id, txid, kRivalSaid))
        ctx.sink(sid + ": ALARM — another spend of the escrow our completion " +
                 tx::txid_hex(txid) + " sweeps waits in the mempool (" + sent.error().message() +
                 "): our completion is our only way back, so it is pushed with a CPFP child whose "
                 "package outbids that spend");
      return push(our_completion_push(ctx, **record, *bytes, txid));
    }
    if (taken || owed) {
      if (!fee_refusal::report(
              ctx, id, "completion", *bytes, sent.error(),
              taken ? fee_refusal::kCompletionIsOurOnlyWayBack : fee_refusal::kCompletionOwed))
        return fail(std::move(sent).error());
      return push(our_completion_push(ctx, **record, *bytes, txid));
    }
    // Sent again each pass; the node refuses it the same way until its floor falls.
    if (fee_refusal::report(ctx, id, "completion", *bytes, sent.error(),
                            fee_refusal::kCompletionNeverBumped))
      return {};
    return fail(std::move(sent).error());
  }
  ctx.sink(sid + ": completion (re)broadcast (" + tx::txid_hex(txid) + ")");
  // Accepted once, it may have revealed the secret: recorded, so that no later pass refunds an
  // escrow that may be owed.
  if (auto noted = store::note_completion_accepted(ctx.engine.store(), id); !noted)
    ctx.sink(sid + ": ALARM — the node accepted our completion but the record could not say so (" +
             noted.error().display() + "); the next pass writes it again");
  // In the mempool is not in a block: once their refund is within the room our completion needs,
  // it must be mined before that refund can be, at a rate that gets it mined. It is pushed by the
  // rule every loop follows (refund_bump::stays_out: from the room's first block, whoever's child
  // holds its anchor), and each pass while its deadline cannot be told.
  const auto pushed = taken || owed
                          ? std::optional(our_completion_push(ctx, **record, *bytes, txid))
                          : std::nullopt;
  if (pushed && !pushed->their_setup_waits &&
      (!pushed->parent.clock || refund_bump::stays_out(pushed->parent, ctx.chain))) {
    if (ctx.options.dry_run) {
      ctx.sink(sid + ": dry-run — would push our completion through a reserve coin (their "
                     "refund matures within " +
               std::to_string((*record)->params.delta_buffer) + " blocks)");
      return {};
    }
    constexpr int kPushBeforeTheirRefund = 5;  // said once per swap and completion
    if (ctx.engine.first_stall_alarm(id, txid, kPushBeforeTheirRefund))
      ctx.sink(sid + ": our completion is not mined and their refund matures within " +
               std::to_string((*record)->params.delta_buffer) +
               " blocks: pushing it with a CPFP child paid from the reserve, its rate rising each "
               "block until it is mined");
    return push(*pushed);
  }
  return {};
}

Status apply_recovery_tick(const StepContext& ctx, const SessionId& id, const RecoveryTick& tick) {
  const std::string sid = hex32(id);
  if (tick.is<RecoveryTick::Settled>()) {
    const auto record = QV_TRY(ctx.engine.store().get(id));
    // A lost swap received nothing: no coin of it is registered.
    if (record && store::ended_lost(*record)) {
      ctx.sink(sid + ": settled — nothing to drive (this swap was lost: its kept exit " +
               tx::txid_hex(record->settled_exit->spender) + " is not ours)");
      return {};
    }
    ctx.sink(sid + ": settled — nothing to drive");
    if (ctx.options.dry_run) return {};
    if (!record) return {};
    return register_terminal_output(ctx, *record);
  }
  if (const auto* f = tick.get<RecoveryTick::FundingPhase>()) {
    if (!f->action) {
      ctx.sink(sid + ": funding-phase record, nothing locked yet");
      return {};
    }
    return apply_abort(ctx, id, *f->action);
  }
  if (tick.is<RecoveryTick::AwaitingAbortRewrite>()) {
    ctx.sink(sid +
             ": ALARM — non-resumable Signing record still awaiting its abort rewrite; re-open the "
             "wallet to retry");
    return {};
  }
  if (const auto* x = tick.get<RecoveryTick::ExtractedClaim>()) {
    if (x->extracted)
      return broadcast_recovered_completion(ctx, id, x->claim_sig);
    return apply_abort(ctx, id, x->action);
  }
  if (const auto* c = tick.get<RecoveryTick::Completion>()) {
    if (!c->confirmed)
      return broadcast_recovered_completion(ctx, id, c->sig);
    ctx.sink(sid + ": completion confirmed — record advanced to Completed");
    if (ctx.options.dry_run) return {};
    return register_completion(ctx, id, c->sig);
  }
  if (const auto* a = tick.get<RecoveryTick::Abort>()) return apply_abort(ctx, id, a->action);
  if (const auto* r = tick.get<RecoveryTick::ResubmitSetup>()) {
    // Their Setup refused at its fee (or a double-spend of its input waits in the mempool) while
    // ours waits there or is mined: it goes out with our child.
    bool theirs_refused = false;
    // The counterparty's first: ours must not confirm without it.
    const auto waits = [&] {
      const auto t = tx::Transaction::decode(r->their_setup_tx);
      return t && ctx.chain.mempool_package(t->txid()).has_value();
    };
    // Their escrow must not come back while ours cannot: it would lie there for our completion
    // alone. (Standing beside ours, ours is in the chain or the mempool already.)
    if (!r->their_setup_tx.empty() && !r->stand_beside) {
      if (const auto taken = our_setup_input_taken(ctx, id)) {
        ctx.sink(sid + ": the counterparty's Setup is not sent again: our Setup's input " +
                 taken->first.to_string() + " was spent by " + tx::txid_hex(taken->second) +
                 ", so our escrow cannot come back beside theirs");
        return {};
      }
    }
    if (!r->their_setup_tx.empty() && !(r->stand_beside && waits())) {
      if (ctx.options.dry_run) {
        ctx.sink(sid + ": dry-run — would re-submit the counterparty's Setup");
      } else {
        auto theirs = ctx.chain.broadcast(r->their_setup_tx);
        if (!theirs && r->stand_beside && stand_can_overcome(theirs.error())) {
          theirs_refused = true;
        } else if (!theirs) {
          // Ours waits for theirs: sent alone it could confirm without it.
          if (fee_refusal::report(ctx, id, "copy of the counterparty's Setup", r->their_setup_tx,
                                  theirs.error(),
                                  "it is re-submitted each pass, and ours only after it, once "
                                  "the node's floor falls to its fee"))
            return {};
          return fail(std::move(theirs).error());
        }
        if (theirs)
          ctx.sink(sid + ": re-submitted the counterparty's Setup (" + tx::txid_hex(*theirs) +
                   ") — a reorganisation took it out of the chain");
      }
    }
    if (r->stand_beside) return stand_beside(ctx, id, *r, theirs_refused);
    if (!r->setup_tx.empty()) {
      if (ctx.options.dry_run) {
        ctx.sink(sid + ": dry-run — would re-submit the persisted Setup");
      } else {
        auto sent = ctx.chain.broadcast(r->setup_tx);
        if (!sent) {
          if (fee_refusal::report(ctx, id, "Setup", r->setup_tx, sent.error(),
                                  "it is re-submitted each pass and relays once the node's floor "
                                  "falls to its fee; the refund guards the escrow should it "
                                  "confirm"))
            return {};
          return fail(std::move(sent).error());
        }
        ctx.sink(sid + ": re-submitted the persisted Setup (" + tx::txid_hex(*sent) + ")");
      }
    }
    // The secret may be out: our completion can take their escrow whatever we do, so it goes out
    // after the Setups and is pushed as any owed completion.
    if (r->our_completion) return broadcast_recovered_completion(ctx, id, *r->our_completion);
    return {};
  }
  if (const auto* u = tick.get<RecoveryTick::UnitBack>()) return spend_unit_back(ctx, id, *u);
  if (const auto* u = tick.get<RecoveryTick::Unwound>()) {
    // Our own spend-back (its coin is in the ledger, made from the unit) or anything else.
    const ledger::CoinRecord* back = ctx.engine.ledger().find({u->spender, 0});
    if (back && back->parent == u->unit) {
      if (u->confirmed) {
        // What came back is what the spend-back left after its fee, which a partner's bids may
        // have driven up to the unit less dust: said in sats, never as "the unit's value".
        const ledger::CoinRecord* unit = ctx.engine.ledger().find(u->unit);
        const std::string came_back =
            unit ? std::to_string(back->value_sats) + " of the unit's " +
                       std::to_string(unit->value_sats) +
                       " sats are back in a reserve coin of this wallet; the spend-back paid " +
                       std::to_string(unit->value_sats -
                                      std::min(unit->value_sats, back->value_sats)) +
                       " in fees"
                 : std::to_string(back->value_sats) + " sats are back in a reserve coin";
        ctx.sink(sid + ": our spend-back " + tx::txid_hex(u->spender) + " of unit " +
                 u->unit.to_string() +
                 " confirmed — the swap can lock nothing; record ended as Refunded (" + came_back +
                 ")");
        if (!ctx.options.dry_run) (void)ctx.engine.ledger().mark_spent(u->unit);
      } else {
        ctx.sink(sid + ": our spend-back " + tx::txid_hex(u->spender) + " of unit " +
                 u->unit.to_string() +
                 " waits in the mempool — our Setup can no longer confirm; waiting for it");
      }
      return {};
    }
    if (u->confirmed) {
      ctx.sink(sid + ": our unit " + u->unit.to_string() + " was spent by " +
               tx::txid_hex(u->spender) +
               ", not by our Setup — the swap can lock nothing; record ended as Refunded (the "
               "unit's value went to that transaction)");
      // The ledger follows the chain now rather than at the next reconcile.
      if (!ctx.options.dry_run) (void)ctx.engine.ledger().mark_spent(u->unit);
    } else {
      ctx.sink(sid + ": our unit " + u->unit.to_string() + " is being spent by " +
               tx::txid_hex(u->spender) +
               ", not by our Setup — waiting for it to confirm; our Setup is not re-sent");
    }
    return {};
  }
  if (const auto* l = tick.get<RecoveryTick::SetupLost>()) {
    // A unit of a split that left the chain: the split is this wallet's to send again.
    const ledger::CoinRecord* unit = ctx.engine.ledger().find(l->unit);
    const ledger::CoinRecord* deposit =
        unit && unit->parent ? ctx.engine.ledger().find(*unit->parent) : nullptr;
    const std::string split =
        deposit && deposit->coin_class == ledger::CoinClass::Deposit
            ? "; its split of deposit " + deposit->outpoint().to_string() +
                  " left the chain (`onboard " + deposit->outpoint().to_string() +
                  "` sends a split of it again; the swap then goes on by its rules)"
            : std::string();
    ctx.sink(sid + ": ALARM — our Setup cannot confirm: the transaction that made our unit " +
             l->unit.to_string() +
             " is neither in the chain nor in the mempool (a reorganisation took it out, or an "
             "ancestor was spent elsewhere); nothing of this swap goes out, the counterparty's "
             "Setup least of all (their escrow must not come back while ours cannot)" +
             split);
    return {};
  }
  if (const auto* l = tick.get<RecoveryTick::Lost>()) {
    ctx.sink(lost_alarm(ctx, id, *l));
    return {};
  }
  if (const auto* t = tick.get<RecoveryTick::TheirCompletion>())
    return send_their_completion(ctx, id, t->sig);
  if (const auto* b = tick.get<RecoveryTick::CompletionBlocked>()) {
    ctx.sink(sid +
             ": ALARM — the counterparty's completion took our escrow and their escrow is out of "
             "the chain, but their Setup cannot come back now: its input " +
             b->input.to_string() +
             (b->spender ? " is spent by " + tx::txid_hex(*b->spender) + " in the mempool"
                         : std::string(" comes from a transaction in neither the chain nor the "
                                       "mempool")) +
             " — neither their Setup nor our completion can go out; if that stands, nothing of "
             "this swap comes back (re-run as the chain advances)");
    return {};
  }
  if (tick.is<RecoveryTick::SetupsAwaited>()) {
    ctx.sink(sid +
             ": ALARM — a reorganisation took both Setups out of the chain and the counterparty's "
             "Setup is not held here; ours is not re-sent until theirs is back (our escrow must "
             "not return alone) — the unit stays ours; re-run as the chain advances");
    return {};
  }
  return {};
}

Result<std::optional<store::SwapPhase>> refund_babysit_step(const StepContext& ctx,
                                                            const SessionId& id) {
  using store::SwapPhase;
  const auto terminal = [](const std::optional<store::SwapRecord>& r) {
    return r && (r->phase == SwapPhase::Completed || r->phase == SwapPhase::Refunded)
               ? std::optional<SwapPhase>(r->phase)
               : std::nullopt;
  };
  const auto record = QV_TRY(ctx.engine.store().get(id));
  if (!record) return fail(Error::ordering("refunding swap has no persisted record"));
  if (auto done = terminal(record)) {
    // The swap may have reached its terminal outside this watch (the live step saw our refund
    // confirm and recorded it, or a completion won): its received output still belongs in the
    // ledger. Once the ledger tracks it, the answer needs no chain read.
    if (!ctx.options.dry_run && !settlement_output_tracked(ctx, *record)) {
      QV_CHECK(apply_recovery_tick(ctx, id, RecoveryTick{RecoveryTick::Settled{}}));
      settle_swap_leases(ctx, id);
    }
    return done;
  }
  const RecoveryTick tick =
      QV_TRY(RecoveryDriver::reenter_one(ctx.engine.store(), *record, ctx.chain));
  QV_CHECK(apply_recovery_tick(ctx, id, tick));
  const auto done = terminal(QV_TRY(ctx.engine.store().get(id)));
  if (done) {
    settle_swap_leases(ctx, id);
    if (!ctx.options.dry_run) (void)ctx.engine.ledger().heal_pending_reserve_changes(ctx.chain);
  }
  return done;
}

void settle_swap_leases(const StepContext& ctx, const SessionId& id) {
  if (ctx.options.dry_run) return;
  std::vector<tx::OutPoint> held;
  for (const auto& c : ctx.engine.ledger().coins())
    if (c.state == ledger::CoinState::Leased && c.lease_holder == id) held.push_back(c.outpoint());
  for (const auto& op : held) {
    // Safe to ignore: the next chain reconcile finds the same spend and writes it.
    if (ctx.chain.spend_status(op).tag == chain::SpendStatus::Tag::Confirmed)
      (void)ctx.engine.ledger().mark_spent(op);
  }
}

Status live_setups_step(const StepContext& ctx, const SessionId& id) {
  auto& store = ctx.engine.store();
  const auto record = QV_TRY(store.get(id));
  if (!record || !record->our_escrow || !record->setup_tx) return {};
  const auto tick = QV_TRY(RecoveryDriver::setups_first(store, *record, ctx.chain));
  if (tick) return apply_recovery_tick(ctx, id, *tick);
  if (record->phase == store::SwapPhase::Funding && record->s_height == 0 &&
      !RecoveryDriver::partner_can_complete(store, *record)) {
    // Before the hand-off no pre-signature exists, so no completion can take our escrow: a Setup
    // of ours that a reorganisation (or a mempool that forgot it) dropped goes out again as it
    // first went out, while its unit is still there for it.
    if (ctx.chain.authoritative_funding_height(*record->our_escrow) ||
        ctx.chain.funding_tx_bytes(*record->our_escrow))
      return {};
    const auto setup = tx::Transaction::decode(*record->setup_tx);
    if (!setup || setup_return::inputs_of(*setup, ctx.chain) != setup_return::Inputs::Available)
      return {};
    return apply_recovery_tick(
        ctx, id, RecoveryTick{RecoveryTick::ResubmitSetup{*record->setup_tx, {}}});
  }
  return {};
}

Result<bool> completion_babysit_step(const StepContext& ctx, const SessionId& id) {
  const auto record = QV_TRY(ctx.engine.store().get(id));
  if (!record) return fail(Error::ordering("completed swap has no persisted record"));
  const RecoveryTick tick =
      QV_TRY(RecoveryDriver::reenter_one(ctx.engine.store(), *record, ctx.chain));
  QV_CHECK(apply_recovery_tick(ctx, id, tick));
  const auto* c = tick.get<RecoveryTick::Completion>();
  const bool done = tick.is<RecoveryTick::Settled>() || (c && c->confirmed);
  if (done && !ctx.options.dry_run) {
    register_confirmed_refund(ctx, id);
    // A completion pushed through the reserve: its child's change counts once it confirmed.
    (void)ctx.engine.ledger().heal_pending_reserve_changes(ctx.chain);
  }
  return done;
}

void register_confirmed_refund(const StepContext& ctx, const SessionId& id) {
  if (ctx.options.dry_run) return;
  const auto record = ctx.engine.store().get(id);
  if (!record || !*record || !(*record)->our_escrow || !(*record)->refund) return;
  const auto refund = recovery_driver::refund_txid(**record);
  const auto& escrow = *(*record)->our_escrow;
  if (!refund || ctx.chain.spend_status(escrow).tag != chain::SpendStatus::Tag::Confirmed ||
      ctx.chain.spend_txid(escrow) != refund)
    return;
  register_settlement_output(ctx, id, (*record)->refund->signed_tx());
}

bool unit_contested(const StepContext& ctx, const SessionId& id, const RecoveryTick& tick) {
  if (tick.is<RecoveryTick::UnitBack>()) return true;
  const auto ours = [&](const tx::OutPoint& unit, const tx::Txid& spender) {
    const ledger::CoinRecord* back = ctx.engine.ledger().find({spender, 0});
    return back && back->parent == unit;
  };
  // Only our own spend-back is bid against; another spender of our unit ends the contest.
  const auto* u = tick.get<RecoveryTick::Unwound>();
  if (u) {
    if (!ours(u->unit, u->spender)) return false;
    if (!u->confirmed) return true;
  } else if (!tick.is<RecoveryTick::Settled>()) {
    return false;
  }
  // Our spend-back in a block: contested until that block is deep.
  const auto record = ctx.engine.store().get(id);
  if (!record || !*record) return u != nullptr;
  const store::SwapRecord& r = **record;
  if (!r.settled_exit) return u != nullptr;
  if (!store::ended_unwound(r) || !ours(r.settled_exit->escrow, r.settled_exit->spender))
    return false;
  const uint64_t tip = ctx.chain.tip_height();
  const uint64_t height = r.settled_exit->height;
  return tip < height || tip - height + 1 < recovery_driver::kSettledExitDepth;
}

std::optional<std::string> unwound_end(const StepContext& ctx, const SessionId& id) {
  const auto record = ctx.engine.store().get(id);
  if (!record || !*record || !store::ended_unwound(**record)) return std::nullopt;
  const store::SettledExit& exit = *(*record)->settled_exit;
  std::string line = "swap unwound — our unit " + exit.escrow.to_string() + " went to " +
                     tx::txid_hex(exit.spender);
  const ledger::CoinRecord* back = ctx.engine.ledger().find({exit.spender, 0});
  if (back && back->parent == exit.escrow)
    line += " (our spend-back: " + std::to_string(back->value_sats) +
            " sats back in a reserve coin of this wallet)";
  else
    line += " (not our spend-back: the unit's value went to that transaction)";
  return line + ", never into our escrow — record terminal: Refunded";
}

Result<SettledBy> settled_by(const StepContext& ctx, const SessionId& id) {
  using Tag = chain::SpendStatus::Tag;
  const auto record = QV_TRY(ctx.engine.store().get(id));
  if (!record) return fail(Error::ordering("completed swap has no persisted record"));
  if (record->their_escrow && record->completion && record->completion->size() == 64 &&
      ctx.chain.spend_status(*record->their_escrow).tag == Tag::Confirmed) {
    const auto sig = ctx.chain.spending_witness_sig(*record->their_escrow);
    if (sig && std::ranges::equal(*sig, *record->completion)) return SettledBy::OurCompletion;
  }
  const auto refund = recovery_driver::refund_txid(*record);
  if (record->our_escrow && refund &&
      ctx.chain.spend_status(*record->our_escrow).tag == Tag::Confirmed &&
      ctx.chain.spend_txid(*record->our_escrow) == refund)
    return SettledBy::OurRefund;
  return SettledBy::Neither;
}

void register_exit_output(const StepContext& ctx, const SessionId& id) {
  using Tag = chain::SpendStatus::Tag;
  if (ctx.options.dry_run) return;
  const auto got = ctx.engine.store().get(id);
  if (!got || !*got) return;
  const store::SwapRecord& record = **got;
  const bool terminal =
      record.phase == store::SwapPhase::Completed || record.phase == store::SwapPhase::Refunded;
  // A lost swap received nothing; a finished swap's coin already home needs no chain read.
  if (store::ended_lost(record)) return;
  // One whose unit went elsewhere registers only our completion, should it have taken their
  // escrow after all.
  if (unit_went_elsewhere(record)) {
    if (!record.completion || record.completion->size() != 64) return;
  } else if (terminal && settlement_output_tracked(ctx, record)) {
    return;
  }
  // Nothing here names the coin without the sidecar (or a possession record to find our key by),
  // or when the sidecar's destination is not our key: a recovery scan's settled decision says so,
  // once per run, rather than every pass of a loop.
  const auto artifacts = load_artifacts(ctx.data_dir, id);
  if (!artifacts) return;
  if (!*artifacts && !recovery_driver::authenticated_possession(ctx.engine.store(), id)) return;
  if (*artifacts) {
    const auto ours = destination_is_ours(ctx.engine.keys(), **artifacts);
    if (!ours || !*ours) return;
  }
  // An exit kept is one a pass saw settled (and checked against the chain since); one whose unit
  // went elsewhere registers our completion if the chain shows it took their escrow.
  if (record.settled_exit) {
    if (terminal) (void)register_terminal_output(ctx, record);
    return;
  }
  // Otherwise whichever of our exits the chain shows confirmed now, whatever the record says
  // (the pass that moves the record may not have run): our completion (or claim) taking their
  // escrow, our refund taking ours.
  if (record.their_escrow && record.completion && record.completion->size() == 64 &&
      ctx.chain.spend_status(*record.their_escrow).tag == Tag::Confirmed) {
    const auto sig = ctx.chain.spending_witness_sig(*record.their_escrow);
    if (sig && std::ranges::equal(*sig, *record.completion))
      (void)register_completion_output(ctx, record);
  }
  if (record.our_escrow && record.refund) {
    const auto refund = recovery_driver::refund_txid(record);
    if (refund && ctx.chain.spend_status(*record.our_escrow).tag == Tag::Confirmed &&
        ctx.chain.spend_txid(*record.our_escrow) == refund)
      register_settlement_output(ctx, id, record.refund->signed_tx());
  }
}

void register_settlement_output(const StepContext& ctx, const SessionId& id,
                                std::span<const uint8_t> tx_bytes) {
  const std::string sid = hex32(id);
  // An exit not yet home may have been pushed by a child of ours whose record a failed write
  // lost: recorded now, while the exit is registered (a settled exit already home asks nothing).
  if (!output_tracked(ctx, tx_bytes).value_or(true))
    (void)refund_bump::adopt_unrecorded_child(id, tx_bytes, "exit", ctx.engine, ctx.chain,
                                              ctx.sink);
  auto artifacts = load_artifacts(ctx.data_dir, id);
  if (artifacts && !*artifacts && register_by_destination_key(ctx, id, tx_bytes)) return;
  if (!artifacts || !*artifacts) {
    ctx.sink(sid + std::string(kNoSidecarNotRegistered));
    return;
  }
  // The sidecar names the script and the key index; a coin goes into the ledger only when our
  // keystore makes that script at that index.
  const auto ours = destination_is_ours(ctx.engine.keys(), **artifacts);
  if (!ours || !*ours) {
    ctx.sink(sid + std::string(kForeignDestinationNotRegistered));
    return;
  }
  const auto t = tx::Transaction::decode(tx_bytes);
  if (!t) return;
  const auto& dest = (*artifacts)->destination_spk;
  for (uint32_t i = 0; i < t->outputs.size(); ++i) {
    const auto& out = t->outputs[i];
    if (out.script_pubkey != dest) continue;
    const tx::OutPoint op{t->txid(), i};
    // Already home (a settled swap at every start): no need to ask the chain where it confirmed.
    if (ctx.engine.ledger().find(op)) return;
    const uint32_t height = ctx.chain.funding_height(op).value_or(ctx.chain.tip_height());
    auto recorded = ctx.engine.ledger().record_swapped_output(
        op, out.value, (*artifacts)->destination_key_index, height, false);
    if (recorded) {
      ctx.sink(sid + ": settlement output " + tx::txid_hex(op.txid) + ":" + std::to_string(i) +
               " registered (" + std::to_string(out.value) + " sats)");
    }
    return;
  }
}

}  // namespace quorvane::wallet::runner
