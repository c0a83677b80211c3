// SL's possession record: everything SL needs to claim the counterparty's escrow once SH's
// completion reveals t, written before SL releases the partial signature that enables SH's
// completion (guard G1, persist-then-release). After a crash the recovery rebuilds SL's
// Possessing state from this file alone (Possessing::restore_secret_learner).
//
// File: "<hex32 session id>.possession" in the store directory, written through the sibling
// ".possession.tmp". Content: a sealed blob (crypto/storage.h) under derive_tek(platform key,
// session id) over the plaintext
//   version 4 | S u32le | sweep height u32le | Params (68) | T (33) | SH pre-signature (230) |
//   SL pre-signature (230) | refund maturity u32le | n u32le | signed refund (n >= 1)
// The temporary file is flushed, renamed over the target and the directory synced before the
// writer returns: losing the record after the partial is released would lose SL's coin.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "encoding/hex.h"
#include "crypto/adaptor.h"
#include "error.h"
#include "settlement/params.h"
#include "settlement/refund.h"
#include "settlement/state_machine.h"
#include "settlement/transport.h"

namespace quorvane::settlement::state_machine {

inline constexpr uint8_t kPossessionVersion = 4;
// Fixed part of the plaintext, before the refund bytes.
inline constexpr size_t kPossessionFixedSize = 578;

using encoding::hex32;

// Proof that the possession record of a swap is durable: only write_possession_record makes one.
class PossessionWitness {
 public:
  const SessionId& session_id() const { return session_id_; }
  const Hash32& sh_message() const { return sh_message_; }

 private:
  friend class PossessionWriter;  // inside possession.cpp
  PossessionWitness(const SessionId& id, const Hash32& msg) : session_id_(id), sh_message_(msg) {}
  SessionId session_id_;
  Hash32 sh_message_;
};

struct PossessionWritten {
  std::filesystem::path path;  // the final record
  PossessionWitness witness;   // (session id, SH completion message)
};

// The plaintext of a record (exposed for tests and tools that need to build odd records).
std::vector<uint8_t> possession_plaintext(uint32_t s, uint32_t sweep_height,
                                          const params::Params& params,
                                          const crypto::AdaptorPoint& t,
                                          const crypto::CompletePreSig& sh_presig,
                                          const crypto::CompletePreSig& sl_presig,
                                          const refund::PreArmedRefund& refund);

// Writes the record of a swap once. Steps and errors (Error::Abort unless said):
// the directory (and parents) cannot be created, "possession store unavailable"; anything already
// at the final path, "possession record already exists for this swap_session_id (reused session
// key?)"; sealing errors unchanged; creating, writing or flushing the temporary file, "possession
// record write failed"; the rename or the directory sync after it, "possession record rename
// failed". A failure leaves no new final record (a rename whose directory sync failed may leave
// one that is not known to be durable; the caller then does not release anything either).
Result<PossessionWritten> write_possession_record(
    const std::filesystem::path& store_dir, std::span<const uint8_t, 32> platform_key,
    const SessionId& session_id, uint32_t s, uint32_t sweep_height, const params::Params& params,
    const crypto::AdaptorPoint& t, const crypto::CompletePreSig& sh_presig,
    const crypto::CompletePreSig& sl_presig, const refund::PreArmedRefund& refund);

// Path of a swap's record in a store directory.
std::filesystem::path possession_path(const std::filesystem::path& store_dir,
                                      const SessionId& session_id);

// SL's one send after its record is durable: tag 4 with its partial for session A, sealed for
// the session id and sent as one frame. Error::Ordering "possession witness is bound to a
// different swap" (nothing sent) when the witness names another session; send errors unchanged.
Status release_enabling_partial(const PossessionWitness& witness, Transport& transport,
                                const SessionId& session_id,
                                const crypto::ValidatedPartial& partial);

}  // namespace quorvane::settlement::state_machine
