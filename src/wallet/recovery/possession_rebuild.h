// Swaps known only from the secret learner's possession record. The secret learner writes that
// record before it releases the partial signature that lets the secret holder complete, and it
// holds everything the learner's claim needs; a learner that then lost its swap record and its
// recovery sidecar would otherwise never claim, refund or even list the swap.
//
// Nothing here is taken on trust: the record must open under this wallet's key for its own file
// name, and every piece of the swap is derived and then proved against what the record signs.
//   - Both pre-signatures name the two session keys, whose hash is the swap's id; our key is the
//     one in the signed refund's leaf script; the escrows follow from the two keys and their
//     refund delays, and each pre-signature's key must be the output key of the escrow it spends.
//   - Our escrow is the refund's input, and the chain must hold it with that script.
//   - The counterparty's escrow is an output with its script in the block at the swept escrow's
//     height, and our destination is a swap-destination key of our own (below the ledger's next
//     key index): the claim built over that output and that key must have the very signature
//     hash the learner's pre-signature signs.
//   - The secret holder's completion is the transaction that spends our escrow on the chain, with
//     the signature hash the holder's pre-signature signs, once it is there.
// From these the swap's Funding record is rebuilt (role SL, the possession record its pointer, the
// refund due at our escrow's height + its delay, as for a swap rebuilt from its sidecar), and the
// recovery sidecar (without the Setup, which nothing here knows) once the holder's completion
// shows: after that recovery carries the swap to its end as for any swap, our claim once the
// secret is revealed, else the refund at maturity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chain/chain_view.h"
#include "error.h"
#include "wallet/storage/keys.h"
#include "wallet/storage/store.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::engine {
class SwapEngine;
}

namespace quorvane::wallet::possession_rebuild {

using runner::SessionId;

// A possession record in the store's directory whose swap has no record (a record that exists
// but does not load is not among them: the store reports it as unreadable).
struct OrphanedPossession {
  SessionId id{};
  std::filesystem::path path;
  // Why the record cannot rebuild its swap, as far as it is known without the chain (it does not
  // open, or its pieces do not fit together); empty when nothing is known against it.
  std::string unusable;
};

// Every "<64 hex>.possession" of the store's directory without a record, in name order, each
// opened and checked. Reads no chain. Error::Abort "data dir unreadable" when the directory
// cannot be listed.
Result<std::vector<OrphanedPossession>> orphaned_possessions(const store::SwapStore& store);

struct Rebuild {
  enum class Kind : uint8_t {
    Rebuilt = 0,         // its record was rebuilt (and its sidecar, when `with_sidecar`)
    WouldRebuild = 1,    // dry run: the chain proves it; nothing was written
    SidecarRebuilt = 2,  // a rebuilt swap's sidecar, written once the holder's completion showed
    Unopenable = 3,      // the possession record does not open or does not fit together
    Unproven = 4,        // the chain or our keys do not prove the swap (yet)
    Unasked = 5,         // the node did not answer: nothing is known yet
    Failed = 6,          // the record or the sidecar could not be written
  };
  SessionId id{};
  std::filesystem::path path;  // the possession record
  Kind kind = Kind::Unproven;
  std::string detail;         // why, for the kinds that fail
  bool with_sidecar = false;  // Rebuilt: the sidecar was written too
};

// Rebuilds the record of every possession record that has none, and writes the sidecar of every
// secret learner's record that has a possession record and no sidecar once the holder's
// completion spends our escrow (a finished record is left alone). A sidecar that exists is never
// replaced. `dry_run` writes nothing and reports WouldRebuild. Records with their sidecar cost a
// directory entry each and no read. Fails only when the directory cannot be listed.
Result<std::vector<Rebuild>> rebuild_from_possessions(engine::SwapEngine& engine,
                                                      const chain::ChainView& chain, bool dry_run);

// The index, below `below`, of our swap-destination key whose scriptPubKey is `spk`, newest
// first; nothing when none is. Key derivation errors unchanged.
Result<std::optional<uint32_t>> swap_destination_index(const keys::KeySource& keys, uint32_t below,
                                                       std::span<const uint8_t> spk);

}  // namespace quorvane::wallet::possession_rebuild
