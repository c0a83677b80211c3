// Taproot (BIP-341) construction: leaf, branch and tweak hashes, output keys, key-path signing
// with a tweaked key pair, and script trees with their control blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "tx/schnorr.h"
#include "tx/script.h"

namespace quorvane::tx {

inline constexpr uint8_t kTapscriptLeafVersion = 0xc0;
// Deepest leaf BIP-341 allows (control blocks carry at most 128 path hashes).
inline constexpr size_t kTaprootMaxDepth = 128;

// TapLeaf hash: tagged "TapLeaf" over leaf version || CompactSize(script length) || script.
Hash32 tap_leaf_hash(std::span<const uint8_t> script, uint8_t leaf_version = kTapscriptLeafVersion);
// TapBranch hash of two children, the smaller first.
Hash32 tap_branch_hash(const Hash32& a, const Hash32& b);
// TapTweak hash: over the internal key alone when there is no script tree (empty merkle root),
// else over internal key || merkle root.
Hash32 tap_tweak_hash(const XOnly& internal_key, const std::optional<Hash32>& merkle_root);

struct TaprootOutputKey {
  XOnly key;
  bool odd_y = false;  // parity of the full point, bit 0 of a control block's first byte
  bool operator==(const TaprootOutputKey&) const = default;
};

// The output key Q = P + t·G for internal key P and t = tap_tweak_hash. Refuses an internal key
// that is no x-only key, or a tweak that lands outside the group: Error::Validation
// "taproot tweak failed".
Result<TaprootOutputKey> taproot_output_key(const XOnly& internal_key,
                                            const std::optional<Hash32>& merkle_root);

// The tweaked secret key of BIP-341 (negated where the internal point has odd y, then plus t).
// Mainly for tools and checks; signing goes through sign_taproot_key_path.
Result<std::array<uint8_t, 32>> taproot_tweak_secret(std::span<const uint8_t, 32> secret,
                                                     const std::optional<Hash32>& merkle_root);

// BIP-340 signature of a 32-byte signature hash by the secret key tweaked for the given merkle
// root (none = key-path-only output), without auxiliary randomness: a key and a hash always give
// the same signature. Refuses an invalid secret with Error::Validation "invalid secret key". The
// tweaked key pair is wiped before returning.
Result<Sig64> sign_taproot_key_path(std::span<const uint8_t, 32> secret,
                                    const std::optional<Hash32>& merkle_root,
                                    std::span<const uint8_t, 32> sighash);

// One leaf of a finalized tree with its merkle path (sibling hashes from the leaf upward).
struct TapLeaf {
  Bytes script;
  uint8_t leaf_version = kTapscriptLeafVersion;
  Hash32 leaf_hash{};
  std::vector<Hash32> path;
};

// What spending a Taproot output needs: keys, merkle root and the leaves.
struct TaprootSpendInfo {
  XOnly internal_key{};
  std::optional<Hash32> merkle_root;  // none for a key-path-only output
  TaprootOutputKey output;
  std::vector<TapLeaf> leaves;  // in the order they were added

  // The control block of a leaf: (leaf version | parity of Q) || internal key || path. Nothing
  // when the tree holds no such (script, version) pair.
  std::optional<Bytes> control_block(std::span<const uint8_t> script,
                                     uint8_t leaf_version = kTapscriptLeafVersion) const;
};

// Builds a script tree from leaves given depth-first, left to right, each with its depth (the
// form Bitcoin Core's TaprootBuilder takes). A tree of one leaf has that leaf at depth 0.
class TaprootBuilder {
 public:
  // Adds a leaf. Refuses a depth beyond 128, a leaf version that is odd, a leaf after the tree is
  // complete, or a depth the tree's shape cannot take: Error::Validation "add_leaf".
  Status add_leaf(size_t depth, std::span<const uint8_t> script,
                  uint8_t leaf_version = kTapscriptLeafVersion);
  // Finalizes with the internal key. A builder without leaves gives a key-path-only output; an
  // incomplete tree or an invalid key is Error::Validation "taproot finalize".
  Result<TaprootSpendInfo> finalize(const XOnly& internal_key) const;

 private:
  struct Node {
    size_t depth;
    Hash32 hash;
    std::vector<size_t> leaves;  // indexes into leaves_
  };
  std::vector<TapLeaf> leaves_;
  std::vector<Node> stack_;
  bool complete_ = false;
};

}  // namespace quorvane::tx
