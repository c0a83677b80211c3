// When the node has caught up, on a scripted node: one rule for "still syncing" (the node says it
// is downloading; a header above its blocks is no reason), and a node whose tip is below blocks
// the wallet has seen has not caught up with the wallet, unless it holds the latest of them
// outside its best chain (it has been there and left it: a reorganisation).
#include "chain/scan_memory.h"
#include "node_fixture.h"
#include "support/test_env.h"

namespace quorvane::chain::test {
namespace {

Json chain_info(uint32_t blocks, uint32_t headers, bool ibd) {
  return {{"chain", "regtest"},
          {"blocks", blocks},
          {"headers", headers},
          {"initialblockdownload", ibd}};
}

// A header of the node's, with its transaction count: 0 for a header whose block it does not
// hold.
// The header of the wallet's latest block `hash`, with its transaction count.
Json header_with(const BlockHash& hash, uint32_t height, int64_t confirmations, uint64_t txs) {
  Json h = header(height, confirmations, hash);
  h["nTx"] = txs;
  return h;
}

TEST(CaughtUp, StillSyncingOnlyWhileTheNodeSaysItIsDownloading) {
  struct Case {
    const char* what;
    Json info;
    bool syncing;
  };
  const Case cases[] = {
      {"one header above its blocks", chain_info(1240, 1241, false), false},
      {"many headers above its blocks", chain_info(100, 700, false), false},
      {"caught up", chain_info(700, 700, false), false},
      {"in the initial download", chain_info(700, 700, true), true},
      {"in the initial download, headers ahead", chain_info(0, 705, true), true},
      {"its genesis block alone, no header beyond it", chain_info(0, 0, true), false},
      {"no word on the download", Json{{"blocks", 100}, {"headers", 700}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(still_syncing(c.info).has_value(), c.syncing);
  }
  EXPECT_EQ(still_syncing(chain_info(0, 705, true)),
            "the node is still syncing (at block 0 of 705 headers), in initial block download — "
            "nothing it says of the chain is read until it has caught up; asked again");
}

// A node on the wallet's chain whose tip stands below blocks the wallet has seen: asked once it
// named its chain (no request while that answer's tip reaches them), it has not answered while it
// has not caught up, unless it holds the wallet's latest block outside its best chain.
TEST(CaughtUp, ANodeBelowWhatTheWalletHasSeenHasNotCaughtUp) {
  using CK = ChainCheck::Kind;
  const BlockRef exit{140, block_hash(140, 1)};
  const std::string behind =
      "the node has not caught up with this wallet: its tip 100 is below block 150, which this "
      "wallet has already seen";
  struct Case {
    const char* what;
    uint32_t blocks;  // the tip the node names with its chain
    WalletSeen seen;
    std::optional<RpcResult<Json>> exit_header;  // none: not asked
    std::optional<Json> info;  // the node asked whether it downloads: none, not asked
    CK want;
    std::string said;  // in the check's detail
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"its tip at what the wallet has seen",
       150,
       {150, {exit}},
       std::nullopt,
       std::nullopt,
       CK::Matches,
       "",
       {"getblockchaininfo"}},
      {"nothing seen yet",
       0,
       {0, {}},
       std::nullopt,
       std::nullopt,
       CK::Matches,
       "",
       {"getblockchaininfo"}},
      {"below, the latest block held outside its best chain",
       100,
       {150, {exit}},
       header_with(exit.hash, 140, -1, 3),
       std::nullopt,
       CK::Matches,
       "",
       {"getblockchaininfo", "getblockcount", "getblockheader"}},
      {"below, only the latest block's header",
       100,
       {150, {exit}},
       header_with(exit.hash, 140, -1, 0),
       chain_info(100, 141, false),
       CK::Unanswered,
       behind,
       {"getblockchaininfo", "getblockcount", "getblockheader", "getblockchaininfo"}},
      {"below, the latest block unknown",
       100,
       {150, {exit}},
       ScriptedRpc::node_error(-5, "Block not found"),
       chain_info(100, 100, false),
       CK::Unanswered,
       behind,
       {"getblockchaininfo", "getblockcount", "getblockheader", "getblockchaininfo"}},
      {"below, no block known by hash above its tip",
       100,
       {150, {{90, block_hash(90, 1)}}},
       std::nullopt,
       std::nullopt,
       CK::Unanswered,
       behind,
       {"getblockchaininfo", "getblockcount"}},
      {"below, an error to the header",
       100,
       {150, {exit}},
       ScriptedRpc::node_error(-1, "boom"),
       std::nullopt,
       CK::Unanswered,
       "getblockheader: node error -1: boom",
       {"getblockchaininfo", "getblockcount", "getblockheader"}},
      {"below, the latest block in its best chain after all",
       100,
       {150, {exit}},
       header_with(exit.hash, 140, 1, 3),
       std::nullopt,
       CK::Unanswered,
       "above its tip 100",
       {"getblockchaininfo", "getblockcount", "getblockheader", "getblockcount"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRpc node;
    BitcoinCoreChainView view{node.handle()};
    view.require_chain("regtest");
    // The chain question and the download question get the same answer.
    node.on("getblockchaininfo", Json::array(),
            c.info.value_or(chain_info(c.blocks, c.blocks, false)));
    node.on("getblockcount", Json::array(), c.blocks);
    if (c.exit_header) node.on("getblockheader", {hx(exit.hash)}, *c.exit_header);
    // The wallet knows its blocks by the hashes their headers give.
    WalletSeen seen = c.seen;
    for (auto& b : seen.blocks) b.hash = node.real_hash(b.hash);
    view.require_caught_up(seen);
    const ChainCheck check = view.check_chain();
    EXPECT_EQ(check.kind, c.want) << check.detail;
    EXPECT_NE(check.detail.find(c.said), std::string::npos) << check.detail;
    EXPECT_EQ(node.methods(), c.calls);
    EXPECT_EQ(view.node_online(), c.want == CK::Matches);
  }
}

// The question is asked again at every request until the node has caught up, then not again while
// it answers; a node that comes back (a restart) is asked again, the scan memory's latest block
// counting as seen too.
TEST(CaughtUp, TheNodeIsAskedAgainUntilItHasCaughtUpAndWheneverItComesBack) {
  testing::TempDir dir;
  ScriptedRpc node;
  BitcoinCoreChainView view{node.handle()};
  auto memory = std::make_unique<ScanMemory>(dir.path() / "spend-scans.bin", true);
  memory->remember(OutPoint{block_hash(7, 9), 1}, BlockRef{160, block_hash(160, 2)});
  memory->commit();
  view.remember_scans(std::move(memory));
  view.require_chain("regtest");
  view.require_caught_up({120, {}});
  node.on_any("getblockchaininfo", chain_info(100, 100, false));
  node.on_any("getblockcount", Json(100));
  node.on("getblockheader", {hx(block_hash(160, 2))}, ScriptedRpc::node_error(-5, "not found"));

  EXPECT_EQ(view.tip_height(), 0u);
  EXPECT_NE(view.last_rpc_error()->find("its tip 100 is below block 160"), std::string::npos)
      << *view.last_rpc_error();
  EXPECT_EQ(view.tip_height(), 0u);
  EXPECT_EQ(node.methods(),
            (std::vector<std::string>{"getblockchaininfo", "getblockcount", "getblockheader",
                                      "getblockchaininfo", "getblockcount", "getblockheader",
                                      "getblockchaininfo"}));
  node.clear_calls();

  // Caught up: read, and not asked again while it answers.
  node.on_any("getblockcount", Json(160));
  EXPECT_EQ(view.tip_height(), 160u);
  EXPECT_EQ(view.tip_height(), 160u);
  EXPECT_TRUE(view.node_online());
  EXPECT_EQ(node.methods(),
            (std::vector<std::string>{"getblockcount", "getblockcount", "getblockcount"}));
  node.clear_calls();

  // Gone and back behind: asked which chain it follows, then whether it caught up.
  node.set_offline(true);
  EXPECT_EQ(view.tip_height(), 160u);
  node.set_offline(false);
  node.on_any("getblockcount", Json(100));
  EXPECT_EQ(view.tip_height(), 160u);
  EXPECT_FALSE(view.node_online());
  EXPECT_EQ(node.methods(),
            (std::vector<std::string>{"getblockcount", "getblockchaininfo", "getblockcount",
                                      "getblockheader", "getblockchaininfo"}));
}

}  // namespace
}  // namespace quorvane::chain::test
