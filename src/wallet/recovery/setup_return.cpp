#include "wallet/recovery/setup_return.h"

#include <algorithm>

#include "saturating.h"
#include "wallet/swap/backstop_driver.h"

namespace quorvane::wallet::setup_return {

namespace {

using Tag = chain::SpendStatus::Tag;

// Where the transaction that makes `op` stands: in a block of the active chain, in the mempool,
// or in neither.
Place place_of(const tx::OutPoint& op, const chain::ChainView& chain) {
  if (chain.authoritative_funding_height(op)) return Place::Confirmed;
  if (chain.funding_tx_bytes(op)) return Place::Mempool;
  return Place::Absent;
}

}  // namespace

std::string_view to_string(Verdict v) {
  switch (v) {
    case Verdict::Nothing: return "Nothing";
    case Verdict::Unwound: return "Unwound";
    case Verdict::OursLost: return "OursLost";
    case Verdict::SendTheirs: return "SendTheirs";
    case Verdict::SendOurs: return "SendOurs";
    case Verdict::Wait: return "Wait";
    case Verdict::SpendBack: return "SpendBack";
    case Verdict::Awaited: return "Awaited";
    case Verdict::SendBoth: return "SendBoth";
    case Verdict::StandBeside: return "StandBeside";
  }
  return "?";
}

Verdict decide(const Facts& f) {
  if (f.ours == Place::Confirmed) return Verdict::Nothing;
  if (f.our_unit == Unit::SpentElsewhere) return Verdict::Unwound;
  // Without our unit our Setup can never confirm, and theirs must never come back alone.
  if (f.our_unit == Unit::Missing) return Verdict::OursLost;
  switch (f.theirs) {
    case Place::Confirmed:
      // Their escrow taken by our completion: we hold their coin, and ours may follow.
      if (f.their_escrow_spend == EscrowSpend::OurCompletion) return Verdict::SendOurs;
      // Their refund took it (or is about to be able to): ours must not come back.
      if (f.their_escrow_spend == EscrowSpend::Other || f.their_refund_near)
        return Verdict::SpendBack;
      return Verdict::SendOurs;
    case Place::Mempool:
      // Owed: theirs can confirm, and our completion with it. Ours waiting beside it: anyone can
      // get ours mined with a child while theirs is held back, so theirs must stand in every
      // block ours can enter. Ours out of the chain goes out beside it.
      if (f.owed) return f.ours == Place::Mempool ? Verdict::StandBeside : Verdict::SendOurs;
      // Once the partner can complete on our escrow, ours must not wait for theirs: anyone can
      // get ours mined with a child while theirs is held back.
      if (f.presigned) return Verdict::SpendBack;
      return Verdict::Wait;
    case Place::Absent:
      break;
  }
  // Owed: theirs can still confirm while every input of it is there; it goes out, ours beside it
  // (ours already waiting in the mempool: theirs must stand beside it from the start).
  if (f.owed && f.their_inputs == Inputs::Available)
    return f.ours == Place::Mempool ? Verdict::StandBeside : Verdict::SendBoth;
  // Our Setup is public: absent now, anyone may send it again beside a partner that holds its
  // own back. Nothing goes out; our unit comes home.
  if (f.presigned) return Verdict::SpendBack;
  switch (f.their_inputs) {
    case Inputs::Available: return Verdict::SendTheirs;
    case Inputs::SpentElsewhere:
    case Inputs::Missing: return Verdict::SpendBack;
    case Inputs::Unknown:
      // Ours waiting in the mempool without theirs in sight would confirm alone.
      return f.ours == Place::Mempool ? Verdict::SpendBack : Verdict::Awaited;
  }
  return Verdict::Awaited;
}

std::optional<uint32_t> their_refund_delay(const store::SwapRecord& record) {
  if (!record.refund) return std::nullopt;
  const auto ours = record.refund->relative_delay();
  if (!ours) return std::nullopt;
  const uint64_t early = record.params.delta_early;
  const uint64_t late = record.params.delta_late();
  if (early == late || late > UINT32_MAX) return std::nullopt;
  if (*ours == early) return static_cast<uint32_t>(late);
  if (*ours == late) return static_cast<uint32_t>(early);
  return std::nullopt;
}

Inputs inputs_of(const tx::Transaction& setup, const chain::ChainView& chain) {
  const tx::Txid id = setup.txid();
  bool missing = false;
  for (const auto& in : setup.inputs) {
    const auto status = chain.spend_status(in.prevout);
    if (status.tag != Tag::Unspent) {
      const auto spender = chain.spend_txid(in.prevout);
      if (spender && *spender != id) return Inputs::SpentElsewhere;
      continue;
    }
    // "Unspent" is also what a lookup says of an output whose transaction the node does not
    // hold: the output must be shown to be there.
    if (!chain.funding_height(in.prevout) && !chain.funding_tx_bytes(in.prevout)) missing = true;
  }
  return missing ? Inputs::Missing : Inputs::Available;
}

std::optional<std::pair<tx::OutPoint, tx::Txid>> their_setup_spent_in_block(
    const store::SwapRecord& record, const chain::ChainView& chain) {
  if (!record.their_escrow || !record.their_setup_tx) return std::nullopt;
  const auto theirs = tx::Transaction::decode(*record.their_setup_tx);
  if (!theirs || theirs->txid() != record.their_escrow->txid) return std::nullopt;
  if (chain.authoritative_funding_height(*record.their_escrow)) return std::nullopt;
  for (const auto& in : theirs->inputs) {
    if (chain.spend_status(in.prevout).tag != Tag::Confirmed) continue;
    const auto by = chain.spend_txid(in.prevout);
    if (!by || *by == theirs->txid() || !chain.spend_block(in.prevout)) continue;
    return std::pair(in.prevout, *by);
  }
  return std::nullopt;
}

Result<Facts> read_facts(const store::SwapRecord& rec, const tx::Transaction& our_setup,
                         const std::optional<tx::Transaction>& their_setup,
                         const chain::ChainView& chain, bool presigned) {
  if (!rec.our_escrow || !rec.their_escrow)
    return fail(Error::ordering("setup facts of a record without both escrow outpoints"));
  const uint64_t unanswered = chain.unanswered_requests();
  Facts f;
  f.presigned = presigned;
  f.owed = presigned && backstop_driver::secret_out(rec, chain);
  f.ours = place_of(*rec.our_escrow, chain);
  if (f.ours != Place::Confirmed) {
    switch (inputs_of(our_setup, chain)) {
      case Inputs::SpentElsewhere: f.our_unit = Unit::SpentElsewhere; break;
      case Inputs::Missing: f.our_unit = Unit::Missing; break;
      default: break;
    }
    f.theirs = place_of(*rec.their_escrow, chain);
    if (f.theirs == Place::Absent) {
      f.their_inputs = their_setup ? inputs_of(*their_setup, chain) : Inputs::Unknown;
    } else if (f.theirs == Place::Confirmed) {
      if (chain.spend_status(*rec.their_escrow).tag != Tag::Unspent) {
        const auto by = chain.spending_witness_sig(*rec.their_escrow);
        const bool ours = by && rec.completion && rec.completion->size() == 64 &&
                          std::equal(by->begin(), by->end(), rec.completion->begin());
        f.their_escrow_spend = ours ? EscrowSpend::OurCompletion : EscrowSpend::Other;
      }
      const auto height = chain.authoritative_funding_height(*rec.their_escrow);
      const auto delay = their_refund_delay(rec);
      f.their_refund_near =
          !height || !delay ||
          uint64_t{*height} + *delay <= uint64_t{chain.tip_height()} + rec.params.delta_buffer;
    }
  }
  if (chain.unanswered_requests() != unanswered || !chain.node_online())
    return fail(chain::node_unanswered(chain));
  return f;
}

Result<uint64_t> spend_back_fee(uint64_t unit_value, uint64_t vsize, uint64_t rate,
                                uint64_t setup_fee,
                                const std::optional<chain::MempoolPackage>& package,
                                uint64_t dust) {
  uint64_t fee = sat_mul(rate, vsize);
  if (package) {
    // Every fee it evicts, and the incremental rate for its own size on top.
    fee = std::max(fee, sat_add(sat_add(package->descendant_fees,
                                        sat_mul(package->incremental_rate, vsize)),
                                1));
  } else {
    fee = std::max(fee, sat_add(setup_fee, sat_mul(2, vsize)));
  }
  const uint64_t bound = unit_value > dust ? unit_value - dust : 0;
  if (fee > bound)
    return fail(Error::deadline("spend-back would need " + std::to_string(fee) +
                                " sats, more than its bound of " + std::to_string(bound) +
                                " sats (the unit less the dust floor of its output)"));
  return fee;
}

}  // namespace quorvane::wallet::setup_return
