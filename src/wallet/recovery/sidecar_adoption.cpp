#include "wallet/recovery/sidecar_adoption.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/fs.h"
#include "settlement/possession.h"
#include "settlement/refund.h"
#include "settlement/state_machine.h"
#include "tx/transaction.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet::sidecar_adoption {

namespace {

using chain::SpendStatus;
using ledger::CoinState;
using tx::OutPoint;

Error malformed() {
  return Error::validation("artifacts sidecar malformed");
}

// The unit the sidecar's Setup spends.
std::optional<OutPoint> unit_of(const runner::SwapArtifacts& a) {
  auto setup = tx::Transaction::decode(a.setup_tx);
  if (!setup || setup->inputs.empty()) return std::nullopt;
  return setup->inputs[0].prevout;
}

bool leased_to(const ledger::CoinRecord* coin, const SessionId& id) {
  return coin && coin->state == CoinState::Leased && coin->lease_holder == id;
}

// The role settlement gives us, from what is known (see record_from_sidecar).
store::Role derived_role(const runner::SidecarSides& sides, const Evidence& e) {
  using store::Role;
  if (e.possession) return Role::SL;
  if (e.our_escrow_height && e.their_escrow_height) {
    const uint32_t s = std::max(*e.our_escrow_height, *e.their_escrow_height);
    return settlement::state_machine::role_from_hash(
        settlement::state_machine::role_hash(sides.our_escrow.txid, sides.their_escrow.txid, s),
        !sides.ours_is_higher);
  }
  return sides.ours_is_higher ? Role::SH : Role::SL;
}

}  // namespace

Result<store::SwapRecord> record_from_sidecar(const runner::SwapArtifacts& a,
                                              const settlement::params::Params& params,
                                              const Evidence& evidence) {
  const auto sides = runner::sides_of(a);
  if (!sides || !unit_of(a)) return fail(malformed());
  // The refund's delay is its input's sequence; the wrapper reads it once the bytes are wrapped.
  auto refund = QV_TRY(settlement::refund::PreArmedRefund::from_signed_tx(a.pre_armed_refund, 0));
  const auto delay = refund.relative_delay();
  if (!delay) return fail(malformed());
  const uint64_t due = uint64_t{evidence.our_escrow_height.value_or(evidence.tip)} + *delay;
  if (due > UINT32_MAX) return fail(malformed());

  store::SwapRecord r;
  r.swap_session_id = a.session_id;
  r.role = derived_role(*sides, evidence);
  r.phase = store::SwapPhase::Funding;
  r.rebuilt = true;
  r.params = params;
  r.our_escrow = sides->our_escrow;
  r.their_escrow = sides->their_escrow;
  r.refund = refund.with_maturity(static_cast<uint32_t>(due));
  // The co-funding baseline and the swept escrow's height, as the funding check reads them.
  if (evidence.our_escrow_height && evidence.their_escrow_height) {
    r.s_height = std::max(*evidence.our_escrow_height, *evidence.their_escrow_height);
    r.sweep_escrow_height = *evidence.their_escrow_height;
  }
  if (evidence.possession) r.possession_path = evidence.possession->string();
  if (!a.setup_tx.empty()) r.setup_tx = a.setup_tx;
  QV_CHECK(r.check());
  return r;
}

Result<std::vector<UnrecordedSidecar>> unrecorded_sidecars(const engine::SwapEngine& engine) {
  const auto& store = engine.store();
  const auto ids = QV_TRY(runner::sidecar_ids(store.dir()));
  std::vector<UnrecordedSidecar> found;
  // Which swaps' Setups spend each unit, and whether that swap has a record.
  std::map<OutPoint, std::vector<std::pair<SessionId, bool>>> spenders;
  for (const auto& id : ids) {
    auto record = store.get(id);
    const bool recorded = !record || *record;  // an unreadable record is reported as such
    auto loaded = runner::load_artifacts(store.dir(), id);
    // A sidecar without its Setup is one rebuilt from the possession record, which rebuilds the
    // swap again should its record go.
    if (loaded && *loaded && (*loaded)->setup_tx.empty() &&
        platform::regular_file_at(settlement::state_machine::possession_path(store.dir(), id)))
      continue;
    if (!loaded || (*loaded && !unit_of(**loaded))) {
      if (!recorded) {
        UnrecordedSidecar u;
        u.id = id;
        u.unreadable = loaded ? malformed().display() : loaded.error().display();
        found.push_back(std::move(u));
      }
      continue;
    }
    if (!*loaded) continue;
    const OutPoint unit = *unit_of(**loaded);
    spenders[unit].emplace_back(id, recorded);
    if (!recorded) found.push_back({id, std::move(**loaded), {}, unit, false, false});
  }

  std::vector<UnrecordedSidecar> out;
  for (auto& u : found) {
    if (!u.artifacts) {
      out.push_back(std::move(u));
      continue;
    }
    const auto* coin = engine.ledger().find(u.unit);
    u.leased = leased_to(coin, u.id);
    if (!u.leased) {
      // A unit that is free, or leased to another swap, never went into this Setup; one spent
      // while another recorded swap's Setup spends it went there.
      if (coin && coin->state != CoinState::Spent) continue;
      const auto& others = spenders[u.unit];
      if (std::ranges::any_of(others, [&](const auto& o) { return o.first != u.id && o.second; }))
        continue;
    }
    // A unit our ledger never held: only our own destination key makes the sidecar ours.
    if (!coin) u.foreign = !QV_TRY(runner::destination_is_ours(engine.keys(), *u.artifacts));
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<Unrecorded>> adopt_unrecorded(engine::SwapEngine& engine,
                                                 const chain::ChainView& chain, bool dry_run) {
  using Kind = Unrecorded::Kind;
  auto& store = engine.store();
  std::vector<Unrecorded> out;
  for (const auto& u : QV_TRY(unrecorded_sidecars(engine))) {
    if (!u.artifacts) {
      out.push_back({u.id, Kind::Unreadable, u.unreadable});
      continue;
    }
    if (u.foreign) {
      out.push_back({u.id, Kind::Foreign, {}});
      continue;
    }
    const auto& a = *u.artifacts;
    const auto sides = runner::sides_of(a);
    if (!sides) {
      out.push_back({u.id, Kind::Unreadable, malformed().display()});
      continue;
    }
    const uint64_t unanswered = chain.unanswered_requests();
    const auto silent = [&] { return chain.unanswered_requests() != unanswered; };
    Evidence evidence;
    evidence.our_escrow_height = chain.authoritative_funding_height(sides->our_escrow);
    bool on_chain = evidence.our_escrow_height.has_value();
    if (!on_chain && chain.spend_status(u.unit).tag != SpendStatus::Tag::Unspent) {
      const auto setup_txid = runner::txid_of(a.setup_tx);
      const auto spender = chain.spend_txid(u.unit);
      on_chain = setup_txid && spender && *setup_txid == *spender;
    }
    if (on_chain && !dry_run) {
      evidence.their_escrow_height = chain.funding_height(sides->their_escrow);
      evidence.tip = chain.tip_height();
    }
    // Folded answers ("unspent", "not confirmed") from a silent node decide nothing.
    if (silent()) {
      out.push_back({u.id, Kind::Unasked, chain::node_unanswered(chain).display()});
      continue;
    }
    if (!on_chain) {
      if (u.leased) out.push_back({u.id, Kind::Unsettled, "no Setup of it on the chain"});
      continue;
    }
    if (dry_run) {
      out.push_back({u.id, Kind::WouldAdopt, {}, evidence.our_escrow_height.has_value()});
      continue;
    }
    evidence.possession = recovery_driver::authenticated_possession(store, u.id);
    auto rebuilt = record_from_sidecar(a, engine.params(), evidence);
    if (!rebuilt) {
      out.push_back({u.id, Kind::Unreadable, rebuilt.error().display()});
      continue;
    }
    if (auto st = store.put(*rebuilt); !st) {
      out.push_back(
          {u.id, Kind::Failed, st.error().display(), evidence.our_escrow_height.has_value()});
      continue;
    }
    out.push_back({u.id, Kind::Adopted, {}, evidence.our_escrow_height.has_value()});
  }
  return out;
}

}  // namespace quorvane::wallet::sidecar_adoption
