// Standard vectors: BIP-341 wallet vectors (script trees, output keys, addresses, control blocks,
// signature hashes and signatures) and BIP-340 signing/verification vectors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "encoding/bech32.h"
#include "encoding/hex.h"
#include "support/test_env.h"
#include "tx/address.h"
#include "tx/schnorr.h"
#include "tx/sighash.h"
#include "tx/taproot.h"
#include "tx/transaction.h"

namespace quorvane::tx {
namespace {

using nlohmann::json;

Bytes hex(std::string_view s) {
  return *encoding::from_hex(s);
}
template <size_t N>
std::array<uint8_t, N> hexa(std::string_view s) {
  return *encoding::from_hex_fixed<N>(s);
}
std::string h(std::span<const uint8_t> b) {
  return encoding::to_hex(b);
}

// Reads the wallet vectors from the directory that QV_SKIP_WITHOUT_VECTORS provides.
json load(const std::filesystem::path& dir) {
  return json::parse(testing::read_text(dir / "bip341-wallet-test-vectors.json"));
}

// The vector's nested tree as (depth, leaf) in depth-first order, the builder's input form.
void flatten(const json& node, size_t depth, std::vector<std::pair<size_t, json>>& out) {
  // An array is a branch, and each child sits one level deeper; anything else is a leaf recorded
  // at the depth reached. For example, children A and [B, C], each started at depth 1, give A at 1
  // and then B and C at 2.
  if (node.is_array()) {
    for (const auto& child : node) flatten(child, depth + 1, out);
  } else {
    out.emplace_back(depth, node);
  }
}

TEST(Bip341Vectors, ScriptPubKeyCases) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto j = load(dir);
  size_t n = 0;
  // Each case builds the tree from the vector's leaves and finalizes it with the internal key. It
  // then compares every intermediate value the vector publishes: merkle root, tweak, tweaked key,
  // script, address, leaf hashes and control blocks.
  for (const auto& c : j["scriptPubKey"]) {
    SCOPED_TRACE("case " + std::to_string(n++));
    XOnly internal = hexa<32>(c["given"]["internalPubkey"].get<std::string>());
    TaprootBuilder b;
    std::vector<std::pair<size_t, json>> leaves;
    const auto& tree = c["given"]["scriptTree"];
    if (!tree.is_null()) {
      // A top-level array is the root branch (depth 0 is a lone leaf).
      if (tree.is_array())
        for (const auto& child : tree) flatten(child, 1, leaves);
      else
        flatten(tree, 0, leaves);
    }
    // Leaves go in depth-first order, the order flatten records them in; the builder test below
    // shows add_leaf refusing orders that cannot form a tree.
    for (const auto& [depth, leaf] : leaves)
      ASSERT_TRUE(b.add_leaf(depth, hex(leaf["script"].get<std::string>()),
                             static_cast<uint8_t>(leaf["leafVersion"].get<int>())));
    auto info = b.finalize(internal);
    ASSERT_TRUE(info) << info.error();

    const auto& im = c["intermediary"];
    // A key-only output has no script tree, and the builder must report no merkle root for it.
    if (im["merkleRoot"].is_null()) {
      EXPECT_FALSE(info->merkle_root.has_value());
    } else {
      ASSERT_TRUE(info->merkle_root.has_value());
      EXPECT_EQ(h(*info->merkle_root), im["merkleRoot"].get<std::string>());
    }
    // The tweak depends only on the internal key and the optional root, so it is checked apart
    // from the builder.
    EXPECT_EQ(h(tap_tweak_hash(internal, info->merkle_root)), im["tweak"].get<std::string>());
    EXPECT_EQ(h(info->output.key), im["tweakedPubkey"].get<std::string>());
    EXPECT_EQ(h(p2tr_script(info->output.key)), c["expected"]["scriptPubKey"].get<std::string>());

    // The vectors are main-network addresses, which the wallet refuses; the same program must
    // come out under "bc" from the bech32m layer, and round-trip under our own networks.
    auto bc =
        encoding::segwit_encode("bc", {1, Bytes(info->output.key.begin(), info->output.key.end())});
    EXPECT_EQ(bc, c["expected"]["bip350Address"].get<std::string>());
    EXPECT_FALSE(p2tr_address("bc", info->output.key));
    for (const char* hrp : {"tb", "bcrt"}) {
      auto addr = p2tr_address(hrp, info->output.key);
      ASSERT_TRUE(addr);
      EXPECT_EQ(p2tr_address_key(hrp, *addr), info->output.key);
    }

    // Only cases with a script tree list leaf hashes. Expectations are indexed by each leaf's id
    // field, not by its position in flatten's output.
    if (im.contains("leafHashes")) {
      const auto& hashes = im["leafHashes"];
      const auto& cbs = c["expected"]["scriptPathControlBlocks"];
      for (const auto& [depth, leaf] : leaves) {
        size_t id = leaf["id"].get<size_t>();
        Bytes script = hex(leaf["script"].get<std::string>());
        auto ver = static_cast<uint8_t>(leaf["leafVersion"].get<int>());
        EXPECT_EQ(h(tap_leaf_hash(script, ver)), hashes[id].get<std::string>());
        auto cb = info->control_block(script, ver);
        ASSERT_TRUE(cb);
        EXPECT_EQ(h(*cb), cbs[id].get<std::string>());
      }
    }
  }
  // Counting the cases catches a vector file that silently yields fewer of them.
  EXPECT_EQ(n, 7u);
}

TEST(Bip341Vectors, KeyPathSpending) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto j = load(dir);
  for (const auto& spend : j["keyPathSpending"]) {
    // Every input case shares one prevout list, because a taproot signature hash commits to all
    // the spent outputs.
    auto tx = Transaction::decode(hex(spend["given"]["rawUnsignedTx"].get<std::string>()));
    ASSERT_TRUE(tx) << tx.error();
    std::vector<TxOut> prevouts;
    for (const auto& u : spend["given"]["utxosSpent"])
      prevouts.push_back(
          {u["amountSats"].get<uint64_t>(), hex(u["scriptPubKey"].get<std::string>())});

    size_t n = 0;
    for (const auto& in : spend["inputSpending"]) {
      ++n;
      const auto& g = in["given"];
      // txinIndex picks the input being signed; the transaction has nine inputs and only seven
      // have signing cases.
      size_t idx = g["txinIndex"].get<size_t>();
      SCOPED_TRACE("input " + std::to_string(idx));
      auto secret = hexa<32>(g["internalPrivkey"].get<std::string>());
      std::optional<Hash32> root;
      // A null root means a key-only spend, so the tweak commits to the internal key alone.
      if (!g["merkleRoot"].is_null()) root = hexa<32>(g["merkleRoot"].get<std::string>());
      auto hash_type = static_cast<uint8_t>(g["hashType"].get<int>());
      const auto& im = in["intermediary"];

      auto internal = xonly_public_key(secret);
      ASSERT_TRUE(internal);
      EXPECT_EQ(h(*internal), im["internalPubkey"].get<std::string>());
      EXPECT_EQ(h(tap_tweak_hash(*internal, root)), im["tweak"].get<std::string>());
      auto tweaked = taproot_tweak_secret(secret, root);
      ASSERT_TRUE(tweaked);
      EXPECT_EQ(h(*tweaked), im["tweakedPrivkey"].get<std::string>());

      // The pre-image is compared before the hash, so a mismatch points at message assembly rather
      // than at hashing.
      auto msg = taproot_sigmsg(*tx, idx, prevouts, hash_type);
      ASSERT_TRUE(msg) << msg.error();
      EXPECT_EQ(h(*msg), im["sigMsg"].get<std::string>());
      auto sighash = taproot_sighash(*tx, idx, prevouts, hash_type);
      ASSERT_TRUE(sighash);
      EXPECT_EQ(h(*sighash), im["sigHash"].get<std::string>());

      // The vector's signatures are made with all-zero auxiliary randomness: ours, made without
      // any, must be the same bytes.
      auto sig = sign_taproot_key_path(secret, root, *sighash);
      ASSERT_TRUE(sig);
      Bytes witness(sig->begin(), sig->end());
      // Under SIGHASH_DEFAULT the witness holds the bare 64-byte signature; any other hash type
      // appends its byte.
      if (hash_type != SIGHASH_DEFAULT) witness.push_back(hash_type);
      EXPECT_EQ(h(witness), in["expected"]["witness"][0].get<std::string>());

      // And it verifies against the output key the spent script commits to.
      XOnly output_key;
      // Bytes 2..33 of a pay-to-taproot script are the output key.
      std::copy(prevouts[idx].script_pubkey.begin() + 2, prevouts[idx].script_pubkey.end(),
                output_key.begin());
      EXPECT_TRUE(bip340_verify(output_key, *sighash, *sig));
    }
    EXPECT_EQ(n, 7u);

    // The fully signed transaction of the vector decodes and re-encodes byte for byte.
    Bytes full = hex(spend["auxiliary"]["fullySignedTx"].get<std::string>());
    auto signed_tx = Transaction::decode(full);
    ASSERT_TRUE(signed_tx) << signed_tx.error();
    EXPECT_EQ(signed_tx->encode(), full);
    // The signed form carries witnesses, so its wtxid must differ from its txid.
    EXPECT_NE(signed_tx->wtxid(), signed_tx->txid());
  }
}

TEST(Sighash, RefusalsTable) {
  Transaction tx;
  tx.version = 3;
  tx.inputs.resize(2);
  tx.outputs.push_back({1000, p2tr_script(XOnly{})});
  // Two inputs but one output: under SIGHASH_SINGLE, index 0 has a matching output and index 1 has
  // none.
  std::vector<TxOut> prevouts(2, TxOut{5000, p2tr_script(XOnly{})});
  struct Case {
    size_t index;
    size_t prevout_count;
    uint8_t hash_type;
    std::optional<Bytes> annex;
    const char* error;  // nullptr: accepted
  };
  // Index 2 is past both inputs, and a one-entry prevout list no longer pairs with two inputs.
  // 0x04 and 0x80 fall outside the accepted hash types. An annex must begin with 0x50, so {0x51}
  // is refused.
  const Case cases[] = {
      {0, 2, SIGHASH_DEFAULT, std::nullopt, nullptr},
      {2, 2, SIGHASH_DEFAULT, std::nullopt, "sighash: input index out of range"},
      {0, 1, SIGHASH_DEFAULT, std::nullopt, "sighash: previous outputs do not match the inputs"},
      {0, 2, 0x04, std::nullopt, "sighash: invalid hash type"},
      {0, 2, 0x80, std::nullopt, "sighash: invalid hash type"},
      {0, 2, SIGHASH_SINGLE, std::nullopt, nullptr},
      {1, 2, SIGHASH_SINGLE, std::nullopt, "sighash: SIGHASH_SINGLE without a matching output"},
      {1, 2, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, std::nullopt,
       "sighash: SIGHASH_SINGLE without a matching output"},
      {0, 2, SIGHASH_DEFAULT, Bytes{0x50, 0x01}, nullptr},
      {0, 2, SIGHASH_DEFAULT, Bytes{0x51}, "sighash: annex must start with 0x50"},
  };
  for (const auto& c : cases) {
    // first(n) trims the prevout list, so the table can drive the count mismatch.
    auto r = taproot_sighash(tx, c.index, std::span(prevouts).first(c.prevout_count), c.hash_type,
                             std::nullopt, c.annex);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Key path, script path and annex each change the hash.
  auto key = key_spend_sighash(tx, 0, prevouts);
  auto script = script_spend_sighash(tx, 0, prevouts, Hash32{});
  auto annexed = taproot_sighash(tx, 0, prevouts, SIGHASH_DEFAULT, std::nullopt, Bytes{0x50});
  ASSERT_TRUE(key && script && annexed);
  EXPECT_NE(*key, *script);
  EXPECT_NE(*key, *annexed);
}

TEST(TaprootBuilder, RefusesMalformedTrees) {
  Bytes s{0x51};
  {
    TaprootBuilder b;  // a left leaf at depth 2 cannot be followed by one at depth 1
    ASSERT_TRUE(b.add_leaf(2, s));
    EXPECT_FALSE(b.add_leaf(1, s));
  }
  {
    TaprootBuilder b;  // nothing after a complete tree
    ASSERT_TRUE(b.add_leaf(0, s));
    auto r = b.add_leaf(0, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "add_leaf");
  }
  {
    TaprootBuilder b;  // incomplete tree
    ASSERT_TRUE(b.add_leaf(1, s));
    auto r = b.finalize(*xonly_public_key(
        hexa<32>("0000000000000000000000000000000000000000000000000000000000000001")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "taproot finalize");
  }
  {
    TaprootBuilder b;
    // Depth 129 exceeds the 128-level limit on a control block path.
    EXPECT_FALSE(b.add_leaf(129, s));
    EXPECT_FALSE(b.add_leaf(0, s, 0xc1));  // odd leaf version
  }
  {
    TaprootBuilder b;  // not an x-only key (x = 0 is not on the curve)
    ASSERT_TRUE(b.add_leaf(0, s));
    EXPECT_FALSE(b.finalize(XOnly{}));
  }
}

// Splits on commas and keeps empty fields. getline drops a final empty field, so one is added back
// when the line ends in a comma: "a,," gives a, empty, empty.
std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, ',')) out.push_back(f);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

TEST(Bip340Vectors, SignAndVerifyThroughOurWrappers) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  // Columns used: index, secret key, public key, auxiliary randomness, message, signature, and
  // expected verification result.
  std::stringstream in(testing::read_text(dir / "bip340-test-vectors.csv"));
  std::string line;
  std::getline(in, line);  // header
  size_t rows = 0, signed_rows = 0;
  while (std::getline(in, line)) {
    // Strips the carriage return of CRLF line endings before splitting.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto f = split_csv(line);
    ASSERT_GE(f.size(), 7u) << line;
    SCOPED_TRACE("index " + f[0]);
    ++rows;
    auto pub = hexa<32>(f[2]);
    Bytes msg = hex(f[4]);
    auto sig = hexa<64>(f[5]);
    bool expected = f[6] == "TRUE";
    // Rows without a secret key only test verification; rows with one are also signed and compared
    // byte for byte.
    if (!f[1].empty()) {
      ++signed_rows;
      auto secret = hexa<32>(f[1]);
      EXPECT_EQ(xonly_public_key(secret), pub);
      auto made = bip340_sign(secret, msg, hexa<32>(f[3]));
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(*made, sig);
      // Without auxiliary randomness the signature is the all-zero-aux one.
      if (f[3] == std::string(64, '0')) {
        EXPECT_EQ(bip340_sign(secret, msg), sig);
      }
    }
    EXPECT_EQ(bip340_verify(pub, msg, sig), expected);
  }
  // Row counts for the file; a mismatch means rows were skipped or misread.
  EXPECT_EQ(rows, 19u);
  EXPECT_EQ(signed_rows, 8u);
}

TEST(Bip340, RefusesInvalidSecretKeys) {
  Hash32 msg{};
  // Each listed secret must be refused consistently by signing, by public-key derivation and by
  // key-path signing.
  for (const char* s : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"}) {
    auto secret = hexa<32>(s);
    auto r = bip340_sign(secret, msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid secret key");
    EXPECT_FALSE(xonly_public_key(secret));
    EXPECT_FALSE(sign_taproot_key_path(secret, std::nullopt, msg));
  }
}

}  // namespace
}  // namespace quorvane::tx
