// MuSig2 (BIP-327) over our scalar/point layer, extended with an adaptor point T.
//
// With no adaptor point every function here is BIP-327 as written (the standard vectors check
// it). With an adaptor point T the signing nonce becomes R = R' + T, where R' = R1 + b·R2 is the
// aggregate nonce (G where R' + T is infinite): the challenge uses x(R), secret nonces are negated
// by the parity of R, and the aggregate s' excludes t. The completed signature is
// (x(R), s' + t) when R has even y and (x(R), s' - t) otherwise.
//
// Failures follow BIP-327's two kinds: a named signer's contribution is invalid, or a value is
// out of range. Callers turn them into the protocol's own errors.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "crypto/secret.h"

namespace quorvane::crypto::musig2 {

using PubKey = std::array<uint8_t, 33>;    // compressed individual public key
using PubNonce = std::array<uint8_t, 66>;  // two compressed points
using AggNonce = std::array<uint8_t, 66>;  // two compressed points, 33 zero bytes for infinity
using PartialSig = std::array<uint8_t, 32>;

enum class Contrib : uint8_t { None, Pubkey, Pubnonce, Aggnonce, Psig };

struct Failure {
  enum class Kind : uint8_t { InvalidContribution, Value };
  Kind kind;
  std::optional<size_t> signer;  // the blamed signer, when one is known
  Contrib contrib = Contrib::None;
  std::string message;

  static Failure invalid(std::optional<size_t> signer, Contrib c);
  static Failure value(std::string m);
};

template <class T>
using MResult = std::expected<T, Failure>;

// KeySort: the keys in ascending byte order.
std::vector<PubKey> key_sort(std::span<const PubKey> pubkeys);

struct Tweak {
  std::array<uint8_t, 32> value;
  bool is_xonly;
};

// The key-aggregation context: the signers' keys in aggregation order, the (tweaked) aggregate
// key Q and the accumulated sign and tweak (gacc, tacc). Public data; copyable.
class KeyAggContext {
 public:
  // KeyAgg: fails when a key is not a compressed point (blaming its index) or Q is infinite.
  static MResult<KeyAggContext> aggregate(std::span<const PubKey> pubkeys);
  // ApplyTweak on a copy: fails when the tweak is n or more or the result is infinite.
  MResult<KeyAggContext> with_tweak(std::span<const uint8_t, 32> tweak, bool is_xonly) const;
  // BIP-341 Taproot tweak on a copy: an x-only tweak by tagged_hash("TapTweak", x(Q) || root);
  // an empty root tweaks by the key alone.
  MResult<KeyAggContext> with_taproot_tweak(std::span<const uint8_t> merkle_root) const;

  const Point& aggregate_key() const { return q_; }
  std::array<uint8_t, 32> xonly() const { return q_.x_bytes(); }
  PubKey plain() const { return q_.compressed(); }
  const std::vector<PubKey>& pubkeys() const { return pubkeys_; }
  const Scalar& gacc() const { return gacc_; }
  const Scalar& tacc() const { return tacc_; }
  // The key's aggregation coefficient a_i; nothing when the key is not among the signers.
  std::optional<Scalar> coefficient(const PubKey& pk) const;

 private:
  KeyAggContext(std::vector<PubKey> pks, const Point& q) : pubkeys_(std::move(pks)), q_(q) {}
  std::vector<PubKey> pubkeys_;
  PubKey second_{};
  std::array<uint8_t, 32> list_hash_{};
  Point q_;
  Scalar gacc_ = Scalar::one();
  Scalar tacc_;
};

// KeyAgg followed by the tweaks in order.
MResult<KeyAggContext> key_agg_and_tweak(std::span<const PubKey> pubkeys,
                                         std::span<const Tweak> tweaks);

// The secret nonce k1 || k2 || pk (97 bytes). Move-only and wiped; Sign zeroes k1 and k2 so
// that a second use fails.
class SecretNonce {
 public:
  SecretNonce() = default;
  explicit SecretNonce(std::span<const uint8_t, 97> bytes) : b_(bytes) {}
  SecretNonce(SecretNonce&&) = default;
  SecretNonce& operator=(SecretNonce&&) = default;
  std::span<const uint8_t, 97> bytes() const { return b_.span(); }
  std::span<uint8_t, 97> mutable_bytes() { return b_.span(); }

 private:
  SecretArray<97> b_;
};

struct NonceGenArgs {
  std::optional<std::span<const uint8_t, 32>> sk;  // our secret key, when known
  PubKey pk;                                       // our public key
  std::optional<std::span<const uint8_t>> aggpk;   // x-only aggregate key, when known
  std::optional<std::span<const uint8_t>> msg;     // the message, when known
  std::optional<std::span<const uint8_t>> extra_in;
};

// NonceGen with the caller's 32 random bytes rand'. Fails only if a derived k is zero.
MResult<std::pair<SecretNonce, PubNonce>> nonce_gen(std::span<const uint8_t, 32> rand_prime,
                                                    const NonceGenArgs& args);

// NonceAgg: fails when a public nonce is malformed, blaming its index. Halves may be infinite.
MResult<AggNonce> nonce_agg(std::span<const PubNonce> pubnonces);

// What every signer and verifier derives from the session: b, R' (before T), R and e.
struct SessionValues {
  Scalar b;
  MaybePoint r_prime;
  Point r;  // the signing nonce R = R' + T, or G where that is infinite
  Scalar e;
};
MResult<SessionValues> session_values(const KeyAggContext& ctx, const AggNonce& aggnonce,
                                      std::span<const uint8_t> msg,
                                      const std::optional<Point>& adaptor);

// Sign: our partial signature. Zeroes k1 and k2 in `secnonce` first, whatever the outcome.
// The result is checked against PartialSigVerify before it is returned.
MResult<PartialSig> sign(SecretNonce& secnonce, std::span<const uint8_t, 32> sk,
                         const KeyAggContext& ctx, const AggNonce& aggnonce,
                         std::span<const uint8_t> msg, const std::optional<Point>& adaptor);

// PartialSigVerifyInternal: true when `psig` is the partial signature of the signer with key
// `pk` and public nonce `pubnonce`. A psig of n or more is simply false.
MResult<bool> partial_sig_verify_internal(std::span<const uint8_t, 32> psig,
                                          const PubNonce& pubnonce, const PubKey& pk,
                                          const KeyAggContext& ctx, const AggNonce& aggnonce,
                                          std::span<const uint8_t> msg,
                                          const std::optional<Point>& adaptor);

// PartialSigVerify as BIP-327 states it, from all public nonces and keys and signer index i.
MResult<bool> partial_sig_verify(std::span<const uint8_t, 32> psig,
                                 std::span<const PubNonce> pubnonces,
                                 std::span<const PubKey> pubkeys, std::span<const Tweak> tweaks,
                                 std::span<const uint8_t> msg, size_t i);

// An aggregate adaptor signature: R' (may be infinite) and s' (may be zero).
struct AdaptorSig {
  MaybePoint r_prime;
  Scalar s_prime;
};

// PartialSigAgg with an adaptor point: (R', s'). Fails when a psig is n or more.
MResult<AdaptorSig> partial_sig_agg_adaptor(std::span<const PartialSig> psigs,
                                            const KeyAggContext& ctx, const AggNonce& aggnonce,
                                            std::span<const uint8_t> msg, const Point& adaptor);
// PartialSigAgg (no adaptor): the 64-byte BIP-340 signature.
MResult<std::array<uint8_t, 64>> partial_sig_agg(std::span<const PartialSig> psigs,
                                                 const KeyAggContext& ctx, const AggNonce& aggnonce,
                                                 std::span<const uint8_t> msg);

// R = R' + T, or G where that sum is infinite.
Point final_nonce(const MaybePoint& r_prime, const std::optional<Point>& adaptor);

// Single-signer adaptor verification against an x-only key:
// s'·G == ±R' + e·lift_x(key), the sign being that of R's y parity.
bool adaptor_verify(const AdaptorSig& sig, const Point& adaptor,
                    std::span<const uint8_t, 32> xonly_key, std::span<const uint8_t> msg);
// Adapt with t: (x(R), s' + t) for even R, (x(R), s' - t) for odd R. Nothing when R' + T is
// infinite (no adaptation can then give a valid signature).
std::optional<std::array<uint8_t, 64>> adapt(const AdaptorSig& sig, const Point& adaptor,
                                             const Scalar& t);
// Reveal t from a final signature: nothing when its x(R) is not this pre-signature's, or its s
// is n or more. The result is not checked against T here.
std::optional<Scalar> extract(const AdaptorSig& sig, const Point& adaptor,
                              std::span<const uint8_t, 64> final_sig);

// BIP-340 verification (libsecp256k1) of a 64-byte signature over a message of any length.
// False when the key bytes are no x-only key.
bool schnorr_verify(std::span<const uint8_t, 32> xonly_key, std::span<const uint8_t> msg,
                    std::span<const uint8_t, 64> sig);

}  // namespace quorvane::crypto::musig2
