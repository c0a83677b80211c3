/*
 * Each side sends its hello, checks the peer's network, params digest and key, and orders the two
 * keys so that both sides agree which escrow has the later refund and which completion is which.
 * It then leases and signs the funding setup, swaps escrow outpoints and destinations in offer
 * frames, builds both completions and arms the refund. The sidecar is written last, and only then
 * is the context returned. All offsets into the two frame layouts are fixed, and the decoders
 * check lengths before they index.
 */
#include "wallet/swap/negotiate.h"

#include <algorithm>
#include <system_error>

#include "crypto/adaptor.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "crypto/validated.h"
#include "settlement/refund.h"
#include "settlement/state_machine.h"
#include "tx/escrow.h"
#include "tx/spend.h"

namespace quorvane::wallet::runner {

namespace {

// Shared by encode_offer and decode_offer, so a bad length reads the same on both sides.
Error bad_dest_len() { return Error::validation("handshake: destination spk length out of bounds"); }
Error other_version() {
  return Error::validation("handshake: peer speaks a different handshake version");
}

}  // namespace

// Byte offsets: 0 version, 1 kind, 2 network, 3..34 digest, 35..67 key. That gives 3 + 32 = 35 and
// 35 + 33 = 68, which is kHelloSize.
std::array<uint8_t, kHelloSize> encode_hello(uint8_t network, std::span<const uint8_t, 32> digest,
                                             std::span<const uint8_t, 33> session_key) {
  std::array<uint8_t, kHelloSize> f{};
  f[0] = kHandshakeVersion;
  f[1] = kHelloKind;
  f[2] = network;
  std::copy(digest.begin(), digest.end(), f.begin() + 3);
  std::copy(session_key.begin(), session_key.end(), f.begin() + 35);
  return f;
}

Result<std::array<uint8_t, 33>> decode_hello(std::span<const uint8_t> frame, uint8_t network,
                                             std::span<const uint8_t, 32> digest) {
  // The exact-length check comes first, so every fixed offset read below is in bounds.
  if (frame.size() != kHelloSize)
    return fail(Error::validation("handshake: hello frame has the wrong length"));
  if (frame[0] != kHandshakeVersion) return fail(other_version());
  if (frame[1] != kHelloKind) return fail(Error::validation("handshake: expected a hello frame"));
  if (frame[2] != network)
    return fail(Error::validation("handshake: peer is on a different network"));
  if (!std::equal(digest.begin(), digest.end(), frame.begin() + 3))
    return fail(
        Error::validation("handshake: peer runs different signed params (manifest mismatch)"));
  // Exactly 33 bytes remain after offset 35, because the length was pinned at 68. The bytes are
  // not yet checked as a point.
  std::array<uint8_t, 33> key;
  std::copy(frame.begin() + 35, frame.end(), key.begin());
  return key;
}

Result<std::vector<uint8_t>> encode_offer(const tx::OutPoint& escrow,
                                          std::span<const uint8_t> destination_spk) {
  const size_t n = destination_spk.size();
  // A length above 64 is rejected, so n always fits the two-byte field written below.
  if (n == 0 || n > kMaxDestinationSpk) return fail(bad_dest_len());
  std::vector<uint8_t> f;
  f.reserve(kOfferHeaderSize + n);
  f.push_back(kHandshakeVersion);
  f.push_back(kOfferKind);
  f.insert(f.end(), escrow.txid.begin(), escrow.txid.end());
  // vout in little-endian order, for example 258 (0x102) gives bytes 02 01 00 00.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(escrow.vout >> (8 * i)));
  // n in little-endian order, for example 22 gives bytes 16 00.
  f.push_back(static_cast<uint8_t>(n));
  f.push_back(static_cast<uint8_t>(n >> 8));
  f.insert(f.end(), destination_spk.begin(), destination_spk.end());
  return f;
}

Result<std::pair<tx::OutPoint, std::vector<uint8_t>>> decode_offer(std::span<const uint8_t> frame) {
  // The header must be present before frame[38] and frame[39] can be read for n.
  if (frame.size() < kOfferHeaderSize)
    return fail(Error::validation("handshake: offer frame truncated"));
  if (frame[0] != kHandshakeVersion) return fail(other_version());
  if (frame[1] != kOfferKind) return fail(Error::validation("handshake: expected an offer frame"));
  const size_t n = size_t{frame[38]} | (size_t{frame[39]} << 8);
  if (n == 0 || n > kMaxDestinationSpk) return fail(bad_dest_len());
  // The exact total is required, so a frame with trailing bytes fails.
  if (frame.size() != kOfferHeaderSize + n)
    return fail(Error::validation("handshake: offer frame has the wrong length"));
  tx::OutPoint op;
  std::copy(frame.begin() + 2, frame.begin() + 34, op.txid.begin());
  op.vout = uint32_t{frame[34]} | (uint32_t{frame[35]} << 8) | (uint32_t{frame[36]} << 16) |
            (uint32_t{frame[37]} << 24);
  return std::pair{op, std::vector<uint8_t>(frame.begin() + 40, frame.end())};
}

Result<NegotiatedSwap> negotiate_swap(settlement::state_machine::Transport& transport,
                                      engine::SwapEngine& engine, const chain::ChainView& chain,
                                      const ledger::WalletClock& clock, uint8_t network,
                                      const std::filesystem::path& data_dir,
                                      std::span<const uint8_t, 32> session_secret) {
  namespace sm = settlement::state_machine;
  // The signed params, their digest and our session key.
  const Params params = engine.params();
  // A params failure ends the negotiation before any frame is sent.
  QV_CHECK(params.validate());
  // The digest covers the network and the params, and the peer's hello must carry the identical 32
  // bytes.
  const auto digest = params_digest(network, params);
  auto k = crypto::Scalar::from_bytes(session_secret);
  // from_bytes rejects a secret outside the scalar range, and the infinity check below reports the
  // same text.
  if (!k) return fail(Error::validation("scalar out of range [1, n-1]"));
  const crypto::MaybePoint our_mp = crypto::MaybePoint::base_mul(*k);
  if (our_mp.is_infinity()) return fail(Error::validation("scalar out of range [1, n-1]"));
  const auto our_key = QV_TRY(crypto::ValidatedPoint::from_bytes(our_mp.point().compressed()));
  const std::array<uint8_t, 33> our_bytes = our_key.to_bytes();

  // Hello both ways.
  QV_CHECK(transport.send(encode_hello(network, digest, our_bytes)));
  // Both sides send first and then receive, so neither one waits for the other to speak first.
  const auto hello = QV_TRY(transport.recv());
  const auto peer_bytes = QV_TRY(decode_hello(hello, network, digest));
  const auto peer_key = QV_TRY(crypto::ValidatedPoint::from_bytes(peer_bytes));
  // A peer that replays our own hello would pass decode_hello. Equal keys would also leave the
  // higher/lower choice below undecided.
  if (peer_bytes == our_bytes)
    return fail(Error::validation("handshake: peer echoed our own session pubkey"));

  // Session id, the shared internal key, both escrows. The higher key holds t and has the
  // later refund.
  const SessionId id = QV_TRY(sm::swap_session_id(our_key, peer_key));
  const auto internal = tx::xonly_from_point(QV_TRY(sm::canonical_internal_key(our_key, peer_key)));
  // Both sides compare the same 33-byte arrays, with the roles swapped. If our key starts 0x03 and
  // the peer's 0x02, we take delta_late on our escrow, and the peer's mirrored test gives it
  // delta_early.
  const bool we_higher = our_bytes > peer_bytes;
  const uint64_t delta_late = params.delta_late();
  const uint32_t our_csv = static_cast<uint32_t>(we_higher ? delta_late : params.delta_early);
  const uint32_t their_csv = static_cast<uint32_t>(we_higher ? params.delta_early : delta_late);
  const auto our_refund_key = tx::xonly_from_point(our_key.point());
  const auto their_refund_key = tx::xonly_from_point(peer_key.point());
  // Both escrows share the internal key. The refund path of each escrow uses its owner's session
  // key and CSV.
  const auto our_escrow = QV_TRY(tx::Escrow::create(internal, our_refund_key, our_csv));
  const auto their_escrow = QV_TRY(tx::Escrow::create(internal, their_refund_key, their_csv));

  // Lease a mature unit and derive its key.
  const uint64_t unit = QV_TRY(params.unit_sats());
  const uint32_t tip = chain.tip_height();
  // The lease is keyed by the session id and needs a coin that is mature at the current tip. An
  // empty result means no such coin was found.
  const auto leased = QV_TRY(engine.ledger().lease_pre_encumbrance(unit, clock, tip, id));
  if (!leased)
    return fail(Error::validation(
        "no mature pre-encumbrance coin to fund the swap — onboard a deposit first"));
  // The leased coin's own key signs the setup that spends it.
  const auto coin_key = QV_TRY(engine.keys().derive_seckey(leased->purpose, leased->key_index));

  // Escrow value and the signed setup.
  const uint64_t escrow_value = QV_TRY(params.escrow_sats());
  const auto setup = QV_TRY(tx::build_setup(leased->outpoint(), leased->value_sats, escrow_value,
                                            params.anchor_sats, our_escrow.script_pubkey,
                                            coin_key.span()));
  const tx::OutPoint our_outpoint = setup.escrow_outpoint();

  // Our destination, then the offers both ways.
  auto [dest_index, dest_spk] = QV_TRY(engine.issue_swap_destination());
  QV_CHECK(transport.send(QV_TRY(encode_offer(our_outpoint, dest_spk))));
  const auto offer_frame = QV_TRY(transport.recv());
  auto [their_outpoint, their_dest] = QV_TRY(decode_offer(offer_frame));
  // The same kind of echo guard as for the session key: the two escrow outpoints must differ.
  if (their_outpoint == our_outpoint)
    return fail(Error::validation("handshake: peer echoed our own escrow outpoint"));

  // The SH completion spends the lower-key escrow and pays the higher-key side; SL the reverse.
  const tx::Escrow& lower_escrow = we_higher ? their_escrow : our_escrow;
  const tx::Escrow& higher_escrow = we_higher ? our_escrow : their_escrow;
  const tx::OutPoint lower_outpoint = we_higher ? their_outpoint : our_outpoint;
  const tx::OutPoint higher_outpoint = we_higher ? our_outpoint : their_outpoint;
  const std::vector<uint8_t>& higher_dest = we_higher ? dest_spk : their_dest;
  const std::vector<uint8_t>& lower_dest = we_higher ? their_dest : dest_spk;
  auto sh_completion =
      QV_TRY(tx::build_completion(lower_escrow, lower_outpoint, escrow_value, higher_dest,
                                  params.tier_d_sats, params.anchor_sats));
  auto sl_completion =
      QV_TRY(tx::build_completion(higher_escrow, higher_outpoint, escrow_value, lower_dest,
                                  params.tier_d_sats, params.anchor_sats));

  // The refund, armed at the tip read now, and its receipt.
  const uint32_t refund_tip = chain.tip_height();
  // The refund spends our escrow back to our own destination.
  auto refund = QV_TRY(settlement::refund::PreArmedRefund::arm(
      our_escrow, our_outpoint, escrow_value, session_secret, dest_spk, params.tier_d_sats,
      params.anchor_sats, refund_tip));
  const auto fingerprint = refund.fingerprint();
  auto receipt = QV_TRY(settlement::refund::confirm_watchtower_handoff(refund, fingerprint));

  // The adaptor secret t, on the higher-key side only.
  std::optional<crypto::AdaptorSecret> t;
  // Only the higher-key side holds t, and the lower side leaves it empty.
  if (we_higher) t = QV_TRY(crypto::AdaptorSecret::generate()).first;

  // Where the signing lease will live.
  const std::filesystem::path lease_dir = data_dir / "leases";
  {
    std::error_code ec;
    // create_directories does nothing on an existing directory. is_directory catches a path that
    // exists but is not a directory.
    std::filesystem::create_directories(lease_dir, ec);
    if (ec || !std::filesystem::is_directory(lease_dir, ec))
      return fail(Error::abort("could not create the nonce-lease directory"));
  }

  // The context, the artifacts and their sidecar.
  SwapArtifacts artifacts;
  artifacts.setup_tx = setup.bytes;
  artifacts.sh_completion = sh_completion;
  artifacts.sl_completion = sl_completion;
  // The signed refund bytes are copied here, before the move into the context below empties
  // `refund`.
  artifacts.pre_armed_refund = refund.signed_tx();
  artifacts.destination_spk = dest_spk;
  artifacts.session_id = id;
  artifacts.destination_key_index = dest_index;

  engine::SwapContext ctx{
      .pre_armed_refund = std::move(refund),
      .lease_dir = lease_dir,
      .possession_dir = data_dir,
      .our_session_secret = crypto::SecretArray<32>(session_secret),
      .their_session_pubkey = peer_key,
      .escrow_value = escrow_value,
      .sh_completion_msg = sh_completion.sighash,
      .sl_completion_msg = sl_completion.sighash,
      .sh_escrow_tweak = lower_escrow.merkle_root,
      .sh_escrow_output_key = lower_escrow.output_key,
      .sl_escrow_tweak = higher_escrow.merkle_root,
      .sl_escrow_output_key = higher_escrow.output_key,
      .watchtower_receipt = receipt,
      .our_escrow = our_outpoint,
      .their_escrow = their_outpoint,
      .sh_completion_outpoint = lower_outpoint,
      .leased_coin = leased->outpoint(),
      .adaptor_secret = std::move(t),
  };
  // If the sidecar write fails, no context is returned, but the lease and the issued destination
  // stay in place.
  QV_CHECK(persist_artifacts(data_dir, artifacts));
  return NegotiatedSwap{std::move(ctx), std::move(artifacts), id};
}

}  // namespace quorvane::wallet::runner
