/*
 * Sorts output scripts by exact length and byte pattern, and every other rule here builds on that
 * sorting. Dust thresholds and dust checks look up the script kind, and check_tx walks the outputs
 * with it before it tests the fee floor and the version-3 size and topology limits in a fixed
 * order, returning only the first failure. The PolicyViolation factories fill just the payload
 * fields of their kind, and display() renders them. check_package_shape and package_meets_feerate
 * judge a parent-child pair, and no state is kept between calls.
 */
#include "chain/policy.h"

#include <set>

#include "saturating.h"

namespace quorvane::chain::policy {

namespace {

// First byte of a null-data script; any non-empty script that starts with it counts as null data,
// whatever its length.
constexpr uint8_t kOpReturn = 0x6a;

// Witness version of a first script byte: 0x00 -> 0, 0x51..0x60 -> 1..16; otherwise none.
std::optional<int> witness_version(uint8_t op) {
  // Only OP_0 and OP_1..OP_16 name a witness version, for example 0x51 gives 1 and 0x60 gives 16.
  if (op == 0x00) return 0;
  if (op >= 0x51 && op <= 0x60) return op - 0x50;
  return std::nullopt;
}

}  // namespace

// Each pattern fixes the length before it indexes, so no test reads past the span. An empty span
// falls through every test to NonStandard. A 34-byte program with version 2..16 matches no later
// pattern and ends as NonStandard.
ScriptKind classify_script(std::span<const uint8_t> s) {
  if (s.size() == 4 && s[0] == 0x51 && s[1] == 0x02 && s[2] == 0x4e && s[3] == 0x73) {
    return ScriptKind::PayToAnchor;
  }
  // 22 bytes means a version byte, a push of 20 and 20 program bytes; only version 0 is accepted
  // at this length.
  if (s.size() == 22 && s[1] == 0x14 && witness_version(s[0]) == 0) return ScriptKind::P2WPKH;
  if (s.size() == 34 && s[1] == 0x20) {
    auto v = witness_version(s[0]);
    if (v == 0) return ScriptKind::P2WSH;
    if (v == 1) return ScriptKind::P2TR;
  }
  if (s.size() == 23 && s[0] == 0xa9 && s[1] == 0x14 && s[22] == 0x87) return ScriptKind::P2SH;
  if (s.size() == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 &&
      s[24] == 0xac) {
    return ScriptKind::P2PKH;
  }
  // Tested after the fixed patterns, so only a script that none of them matched reaches this test.
  if (!s.empty() && s[0] == kOpReturn) return ScriptKind::NullData;
  return ScriptKind::NonStandard;
}

// P2SH, P2PKH, null data and NonStandard all fall to the default of 546.
uint64_t dust_threshold(std::span<const uint8_t> script) {
  switch (classify_script(script)) {
    case ScriptKind::PayToAnchor:
      return DUST_P2A;
    case ScriptKind::P2WPKH:
      return DUST_P2WPKH;
    case ScriptKind::P2WSH:
    case ScriptKind::P2TR:
      return DUST_P2WSH_P2TR;
    default:
      return DUST_OTHER;
  }
}

// The comparison is strict, so a pay-to-anchor output of 239 sats is dust while one of 240 is not.
DustCheck output_is_dust(const tx::TxOut& out) {
  if (classify_script(out.script_pubkey) == ScriptKind::NullData) return {false, DUST_OTHER};
  uint64_t t = dust_threshold(out.script_pubkey);
  return {out.value < t, t};
}

bool is_standard_spk(std::span<const uint8_t> script) {
  return classify_script(script) != ScriptKind::NonStandard;
}

// Each factory sets only its kind's payload and leaves the other fields at their zero defaults,
// which keeps the defaulted operator== meaningful.
PolicyViolation PolicyViolation::dust(size_t index, uint64_t value, uint64_t threshold) {
  PolicyViolation v;
  v.kind = Kind::Dust;
  v.index = index;
  v.value = value;
  v.threshold = threshold;
  return v;
}

PolicyViolation PolicyViolation::below_min_relay_fee(uint64_t fee, uint64_t vsize) {
  PolicyViolation v;
  v.kind = Kind::BelowMinRelayFee;
  v.fee = fee;
  v.vsize = vsize;
  return v;
}

PolicyViolation PolicyViolation::non_standard_script(size_t index) {
  PolicyViolation v;
  v.kind = Kind::NonStandardScript;
  v.index = index;
  return v;
}

PolicyViolation PolicyViolation::non_standard_version(int32_t version) {
  PolicyViolation v;
  v.kind = Kind::NonStandardVersion;
  v.version = version;
  return v;
}

PolicyViolation PolicyViolation::truc_too_large(uint64_t vsize) {
  PolicyViolation v;
  v.kind = Kind::TrucTooLarge;
  v.vsize = vsize;
  return v;
}

PolicyViolation PolicyViolation::truc_child_too_large(uint64_t vsize) {
  PolicyViolation v;
  v.kind = Kind::TrucChildTooLarge;
  v.vsize = vsize;
  return v;
}

PolicyViolation PolicyViolation::truc_mix() {
  PolicyViolation v;
  v.kind = Kind::TrucMix;
  return v;
}

PolicyViolation PolicyViolation::truc_topology() {
  PolicyViolation v;
  v.kind = Kind::TrucTopology;
  return v;
}

PolicyViolation PolicyViolation::ephemeral_dust(std::string_view text) {
  PolicyViolation v;
  v.kind = Kind::EphemeralDust;
  v.text = text;
  return v;
}

PolicyViolation PolicyViolation::package_shape(std::string_view text) {
  PolicyViolation v;
  v.kind = Kind::PackageShape;
  v.text = text;
  return v;
}

std::string PolicyViolation::display() const {
  using std::to_string;
  // The return after the switch is reached only for a kind value outside the enum.
  switch (kind) {
    case Kind::Dust:
      return "policy: output " + to_string(index) + " is dust (" + to_string(value) + " < " +
             to_string(threshold) + " sats)";
    case Kind::BelowMinRelayFee:
      return "policy: fee " + to_string(fee) + " below min relay for " + to_string(vsize) + " vB";
    case Kind::NonStandardScript:
      return "policy: output " + to_string(index) + " has a non-standard scriptPubKey";
    case Kind::NonStandardVersion:
      return "policy: non-standard tx version " + to_string(version);
    case Kind::TrucTooLarge:
      return "policy: TRUC tx too large (" + to_string(vsize) + " vB > 10000)";
    case Kind::TrucChildTooLarge:
      return "policy: TRUC child too large (" + to_string(vsize) + " vB > 1000)";
    case Kind::TrucMix:
      return "policy: v3/non-v3 unconfirmed spend mix";
    case Kind::TrucTopology:
      return "policy: TRUC 1-parent-1-child topology violated";
    case Kind::EphemeralDust:
      return "policy: ephemeral dust: " + std::string(text);
    case Kind::PackageShape:
      return "policy: package: " + std::string(text);
  }
  return "policy: unknown violation";
}

std::optional<PolicyViolation> check_tx(const tx::Transaction& tx, uint64_t fee,
                                        std::span<const InputContext> inputs,
                                        size_t unconfirmed_ancestors, RelayMode mode) {
  // The version field is read as the signed number the network treats it as.
  const auto version = static_cast<int32_t>(tx.version);
  // A version field of 0xFFFFFFFF reads as -1 and fails here, as does 0.
  if (version < 1 || version > 3) return PolicyViolation::non_standard_version(version);

  // Standard scripts, up to and including the first dust output.
  const auto& outs = tx.outputs;
  // The loop stops at the first dust output. Outputs after it are checked only by the
  // ephemeral-dust loop below; with no dust, this loop has already checked every output.
  std::optional<size_t> dust_index;
  size_t i = 0;
  for (; i < outs.size(); ++i) {
    const auto kind = classify_script(outs[i].script_pubkey);
    if (kind == ScriptKind::NonStandard) return PolicyViolation::non_standard_script(i);
    if (kind == ScriptKind::NullData) continue;
    if (output_is_dust(outs[i]).is_dust) {
      dust_index = i;
      break;
    }
  }

  if (dust_index) {
    const auto& d = outs[*dust_index];
    // Dust is allowed only in a zero-fee transaction; any fee turns it into plain dust, with the
    // threshold looked up again for the report.
    if (fee != 0) {
      return PolicyViolation::dust(*dust_index, d.value, dust_threshold(d.script_pubkey));
    }
    // At fee 0, both Standalone and PackageParentDustUnspent are refused; only a parent whose
    // child spends the dust may carry it.
    if (mode != RelayMode::PackageParentDustSpent) {
      return PolicyViolation::ephemeral_dust(PolicyViolation::kEphemeralDustNotInPackage);
    }
    // Ephemeral dust: exactly one dust output, and the rest must still be standard.
    for (size_t j = *dust_index + 1; j < outs.size(); ++j) {
      const auto kind = classify_script(outs[j].script_pubkey);
      if (kind == ScriptKind::NonStandard) return PolicyViolation::non_standard_script(j);
      if (kind == ScriptKind::NullData) continue;
      // A second dust output fails even at fee 0 in the right mode.
      if (output_is_dust(outs[j]).is_dust) {
        return PolicyViolation::ephemeral_dust(PolicyViolation::kMoreThanOneDust);
      }
    }
  }

  const uint64_t vsize = tx.vsize();
  // At 1 sat/vB the floor equals the vsize, so a 150 vB transaction needs at least 150 sats.
  const uint64_t min_fee = vsize * MIN_RELAY_FEERATE;
  if (version == 3) {
    // A package parent may pay less than the floor: its child pays for both.
    if (fee < min_fee && mode == RelayMode::Standalone) {
      return PolicyViolation::below_min_relay_fee(fee, vsize);
    }
    // 10001 vB fails here before any input is looked at.
    if (vsize > TRUC_MAX_VSIZE) return PolicyViolation::truc_too_large(vsize);
    // For a small transaction, the first input with an unconfirmed parent that is non-v3 or
    // already has another child decides the result; inputs are checked in order.
    if (vsize <= TRUC_CHILD_MAX_VSIZE) {
      for (const auto& in : inputs) {
        if (!in.parent_unconfirmed) continue;
        if (!in.parent_v3) return PolicyViolation::truc_mix();
        if (in.parent_has_other_child) return PolicyViolation::truc_topology();
      }
    } else {
      // For a large one, the first input with an unconfirmed parent always returns: mix, topology,
      // or else child too large. For example, 1200 vB spending an unconfirmed v3 parent with no
      // other child gives TrucChildTooLarge(1200). Inputs that spend only confirmed outputs pass.
      for (const auto& in : inputs) {
        if (!in.parent_unconfirmed) continue;
        if (!in.parent_v3) return PolicyViolation::truc_mix();
        if (in.parent_has_other_child) return PolicyViolation::truc_topology();
        return PolicyViolation::truc_child_too_large(vsize);
      }
    }
    // Applied even when every input passed the checks above.
    if (unconfirmed_ancestors >= 2) return PolicyViolation::truc_topology();
    return std::nullopt;
  }

  // Versions 1 and 2 pay the floor in every mode, so a package parent of these versions cannot
  // lean on its child.
  if (fee < min_fee) return PolicyViolation::below_min_relay_fee(fee, vsize);
  for (const auto& in : inputs) {
    // Any input from an unconfirmed v3 parent is refused.
    if (in.parent_unconfirmed && in.parent_v3) return PolicyViolation::truc_mix();
  }
  return std::nullopt;
}

std::expected<bool, PolicyViolation> check_package_shape(const tx::Transaction& parent,
                                                         const tx::Transaction& child) {
  const tx::Txid parent_id = parent.txid();
  // A set, so two child inputs naming the same parent output count once.
  std::set<uint32_t> spent;
  for (const auto& in : child.inputs) {
    if (in.prevout.txid == parent_id) spent.insert(in.prevout.vout);
  }
  if (spent.empty()) {
    return std::unexpected(
        PolicyViolation::package_shape(PolicyViolation::kChildDoesNotSpendParent));
  }
  for (size_t i = 0; i < parent.outputs.size(); ++i) {
    const auto& out = parent.outputs[i];
    const auto kind = classify_script(out.script_pubkey);
    // Non-standard and null-data outputs are never counted as unspent dust.
    if (kind == ScriptKind::NonStandard || kind == ScriptKind::NullData) continue;
    // Unspent dust gives false rather than an error; a parent without dust gives true.
    if (output_is_dust(out).is_dust && !spent.contains(static_cast<uint32_t>(i))) return false;
  }
  return true;
}

bool package_meets_feerate(const tx::Transaction& parent, uint64_t parent_fee,
                           const tx::Transaction& child, uint64_t child_fee, uint64_t rate_sat_vb) {
  const uint64_t fees = sat_add(parent_fee, child_fee);
  const uint64_t size = sat_add(parent.vsize(), child.vsize());
  // For example, a parent paying 0 sats at 150 vB and a child paying 450 at 150 vB meet 1 sat/vB
  // (450 ≥ 300) but not 2 (450 < 600).
  return fees >= sat_mul(rate_sat_vb, size);
}

}  // namespace quorvane::chain::policy
