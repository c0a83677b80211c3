// Swaps known only from their recovery sidecar. The negotiation writes the sidecar before the
// Setup goes out and the early Funding record follows the broadcast, so a process that died in
// between, or a record that was quarantined, leaves a Setup that may be on the chain with no
// record: no recovery pass, status line or watch guard would ever see it. Adoption asks the chain
// whether such a swap's escrow exists and, when it does, rebuilds the swap's Funding record from
// the sidecar (our escrow and the pre-armed refund are in it), after which the swap is an
// ordinary stored swap that recovery refunds at maturity.
//
// Cost: a sidecar is only looked at on the chain while its unit is still leased to it, or spent
// with no other recorded swap's Setup on that unit; every other sidecar (the aborted swaps)
// costs a file read and no request.
#pragma once

#include <cstdint>
#include <filesystem>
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

struct Unrecorded {
  enum class Kind : uint8_t {
    Adopted = 0,     // its escrow is on the chain: a Funding record was rebuilt from the sidecar
    WouldAdopt = 1,  // dry-run: its escrow is on the chain; nothing was written
    Unsettled = 2,   // its unit is still leased to it and the chain cannot say the Setup is there
    Unreadable = 3,  // the sidecar does not load (`detail`)
    Failed = 4,      // the record could not be written (`detail`)
  };
  SessionId id{};
  Kind kind = Kind::Unsettled;
  std::string detail;
};

// The swaps whose sidecar lies in the store's directory, whose record is absent, and whose
// pre-encumbrance unit the ledger still leases to them: their Setup may be on the wire. No chain
// read; for `status`. Store and directory errors unchanged.
Result<std::vector<SessionId>> unrecorded_with_lease(const engine::SwapEngine& engine);

// Looks at every sidecar without a record as the header says and adopts those whose escrow the
// chain holds (confirmed, or its Setup spending our unit in the mempool). `dry_run` reports
// WouldAdopt and writes nothing. Swaps that are not worth a look are not reported. Fails only
// when the directory cannot be listed.
Result<std::vector<Unrecorded>> adopt_unrecorded(engine::SwapEngine& engine,
                                                 const chain::ChainView& chain, bool dry_run);

// The Funding record of a swap rebuilt from its sidecar: our escrow is the refund's input, theirs
// the other completion's input; the role is the placeholder of the early record, the parameters
// the active ones, the refund due at `escrow_height` + its delay (or `tip` + its delay while the
// escrow is unconfirmed). Error::Validation "artifacts sidecar malformed" when the refund or the
// Setup does not decode; the refund's own errors unchanged.
Result<store::SwapRecord> record_from_sidecar(const runner::SwapArtifacts& artifacts,
                                              const settlement::params::Params& params,
                                              std::optional<uint32_t> escrow_height, uint32_t tip);

}  // namespace quorvane::wallet::sidecar_adoption
