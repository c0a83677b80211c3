// The spend lookup's block scan against a scripted node, with its progress kept in a file: a
// later view (a later pass or run) reads only the blocks after the last one a scan read without
// the spender, once the node shows that block still at its height, and a spender once found is
// known with its block, which is checked at its height and never read again while it stands; a
// block that left the chain, or a file that is damaged, sends the scan back to where the chain is
// still proven (at worst the funding block) and never to a wrong answer. A view's memory is
// written when the view goes away (the end of a run), and holds only what lookups the node
// answered in full read.
#include <algorithm>
#include <fstream>

#include "chain/scan_memory.h"
#include "crypto/hash.h"
#include "encoding/bytes.h"
#include "node_fixture.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace quorvane::chain::test::scan_memory_test {
namespace {

constexpr uint32_t kFunded = 95;
const tx::Transaction kFunding = make_tx({OutPoint{block_hash(3, 4), 1}}, {50'000});
const OutPoint kOp{kFunding.txid(), 0};
const std::string kF = hx_tx(kFunding);
const tx::Transaction kSpender = make_tx({kOp}, {49'000});

class ScanMemoryTest : public ViewTest {
 protected:
  testing::TempDir dir;
  std::filesystem::path file = dir / ScanMemory::kFileName;

  // Spent in a block: gone from both UTXO views, the funding found by id at kFunded; blocks up to
  // `tip` (branch 0), the spender in block `spent_at` (none when 0).
  void chain_to(uint32_t tip, uint32_t spent_at) {
    rpc.clear_rules();
    on_txout(kOp, true, Json(nullptr));
    on_txout(kOp, false, Json(nullptr));
    rpc.on("getrawtransaction", {kF, 1}, verbose(kFunding, block_hash(kFunded)));
    rpc.on("getrawtransaction", {kF, 0}, encoding::to_hex(kFunding.encode()));
    on_header(block_hash(kFunded), kFunded, tip - kFunded + 1);
    rpc.on("getblockcount", Json::array(), tip);
    rpc.on("gettxspendingprevout", {Json::array({Json{{"txid", kF}, {"vout", 0}}})},
           Json::array({Json{{"txid", kF}, {"vout", 0}}}));
    for (uint32_t h = kFunded; h <= tip; ++h) {
      rpc.on("getblockhash", {h}, hx(block_hash(h)));
      std::vector<Json> txs{
          verbose(h == kFunded ? kFunding : make_tx({OutPoint{block_hash(h, 0xE0), 0}}, {h}))};
      if (h == spent_at) txs.push_back(verbose(kSpender));
      rpc.on("getblock", {hx(block_hash(h)), 2}, block_json(h, std::move(txs)));
    }
  }

  // Blocks from `fork` to `tip` replaced by those of branch 1, the spender in block `spent_at`.
  void reorganised_from(uint32_t fork, uint32_t tip, uint32_t spent_at) {
    for (uint32_t h = fork; h <= tip; ++h) {
      const BlockHash b = block_hash(h, 1);
      rpc.on("getblockhash", {h}, hx(b));
      std::vector<Json> txs{verbose(make_tx({OutPoint{block_hash(h, 0xE0), 0}}, {h}))};
      if (h == spent_at) txs.push_back(verbose(kSpender));
      const BlockHash parent = h == fork ? block_hash(h - 1) : block_hash(h - 1, 1);
      rpc.on("getblock", {hx(b), 2}, block_json(b, h, parent, std::move(txs)));
    }
  }

  // One lookup by a fresh view over the memory file (a new run): its answer, and the heights of
  // the blocks it read. `together`: in a reading of many outputs.
  std::pair<SpendStatus, std::vector<uint32_t>> lookup(bool writable = true,
                                                       bool together = false) {
    BitcoinCoreChainView v{rpc.handle()};
    v.remember_scans(std::make_unique<ScanMemory>(file, writable));
    rpc.clear_calls();
    const SpendStatus s =
        together ? v.spend_statuses(std::span(&kOp, 1)).at(0).status : v.spend_status(kOp);
    std::vector<uint32_t> read;
    for (const auto& c : rpc.calls())
      if (c.method == "getblock")
        for (uint32_t h = kFunded; h <= 255; ++h)
          if (c.params[0] == hx(block_hash(h)) || c.params[0] == hx(block_hash(h, 1)))
            read.push_back(h);
    return {s, read};
  }

  static std::vector<uint32_t> heights(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t h = from; h <= to; ++h) v.push_back(h);
    return v;
  }
};

TEST_F(ScanMemoryTest, ALaterRunReadsOnlyTheBlocksAfterTheLastOneScanned) {
  // Spender 40 blocks after the funding: the first run reads all of them, every later run none.
  chain_to(140, 135);
  EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(135), heights(kFunded, 135)));
  EXPECT_EQ(ScanMemory(file, false).clean_through(kOp), (BlockRef{134, real(block_hash(134))}));
  EXPECT_EQ(ScanMemory(file, false).spent_in(kOp),
            (KeptSpend{BlockRef{135, real(block_hash(135))}, kSpender.txid(), 0}));
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(135), std::vector<uint32_t>{}));
  // The spender's block is checked at its height, and that is the whole lookup.
  EXPECT_EQ(rpc.calls(), (std::vector<Call>{{"getblockhash", {135}}}));
}

// The node says the output is gone, yet no block up to its tip holds a spender: its answers
// contradict each other. What the memory kept of the output (here a clean block past its spender,
// as a reply that was not what was asked once left it) is dropped and the output read again from
// its funding block; with no spender anywhere the reading is no answer and nothing is kept.
TEST_F(ScanMemoryTest, GoneWithNoSpenderFoundIsAContradictionNeverAnUnspentOutput) {
  chain_to(123, 110);
  {
    ScanMemory kept(file, true);
    kept.remember(kOp, BlockRef{120, real(block_hash(120))});
    kept.commit();
  }
  std::vector<uint32_t> read = heights(121, 123);
  for (uint32_t h : heights(kFunded, 110)) read.push_back(h);
  EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(110), read));
  EXPECT_EQ(ScanMemory(file, false).spent_in(kOp),
            (KeptSpend{BlockRef{110, real(block_hash(110))}, kSpender.txid(), 0}));

  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "read with others" : "read alone");
    std::filesystem::remove(file);
    chain_to(120, 0);
    BitcoinCoreChainView v{rpc.handle()};
    v.remember_scans(std::make_unique<ScanMemory>(file, true));
    const SpendReading r = together ? v.spend_statuses(std::span(&kOp, 1)).at(0)
                                    : SpendReading{v.spend_status(kOp), true};
    EXPECT_EQ(r.status, SpendStatus::unspent());
    if (together) EXPECT_FALSE(r.answered);
    EXPECT_EQ(v.unanswered_requests(), 1u);
    EXPECT_NE(v.last_rpc_error().value_or("").find("its answers contradict each other"),
              std::string::npos)
        << v.last_rpc_error().value_or("");
    EXPECT_EQ(ScanMemory(file, false).size(), 0u);
  }
}

// A lookup the node left a request of unanswered proved nothing: none of the blocks it read is
// kept, and the next run reads from the funding block again.
TEST_F(ScanMemoryTest, AScanThatBreaksOffUnansweredKeepsNothingOfWhatItRead) {
  chain_to(140, 135);
  rpc.on("getblock", {hx(block_hash(110)), 2}, ScriptedRpc::transport_error("timed out"));
  EXPECT_EQ(lookup(), std::pair(SpendStatus::unspent(), heights(kFunded, 110)));
  EXPECT_EQ(ScanMemory(file, false).clean_through(kOp), std::nullopt);
  chain_to(140, 135);
  EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(135), heights(kFunded, 135)));
}

TEST_F(ScanMemoryTest, AKeptBlockThatLeftTheChainSendsTheScanBackToTheFunding) {
  chain_to(140, 135);
  ASSERT_EQ(lookup().first, SpendStatus::confirmed(135));
  // A reorganisation replaced every block from 130 on; the spender is now in block 138.
  chain_to(140, 138);
  reorganised_from(130, 140, 138);
  rpc.clear_calls();
  EXPECT_EQ(lookup().first, SpendStatus::confirmed(138));
  const auto calls = rpc.calls();
  // Block 95, the first of the scan, is read again.
  EXPECT_EQ(std::ranges::count(calls, Call{"getblock", {hx(block_hash(kFunded)), 2}}), 1);
  EXPECT_EQ(ScanMemory(file, false).clean_through(kOp), (BlockRef{137, real(block_hash(137, 1))}));
}

TEST_F(ScanMemoryTest, ADamagedOrMissingFileCostsARescanNeverAWrongAnswer) {
  chain_to(140, 135);
  ASSERT_EQ(lookup().first, SpendStatus::confirmed(135));
  const auto good = ::quorvane::platform::read_file(file).bytes;
  ASSERT_FALSE(good.empty());
  // A file that claims the spender's block (and beyond) was read clean: refused by its checksum.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> flipped = good, cut = good, longer = good;
  flipped[good.size() / 2] ^= 0x01;
  cut.resize(good.size() - 1);
  longer.push_back(0);
  // Sound bytes with a sound checksum, but a spend at its own clean block: refused as a whole.
  std::vector<uint8_t> contradicting;
  {
    encoding::Writer w;
    w.bytes(std::array<uint8_t, 8>{'Q', 'V', 'S', 'C', 'A', 'N', 0x00, 0x02});
    w.u32le(1);
    w.bytes(kOp.txid);
    w.u32le(kOp.vout);
    w.u8(0x03);
    w.u32le(140);
    w.bytes(block_hash(140));
    w.u32le(135);
    w.bytes(block_hash(135));
    w.bytes(kSpender.txid());
    w.u32le(0);
    const auto sum = crypto::sha256(w.data());
    w.bytes(sum);
    contradicting = w.data();
  }
  const Case cases[] = {
      {"a spend below its clean block", contradicting},
      {"a bit flipped", flipped},
      {"cut short", cut},
      {"a byte too many", longer},
      {"empty", {}},
      {"not ours", std::vector<uint8_t>(good.size(), 0x5A)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.bytes.data()),
                static_cast<std::streamsize>(c.bytes.size()));
    }
    EXPECT_EQ(ScanMemory(file, false).size(), 0u);
    EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(135), heights(kFunded, 135)));
    // The rescan wrote a sound file again.
    EXPECT_EQ(::quorvane::platform::read_file(file).bytes, good);
  }
  std::filesystem::remove(file);
  EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(135), heights(kFunded, 135)));
}

TEST_F(ScanMemoryTest, AKnownSpenderIsProvenByItsBlockAndReadAgainWhenThatBlockLeaves) {
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "read with others" : "read alone");
    std::filesystem::remove(file);
    chain_to(140, 135);
    ASSERT_EQ(lookup(true, together).first, SpendStatus::confirmed(135));
    EXPECT_EQ(lookup(true, together),
              std::pair(SpendStatus::confirmed(135), std::vector<uint32_t>{}));
    EXPECT_EQ(std::ranges::count(rpc.calls(), Call{"getblockhash", {135}}), 1);

    // The node does not answer for that height: nothing is proven, and the memory stays.
    rpc.on("getblockhash", {135}, ScriptedRpc::transport_error("timed out"));
    {
      BitcoinCoreChainView v{rpc.handle()};
      v.remember_scans(std::make_unique<ScanMemory>(file, true));
      const auto read = v.spend_statuses(std::span(&kOp, 1)).at(0);
      EXPECT_FALSE(read.answered);
      EXPECT_NE(read.status, SpendStatus::confirmed(135));
    }
    EXPECT_TRUE(ScanMemory(file, false).spent_in(kOp));

    // A reorganisation replaced blocks 135 on; the spender is now in block 137 of the new branch.
    // The kept spender's block is not at its height: the spend is read again from the clean
    // block below it, which still stands.
    reorganised_from(135, 140, 137);
    EXPECT_EQ(lookup(true, together), std::pair(SpendStatus::confirmed(137), heights(135, 137)));
    EXPECT_EQ(ScanMemory(file, false).spent_in(kOp),
              (KeptSpend{BlockRef{137, real(block_hash(137, 1))}, kSpender.txid(), 0}));
    EXPECT_EQ(lookup(true, together),
              std::pair(SpendStatus::confirmed(137), std::vector<uint32_t>{}));

    // The chain falls back below it and the spender waits in the mempool: the node's word, not
    // the memory's.
    rpc.on("getblockcount", Json::array(), 134);
    for (uint32_t h = 135; h <= 140; ++h)
      rpc.on("getblockhash", {h}, ScriptedRpc::node_error(-8, "Block height out of range"));
    on_txout(kOp, false, utxo(block_hash(134), 134 - kFunded + 1, kFunding, 0));
    on_header(block_hash(134), 134, 1);
    rpc.on("getrawtransaction", {kF, 1, hx(block_hash(kFunded))},
           verbose(kFunding, block_hash(kFunded)));
    rpc.on("gettxspendingprevout",
           {Json::array({Json{{"txid", tx::txid_hex(kOp.txid)}, {"vout", kOp.vout}}})},
           Json::array({Json{{"txid", tx::txid_hex(kOp.txid)},
                             {"vout", kOp.vout},
                             {"spendingtxid", hx_tx(kSpender)}}}));
    rpc.on("getrawtransaction", {hx_tx(kSpender), 0}, encoding::to_hex(kSpender.encode()));
    EXPECT_EQ(lookup(true, together),
              std::pair(SpendStatus::in_mempool(), std::vector<uint32_t>{}));
    EXPECT_FALSE(ScanMemory(file, false).spent_in(kOp));
  }
}

TEST_F(ScanMemoryTest, AKnownSpendersBytesAreReadFromItsBlockOnlyWhenAsked) {
  chain_to(140, 135);
  ASSERT_EQ(lookup().first, SpendStatus::confirmed(135));
  on_header(block_hash(135), 135, 6);
  rpc.on("getrawtransaction", {hx_tx(kSpender), 0, hx(block_hash(135))},
         encoding::to_hex(kSpender.encode()));
  BitcoinCoreChainView v{rpc.handle()};
  v.remember_scans(std::make_unique<ScanMemory>(file, true));
  rpc.clear_calls();
  EXPECT_EQ(v.spend_txid(kOp), kSpender.txid());
  EXPECT_EQ(v.spend_block(kOp), (BlockRef{135, real(block_hash(135))}));
  EXPECT_FALSE(std::ranges::count(
      rpc.calls(), Call{"getrawtransaction", {hx_tx(kSpender), 0, hx(block_hash(135))}}));
  EXPECT_EQ(v.spending_tx(kOp), kSpender.encode());
  std::array<uint8_t, 64> sig;
  sig.fill(0x5A);
  EXPECT_EQ(v.spending_witness_sig(kOp), sig);
  EXPECT_EQ(std::ranges::count(
                rpc.calls(), Call{"getrawtransaction", {hx_tx(kSpender), 0, hx(block_hash(135))}}),
            1);

  // A block that holds another transaction under that id, or one that does not spend the
  // output, gives no bytes.
  const tx::Transaction other = make_tx({OutPoint{block_hash(7), 0}}, {1});
  rpc.on("getrawtransaction", {hx_tx(kSpender), 0, hx(block_hash(135))},
         encoding::to_hex(other.encode()));
  BitcoinCoreChainView w{rpc.handle()};
  w.remember_scans(std::make_unique<ScanMemory>(file, true));
  EXPECT_EQ(w.spend_status(kOp), SpendStatus::confirmed(135));
  EXPECT_EQ(w.spending_tx(kOp), std::nullopt);
}

TEST_F(ScanMemoryTest, AnUnspentAnswerIsKeptUpToTheTipTheNodeNamed) {
  chain_to(140, 0);
  on_txout(kOp, true, utxo(block_hash(140), 140 - kFunded + 1, kFunding, 0));
  rpc.on("getblockchaininfo", Json::array(),
         Json{{"chain", "regtest"}, {"blocks", 140}, {"bestblockhash", hx(block_hash(140))}});
  // Without the tip named, the answer's block has no known height: nothing is kept.
  {
    BitcoinCoreChainView v{rpc.handle()};
    v.remember_scans(std::make_unique<ScanMemory>(file, true));
    EXPECT_EQ(v.spend_status(kOp), SpendStatus::unspent());
  }
  EXPECT_EQ(ScanMemory(file, false).size(), 0u);
  // A tip named at another block than the answer's: nothing either.
  rpc.on("getblockchaininfo", Json::array(),
         Json{{"chain", "regtest"}, {"blocks", 141}, {"bestblockhash", hx(block_hash(141))}});
  {
    BitcoinCoreChainView v{rpc.handle()};
    v.remember_scans(std::make_unique<ScanMemory>(file, true));
    v.tip_block();
    EXPECT_EQ(v.spend_status(kOp), SpendStatus::unspent());
  }
  EXPECT_EQ(ScanMemory(file, false).size(), 0u);
  // Read at the tip the node named: clean up to it.
  rpc.on("getblockchaininfo", Json::array(),
         Json{{"chain", "regtest"}, {"blocks", 140}, {"bestblockhash", hx(block_hash(140))}});
  {
    BitcoinCoreChainView v{rpc.handle()};
    v.remember_scans(std::make_unique<ScanMemory>(file, true));
    v.tip_block();
    EXPECT_EQ(v.spend_status(kOp), SpendStatus::unspent());
  }
  EXPECT_EQ(ScanMemory(file, false).clean_through(kOp), (BlockRef{140, real(block_hash(140))}));
  // Spent three blocks later: only those are read.
  chain_to(145, 143);
  EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(143), heights(141, 143)));
}

TEST_F(ScanMemoryTest, AFileOfTheEarlierFormatIsReadAsCleanBlocks) {
  chain_to(140, 135);
  // The earlier layout: magic, count, then per outpoint its clean block; a checksum.
  encoding::Writer w;
  w.bytes(std::array<uint8_t, 8>{'Q', 'V', 'S', 'C', 'A', 'N', 0x00, 0x01});
  w.u32le(1);
  w.bytes(kOp.txid);
  w.u32le(kOp.vout);
  w.u32le(130);
  w.bytes(real(block_hash(130)));
  const auto sum = crypto::sha256(w.data());
  w.bytes(sum);
  ASSERT_TRUE(::quorvane::platform::write_durable(file, w.data()));
  EXPECT_EQ(ScanMemory(file, false).clean_through(kOp), (BlockRef{130, real(block_hash(130))}));
  EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(135), heights(131, 135)));
  // Written back in the current format, with the spender.
  EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(135), std::vector<uint32_t>{}));
}

TEST_F(ScanMemoryTest, AReadOnlyMemoryIsUsedButNeverWritten) {
  chain_to(140, 135);
  EXPECT_EQ(lookup(false), std::pair(SpendStatus::confirmed(135), heights(kFunded, 135)));
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(lookup(true).first, SpendStatus::confirmed(135));
  const auto kept = ::quorvane::platform::read_file(file).bytes;
  EXPECT_EQ(lookup(false), std::pair(SpendStatus::confirmed(135), std::vector<uint32_t>{}));
  EXPECT_EQ(::quorvane::platform::read_file(file).bytes, kept);
}

TEST(ScanMemoryFile, ACleanBlockAndASpendNeverContradictEachOther) {
  testing::TempDir dir;
  const auto file = dir / ScanMemory::kFileName;
  const KeptSpend at50{BlockRef{50, block_hash(50)}, block_hash(9), 1};
  {
    ScanMemory m(file, true);
    m.remember(kOp, BlockRef{49, block_hash(49)});
    m.remember_spend(kOp, at50);
    EXPECT_EQ(m.clean_through(kOp), (BlockRef{49, block_hash(49)}));
    // Another spend than the one kept is not dropped by its name.
    m.forget_spend(kOp, KeptSpend{BlockRef{50, block_hash(50, 1)}, block_hash(9), 1});
    EXPECT_EQ(m.spent_in(kOp), at50);
    m.commit();
  }
  {
    ScanMemory m(file, true);
    EXPECT_EQ(m.spent_in(kOp), at50);
    // Clean through the spender's height: that spend is gone from the chain.
    m.remember(kOp, BlockRef{50, block_hash(50, 1)});
    EXPECT_EQ(m.spent_in(kOp), std::nullopt);
    // A spend at or below the clean block drops it.
    m.remember_spend(kOp, at50);
    EXPECT_EQ(m.clean_through(kOp), std::nullopt);
    m.forget_spend(kOp, at50);
    m.commit();
    EXPECT_EQ(m.size(), 0u);
  }
  EXPECT_EQ(ScanMemory(file, false).size(), 0u);
}

// What lookups learn is kept only once committed; what they drop is dropped at once.
TEST(ScanMemoryFile, WhatIsLearntIsKeptOnlyOnceCommittedAndWhatIsDroppedAtOnce) {
  testing::TempDir dir;
  const auto file = dir / ScanMemory::kFileName;
  const OutPoint other{block_hash(8), 2};
  const KeptSpend at50{BlockRef{50, block_hash(50)}, block_hash(9), 1};
  {
    ScanMemory m(file, true);
    m.remember(kOp, BlockRef{49, block_hash(49)});
    m.remember_spend(other, at50);
    m.commit();
  }
  {
    ScanMemory m(file, true);
    // Learnt and then discarded: the lookups after it saw it, the file never does.
    m.remember(kOp, BlockRef{60, block_hash(60)});
    m.forget(other);
    EXPECT_EQ(m.clean_through(kOp), (BlockRef{60, block_hash(60)}));
    EXPECT_EQ(m.spent_in(other), std::nullopt);
    m.discard();
    EXPECT_EQ(m.clean_through(kOp), (BlockRef{49, block_hash(49)}));
    EXPECT_EQ(m.spent_in(other), std::nullopt);
    // Learnt and never committed: not written either.
    m.remember(kOp, BlockRef{70, block_hash(70)});
  }
  const ScanMemory back(file, false);
  EXPECT_EQ(back.clean_through(kOp), (BlockRef{49, block_hash(49)}));
  EXPECT_EQ(back.spent_in(other), std::nullopt);
  EXPECT_EQ(back.size(), 1u);
}

TEST(ScanMemoryFile, KeepsAtMostItsLimitDroppingTheLowestHeights) {
  testing::TempDir dir;
  const auto file = dir / ScanMemory::kFileName;
  ScanMemory m(file, true);
  for (uint32_t i = 0; i < ScanMemory::kMaxEntries + 5; ++i) {
    OutPoint op{};
    op.txid[0] = static_cast<uint8_t>(i);
    op.txid[1] = static_cast<uint8_t>(i >> 8);
    m.remember(op, BlockRef{1000 + i, block_hash(i)});
  }
  m.commit();
  m.flush();
  const ScanMemory back(file, false);
  EXPECT_EQ(back.size(), ScanMemory::kMaxEntries);
  OutPoint lowest{}, highest{};
  highest.txid[0] = static_cast<uint8_t>(ScanMemory::kMaxEntries + 4);
  highest.txid[1] = static_cast<uint8_t>((ScanMemory::kMaxEntries + 4) >> 8);
  EXPECT_EQ(back.clean_through(lowest), std::nullopt);
  EXPECT_TRUE(back.clean_through(highest));
  // A data directory that is not there is never created by the cache.
  ScanMemory nowhere(dir / "missing" / ScanMemory::kFileName, true);
  nowhere.remember(lowest, BlockRef{1, block_hash(1)});
  nowhere.commit();
  nowhere.flush();
  EXPECT_FALSE(nowhere.last_write_ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace quorvane::chain::test::scan_memory_test
