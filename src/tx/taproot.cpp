/*
 * Computes the BIP-341 hashes and keys and builds script trees. tap_leaf_hash, tap_branch_hash and
 * tap_tweak_hash feed two users: taproot_output_key, and the tweak applied inside tweaked_keypair.
 * Both taproot_tweak_secret and sign_taproot_key_path work on a TapKeypair, which wipes itself
 * when it goes out of scope. TaprootBuilder takes leaves depth-first, folding equal-depth
 * neighbours on a stack into parents and recording each leaf's sibling hashes as it goes. finalize
 * turns the finished stack into a TaprootSpendInfo, and its control_block serves script-path
 * spends.
 */
#include "tx/taproot.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <algorithm>

#include "crypto/hash.h"
#include "crypto/secp.h"
#include "crypto/secret.h"
#include "encoding/bytes.h"
#include "tx/transaction.h"

namespace quorvane::tx {

namespace {

// Holds a libsecp256k1 key pair, which contains the secret. The destructor wipes it on every
// return path, including the early failures of tweaked_keypair.
struct TapKeypair {
  secp256k1_keypair kp;
  ~TapKeypair() { crypto::wipe(&kp, sizeof kp); }
};

// Creates the key pair of `secret` tweaked for the merkle root.
Status tweaked_keypair(std::span<const uint8_t, 32> secret,
                       const std::optional<Hash32>& merkle_root, TapKeypair& out) {
  const auto* ctx = crypto::secp_context();
  if (!secp256k1_keypair_create(ctx, &out.kp, secret.data()))
    return fail(Error::validation("invalid secret key"));
  secp256k1_xonly_pubkey internal;
  if (!secp256k1_keypair_xonly_pub(ctx, &internal, nullptr, &out.kp))
    return fail(Error::validation("invalid secret key"));
  XOnly internal_bytes;
  secp256k1_xonly_pubkey_serialize(ctx, internal_bytes.data(), &internal);
  // The tweak is hashed from the untweaked internal x-only key, the same input taproot_output_key
  // uses, so the tweaked pair's public key matches that output key.
  Hash32 tweak = tap_tweak_hash(internal_bytes, merkle_root);
  // xonly_tweak_add first negates the secret when the internal point has odd y, then adds the
  // tweak, which is the BIP-341 rule.
  if (!secp256k1_keypair_xonly_tweak_add(ctx, &out.kp, tweak.data()))
    return fail(Error::validation("taproot tweak failed"));
  return {};
}

}  // namespace

// Example: a 2-byte script under version 0xc0 hashes c0 02 followed by the two script bytes.
Hash32 tap_leaf_hash(std::span<const uint8_t> script, uint8_t leaf_version) {
  encoding::Writer w;
  w.u8(leaf_version);
  write_compact_size(w, script.size());
  w.bytes(script);
  return crypto::tagged_hash("TapLeaf", w.data());
}

Hash32 tap_branch_hash(const Hash32& a, const Hash32& b) {
  // Ordering the pair by Hash32's operator< makes the branch hash independent of which child came
  // first.
  if (b < a) return crypto::tagged_hash("TapBranch", {b, a});
  return crypto::tagged_hash("TapBranch", {a, b});
}

Hash32 tap_tweak_hash(const XOnly& internal_key, const std::optional<Hash32>& merkle_root) {
  // Without a tree the tweak commits to the 32-byte key alone; with one, it commits to 64 bytes.
  if (!merkle_root) return crypto::tagged_hash("TapTweak", internal_key);
  return crypto::tagged_hash("TapTweak", {internal_key, *merkle_root});
}

Result<TaprootOutputKey> taproot_output_key(const XOnly& internal_key,
                                            const std::optional<Hash32>& merkle_root) {
  const auto* ctx = crypto::secp_context();
  secp256k1_xonly_pubkey p;
  // Parsing refuses 32 bytes that are no valid x coordinate, and reports it with the same text as
  // a tweak failure.
  if (!secp256k1_xonly_pubkey_parse(ctx, &p, internal_key.data()))
    return fail(Error::validation("taproot tweak failed"));
  Hash32 tweak = tap_tweak_hash(internal_key, merkle_root);
  secp256k1_pubkey q;
  if (!secp256k1_xonly_pubkey_tweak_add(ctx, &q, &p, tweak.data()))
    return fail(Error::validation("taproot tweak failed"));
  secp256k1_xonly_pubkey qx;
  int parity = 0;
  if (!secp256k1_xonly_pubkey_from_pubkey(ctx, &qx, &parity, &q))
    return fail(Error::validation("taproot tweak failed"));
  TaprootOutputKey out;
  secp256k1_xonly_pubkey_serialize(ctx, out.key.data(), &qx);
  // Parity 1 means Q has odd y; control_block puts this bit into its first byte.
  out.odd_y = parity == 1;
  return out;
}

Result<std::array<uint8_t, 32>> taproot_tweak_secret(std::span<const uint8_t, 32> secret,
                                                     const std::optional<Hash32>& merkle_root) {
  TapKeypair kp;
  QV_CHECK(tweaked_keypair(secret, merkle_root, kp));
  std::array<uint8_t, 32> out;
  if (!secp256k1_keypair_sec(crypto::secp_context(), out.data(), &kp.kp))
    return fail(Error::validation("taproot tweak failed"));
  return out;
}

Result<Sig64> sign_taproot_key_path(std::span<const uint8_t, 32> secret,
                                    const std::optional<Hash32>& merkle_root,
                                    std::span<const uint8_t, 32> sighash) {
  const auto* ctx = crypto::secp_context();
  TapKeypair kp;
  QV_CHECK(tweaked_keypair(secret, merkle_root, kp));
  Sig64 sig;
  // No auxiliary randomness: NULL is BIP-340's all-zero input.
  if (!secp256k1_schnorrsig_sign32(ctx, sig.data(), sighash.data(), &kp.kp, nullptr))
    return fail(Error::abort("BIP-340 signing failed"));
  // The signature is checked against the tweaked pair's own x-only key before it is returned. A
  // failure here is an Abort, not a Validation error.
  secp256k1_xonly_pubkey q;
  if (!secp256k1_keypair_xonly_pub(ctx, &q, nullptr, &kp.kp) ||
      !secp256k1_schnorrsig_verify(ctx, sig.data(), sighash.data(), 32, &q))
    return fail(Error::abort("BIP-340 signature failed its own verification"));
  return sig;
}

std::optional<Bytes> TaprootSpendInfo::control_block(std::span<const uint8_t> script,
                                                     uint8_t leaf_version) const {
  // Builds the block for the first leaf whose version and script both match; an identical leaf
  // later in the list is never reached.
  for (const auto& leaf : leaves) {
    if (leaf.leaf_version != leaf_version ||
        !std::equal(leaf.script.begin(), leaf.script.end(), script.begin(), script.end()))
      continue;
    Bytes cb;
    cb.reserve(33 + 32 * leaf.path.size());
    // Example: version 0xc0 with an odd-y output key gives 0xc1, and a three-hash path makes the
    // block 33 + 96 = 129 bytes.
    cb.push_back(static_cast<uint8_t>(leaf_version | (output.odd_y ? 1 : 0)));
    cb.insert(cb.end(), internal_key.begin(), internal_key.end());
    for (const auto& h : leaf.path) cb.insert(cb.end(), h.begin(), h.end());
    return cb;
  }
  return std::nullopt;
}

Status TaprootBuilder::add_leaf(size_t depth, std::span<const uint8_t> script,
                                uint8_t leaf_version) {
  // A leaf shallower than the last pending subtree would leave that subtree without a sibling.
  if (complete_ || depth > kTaprootMaxDepth || (leaf_version & 1) != 0 ||
      (!stack_.empty() && depth < stack_.back().depth))
    return fail(Error::validation("add_leaf"));
  TapLeaf leaf;
  leaf.script.assign(script.begin(), script.end());
  leaf.leaf_version = leaf_version;
  leaf.leaf_hash = tap_leaf_hash(script, leaf_version);
  leaves_.push_back(std::move(leaf));
  // Example with depths 2, 2, 1 for leaves A, B, C. A waits on the stack at depth 2. B merges with
  // A into a depth-1 node, and each gets the other's hash. C then merges with that node into depth
  // 0: A and B get C's hash, and C gets the A–B branch hash.
  Node node{depth, leaves_.back().leaf_hash, {leaves_.size() - 1}};
  // Merge with equal-depth siblings as far up as they go.
  while (!stack_.empty() && stack_.back().depth == node.depth) {
    Node left = std::move(stack_.back());
    stack_.pop_back();
    // Every leaf under each merged side receives the other side's hash, so paths grow from the
    // leaf upward, the order control_block writes them in.
    for (size_t i : left.leaves) leaves_[i].path.push_back(node.hash);
    for (size_t i : node.leaves) leaves_[i].path.push_back(left.hash);
    Node parent{node.depth - 1, tap_branch_hash(left.hash, node.hash), std::move(left.leaves)};
    parent.leaves.insert(parent.leaves.end(), node.leaves.begin(), node.leaves.end());
    node = std::move(parent);
  }
  stack_.push_back(std::move(node));
  // A single depth-0 node on the stack means the root is formed; every later add_leaf is refused.
  if (stack_.size() == 1 && stack_.back().depth == 0) complete_ = true;
  return {};
}

Result<TaprootSpendInfo> TaprootBuilder::finalize(const XOnly& internal_key) const {
  // An empty stack is accepted and yields a key-path-only output without a merkle root; a
  // non-empty stack must form a complete tree.
  if (!stack_.empty() && !complete_) return fail(Error::validation("taproot finalize"));
  TaprootSpendInfo info;
  info.internal_key = internal_key;
  if (complete_) info.merkle_root = stack_.back().hash;
  auto out = taproot_output_key(internal_key, info.merkle_root);
  // The error of taproot_output_key is replaced by this text.
  if (!out) return fail(Error::validation("taproot finalize"));
  info.output = *out;
  info.leaves = leaves_;
  return info;
}

}  // namespace quorvane::tx
