// A block's hash from its header, and the merkle root of its transaction ids: checked against
// the main network's genesis block, and a list that repeats its tail is refused.
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "encoding/hex.h"
#include "tx/block.h"

namespace quorvane::tx::block_test {
namespace {

Txid id_of(const char* display) {
  return *txid_from_hex(display);
}

TEST(Block, GenesisHeaderHashesToItsHashAndItsCoinbaseToItsRoot) {
  const auto raw = encoding::from_hex(
      "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ff"
      "ff001d0104455468652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e2062"
      "72696e6b206f66207365636f6e64206261696c6f757420666f722062616e6b73ffffffff0100f2052a0100"
      "0000434104678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef"
      "38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5fac00000000");
  ASSERT_TRUE(raw);
  const auto coinbase = Transaction::decode(*raw);
  ASSERT_TRUE(coinbase);
  const Txid root = id_of("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
  EXPECT_EQ(coinbase->txid(), root);
  const std::vector<Txid> ids{coinbase->txid()};
  EXPECT_EQ(merkle_root(ids), root);
  BlockHeader h;
  h.version = 1;
  h.merkle_root = root;
  h.time = 1231006505;
  h.bits = 0x1d00ffff;
  h.nonce = 2083236893;
  EXPECT_EQ(block_hash(h),
            id_of("000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f"));
  h.nonce += 1;
  EXPECT_NE(block_hash(h),
            id_of("000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f"));
  // Nothing proves the witnesses of a block without any.
  EXPECT_TRUE(witnesses_committed(std::span(&*coinbase, 1)));
}

TEST(Block, MerkleRootPairsInOrderAndRefusesARepeatedTail) {
  const auto pair = [](const Txid& a, const Txid& b) {
    std::vector<uint8_t> both(a.begin(), a.end());
    both.insert(both.end(), b.begin(), b.end());
    return crypto::sha256d(both);
  };
  Txid a{}, b{}, c{};
  a.fill(1);
  b.fill(2);
  c.fill(3);
  EXPECT_EQ(merkle_root(std::vector<Txid>{a, b, c}), pair(pair(a, b), pair(c, c)));
  EXPECT_NE(merkle_root(std::vector<Txid>{b, a, c}), merkle_root(std::vector<Txid>{a, b, c}));
  // [a, b, c, c] would give the root of [a, b, c]: refused, as is an empty list.
  EXPECT_EQ(merkle_root(std::vector<Txid>{a, b, c, c}), std::nullopt);
  EXPECT_EQ(merkle_root(std::vector<Txid>{}), std::nullopt);
}

}  // namespace
}  // namespace quorvane::tx::block_test
