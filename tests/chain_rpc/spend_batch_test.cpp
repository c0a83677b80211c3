// Spend readings of many outputs at once (spend_statuses) against a scripted node laid out as a
// small chain: they answer as a lone lookup of each output answers, while a funding transaction's
// confirmation is asked once for all its outputs, every mempool spender in one question and each
// block once for all; the scan memory carries a batch's progress into later runs (a block that
// left the chain sends it back), an old funding is asked of the UTXO set in place of a long
// scan, and a request the node did not answer leaves nothing proven.
#include <algorithm>

#include "chain/scan_memory.h"
#include "node_fixture.h"
#include "support/test_env.h"

namespace quorvane::chain::test::spend_batch_test {
namespace {

constexpr uint32_t kFirst = 90;  // the scripted chain's first block
constexpr uint32_t kFunded = 95;

// Funding transactions: A with five outputs (a split's units), B with one.
const tx::Transaction kA =
    make_tx({OutPoint{block_hash(1, 7), 0}}, {10'000, 11'000, 12'000, 13'000, 14'000});
const tx::Transaction kB = make_tx({OutPoint{block_hash(2, 7), 0}}, {20'000});
OutPoint a(uint32_t i) {
  return {kA.txid(), i};
}
const OutPoint kB0{kB.txid(), 0};
const std::vector<OutPoint> kAll = {a(0), a(1), a(2), a(3), a(4), kB0};

// Spenders: of a1; of a3 and b0 together; of a4 (for the mempool); of a2 (mempool too).
const tx::Transaction kS1 = make_tx({a(1)}, {9'000});
const tx::Transaction kS2 = make_tx({a(3), kB0}, {30'000});
const tx::Transaction kM4 = make_tx({a(4)}, {13'500});
const tx::Transaction kM2 = make_tx({a(2)}, {11'500});
const tx::Transaction kOther = make_tx({OutPoint{block_hash(3, 7), 0}}, {5'000});

// A chain as a test lays it out.
struct World {
  uint32_t tip = 100;
  uint32_t fork = UINT32_MAX;  // blocks from this height on are of a second branch
  // The block at this height names as its parent a block no one is shown (a reorganisation
  // between two reads of a scan).
  uint32_t moved_at = UINT32_MAX;
  std::map<uint32_t, std::vector<tx::Transaction>> blocks;
  std::vector<tx::Transaction> mempool;
  std::vector<tx::Transaction> absent;  // transactions the node never saw
  BlockHash at(uint32_t h) const { return block_hash(h, h >= fork ? 1 : 0); }
};

std::map<std::string, int> by_method(const std::vector<Call>& calls) {
  std::map<std::string, int> n;
  for (const auto& c : calls) ++n[c.method];
  return n;
}

class BatchTest : public ViewTest {
 protected:
  testing::TempDir dir;
  std::filesystem::path file = dir / ScanMemory::kFileName;

  // Scripts the node's answers for `w`: every block, header and transaction, the UTXO set with
  // and without the mempool, the mempool and the node's naming of mempool spenders.
  void lay(const World& w) {
    rpc.clear_rules();
    rpc.on("getblockcount", Json::array(), w.tip);
    std::map<OutPoint, std::pair<bool, Txid>> spent;  // (in a block, spender)
    std::map<Txid, uint32_t> confirmed_at;
    for (uint32_t h = kFirst; h <= w.tip; ++h) {
      const BlockHash bh = w.at(h);
      rpc.on("getblockhash", {h}, hx(bh));
      on_header(bh, h, static_cast<int64_t>(w.tip) - h + 1);
      std::vector<Json> txs;
      if (auto it = w.blocks.find(h); it != w.blocks.end()) {
        for (const auto& t : it->second) {
          txs.push_back(verbose(t));
          confirmed_at[t.txid()] = h;
          rpc.on("getrawtransaction", {hx_tx(t), 1}, verbose(t, bh));
          rpc.on("getrawtransaction", {hx_tx(t), 1, hx(bh)}, verbose(t, bh));
          rpc.on("getrawtransaction", {hx_tx(t), 0}, encoding::to_hex(t.encode()));
          rpc.on("getrawtransaction", {hx_tx(t), 0, hx(bh)}, encoding::to_hex(t.encode()));
          for (const auto& in : t.inputs) spent[in.prevout] = {true, t.txid()};
        }
      }
      const BlockHash parent = h == w.moved_at ? block_hash(h - 1, 2) : w.at(h - 1);
      rpc.on("getblock", {hx(bh), 2}, block_json(bh, h, parent, std::move(txs)));
    }
    // The first branch's blocks that a reorganisation replaced.
    for (uint32_t h = w.fork; h != UINT32_MAX && h <= w.tip + 10; ++h)
      on_header(block_hash(h, 0), h, -1);
    Json pool = Json::array();
    std::map<OutPoint, Txid> pool_spent;
    for (const auto& t : w.mempool) {
      pool.push_back(hx_tx(t));
      rpc.on("getrawtransaction", {hx_tx(t), 1}, verbose(t));
      rpc.on("getrawtransaction", {hx_tx(t), 0}, encoding::to_hex(t.encode()));
      for (const auto& in : t.inputs) {
        pool_spent[in.prevout] = t.txid();
        spent.try_emplace(in.prevout, false, t.txid());
      }
    }
    rpc.on("getrawmempool", Json::array(), pool);
    rpc.on_fn("gettxspendingprevout", [pool_spent](const Json& params) -> RpcResult<Json> {
      Json out = Json::array();
      for (const Json& o : params.at(0)) {
        Json e = {{"txid", o.at("txid")}, {"vout", o.at("vout")}};
        const OutPoint op{*tx::txid_from_hex(o.at("txid").get<std::string>()),
                          o.at("vout").get<uint32_t>()};
        if (auto it = pool_spent.find(op); it != pool_spent.end())
          e["spendingtxid"] = tx::txid_hex(it->second);
        out.push_back(e);
      }
      return out;
    });
    const auto outputs = [&](const tx::Transaction& t, std::optional<uint32_t> height) {
      for (uint32_t i = 0; i < t.outputs.size(); ++i) {
        const OutPoint op{t.txid(), i};
        const auto s = spent.find(op);
        const bool in_block = s != spent.end() && s->second.first;
        Json held = utxo(w.at(w.tip), height ? w.tip - *height + 1 : 0, t, i);
        on_txout(op, false, height && !in_block ? held : Json(nullptr));
        on_txout(op, true, s == spent.end() ? held : Json(nullptr));
      }
    };
    for (const auto& [txid, h] : confirmed_at)
      for (const auto& [bh, txs] : w.blocks)
        for (const auto& t : txs)
          if (t.txid() == txid) outputs(t, h);
    for (const auto& t : w.mempool) outputs(t, std::nullopt);
    for (const auto& t : w.absent) {
      rpc.on("getrawtransaction", {hx_tx(t), 1}, not_found());
      for (uint32_t i = 0; i < t.outputs.size(); ++i) {
        on_txout({t.txid(), i}, false, Json(nullptr));
        on_txout({t.txid(), i}, true, Json(nullptr));
      }
    }
  }

  // A fresh view (a new run), over the memory file when `memory`.
  std::unique_ptr<BitcoinCoreChainView> fresh(bool memory) {
    auto v = std::make_unique<BitcoinCoreChainView>(rpc.handle());
    if (memory) v->remember_scans(std::make_unique<ScanMemory>(file, true));
    return v;
  }
};

// The whole reading of a batch, and of the same outputs looked up alone, each by a fresh view.
TEST_F(BatchTest, ManyOutputsReadAsEachAloneWouldRead) {
  const tx::Transaction child_of_pool_a = make_tx({a(2)}, {11'000});
  struct Case {
    const char* what;
    World world;
  };
  const Case cases[] = {
      {"spends in the funding block, a later block and the mempool; the funding recent",
       {.tip = 96, .blocks = {{95, {kA, kB, kS1}}, {96, {kS2}}}, .mempool = {kM4}}},
      {"the same, the funding old",
       {.tip = 150, .blocks = {{95, {kA, kB, kS1}}, {130, {kS2}}}, .mempool = {kM4}}},
      {"nothing spent, the funding old", {.tip = 150, .blocks = {{95, {kA, kB}}}}},
      {"nothing spent, the fundings recent", {.tip = 96, .blocks = {{95, {kA}}, {96, {kB}}}}},
      {"one funding only in the mempool, an output of it spent there",
       {.tip = 100, .blocks = {{95, {kB}}}, .mempool = {kA, child_of_pool_a}}},
      {"one funding unknown to the node",
       {.tip = 100, .blocks = {{95, {kA}}, {97, {kS1}}}, .absent = {kB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lay(c.world);
    std::vector<SpendReading> alone;
    std::vector<std::optional<Txid>> alone_by;
    for (const OutPoint& op : kAll) {
      const auto v = fresh(false);
      alone.push_back({v->spend_status(op), true});
      alone_by.push_back(v->spend_txid(op));
      ASSERT_EQ(v->unanswered_requests(), 0u) << "the script misses a request";
    }
    std::filesystem::remove(file);
    // Without a memory, and twice with one: the second run starts from what the first kept.
    for (const bool memory : {false, true, true}) {
      SCOPED_TRACE(memory);
      const auto v = fresh(memory);
      EXPECT_EQ(v->spend_statuses(kAll), alone);
      for (size_t i = 0; i < kAll.size(); ++i) EXPECT_EQ(v->spend_txid(kAll[i]), alone_by[i]);
      EXPECT_EQ(v->unanswered_requests(), 0u);
    }
  }
}

TEST_F(BatchTest, OneSplitAsksItsFundingOnceTheMempoolOnceAndEachBlockOnce) {
  lay({.tip = 96, .blocks = {{95, {kA, kB, kS1}}, {96, {kS2}}}, .mempool = {kM4}});
  const auto v = fresh(false);
  EXPECT_EQ(v->spend_statuses(kAll),
            (std::vector<SpendReading>{{SpendStatus::unspent(), true},
                                       {SpendStatus::confirmed(95), true},
                                       {SpendStatus::unspent(), true},
                                       {SpendStatus::confirmed(96), true},
                                       {SpendStatus::in_mempool(), true},
                                       {SpendStatus::confirmed(96), true}}));
  const auto calls = take_calls();
  const auto n = by_method(calls);
  // The UTXO set once per funding transaction (the confirmation read), never per output.
  EXPECT_EQ(n.at("gettxout"), 2) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::ranges::count(calls, Call{"gettxout", {hx_tx(kA), 0, false}}), 1);
  EXPECT_EQ(std::ranges::count(calls, Call{"gettxout", {hx_tx(kB), 0, false}}), 1);
  // Every output in one mempool question, the named spender fetched once.
  Json asked = Json::array();
  for (const OutPoint& op : kAll)
    asked.push_back({{"txid", tx::txid_hex(op.txid)}, {"vout", op.vout}});
  EXPECT_EQ(std::ranges::count(calls, Call{"gettxspendingprevout", Json::array({asked})}), 1);
  EXPECT_EQ(n.at("gettxspendingprevout"), 1);
  EXPECT_EQ(std::ranges::count(calls, Call{"getrawtransaction", {hx_tx(kM4), 0}}), 1);
  // Each block once for all: the funding block and the next.
  EXPECT_EQ(n.at("getblock"), 2);
  EXPECT_EQ(n.at("getblockcount"), 1);
  // Each height's block named once: the block the scan reads there is the one the funding reads
  // believe in.
  EXPECT_EQ(n.at("getblockhash"), 2);
  EXPECT_EQ(calls.size(), 13u) << ::testing::PrintToString(calls);

  // What the batch found is cached as a lone lookup caches it: a confirmed spender costs the hash
  // the best chain names at its block's height, a mempool spender its record.
  EXPECT_EQ(v->spend_txid(a(3)), kS2.txid());
  EXPECT_EQ(v->spend_block(kB0), (BlockRef{96, real(block_hash(96))}));
  std::array<uint8_t, 64> witness;
  witness.fill(0x5A);
  EXPECT_EQ(v->spending_witness_sig(a(1)), witness);
  EXPECT_EQ(v->spend_txid(a(4)), kM4.txid());
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockhash", {96}},
                                             {"getblockhash", {96}},
                                             {"getblockhash", {95}},
                                             {"getrawtransaction", {hx_tx(kM4), 1}}}));
  // A second batch re-checks the cached spenders once per block or spender they share.
  EXPECT_EQ(v->spend_statuses(std::vector{a(1), a(3), a(4), kB0})[3].status,
            SpendStatus::confirmed(96));
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockhash", {95}},
                                             {"getblockhash", {96}},
                                             {"getrawtransaction", {hx_tx(kM4), 1}}}));
}

TEST_F(BatchTest, ALaterRunReadsOnlyNewBlocksAndAReorganisationRewinds) {
  const std::vector<OutPoint> units = {a(0), a(1), a(2), a(3), a(4)};
  lay({.tip = 96, .blocks = {{95, {kA}}, {96, {kS1}}}});
  ASSERT_EQ(fresh(true)->spend_statuses(units)[1].status, SpendStatus::confirmed(96));
  EXPECT_EQ(ScanMemory(file, false).clean_through(a(0)), (BlockRef{96, real(block_hash(96))}));
  EXPECT_EQ(ScanMemory(file, false).clean_through(a(1)), (BlockRef{95, real(block_hash(95))}));

  // A block later (a3 spent in it), a new run asks about the units still unspent: the kept
  // block's hash, the mempool question and the new block, nothing about the funding.
  const std::vector<OutPoint> left = {a(0), a(2), a(3), a(4)};
  const tx::Transaction s3 = make_tx({a(3)}, {12'500});
  lay({.tip = 97, .blocks = {{95, {kA}}, {96, {kS1}}, {97, {s3}}}});
  rpc.clear_calls();
  auto read = fresh(true)->spend_statuses(left);
  EXPECT_EQ(read[2], (SpendReading{SpendStatus::confirmed(97), true}));
  EXPECT_EQ(read[0], (SpendReading{SpendStatus::unspent(), true}));
  auto calls = take_calls();
  EXPECT_EQ(calls, (std::vector<Call>{{"getblockcount", Json::array()},
                                      {"getblockhash", {96}},
                                      {"gettxspendingprevout", calls.at(2).params},
                                      {"getblockhash", {97}},
                                      {"getblock", {hx(block_hash(97)), 2}}}));
  EXPECT_EQ(ScanMemory(file, false).clean_through(a(0)), (BlockRef{97, real(block_hash(97))}));
  EXPECT_EQ(ScanMemory(file, false).clean_through(a(3)), (BlockRef{96, real(block_hash(96))}));

  // A reorganisation from block 96 on: the spend of a3 is mined again in block 98 of the new
  // branch. The kept blocks are gone, so the funding is read again and the answers follow the
  // new chain.
  lay({.tip = 98, .fork = 96, .blocks = {{95, {kA}}, {96, {kS1}}, {98, {s3}}}});
  rpc.clear_calls();
  read = fresh(true)->spend_statuses(left);
  EXPECT_EQ(read, (std::vector<SpendReading>{{SpendStatus::unspent(), true},
                                             {SpendStatus::unspent(), true},
                                             {SpendStatus::confirmed(98), true},
                                             {SpendStatus::unspent(), true}}));
  calls = take_calls();
  EXPECT_EQ(std::ranges::count(calls, Call{"gettxout", {hx_tx(kA), 0, false}}), 1);
  EXPECT_EQ(ScanMemory(file, false).clean_through(a(3)), (BlockRef{97, real(block_hash(97, 1))}));
  EXPECT_EQ(ScanMemory(file, false).clean_through(a(0)), (BlockRef{98, real(block_hash(98, 1))}));
}

// A split whose outputs no scan has read yet, long after its funding (a wallet whose memory was
// lost, or older than it): one "gettxout" per output costs fewer requests than the blocks since
// the funding, and its answer is kept as far as the tip. Every later run costs the same five
// requests however many outputs the split has.
TEST_F(BatchTest, AnOldSplitIsAskedOfTheUtxoSetOnceThenCostsTheSameForAnyNumberOfOutputs) {
  std::vector<uint64_t> values(64, 10'000);
  const tx::Transaction split = make_tx({OutPoint{block_hash(4, 7), 0}}, values);
  std::vector<OutPoint> units;
  for (uint32_t i = 0; i < values.size(); ++i) units.push_back({split.txid(), i});
  lay({.tip = 150, .blocks = {{95, {split}}}});
  std::vector<SpendReading> none_spent(units.size(), {SpendStatus::unspent(), true});
  EXPECT_EQ(fresh(true)->spend_statuses(units), none_spent);
  auto calls = take_calls();
  auto n = by_method(calls);
  EXPECT_EQ(n.at("gettxout"), 65);  // the funding's confirmation, then one per unit
  EXPECT_FALSE(n.contains("getblock"));
  EXPECT_FALSE(n.contains("gettxspendingprevout"));  // the UTXO set counted the mempool
  EXPECT_EQ(ScanMemory(file, false).clean_through(units[63]),
            (BlockRef{150, real(block_hash(150))}));

  for (const uint32_t tip : {151u, 152u}) {
    lay({.tip = tip, .blocks = {{95, {split}}}});
    rpc.clear_calls();
    EXPECT_EQ(fresh(true)->spend_statuses(units), none_spent);
    calls = take_calls();
    n = by_method(calls);
    EXPECT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
    EXPECT_FALSE(n.contains("gettxout"));
    EXPECT_EQ(n.at("getblock"), 1);
  }
}

// The chain moves between two reads of a scan: the block read at 98 names a parent the scan never
// read, and that unseen block spends a3. Nothing is proven from what the scan read, and nothing it
// read is kept (the reading is no answer): a kept block vouches for every block below it only when
// the blocks read form one chain. A lone lookup likewise.
TEST_F(BatchTest, AScanTheChainMovedUnderProvesNothingAndKeepsNothingPastTheBreak) {
  const std::vector<OutPoint> units = {a(0), a(1), a(2), a(3), a(4)};
  lay({.tip = 96, .blocks = {{95, {kA}}}});
  ASSERT_EQ(fresh(true)->spend_statuses(units),
            std::vector<SpendReading>(units.size(), {SpendStatus::unspent(), true}));
  ASSERT_EQ(ScanMemory(file, false).clean_through(a(3)), (BlockRef{96, real(block_hash(96))}));

  lay({.tip = 98, .moved_at = 98, .blocks = {{95, {kA}}}});
  on_txout(a(3), true, Json(nullptr));
  on_txout(a(3), false, Json(nullptr));
  {
    const auto v = fresh(true);
    for (const SpendReading& r : v->spend_statuses(units)) EXPECT_FALSE(r.answered);
    EXPECT_GT(v->unanswered_requests(), 0u);
    EXPECT_NE(v->last_rpc_error().value_or("").find("reorganisation"), std::string::npos);
  }
  for (const OutPoint& op : units)
    EXPECT_EQ(ScanMemory(file, false).clean_through(op), (BlockRef{96, real(block_hash(96))}));

  {
    const auto lone = fresh(true);
    EXPECT_EQ(lone->spend_status(a(3)), SpendStatus::unspent());
    EXPECT_GT(lone->unanswered_requests(), 0u);
  }
  EXPECT_EQ(ScanMemory(file, false).clean_through(a(3)), (BlockRef{96, real(block_hash(96))}));
}

TEST_F(BatchTest, AnUnansweredRequestLeavesNothingProven) {
  const World w{.tip = 96, .blocks = {{95, {kA, kB, kS1}}, {96, {kS2}}}, .mempool = {kM4}};
  const auto silent = ScriptedRpc::transport_error("timed out");
  const SpendReading unproven{SpendStatus::unspent(), false};
  struct Case {
    const char* what;
    std::function<void(ScriptedRpc&)> fault;
    std::vector<SpendReading> expect;
  };
  const Case cases[] = {
      {"the mempool question",
       [&](ScriptedRpc& r) {
         r.on_fn("gettxspendingprevout", [&](const Json&) { return silent; });
       },
       {unproven,
        {SpendStatus::confirmed(95), false},
        unproven,
        {SpendStatus::confirmed(96), false},
        unproven,
        {SpendStatus::confirmed(96), false}}},
      {"a block of the scan",
       [&](ScriptedRpc& r) { r.on("getblock", {hx(block_hash(96)), 2}, silent); },
       {unproven,
        {SpendStatus::confirmed(95), true},
        unproven,
        unproven,
        {SpendStatus::in_mempool(), true},
        unproven}},
      {"one funding's confirmation",
       [&](ScriptedRpc& r) { r.on("getrawtransaction", {hx_tx(kB), 1}, silent); },
       {{SpendStatus::unspent(), true},
        {SpendStatus::confirmed(95), true},
        {SpendStatus::unspent(), true},
        {SpendStatus::confirmed(96), true},
        {SpendStatus::in_mempool(), true},
        unproven}},
      // Without a tip no funding block's height can be checked against it.
      {"the tip, never read before",
       [&](ScriptedRpc& r) { r.on("getblockcount", Json::array(), silent); },
       {unproven, unproven, unproven, unproven, unproven, unproven}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lay(w);
    c.fault(rpc);
    const auto v = fresh(false);
    EXPECT_EQ(v->spend_statuses(kAll), c.expect);
    EXPECT_GT(v->unanswered_requests(), 0u);
  }

  // A cached spender whose block the node cannot check now stands, unproven.
  lay(w);
  const auto v = fresh(false);
  ASSERT_EQ(v->spend_statuses(kAll)[1], (SpendReading{SpendStatus::confirmed(95), true}));
  rpc.on("getblockhash", {95}, silent);
  EXPECT_EQ(v->spend_statuses(std::vector{a(1), a(3)}),
            (std::vector<SpendReading>{{SpendStatus::confirmed(95), false},
                                       {SpendStatus::confirmed(96), true}}));
}

// A reply without what its method returns is no answer, as an error is; so is the node's "not
// there" of a block the same reading has just been shown (the chain moved under it). Either way no
// output reads as an answered "unspent" that is not, read together or alone. A chain that moved
// once is read again, and then answered.
TEST_F(BatchTest, AReplyWithoutItsResultOrANotThereOfABlockJustShownIsNoAnswer) {
  const World w{.tip = 96, .blocks = {{95, {kA, kB, kS1}}, {96, {kS2}}}, .mempool = {kM4}};
  lay(w);
  const auto truth = fresh(false)->spend_statuses(kAll);
  ASSERT_EQ(truth[3], (SpendReading{SpendStatus::confirmed(96), true}));
  ASSERT_EQ(truth[4], (SpendReading{SpendStatus::in_mempool(), true}));
  const Json null_result(nullptr);
  struct Case {
    const char* what;
    std::function<void(ScriptedRpc&)> fault;
  };
  const Case cases[] = {
      {"getblockcount: null",
       [&](ScriptedRpc& r) { r.on("getblockcount", Json::array(), null_result); }},
      {"getblockcount: a string",
       [&](ScriptedRpc& r) { r.on("getblockcount", Json::array(), "96"); }},
      {"getblock: null",
       [&](ScriptedRpc& r) {
         r.on("getblock", {hx(w.at(96)), 2}, null_result);
       }},
      {"getblock: no transactions",
       [&](ScriptedRpc& r) {
         r.on("getblock", {hx(w.at(96)), 2}, Json::object());
       }},
      {"getblockhash: null", [&](ScriptedRpc& r) { r.on("getblockhash", {96}, null_result); }},
      {"getblockheader: null",
       [&](ScriptedRpc& r) { r.on("getblockheader", {hx(w.at(96))}, null_result); }},
      {"gettxspendingprevout: null",
       [&](ScriptedRpc& r) {
         r.on_fn("gettxspendingprevout", [](const Json&) { return Json(); });
       }},
      {"gettxspendingprevout: fewer answers than outputs",
       [&](ScriptedRpc& r) {
         r.on_fn("gettxspendingprevout", [](const Json&) { return Json::array(); });
       }},
      {"getrawtransaction: null for the mempool spender",
       [&](ScriptedRpc& r) {
         r.on("getrawtransaction", {hx_tx(kM4), 0}, null_result);
       }},
      {"getblockhash: no block at a height below the tip",
       [&](ScriptedRpc& r) {
         r.on("getblockhash", {96}, ScriptedRpc::node_error(-8, "Block height out of range"));
       }},
      {"getblock: no such block, of the block just named",
       [&](ScriptedRpc& r) {
         r.on("getblock", {hx(w.at(96)), 2}, no_block());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lay(w);
    c.fault(rpc);
    const auto v = fresh(false);
    const auto got = v->spend_statuses(kAll);
    EXPECT_GT(v->unanswered_requests(), 0u);
    for (size_t i = 0; i < kAll.size(); ++i)
      if (got[i].answered) EXPECT_EQ(got[i].status, truth[i].status) << i;
    for (size_t i = 0; i < kAll.size(); ++i) {
      const auto lone = fresh(false);
      const SpendStatus s = lone->spend_status(kAll[i]);
      if (lone->unanswered_requests() == 0) EXPECT_EQ(s, truth[i].status) << i;
    }
  }

  // The chain moves once under the scan (the first "getblockhash" of its tip says there is no such
  // block), then stands: read again, all answered.
  struct MovesOnce final : RpcTransport {
    std::unique_ptr<RpcTransport> inner;
    int asked = 0;
    RpcResult<Json> call(std::string_view method, const std::vector<Json>& params) override {
      if (method == "getblockhash" && params.at(0) == 96 && ++asked == 1)
        return ScriptedRpc::node_error(-8, "Block height out of range");
      return inner->call(method, params);
    }
  };
  lay(w);
  auto moves = std::make_unique<MovesOnce>();
  moves->inner = rpc.handle();
  MovesOnce& once = *moves;
  const BitcoinCoreChainView v(std::move(moves));
  EXPECT_EQ(v.spend_statuses(kAll), truth);
  EXPECT_EQ(v.unanswered_requests(), 0u);
  EXPECT_EQ(once.asked, 2);
}

TEST_F(BatchTest, ANodeWithoutTheSpendingQuestionHasItsMempoolReadOnceForAll) {
  lay({.tip = 96, .blocks = {{95, {kA, kB}}}, .mempool = {kOther, kM4, kM2}});
  rpc.on_fn("gettxspendingprevout", [](const Json&) {
    return ScriptedRpc::node_error(-32601, "Method not found");
  });
  rpc.clear_calls();
  const auto v = fresh(false);
  const auto read = v->spend_statuses(kAll);
  EXPECT_EQ(read[2], (SpendReading{SpendStatus::in_mempool(), true}));
  EXPECT_EQ(read[4], (SpendReading{SpendStatus::in_mempool(), true}));
  EXPECT_EQ(v->spend_txid(a(2)), kM2.txid());
  const auto calls = take_calls();
  EXPECT_EQ(std::ranges::count(calls, Call{"getrawmempool", Json::array()}), 1);
  for (const auto* t : {&kOther, &kM4, &kM2})
    EXPECT_EQ(std::ranges::count(calls, Call{"getrawtransaction", {hx_tx(*t), 1}}),
              t == &kM2 ? 2 : 1);  // kM2 once more: spend_txid re-checks the cached spender
}

}  // namespace
}  // namespace quorvane::chain::test::spend_batch_test
