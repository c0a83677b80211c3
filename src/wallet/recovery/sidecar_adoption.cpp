#include "wallet/recovery/sidecar_adoption.h"

#include <algorithm>
#include <map>
#include <optional>

#include "settlement/refund.h"
#include "tx/transaction.h"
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

struct Candidate {
  SessionId id;
  runner::SwapArtifacts artifacts;
  OutPoint unit;
};

}  // namespace

Result<store::SwapRecord> record_from_sidecar(const runner::SwapArtifacts& a,
                                              const settlement::params::Params& params,
                                              std::optional<uint32_t> escrow_height, uint32_t tip) {
  auto refund_tx = tx::Transaction::decode(a.pre_armed_refund);
  if (!refund_tx || refund_tx->inputs.empty()) return fail(malformed());
  if (!unit_of(a)) return fail(malformed());
  const OutPoint ours = refund_tx->inputs[0].prevout;
  // The refund's delay is its input's sequence; the wrapper reads it once the bytes are wrapped.
  auto refund = QV_TRY(settlement::refund::PreArmedRefund::from_signed_tx(a.pre_armed_refund, 0));
  const auto delay = refund.relative_delay();
  if (!delay) return fail(malformed());
  const uint64_t due = uint64_t{escrow_height.value_or(tip)} + *delay;
  if (due > UINT32_MAX) return fail(malformed());

  store::SwapRecord r;
  r.swap_session_id = a.session_id;
  r.role = store::Role::SH;  // the early record's placeholder: nothing here says which side we were
  r.phase = store::SwapPhase::Funding;
  r.params = params;
  r.our_escrow = ours;
  for (const tx::SpendTx* c : {&a.sh_completion, &a.sl_completion}) {
    if (!c->tx.inputs.empty() && c->tx.inputs[0].prevout != ours)
      r.their_escrow = c->tx.inputs[0].prevout;
  }
  r.refund = refund.with_maturity(static_cast<uint32_t>(due));
  if (!a.setup_tx.empty()) r.setup_tx = a.setup_tx;
  QV_CHECK(r.check());
  return r;
}

Result<std::vector<SessionId>> unrecorded_with_lease(const engine::SwapEngine& engine) {
  const auto& store = engine.store();
  std::vector<SessionId> out;
  for (const auto& coin : engine.ledger().coins()) {
    if (coin.state != CoinState::Leased || !coin.lease_holder) continue;
    const SessionId& id = *coin.lease_holder;
    if (std::ranges::find(out, id) != out.end()) continue;
    auto record = store.get(id);
    if (!record || *record) continue;  // recorded, or a record that does not read (reported so)
    auto sidecar = runner::load_artifacts(store.dir(), id);
    if (sidecar && !*sidecar) continue;  // no sidecar: the negotiation never built a Setup
    out.push_back(id);
  }
  return out;
}

Result<std::vector<Unrecorded>> adopt_unrecorded(engine::SwapEngine& engine,
                                                 const chain::ChainView& chain, bool dry_run) {
  auto& store = engine.store();
  const auto ids = QV_TRY(runner::sidecar_ids(store.dir()));
  std::vector<Unrecorded> out;
  std::vector<Candidate> candidates;
  // Which swaps' Setups spend each unit, and whether that swap has a record.
  std::map<OutPoint, std::vector<std::pair<SessionId, bool>>> spenders;
  for (const auto& id : ids) {
    auto record = store.get(id);
    const bool recorded = !record || *record;  // an unreadable record is reported as such
    auto loaded = runner::load_artifacts(store.dir(), id);
    if (!loaded) {
      if (!recorded) out.push_back({id, Unrecorded::Kind::Unreadable, loaded.error().display()});
      continue;
    }
    if (!*loaded) continue;
    const auto unit = unit_of(**loaded);
    if (!unit) {
      if (!recorded) out.push_back({id, Unrecorded::Kind::Unreadable, malformed().display()});
      continue;
    }
    spenders[*unit].emplace_back(id, recorded);
    if (!recorded) candidates.push_back({id, std::move(**loaded), *unit});
  }

  for (auto& c : candidates) {
    const auto* coin = engine.ledger().find(c.unit);
    const bool leased = leased_to(coin, c.id);
    if (!leased) {
      // A unit that is free, or leased to another swap, never went into this Setup; one spent
      // while another recorded swap's Setup spends it went there.
      if (coin && coin->state != CoinState::Spent) continue;
      const auto& others = spenders[c.unit];
      if (std::ranges::any_of(others, [&](const auto& o) { return o.first != c.id && o.second; }))
        continue;
    }
    auto record = record_from_sidecar(c.artifacts, engine.params(), std::nullopt, 0);
    if (!record) {
      out.push_back({c.id, Unrecorded::Kind::Unreadable, record.error().display()});
      continue;
    }
    const uint64_t unanswered = chain.unanswered_requests();
    const auto escrow_height = chain.authoritative_funding_height(*record->our_escrow);
    bool on_chain = escrow_height.has_value();
    if (!on_chain && chain.spend_status(c.unit).tag != SpendStatus::Tag::Unspent) {
      const auto setup_txid = runner::txid_of(c.artifacts.setup_tx);
      const auto spender = chain.spend_txid(c.unit);
      on_chain = setup_txid && spender && *setup_txid == *spender;
    }
    if (!on_chain) {
      if (leased) {
        out.push_back({c.id, Unrecorded::Kind::Unsettled,
                       chain.unanswered_requests() != unanswered
                           ? chain::node_unanswered(chain).display()
                           : "no Setup of it on the chain"});
      }
      continue;
    }
    if (dry_run) {
      out.push_back({c.id, Unrecorded::Kind::WouldAdopt, {}});
      continue;
    }
    auto rebuilt =
        record_from_sidecar(c.artifacts, engine.params(), escrow_height, chain.tip_height());
    if (!rebuilt) {
      out.push_back({c.id, Unrecorded::Kind::Unreadable, rebuilt.error().display()});
      continue;
    }
    if (auto st = store.put(*rebuilt); !st) {
      out.push_back({c.id, Unrecorded::Kind::Failed, st.error().display()});
      continue;
    }
    out.push_back({c.id, Unrecorded::Kind::Adopted, {}});
  }
  return out;
}

}  // namespace quorvane::wallet::sidecar_adoption
