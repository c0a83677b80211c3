/*
 * Checks the transaction wire codec. It covers compact-size integers in shortest form with a read
 * cap, and round trips of the legacy and witness encodings. txid, wtxid, weight and vsize are
 * checked against a standard vector. Decoding is strict: it refuses truncation, trailing bytes,
 * non-canonical lengths and malformed witness markers. The corruption sweep ties these together:
 * any byte string that decode accepts must re-encode to itself.
 */
#include "tx/transaction.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encoding/hex.h"
#include "support/test_env.h"

namespace quorvane::tx::transaction_test {
namespace {

Bytes hex(std::string_view s) {
  return *encoding::from_hex(s);
}

TEST(CompactSize, ShortestFormsAndBoundaries) {
  struct Case {
    uint64_t n;
    const char* hex;
  };
  // Each value sits at a form boundary. 0xFC is the largest one-byte value, 0xFD needs fd plus two
  // little-endian bytes, and 0x10000 needs fe plus four. 0x2000000 still reads back, while the
  // refusal test shows 0x02000001 exceeding the cap.
  const Case cases[] = {{0, "00"},
                        {0xFC, "fc"},
                        {0xFD, "fdfd00"},
                        {0xFFFF, "fdffff"},
                        {0x10000, "fe00000100"},
                        {0x2000000, "fe00000002"}};
  for (const auto& c : cases) {
    encoding::Writer w;
    write_compact_size(w, c.n);
    EXPECT_EQ(encoding::to_hex(w.data()), c.hex) << c.n;
    EXPECT_EQ(compact_size_len(c.n), w.size());
    auto bytes = hex(c.hex);
    encoding::Reader r(bytes);
    EXPECT_EQ(read_compact_size(r), c.n);
    EXPECT_TRUE(r.at_end());
  }
  // compact_size_len also sizes values past the read cap: 0xFFFFFFFF still fits five bytes, and
  // one more needs nine.
  EXPECT_EQ(compact_size_len(0xFFFFFFFFULL), 5u);
  EXPECT_EQ(compact_size_len(0x100000000ULL), 9u);
}

TEST(CompactSize, RefusesNonCanonicalTruncatedAndHuge) {
  const char* bad[] = {"fdfc00",              // 252 in three bytes
                       "feffff0000",          // 0xffff in five bytes
                       "ffffffffff00000000",  // 0xffffffff in nine bytes
                       "ff0000000001000000",  // 2^32: canonical but above the cap
                       "fe01000002",          // 0x02000001: above the cap
                       "fd00",                // truncated
                       ""};
  for (const char* h : bad) {
    auto bytes = hex(h);
    encoding::Reader r(bytes);
    EXPECT_FALSE(read_compact_size(r).has_value()) << h;
  }
}

// Two inputs with different sequences. When present, the witness is on input 0 only, so input 1's
// stack stays empty.
Transaction sample_tx(bool with_witness) {
  Transaction tx;
  tx.version = 3;
  TxIn in;
  in.prevout.txid.fill(0xab);
  in.prevout.vout = 1;
  in.sequence = 0xFFFFFFFD;
  if (with_witness) in.witness = {Bytes(64, 0x11)};
  tx.inputs.push_back(in);
  TxIn in2;
  in2.prevout.txid.fill(0xcd);
  in2.sequence = 144;
  tx.inputs.push_back(in2);
  // The first output script starts 51 20 and is padded to 34 bytes with 0x77.
  tx.outputs.push_back({50000, Bytes{0x51, 0x20}});
  tx.outputs.back().script_pubkey.resize(34, 0x77);
  tx.outputs.push_back({240, Bytes{0x51, 0x02, 0x4e, 0x73}});
  return tx;
}

TEST(Transaction, RoundTripWithAndWithoutWitness) {
  for (bool wit : {false, true}) {
    Transaction tx = sample_tx(wit);
    Bytes enc = tx.encode();
    auto back = Transaction::decode(enc);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, tx);
    EXPECT_EQ(back->encode(), enc);
    EXPECT_EQ(tx.has_witness(), wit);
    // Marker and flag only in the witness form.
    EXPECT_EQ(enc[4] == 0x00 && enc[5] == 0x01, wit);
    EXPECT_EQ(tx.txid(), sample_tx(!wit).txid()) << "txid ignores the witness";
    EXPECT_EQ(tx.wtxid() == tx.txid(), !wit);
  }
}

// The BIP-341 wallet vector's spending transaction, with the signatures the vector expects put
// into the witnesses of the seven Taproot inputs.
TEST(Transaction, RealSegwitTransactionFromVectors) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto j = nlohmann::json::parse(testing::read_text(dir / "bip341-wallet-test-vectors.json"));
  const auto& spend = j["keyPathSpending"][0];
  Bytes raw = hex(spend["given"]["rawUnsignedTx"].get<std::string>());
  auto unsigned_tx = Transaction::decode(raw);
  ASSERT_TRUE(unsigned_tx) << unsigned_tx.error();
  // Nine inputs; only those listed in inputSpending get witnesses below.
  EXPECT_EQ(unsigned_tx->inputs.size(), 9u);
  EXPECT_EQ(unsigned_tx->outputs.size(), 2u);
  EXPECT_EQ(unsigned_tx->encode(), raw);
  EXPECT_EQ(txid_hex(unsigned_tx->txid()),
            "0384e984ab29806f159d517d7b0215e614501eecdc245d7cdabccc360020eae3");

  Transaction signed_tx = *unsigned_tx;
  for (const auto& in : spend["inputSpending"]) {
    size_t idx = in["given"]["txinIndex"].get<size_t>();
    for (const auto& w : in["expected"]["witness"])
      signed_tx.inputs[idx].witness.push_back(hex(w.get<std::string>()));
  }
  Bytes full = signed_tx.encode();
  EXPECT_EQ(full.size(), 926u);
  auto back = Transaction::decode(full);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, signed_tx);
  EXPECT_EQ(back->txid(), unsigned_tx->txid());
  EXPECT_EQ(txid_hex(back->wtxid()),
            "d5fb40365aa160750a647906a8d226c697a2269d1924ff44405fd84b7d266582");
  // The signed transaction has 926 bytes in total and 454 without witness data, so its weight is
  // 454 × 3 + 926 = 2288 and its vsize is 2288 / 4 = 572.
  EXPECT_EQ(back->weight(), 2288u);
  EXPECT_EQ(back->vsize(), 572u);
  EXPECT_EQ(unsigned_tx->weight(), 454u * 4);
}

TEST(Transaction, DecodeRefusesEveryTruncationAndTrailingBytes) {
  for (bool wit : {false, true}) {
    Bytes enc = sample_tx(wit).encode();
    for (size_t n = 0; n < enc.size(); ++n) {
      // Every proper prefix, down to zero bytes, must fail with a validation error.
      auto r = Transaction::decode(std::span<const uint8_t>(enc.data(), n));
      ASSERT_FALSE(r) << "prefix of " << n << " bytes decoded";
      EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    }
    Bytes longer = enc;
    longer.push_back(0x00);
    auto r = Transaction::decode(longer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "transaction: trailing bytes after the transaction");
  }
}

TEST(Transaction, DecodeRefusesMalformedWitnessForms) {
  // Witness flag set but every stack empty.
  Transaction tx = sample_tx(false);
  Bytes enc = tx.encode();
  // Rebuilt as the version, the 00 01 marker and flag, the unchanged inputs and outputs, one empty
  // stack per input, and finally the original last four bytes as the lock time.
  Bytes superfluous(enc.begin(), enc.begin() + 4);
  superfluous.insert(superfluous.end(), {0x00, 0x01});
  superfluous.insert(superfluous.end(), enc.begin() + 4, enc.end() - 4);
  superfluous.insert(superfluous.end(), {0x00, 0x00});  // two empty stacks
  superfluous.insert(superfluous.end(), enc.end() - 4, enc.end());
  auto r = Transaction::decode(superfluous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transaction: superfluous witness record");

  // Unknown flag value.
  Bytes witness_enc = sample_tx(true).encode();
  witness_enc[5] = 0x02;
  r = Transaction::decode(witness_enc);
  ASSERT_FALSE(r);

  // A forged huge input count is refused without allocating.
  Bytes huge = {0x02, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0x01, 0, 0, 0, 0};
  r = Transaction::decode(huge);
  ASSERT_FALSE(r);
  // Non-canonical script length inside an output (04 written as fd 04 00).
  Bytes e = sample_tx(false).encode();
  Bytes anchor = {0x04, 0x51, 0x02, 0x4e, 0x73};
  auto at = std::search(e.begin(), e.end(), anchor.begin(), anchor.end());
  ASSERT_NE(at, e.end());
  // insert returns an iterator to the inserted 04, so at - 1 is the original length byte, now
  // overwritten with fd to give fd 04 00.
  at = e.insert(at + 1, {0x04, 0x00});
  *(at - 1) = 0xfd;
  r = Transaction::decode(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
}

// Strict decoding means a decoded transaction encodes back to exactly the bytes it came from;
// every single-byte corruption of a witness transaction either fails cleanly or keeps that.
TEST(Transaction, CorruptedBytesFailCleanlyOrRoundTrip) {
  const Bytes enc = sample_tx(true).encode();
  for (size_t i = 0; i < enc.size(); ++i) {
    // The three masks flip the lowest bit, the highest bit, or every bit of each byte in turn.
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      Bytes bad = enc;
      bad[i] ^= mask;
      auto r = Transaction::decode(bad);
      if (r) {
        EXPECT_EQ(r->encode(), bad) << "byte " << i;
      } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
      }
    }
  }
}

TEST(Transaction, NoInputsNoOutputsReadsLikeBitcoinCore) {
  // version, 00 inputs, 00 (read as the flag byte: zero means no witness), lock time
  Bytes empty = {0x02, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0};
  auto r = Transaction::decode(empty);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->inputs.empty());
  EXPECT_TRUE(r->outputs.empty());
  EXPECT_EQ(r->encode(), empty);
}

}  // namespace
}  // namespace quorvane::tx::transaction_test
