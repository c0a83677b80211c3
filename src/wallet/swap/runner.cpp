/*
 * Implements the swap runner's shared helpers. One is a tagged SHA-256 digest of the network byte
 * and the params. Another is a per-session sidecar file that is encoded, written durably through a
 * temporary file, listed by its hex file name, and parsed back strictly: the magic, five
 * length-prefixed blobs, then exactly 68 fixed bytes. Recovery helpers work on the decoded
 * artifacts: telling our escrow from theirs, rebuilding our signed completion, checking the
 * destination key, moving a record to Refunded and choosing a fee rate.
 */
#include "wallet/swap/runner.h"

#include <string_view>

#include "crypto/hash.h"
#include "encoding/bytes.h"
#include "encoding/hex.h"
#include "platform/fs.h"
#include "tx/escrow.h"
#include "tx/transaction.h"

namespace quorvane::wallet::runner {

namespace {

constexpr std::string_view kDigestTag = "morvel-cli-handshake-params-v1";
// Two 32-byte sighashes plus the 4-byte destination key index; the decoder requires exactly this
// many bytes after the fifth blob, so trailing bytes are rejected.
constexpr size_t kArtifactsTail = 32 + 32 + 4;

// Every structural failure maps to this one error, so callers cannot tell which check failed.
Error malformed() { return Error::validation("artifacts sidecar malformed"); }

void put_blob(encoding::Writer& w, std::span<const uint8_t> blob) {
  w.u32le(static_cast<uint32_t>(blob.size()));
  w.bytes(blob);
}

// Reads a little-endian u32 length, then that many bytes; a missing length yields nullopt, and
// otherwise the result is whatever r.bytes gives for that length.
std::optional<std::span<const uint8_t>> take_blob(encoding::Reader& r) {
  auto len = r.u32le();
  if (!len) return std::nullopt;
  return r.bytes(*len);
}

// A completion blob must be exactly one transaction.
Result<tx::Transaction> decode_completion(std::span<const uint8_t> blob) {
  auto t = tx::Transaction::decode(blob);
  if (!t) return fail(malformed());
  return std::move(*t);
}

}  // namespace

std::array<uint8_t, 32> params_digest(uint8_t network, const Params& params) {
  crypto::Sha256 h;
  h.update(kDigestTag);
  // The network byte sits between the tag and the params, so identical params on two networks give
  // different digests.
  const uint8_t net[1] = {network};
  h.update(net);
  const auto serial = params.serialize();
  h.update(serial);
  return h.finish();
}


std::filesystem::path artifacts_path(const std::filesystem::path& data_dir, const SessionId& id) {
  return data_dir / (hex32(id) + ".artifacts");
}

Result<std::vector<SessionId>> ids_named(const std::filesystem::path& data_dir,
                                         std::string_view suffix) {
  auto names = platform::list_files(data_dir);
  if (!names) return fail(Error::abort("data dir unreadable"));
  std::vector<SessionId> ids;
  for (const auto& name : *names) {
    // The name must be 64 characters plus the suffix: with ".artifacts" that is exactly 74, so
    // "<hex>.artifacts.tmp" (78) and stray names are skipped.
    if (name.size() != 64 + suffix.size() || !name.ends_with(suffix)) continue;
    const std::string_view digits(name.data(), 64);
    // Only lower-case hex digits pass, so a name written in upper case is ignored rather than
    // parsed.
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    auto bytes = encoding::from_hex(digits);
    if (!bytes || bytes->size() != 32) continue;
    SessionId id;
    std::copy(bytes->begin(), bytes->end(), id.begin());
    ids.push_back(id);
  }
  return ids;
}

Result<std::vector<SessionId>> sidecar_ids(const std::filesystem::path& data_dir) {
  return ids_named(data_dir, ".artifacts");
}

std::vector<uint8_t> encode_artifacts(const SwapArtifacts& a) {
  encoding::Writer w;
  // The 8-byte magic comes first; decode_artifacts compares it byte for byte before reading
  // anything else.
  w.bytes(std::span(reinterpret_cast<const uint8_t*>(kArtifactsMagic), sizeof kArtifactsMagic));
  put_blob(w, a.setup_tx);
  put_blob(w, a.sh_completion.tx.encode());
  put_blob(w, a.sl_completion.tx.encode());
  put_blob(w, a.pre_armed_refund);
  put_blob(w, a.destination_spk);
  // The sighashes and the key index follow the blobs as fixed-width fields with no length prefix,
  // which is why the decoder can demand a fixed tail.
  w.bytes(a.sh_completion.sighash);
  w.bytes(a.sl_completion.sighash);
  w.u32le(a.destination_key_index);
  return w.take();
}

Status persist_artifacts(const std::filesystem::path& data_dir, const SwapArtifacts& artifacts) {
  const auto image = encode_artifacts(artifacts);
  const auto target = artifacts_path(data_dir, artifacts.session_id);
  const auto tmp = data_dir / (hex32(artifacts.session_id) + ".artifacts.tmp");
  // Flushed and its directory synced like every durable file: recovery needs the sidecar to
  // register what a finished swap paid us and to rebuild our completion after a crash.
  auto r = platform::write_durable_steps(target, image, tmp);
  if (r) return {};
  // A failed rename or directory sync happens after the temporary image was written, so it gets
  // the "commit" message; every other step gets the "write" message.
  switch (r.error().step) {
    case platform::FileStep::Rename:
    case platform::FileStep::SyncDir:
      return fail(Error::abort("could not commit the artifacts sidecar"));
    default:
      return fail(Error::abort("could not write the artifacts sidecar"));
  }
}

Result<SwapArtifacts> decode_artifacts(std::span<const uint8_t> image, const SessionId& id) {
  // Besides the magic, the image must hold at least four more bytes so that the first blob's
  // length is present.
  if (image.size() < sizeof kArtifactsMagic ||
      !std::equal(image.begin(), image.begin() + sizeof kArtifactsMagic,
                  reinterpret_cast<const uint8_t*>(kArtifactsMagic)) ||
      image.size() < sizeof kArtifactsMagic + 4) {
    return fail(malformed());
  }
  encoding::Reader r(image.subspan(sizeof kArtifactsMagic));
  // These spans view the image itself; nothing is copied until the assigns below.
  std::span<const uint8_t> blobs[5];
  for (auto& b : blobs) {
    auto blob = take_blob(r);
    if (!blob) return fail(malformed());
    b = *blob;
  }
  // This exact-size check also guarantees that the three fixed reads below succeed, which is why
  // their optionals are dereferenced without testing.
  if (r.remaining() != kArtifactsTail) return fail(malformed());

  SwapArtifacts a;
  a.setup_tx.assign(blobs[0].begin(), blobs[0].end());
  a.sh_completion.tx = QV_TRY(decode_completion(blobs[1]));
  a.sl_completion.tx = QV_TRY(decode_completion(blobs[2]));
  a.pre_armed_refund.assign(blobs[3].begin(), blobs[3].end());
  a.destination_spk.assign(blobs[4].begin(), blobs[4].end());
  a.sh_completion.sighash = *r.array<32>();
  a.sl_completion.sighash = *r.array<32>();
  a.destination_key_index = *r.u32le();
  // The id is not in the image and comes from the caller, which took it from the file name.
  a.session_id = id;
  return a;
}

Result<std::optional<SwapArtifacts>> load_artifacts(const std::filesystem::path& data_dir,
                                                    const SessionId& id) {
  auto read = platform::read_file(artifacts_path(data_dir, id));
  switch (read.outcome) {
    case platform::ReadOutcome::Absent:
      // A missing sidecar is a success holding nothing, so callers can tell "no sidecar" apart
      // from a read failure.
      return std::optional<SwapArtifacts>();
    case platform::ReadOutcome::Unreadable:
      return fail(Error::abort("artifacts sidecar unreadable"));
    case platform::ReadOutcome::Ok:
      break;
  }
  return std::optional<SwapArtifacts>(QV_TRY(decode_artifacts(read.bytes, id)));
}

Result<tx::Txid> txid_of(std::span<const uint8_t> tx_bytes) {
  auto t = tx::Transaction::decode(tx_bytes);
  if (!t) return fail(Error::validation("persisted tx bytes do not decode"));
  return t->txid();
}

Result<std::vector<uint8_t>> derived_spk(const keys::KeySource& keys, keys::KeyPurpose purpose,
                                         uint32_t index) {
  const auto xonly = QV_TRY(keys.derive_xonly(purpose, index));
  return tx::pre_encumbrance_spk(xonly);
}

Result<bool> destination_is_ours(const keys::KeySource& keys, const SwapArtifacts& artifacts) {
  const auto spk =
      QV_TRY(derived_spk(keys, keys::KeyPurpose::SwapDestination, artifacts.destination_key_index));
  return spk == artifacts.destination_spk;
}

std::optional<SidecarSides> sides_of(const SwapArtifacts& a) {
  const auto refund = tx::Transaction::decode(a.pre_armed_refund);
  if (!refund || refund->inputs.empty()) return std::nullopt;
  if (a.sh_completion.tx.inputs.empty() || a.sl_completion.tx.inputs.empty()) return std::nullopt;
  const tx::OutPoint ours = refund->inputs[0].prevout;
  const tx::OutPoint& sh_spends = a.sh_completion.tx.inputs[0].prevout;
  const tx::OutPoint& sl_spends = a.sl_completion.tx.inputs[0].prevout;
  // Rejects completions that both spend the same outpoint, and cases where neither spends our
  // escrow. Example: refund input E1, SH spends E2, SL spends E1 gives our escrow E1, theirs E2,
  // our completion SH, higher true.
  if (sh_spends == sl_spends || (sh_spends != ours && sl_spends != ours)) return std::nullopt;
  // SL spending our escrow means our session key sorts higher, so our own completion is the SH
  // one.
  const bool higher = sl_spends == ours;
  return SidecarSides{ours, higher ? sh_spends : sl_spends,
                      higher ? &a.sh_completion : &a.sl_completion, higher};
}

std::pair<uint64_t, std::string_view> chosen_feerate(const chain::ChainView& chain,
                                                     std::optional<uint64_t> feerate_override) {
  const chain::FeeReading fees = chain.fee_reading();
  // Example: override 5 with node floor 10 returns {10, "node floor"}; with no override, no
  // estimate and no floor the result is {2, "fallback"}.
  std::pair<uint64_t, std::string_view> chosen{2, "fallback"};
  if (feerate_override) {
    chosen = {*feerate_override, "override"};
  } else if (fees.estimate) {
    chosen = {*fees.estimate, "estimate"};
  }
  // A rate the node does not relay at is no rate at all, whoever chose it.
  if (fees.floor && *fees.floor > chosen.first) return {*fees.floor, "node floor"};
  return chosen;
}

Result<std::vector<uint8_t>> rec_refund_bytes(const store::SwapStore& store, const SessionId& id) {
  const auto rec = QV_TRY(store.get(id));
  // Both "no record" and "record without refund" give an empty vector, not an error.
  if (!rec || !rec->refund) return std::vector<uint8_t>();
  return rec->refund->signed_tx();
}

Result<bool> advance_to_refunded(store::SwapStore& store, const SessionId& id) {
  auto rec = QV_TRY(store.get(id));
  if (!rec) return false;
  // A record already in Refunded returns true without a write.
  if (rec->phase == store::SwapPhase::Refunded) return true;
  // The phase table reaches Refunded only from AbortRefund.
  if (rec->phase != store::SwapPhase::AbortRefund) {
    rec->phase = store::SwapPhase::AbortRefund;
    // QV_CHECK returns on a failed put, so the Refunded write happens only after the AbortRefund
    // write succeeded.
    QV_CHECK(store.put(*rec));
  }
  rec->phase = store::SwapPhase::Refunded;
  QV_CHECK(store.put(*rec));
  return true;
}

Result<std::optional<std::vector<uint8_t>>> recovered_completion_bytes(
    const store::SwapStore& store, const std::filesystem::path& data_dir, const SessionId& id,
    std::span<const uint8_t, 64> final_sig) {
  auto artifacts = QV_TRY(load_artifacts(data_dir, id));
  if (!artifacts) return std::optional<std::vector<uint8_t>>();
  const auto rec = QV_TRY(store.get(id));
  // A sidecar exists but its record is gone, so the role that picks the completion cannot be
  // known.
  if (!rec) return fail(Error::ordering("completion recovery on a vanished record"));
  const tx::SpendTx& ours =
      rec->role == store::Role::SL ? artifacts->sl_completion : artifacts->sh_completion;
  // The stored template is unsigned; the 64-byte signature completes its single key-spend input
  // here.
  auto bytes = QV_TRY(tx::finalize_key_spend(ours.tx, final_sig));
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

}  // namespace quorvane::wallet::runner
