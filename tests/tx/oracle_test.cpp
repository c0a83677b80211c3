// Cross-check with an independent implementation (@scure/btc-signer, tests/oracle/tx_oracle.mjs):
// for a table of escrows and the transactions built around them, the oracle must compute the
// same txid, wtxid, weight, vsize and BIP-341 signature hash, accept every signature under the
// key the spending rules require, and read our addresses back as the same scripts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settlement/refund.h"
#include "support/test_env.h"
#include "tx/address.h"
#include "tx/sighash.h"
#include "tx_fixture.h"

namespace quorvane::tx::oracle_test {
namespace {

using namespace testfix;
using nlohmann::json;

// Every escrow in the table holds 100000 sat and every anchor 240 sat, so the cases differ in CSV,
// coin values, outpoints and keys.
constexpr uint64_t kEscrowValue = 100000;
constexpr uint64_t kAnchor = 240;

// Reads the output key from a P2TR script by skipping its two leading bytes.
XOnly key_of(const Bytes& p2tr) {
  XOnly k;
  std::copy(p2tr.begin() + 2, p2tr.end(), k.begin());
  return k;
}

// One transaction to check, with what we computed for it.
struct Built {
  std::string name;
  Bytes bytes;
  std::vector<TxOut> prevouts;
  // Index of the input whose signature the oracle checks.
  size_t input;
  // Set only for script-path spends, where it holds the refund leaf script. When empty it is sent
  // as null.
  std::optional<Bytes> leaf;
  // The key the signature must verify under: the tweaked output key for key-path spends, or the
  // refund key for the leaf.
  XOnly sig_key;
  // Our signature hash, which the oracle's own must equal.
  Hash32 sighash;
};

// Amounts go out as decimal strings, so 64-bit values beyond JavaScript's safe integer range
// arrive intact.
json to_json(const Built& b) {
  json prev = json::array();
  for (const auto& p : b.prevouts)
    prev.push_back({{"script", h(p.script_pubkey)}, {"amount", std::to_string(p.value)}});
  return {{"tx", h(b.bytes)},
          {"prevouts", prev},
          {"input", b.input},
          {"leaf", b.leaf ? json(h(*b.leaf)) : json(nullptr)},
          {"sigKey", h(b.sig_key)}};
}

// Recomputes the key-path hash from the signed bytes. The setup case needs this because
// build_setup returns no hash.
Hash32 sighash_of(const Bytes& signed_bytes, size_t input, const std::vector<TxOut>& prevouts) {
  auto tx = *Transaction::decode(signed_bytes);
  return *key_spend_sighash(tx, input, prevouts);
}

TEST(Oracle, EscrowsAndSwapTransactionsAgreeWithBtcSigner) {
  // The test is skipped, not failed, when the oracle's dependencies are not installed.
  if (!testing::oracle_dir()) GTEST_SKIP() << "tests/oracle/node_modules absent (run npm ci there)";

  std::vector<Escrow> escrows;
  std::vector<Built> built;
  json addresses = json::array();
  std::vector<Bytes> address_scripts;

  uint8_t tag = 0x60;
  // These CSV values cover the encoding boundaries checked in the escrow tests and the 16-bit
  // maximum.
  for (uint32_t csv : {1u, 16u, 17u, 144u, 65535u}) {
    Escrow e = escrow(csv);
    escrows.push_back(e);
    const std::string name = "csv " + std::to_string(csv);

    // Setup: the pre-encumbrance coin into the escrow.
    const OutPoint coin = outpoint(tag++, csv % 7);
    // The coin covers the escrow and the anchor plus a fee of 700 + csv, for example 844 sat for
    // csv 144.
    const uint64_t coin_value = kEscrowValue + kAnchor + 700 + csv;
    auto setup =
        build_setup(coin, coin_value, kEscrowValue, kAnchor, e.script_pubkey, secret(kWalletTag));
    ASSERT_TRUE(setup) << setup.error();
    std::vector<TxOut> setup_prev = {{coin_value, wallet_spk(kWalletTag)}};
    built.push_back({name + " setup", setup->bytes, setup_prev, 0, std::nullopt,
                     key_of(wallet_spk(kWalletTag)), sighash_of(setup->bytes, 0, setup_prev)});
    const OutPoint escrow_op = setup->escrow_outpoint();
    std::vector<TxOut> escrow_prev = {{kEscrowValue, e.script_pubkey}};

    // Refund: the script-path spend after the CSV, the escrow's only exit when a swap stalls.
    auto refund = build_refund(e, escrow_op, kEscrowValue, wallet_spk(kDestTag), 99000, kAnchor);
    ASSERT_TRUE(refund);
    auto refund_sig = sign_schnorr_single(secret(kRefundTag), refund->sighash);
    ASSERT_TRUE(refund_sig);
    auto refund_bytes = finalize_refund(refund->tx, e, *refund_sig);
    ASSERT_TRUE(refund_bytes);
    // Arming through the settlement layer must produce exactly the bytes finalize_refund made, so
    // both paths sign identically.
    auto armed = settlement::refund::PreArmedRefund::arm(
        e, escrow_op, kEscrowValue, secret(kRefundTag), wallet_spk(kDestTag), 99000, kAnchor, 100);
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->signed_tx(), *refund_bytes);
    built.push_back({name + " refund", *refund_bytes, escrow_prev, 0, e.refund_leaf,
                     pub(kRefundTag), refund->sighash});

    // Completion: the 2-of-2 key path (the test knows the aggregate secret).
    auto comp = build_completion(e, escrow_op, kEscrowValue, wallet_spk(kDestTag), 99000, kAnchor);
    ASSERT_TRUE(comp);
    // The test knows the aggregate secret, so it tweaks that secret with the merkle root and signs
    // alone instead of running a MuSig2 session.
    auto tweaked = *taproot_tweak_secret(secret(kAggTag), e.merkle_root);
    auto comp_sig = bip340_sign(tweaked, comp->sighash);
    ASSERT_TRUE(comp_sig);
    built.push_back({name + " completion", *finalize_key_spend(comp->tx, *comp_sig), escrow_prev, 0,
                     std::nullopt, e.output_key, comp->sighash});

    // CPFP bump of the refund through its anchor, paid from a reserve coin.
    const uint64_t reserve_value = 20000 + csv;
    auto bump =
        build_cpfp_bump(OutPoint{refund->tx.txid(), kAnchorVout}, kAnchor, outpoint(tag++, 1),
                        reserve_value, pub(kReserveTag), 3000, wallet_spk(kDestTag));
    ASSERT_TRUE(bump) << bump.error();
    auto bump_sig = sign_key_path_tweaked(secret(kReserveTag), bump->sighash);
    ASSERT_TRUE(bump_sig);
    std::vector<TxOut> bump_prev = {anchor_output(kAnchor),
                                    {reserve_value, wallet_spk(kReserveTag)}};
    built.push_back({name + " bump", *finalize_cpfp_bump(bump->tx, *bump_sig), bump_prev, 1,
                     std::nullopt, key_of(wallet_spk(kReserveTag)), bump->sighash});

    // Each output key is encoded under both prefixes, and each must read back as the same escrow
    // script.
    for (const char* hrp : {"tb", "bcrt"}) {
      addresses.push_back({{"hrp", hrp}, {"address", *p2tr_address(hrp, e.output_key)}});
      address_scripts.push_back(e.script_pubkey);
    }
  }

  // Onboarding split of a deposit into two swap coins and a reserve.
  {
    std::vector<TxOut> outs = {{100940, wallet_spk(kWalletTag)},
                               {100940, wallet_spk(kDestTag)},
                               {25000, wallet_spk(kReserveTag)}};
    // The outputs total 100940 * 2 + 25000 = 226880, so the deposit is 228380, which leaves
    // exactly the 1500 fee.
    const uint64_t deposit_value = 100940 * 2 + 25000 + 1500;
    auto split =
        build_onboarding_split(outpoint(0x99, 4), deposit_value, secret(kAggTag), outs, 1500);
    ASSERT_TRUE(split) << split.error();
    auto unsigned_split =
        unsigned_onboarding_split(outpoint(0x99, 4), deposit_value, pub(kAggTag), outs, 1500);
    ASSERT_TRUE(unsigned_split);
    std::vector<TxOut> prev = {{deposit_value, wallet_spk(kAggTag)}};
    built.push_back({"split", split->bytes, prev, 0, std::nullopt, key_of(wallet_spk(kAggTag)),
                     unsigned_split->sighash});
    addresses.push_back(
        {{"hrp", "tb"}, {"address", *p2tr_address("tb", key_of(wallet_spk(kAggTag)))}});
    address_scripts.push_back(wallet_spk(kAggTag));
  }

  json in;
  in["escrows"] = json::array();
  for (const auto& e : escrows)
    in["escrows"].push_back(
        {{"internal", h(e.spend_info.internal_key)}, {"leaf", h(e.refund_leaf)}});
  in["txs"] = json::array();
  for (const auto& b : built) in["txs"].push_back(to_json(b));
  in["addresses"] = addresses;

  // The whole table goes out as one JSON document and results come back in the same order, which
  // is why they are matched by index below.
  auto raw = testing::run_oracle("tx_oracle.mjs", in.dump());
  ASSERT_TRUE(raw) << "the oracle failed to run";
  json out = json::parse(*raw);

  ASSERT_EQ(out["escrows"].size(), escrows.size());
  for (size_t i = 0; i < escrows.size(); ++i) {
    const auto& e = escrows[i];
    const auto& o = out["escrows"][i];
    SCOPED_TRACE("escrow csv " + std::to_string(e.csv));
    EXPECT_EQ(o["script"], h(e.script_pubkey));
    EXPECT_EQ(o["outputKey"], h(e.output_key));
    EXPECT_EQ(o["controlBlock"], h(*e.refund_control_block()));
    EXPECT_EQ(o["tb"], *p2tr_address("tb", e.output_key));
    EXPECT_EQ(o["bcrt"], *p2tr_address("bcrt", e.output_key));
  }

  ASSERT_EQ(out["txs"].size(), built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    const auto& b = built[i];
    const auto& o = out["txs"][i];
    SCOPED_TRACE(b.name);
    auto tx = Transaction::decode(b.bytes);
    ASSERT_TRUE(tx);
    EXPECT_EQ(o["txid"], txid_hex(tx->txid()));
    EXPECT_EQ(o["wtxid"], txid_hex(tx->wtxid()));
    EXPECT_EQ(o["weight"], tx->weight());
    EXPECT_EQ(o["vsize"], tx->vsize());
    EXPECT_EQ(o["reencoded"], true);
    EXPECT_EQ(o["sighash"], h(b.sighash));
    EXPECT_EQ(o["sigValid"], true);
    // Only script-path spends carry a leaf, so only they are expected to pass the script-path
    // check.
    if (b.leaf) {
      EXPECT_EQ(o["scriptPathValid"], true);
    }
  }

  ASSERT_EQ(out["addresses"].size(), address_scripts.size());
  for (size_t i = 0; i < address_scripts.size(); ++i) {
    SCOPED_TRACE(addresses[i]["address"].get<std::string>());
    // value with a default turns a missing script into an empty string, so an address the oracle
    // cannot read fails as a mismatch instead of throwing.
    EXPECT_EQ(out["addresses"][i].value("script", ""), h(address_scripts[i]));
  }
}

}  // namespace
}  // namespace quorvane::tx::oracle_test
