// A node that answers with errors where it should answer, on a real regtest node behind a proxy
// that turns chosen replies into JSON-RPC errors (or into replies without a result), a node still
// syncing, and a node that cannot look transactions up:
// - an error reply is no answer, whatever the method: a pass that meets one moves no coin, re-opens
//   no settled swap, sends nothing and writes nothing, says what the node answered, exits 2, and
//   asks the node nothing more once it failed; the next clean pass finds everything where it was;
// - so is a reply whose result is null, missing or of another type than the method returns, and a
//   method's own "not there" of a block the node has just shown (the chain moved under the pass);
// - a node in initial block download, its blocks behind its headers, has not answered yet;
// - a node without a transaction index (a pruned one) is refused by name before anything is read,
//   and nothing in the wallet changes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/finished_swaps.h"
#include "support/program_run.h"
#include "chain/scan_memory.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_regtest::node_faults_test {
namespace {

namespace fs = std::filesystem;
using testing::FinishedHome;
using testing::ProgramRun;

constexpr const char* kPass = "fault pass";

// The wallet's files, the spend lookups' memory aside (a cache of blocks the node really showed).
std::map<std::string, std::string> kept_files(const fs::path& dir) {
  auto files = wallet_files(dir);
  std::erase_if(files, [](const auto& f) {
    return fs::path(f.first).filename() == chain::ScanMemory::kFileName;
  });
  return files;
}

// A wallet with ten swaps settled deep (their exits kept by a first `recover`) and one onboarded
// deposit: units, change and reserve, all unspent on the node.
FinishedHome settled_and_onboarded(testing::RegtestNode& node, testing::RpcCountProxy& proxy,
                                   const std::string& name) {
  const testing::CoinKey key(0x5A);
  FinishedHome home =
      testing::make_finished_home(node, key, proxy.node_section(), 10, 0x5A, kPass, name);
  onboard_home(node, home, kPass);
  const ProgramRun first = run_home(home, kPass, {"recover"});
  EXPECT_EQ(first.status, 0) << first.err;
  return home;
}

using Fault = testing::RpcCountProxy::ErrorFault;
using Reply = testing::RpcCountProxy::Reply;
using Change = testing::RpcCountProxy::ReplyChange;

// Before a run that `forgets` the spend lookups' memory: its pass reads every block again.
void forget_scans(const FinishedHome& home, bool forgets) {
  if (forgets) fs::remove(home.data / chain::ScanMemory::kFileName);
}

// Requests of one clean pass of each command, on the wallet as it stands.
std::map<std::string, int> clean_passes(const FinishedHome& home, testing::RpcCountProxy& proxy,
                                        const std::vector<std::vector<std::string>>& commands,
                                        bool forgets = false) {
  std::map<std::string, int> out;
  for (const auto& command : commands) {
    forget_scans(home, forgets);
    proxy.reset();
    const ProgramRun r = run_home(home, kPass, command);
    EXPECT_EQ(r.status, 0) << r.err;
    out[command[0]] = proxy.total();
    std::fprintf(stderr, "no fault, %s: exit %d, %d requests (%s)\n", command[0].c_str(), r.status,
                 proxy.total(), testing::describe_counts(proxy.counts()).c_str());
  }
  return out;
}

// One run of `command` with the node answering as `fault` (or `change`) says: nothing moved,
// re-opened, sent or written, the spend lookups' memory included (a pass the node did not answer
// in full proves nothing); the run says `said` and exits 2; and once the node failed, the pass
// asked it nothing more, so it made no more requests than a clean pass (`clean`) and the question
// of the node's chain it is preceded by (`slack` more where a reading the chain moved under is
// read again).
void expect_unanswered_pass(const FinishedHome& home, testing::RpcCountProxy& proxy,
                            const std::vector<std::string>& command,
                            const std::optional<Fault>& fault, const std::string& said, int clean,
                            bool forgets = false, int slack = 2,
                            const std::optional<Change>& change = std::nullopt) {
  SCOPED_TRACE(command[0]);
  forget_scans(home, forgets);
  const auto before = wallet_files(home.data);
  proxy.reset();
  proxy.set_error_fault(fault);
  proxy.set_reply_change(change);
  const ProgramRun r = run_home(home, kPass, command);
  proxy.set_error_fault(std::nullopt);
  proxy.set_reply_change(std::nullopt);
  std::fprintf(stderr, "%s: exit %d, %d requests (%s)\n", command[0].c_str(), r.status,
               proxy.total(), testing::describe_counts(proxy.counts()).c_str());
  EXPECT_EQ(r.err.find("no longer counts"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("left the chain"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ALARM —"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("nothing to watch"), std::string::npos) << r.err;
  EXPECT_FALSE(proxy.counts().contains("sendrawtransaction"))
      << testing::describe_counts(proxy.counts());
  EXPECT_FALSE(proxy.counts().contains("submitpackage"))
      << testing::describe_counts(proxy.counts());
  EXPECT_EQ(changed_files(before, wallet_files(home.data)), std::vector<std::string>{}) << r.err;
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_LE(proxy.total(), clean + slack) << testing::describe_counts(proxy.counts());
}

TEST(RegtestNodeFaults, AnErrorReplyFromAnyMethodMovesNothing) {
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  FinishedHome home = settled_and_onboarded(*node, proxy, "error-replies");
  if (HasFatalFailure()) return;
  const ProgramRun status_before = run_home(home, kPass, {"status"});
  ASSERT_EQ(status_before.status, 0) << status_before.err;
  ASSERT_NE(status_before.out.find("PreEncumbrance/Unspent"), std::string::npos)
      << status_before.out;

  struct Case {
    const char* what;
    Fault fault;
    bool forgets = false;  // a first pass: the spend lookups' memory gone
  };
  const Case cases[] = {
      {"gettxout answers -1", {"gettxout", 1, -1, "proxy: injected error"}},
      {"getrawtransaction answers -1", {"getrawtransaction", 1, -1, "proxy: injected error"}},
      // A pass reads a block's header only for a block it has not seen named at its height: a
      // first one reads the node's best block so.
      {"getblockheader answers -1", {"getblockheader", 1, -1, "proxy: injected error"}, true},
      {"getblockhash answers -1", {"getblockhash", 1, -1, "proxy: injected error"}},
      {"every fifth request answers -32603", {"", 5, -32603, "proxy: injected error"}},
  };
  const std::vector<std::vector<std::string>> commands = {{"recover"}, {"watch", "--once"}};
  const auto clean_runs = clean_passes(home, proxy, commands);
  const auto first_runs = clean_passes(home, proxy, commands, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::fprintf(stderr, "%s\n", c.what);
    // Nothing moved, re-opened, sent or written on an answer the node never gave, and what the
    // node answered is said.
    for (const auto& command : commands)
      expect_unanswered_pass(home, proxy, command, c.fault,
                             "node error " + std::to_string(c.fault.code) + ": proxy: injected",
                             (c.forgets ? first_runs : clean_runs).at(command[0]), c.forgets);
  }
  // The node answering again: every coin and every swap where it was.
  proxy.reset();
  const ProgramRun clean = run_home(home, kPass, {"recover"});
  std::fprintf(stderr, "no fault, recover: exit %d, %d requests (%s)\n", clean.status,
               proxy.total(), testing::describe_counts(proxy.counts()).c_str());
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.err.find("ALARM"), std::string::npos) << clean.err;
  EXPECT_EQ(clean.err.find("no longer counts"), std::string::npos) << clean.err;
  proxy.reset();
  const ProgramRun watched = run_home(home, kPass, {"watch", "--once"});
  std::fprintf(stderr, "no fault, watch: exit %d, %d requests (%s)\n", watched.status,
               proxy.total(), testing::describe_counts(proxy.counts()).c_str());
  const ProgramRun status_after = run_home(home, kPass, {"status"});
  EXPECT_EQ(held(status_after.out), held(status_before.out));
}

// A reply without what its method returns, and a method's own "not there" of a block the node has
// just shown, are no answer either: the same pass on the same wallet as for an error reply, each
// run a first one (the spend lookups' memory gone), so that it reads every block.
TEST(RegtestNodeFaults, AReplyWithoutWhatItsMethodReturnsIsNoAnswer) {
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  FinishedHome home = settled_and_onboarded(*node, proxy, "hollow-replies");
  if (HasFatalFailure()) return;
  const ProgramRun status_before = run_home(home, kPass, {"status"});
  ASSERT_EQ(status_before.status, 0) << status_before.err;

  const std::string hollow = "the node did not answer: its reply carries no";
  const std::string moved = "the chain changed";
  struct Case {
    Fault fault;
    const std::string& said;
    int slack = 2;
  };
  const auto shaped = [](const char* method, Reply reply) {
    return Fault{.method = method, .reply = reply};
  };
  const Case cases[] = {
      {shaped("getblockhash", Reply::NullResult), hollow},
      {shaped("getblockheader", Reply::NullResult), hollow},
      {shaped("getrawtransaction", Reply::NullResult), hollow},
      {shaped("gettxspendingprevout", Reply::NullResult), hollow},
      {shaped("getblockcount", Reply::NoResult), hollow},
      {shaped("getrawtransaction", Reply::WrongType), hollow},
      {shaped("gettxout", Reply::WrongType), hollow},
      // The method's own "not there" at a height the pass has just been shown a tip above (its
      // spend readings read again). A block is read only by a scan, which these passes do not
      // need: a reply without one is the library's to show.
      {{"getblockhash", 1, -8, "Block height out of range"}, moved, 6},
  };
  const char* const shapes[] = {"error", "null result", "no result", "result true"};
  const std::vector<std::vector<std::string>> commands = {{"recover"}, {"watch", "--once"}};
  const auto clean_runs = clean_passes(home, proxy, commands, true);
  for (const auto& c : cases) {
    const std::string what =
        c.fault.method + ": " +
        (c.fault.reply == Reply::Error ? std::to_string(c.fault.code) : shapes[int(c.fault.reply)]);
    SCOPED_TRACE(what);
    std::fprintf(stderr, "%s\n", what.c_str());
    for (const auto& command : commands)
      expect_unanswered_pass(home, proxy, command, c.fault, c.said, clean_runs.at(command[0]), true,
                             c.slack);
  }
  // A reply of the method's own shape that is not what was asked is no answer either: an output
  // reply without the output (an empty object), the header of another block than the one asked
  // (the genesis block's).
  struct Changed {
    const char* what;
    Change change;
    std::string said;
  };
  const Changed changed[] = {
      {"gettxout: {}",
       {.method = "gettxout",
        .asked = {},
        .change = [](chain::RpcTransport&, const std::vector<chain::Json>&,
                     chain::Json) { return chain::Json::object(); },
        .times = 1'000'000},
       hollow + " output"},
      {"getblockheader: the genesis block's header",
       {.method = "getblockheader",
        .asked = {},
        .change =
            [](chain::RpcTransport& node, const std::vector<chain::Json>&, chain::Json header) {
              auto genesis = node.call("getblockhash", {0});
              if (!genesis) return header;
              auto other = node.call("getblockheader", {*genesis});
              return other ? *other : header;
            },
        .times = 1'000'000},
       "its reply is the header of another block"},
  };
  for (const auto& c : changed) {
    SCOPED_TRACE(c.what);
    std::fprintf(stderr, "%s\n", c.what);
    for (const auto& command : commands)
      expect_unanswered_pass(home, proxy, command, std::nullopt, c.said, clean_runs.at(command[0]),
                             true, 2, c.change);
  }
  proxy.reset();
  const ProgramRun again = run_home(home, kPass, {"recover"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("ALARM"), std::string::npos) << again.err;
  const ProgramRun status_after = run_home(home, kPass, {"status"});
  EXPECT_EQ(status_after.out, status_before.out);
}

// A node that has the headers of the wallet's chain but none of its blocks (a second node, fed the
// first one's headers only: in initial block download, its blocks behind its headers, its index
// "synced" at block 0) has not answered yet: `recover` and `watch --once` exit 2 saying so, a
// running `watch` waits, and nothing in the wallet changes; back on the first node, all is where
// it was.
TEST(RegtestNodeFaults, ANodeStillSyncingHasNotAnsweredYet) {
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  FinishedHome home = settled_and_onboarded(*node, proxy, "syncing");
  if (HasFatalFailure()) return;
  const ProgramRun status_before = run_home(home, kPass, {"status"});
  ASSERT_EQ(status_before.status, 0) << status_before.err;

  std::string why;
  auto behind = testing::RegtestNode::start(&why);
  ASSERT_TRUE(behind) << why;
  const uint32_t tip = node->height();
  for (uint32_t h = 1; h <= tip; ++h) {
    const auto hash = node->rpc("getblockhash", {h});
    behind->rpc("submitheader", {node->rpc("getblockheader", {hash, false})});
  }
  const auto info = behind->rpc("getblockchaininfo");
  std::fprintf(stderr, "second node: blocks %s, headers %s, initialblockdownload %s; index %s\n",
               info["blocks"].dump().c_str(), info["headers"].dump().c_str(),
               info["initialblockdownload"].dump().c_str(),
               behind->rpc("getindexinfo", {"txindex"}).dump().c_str());
  testing::RpcCountProxy syncing(behind->rpc_url(), behind->cookie_file());
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto write = [](const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  };
  const std::string config = read(home.config);
  const auto at = config.find(proxy.node_section());
  ASSERT_NE(at, std::string::npos) << config;
  std::string pointed = config;
  pointed.replace(at, proxy.node_section().size(), syncing.node_section());
  write(home.config, pointed);

  const auto before = kept_files(home.data);
  for (const auto& command :
       std::vector<std::vector<std::string>>{{"recover"}, {"watch", "--once"}}) {
    SCOPED_TRACE(command[0]);
    syncing.reset();
    const ProgramRun r = run_home(home, kPass, command);
    std::fprintf(stderr, "syncing node, %s: exit %d, %d requests (%s)\n", command[0].c_str(),
                 r.status, syncing.total(), testing::describe_counts(syncing.counts()).c_str());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("the node is still syncing"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no longer counts"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("below the block that settled"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("nothing to watch"), std::string::npos) << r.err;
    EXPECT_FALSE(syncing.counts().contains("sendrawtransaction"));
    EXPECT_EQ(changed_files(before, kept_files(home.data)), std::vector<std::string>{}) << r.err;
  }
  {
    // The live loop waits, and reads nothing of the chain while the node catches up.
    CliSession s(
        {"watch", "--config", home.config.string(), "--passphrase-stdin", "--poll-secs", "1"},
        home.dir, testing::built_program("quorvane-cli"));
    s.send(std::string(kPass) + "\n");
    EXPECT_NE(s.wait_err("the node is still syncing", 0, std::chrono::seconds(60)),
              std::string::npos);
    // A few more passes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until && s.pump(100)) {
    }
    s.kill();
    EXPECT_EQ(s.err().find("no longer counts"), std::string::npos) << s.err();
    EXPECT_EQ(s.err().find("nothing to watch"), std::string::npos) << s.err();
    EXPECT_EQ(s.err().find("standing down"), std::string::npos) << s.err();
    EXPECT_EQ(changed_files(before, kept_files(home.data)), std::vector<std::string>{}) << s.err();
  }

  write(home.config, config);
  const ProgramRun back = run_home(home, kPass, {"recover"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("ALARM"), std::string::npos) << back.err;
  const ProgramRun status_after = run_home(home, kPass, {"status"});
  EXPECT_EQ(status_after.out, status_before.out);
}

// A node started without its transaction index, its old blocks pruned: every node command refuses
// it by name and changes nothing, while `gettxout` shows every coin unspent.
TEST(RegtestNodeFaults, ANodeWithoutItsTransactionIndexIsRefusedByName) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "pruned");
  w.ledger_may_disagree(
      "the node ends pruned, without the transaction index every wallet command needs: no "
      "wallet can read it");
  ASSERT_NO_FATAL_FAILURE(w.fund_and_onboard(*node));
  const CliResult first = w.run("recover");
  ASSERT_EQ(first.status, 0) << first.err;
  const CliResult status_before = w.run("status");
  ASSERT_EQ(status_before.status, 0) << status_before.err;

  std::string why;
  ASSERT_TRUE(node->restart({"-txindex=0", "-prune=1", "-fastprune=1"}, &why)) << why;
  // Enough blocks above the coins for the node to let their blocks go (it keeps the last 288),
  // then let them go: with small block files the old blocks sit in files of their own.
  node->mine(310);
  const auto pruned = node->rpc("pruneblockchain", {node->height() - 290});
  std::fprintf(stderr, "pruned up to block %s of %u\n", pruned.dump().c_str(), node->height());

  const auto before = kept_files(w.data_dir());
  const std::string named = "the node keeps no transaction index — refused";
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"recover"}, {"watch", "--once"}, {"onboard", std::string(64, 'a') + ":0"}}) {
    SCOPED_TRACE(command[0]);
    const CliResult r = w.run(command[0], std::vector<std::string>(command.begin() + 1,
                                                                   command.end()));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-txindex=1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no longer counts"), std::string::npos) << r.err;
    EXPECT_EQ(changed_files(before, kept_files(w.data_dir())), std::vector<std::string>{}) << r.err;
  }
  const CliResult diag = w.run("diag");
  EXPECT_NE(diag.out.find(named), std::string::npos) << diag.out;
  // status lists what the wallet holds and says that the node was not asked, naming why.
  const CliResult status_after = w.run("status");
  EXPECT_EQ(held(status_after.out), held(status_before.out));
  EXPECT_NE(status_after.out.find("chain:    the node was not asked (" + named), std::string::npos)
      << status_after.out;
}

}  // namespace
}  // namespace quorvane::cli_regtest::node_faults_test
