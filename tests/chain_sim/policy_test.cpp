/*
 * Tests the relay-policy checks in chain::policy, mostly through tables of named cases: dust
 * thresholds per script kind, check_tx's version, output, fee and TRUC rules, the text each
 * PolicyViolation displays, and the package shape and package feerate helpers. check_tx takes the
 * transaction, its fee, one InputContext per input, a count of unconfirmed ancestors and a
 * RelayMode, and returns at most one violation. Several cases break more than one rule on purpose,
 * so the tests also pin which rule is reported first. SCOPED_TRACE carries each row's name or
 * value, so a failing expectation names its case.
 */
#include "chain/policy.h"

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "support/vsize_pad.h"

namespace quorvane::chain_sim_test {
namespace {

using chain::policy::check_package_shape;
using chain::policy::check_tx;
using chain::policy::dust_threshold;
using chain::policy::InputContext;
using chain::policy::is_standard_spk;
using chain::policy::output_is_dust;
using chain::policy::package_meets_feerate;
using chain::policy::PolicyViolation;
using chain::policy::RelayMode;
using V = PolicyViolation;

// Per-input contexts for check_tx. In the TRUC cases the first flag marks an unconfirmed parent,
// the second a v3 parent, and the third a parent that already has another child: kUnconfV2 gives
// truc_mix for a v3 spender, and kUnconfV3OtherChild gives truc_topology.
constexpr InputContext kConfirmed{false, false, false};
constexpr InputContext kUnconfV3{true, true, false};
constexpr InputContext kUnconfV2{true, false, false};
constexpr InputContext kUnconfV3OtherChild{true, true, true};

// Builds a transaction of the given version with the single input op(1), so each of these tests
// needs exactly one context, as in {&kConfirmed, 1}.
Transaction one_in(uint32_t version, std::vector<TxOut> outs) {
  return make_tx(version, {in(op(1))}, std::move(outs));
}

// The TRUC limits sit exactly at 1000 and 10000 vB, so the padded size must match; the EXPECTs
// report a pad that cannot reach the size without stopping the test.
Transaction padded(uint32_t version, uint64_t vsize) {
  auto t = testing::pad_to_vsize(one_in(version, {out(1000)}), vsize);
  EXPECT_TRUE(t.has_value()) << "cannot pad to " << vsize;
  EXPECT_EQ(t->vsize(), vsize);
  return *t;
}

// Each row gives a value, whether it is dust, the threshold used and whether the script is
// standard. Rows come in pairs one sat apart, e.g. p2wpkh at 293 is dust and at 294 is not,
// because dust means value < threshold. Scripts that are not standard fall back to 546, and null
// data is never dust, even at value 0 or 1000 bytes long.
TEST(PolicyDust, ThresholdsPerScriptKind) {
  struct Case {
    const char* name;
    Bytes spk;
    uint64_t value;
    bool dust;
    uint64_t threshold;
    bool standard;
  };
  const Case cases[] = {
      {"p2wpkh 293", p2wpkh(), 293, true, 294, true},
      {"p2wpkh 294", p2wpkh(), 294, false, 294, true},
      {"p2tr 329", p2tr(), 329, true, 330, true},
      {"p2tr 330", p2tr(), 330, false, 330, true},
      {"p2wsh 329", p2wsh(), 329, true, 330, true},
      {"p2wsh 330", p2wsh(), 330, false, 330, true},
      {"p2a 239", p2a(), 239, true, 240, true},
      {"p2a 240", p2a(), 240, false, 240, true},
      {"p2a 0", p2a(), 0, true, 240, true},
      {"p2pkh 545", p2pkh(), 545, true, 546, true},
      {"p2pkh 546", p2pkh(), 546, false, 546, true},
      {"p2sh 545 (not 540)", p2sh(), 545, true, 546, true},
      {"p2sh 546", p2sh(), 546, false, 546, true},
      {"witness v2 34 bytes", witness_program(0x52, 32), 545, true, 546, false},
      {"witness v1 22 bytes", witness_program(0x51, 20), 330, true, 546, false},
      {"witness v0 33 bytes", witness_program(0x00, 31), 330, true, 546, false},
      {"34 bytes, no witness opcode", witness_program(0x01, 32), 545, true, 546, false},
      {"empty script", {}, 545, true, 546, false},
      {"bare OP_TRUE", {0x51}, 1000, false, 546, false},
      {"null data, value 0", null_data(40), 0, false, 546, true},
      {"null data, 1000 bytes", null_data(1000), 0, false, 546, true},
      {"bare OP_RETURN", {0x6a}, 0, false, 546, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // output_is_dust returns the verdict together with the threshold it used, so both are compared
    // as one DustCheck.
    EXPECT_EQ(output_is_dust(out(c.value, c.spk)), (chain::policy::DustCheck{c.dust, c.threshold}));
    EXPECT_EQ(dust_threshold(c.spk), c.threshold);
    EXPECT_EQ(is_standard_spk(c.spk), c.standard);
  }
}

// Versions 1 to 3 pass. Any other version is reported as a signed 32-bit number: 0xFFFFFFFF shows
// as -1 and 0x80000000 as INT32_MIN.
TEST(PolicyCheckTx, VersionLimits) {
  struct Case {
    uint32_t version;
    std::optional<V> expect;
  };
  const Case cases[] = {
      {0, V::non_standard_version(0)},
      {1, std::nullopt},
      {2, std::nullopt},
      {3, std::nullopt},
      {4, V::non_standard_version(4)},
      {0xFFFFFFFF, V::non_standard_version(-1)},
      {0x80000000, V::non_standard_version(INT32_MIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The version is checked before anything else, even a non-standard output.
    const Transaction t = one_in(c.version, {out(1000)});
    // The fee equals the vsize, which is the minimum relay fee, so only the version can fail here.
    EXPECT_EQ(check_tx(t, t.vsize(), {&kConfirmed, 1}, 0, RelayMode::Standalone), c.expect);
  }
  EXPECT_EQ(V::non_standard_version(-1).display(), "policy: non-standard tx version -1");
  // Version 4 with an empty-script output, a fee of 1000 and no input contexts at all still
  // reports only the version.
  const Transaction bad = one_in(4, {out(1000, {})});
  EXPECT_EQ(check_tx(bad, 1000, {}, 0, RelayMode::Standalone), V::non_standard_version(4));
}

// FeeKind picks the fee once the transaction is built: 0, 1 sat, or exactly the vsize. Zero-fee
// dust passes only as a package parent whose child spends it; dust with any fee, even 1 sat inside
// a package, is plain dust. A non-standard output is reported before dust in package mode, but
// standalone the scan stops at the first zero-fee dust output. A zero-fee v2 parent fails the fee
// rule instead, since only v3 parents may pay less.
TEST(PolicyCheckTx, OutputsDustAndEphemeralDust) {
  enum FeeKind { Zero, One, Vsize };
  struct Case {
    const char* name;
    uint32_t version;
    std::vector<TxOut> outs;
    FeeKind fee;
    RelayMode mode;
    std::optional<V> expect;  // BelowMinRelayFee gets the fee and vsize filled in
  };
  const Bytes nonstd = witness_program(0x52, 32);
  const std::vector<Case> cases = {
      {"standard outputs", 3, {out(1000), out(240, p2a())}, Vsize, RelayMode::Standalone, {}},
      {"zero-value null data of any length",
       3,
       {out(1000), out(0, null_data(80)), out(0, null_data(300))},
       Vsize,
       RelayMode::Standalone,
       {}},
      {"non-standard output",
       3,
       {out(1000), out(1000, nonstd)},
       Vsize,
       RelayMode::Standalone,
       V::non_standard_script(1)},
      {"non-standard before dust",
       3,
       {out(1000, nonstd), out(0, p2a())},
       Zero,
       RelayMode::PackageParentDustSpent,
       V::non_standard_script(0)},
      {"dust with a fee",
       3,
       {out(1000), out(239, p2a())},
       Vsize,
       RelayMode::Standalone,
       V::dust(1, 239, 240)},
      {"dust with a 1-sat fee inside a package",
       3,
       {out(1000), out(0, p2a())},
       One,
       RelayMode::PackageParentDustSpent,
       V::dust(1, 0, 240)},
      {"dust on v2 with a fee",
       2,
       {out(293, p2wpkh())},
       Vsize,
       RelayMode::Standalone,
       V::dust(0, 293, 294)},
      {"zero-fee dust alone",
       3,
       {out(1000), out(0, p2a())},
       Zero,
       RelayMode::Standalone,
       V::ephemeral_dust(V::kEphemeralDustNotInPackage)},
      {"zero-fee dust, child leaves it unspent",
       3,
       {out(1000), out(0, p2a())},
       Zero,
       RelayMode::PackageParentDustUnspent,
       V::ephemeral_dust(V::kEphemeralDustNotInPackage)},
      {"zero-fee dust spent by the child",
       3,
       {out(1000), out(0, p2a())},
       Zero,
       RelayMode::PackageParentDustSpent,
       {}},
      {"two dust outputs",
       3,
       {out(0, p2a()), out(1000), out(100)},
       Zero,
       RelayMode::PackageParentDustSpent,
       V::ephemeral_dust(V::kMoreThanOneDust)},
      {"null data does not count as second dust",
       3,
       {out(0, p2a()), out(0, null_data(10))},
       Zero,
       RelayMode::PackageParentDustSpent,
       {}},
      {"non-standard after ephemeral dust",
       3,
       {out(0, p2a()), out(1000, nonstd)},
       Zero,
       RelayMode::PackageParentDustSpent,
       V::non_standard_script(1)},
      {"scan stops at the first dust when alone",
       3,
       {out(0, p2a()), out(1000, nonstd)},
       Zero,
       RelayMode::Standalone,
       V::ephemeral_dust(V::kEphemeralDustNotInPackage)},
      {"zero-fee v3 package parent without dust",
       3,
       {out(1000)},
       Zero,
       RelayMode::PackageParentDustUnspent,
       {}},
      {"zero-fee v2 parent with ephemeral dust",
       2,
       {out(1000), out(0, p2a())},
       Zero,
       RelayMode::PackageParentDustSpent,
       V::below_min_relay_fee(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transaction t = one_in(c.version, c.outs);
    // Vsize is read after building the transaction, so that fee exactly meets the minimum.
    const uint64_t fee = c.fee == Zero ? 0 : c.fee == One ? 1 : t.vsize();
    auto expect = c.expect;
    // The expected BelowMinRelayFee is rebuilt from the real fee and vsize, which are only known
    // once the transaction exists.
    if (expect && expect->kind == V::Kind::BelowMinRelayFee) {
      expect = V::below_min_relay_fee(fee, t.vsize());
    }
    EXPECT_EQ(check_tx(t, fee, {&kConfirmed, 1}, 0, c.mode), expect);
  }
}

// The minimum is 1 sat per vB: a fee equal to the vsize passes and one sat less fails with both
// numbers in the violation. A zero fee as a package parent passes only on version 3.
TEST(PolicyCheckTx, FeeEqualToVsizeIsTheMinimum) {
  for (uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    const Transaction t = one_in(version, {out(5000)});
    const uint64_t vs = t.vsize();
    EXPECT_EQ(check_tx(t, vs, {&kConfirmed, 1}, 0, RelayMode::Standalone), std::nullopt);
    EXPECT_EQ(check_tx(t, vs - 1, {&kConfirmed, 1}, 0, RelayMode::Standalone),
              V::below_min_relay_fee(vs - 1, vs));
    // Only a v3 package parent may pay less.
    const auto as_parent = check_tx(t, 0, {&kConfirmed, 1}, 0, RelayMode::PackageParentDustUnspent);
    if (version == 3) {
      EXPECT_EQ(as_parent, std::nullopt);
    } else {
      EXPECT_EQ(as_parent, V::below_min_relay_fee(0, vs));
    }
  }
}

// A v3 transaction may be at most 10000 vB, and with an unconfirmed v3 parent at most 1000 vB. The
// rows fix the order: the 10000 vB limit comes before the parent checks, and a mixed-version
// parent or a broken 1-parent-1-child shape is reported before the child size. v2 is bound by none
// of this: 20000 vB and 5 unconfirmed ancestors both pass.
TEST(PolicyCheckTx, TrucSizeAndTopology) {
  struct Case {
    const char* name;
    uint32_t version;
    uint64_t vsize;
    std::vector<InputContext> ctx;
    size_t ancestors;
    std::optional<V> expect;
  };
  const std::vector<Case> cases = {
      {"v3 of 10000 vB", 3, 10000, {kConfirmed}, 0, {}},
      {"v3 of 10001 vB", 3, 10001, {kConfirmed}, 0, V::truc_too_large(10001)},
      {"10001 vB with a v3 parent: size rule first",
       3,
       10001,
       {kUnconfV3},
       1,
       V::truc_too_large(10001)},
      {"child of 1000 vB", 3, 1000, {kUnconfV3}, 1, {}},
      {"child of 1001 vB", 3, 1001, {kUnconfV3}, 1, V::truc_child_too_large(1001)},
      {"1001 vB, first unconfirmed parent decides",
       3,
       1001,
       {kConfirmed, kUnconfV3},
       1,
       V::truc_child_too_large(1001)},
      {"1001 vB, non-v3 parent", 3, 1001, {kUnconfV2}, 1, V::truc_mix()},
      {"1001 vB, parent has another child", 3, 1001, {kUnconfV3OtherChild}, 1, V::truc_topology()},
      {"5000 vB without unconfirmed parents", 3, 5000, {kConfirmed, kConfirmed}, 0, {}},
      {"v3 spending unconfirmed v2", 3, 300, {kUnconfV2}, 1, V::truc_mix()},
      {"v3 spending v3 then v2", 3, 300, {kUnconfV3, kUnconfV2}, 1, V::truc_mix()},
      {"v3 parent already has a child", 3, 300, {kUnconfV3OtherChild}, 1, V::truc_topology()},
      {"two unconfirmed ancestors", 3, 300, {kUnconfV3}, 2, V::truc_topology()},
      {"v2 spending unconfirmed v3", 2, 300, {kUnconfV3}, 1, V::truc_mix()},
      {"v2 spending unconfirmed v2", 2, 300, {kUnconfV2}, 5, {}},
      {"v2 of 20000 vB", 2, 20000, {kConfirmed}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transaction t = padded(c.version, c.vsize);
    // The fee equals the vsize, so the fee rule never decides a TRUC row.
    EXPECT_EQ(check_tx(t, c.vsize, c.ctx, c.ancestors, RelayMode::Standalone), c.expect);
  }
}

// Every text starts with "policy: ", and numeric violations embed their numbers, e.g. dust(1, 239,
// 240) shows as "239 < 240 sats".
TEST(PolicyViolationText, DisplayTexts) {
  const std::pair<V, const char*> cases[] = {
      {V::dust(1, 239, 240), "policy: output 1 is dust (239 < 240 sats)"},
      {V::below_min_relay_fee(110, 111), "policy: fee 110 below min relay for 111 vB"},
      {V::non_standard_script(0), "policy: output 0 has a non-standard scriptPubKey"},
      {V::non_standard_version(4), "policy: non-standard tx version 4"},
      {V::truc_too_large(10001), "policy: TRUC tx too large (10001 vB > 10000)"},
      {V::truc_child_too_large(1001), "policy: TRUC child too large (1001 vB > 1000)"},
      {V::truc_mix(), "policy: v3/non-v3 unconfirmed spend mix"},
      {V::truc_topology(), "policy: TRUC 1-parent-1-child topology violated"},
      {V::ephemeral_dust(V::kEphemeralDustNotInPackage),
       "policy: ephemeral dust: 0-fee parent with ephemeral dust must be submitted in a package "
       "whose child spends the dust"},
      {V::ephemeral_dust(V::kMoreThanOneDust), "policy: ephemeral dust: more than one dust output"},
      {V::package_shape(V::kChildDoesNotSpendParent),
       "policy: package: child does not spend the parent"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(v.display(), text);
}

// check_package_shape yields an error when the child spends no output of the parent, and otherwise
// whether every dust output of the parent is spent. In this parent only output 1 counts: output 0
// holds 1000, output 2 is null data and output 3 is non-standard. So spending {1} or {0, 1} gives
// true and {0} gives false.
TEST(PolicyPackage, ShapeAnswersWhetherEveryDustOutputIsSpent) {
  const Transaction parent = one_in(
      3, {out(1000), out(0, p2a()), out(0, null_data(4)), out(0, witness_program(0x52, 32))});
  const Txid pid = parent.txid();
  // Spends the listed outputs of the parent plus the unrelated input op(9), so the empty list
  // still gives a valid transaction that spends nothing from the parent.
  auto child_spending = [&](std::vector<uint32_t> vouts) {
    std::vector<TxIn> ins;
    for (uint32_t v : vouts) ins.push_back(in(OutPoint{pid, v}));
    ins.push_back(in(op(9)));
    return make_tx(3, ins, {out(2000)});
  };

  auto none = check_package_shape(parent, child_spending({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), V::package_shape(V::kChildDoesNotSpendParent));
  EXPECT_EQ(none.error().display(), "policy: package: child does not spend the parent");

  // Null-data and non-standard outputs never count as unspent dust.
  EXPECT_EQ(check_package_shape(parent, child_spending({1})), true);
  EXPECT_EQ(check_package_shape(parent, child_spending({0, 1})), true);
  EXPECT_EQ(check_package_shape(parent, child_spending({0})), false);

  // A p2a output of 240 sits at its threshold and is not dust, so a child spending any output of
  // this parent makes the shape true.
  const Transaction no_dust = one_in(3, {out(1000), out(240, p2a())});
  const Transaction child = make_tx(3, {in(OutPoint{no_dust.txid(), 1})}, {out(100)});
  EXPECT_EQ(check_package_shape(no_dust, child), true);
}

// The arguments are parent, parent fee, child, child fee and feerate. The numbers show the package
// passes when the fees sum to at least feerate times the combined vsize: 10 + (2*size - 10) meets
// 2*size, and one sat less fails.
TEST(PolicyPackage, FeerateBoundaryAndSaturation) {
  const Transaction parent = one_in(3, {out(1000), out(0, p2a())});
  const Transaction child = make_tx(3, {in(OutPoint{parent.txid(), 1})}, {out(100)});
  const uint64_t size = parent.vsize() + child.vsize();
  EXPECT_TRUE(package_meets_feerate(parent, 0, child, size, 1));
  EXPECT_FALSE(package_meets_feerate(parent, 0, child, size - 1, 1));
  EXPECT_TRUE(package_meets_feerate(parent, 10, child, 2 * size - 10, 2));
  EXPECT_FALSE(package_meets_feerate(parent, 10, child, 2 * size - 11, 2));
  // Sums and the product saturate instead of wrapping around.
  EXPECT_TRUE(package_meets_feerate(parent, UINT64_MAX, child, 5, UINT64_MAX));
  // UINT64_MAX - 1 plus 0 stays below the product, which saturates at UINT64_MAX.
  EXPECT_FALSE(package_meets_feerate(parent, UINT64_MAX - 1, child, 0, UINT64_MAX));
}

}  // namespace
}  // namespace quorvane::chain_sim_test
