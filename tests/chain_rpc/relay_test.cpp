// Fee estimate, broadcast and package submission through a scripted node, and the mapping of
// node refusals onto the wallet's errors.
#include <functional>

#include "node_fixture.h"

namespace quorvane::chain::test {
namespace {

const tx::Transaction kParent = make_tx({OutPoint{block_hash(1, 4), 0}}, {10'000, 240});
const tx::Transaction kChild = make_tx({OutPoint{kParent.txid(), 1}}, {200});
const std::vector<uint8_t> kParentRaw = kParent.encode();
const std::vector<uint8_t> kChildRaw = kChild.encode();

TEST(FeeConversion, BtcPerKvbToSatPerVb) {
  struct Case {
    Json value;
    std::optional<FeeRate> expect;
  };
  const Case cases[] = {
      {0.00001, 1},
      {0.00001001, 2},
      {0.0002, 20},
      {0.00012, 12},
      {0, 1},
      {0.0, 1},
      {1, 100'000},
      {1.0, 100'000},
      {0.000000005, 1},
      {1.5, std::nullopt},
      {-0.00001, std::nullopt},
      {"0.0001", std::nullopt},
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(btc_per_kvb_to_sat_vb(&c.value), c.expect) << c.value.dump();
  EXPECT_EQ(btc_per_kvb_to_sat_vb(nullptr), std::nullopt);
}

TEST_F(ViewTest, FeeEstimateCombinesEstimateAndFloors) {
  struct Case {
    const char* what;
    RpcResult<Json> estimate;
    RpcResult<Json> mempool;
    std::optional<FeeRate> expect;
  };
  auto pool = [](Json minfee, Json relay) {
    return Json{{"mempoolminfee", minfee}, {"minrelaytxfee", relay}};
  };
  const Case cases[] = {
      {"estimate above floors", Json{{"feerate", 0.00012}}, pool(0.00001, 0.00001), 12},
      {"mempool floor wins", Json{{"feerate", 0.00002}}, pool(0.0002, 0.00001), 20},
      {"no estimate, raised mempool floor", Json{{"errors", {"insufficient data"}}},
       pool(0.0002, 0.00001), 20},
      {"no estimate, equal floors", Json{{"errors", {"insufficient data"}}}, pool(0.00001, 0.00001),
       std::nullopt},
      {"no estimate, mempool info fails", ScriptedRpc::transport_error("down"),
       ScriptedRpc::transport_error("down"), std::nullopt},
      {"estimate, mempool info fails", Json{{"feerate", 0.00003}}, ScriptedRpc::node_error(-1, "x"),
       3},
      {"absurd estimate counts as none", Json{{"feerate", 1.5}}, pool(0.00001, 0.00001),
       std::nullopt},
      {"estimate call fails, floors apart", ScriptedRpc::node_error(-32603, "x"),
       pool(0.00005, 0.00001), 5},
      {"estimate with unreadable floors", Json{{"feerate", 0.00004}}, Json{{"mempoolminfee", "x"}},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rpc.on("estimatesmartfee", {2, "conservative"}, c.estimate);
    rpc.on("getmempoolinfo", Json::array(), c.mempool);
    EXPECT_EQ(view.estimated_feerate_sat_vb(), c.expect);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"estimatesmartfee", {2, "conservative"}},
                                               {"getmempoolinfo", Json::array()}}));
  }
}

// The floor is the larger of the two the node reports, whether or not it has an estimate: a
// node restarted with -minrelaytxfee=0.0005 has equal floors, no estimate and a floor of 50.
TEST_F(ViewTest, FeeReadingCarriesTheNodesFloorBesideTheEstimate) {
  struct Case {
    const char* what;
    RpcResult<Json> estimate;
    RpcResult<Json> mempool;
    FeeReading expect;
  };
  auto pool = [](Json minfee, Json relay) {
    return Json{{"mempoolminfee", minfee}, {"minrelaytxfee", relay}};
  };
  const Json none = Json{{"errors", {"insufficient data"}}};
  const Case cases[] = {
      {"raised relay floor, no estimate", none, pool(0.0005, 0.0005), {std::nullopt, 50}},
      {"quiet node", none, pool(0.00001, 0.00001), {std::nullopt, 1}},
      {"mempool floor above relay floor", none, pool(0.0002, 0.00001), {20, 20}},
      {"estimate above the floor", Json{{"feerate", 0.00012}}, pool(0.00001, 0.00001), {12, 1}},
      {"estimate below the floor", Json{{"feerate", 0.00002}}, pool(0.0005, 0.0005), {50, 50}},
      {"one floor unreadable",
       none,
       Json{{"mempoolminfee", "x"}, {"minrelaytxfee", 0.0003}},
       {std::nullopt, 30}},
      {"no floor readable", none, Json{{"mempoolminfee", "x"}}, {}},
      {"mempool info fails",
       Json{{"feerate", 0.00003}},
       ScriptedRpc::transport_error("down"),
       {3, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rpc.on("estimatesmartfee", {2, "conservative"}, c.estimate);
    rpc.on("getmempoolinfo", Json::array(), c.mempool);
    EXPECT_EQ(view.fee_reading(), c.expect);
    EXPECT_EQ(take_calls().size(), 2u);
  }
}

// A view bound to a chain asks the node once which chain it follows, before anything else; a
// node on another chain is asked nothing more, and everything it would answer reads as from a
// node that cannot be reached.
TEST_F(ViewTest, ABoundViewAsksTheChainOnceAndRefusesAnotherChain) {
  rpc.on_any("getblockcount", Json(120));
  rpc.on_any("sendrawtransaction", Json(std::string(64, '0')));
  // Without a chain to follow nothing is asked but the request itself.
  EXPECT_EQ(view.tip_height(), 120u);
  EXPECT_EQ(view.check_chain().kind, ChainCheck::Kind::Matches);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockcount", Json::array()}}));

  view.require_chain("regtest");
  // No answer naming a chain: nothing is believed, and the next request asks again.
  rpc.on_any("getblockchaininfo", ScriptedRpc::transport_error("connection refused"));
  EXPECT_EQ(view.check_chain().kind, ChainCheck::Kind::Unanswered);
  rpc.on_any("getblockchaininfo", Json{{"blocks", 120}});
  EXPECT_EQ(view.check_chain().kind, ChainCheck::Kind::Unanswered);
  // A request stood in for by the unanswered question fails as it did, under its own name.
  rpc.on_any("getblockchaininfo", ScriptedRpc::node_error(-28, "Loading block index…"));
  EXPECT_EQ(view.tip_height(), 120u);
  EXPECT_EQ(view.last_rpc_error(),
            "getblockcount: transport: the node did not say which chain it follows (node error "
            "-28: Loading block index…)");
  EXPECT_EQ(take_calls(), std::vector<Call>(3, Call{"getblockchaininfo", Json::array()}));

  rpc.on_any("getblockchaininfo", Json{{"chain", "regtest"}, {"blocks", 121}});
  rpc.on_any("getblockcount", Json(121));
  EXPECT_EQ(view.tip_height(), 121u);
  EXPECT_EQ(view.check_chain().kind, ChainCheck::Kind::Matches);
  EXPECT_EQ(view.tip_height(), 121u);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockchaininfo", Json::array()},
                                             {"getblockcount", Json::array()},
                                             {"getblockcount", Json::array()}}));

  for (const char* other : {"testnet4", "main", "signet", "test"}) {
    SCOPED_TRACE(other);
    BitcoinCoreChainView bound(rpc.handle());
    bound.require_chain("regtest");
    rpc.on_any("getblockchaininfo", Json{{"chain", other}});
    const std::string text = std::string("node follows the \"") + other +
                             "\" chain, but this wallet runs on regtest — refused; point [node] "
                             "at a regtest node";
    const ChainCheck check = bound.check_chain();
    EXPECT_EQ(check.kind, ChainCheck::Kind::Other);
    EXPECT_EQ(check.detail, text);
    EXPECT_EQ(bound.tip_height(), 0u);
    EXPECT_FALSE(bound.funding_height(OutPoint{block_hash(1), 0}));
    EXPECT_FALSE(bound.estimated_feerate_sat_vb());
    const auto sent = bound.broadcast(kParentRaw);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), ErrorKind::Rpc);
    EXPECT_FALSE(bound.node_online());
    EXPECT_EQ(bound.last_rpc_error(), "sendrawtransaction: transport: " + text);
    EXPECT_EQ(bound.check_chain().kind, ChainCheck::Kind::Other);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockchaininfo", Json::array()}}));
  }
  // A chain name from the node is shown cut to 40 bytes.
  EXPECT_EQ(chain_mismatch_text(std::string(100, 'x'), "testnet4"),
            "node follows the \"" + std::string(40, 'x') +
                "\" chain, but this wallet runs on testnet4 — refused; point [node] at a "
                "testnet4 node");
  // ...and its control and non-ASCII bytes never reach the terminal.
  EXPECT_EQ(chain_mismatch_text("ma\x1b[2Jin\xc3\xa9", "regtest"),
            "node follows the \"ma?[2Jin??\" chain, but this wallet runs on regtest — refused; "
            "point [node] at a regtest node");
}

// What the node says to the chain question decides whether it answered at all: an error, or an
// answer that names no chain, is no answer (a node still loading answers -28 to everything), and
// every request it stood for reads as from a node that cannot be reached.
TEST_F(ViewTest, AChainQuestionAnsweredWithAnErrorOrNoChainIsNoAnswer) {
  struct Case {
    const char* what;
    RpcResult<Json> answer;
    const char* why;
  };
  const Case cases[] = {
      {"loading", ScriptedRpc::node_error(-28, "Loading block index…"),
       "node error -28: Loading block index…"},
      {"other error", ScriptedRpc::node_error(-32601, "Method not found"),
       "node error -32601: Method not found"},
      {"no chain", Json{{"blocks", 120}}, "its answer names none"},
      {"chain not a string", Json{{"chain", 5}}, "its answer names none"},
      {"null answer", Json(nullptr), "its answer names none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BitcoinCoreChainView bound(rpc.handle());
    bound.require_chain("regtest");
    rpc.on_any("getblockchaininfo", c.answer);
    EXPECT_EQ(bound.check_chain().kind, ChainCheck::Kind::Unanswered);
    EXPECT_FALSE(bound.node_online());
    EXPECT_EQ(bound.unanswered_requests(), 1u);
    EXPECT_EQ(bound.tip_height(), 0u);
    EXPECT_FALSE(bound.node_online());
    EXPECT_EQ(bound.unanswered_requests(), 2u);
    EXPECT_EQ(bound.last_rpc_error(),
              std::string("getblockcount: transport: the node did not say which chain it follows (") +
                  c.why + ")");
    const auto sent = bound.broadcast(kParentRaw);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), ErrorKind::Rpc);
    EXPECT_EQ(bound.unanswered_requests(), 3u);
    // Nothing but the question reached the node.
    EXPECT_EQ(take_calls(), std::vector<Call>(3, Call{"getblockchaininfo", Json::array()}));
  }
}

// An error reply is an answer only when it is the method's own "not there" (or a relay's
// refusal); every other error, whatever the method, is no answer, decided in one place.
TEST(NodeAnswers, AnErrorIsAnAnswerOnlyWhenItIsTheMethodsOwn) {
  struct Case {
    const char* method;
    int64_t code;
    bool answer;
  };
  const Case cases[] = {
      {"getrawtransaction", -5, true},    {"getrawtransaction", -1, false},
      {"getblockheader", -5, true},       {"getblockheader", -1, false},
      {"getblock", -5, true},             {"getblock", -1, false},  // "Block not available"
      {"getblockhash", -8, true},         {"getblockhash", -1, false},
      {"getmempoolentry", -5, true},      {"gettxout", -5, false},
      {"gettxout", -1, false},            {"getblockcount", -32603, false},
      {"sendrawtransaction", -26, true},  {"sendrawtransaction", -27, true},
      {"sendrawtransaction", -25, true},  {"sendrawtransaction", -1, false},
      {"submitpackage", -32601, true},    {"submitpackage", -32603, false},
      {"gettxspendingprevout", -32601, true}, {"gettxspendingprevout", -1, false},
      {"getindexinfo", -32601, true},     {"getblockchaininfo", -28, false},
      {"getrawtransaction", -28, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_own_answer(c.method, RpcClientError::rpc(c.code, "x")), c.answer)
        << c.method << " " << c.code;
  EXPECT_FALSE(is_own_answer("getrawtransaction", RpcClientError::transport("gone")));
}

// Through the view: a read that meets an error other than its own "not there" folds into its
// absent answer as with the node down (node_online false, one more unanswered request); its own
// "not there" is an answer.
TEST_F(ViewTest, AnErrorReplyIsCountedAsNoAnswer) {
  const OutPoint op{block_hash(7), 1};
  struct Case {
    const char* what;
    std::function<void()> script;
    bool answered;
  };
  const Case cases[] = {
      {"gettxout -1",
       [&] { on_txout(op, true, ScriptedRpc::node_error(-1, "boom")); }, false},
      {"gettxout -32603",
       [&] { on_txout(op, true, ScriptedRpc::node_error(-32603, "internal")); }, false},
      {"gone from the UTXO set, funding unknown (-5)",
       [&] {
         on_txout(op, true, Json(nullptr));
         on_txout(op, false, Json(nullptr));
         rpc.on("getrawtransaction", {tx::txid_hex(op.txid), 1}, not_found());
       },
       true},
      {"gone, and the funding's lookup answers -1",
       [&] {
         on_txout(op, true, Json(nullptr));
         on_txout(op, false, Json(nullptr));
         rpc.on("getrawtransaction", {tx::txid_hex(op.txid), 1},
                ScriptedRpc::node_error(-1, "boom"));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rpc.clear_rules();
    BitcoinCoreChainView v{rpc.handle()};
    c.script();
    EXPECT_EQ(v.spend_status(op), SpendStatus::unspent());
    EXPECT_EQ(v.node_online(), c.answered);
    EXPECT_EQ(v.unanswered_requests(), c.answered ? 0u : 1u);
  }
}

// A node must keep a synced transaction index once that is required: asked right after the chain
// question, refused by name without one (and asked nothing else), no answer while it is still
// building, and used once it has caught up. A pass asks a refused node again.
TEST_F(ViewTest, ANodeWithoutItsTransactionIndexIsRefusedByName) {
  view.require_chain("regtest");
  view.require_tx_index();
  rpc.on_any("getblockchaininfo", Json{{"chain", "regtest"}});
  rpc.on_any("getindexinfo", Json::object());
  rpc.on_any("getblockcount", Json(120));
  const ChainCheck check = view.check_chain();
  EXPECT_EQ(check.kind, ChainCheck::Kind::Other);
  EXPECT_NE(check.detail.find("the node keeps no transaction index — refused"), std::string::npos)
      << check.detail;
  EXPECT_NE(check.detail.find("-txindex=1"), std::string::npos) << check.detail;
  EXPECT_EQ(view.tip_height(), 0u);
  EXPECT_FALSE(view.node_online());
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockchaininfo", Json::array()},
                                             {"getindexinfo", Json::array({"txindex"})}}));

  // Restarted with the index, still building it: no answer, asked again on the next request.
  rpc.on_any("getindexinfo",
             Json{{"txindex", {{"synced", false}, {"best_block_height", 90}}}});
  view.ask_chain_again();
  EXPECT_FALSE(view.chain_refusal());
  EXPECT_EQ(view.tip_height(), 0u);
  EXPECT_FALSE(view.node_online());
  EXPECT_EQ(view.last_rpc_error(),
            "getblockcount: transport: the node is still building its transaction index (at "
            "block 90) — asked again until it is synced");
  EXPECT_EQ(take_calls(), (std::vector<Call>(2, Call{"getindexinfo", Json::array({"txindex"})})));

  // Synced: used, and not asked again while it answers.
  rpc.on_any("getindexinfo", Json{{"txindex", {{"synced", true}, {"best_block_height", 120}}}});
  EXPECT_EQ(view.tip_height(), 120u);
  EXPECT_EQ(view.tip_height(), 120u);
  EXPECT_TRUE(view.node_online());
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getindexinfo", Json::array({"txindex"})},
                                             {"getblockcount", Json::array()},
                                             {"getblockcount", Json::array()}}));
  // An error reply to the question is no answer either.
  BitcoinCoreChainView other{rpc.handle()};
  other.require_tx_index();
  rpc.on_any("getindexinfo", ScriptedRpc::node_error(-1, "boom"));
  EXPECT_EQ(other.tip_height(), 0u);
  EXPECT_EQ(other.check_chain().kind, ChainCheck::Kind::Unanswered);
  EXPECT_EQ(other.unanswered_requests(), 2u);
}

// The node is asked which chain it follows whenever it comes back: after a request it did not
// answer (gone, or restarted and still loading), before anything else is sent to it. A node back
// on another chain gets nothing more; a loop asks it again once per pass, and uses it again once it
// names the wallet's chain.
TEST_F(ViewTest, TheChainIsAskedAgainWheneverTheNodeComesBack) {
  view.require_chain("regtest");
  rpc.on_any("getblockchaininfo", Json{{"chain", "regtest"}});
  rpc.on_any("getblockcount", Json(120));
  EXPECT_EQ(view.tip_height(), 120u);
  EXPECT_EQ(view.tip_height(), 120u);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockchaininfo", Json::array()},
                                             {"getblockcount", Json::array()},
                                             {"getblockcount", Json::array()}}));

  struct Case {
    const char* what;
    RpcResult<Json> gone;  // the answer of the request that finds the node away
    Height tip;            // the tip the view last read
  };
  const Case cases[] = {
      {"unreachable", ScriptedRpc::transport_error("connection refused"), 120},
      {"restarted, loading", ScriptedRpc::node_error(-28, "Loading block index…"), 121},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rpc.on_any("getblockcount", c.gone);
    const uint64_t before = view.unanswered_requests();
    EXPECT_EQ(view.tip_height(), c.tip);
    EXPECT_FALSE(view.node_online());
    EXPECT_EQ(view.unanswered_requests(), before + 1);
    // Back, on the wallet's chain: asked first, then the request.
    rpc.on_any("getblockcount", Json(c.tip + 1));
    EXPECT_EQ(view.tip_height(), c.tip + 1);
    EXPECT_TRUE(view.node_online());
    EXPECT_EQ(view.tip_height(), c.tip + 1);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockcount", Json::array()},
                                               {"getblockchaininfo", Json::array()},
                                               {"getblockcount", Json::array()},
                                               {"getblockcount", Json::array()}}));
  }
  // An error that is an answer (a transaction it does not know) leaves the chain known.
  const OutPoint unknown{block_hash(7), 0};
  on_txout(unknown, false, Json(nullptr));
  rpc.on("getrawtransaction", {tx::txid_hex(unknown.txid), 1}, not_found());
  EXPECT_FALSE(view.funding_height(unknown));
  EXPECT_TRUE(view.node_online());
  EXPECT_EQ(take_calls().size(), 2u);
  EXPECT_EQ(view.tip_height(), 122u);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockcount", Json::array()}}));

  // Gone, and back naming another chain: refused, and nothing else is sent however much is asked.
  rpc.on_any("getblockcount", ScriptedRpc::transport_error("connection refused"));
  EXPECT_EQ(view.tip_height(), 122u);
  rpc.on_any("getblockchaininfo", Json{{"chain", "main"}});
  rpc.on_any("getblockcount", Json(900'000));
  rpc.on_any("sendrawtransaction", Json(std::string(64, '0')));
  EXPECT_EQ(view.tip_height(), 122u);
  EXPECT_FALSE(view.broadcast(kParentRaw).has_value());
  EXPECT_FALSE(view.estimated_feerate_sat_vb());
  EXPECT_FALSE(view.node_online());
  const std::string refusal =
      "node follows the \"main\" chain, but this wallet runs on regtest — refused; point [node] at "
      "a regtest node";
  EXPECT_EQ(view.chain_refusal(), refusal);
  EXPECT_EQ(view.last_rpc_error(), "getmempoolinfo: transport: " + refusal);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockcount", Json::array()},
                                             {"getblockchaininfo", Json::array()}}));
  // A pass asks it once more, and only that, while it names the other chain.
  view.ask_chain_again();
  EXPECT_EQ(view.tip_height(), 122u);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockchaininfo", Json::array()}}));
  // Back on the wallet's chain: used again.
  rpc.on_any("getblockchaininfo", Json{{"chain", "regtest"}});
  rpc.on_any("getblockcount", Json(123));
  view.ask_chain_again();
  EXPECT_FALSE(view.chain_refusal());
  EXPECT_EQ(view.tip_height(), 123u);
  EXPECT_TRUE(view.node_online());
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockchaininfo", Json::array()},
                                             {"getblockcount", Json::array()}}));
  // Asking again costs nothing while the chain is known.
  view.ask_chain_again();
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(ViewTest, BroadcastSendsTheCallersBytesAndReturnsTheLocalTxid) {
  rpc.on_any("sendrawtransaction", Json(std::string(64, '0')));  // the node's answer is not read
  auto r = view.broadcast(kParentRaw);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, kParent.txid());
  EXPECT_EQ(take_calls(),
            (std::vector<Call>{{"sendrawtransaction", {encoding::to_hex(kParentRaw)}}}));
}

// A send whose reply names no transaction id (a null, missing or ill-typed result) is no answer:
// never reported as sent, its outcome unknown as after a dropped connection.
TEST_F(ViewTest, ASendWhoseReplyNamesNoTransactionIsNoAnswer) {
  const std::vector<std::pair<const char*, Json>> replies = {
      {"null", Json(nullptr)}, {"true", Json(true)}, {"a short string", Json("abc")}};
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    rpc.on_any("sendrawtransaction", reply);
    const auto sent = view.broadcast(kParentRaw);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), ErrorKind::Rpc);
    EXPECT_FALSE(view.node_online());
    rpc.on_any("submitpackage", reply);
    const auto package = view.submit_package(kParentRaw, kParentRaw);
    ASSERT_FALSE(package.has_value());
    EXPECT_EQ(package.error().kind(), ErrorKind::Rpc);
    take_calls();
  }
}

TEST_F(ViewTest, UndecodableInputIsRefusedBeforeAnyRpc) {
  auto trailing = kParentRaw;
  trailing.push_back(0);
  const std::vector<uint8_t> empty;
  EXPECT_EQ(view.broadcast(trailing).error(),
            Error::validation("broadcast: undecodable transaction"));
  EXPECT_EQ(view.broadcast(empty).error(), Error::validation("broadcast: undecodable transaction"));
  EXPECT_EQ(view.submit_package(trailing, trailing).error(),
            Error::validation("package: undecodable parent"));
  EXPECT_EQ(view.submit_package(kParentRaw, trailing).error(),
            Error::validation("package: undecodable child"));
  EXPECT_TRUE(rpc.calls().empty());
}

TEST_F(ViewTest, BroadcastRefusalsFollowTheRejectTableInRowOrder) {
  struct Case {
    std::string message;
    Error expect;
  };
  const std::string fee = "broadcast: fee below the current relay threshold";
  const Case cases[] = {
      {"min relay fee not met, 100 < 110", Error::deadline(fee)},
      {"mempool min fee not met, 1 < 5", Error::deadline(fee)},
      {"package-fee-too-low", Error::deadline(fee)},
      {"package: below min relay feerate", Error::deadline(fee)},
      {"non-BIP68-final", Error::deadline("broadcast: relative timelock not matured")},
      {"Non-Final", Error::deadline("broadcast: transaction not final")},
      {"insufficient fee, rejecting replacement abc; new feerate",
       Error::abort("broadcast: output already in mempool (fee too low to replace)")},
      {"txn-mempool-conflict", Error::abort("broadcast: conflicting spend in the mempool")},
      {"bad-txns-inputs-missingorspent",
       Error::abort("broadcast: inputs missing or already spent")},
      {"Missing inputs", Error::abort("broadcast: inputs missing or already spent")},
      {"tx-size-small; DUST output", Error::validation("policy: dust output")},
      // Earlier rows win when several patterns occur.
      {"dust, min relay fee not met", Error::deadline(fee)},
      {"txn-mempool-conflict; missing inputs",
       Error::abort("broadcast: conflicting spend in the mempool")},
      // No row: the node's own words, in its own letter case.
      {"Scriptverify-Flags-Failed (X)",
       Error::rpc("sendrawtransaction: node error -26: Scriptverify-Flags-Failed (X)")},
  };
  for (const auto& c : cases) {
    rpc.on_any("sendrawtransaction", ScriptedRpc::node_error(-26, c.message));
    auto r = view.broadcast(kParentRaw);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.expect) << c.message;
  }
  EXPECT_EQ(view.broadcast(kParentRaw).error().display(),
            "chain rpc: sendrawtransaction: node error -26: Scriptverify-Flags-Failed (X)");
  EXPECT_TRUE(view.node_online());
}

TEST_F(ViewTest, AlreadyKnownTransactionsBroadcastSuccessfully) {
  const std::pair<int64_t, std::string> known[] = {
      {-27, "Transaction outputs already in utxo set"},
      {-27, "anything at all"},
      {-26, "txn-already-in-mempool"},
      {-26, "TXN-ALREADY-KNOWN"},
      {-25, "Transaction already in block chain"},
      {-25, "Transaction outputs already in UTXO set"},
  };
  for (const auto& [code, message] : known) {
    rpc.on_any("sendrawtransaction", ScriptedRpc::node_error(code, message));
    auto r = view.broadcast(kParentRaw);
    ASSERT_TRUE(r.has_value()) << message << ": " << r.error();
    EXPECT_EQ(*r, kParent.txid());
  }
  // Broadcasting twice yields the same id both times.
  rpc.on_any("sendrawtransaction", Json(hx_tx(kParent)));
  EXPECT_EQ(view.broadcast(kParentRaw).value(), kParent.txid());
  rpc.on_any("sendrawtransaction", ScriptedRpc::node_error(-26, "txn-already-in-mempool"));
  EXPECT_EQ(view.broadcast(kParentRaw).value(), kParent.txid());
}

TEST_F(ViewTest, RelayWithTheNodeDown) {
  rpc.set_offline(true);
  EXPECT_EQ(view.broadcast(kParentRaw).error(),
            Error::rpc("sendrawtransaction: transport: Couldn't connect to server"));
  EXPECT_EQ(view.submit_package(kParentRaw, kChildRaw).error(),
            Error::rpc("submitpackage: transport: Couldn't connect to server"));
  EXPECT_FALSE(view.node_online());
  EXPECT_EQ(view.last_rpc_error(), "submitpackage: transport: Couldn't connect to server");
}

TEST_F(ViewTest, PackageSuccessAndFailures) {
  const Json params =
      Json::array({Json::array({encoding::to_hex(kParentRaw), encoding::to_hex(kChildRaw)})});
  rpc.on("submitpackage", params, Json{{"package_msg", "success"}, {"tx-results", Json::object()}});
  auto ok = view.submit_package(kParentRaw, kChildRaw);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, std::make_pair(kParent.txid(), kChild.txid()));
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"submitpackage", params}}));
  // The parent confirmed meanwhile: the package "failed" on it, but the child's own result (no
  // error) says the node took the child.
  rpc.on("submitpackage", params,
         Json{{"package_msg", "transaction failed"},
              {"tx-results",
               {{"aa", {{"txid", tx::txid_hex(kParent.txid())}, {"error", "txn-already-known"}}},
                {"bb", {{"txid", tx::txid_hex(kChild.txid())}, {"vsize", 120}}}}}});
  auto taken = view.submit_package(kParentRaw, kChildRaw);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(*taken, std::make_pair(kParent.txid(), kChild.txid()));
  take_calls();

  struct Case {
    const char* what;
    RpcResult<Json> answer;
    Error expect;
  };
  const Case cases[] = {
      {"node without submitpackage", ScriptedRpc::node_error(-32601, "Method not found"),
       Error::unimplemented("submitpackage requires Bitcoin Core 26+")},
      {"classified node error", ScriptedRpc::node_error(-25, "package-fee-too-low"),
       Error::deadline("broadcast: fee below the current relay threshold")},
      {"other node error", ScriptedRpc::node_error(-25, "Package Topology Disallowed"),
       Error::rpc("submitpackage: node error -25: Package Topology Disallowed")},
      // Already-known texts are no success for packages.
      {"already known is not success", ScriptedRpc::node_error(-27, "txn-already-known"),
       Error::rpc("submitpackage: node error -27: txn-already-known")},
      {"answer classified by the joined texts",
       Json{{"package_msg", "transaction failed"},
            {"tx-results",
             {{"ff", {{"txid", "x"}, {"error", "min relay fee not met"}}},
              {"0a", {{"txid", "y"}, {"error", "package-fee-too-low"}}}}}},
       Error::deadline("broadcast: fee below the current relay threshold")},
      {"answer joined in key order, own letter case",
       Json{{"package_msg", "Transaction Failed"},
            {"tx-results",
             {{"bb", {{"error", "Second"}}},
              {"aa", {{"error", "First"}}},
              {"cc", {{"txid", "no error"}}},
              {"dd", {{"error", 5}}}}}},
       Error::rpc("submitpackage: Transaction Failed; First; Second")},
      {"the child refused while the parent is known",
       Json{{"package_msg", "transaction failed"},
            {"tx-results",
             {{"aa", {{"txid", tx::txid_hex(kParent.txid())}, {"error", "txn-already-known"}}},
              {"bb", {{"txid", tx::txid_hex(kChild.txid())}, {"error", "Second"}}}}}},
       Error::rpc("submitpackage: transaction failed; txn-already-known; Second")},
      {"answer without texts", Json{{"package_msg", 1}}, Error::rpc("submitpackage: ")},
      // A null result is no answer at all: the package's outcome is unknown.
      {"null answer", Json(nullptr),
       Error::rpc("submitpackage: transport: the node did not answer: its reply carries no "
                  "package result (no result)")},
      {"success in another case", Json{{"package_msg", "Success"}},
       Error::rpc("submitpackage: Success")},
  };
  for (const auto& c : cases) {
    rpc.on("submitpackage", params, c.answer);
    auto r = view.submit_package(kParentRaw, kChildRaw);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.expect) << c.what;
  }
}

TEST(RejectTable, ClassifiesLowerCasedText) {
  EXPECT_EQ(classify_reject("non-bip68-final"),
            Error::deadline("broadcast: relative timelock not matured"));
  EXPECT_EQ(classify_reject("something else"), std::nullopt);
  EXPECT_EQ(classify_reject(""), std::nullopt);
  EXPECT_EQ(map_send_error(kParent.txid(), -26, "DUST").error(),
            Error::validation("policy: dust output"));
}

}  // namespace
}  // namespace quorvane::chain::test
