// The reorganisation watch: every tick it checks that the escrows recorded as funded are still
// confirmed, the swept escrow at its recorded height, and that the block holding a finished
// swap's own exit (our completion, our refund) is still in the chain, reading the chain's live
// answer (never a reading pinned for the tick). A reorg can only delay an exit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "chain/chain_view.h"
#include "wallet/storage/store.h"

namespace quorvane::wallet::reorg {

struct ReorgSignal {
  enum class Kind : uint8_t { Unconfirmed = 0, Reconfirmed = 1, ExitLeft = 2 };
  // Which escrow lost its confirmation: ours, or the counterparty's that our completion sweeps.
  enum class Escrow : uint8_t { Ours = 0, Swept = 1 };
  // Which exit of a finished swap left the chain.
  enum class Exit : uint8_t { Completion = 0, Refund = 1, UnitSpend = 2 };

  Kind kind = Kind::Unconfirmed;
  Escrow escrow = Escrow::Ours;  // Unconfirmed only
  uint32_t was = 0;              // Reconfirmed: the recorded sweep-escrow height
  uint32_t now = 0;              //   and the height it is confirmed at today
  Exit exit = Exit::Completion;  // ExitLeft only

  static ReorgSignal unconfirmed(Escrow e) { return {Kind::Unconfirmed, e, 0, 0, {}}; }
  static ReorgSignal reconfirmed(uint32_t was, uint32_t now) {
    return {Kind::Reconfirmed, Escrow::Swept, was, now, {}};
  }
  static ReorgSignal exit_left(Exit e) { return {Kind::ExitLeft, {}, 0, 0, e}; }

  // One line naming the swap by its session id in 64 lower-case hex digits.
  std::string describe(std::span<const uint8_t, 32> swap_session_id) const;

  bool operator==(const ReorgSignal&) const = default;
};

// What the watch sees for one record: nothing for no record. A record that keeps its exit (the
// spend that finished it, with its block): ExitLeft when that block is no longer the active
// chain's at its height, asked only while the exit is less than `settled_depth` blocks deep
// (deeper ones are the start-up check's). Otherwise, for an unfinished record with a sweep-escrow
// height: our escrow without a confirmation height, Unconfirmed (ours); the swept escrow without
// one, Unconfirmed (swept); the swept escrow confirmed at another height than recorded,
// Reconfirmed. A finished record without a kept exit gives nothing: it was recorded before the
// chain confirmed its exit, so the chain cannot show that exit gone.
std::optional<ReorgSignal> observe(const store::SwapRecord* record, const chain::ChainView& chain,
                                   uint32_t settled_depth);
inline std::optional<ReorgSignal> observe(const store::SwapRecord& record,
                                          const chain::ChainView& chain, uint32_t settled_depth) {
  return observe(&record, chain, settled_depth);
}

}  // namespace quorvane::wallet::reorg
