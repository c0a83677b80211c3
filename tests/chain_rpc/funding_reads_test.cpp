// Tip and funding reads of the Bitcoin Core view: the RPCs each case makes, the funding cache,
// reorganisations and a node that stops answering.
#include <thread>

#include "node_fixture.h"

namespace quorvane::chain::test {
namespace {

const tx::Transaction kFunding = make_tx({OutPoint{block_hash(7, 9), 3}}, {50'000, 20'000});
const OutPoint kOp0{kFunding.txid(), 0};
const OutPoint kOp1{kFunding.txid(), 1};
const std::string kF = hx_tx(kFunding);

TEST_F(ViewTest, TipFollowsGoodAnswersOnly) {
  rpc.set_offline(true);
  EXPECT_EQ(view.tip_height(), 0u);
  EXPECT_FALSE(view.node_online());
  rpc.set_offline(false);
  rpc.on("getblockcount", Json::array(), 100);
  EXPECT_EQ(view.tip_height(), 100u);
  EXPECT_TRUE(view.node_online());
  for (Json bad : {Json(4294967296ull), Json(-1), Json(12.5), Json("101"), Json(nullptr)}) {
    rpc.on("getblockcount", Json::array(), bad);
    EXPECT_EQ(view.tip_height(), 100u) << bad.dump();
  }
  rpc.on("getblockcount", Json::array(), 4294967295ull);
  EXPECT_EQ(view.tip_height(), 4294967295u);
  rpc.on("getblockcount", Json::array(), 90);  // follows the node downwards too
  EXPECT_EQ(view.tip_height(), 90u);
  rpc.set_offline(true);
  EXPECT_EQ(view.tip_height(), 90u);
  for (const auto& c : rpc.calls()) EXPECT_EQ(c, (Call{"getblockcount", Json::array()}));
}

TEST_F(ViewTest, ConfirmedUnspentFundingIsReadOnceThenServedFromCache) {
  // 6 confirmations with the best block at 100: height 95.
  script_confirmed_unspent(kFunding, 0, 95, 100);
  EXPECT_EQ(view.funding_height(kOp0), 95u);
  EXPECT_EQ(take_calls(), (std::vector<Call>{
                              {"gettxout", {kF, 0, false}},
                              {"getblockheader", {hx(block_hash(100))}},
                              {"getblockcount", Json::array()},
                              {"getblockhash", {100}},
                              {"getblockhash", {95}},
                              {"getrawtransaction", {kF, 1, hx(block_hash(95))}},
                          }));

  // Every later read of any output of the transaction costs one probe: the best chain still holds
  // its block at its height.
  EXPECT_EQ(view.funding_amount(kOp1), 20'000u);
  EXPECT_EQ(view.funding_spk(kOp0), kFunding.outputs[0].script_pubkey);
  EXPECT_EQ(view.verified_funding_reading(kOp0), (FundingReading{95, 50'000}));
  EXPECT_EQ(view.authoritative_funding_height(kOp1), 95u);
  for (const auto& c : take_calls()) EXPECT_EQ(c, (Call{"getblockhash", {95}}));

  // An index past the outputs is absent without asking the node.
  EXPECT_EQ(view.funding_height(OutPoint{kFunding.txid(), 2}), std::nullopt);
  EXPECT_EQ(view.funding_amount(OutPoint{kFunding.txid(), 2}), std::nullopt);
  EXPECT_TRUE(take_calls().empty());

  // Node down: the cached confirmation stands in.
  rpc.set_offline(true);
  EXPECT_EQ(view.funding_height(kOp0), 95u);
  EXPECT_EQ(view.funding_amount(kOp0), 50'000u);
  EXPECT_FALSE(view.node_online());
}

TEST_F(ViewTest, FundingInMempoolOrUnknownReadsAbsent) {
  on_txout(kOp0, false, Json(nullptr));
  rpc.on("getrawtransaction", {kF, 1}, verbose(kFunding));  // no blockhash: in the mempool
  EXPECT_EQ(view.funding_height(kOp0), std::nullopt);
  EXPECT_EQ(view.funding_amount(kOp0), std::nullopt);
  EXPECT_EQ(view.funding_spk(kOp0), std::nullopt);
  EXPECT_EQ(view.verified_funding_reading(kOp0), std::nullopt);
  EXPECT_EQ(take_calls(), (std::vector<Call>{
                              {"gettxout", {kF, 0, false}},
                              {"getrawtransaction", {kF, 1}},
                              {"gettxout", {kF, 0, false}},
                              {"getrawtransaction", {kF, 1}},
                              {"gettxout", {kF, 0, false}},
                              {"getrawtransaction", {kF, 1}},
                              {"gettxout", {kF, 0, false}},
                              {"getrawtransaction", {kF, 1}},
                          }));

  // Unknown to the node: error -5 is an answer, so the node counts as online.
  rpc.on("getrawtransaction", {kF, 1}, not_found());
  EXPECT_EQ(view.funding_height(kOp0), std::nullopt);
  EXPECT_TRUE(view.node_online());
  EXPECT_EQ(view.last_rpc_error(),
            "getrawtransaction: node error -5: No such mempool or blockchain transaction");
}

TEST_F(ViewTest, SpentFundingKeepsItsHeightThroughTheTxIndex) {
  on_txout(kOp0, false, Json(nullptr));
  rpc.on("getrawtransaction", {kF, 1}, verbose(kFunding, block_hash(95)));
  on_header(block_hash(95), 95, 10);
  rpc.on("getblockcount", Json::array(), 104);
  EXPECT_EQ(view.funding_height(kOp0), 95u);
  // The block's height is checked against the tip, read once, and the best chain must hold the
  // block there.
  EXPECT_EQ(take_calls(), (std::vector<Call>{
                              {"gettxout", {kF, 0, false}},
                              {"getrawtransaction", {kF, 1}},
                              {"getblockheader", {hx(block_hash(95))}},
                              {"getblockcount", Json::array()},
                              {"getblockhash", {95}},
                          }));
  EXPECT_EQ(view.funding_amount(kOp0), 50'000u);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockhash", {95}}}));
}

TEST_F(ViewTest, CachedFundingReorganisedAwayIsReadAfresh) {
  for (bool shorter : {false, true}) {
    SCOPED_TRACE(shorter ? "no block at its height" : "another block at its height");
    rpc.clear_rules();
    BitcoinCoreChainView v{rpc.handle()};  // a fresh view, empty caches
    script_confirmed_unspent(kFunding, 0, 95, 100);
    ASSERT_EQ(v.funding_height(kOp0), 95u);
    rpc.clear_calls();
    ScriptedRpc& node = rpc;

    // The best chain holds another block at the cached block's height, or none.
    if (shorter) {
      node.on("getblockhash", {95}, ScriptedRpc::node_error(-8, "Block height out of range"));
    } else {
      node.on("getblockhash", {95}, hx(block_hash(95, 1)));
    }
    // Afresh: the output is now unconfirmed (back in the mempool).
    node.on("gettxout", {kF, 0, false}, Json(nullptr));
    node.on("getrawtransaction", {kF, 1}, verbose(kFunding));
    EXPECT_EQ(v.funding_height(kOp0), std::nullopt);
    EXPECT_EQ(node.calls(), (std::vector<Call>{
                                {"getblockhash", {95}},
                                {"gettxout", {kF, 0, false}},
                                {"getrawtransaction", {kF, 1}},
                            }));
    // ... and later re-confirmed at another height on the new branch.
    node.on("getrawtransaction", {kF, 1}, verbose(kFunding, block_hash(97, 1)));
    on_header(block_hash(97, 1), 97, 4);
    node.on("getblockcount", Json::array(), 100);
    EXPECT_EQ(v.funding_height(kOp0), 97u);
  }
}

TEST_F(ViewTest, UnreachableNodeWithoutCache) {
  rpc.set_offline(true);
  EXPECT_EQ(view.funding_height(kOp0), std::nullopt);
  EXPECT_EQ(view.funding_spk(kOp0), std::nullopt);
  EXPECT_FALSE(view.node_online());
  EXPECT_EQ(view.last_rpc_error(), "gettxout: transport: Couldn't connect to server");
  EXPECT_EQ(take_calls(),
            (std::vector<Call>{{"gettxout", {kF, 0, false}}, {"gettxout", {kF, 0, false}}}));
  // A later success does not clear the recorded failure.
  rpc.set_offline(false);
  rpc.on("getblockcount", Json::array(), 5);
  EXPECT_EQ(view.tip_height(), 5u);
  EXPECT_TRUE(view.node_online());
  EXPECT_EQ(view.last_rpc_error(), "gettxout: transport: Couldn't connect to server");
}

TEST_F(ViewTest, UnfitReadingsAreNotFound) {
  struct Case {
    const char* what;
    Json txout;
    Json best_header;
  };
  const Case cases[] = {
      {"zero confirmations", utxo(block_hash(100), 0, kFunding, 0), header(100, 1)},
      {"fractional confirmations",
       {{"bestblock", hx(block_hash(100))}, {"confirmations", 2.5}},
       header(100, 1)},
      {"short bestblock", {{"bestblock", "abcd"}, {"confirmations", 3}}, header(100, 1)},
      {"more confirmations than blocks", utxo(block_hash(100), 102, kFunding, 0), header(100, 1)},
      {"best header unreadable", utxo(block_hash(100), 3, kFunding, 0),
       Json({{"height", -1}, {"confirmations", 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on_txout(kOp0, false, c.txout);
    rpc.on("getblockheader", {hx(block_hash(100))}, c.best_header);
    EXPECT_EQ(view.funding_height(kOp0), std::nullopt);
    for (const auto& call : take_calls()) EXPECT_NE(call.method, "getblockhash");
  }
  // The block really lacks the transaction: error -5 from the in-block lookup.
  script_confirmed_unspent(kFunding, 0, 95, 100);
  rpc.on("getrawtransaction", {kF, 1, hx(block_hash(95))}, not_found());
  EXPECT_EQ(view.funding_height(kOp0), std::nullopt);
}

TEST_F(ViewTest, PartialAnswersStillGiveTheHeight) {
  // No block hash from the node: the height stands, nothing is cached, and the amount comes
  // from the transaction index.
  script_confirmed_unspent(kFunding, 0, 95, 100);
  rpc.on("getblockhash", {95}, ScriptedRpc::transport_error("timed out"));
  EXPECT_EQ(view.funding_height(kOp0), 95u);
  take_calls();
  rpc.on("getrawtransaction", {kF, 0}, encoding::to_hex(kFunding.encode()));
  EXPECT_EQ(view.funding_amount(kOp0), 50'000u);
  auto calls = take_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (Call{"getrawtransaction", {kF, 0}}));

  // Block hash known but the verbose answer lacks "hex": the raw lookup by id fails (no
  // txindex), so the block-qualified lookup is tried, and its answer fills the cache.
  rpc.clear_rules();
  rpc.clear_calls();
  BitcoinCoreChainView v{rpc.handle()};
  ScriptedRpc& node = rpc;
  script_confirmed_unspent(kFunding, 0, 95, 100);
  rpc.on("getrawtransaction", {kF, 1, hx(block_hash(95))},
         verbose(kFunding, block_hash(95), false));
  rpc.on("getrawtransaction", {kF, 0}, not_found());
  rpc.on("getrawtransaction", {kF, 0, hx(block_hash(95))}, encoding::to_hex(kFunding.encode()));
  on_header(block_hash(95), 95, 6);
  EXPECT_EQ(v.funding_amount(kOp0), 50'000u);
  EXPECT_EQ(node.calls(), (std::vector<Call>{
                              {"gettxout", {kF, 0, false}},
                              {"getblockheader", {hx(block_hash(100))}},
                              {"getblockcount", Json::array()},
                              {"getblockhash", {100}},
                              {"getblockhash", {95}},
                              {"getrawtransaction", {kF, 1, hx(block_hash(95))}},
                              {"getrawtransaction", {kF, 0}},
                              {"getrawtransaction", {kF, 0, hx(block_hash(95))}},
                          }));
  node.clear_calls();
  EXPECT_EQ(v.funding_spk(kOp1), kFunding.outputs[1].script_pubkey);
  EXPECT_EQ(node.calls(), (std::vector<Call>{{"getblockhash", {95}}}));
}

// Where the node places a block asked about by its hash: a block it holds outside its best chain
// is a reorganisation whatever the heights and whatever else the node is doing (nothing more is
// asked); one it lacks, or holds only the header of, says nothing yet, and the node says itself
// whether it is still downloading (more headers than blocks is no download); an error is no
// answer.
TEST_F(ViewTest, TheNodeSaysWhereABlockItWasAskedAboutStands) {
  using K = BlockStanding::Kind;
  const BlockHash asked = block_hash(120);
  const auto info = [](uint32_t blocks, uint32_t headers, bool ibd) -> RpcResult<Json> {
    return Json{{"blocks", blocks}, {"headers", headers}, {"initialblockdownload", ibd}};
  };
  // A header with its transaction count: none for a block the node holds only the header of.
  const auto held = [&](uint32_t height, int64_t confirmations) -> RpcResult<Json> {
    Json h = header(height, confirmations, asked);
    h["nTx"] = 2;
    return h;
  };
  const auto header_only = [&](uint32_t height, int64_t confirmations) -> RpcResult<Json> {
    Json h = header(height, confirmations, asked);
    h["nTx"] = 0;
    return h;
  };
  struct Case {
    const char* what;
    RpcResult<Json> header;
    std::optional<RpcResult<Json>> chain_info;  // none: not asked
    BlockStanding want;
  };
  const Case cases[] = {
      {"in the best chain", held(120, 3), std::nullopt, {K::InBestChain, 120, 130}},
      {"held outside it", held(120, -1), std::nullopt, {K::OffBestChain, 120, 0}},
      {"only its header, the node caught up",
       header_only(120, -1),
       info(110, 110, false),
       {K::NotKnownYet, 0, 110}},
      {"only its header while more headers wait for their blocks",
       header_only(120, -1),
       info(110, 125, false),
       {K::NotKnownYet, 0, 110}},
      {"only its header in the initial download",
       header_only(120, -1),
       info(110, 125, true),
       {K::Syncing, 0, 110}},
      {"a header that counts no transactions",
       header(120, -1),
       info(110, 110, false),
       {K::NotKnownYet, 0, 110}},
      {"not known, the node caught up",
       no_block(),
       info(110, 110, false),
       {K::NotKnownYet, 0, 110}},
      {"not known while more headers wait for their blocks",
       no_block(),
       info(110, 125, false),
       {K::NotKnownYet, 0, 110}},
      {"not known in the initial download", no_block(), info(110, 125, true), {K::Syncing, 0, 110}},
      {"not known, the node's genesis block alone",
       no_block(),
       info(0, 0, true),
       {K::NotKnownYet, 0, 0}},
      {"an error to the header",
       ScriptedRpc::node_error(-1, "boom"),
       std::nullopt,
       {K::NoAnswer, 0, 0}},
      {"a header without confirmations", Json{{"height", 120}}, std::nullopt, {K::NoAnswer, 0, 0}},
      {"no answer to the sync question",
       no_block(),
       ScriptedRpc::transport_error("connection refused"),
       {K::NoAnswer, 0, 0}},
      {"a sync answer without its blocks", no_block(), Json{{"headers", 110}}, {K::NoAnswer, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRpc node;
    BitcoinCoreChainView fresh{node.handle()};
    node.on("getblockheader", {hx(asked)}, c.header);
    node.on("getblockcount", Json::array(), 130);
    node.on("getblockhash", {120}, hx(asked));
    if (c.chain_info) node.on("getblockchaininfo", Json::array(), *c.chain_info);
    // Asked by the hash its header gives.
    EXPECT_EQ(fresh.block_standing(node.real_hash(asked), 120), c.want);
    std::vector<std::string> want_calls{"getblockheader"};
    // A block in the best chain is no higher than the tip (read once to check), and the best
    // chain names it at its height.
    if (c.want.kind == K::InBestChain) {
      want_calls.push_back("getblockcount");
      want_calls.push_back("getblockhash");
    }
    if (c.chain_info) want_calls.push_back("getblockchaininfo");
    EXPECT_EQ(node.methods(), want_calls);
  }
  // A header that puts itself in the best chain where the best chain holds another block (its
  // fields its own, its height below the tip) is no answer.
  ScriptedRpc node;
  BitcoinCoreChainView fresh{node.handle()};
  node.on("getblockheader", {hx(asked)}, held(120, 3));
  node.on("getblockcount", Json::array(), 130);
  node.on("getblockhash", {120}, hx(block_hash(120, 1)));
  EXPECT_EQ(fresh.block_standing(node.real_hash(asked), 120), (BlockStanding{K::NoAnswer, 0, 130}));
  EXPECT_FALSE(fresh.node_online());
  EXPECT_NE(fresh.last_rpc_error().value_or("").find("where its best chain holds block"),
            std::string::npos)
      << fresh.last_rpc_error().value_or("");
}

}  // namespace
}  // namespace quorvane::chain::test

namespace quorvane::chain::test {
namespace {

// Two threads share one view: each operation's RPCs go out together, never interleaved with
// another operation's.
TEST_F(ViewTest, OperationsOnOneViewDoNotInterleave) {
  on_txout(kOp0, false, Json(nullptr));
  rpc.on("getrawtransaction", {kF, 1}, verbose(kFunding));
  rpc.on("estimatesmartfee", {2, "conservative"}, Json{{"feerate", 0.0001}});
  rpc.on("getmempoolinfo", Json::array(),
         Json{{"mempoolminfee", 0.00001}, {"minrelaytxfee", 0.00001}});
  rpc.set_call_delay(std::chrono::microseconds(300));
  std::thread a([&] {
    for (int i = 0; i < 15; ++i) EXPECT_EQ(view.funding_height(kOp0), std::nullopt);
  });
  std::thread b([&] {
    for (int i = 0; i < 15; ++i) EXPECT_EQ(view.estimated_feerate_sat_vb(), 10u);
  });
  a.join();
  b.join();
  auto calls = rpc.methods();
  ASSERT_EQ(calls.size(), 60u);
  for (size_t i = 0; i < calls.size(); i += 2) {
    if (calls[i] == "gettxout") {
      EXPECT_EQ(calls[i + 1], "getrawtransaction") << i;
    } else {
      EXPECT_EQ(calls[i], "estimatesmartfee") << i;
      EXPECT_EQ(calls[i + 1], "getmempoolinfo") << i;
    }
  }
}

}  // namespace
}  // namespace quorvane::chain::test
