// The reorganisation watch: every tick of a live swap it checks that the escrows recorded as
// funded are still confirmed, and the swept escrow at its recorded height, reading the chain's
// live answer (never a reading pinned for the tick). A reorg can only delay an exit.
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
  enum class Kind : uint8_t { Unconfirmed = 0, Reconfirmed = 1 };
  // Which escrow lost its confirmation: ours, or the counterparty's that our completion sweeps.
  enum class Escrow : uint8_t { Ours = 0, Swept = 1 };

  Kind kind = Kind::Unconfirmed;
  Escrow escrow = Escrow::Ours;  // Unconfirmed only
  uint32_t was = 0;              // Reconfirmed: the recorded sweep-escrow height
  uint32_t now = 0;              //   and the height it is confirmed at today

  static ReorgSignal unconfirmed(Escrow e) { return {Kind::Unconfirmed, e, 0, 0}; }
  static ReorgSignal reconfirmed(uint32_t was, uint32_t now) {
    return {Kind::Reconfirmed, Escrow::Swept, was, now};
  }

  // One line naming the swap by its session id in 64 lower-case hex digits.
  std::string describe(std::span<const uint8_t, 32> swap_session_id) const;

  bool operator==(const ReorgSignal&) const = default;
};

// What the watch sees for one record: nothing for no record, a record without a sweep-escrow
// height, or one already Completed or Refunded (the chain is then not asked); our escrow without
// a confirmation height, Unconfirmed (ours); the swept escrow without one, Unconfirmed (swept);
// the swept escrow confirmed at another height than recorded, Reconfirmed.
std::optional<ReorgSignal> observe(const store::SwapRecord* record, const chain::ChainView& chain);
inline std::optional<ReorgSignal> observe(const store::SwapRecord& record,
                                          const chain::ChainView& chain) {
  return observe(&record, chain);
}

}  // namespace quorvane::wallet::reorg
