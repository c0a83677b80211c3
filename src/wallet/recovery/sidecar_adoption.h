// Swaps known only from their recovery sidecar. The negotiation writes the sidecar before the
// Setup goes out and the early Funding record follows the broadcast, so a process that died in
// between, or a record that was quarantined, leaves a Setup that may be on the chain with no
// record: no recovery pass, status line or watch guard would ever see it. Adoption asks the chain
// whether such a swap's escrow exists and, when it does, rebuilds the swap's Funding record from
// the sidecar (our escrow and the pre-armed refund are in it), after which the swap is an
// ordinary stored swap that recovery carries to its end as the side it was.
//
// Only sidecars of this wallet's own swaps are adopted: the unit the Setup spends is one our
// ledger holds or held, or the sidecar's destination is our own swap-destination key. A sidecar
// that proves neither (another wallet's file) is reported and never adopted.
//
// Cost: a sidecar is only looked at on the chain while its unit is still leased to it, or spent
// with no other recorded swap's Setup on that unit; every other sidecar (the aborted swaps)
// costs a file read and no request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chain/chain_view.h"
#include "error.h"
#include "wallet/storage/store.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::engine {
class SwapEngine;
}

namespace quorvane::wallet::sidecar_adoption {

using runner::SessionId;

// A sidecar in the store's directory with no readable record behind it whose Setup may be on the
// wire, as the data directory and the ledger show it (no chain read).
struct UnrecordedSidecar {
  SessionId id{};
  std::optional<runner::SwapArtifacts> artifacts;  // absent when the sidecar does not load
  std::string unreadable;                          // why it does not load
  tx::OutPoint unit;                               // the unit its Setup spends (when it loads)
  bool leased = false;                             // the ledger still leases that unit to this swap
  bool foreign = false;  // neither the unit nor the destination is this wallet's
};

// Every such sidecar, in name order: those that do not load, and those whose unit the ledger
// still leases to the swap, or holds spent with no other recorded swap's Setup on it, or does not
// know at all (then `foreign` unless the destination is our key). Sidecars whose unit is free or
// leased to another swap never went into a Setup and are left out. Store, directory and key
// derivation errors unchanged.
Result<std::vector<UnrecordedSidecar>> unrecorded_sidecars(const engine::SwapEngine& engine);

struct Unrecorded {
  enum class Kind : uint8_t {
    Adopted = 0,     // its Setup is on the chain (in a block or in the mempool): a Funding record
                     // was rebuilt from the sidecar
    WouldAdopt = 1,  // dry-run: its Setup is on the chain; nothing was written
    Unsettled = 2,   // its unit is still leased to it and the chain does not show the Setup
    Unreadable = 3,  // the sidecar does not load (`detail`)
    Failed = 4,      // the record could not be written (`detail`)
    Unasked = 5,     // the node did not answer (`detail`): nothing is known of its escrow yet
    Foreign = 6,     // not a swap of this wallet: never adopted
  };
  SessionId id{};
  Kind kind = Kind::Unsettled;
  std::string detail;
  // Adopted, WouldAdopt, Failed: its escrow is in a block of the best chain; false while only its
  // Setup waits in the mempool.
  bool confirmed = false;
};

// Looks at every unrecorded sidecar on the chain and adopts those whose escrow the chain holds
// (confirmed, or its Setup spending our unit in the mempool). `dry_run` reports WouldAdopt and
// writes nothing. Candidates the chain shows nothing of and whose unit is no longer leased to
// them are not reported. Fails only when the directory cannot be listed.
Result<std::vector<Unrecorded>> adopt_unrecorded(engine::SwapEngine& engine,
                                                 const chain::ChainView& chain, bool dry_run);

// What the chain and our own files say of a swap whose record is rebuilt.
struct Evidence {
  std::optional<uint32_t> our_escrow_height;  // confirmation heights, where known
  std::optional<uint32_t> their_escrow_height;
  uint32_t tip = 0;
  // Our possession record of the swap, when one exists and opens under our key: only the
  // secret-learning side writes one, before it releases its enabling partial signature.
  std::optional<std::filesystem::path> possession;
};

// The Funding record of a swap rebuilt from its sidecar: our escrow is the refund's input, theirs
// the one our completion sweeps; the parameters are the active ones; the refund is due at our
// escrow's height + its delay (or `tip` + its delay while the escrow is unconfirmed). The role is
// the one settlement gives the swap: SL when our possession record exists; else, with both
// escrow heights, the role hash of the two escrows at the later height against our key order
// (which the sidecar's completions show); else the key order, which is the role of every swap
// that got as far as settling. With both heights, the co-funding baseline S (the later one)
// and the swept escrow's height are set. The possession record, when there is one, is the
// record's pointer. The record is marked rebuilt: its phase is not this wallet's history, so it
// cannot show that the counterparty cannot complete on our escrow. Error::Validation "artifacts
// sidecar malformed" when the refund, the Setup or the completions do not fit together; the
// refund's own errors unchanged.
Result<store::SwapRecord> record_from_sidecar(const runner::SwapArtifacts& artifacts,
                                              const settlement::params::Params& params,
                                              const Evidence& evidence);

}  // namespace quorvane::wallet::sidecar_adoption
