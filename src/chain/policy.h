// Relay standardness rules applied by the simulated chain before a transaction or a
// one-parent-one-child package enters its mempool: standard output scripts, dust limits per
// script kind, ephemeral dust, the version-3 (TRUC) size and topology limits and a minimum relay
// fee of 1 sat/vB. Pure functions over decoded transactions and caller-supplied context; nothing
// here reads chain state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tx/transaction.h"

namespace quorvane::chain::policy {

// Minimum relay fee rate, sat/vB.
inline constexpr uint64_t MIN_RELAY_FEERATE = 1;
// Largest version-3 transaction, and largest version-3 child of an unconfirmed parent, in vB.
inline constexpr uint64_t TRUC_MAX_VSIZE = 10000;
inline constexpr uint64_t TRUC_CHILD_MAX_VSIZE = 1000;

// Dust thresholds in satoshis by script kind.
inline constexpr uint64_t DUST_P2A = 240;
inline constexpr uint64_t DUST_P2WPKH = 294;
inline constexpr uint64_t DUST_P2WSH_P2TR = 330;
inline constexpr uint64_t DUST_OTHER = 546;

// Script kinds told apart by length and bytes. Null data is any non-empty script starting with
// OP_RETURN; everything unrecognised is NonStandard.
enum class ScriptKind : uint8_t {
  PayToAnchor,
  P2WPKH,
  P2WSH,
  P2TR,
  P2SH,
  P2PKH,
  NullData,
  NonStandard,
};

ScriptKind classify_script(std::span<const uint8_t> script);

// Dust threshold of an output with this script: 240 pay-to-anchor, 294 for a 22-byte
// version-0 witness program, 330 for a 34-byte version-0 or version-1 program, 546 for anything
// else (P2PKH, P2SH, other witness versions or lengths, the empty script, and null data).
uint64_t dust_threshold(std::span<const uint8_t> script);

struct DustCheck {
  bool is_dust = false;
  uint64_t threshold = 0;
  bool operator==(const DustCheck&) const = default;
};

// Whether the output's value is strictly below its threshold. Null-data outputs are never dust
// (answered as {false, 546}).
DustCheck output_is_dust(const tx::TxOut& out);

// True for pay-to-anchor, P2PKH, P2SH, P2WPKH, P2WSH, P2TR and null data; false for everything
// else, the empty script included.
bool is_standard_spk(std::span<const uint8_t> script);

// What the caller knows about the transaction an input spends from (one per input, in order).
struct InputContext {
  bool parent_unconfirmed = false;      // the spent output belongs to an unconfirmed transaction
  bool parent_v3 = false;               // that transaction has version 3
  bool parent_has_other_child = false;  // it already has another unconfirmed child not replaced
  bool operator==(const InputContext&) const = default;
};

// How the transaction is being relayed. A single broadcast and a package child are Standalone;
// a package parent is DustSpent when the child spends every dust output of the parent.
enum class RelayMode : uint8_t {
  PackageParentDustUnspent = 0,
  PackageParentDustSpent = 1,
  Standalone = 2,
};

// The first relay rule a transaction breaks. Only the fields of the kind's payload are
// meaningful; display() renders the kind's fixed text with them.
struct PolicyViolation {
  enum class Kind : uint8_t {
    Dust = 0,                // index, value, threshold
    BelowMinRelayFee = 1,    // fee, vsize
    NonStandardScript = 2,   // index
    NonStandardVersion = 3,  // version
    TrucTooLarge = 4,        // vsize
    TrucChildTooLarge = 5,   // vsize
    TrucMix = 6,
    TrucTopology = 7,
    EphemeralDust = 8,  // text
    PackageShape = 9,   // text
  };

  Kind kind = Kind::Dust;
  size_t index = 0;
  uint64_t value = 0;
  uint64_t threshold = 0;
  uint64_t fee = 0;
  uint64_t vsize = 0;
  int32_t version = 0;
  std::string_view text;  // always one of the static texts below

  static constexpr std::string_view kEphemeralDustNotInPackage =
      "0-fee parent with ephemeral dust must be submitted in a package whose child spends the "
      "dust";
  static constexpr std::string_view kMoreThanOneDust = "more than one dust output";
  static constexpr std::string_view kChildDoesNotSpendParent = "child does not spend the parent";

  static PolicyViolation dust(size_t index, uint64_t value, uint64_t threshold);
  static PolicyViolation below_min_relay_fee(uint64_t fee, uint64_t vsize);
  static PolicyViolation non_standard_script(size_t index);
  static PolicyViolation non_standard_version(int32_t version);
  static PolicyViolation truc_too_large(uint64_t vsize);
  static PolicyViolation truc_child_too_large(uint64_t vsize);
  static PolicyViolation truc_mix();
  static PolicyViolation truc_topology();
  static PolicyViolation ephemeral_dust(std::string_view text);
  static PolicyViolation package_shape(std::string_view text);

  // "policy: output 1 is dust (239 < 240 sats)", "policy: TRUC tx too large (10001 vB > 10000)"...
  std::string display() const;

  bool operator==(const PolicyViolation&) const = default;
};

// Checks one transaction against the relay rules, first failure wins:
//  1. version outside 1..=3;
//  2. outputs in order: a non-standard script, or the first dust output (null data skipped);
//  3. a dust output needs fee 0 and a package parent whose child spends it, and no second dust
//     output (ephemeral dust); with a fee it is plain dust;
//  4. version 3: below 1 sat/vB when Standalone, larger than 10000 vB, spending an unconfirmed
//     non-v3 parent or a parent that has another child, more than 1000 vB while spending an
//     unconfirmed parent, two or more unconfirmed ancestors;
//  5. version 1 or 2: below 1 sat/vB in every mode, spending an unconfirmed v3 parent.
// `fee` is inputs minus outputs; `unconfirmed_ancestors` counts distinct mempool ancestors.
std::optional<PolicyViolation> check_tx(const tx::Transaction& tx, uint64_t fee,
                                        std::span<const InputContext> inputs,
                                        size_t unconfirmed_ancestors, RelayMode mode);

// Package shape of one parent and one child: the child must spend at least one parent output
// (else PackageShape). Answers whether every standard, non-null-data dust output of the parent
// is spent by the child.
std::expected<bool, PolicyViolation> check_package_shape(const tx::Transaction& parent,
                                                         const tx::Transaction& child);

// (parent fee + child fee) >= rate * (parent vsize + child vsize); sums and product saturate.
bool package_meets_feerate(const tx::Transaction& parent, uint64_t parent_fee,
                           const tx::Transaction& child, uint64_t child_fee, uint64_t rate_sat_vb);

}  // namespace quorvane::chain::policy
