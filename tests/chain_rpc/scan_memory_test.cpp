// The spend lookup's block scan against a scripted node, with its progress kept in a file: a
// later view (a later pass or run) reads only the blocks after the last one a scan read without
// the spender, once the node shows that block still at its height; a block that left the chain,
// or a file that is damaged, sends the scan back to the funding block and never to a wrong answer.
// A view's memory is written when the view goes away (the end of a run).
#include <algorithm>
#include <fstream>

#include "chain/scan_memory.h"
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
    on_header(block_hash(kFunded), kFunded, tip - kFunded + 1);
    rpc.on("getblockcount", Json::array(), tip);
    for (uint32_t h = kFunded; h <= tip; ++h) {
      rpc.on("getblockhash", {h}, hx(block_hash(h)));
      Json txs = Json::array({verbose(h == kFunded ? kFunding : make_tx({}, {h}))});
      if (h == spent_at) txs.push_back(verbose(kSpender));
      rpc.on("getblock", {hx(block_hash(h)), 2}, Json{{"hash", hx(block_hash(h))}, {"tx", txs}});
    }
  }

  // One lookup by a fresh view over the memory file (a new run): its answer, and the heights of
  // the blocks it read.
  std::pair<SpendStatus, std::vector<uint32_t>> lookup(bool writable = true) {
    BitcoinCoreChainView v{rpc.handle()};
    v.remember_scans(std::make_unique<ScanMemory>(file, writable));
    rpc.clear_calls();
    const SpendStatus s = v.spend_status(kOp);
    std::vector<uint32_t> read;
    for (const auto& c : rpc.calls())
      if (c.method == "getblock")
        for (uint32_t h = kFunded; h <= 255; ++h)
          if (c.params[0] == hx(block_hash(h))) read.push_back(h);
    return {s, read};
  }

  static std::vector<uint32_t> heights(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t h = from; h <= to; ++h) v.push_back(h);
    return v;
  }
};

TEST_F(ScanMemoryTest, ALaterRunReadsOnlyTheBlocksAfterTheLastOneScanned) {
  // Spender 40 blocks after the funding: the first run reads all of them, every later run one.
  chain_to(140, 135);
  EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(135), heights(kFunded, 135)));
  EXPECT_EQ(ScanMemory(file, false).clean_through(kOp), (BlockRef{134, block_hash(134)}));
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(135), std::vector<uint32_t>{135}));
  // The kept block is checked at its height before anything is skipped: one request.
  EXPECT_EQ(std::ranges::count(rpc.calls(), Call{"getblockhash", {134}}), 1);

  // Nothing found up to the tip (the node's UTXO view is ahead of its blocks): the scan keeps its
  // progress, and once blocks arrive only they are read.
  std::filesystem::remove(file);
  chain_to(120, 0);
  EXPECT_EQ(lookup(), std::pair(SpendStatus::unspent(), heights(kFunded, 120)));
  EXPECT_EQ(lookup(), std::pair(SpendStatus::unspent(), std::vector<uint32_t>{}));
  chain_to(123, 122);
  EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(122), heights(121, 122)));
}

TEST_F(ScanMemoryTest, AScanThatBreaksOffKeepsWhatItRead) {
  chain_to(140, 135);
  rpc.on("getblock", {hx(block_hash(110)), 2}, ScriptedRpc::transport_error("timed out"));
  EXPECT_EQ(lookup(), std::pair(SpendStatus::unspent(), heights(kFunded, 110)));
  EXPECT_EQ(ScanMemory(file, false).clean_through(kOp), (BlockRef{109, block_hash(109)}));
  chain_to(140, 135);
  EXPECT_EQ(lookup(), std::pair(SpendStatus::confirmed(135), heights(110, 135)));
}

TEST_F(ScanMemoryTest, AKeptBlockThatLeftTheChainSendsTheScanBackToTheFunding) {
  chain_to(140, 135);
  ASSERT_EQ(lookup().first, SpendStatus::confirmed(135));
  // A reorganisation replaced every block from 130 on; the spender is now in block 138.
  chain_to(140, 138);
  for (uint32_t h = 130; h <= 140; ++h) {
    const BlockHash b = block_hash(h, 1);
    rpc.on("getblockhash", {h}, hx(b));
    Json txs = Json::array({verbose(make_tx({}, {h}))});
    if (h == 138) txs.push_back(verbose(kSpender));
    rpc.on("getblock", {hx(b), 2}, Json{{"hash", hx(b)}, {"tx", txs}});
  }
  rpc.clear_calls();
  EXPECT_EQ(lookup().first, SpendStatus::confirmed(138));
  const auto calls = rpc.calls();
  // Block 95, the first of the scan, is read again.
  EXPECT_EQ(std::ranges::count(calls, Call{"getblock", {hx(block_hash(kFunded)), 2}}), 1);
  EXPECT_EQ(ScanMemory(file, false).clean_through(kOp), (BlockRef{137, block_hash(137, 1)}));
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
  const Case cases[] = {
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

TEST_F(ScanMemoryTest, AReadOnlyMemoryIsUsedButNeverWritten) {
  chain_to(140, 135);
  EXPECT_EQ(lookup(false), std::pair(SpendStatus::confirmed(135), heights(kFunded, 135)));
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(lookup(true).first, SpendStatus::confirmed(135));
  const auto kept = ::quorvane::platform::read_file(file).bytes;
  EXPECT_EQ(lookup(false), std::pair(SpendStatus::confirmed(135), std::vector<uint32_t>{135}));
  EXPECT_EQ(::quorvane::platform::read_file(file).bytes, kept);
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
  nowhere.flush();
  EXPECT_FALSE(nowhere.last_write_ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace quorvane::chain::test::scan_memory_test
