#include "wallet/recovery/possession_rebuild.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "crypto/validated.h"
#include "platform/fs.h"
#include "settlement/possession.h"
#include "settlement/state_machine.h"
#include "tx/escrow.h"
#include "tx/spend.h"
#include "tx/transaction.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet::possession_rebuild {

namespace {

namespace sm = settlement::state_machine;
using Kind = Rebuild::Kind;
using store::SwapPhase;
using store::SwapRecord;

// Why a swap cannot be rebuilt (yet): the kind and its detail.
struct Refusal {
  Kind kind;
  std::string detail;
};

Refusal unopenable(std::string detail) {
  return {Kind::Unopenable, std::move(detail)};
}
Refusal unproven(std::string detail) {
  return {Kind::Unproven, std::move(detail)};
}

// What the possession record proves of its swap without the chain.
struct Swap {
  SessionId id{};
  std::filesystem::path path;
  SwapRecord record;  // Funding, SL: everything but the counterparty's escrow
  tx::Escrow ours, theirs;
  uint64_t escrow_value = 0;
  crypto::CompletePreSig sh_presig, sl_presig;
};

// The possession record opened and checked piece by piece (see the header).
std::variant<Swap, Refusal> read_possession(const store::SwapStore& store, const SessionId& id,
                                            const std::filesystem::path& path) {
  auto state = sm::Possessing::restore_secret_learner(path, id, store.platform_key().span());
  if (!state) return unopenable(state.error().display());
  const crypto::CompletePreSig& sh = state->sh_presig();
  const crypto::CompletePreSig* sl = state->sl_presig();
  if (!sl) return unopenable("it holds no claim pre-signature");

  // The two session keys, the same in both pre-signatures, are the swap's.
  const auto& keys = sl->key_context().pubkeys();
  if (keys.size() != 2 || sh.key_context().pubkeys() != keys)
    return unopenable("its pre-signatures do not name the same two session keys");
  auto k0 = crypto::ValidatedPoint::from_bytes(keys[0]);
  auto k1 = crypto::ValidatedPoint::from_bytes(keys[1]);
  if (!k0 || !k1) return unopenable("its pre-signatures name a key that is no point");
  const auto named = sm::swap_session_id(*k0, *k1);
  if (!named || *named != id) return unopenable("its session keys are not those of this swap");

  // Our key is the one the refund's leaf script names.
  const auto& refund = state->pre_armed_refund();
  const auto refund_tx = tx::Transaction::decode(refund.signed_tx());
  const auto csv = refund.relative_delay();
  if (!refund_tx || refund_tx->inputs.size() != 1 || refund_tx->inputs[0].witness.size() != 3 ||
      !csv)
    return unopenable("its refund is not an escrow's script-path spend");
  const auto& leaf = refund_tx->inputs[0].witness[1];
  const tx::XOnly x0 = tx::xonly_from_point(k0->point());
  const tx::XOnly x1 = tx::xonly_from_point(k1->point());
  const bool ours0 = tx::refund_leaf_script(*csv, x0) == leaf;
  const bool ours1 = tx::refund_leaf_script(*csv, x1) == leaf;
  if (ours0 == ours1) return unopenable("its refund's leaf script names neither session key");

  // The escrows, from the two keys and the two refund delays the negotiation gives.
  const auto& params = state->params();
  uint64_t their_csv = 0;
  if (*csv == params.delta_early) {
    their_csv = params.delta_late();
  } else if (*csv == params.delta_late()) {
    their_csv = params.delta_early;
  } else {
    return unopenable("its refund delay is neither of the swap's two delays");
  }
  const auto internal = sm::canonical_internal_key(*k0, *k1);
  if (!internal) return unopenable(internal.error().display());
  const tx::XOnly internal_x = tx::xonly_from_point(*internal);
  auto ours = tx::Escrow::create(internal_x, ours0 ? x0 : x1, *csv);
  auto theirs = tx::Escrow::create(internal_x, ours0 ? x1 : x0, static_cast<uint32_t>(their_csv));
  if (!ours || !theirs) return unopenable("its escrows cannot be rebuilt");
  if (ours->output_key != sh.aggregate_xonly() || theirs->output_key != sl->aggregate_xonly())
    return unopenable("its pre-signatures do not spend the swap's two escrows");
  const auto escrow_value = params.escrow_sats();
  if (!escrow_value) return unopenable(escrow_value.error().display());

  SwapRecord r;
  r.swap_session_id = id;
  r.role = store::Role::SL;
  r.phase = SwapPhase::Funding;
  r.params = params;
  r.s_height = state->baseline_height();
  r.sweep_escrow_height = state->sweep_escrow_height();
  r.our_escrow = refund_tx->inputs[0].prevout;
  r.refund = refund;
  r.possession_path = path.string();
  return Swap{id, path, std::move(r), std::move(*ours), std::move(*theirs), *escrow_value, sh, *sl};
}

// The counterparty's escrow and our destination: the claim over them must carry the signature
// hash the learner's pre-signature signs. Nothing when no output of the block and no key of ours
// makes that claim.
struct Claim {
  tx::OutPoint their_escrow;
  tx::SpendTx completion;
  std::vector<uint8_t> destination_spk;
  uint32_t destination_key_index = 0;
};
Result<std::optional<Claim>> find_claim(const engine::SwapEngine& engine, const Swap& s,
                                        const std::vector<tx::OutPoint>& candidates) {
  const auto& p = s.record.params;
  for (uint32_t i = engine.ledger().next_key_index(); i-- > 0;) {
    const auto spk =
        QV_TRY(runner::derived_spk(engine.keys(), keys::KeyPurpose::SwapDestination, i));
    for (const auto& c : candidates) {
      auto claim =
          tx::build_completion(s.theirs, c, s.escrow_value, spk, p.tier_d_sats, p.anchor_sats);
      if (claim && claim->sighash == s.sl_presig.message())
        return std::optional<Claim>(Claim{c, std::move(*claim), spk, i});
    }
  }
  return std::optional<Claim>();
}

// The secret holder's completion: the transaction spending our escrow, when it is the completion
// the holder's pre-signature signs (never our own refund).
std::optional<tx::SpendTx> holder_completion(const chain::ChainView& chain, const Swap& s) {
  const auto& escrow = *s.record.our_escrow;
  if (chain.spend_status(escrow).tag == chain::SpendStatus::Tag::Unspent) return std::nullopt;
  const auto bytes = chain.spending_tx(escrow);
  if (!bytes) return std::nullopt;
  const auto spender = tx::Transaction::decode(*bytes);
  if (!spender || spender->inputs.size() != 1 || spender->inputs[0].prevout != escrow ||
      spender->outputs.empty())
    return std::nullopt;
  const auto& p = s.record.params;
  auto completion =
      tx::build_completion(s.ours, escrow, s.escrow_value, spender->outputs[0].script_pubkey,
                           p.tier_d_sats, p.anchor_sats);
  if (!completion || completion->tx.txid() != spender->txid() ||
      completion->sighash != s.sh_presig.message())
    return std::nullopt;
  return std::move(*completion);
}

// Our escrow on the chain with its script, the counterparty's in the block at the swept escrow's
// height, and our destination key; the record gets the counterparty's escrow and the refund's
// maturity from our escrow's confirmation height.
std::variant<Claim, Refusal> prove_on_chain(const engine::SwapEngine& engine,
                                            const chain::ChainView& chain, Swap& s) {
  const uint64_t unanswered = chain.unanswered_requests();
  const auto silent = [&] { return chain.unanswered_requests() != unanswered; };
  const auto& ours = *s.record.our_escrow;
  const auto spk = chain.funding_spk(ours);
  if (silent()) return Refusal{Kind::Unasked, chain::node_unanswered(chain).display()};
  if (!spk)
    return unproven("our escrow " + tx::txid_hex(ours.txid) + ":" + std::to_string(ours.vout) +
                    " is not on the chain");
  if (*spk != s.ours.script_pubkey) return unproven("our escrow on the chain has another script");
  // The node takes the refund once our escrow has its delay in confirmations, whatever tip the
  // refund was armed at.
  if (const auto at = chain.funding_height(ours)) {
    const uint64_t due = uint64_t{*at} + s.ours.csv;
    if (due <= UINT32_MAX)
      s.record.refund = s.record.refund->with_maturity(static_cast<uint32_t>(due));
  }
  const uint32_t height = s.record.sweep_escrow_height;
  const auto candidates = chain.block_outputs_paying(height, s.theirs.script_pubkey);
  if (silent()) return Refusal{Kind::Unasked, chain::node_unanswered(chain).display()};
  if (candidates.empty())
    return unproven("no output in the block at height " + std::to_string(height) +
                    " pays the counterparty's escrow");
  auto claim = find_claim(engine, s, candidates);
  if (!claim) return Refusal{Kind::Failed, claim.error().display()};
  if (!*claim)
    return unproven(
        "no swap-destination key of this wallet makes the claim its pre-signature "
        "signs");
  s.record.their_escrow = (*claim)->their_escrow;
  return std::move(**claim);
}

runner::SwapArtifacts artifacts_of(const Swap& s, const Claim& c, tx::SpendTx holder) {
  runner::SwapArtifacts a;
  // The Setup is not known here; the sidecar's reader takes an empty blob.
  a.sh_completion = std::move(holder);
  a.sl_completion = c.completion;
  a.pre_armed_refund = s.record.refund->signed_tx();
  a.destination_spk = c.destination_spk;
  a.session_id = s.id;
  a.destination_key_index = c.destination_key_index;
  return a;
}

// The sidecar of a swap whose record stands, written only where none exists.
Status write_sidecar(const store::SwapStore& store, const runner::SwapArtifacts& a) {
  const auto existing = QV_TRY(runner::load_artifacts(store.dir(), a.session_id));
  if (existing) return {};
  return runner::persist_artifacts(store.dir(), a);
}

Rebuild rebuild_orphan(engine::SwapEngine& engine, const chain::ChainView& chain,
                       const OrphanedPossession& o, bool dry_run) {
  Rebuild out{o.id, o.path, Kind::Unproven, {}, false};
  const auto refused = [&](const Refusal& r) {
    out.kind = r.kind;
    out.detail = r.detail;
    return out;
  };
  auto read = read_possession(engine.store(), o.id, o.path);
  if (auto* r = std::get_if<Refusal>(&read)) return refused(*r);
  Swap& s = std::get<Swap>(read);
  auto proved = prove_on_chain(engine, chain, s);
  if (auto* r = std::get_if<Refusal>(&proved)) return refused(*r);
  const Claim& claim = std::get<Claim>(proved);
  if (dry_run) {
    out.kind = Kind::WouldRebuild;
    return out;
  }
  if (auto st = s.record.check(); !st) return refused(unopenable(st.error().display()));
  if (auto st = engine.store().put(s.record); !st)
    return refused({Kind::Failed, st.error().display()});
  out.kind = Kind::Rebuilt;
  if (auto holder = holder_completion(chain, s)) {
    if (auto st = write_sidecar(engine.store(), artifacts_of(s, claim, std::move(*holder))); !st)
      out.detail = st.error().display();
    else
      out.with_sidecar = true;
  }
  return out;
}

// A rebuilt secret learner's record without its sidecar: the sidecar once the holder's
// completion shows. Nothing to report while it does not.
std::optional<Rebuild> complete_sidecar(engine::SwapEngine& engine, const chain::ChainView& chain,
                                        const SwapRecord& rec, const std::filesystem::path& path,
                                        bool dry_run) {
  if (rec.role != store::Role::SL || !rec.our_escrow || !rec.their_escrow ||
      rec.phase == SwapPhase::Completed || rec.phase == SwapPhase::Refunded)
    return std::nullopt;
  auto read = read_possession(engine.store(), rec.swap_session_id, path);
  auto* s = std::get_if<Swap>(&read);
  if (!s || s->record.our_escrow != rec.our_escrow) return std::nullopt;
  // The cheap question first: no spend of our escrow, no completion to learn from.
  auto holder = holder_completion(chain, *s);
  if (!holder) return std::nullopt;
  auto proved = prove_on_chain(engine, chain, *s);
  const auto* claim = std::get_if<Claim>(&proved);
  if (!claim || claim->their_escrow != *rec.their_escrow) return std::nullopt;
  Rebuild out{rec.swap_session_id, path, Kind::SidecarRebuilt, {}, true};
  if (dry_run) return out;
  if (auto st = write_sidecar(engine.store(), artifacts_of(*s, *claim, std::move(*holder))); !st) {
    out.kind = Kind::Failed;
    out.detail = st.error().display();
  }
  return out;
}

}  // namespace

Result<std::vector<OrphanedPossession>> orphaned_possessions(const store::SwapStore& store) {
  std::vector<OrphanedPossession> out;
  for (const auto& id : QV_TRY(runner::ids_named(store.dir(), ".possession"))) {
    if (platform::regular_file_at(store.record_path(id))) continue;
    // An unreadable record is reported as such; a dry run's record is only in memory.
    auto record = store.get(id);
    if (!record || *record) continue;
    OrphanedPossession o{id, sm::possession_path(store.dir(), id), {}};
    const auto read = read_possession(store, id, o.path);
    if (const auto* r = std::get_if<Refusal>(&read)) o.unusable = r->detail;
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<Rebuild>> rebuild_from_possessions(engine::SwapEngine& engine,
                                                      const chain::ChainView& chain, bool dry_run) {
  auto& store = engine.store();
  std::vector<Rebuild> out;
  for (const auto& id : QV_TRY(runner::ids_named(store.dir(), ".possession"))) {
    const auto path = sm::possession_path(store.dir(), id);
    const bool recorded = platform::regular_file_at(store.record_path(id));
    if (recorded && platform::regular_file_at(runner::artifacts_path(store.dir(), id))) continue;
    auto record = store.get(id);
    if (!record) continue;  // unreadable: the store reports it
    if (!*record) {
      out.push_back(rebuild_orphan(engine, chain, {id, path, {}}, dry_run));
      continue;
    }
    if (platform::regular_file_at(runner::artifacts_path(store.dir(), id))) continue;
    if (auto done = complete_sidecar(engine, chain, **record, path, dry_run))
      out.push_back(std::move(*done));
  }
  return out;
}

Result<std::optional<uint32_t>> swap_destination_index(const keys::KeySource& keys, uint32_t below,
                                                       std::span<const uint8_t> spk) {
  for (uint32_t i = below; i-- > 0;) {
    const auto derived = QV_TRY(runner::derived_spk(keys, keys::KeyPurpose::SwapDestination, i));
    if (std::ranges::equal(derived, spk)) return std::optional<uint32_t>(i);
  }
  return std::optional<uint32_t>();
}

}  // namespace quorvane::wallet::possession_rebuild
