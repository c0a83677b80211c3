// A reply is an answer only when it is what was asked: the header or the block of the hash asked
// (a block holding its coinbase first), an output reply naming its best block, confirmations,
// value and script, and those of the output asked, the transaction of the id asked. Anything else
// is no answer, whatever the rest of the pass read. And the spend memory keeps only what a whole
// pass proved.
#include <algorithm>

#include "chain/scan_memory.h"
#include "node_fixture.h"
#include "support/test_env.h"

namespace quorvane::chain::test::reply_checks_test {
namespace {

const tx::Transaction kFunding = make_tx({OutPoint{block_hash(5, 5), 0}}, {40'000, 40'000});
const std::string kF = hx_tx(kFunding);
const OutPoint kOp0{kFunding.txid(), 0};
const OutPoint kOp1{kFunding.txid(), 1};

Json with_value(Json output, double btc) {
  output["value"] = btc;
  return output;
}

// A reply as a node gives it to each method, and the same reply changed: every change is no
// answer, saying what the reply is not.
TEST(ReplyChecks, AReplyThatIsNotWhatWasAskedIsNoAnswer) {
  // Blocks as a node gives them: each header hashes to its hash, its transactions to its root.
  const tx::Transaction spender = make_tx({kOp0}, {39'000});
  const Json block = testing::seal_block(block_json(120, {verbose(kFunding), verbose(spender)}));
  const BlockHash asked = *parse_blockhash(block["hash"]);
  // A header with the fields its hash is taken of.
  const Json sealed_header = testing::seal_header(header(120, 3), hx(block_hash(119)));
  const BlockHash header_hash = *parse_blockhash(sealed_header["hash"]);
  Json other_nonce = sealed_header;
  other_nonce["nonce"] = 1;
  const auto with = [](Json j, const char* key, Json value) {
    j[key] = std::move(value);
    return j;
  };
  const auto without = [](Json j, const char* key) {
    j.erase(key);
    return j;
  };
  Json not_coinbase_first = block;
  std::swap(not_coinbase_first["tx"][0], not_coinbase_first["tx"][1]);
  const Json other_block = testing::seal_block(block_json(119, {verbose(spender)}));
  Json without_spend = block;
  without_spend["tx"].erase(2);
  tx::Transaction paid_more = spender;
  paid_more.outputs[0].value += 1;
  Json altered_outputs = block;
  altered_outputs["tx"][2] = verbose(paid_more);
  tx::Transaction resigned = spender;
  resigned.inputs[0].witness = {std::vector<uint8_t>(64, 0x77)};
  Json altered_witness = block;
  altered_witness["tx"][2] = verbose(resigned);
  // Every transaction without its witnesses: the same ids, while the coinbase still commits to
  // the witnesses taken away.
  Json stripped = block;
  for (auto& t : stripped["tx"]) {
    auto d = tx::Transaction::decode(*encoding::from_hex(t["hex"].get<std::string>()));
    for (auto& in : d->inputs) in.witness.clear();
    t["hex"] = encoding::to_hex(d->encode());
  }
  // Three transactions and the last again: the same root as the three alone.
  Json tail_twice = block;
  tail_twice["tx"].push_back(block["tx"][2]);
  Json without_hex = block;
  without_hex["tx"][2].erase("hex");
  // The node's "vin" says the spender spends another output: only its bytes count.
  Json claimed_vin = block;
  claimed_vin["tx"][2]["vin"][0]["vout"] = 1;
  const Json genesis = testing::seal_block(without(block_json(0, {}), "previousblockhash"));
  Json ids = Json::array();
  for (const Json& t : block["tx"]) ids.push_back(t["txid"]);
  const Json output = utxo_json(block_hash(130), 11, kFunding, 0);
  Json no_script = output;
  no_script.erase("scriptPubKey");
  struct Case {
    const char* what;
    const char* method;
    std::vector<Json> params;
    Json result;
    std::optional<std::string> lacks;  // none: an answer
  };
  const Case cases[] = {
      {"the header asked", "getblockheader", {hx(header_hash)}, sealed_header, std::nullopt},
      {"a header whose fields do not hash to the hash asked",
       "getblockheader",
       {hx(header_hash)},
       other_nonce,
       "its reply carries no header of the block asked (its fields do not hash to it) (a result "
       "of type object)"},
      {"another block's header",
       "getblockheader",
       {hx(header_hash)},
       header(0, 121),
       "its reply is the header of another block than the one asked (" + hx(block_hash(0)) + ")"},
      {"a header without its hash",
       "getblockheader",
       {hx(header_hash)},
       without(header(120, 3), "hash"),
       "its reply carries no block header"},
      {"the block asked", "getblock", {hx(asked), 2}, block, std::nullopt},
      {"another block",
       "getblock",
       {hx(asked), 2},
       other_block,
       "its reply is another block than the one asked (" + other_block["hash"].get<std::string>() +
           ")"},
      {"the block with its witnesses stripped",
       "getblock",
       {hx(asked), 2},
       stripped,
       "its reply carries no block whose witnesses are its own (the coinbase does not commit to "
       "them) (a result of type object)"},
      {"the block emptied",
       "getblock",
       {hx(asked), 2},
       with(block, "tx", Json::array()),
       "its reply carries no whole block (its transactions do not begin with a coinbase)"},
      {"the coinbase not first",
       "getblock",
       {hx(asked), 2},
       not_coinbase_first,
       "its reply carries no whole block (its transactions do not begin with a coinbase)"},
      {"the coinbase alone",
       "getblock",
       {hx(asked), 2},
       with(block, "tx", Json::array({block["tx"][0]})),
       "its reply carries no block whose transactions are its own (their merkle root is not its "
       "header's)"},
      {"a transaction left out",
       "getblock",
       {hx(asked), 2},
       without_spend,
       "its reply carries no block whose transactions are its own (their merkle root is not its "
       "header's)"},
      {"another block's transactions",
       "getblock",
       {hx(asked), 2},
       with(block, "tx", other_block["tx"]),
       "its reply carries no block whose transactions are its own (their merkle root is not its "
       "header's)"},
      {"a transaction's bytes changed",
       "getblock",
       {hx(asked), 2},
       altered_outputs,
       "its reply carries no block whose transactions are its own (their merkle root is not its "
       "header's)"},
      {"a transaction's witness changed",
       "getblock",
       {hx(asked), 2},
       altered_witness,
       "its reply carries no block whose witnesses are its own (the coinbase does not commit to "
       "them)"},
      {"the last transaction twice",
       "getblock",
       {hx(asked), 2},
       tail_twice,
       "its reply carries no block whose transactions are its own"},
      {"a transaction without its bytes",
       "getblock",
       {hx(asked), 2},
       without_hex,
       "its reply carries no whole block (a transaction without its bytes)"},
      {"a header field changed",
       "getblock",
       {hx(asked), 2},
       with(block, "time", block["time"].get<uint32_t>() + 1),
       "its reply carries no block of the hash asked (its header's fields do not hash to it)"},
      {"a header without its merkle root",
       "getblock",
       {hx(asked), 2},
       without(block, "merkleroot"),
       "its reply carries no block header"},
      {"a member beside the bytes changed (the bytes are what is read)",
       "getblock",
       {hx(asked), 2},
       claimed_vin,
       std::nullopt},
      {"no parent above the genesis block",
       "getblock",
       {hx(asked), 2},
       without(block, "previousblockhash"),
       "its reply carries no block"},
      {"no height",
       "getblock",
       {hx(asked), 2},
       without(block, "height"),
       "its reply carries no block"},
      {"the genesis block, no parent", "getblock", {genesis["hash"], 2}, genesis, std::nullopt},
      {"a block by its transaction ids",
       "getblock",
       {hx(asked), 1},
       with(block, "tx", ids),
       std::nullopt},
      {"a block by its transaction ids, one left out",
       "getblock",
       {hx(asked), 1},
       with(block, "tx", Json::array({ids[0], ids[1]})),
       "its reply carries no block whose transactions are its own (their merkle root is not its "
       "header's)"},
      {"a block by its transaction ids, none",
       "getblock",
       {hx(asked), 1},
       with(block, "tx", Json::array()),
       "its reply carries no whole block (its transactions do not begin with a coinbase)"},
      {"an output", "gettxout", {kF, 0, true}, output, std::nullopt},
      {"no output (spent)", "gettxout", {kF, 0, true}, Json(nullptr), std::nullopt},
      {"an empty object", "gettxout", {kF, 0, true}, Json::object(), "its reply carries no output"},
      {"an output without its script",
       "gettxout",
       {kF, 0, true},
       no_script,
       "its reply carries no output"},
      {"an output without its best block",
       "gettxout",
       {kF, 0, true},
       without(output, "bestblock"),
       "its reply carries no output"},
      {"an output of negative value",
       "gettxout",
       {kF, 0, true},
       with(output, "value", -0.1),
       "its reply carries no output"},
      {"the transaction asked", "getrawtransaction", {kF, 1}, verbose(kFunding), std::nullopt},
      {"another transaction",
       "getrawtransaction",
       {kF, 1},
       with(verbose(kFunding), "txid", hx(block_hash(7))),
       "its reply is another transaction than the one asked (" + hx(block_hash(7)) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lacks = lacks_answer(c.method, c.params, c.result);
    ASSERT_EQ(lacks.has_value(), c.lacks.has_value()) << lacks.value_or("(an answer)");
    if (lacks) EXPECT_EQ(lacks->substr(0, c.lacks->size()), *c.lacks) << *lacks;
  }
}

class ReplyViewTest : public ViewTest {
 protected:
  testing::TempDir dir;
  std::filesystem::path file = dir / ScanMemory::kFileName;

  // Both outputs unspent at the tip 130, which the node names; the funding by its id.
  void both_unspent() {
    rpc.on("getblockchaininfo", Json::array(),
           Json{{"chain", "regtest"}, {"blocks", 130}, {"bestblockhash", hx(block_hash(130))}});
    for (const OutPoint& op : {kOp0, kOp1})
      on_txout(op, true, utxo(block_hash(130), 11, kFunding, op.vout));
    rpc.on("getrawtransaction", {kF, 0}, encoding::to_hex(kFunding.encode()));
  }
};

// An output reply that names another output than the one asked (another output's true answer at
// the current best block) is no answer: the output counts as unspent only on the node's word
// about it, and nothing is kept of it. The funding is read by its id to check it, once.
TEST_F(ReplyViewTest, AnOutputReplyNamingAnotherOutputIsNoAnswer) {
  both_unspent();
  tx::Transaction other = kFunding;
  other.outputs[0].script_pubkey.back() ^= 0x01;
  for (const auto& [what, reply] : std::vector<std::pair<const char*, Json>>{
           {"another script", utxo(block_hash(130), 11, other, 0)},
           {"another value", with_value(utxo(block_hash(130), 11, kFunding, 0), 0.00041)}}) {
    SCOPED_TRACE(what);
    std::filesystem::remove(file);
    on_txout(kOp0, true, reply);
    BitcoinCoreChainView v{rpc.handle()};
    v.remember_scans(std::make_unique<ScanMemory>(file, true));
    v.tip_block();
    rpc.clear_calls();
    EXPECT_EQ(v.spend_status(kOp0), SpendStatus::unspent());
    EXPECT_EQ(v.unanswered_requests(), 1u);
    EXPECT_FALSE(v.node_online());
    EXPECT_NE(v.last_rpc_error().value_or("").find(
                  "gettxout: the node did not answer: its reply is another output than the one "
                  "asked"),
              std::string::npos)
        << v.last_rpc_error().value_or("");
    EXPECT_EQ(rpc.calls(),
              (std::vector<Call>{{"gettxout", {kF, 0, true}}, {"getrawtransaction", {kF, 0}}}));
    // The other output, named rightly, is an answer (its funding known now: one request).
    rpc.clear_calls();
    EXPECT_EQ(v.spend_status(kOp1), SpendStatus::unspent());
    EXPECT_EQ(v.unanswered_requests(), 1u);
    EXPECT_EQ(rpc.calls(), (std::vector<Call>{{"gettxout", {kF, 1, true}}}));
  }
  // Nothing was kept of the output named wrongly.
  EXPECT_EQ(ScanMemory(file, false).clean_through(kOp0), std::nullopt);
}

// The spend memory keeps what a pass read only once every request of the pass was answered: a
// pass whose second reading went unanswered keeps nothing of its first. Outside a pass, each
// reading is its own.
TEST_F(ReplyViewTest, APassWithARequestUnansweredKeepsNothingOfWhatItRead) {
  both_unspent();
  const BlockRef tip{130, block_hash(130)};
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the second reading unanswered" : "every reading answered");
    std::filesystem::remove(file);
    on_txout(kOp1, true,
             fails ? ScriptedRpc::transport_error("timed out")
                   : RpcResult<Json>(utxo(block_hash(130), 11, kFunding, 1)));
    {
      BitcoinCoreChainView v{rpc.handle()};
      v.remember_scans(std::make_unique<ScanMemory>(file, true));
      v.begin_pass();
      v.tip_block();
      EXPECT_EQ(v.spend_status(kOp0), SpendStatus::unspent());
      EXPECT_EQ(v.spend_status(kOp1), SpendStatus::unspent());
      EXPECT_EQ(v.pass_unanswered(), fails);
      // The next pass begins: the one before is settled.
      v.begin_pass();
    }
    const ScanMemory kept(file, false);
    EXPECT_EQ(kept.clean_through(kOp0), fails ? std::nullopt : std::optional(tip));
    EXPECT_EQ(kept.clean_through(kOp1), fails ? std::nullopt : std::optional(tip));
  }
  // No pass: the first reading, answered, is kept; the second, unanswered, is not.
  std::filesystem::remove(file);
  on_txout(kOp1, true, ScriptedRpc::transport_error("timed out"));
  {
    BitcoinCoreChainView v{rpc.handle()};
    v.remember_scans(std::make_unique<ScanMemory>(file, true));
    v.tip_block();
    v.spend_status(kOp0);
    v.spend_status(kOp1);
  }
  const ScanMemory kept(file, false);
  EXPECT_EQ(kept.clean_through(kOp0), std::optional(tip));
  EXPECT_EQ(kept.clean_through(kOp1), std::nullopt);
}

}  // namespace
}  // namespace quorvane::chain::test::reply_checks_test
