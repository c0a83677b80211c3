// Which Setups of a swap may go out again once a reorganisation took our escrow out of the
// chain, and when our unit must go back to us instead. After a reorganisation every Setup and
// completion of the swap is public and anyone may send any of them again, so the rule is judged
// from what the chain and the mempool show, never from what this wallet sent:
// - our Setup goes out only while the counterparty's escrow is confirmed and unspent (or taken by
//   our own completion), its refund far enough from maturity that our completion confirms first;
// - once the counterparty can complete on our escrow (the pre-signatures are exchanged), our
//   Setup out of the chain is a liability in every other state: anyone may send it with a child
//   and the partner sweeps it while theirs never confirms. Our unit goes back to us at once and
//   no Setup of either side goes out;
// - before that, the counterparty's Setup goes out only while ours can follow (our unit is still
//   there);
// - when ours is out of the chain (or only in the mempool) and theirs cannot come back (an input
//   spent elsewhere or missing, their escrow spent by another transaction than our completion,
//   its refund too near), our unit is spent back to us at once;
// - once the secret may be out (the holder's completion was accepted by a node, or the learner
//   holds its claim), our completion can take their escrow whatever we do next: our unit is owed
//   as our escrow is. While their Setup can still confirm (in the mempool, or with every input
//   there to send it again) ours goes out again beside it, or stays; our unit goes back only once
//   their Setup can never confirm (an input of it spent by another transaction, in a block or in
//   the mempool, or gone). While ours waits in the mempool, anyone can get it mined with a child
//   while theirs is held back: theirs must stand in every block ours can enter (pushed through
//   its own anchor to ours' rate); where it cannot, that is said each block and our unit still
//   stays. Their escrow confirmed is judged as before.
// Recovery, the live loops and `watch` all reach this one rule through the recovery driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "chain/chain_view.h"
#include "error.h"
#include "tx/transaction.h"
#include "wallet/storage/store.h"

namespace quorvane::wallet::setup_return {

// Where a Setup stands.
enum class Place : uint8_t { Confirmed = 0, Mempool = 1, Absent = 2 };

// Our unit: still there (unspent, or spent by our own Setup), taken by another transaction, or
// gone (the transaction that made it is neither in the chain nor in the mempool).
enum class Unit : uint8_t { Available = 0, SpentElsewhere = 1, Missing = 2 };

// Whether the counterparty's Setup could enter the mempool now, judged by its inputs: each one
// there and unspent (or spent by that Setup itself); one spent by another transaction, in a block
// or in the mempool; one whose transaction is in neither (an ancestor double-spent, a parent
// gone); or the Setup is not held here and not in sight.
enum class Inputs : uint8_t { Available = 0, SpentElsewhere = 1, Missing = 2, Unknown = 3 };

// What took the counterparty's escrow, once it is confirmed.
enum class EscrowSpend : uint8_t { Unspent = 0, OurCompletion = 1, Other = 2 };

struct Facts {
  Place ours = Place::Absent;
  Unit our_unit = Unit::Available;
  Place theirs = Place::Absent;
  Inputs their_inputs = Inputs::Available;
  EscrowSpend their_escrow_spend = EscrowSpend::Unspent;
  // Their escrow confirmed and its refund matures within the room our completion needs (or its
  // maturity cannot be told).
  bool their_refund_near = false;
  // The counterparty can complete on our escrow: the pre-signatures are exchanged (we released
  // our enabling partial, or our completion revealed the secret).
  bool presigned = false;
  // The secret may be out (backstop_driver::secret_out): our completion can take their escrow
  // whatever we do next, so our unit is owed as our escrow is. Implies `presigned`.
  bool owed = false;
  bool operator==(const Facts&) const = default;
};

enum class Verdict : uint8_t {
  Nothing = 0,     // our escrow is confirmed: nothing here
  Unwound = 1,     // our unit went to another transaction: the swap can lock nothing
  OursLost = 2,    // our Setup can never confirm (its unit is gone): nothing goes out, theirs never
  SendTheirs = 3,  // the counterparty's Setup goes out; ours waits until their escrow confirms
  SendOurs = 4,    // ours goes out (or stays): their escrow is confirmed, unspent, its refund far
  Wait = 5,        // their Setup waits in the mempool: nothing to send until it confirms
  SpendBack = 6,   // ours is out or only in the mempool and theirs cannot come back
  Awaited = 7,     // theirs is neither held nor in sight, and ours is out: nothing goes out
  SendBoth = 8,    // owed: theirs goes out (both are out, every input of theirs there), ours after
  // Owed, ours waits in the mempool and theirs can confirm (in the mempool, or every input of it
  // there): theirs goes out when it is out, and stands in every block ours can enter, pushed
  // through its own anchor when it enters blocks below ours; where it cannot, our unit stays.
  StandBeside = 9,
};

// "Nothing", "Unwound", ... as the enumerators are named.
std::string_view to_string(Verdict v);

// The rule itself, over what the chain shows.
Verdict decide(const Facts& facts);

// The counterparty's refund delay, from ours: the two escrows take the two delays of the
// parameter set. Absent when our refund's delay is neither.
std::optional<uint32_t> their_refund_delay(const store::SwapRecord& record);

// Whether a transaction's inputs are all there for it now (`setup` spends them, or they are
// unspent and their transaction is in the chain or the mempool). Spent elsewhere wins over
// missing.
Inputs inputs_of(const tx::Transaction& setup, const chain::ChainView& chain);

// An input of the counterparty's Setup, as the record keeps it, that another transaction spent in
// a block, with that spender, while their escrow is not confirmed: their escrow can never confirm
// while that block stands. Only a reorganisation that takes the block out brings it back, so the
// answer is read afresh each time, never kept. A spend only in the mempool may yet be replaced,
// and a Setup the record does not hold (or bytes that do not make their escrow) proves nothing:
// absent then, as when the node did not answer.
std::optional<std::pair<tx::OutPoint, tx::Txid>> their_setup_spent_in_block(
    const store::SwapRecord& record, const chain::ChainView& chain);

// The facts of a record whose escrow is not confirmed, read from the chain. `our_setup` is the
// Setup our record (or its sidecar) holds, `their_setup` the counterparty's as held or as the
// node shows it; `presigned`, whether the counterparty can complete on our escrow; `owed`
// read from the chain (backstop_driver::secret_out) when `presigned`. A read the
// node left unanswered is the error (chain::node_unanswered): folded answers ("unspent",
// "absent") must never decide a spend-back.
Result<Facts> read_facts(const store::SwapRecord& record, const tx::Transaction& our_setup,
                         const std::optional<tx::Transaction>& their_setup,
                         const chain::ChainView& chain, bool presigned);

// The fee of a spend-back of `unit_value` sats of `vsize` vbytes that replaces our Setup with
// everything that hangs on it in the mempool (`package`, when it waits there): above the sum of
// the fees it evicts plus the node's incremental rate for its own size, at least `rate` sat/vB,
// and at least our Setup's fee plus two sats a vbyte when the node says nothing of the package.
//
// Bound: the unit less `dust`, the dust floor of the spend-back's own output. Any lower bound B
// is a price list: a partner that hangs a child paying just above B on our Setup wins the unit
// for B and nets U - B. Paying up to the whole unit means the partner must pay more than it can
// take, so no such attack pays; a spiteful partner can still make us pay fees. Past the bound the
// error says what the spend-back would take.
Result<uint64_t> spend_back_fee(uint64_t unit_value, uint64_t vsize, uint64_t rate,
                                uint64_t setup_fee,
                                const std::optional<chain::MempoolPackage>& package,
                                uint64_t dust);

}  // namespace quorvane::wallet::setup_return
