/*
 * Persists and restores the SL possession record, which holds everything SL needs to claim or
 * refund after the exchange. Writing encodes the state, seals it with a key derived from the
 * platform key and session id, and stores it durably under a name taken from the session id,
 * refusing to replace an existing record. Only a successful write returns a PossessionWitness, and
 * release_enabling_partial requires a witness for the same session, so the enabling partial is
 * sent only after the record exists. Restoring opens the sealed file and parses it in stages,
 * checking the parameters and both pre-signatures against T.
 */
#include "settlement/possession.h"

#include <system_error>

#include "crypto/storage.h"
#include "encoding/bytes.h"
#include "encoding/hex.h"
#include "platform/fs.h"

namespace quorvane::settlement::state_machine {

namespace fs = std::filesystem;

// In the code shown here, write_possession_record is the only caller that builds a witness, and it
// does so after the durable write succeeds.
class PossessionWriter {
 public:
  static PossessionWitness witness(const SessionId& id, const Hash32& msg) { return {id, msg}; }
};

fs::path possession_path(const fs::path& store_dir, const SessionId& session_id) {
  return store_dir / (hex32(session_id) + ".possession");
}

// Layout: version (offset 0), s (1), sweep height (5), 68-byte params (9), 33-byte T (77), SH
// pre-signature (110), SL pre-signature (340), each 230 bytes, then maturity (570), the refund
// length (574), and the refund bytes. from_record_plaintext relies on these offsets.
std::vector<uint8_t> possession_plaintext(uint32_t s, uint32_t sweep_height,
                                          const params::Params& params,
                                          const crypto::AdaptorPoint& t,
                                          const crypto::CompletePreSig& sh_presig,
                                          const crypto::CompletePreSig& sl_presig,
                                          const refund::PreArmedRefund& refund) {
  const auto& tx = refund.signed_tx();
  encoding::Writer w;
  w.u8(kPossessionVersion);
  w.u32le(s);
  w.u32le(sweep_height);
  w.bytes(params.serialize());
  w.bytes(t.to_bytes());
  w.bytes(sh_presig.to_bytes());
  w.bytes(sl_presig.to_bytes());
  w.u32le(refund.maturity());
  w.u32le(static_cast<uint32_t>(tx.size()));
  w.bytes(tx);
  return w.take();
}

Result<PossessionWritten> write_possession_record(
    const fs::path& store_dir, std::span<const uint8_t, 32> platform_key,
    const SessionId& session_id, uint32_t s, uint32_t sweep_height, const params::Params& params,
    const crypto::AdaptorPoint& t, const crypto::CompletePreSig& sh_presig,
    const crypto::CompletePreSig& sl_presig, const refund::PreArmedRefund& refund) {
  // The size check comes before encoding because the refund length is written as a 32-bit field.
  if (!platform::ensure_dir(store_dir)) return fail(Error::abort("possession store unavailable"));
  // A refund longer than the length field could say would make an unreadable record.
  if (refund.signed_tx().size() > UINT32_MAX)
    return fail(Error::abort("possession record write failed"));
  const std::vector<uint8_t> plain =
      possession_plaintext(s, sweep_height, params, t, sh_presig, sl_presig, refund);

  const fs::path final_path = possession_path(store_dir, session_id);
  std::error_code ec;
  // Anything at the name (file, directory, even a dangling link) is refused: a record is never
  // replaced, which also catches a session key used for two swaps.
  if (fs::exists(fs::symlink_status(final_path, ec)) && !ec)
    return fail(Error::abort(
        "possession record already exists for this swap_session_id (reused session key?)"));

  // The key depends on the session id as well as the platform key, so each record is sealed under
  // its own key and can only be opened with the id it was written for.
  const auto key = crypto::storage::derive_tek(platform_key, session_id);
  auto blob = QV_TRY(crypto::storage::seal(key, plain));

  // The temporary file sits in the same directory as the final name, so write_durable_steps can
  // rename it into place.
  const fs::path tmp = store_dir / (hex32(session_id) + ".possession.tmp");
  auto w = platform::write_durable_steps(final_path, blob, tmp);
  if (!w) {
    // Failures at the rename or directory-sync step get their own text; every earlier step reports
    // a write failure.
    switch (w.error().step) {
      case platform::FileStep::Rename:
      case platform::FileStep::SyncDir:
        return fail(Error::abort("possession record rename failed"));
      default:
        return fail(Error::abort("possession record write failed"));
    }
  }
  return PossessionWritten{final_path, PossessionWriter::witness(session_id, sh_presig.message())};
}

Status release_enabling_partial(const PossessionWitness& witness, Transport& transport,
                                const SessionId& session_id,
                                const crypto::ValidatedPartial& partial) {
  // This check ties the release to the record of this exact swap; a witness from another session
  // cannot unlock it.
  if (witness.session_id() != session_id)
    return fail(Error::ordering("possession witness is bound to a different swap"));
  auto env = wire::seal_message(session_id, wire::SlEnablingPartial{partial});
  return transport.send(env);
}

Result<Possessing> Possessing::restore_secret_learner(const fs::path& record,
                                                      const SessionId& session_id,
                                                      std::span<const uint8_t, 32> platform_key) {
  auto file = platform::read_file(record);
  if (file.outcome != platform::ReadOutcome::Ok)
    return fail(Error::abort("possession record unreadable"));
  const auto key = crypto::storage::derive_tek(platform_key, session_id);
  const crypto::SecretBytes plain = QV_TRY(crypto::storage::open(key, file.bytes));
  return from_record_plaintext(plain.span());
}

// The record is parsed in stages, and each size check covers only the fields read next, so a short
// record fails as "truncated" before any read past its end.
Result<Possessing> Possessing::from_record_plaintext(std::span<const uint8_t> p) {
  const Error truncated = Error::validation("possession record truncated");

  if (p.empty()) return fail(truncated);
  if (p[0] != kPossessionVersion)
    return fail(Error::validation("possession record: unknown version"));
  // 77 bytes = 1 version + 4 s + 4 sweep height + 68 params.
  if (p.size() < 77) return fail(truncated);
  encoding::Reader r(p.subspan(1));
  const uint32_t s = *r.u32le();
  const uint32_t sweep = *r.u32le();
  const auto params = params::Params::deserialize(p.subspan<9, params::Params::kSerializedSize>());
  // Parameters read back from disk are validated again before any height or amount in them is
  // used.
  QV_CHECK(params.validate());
  if (p.size() < 110) return fail(truncated);
  auto t = QV_TRY(crypto::AdaptorPoint::from_bytes(p.subspan(77, 33)));
  if (p.size() < 340) return fail(truncated);
  auto sh_presig = QV_TRY(crypto::CompletePreSig::from_bytes(p.subspan(110, 230)));
  if (p.size() < 570) return fail(truncated);
  auto sl_presig = QV_TRY(crypto::CompletePreSig::from_bytes(p.subspan(340, 230)));
  // Both pre-signatures must be adaptor-valid for the same T, otherwise the restored state is
  // refused.
  QV_CHECK(sh_presig.verify_adaptor(t));
  QV_CHECK(sl_presig.verify_adaptor(t));
  if (p.size() < kPossessionFixedSize) return fail(truncated);
  encoding::Reader tail(p.subspan(570, 8));
  const uint32_t maturity = *tail.u32le();
  // The length is widened to 64 bits, so adding it to the fixed size cannot wrap.
  const uint64_t n = *tail.u32le();
  const uint64_t total = kPossessionFixedSize + n;
  if (p.size() < total) return fail(Error::validation("possession record truncated (refund)"));
  // The record must end exactly after the refund bytes; both short and long files are refused.
  if (p.size() > total) return fail(Error::validation("possession record: trailing bytes"));
  if (n == 0) return fail(Error::validation("refund tx must not be empty"));
  auto refund = QV_TRY(refund::PreArmedRefund::from_signed_tx(
      std::vector<uint8_t>(p.begin() + kPossessionFixedSize, p.end()), maturity));
  // A restored record always yields the SL role, keeping the SL pre-signature as its secret for
  // claim_after_reveal.
  return Possessing(std::move(sh_presig), std::move(refund),
                    RoleSecret(std::make_unique<crypto::CompletePreSig>(std::move(sl_presig))),
                    params, t, s, sweep);
}

}  // namespace quorvane::settlement::state_machine
