// Spend resolution against a scripted node: the RPC sequence of each case, the spender cache's
// moves (mempool -> confirmed, replaced, reorganised away) and the witness signature read.
#include "node_fixture.h"

namespace quorvane::chain::test::spend_resolution_test {
namespace {

std::vector<uint8_t> bytes_of(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

const tx::Transaction kFunding = make_tx({OutPoint{block_hash(7, 9), 3}}, {50'000, 20'000});
const OutPoint kOp{kFunding.txid(), 0};
const std::string kF = hx_tx(kFunding);
// The spender of kOp, its replacement, and a mempool neighbour that spends the other output.
const tx::Transaction kSpender =
    make_tx({kOp}, {49'000}, std::vector<std::vector<uint8_t>>{bytes_of(64, 1)});
const tx::Transaction kReplacement =
    make_tx({kOp}, {48'000}, std::vector<std::vector<uint8_t>>{bytes_of(64, 9)});
const tx::Transaction kNeighbour = make_tx({OutPoint{kFunding.txid(), 1}}, {19'000});
const std::string kS = hx_tx(kSpender);
const std::string kR = hx_tx(kReplacement);
const std::string kN = hx_tx(kNeighbour);
// The one question that names kOp's mempool spender.
const Json kSpendingOfOp = Json::array({Json::array({Json{{"txid", kF}, {"vout", 0}}})});
const Call kAskSpender{"gettxspendingprevout", kSpendingOfOp};

class SpendTest : public ViewTest {
 protected:
  // The output is gone from the UTXO set counting the mempool.
  void gone_with_mempool() { on_txout(kOp, true, Json(nullptr)); }
  // Confirmed and still in the confirmed UTXO set (a mempool transaction spends it). Unless a
  // case names the spender, the node is one without "gettxspendingprevout".
  void confirmed_but_spent_in_mempool() {
    gone_with_mempool();
    on_txout(kOp, false, utxo(block_hash(100), 6, kFunding, 0));
    lacks_spending_prevout();
  }
  void lacks_spending_prevout() {
    rpc.on_any("gettxspendingprevout", ScriptedRpc::node_error(-32601, "Method not found"));
  }
  // The node names `spender` as kOp's mempool spender and hands out its bytes.
  void names_spender(const tx::Transaction& spender) {
    rpc.on("gettxspendingprevout", kSpendingOfOp,
           Json::array({Json{{"txid", kF}, {"vout", 0}, {"spendingtxid", hx_tx(spender)}}}));
    rpc.on("getrawtransaction", {hx_tx(spender), 0}, encoding::to_hex(spender.encode()));
  }
  // Spent in a block: gone from both UTXO views; the funding is found by id at 95.
  void spent_in_block(uint32_t tip) {
    gone_with_mempool();
    on_txout(kOp, false, Json(nullptr));
    rpc.on("getrawtransaction", {kF, 1}, verbose(kFunding, block_hash(95)));
    on_header(block_hash(95), 95, tip - 95 + 1);
    rpc.on("getblockcount", Json::array(), tip);
    for (uint32_t h = 95; h <= tip; ++h) rpc.on("getblockhash", {h}, hx(block_hash(h)));
  }
  void on_block(uint32_t h, std::vector<Json> txs) {
    rpc.on("getblock", {hx(block_hash(h)), 2}, block_json(h, std::move(txs)));
  }
};

// An unspent output costs one RPC once the view knows its transaction, which it reads by its id
// the first time (the answer must name the output asked: its value and script).
TEST_F(SpendTest, UnspentCostsOneRpc) {
  on_txout(kOp, true, utxo(block_hash(100), 3, kFunding, 0));
  rpc.on("getrawtransaction", {kF, 0}, encoding::to_hex(kFunding.encode()));
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::unspent());
  EXPECT_EQ(view.spend_txid(kOp), std::nullopt);
  EXPECT_EQ(view.spending_witness_sig(kOp), std::nullopt);
  EXPECT_EQ(view.with_lock([&](auto& locked) { return locked.resolve_spend(kOp); }),
            SpendStatus::unspent());
  std::vector<Call> want{{"gettxout", {kF, 0, true}}, {"getrawtransaction", {kF, 0}}};
  want.insert(want.end(), 3, Call{"gettxout", {kF, 0, true}});
  EXPECT_EQ(take_calls(), want);
  EXPECT_TRUE(view.node_online());
  EXPECT_EQ(view.unanswered_requests(), 0u);

  // A node that cannot be asked gives Unspent too (no known spender).
  rpc.set_offline(true);
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::unspent());
  EXPECT_FALSE(view.node_online());
  EXPECT_EQ(take_calls().size(), 1u);
}

TEST_F(SpendTest, MempoolSpenderThenConfirmedThenReorganisedAway) {
  confirmed_but_spent_in_mempool();
  // The node names the spender: one question and the spender's bytes, whatever the mempool holds.
  names_spender(kSpender);
  rpc.on("getrawtransaction", {kS, 1}, verbose(kSpender));
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::in_mempool());
  EXPECT_EQ(take_calls(), (std::vector<Call>{
                              {"gettxout", {kF, 0, true}},
                              {"gettxout", {kF, 0, false}},
                              kAskSpender,
                              {"getrawtransaction", {kS, 0}},
                          }));

  // Cached: one lookup of the spender per read.
  EXPECT_EQ(view.spend_txid(kOp), kSpender.txid());
  auto sig = view.spending_witness_sig(kOp);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(std::equal(sig->begin(), sig->end(), bytes_of(64, 1).begin()));
  EXPECT_EQ(take_calls(), std::vector<Call>(2, Call{"getrawtransaction", {kS, 1}}));

  // The spender confirms at 101: found through its record and the block it names, which is read
  // (it must hold the spender, at a height no higher than the tip), no scan.
  rpc.on("getrawtransaction", {kS, 1}, verbose(kSpender, block_hash(101)));
  Json block = block_json(101, {verbose(kSpender)});
  block["confirmations"] = 1;
  rpc.on("getblock", {hx(block_hash(101)), 2}, block);
  rpc.on("getblockcount", Json::array(), 101);
  on_header(block_hash(101), 101, 1);
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::confirmed(101));
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getrawtransaction", {kS, 1}},
                                             {"getblock", {hx(block_hash(101)), 1}},
                                             {"getblockcount", Json::array()},
                                             {"getblockhash", {101}}}));
  // Cached at its block: the best chain still names that block at its height.
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::confirmed(101));
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockhash", {101}}}));

  // Node down: the confirmed spender stands.
  rpc.set_offline(true);
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::confirmed(101));
  EXPECT_EQ(view.spend_txid(kOp), kSpender.txid());
  rpc.set_offline(false);

  // Its block leaves the active chain (another block at its height) and the output is back in the
  // UTXO set (the answer checked against the funding, read by its id).
  on_header(block_hash(101), 101, -1);
  rpc.on("getblockhash", {101}, hx(block_hash(101, 1)));
  on_txout(kOp, true, utxo(block_hash(100), 6, kFunding, 0));
  rpc.on("getrawtransaction", {kF, 0}, encoding::to_hex(kFunding.encode()));
  take_calls();
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::unspent());
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockhash", {101}},
                                             {"gettxout", {kF, 0, true}},
                                             {"getrawtransaction", {kF, 0}}}));
  EXPECT_EQ(view.spend_txid(kOp), std::nullopt);
}

TEST_F(SpendTest, ReplacedMempoolSpenderIsFoundInTheSameCall) {
  confirmed_but_spent_in_mempool();
  names_spender(kSpender);
  rpc.on("getrawtransaction", {kS, 1}, verbose(kSpender));
  ASSERT_EQ(view.spend_status(kOp), SpendStatus::in_mempool());
  take_calls();

  rpc.on("getrawtransaction", {kS, 1}, not_found());
  names_spender(kReplacement);
  rpc.on("getrawtransaction", {kR, 1}, verbose(kReplacement));
  EXPECT_EQ(view.spend_txid(kOp), kReplacement.txid());
  EXPECT_EQ(take_calls(), (std::vector<Call>{
                              {"getrawtransaction", {kS, 1}},
                              {"gettxout", {kF, 0, true}},
                              {"gettxout", {kF, 0, false}},
                              kAskSpender,
                              {"getrawtransaction", {kR, 0}},
                          }));
  auto sig = view.spending_witness_sig(kOp);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ((*sig)[0], 9);

  // A mempool spender whose lookup fails stays in the mempool.
  rpc.on("getrawtransaction", {kR, 1}, ScriptedRpc::transport_error("timed out"));
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::in_mempool());
}

TEST_F(SpendTest, SpenderInALaterBlockIsFoundByTheBlockScan) {
  spent_in_block(97);
  on_block(95, {verbose(kFunding)});
  on_block(96, {verbose(kNeighbour), verbose(kSpender)});
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::confirmed(96));
  // One reading asks each thing once (the UTXO set without the mempool is asked once, where the
  // spend and the funding reads both need it).
  EXPECT_EQ(take_calls(), (std::vector<Call>{
                              {"gettxout", {kF, 0, true}},
                              {"gettxout", {kF, 0, false}},
                              {"getrawtransaction", {kF, 1}},
                              {"getblockheader", {hx(block_hash(95))}},
                              {"getblockcount", Json::array()},
                              {"getblockhash", {95}},
                              {"getblock", {hx(block_hash(95)), 2}},
                              {"getblockhash", {96}},
                              {"getblock", {hx(block_hash(96)), 2}},
                          }));
  EXPECT_EQ(view.tip_height(), 97u);
  take_calls();
  on_header(block_hash(96), 96, 2);
  EXPECT_EQ(view.spend_txid(kOp), kSpender.txid());
  EXPECT_EQ(take_calls(), (std::vector<Call>{{"getblockhash", {96}}}));
}

TEST_F(SpendTest, SpenderInTheFundingBlock) {
  spent_in_block(99);
  on_block(95, {verbose(kFunding), verbose(kSpender)});
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::confirmed(95));
  auto calls = take_calls();
  EXPECT_EQ(calls.back(), (Call{"getblock", {hx(block_hash(95)), 2}}));
}

TEST_F(SpendTest, BlockScanStopsOnABlockItCannotProve) {
  // The block's verbose entry lacks "hex": without the bytes nothing proves the entry is the
  // block's, and the block is no answer (no other request stands in for it).
  spent_in_block(96);
  on_block(95, {verbose(kFunding)});
  on_block(96, {verbose(kSpender, std::nullopt, false)});
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::unspent());
  EXPECT_EQ(take_calls().back(), (Call{"getblock", {hx(block_hash(96)), 2}}));
  EXPECT_EQ(view.unanswered_requests(), 1u);
  EXPECT_NE(view.last_rpc_error().value_or("").find("getblock: "), std::string::npos)
      << view.last_rpc_error().value_or("");

  struct Case {
    const char* what;
    RpcResult<Json> block96;
  };
  const Case cases[] = {
      {"getblock fails", ScriptedRpc::transport_error("timed out")},
      {"getblock null", Json(nullptr)},
      {"tx not an array", Json{{"tx", "nope"}}},
      {"spender without a txid",
       Json{{"tx", Json::array({Json{{"vin", verbose(kSpender)["vin"]}}})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rpc.clear_rules();
    BitcoinCoreChainView v{rpc.handle()};
    spent_in_block(97);
    on_block(95, {verbose(kFunding)});
    rpc.on("getblock", {hx(block_hash(96)), 2}, c.block96);
    on_block(97, {verbose(kSpender)});
    rpc.clear_calls();
    EXPECT_EQ(v.spend_status(kOp), SpendStatus::unspent());
    // The scan ended at 96 and nothing was cached: the next read scans again.
    for (const auto& call : rpc.calls()) EXPECT_NE(call, (Call{"getblockhash", {97}}));
    EXPECT_EQ(v.spend_txid(kOp), std::nullopt);
  }

  // A funding height above the known tip answers Unspent without a scan.
  rpc.clear_rules();
  rpc.clear_calls();
  BitcoinCoreChainView v{rpc.handle()};
  spent_in_block(95);
  rpc.on("getblockcount", Json::array(), 94);
  EXPECT_EQ(v.spend_status(kOp), SpendStatus::unspent());
  EXPECT_EQ(rpc.calls().back(), (Call{"getblockcount", Json::array()}));
}

// A node without "gettxspendingprevout" (older than Bitcoin Core 24) has its mempool read one
// transaction at a time; it is asked that question once.
TEST_F(SpendTest, UnconfirmedFundingWithAMempoolSpender) {
  gone_with_mempool();
  lacks_spending_prevout();
  on_txout(kOp, false, Json(nullptr));
  rpc.on("getrawtransaction", {kF, 1}, verbose(kFunding));
  rpc.on("getrawmempool", Json::array(), Json::array({kF, kN, kS}));
  // One lookup fails outright: it is skipped and recorded, and the scan goes on.
  rpc.on("getrawtransaction", {kN, 1}, ScriptedRpc::node_error(-1, "boom"));
  rpc.on("getrawtransaction", {kS, 1}, verbose(kSpender));
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::in_mempool());
  EXPECT_EQ(take_calls(), (std::vector<Call>{
                              {"gettxout", {kF, 0, true}},
                              {"gettxout", {kF, 0, false}},
                              {"getrawtransaction", {kF, 1}},
                              kAskSpender,
                              {"getrawmempool", Json::array()},
                              {"getrawtransaction", {kN, 1}},
                              {"getrawtransaction", {kS, 1}},
                          }));
  EXPECT_EQ(view.last_rpc_error(), "getrawtransaction: node error -1: boom");
  // Looked up again once the spender was replaced: the mempool is read, without the question.
  rpc.on("getrawtransaction", {kS, 1}, not_found());
  rpc.on("getrawmempool", Json::array(), Json::array({kF, kR}));
  rpc.on("getrawtransaction", {kR, 1}, verbose(kReplacement));
  EXPECT_EQ(view.spend_status(kOp), SpendStatus::in_mempool());
  const auto again = take_calls();
  EXPECT_EQ(std::ranges::count(again, kAskSpender), 0) << again.size();
  EXPECT_EQ(std::ranges::count(again, Call{"getrawmempool", Json::array()}), 1);

  // A funding the node has never heard of (and this view never saw): Unspent.
  rpc.clear_rules();
  BitcoinCoreChainView fresh{rpc.handle()};
  gone_with_mempool();
  on_txout(kOp, false, Json(nullptr));
  rpc.on("getrawtransaction", {kF, 1}, not_found());
  EXPECT_EQ(fresh.spend_status(kOp), SpendStatus::unspent());
}

// The named spender is believed only when the node's bytes are that transaction and spend the
// output; a question the node answers with an error finds nothing, and the mempool is not read.
TEST_F(SpendTest, ANamedSpenderIsCheckedAndAnErrorFindsNothing) {
  struct Case {
    const char* what;
    RpcResult<Json> named;
    RpcResult<Json> bytes;
  };
  const Json named_s =
      Json::array({Json{{"txid", kF}, {"vout", 0}, {"spendingtxid", kS}}});
  const Case cases[] = {
      {"not spent in the mempool", Json::array({Json{{"txid", kF}, {"vout", 0}}}),
       ScriptedRpc::node_error(-5, "unused")},
      {"the bytes of another transaction", named_s, encoding::to_hex(kNeighbour.encode())},
      {"the named one does not spend it", Json::array({Json{{"txid", kF}, {"vout", 0},
                                                            {"spendingtxid", kN}}}),
       ScriptedRpc::node_error(-5, "unused")},
      {"an internal error", ScriptedRpc::node_error(-32603, "internal"),
       ScriptedRpc::node_error(-5, "unused")},
      {"its bytes unreadable", named_s, Json("zz")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rpc.clear_rules();
    BitcoinCoreChainView v{rpc.handle()};
    gone_with_mempool();
    on_txout(kOp, false, utxo(block_hash(100), 6, kFunding, 0));
    rpc.on("gettxspendingprevout", kSpendingOfOp, c.named);
    rpc.on("getrawtransaction", {kS, 0}, c.bytes);
    rpc.on("getrawtransaction", {kN, 0}, encoding::to_hex(kNeighbour.encode()));
    rpc.on("getrawmempool", Json::array(), Json::array({kS}));
    rpc.on("getrawtransaction", {kS, 1}, verbose(kSpender));
    // Past the mempool, the funding's own record: not found, so no block scan either.
    rpc.on("getrawtransaction", {kF, 1}, not_found());
    take_calls();
    EXPECT_NE(v.spend_status(kOp), SpendStatus::in_mempool());
    EXPECT_EQ(v.spend_txid(kOp), std::nullopt);
    for (const auto& call : take_calls()) EXPECT_NE(call.method, "getrawmempool");
  }
}

TEST_F(SpendTest, WitnessSignatureOfTheMatchingInput) {
  struct Case {
    std::vector<std::vector<uint8_t>> witness;
    std::optional<std::vector<uint8_t>> expect;
  };
  const Case cases[] = {
      {{bytes_of(63, 1)}, std::nullopt},
      {{bytes_of(64, 1), bytes_of(32, 7)}, bytes_of(64, 1)},
      {{bytes_of(65, 3)}, bytes_of(64, 3)},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The escrow is the spender's second input; the first input's witness must be ignored.
    tx::Transaction s = make_tx({OutPoint{block_hash(3, 3), 0}, kOp}, {1000});
    s.inputs[0].witness = {bytes_of(64, 0xA0)};
    s.inputs[1].witness = c.witness;
    rpc.clear_rules();
    BitcoinCoreChainView v{rpc.handle()};
    confirmed_but_spent_in_mempool();
    rpc.on("getrawmempool", Json::array(), Json::array({hx_tx(s)}));
    rpc.on("getrawtransaction", {hx_tx(s), 1}, verbose(s));
    auto sig = v.spending_witness_sig(kOp);
    ASSERT_EQ(sig.has_value(), c.expect.has_value()) << c.witness.size();
    if (sig) EXPECT_TRUE(std::equal(sig->begin(), sig->end(), c.expect->begin()));
  }
}

// The spender as the node showed it, witness and all; nothing while the output is unspent.
TEST_F(SpendTest, SpendingTransactionIsTheSpenderWithItsWitness) {
  on_txout(kOp, true, utxo(block_hash(100), 3, kFunding, 0));
  EXPECT_EQ(view.spending_tx(kOp), std::nullopt);
  rpc.clear_rules();
  confirmed_but_spent_in_mempool();
  rpc.on("getrawmempool", Json::array(), Json::array({kS}));
  rpc.on("getrawtransaction", {kS, 1}, verbose(kSpender));
  EXPECT_EQ(view.spending_tx(kOp), kSpender.encode());
}

// The outputs paying a script in the block at a height: one getblockhash and one getblock, and
// nothing (not a failure) when the node has no such block or does not answer.
TEST_F(SpendTest, BlockOutputsPayingAScript) {
  const std::vector<uint8_t> want = kFunding.outputs[1].script_pubkey;
  const auto out = [](uint32_t n, const std::vector<uint8_t>& spk) {
    return Json{{"n", n}, {"scriptPubKey", {{"hex", encoding::to_hex(spk)}}}};
  };
  tx::Transaction tb = make_tx({OutPoint{block_hash(3, 3), 0}}, {1'000, 2'000, 3'000});
  tb.outputs[0].script_pubkey = want;
  tb.outputs[1].script_pubkey = {0x51};
  tb.outputs[2].script_pubkey = want;
  // The outputs are read from the transactions' bytes: what the node wrote beside them (an
  // output 7 paying the script, another id) proves nothing.
  Json b = verbose(tb);
  b["vout"] = Json::array({out(7, want)});
  b["txid"] = kS;
  rpc.on("getblockhash", {120}, hx(block_hash(120)));
  on_block(120, {verbose(kFunding), b});
  EXPECT_EQ(view.block_outputs_paying(120, want),
            (std::vector<OutPoint>{{kFunding.txid(), 1}, {tb.txid(), 0}, {tb.txid(), 2}}));
  EXPECT_EQ(take_calls(),
            (std::vector<Call>{{"getblockhash", {120}}, {"getblock", {hx(block_hash(120)), 2}}}));
  EXPECT_TRUE(view.block_outputs_paying(120, {0x52}).empty());
  rpc.on("getblockhash", {121}, ScriptedRpc::node_error(-8, "Block height out of range"));
  EXPECT_TRUE(view.block_outputs_paying(121, want).empty());
  rpc.set_offline(true);
  EXPECT_TRUE(view.block_outputs_paying(120, want).empty());
  EXPECT_FALSE(view.node_online());
}

TEST(VinSpends, MatchesTxidAndIndexExactly) {
  const std::string id(64, 'a');
  struct Case {
    Json tx;
    bool match;
  };
  const Case cases[] = {
      {{{"vin", Json::array({{{"txid", id}, {"vout", 2}}})}}, true},
      {{{"vin", Json::array({{{"coinbase", "03"}}, {{"txid", id}, {"vout", 2}}})}}, true},
      {{{"vin", Json::array({{{"txid", id}, {"vout", 1}}})}}, false},
      {{{"vin", Json::array({{{"txid", std::string(64, 'A')}, {"vout", 2}}})}}, false},
      {{{"vin", Json::array({{{"txid", id}, {"vout", -2}}})}}, false},
      {{{"vin", Json::array({{{"txid", id}, {"vout", 2.0}}})}}, false},
      {{{"vin", Json::array({{{"coinbase", "03"}, {"vout", 2}}})}}, false},
      {{{"vin", "x"}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(vin_spends(c.tx, id, 2), c.match) << c.tx.dump();
}

}  // namespace
}  // namespace quorvane::chain::test::spend_resolution_test
