/*
 * Reports node refusals of a broadcast for its fee as one ALARM line. A refusal is recognised by
 * its error kind and one of two message wordings; the transaction's fee is worked out from the
 * chain's readings of the outputs it spends, and the line is built with that fee, the node's floor
 * and the caller's next-step text. report ties these together and asks the engine whether this
 * (swap, txid) refusal was already said, so a loop that resends the same transaction says it once.
 */
#include "wallet/swap/fee_refusal.h"

#include "saturating.h"
#include "tx/transaction.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet::fee_refusal {

bool is_fee_refusal(const Error& e) {
  // The simulated chain words its own relay-floor refusal.
  return e.kind() == ErrorKind::Deadline &&
         (e.message() == chain::kFeeBelowFloor || e.message() == "policy: min relay fee not met");
}

std::optional<std::pair<uint64_t, uint64_t>> paid_fee(const chain::ChainView& chain,
                                                      std::span<const uint8_t> tx_bytes) {
  const auto t = tx::Transaction::decode(tx_bytes);
  if (!t) return std::nullopt;
  uint64_t in = 0, out = 0;
  for (const auto& input : t->inputs) {
    const auto value = chain.funding_amount(input.prevout);
    if (!value) return std::nullopt;
    in = sat_add(in, *value);
  }
  for (const auto& output : t->outputs) out = sat_add(out, output.value);
  // Outputs worth more than the readable inputs would give a negative fee, so no fee is offered
  // instead of a wrapped number.
  if (out > in) return std::nullopt;
  return std::pair{in - out, t->vsize()};
}

std::string alarm_text(const runner::SessionId& id, std::string_view what, const tx::Txid& txid,
                       std::optional<std::pair<uint64_t, uint64_t>> paid,
                       std::optional<chain::FeeRate> floor, std::string_view next) {
  std::string line = runner::hex32(id) + ": ALARM — the node refused our " + std::string(what) +
                     " " + tx::txid_hex(txid) + " for its fee: it pays ";
  if (paid) {
    const auto [fee, vsize] = *paid;
    line += std::to_string(fee) + " sats for " + std::to_string(vsize) + " vB (" +
            std::to_string(vsize == 0 ? 0 : fee / vsize) + " sat/vB)";
  } else {
    line += "a fee the node cannot show (an input's value is not readable)";
  }
  line += floor ? ", below the node's floor of " + std::to_string(*floor) + " sat/vB"
                : ", below the node's floor (which it did not report)";
  return line + "; " + std::string(next);
}

bool report(const runner::StepContext& ctx, const runner::SessionId& id, std::string_view what,
            std::span<const uint8_t> tx_bytes, const Error& error, std::string_view next) {
  if (!is_fee_refusal(error)) return false;
  const auto t = tx::Transaction::decode(tx_bytes);
  // Still a fee refusal, so true is returned, but with no txid there is nothing to key the
  // once-only check on and no line is said.
  if (!t) return true;
  const tx::Txid txid = t->txid();
  // The engine answers true only the first time it sees this (id, txid), so a resend on every pass
  // says nothing more.
  if (!ctx.engine.first_fee_refusal(id, txid)) return true;
  ctx.sink(alarm_text(id, what, txid, paid_fee(ctx.chain, tx_bytes), ctx.chain.fee_reading().floor,
                      next));
  return true;
}

}  // namespace quorvane::wallet::fee_refusal
