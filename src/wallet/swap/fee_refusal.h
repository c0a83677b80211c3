// Broadcasts the node refuses for their fee. A transaction below the node's floor never relays,
// however often it is sent, so such a refusal is never a silent wait: it is an ALARM line that
// says what the transaction pays, what the node asks and what happens next. A loop that sends the
// same transaction every pass says it once per swap and transaction (the engine remembers which
// it said for the life of the command).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "chain/chain_view.h"
#include "error.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::fee_refusal {

// What follows a completion refused for its fee while the node has never accepted it: it
// revealed nothing, so it is not bumped and the swap may still end by its refund. (Once it was
// accepted, kCompletionOwed is said instead.)
inline constexpr std::string_view kCompletionNeverBumped =
    "a completion is never bumped: it goes out once the node's floor falls to its fee, else the "
    "swap ends by its refund at maturity";

// What follows a completion refused for its fee once the node accepted it before (the holder's:
// the secret may be out) or once our claim was made from the counterparty's completion (the
// learner's): our escrow is owed, so no refund of ours goes out and this completion is our only
// way back.
inline constexpr std::string_view kCompletionOwed =
    "the secret of this swap may be out, so our escrow is owed to the counterparty and no refund "
    "of ours goes out: this completion is our only way back, sent again each pass and pushed with "
    "a CPFP child paid from a reserve coin until it is mined (the child links that coin to this "
    "swap)";

// What follows a completion refused for its fee once the counterparty's completion took our
// escrow: no refund of ours can come back, so the wallet pushes it through the reserve.
inline constexpr std::string_view kCompletionIsOurOnlyWayBack =
    "the counterparty's completion already took our escrow, so no refund of ours can come back "
    "and this completion is our only way to the swap's value: it is pushed with a CPFP child paid "
    "from a reserve coin (each pass until it relays; the child links that coin to this swap)";

// Whether `e` is the chain view's refusal of a transaction or package for its fee (below the
// node's relay or mempool floor).
bool is_fee_refusal(const Error& e);

// What the transaction `tx_bytes` pays: its fee in sats and its virtual size. Nothing when the
// bytes are not one transaction or the chain cannot report the value of an output it spends (it
// reports confirmed outputs only).
std::optional<std::pair<uint64_t, uint64_t>> paid_fee(const chain::ChainView& chain,
                                                      std::span<const uint8_t> tx_bytes);

// "<sid>: ALARM — the node refused our <what> <txid> for its fee: it pays <fee> sats for <vsize>
// vB (<rate> sat/vB), below the node's floor of <floor> sat/vB; <next>". A fee or a floor the
// chain cannot report is said so in its place.
std::string alarm_text(const runner::SessionId& id, std::string_view what, const tx::Txid& txid,
                       std::optional<std::pair<uint64_t, uint64_t>> paid,
                       std::optional<chain::FeeRate> floor, std::string_view next);

// When `error` refuses `tx_bytes` for its fee: the ALARM line to the context's sink, the first
// time this command sees that refusal for (id, txid), and true (also when the line was said
// before). Any other error: false, nothing said.
bool report(const runner::StepContext& ctx, const runner::SessionId& id, std::string_view what,
            std::span<const uint8_t> tx_bytes, const Error& error, std::string_view next);

}  // namespace quorvane::wallet::fee_refusal
