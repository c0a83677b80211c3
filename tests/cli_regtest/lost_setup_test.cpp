// A maker whose Setup reached the node without the wallet learning it, on a real regtest node: a
// proxy between the maker and the node passes the Setup on and then loses the node's answer, or
// kills the maker right after the node took it. Either way the swap stays known (`status`,
// `recover`), its escrow is guarded, and its coins come home by the pre-armed refund.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>

#include "chain/rpc_transport.h"
#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/http_stub.h"

namespace quorvane::cli_regtest {
namespace {

using chain::Json;

// A JSON-RPC proxy on loopback that forwards every request to the node. Armed, it forwards the
// next sendrawtransaction and then answers nothing (the connection closes without a reply), after
// killing `victim` first when one is given.
class RpcProxy {
 public:
  explicit RpcProxy(testing::RegtestNode& node)
      : upstream_(
            std::move(*chain::HttpTransport::from_cookie_file(node.rpc_url(), node.cookie_file()))),
        stub_([this](const testing::HttpStub::Request& r) { return handle(r); }) {}

  std::string url() const { return stub_.url(); }
  // While down, every request is dropped without an answer, as from a node that is gone.
  void set_down(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  void lose_next_send_reply(pid_t victim = -1) {
    std::lock_guard lock(mu_);
    armed_ = true;
    victim_ = victim;
  }
  // The txids of the transactions whose answer was lost.
  std::vector<std::string> lost() const {
    std::lock_guard lock(mu_);
    return lost_;
  }
  // Held while the armed send is passed on and answered, so that a test which mines under it
  // sees the transaction either not yet sent or already counted lost.
  std::mutex& gate() { return gate_; }

 private:
  testing::HttpStub::Response handle(const testing::HttpStub::Request& req) {
    testing::HttpStub::Response resp;
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.contains("method")) {
      resp.raw = "";
      return resp;
    }
    const std::string method = body["method"].get<std::string>();
    std::vector<Json> params;
    if (body.contains("params")) params = body["params"].get<std::vector<Json>>();
    bool armed = false;
    {
      std::lock_guard lock(mu_);
      if (down_) {
        resp.raw = "";
        return resp;
      }
      armed = method == "sendrawtransaction" && armed_;
    }
    if (armed) {
      std::lock_guard hold(gate_);
      auto answer = upstream_->call(method, params);
      std::lock_guard lock(mu_);
      armed_ = false;
      if (answer) lost_.push_back(answer->get<std::string>());
      if (victim_ > 0) ::kill(victim_, SIGKILL);
      resp.raw = "";
      return resp;
    }
    auto answer = upstream_->call(method, params);
    if (!answer && !answer.error().is_rpc()) {
      resp.raw = "";
      return resp;
    }
    Json out{{"id", body.value("id", Json())}};
    if (answer) {
      out["result"] = *answer;
      out["error"] = nullptr;
    } else {
      out["result"] = nullptr;
      out["error"] = {{"code", answer.error().code}, {"message", answer.error().message}};
      resp.status = 500;
    }
    resp.body = out.dump();
    return resp;
  }

  std::unique_ptr<chain::HttpTransport> upstream_;
  std::mutex gate_;
  mutable std::mutex mu_;
  bool armed_ = false;
  bool down_ = false;
  pid_t victim_ = -1;
  std::vector<std::string> lost_;
  testing::HttpStub stub_;  // last: its thread stops before the rest goes
};

void use_node(const RegtestWallet& w, testing::RegtestNode& node, const std::string& url) {
  testing::write_cli_config(w.config(), w.data_dir(), "regtest",
                            "[node]\nrpc_url = \"" + url + "\"\nrpc_cookie_file = '" +
                                node.cookie_file().string() + "'\n");
}

// Pumps the sessions and mines one block a second while the mempool holds anything, until `done`.
// With a proxy, a round mines only while the proxy has lost no answer yet (and never while it
// passes the armed send on), so the lost transaction stays in the mempool.
bool mine_while(testing::RegtestNode& node, const std::vector<CliSession*>& sessions,
                const std::function<bool()>& done, uint32_t blocks = 1,
                RpcProxy* until_lost = nullptr,
                std::chrono::seconds limit = std::chrono::seconds(240)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto next = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (CliSession* s : sessions) s->pump(25);
    if (std::chrono::steady_clock::now() >= next) {
      std::unique_lock<std::mutex> hold;
      if (until_lost) hold = std::unique_lock(until_lost->gate());
      const bool stopped = until_lost && !until_lost->lost().empty();
      if (!stopped && (blocks > 1 || !node.rpc("getrawmempool").empty())) node.mine(blocks);
      next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
  }
  return true;
}

// `recover` again and again as the chain advances, until the logs say the record is Refunded.
void recover_until_refunded(testing::RegtestNode& node, const RegtestWallet& w, std::string& logs) {
  for (int i = 0; i < 60 && logs.find("record advanced to Refunded") == std::string::npos; ++i) {
    node.mine(10);
    const CliResult r = w.run("recover");
    EXPECT_EQ(r.status, 0) << r.err;
    logs += r.err;
  }
}

// The refund of swap `sid` confirmed and registered: the status lists the swap Refunded and the
// refund's output as a coin of the wallet.
void expect_refunded_home(testing::RegtestNode& node, const RegtestWallet& w,
                          const std::string& sid, const std::string& logs) {
  const auto home = txids_after(logs, ": settlement output ");
  ASSERT_EQ(home.size(), 1u) << logs;
  EXPECT_TRUE(node.confirmations(home[0]));
  const std::string status = w.run("status").out;
  EXPECT_NE(status.find(sid + "  Refunded"), std::string::npos) << status;
  EXPECT_NE(status.find(home[0]), std::string::npos) << status;
}

TEST(RegtestLostSetup, ALostBroadcastAnswerIsGuardedAndRefunded) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  RpcProxy proxy(*node);
  use_node(maker, *node, proxy.url());
  proxy.lose_next_send_reply();
  TicketSwap s = start_ticket_swap(maker, taker);

  // The node took the Setup; the maker never heard so. It must count the Setup as on the wire,
  // write its record and stay to guard the escrow.
  ASSERT_TRUE(mine_while(*node, {s.maker.get(), s.taker.get()}, [&] {
    return s.maker->err().find("entering the escrow guard loop") != std::string::npos ||
           ended(*s.maker);
  })) << s.maker->err();
  ASSERT_EQ(proxy.lost().size(), 1u) << s.maker->err();
  const std::string setup = proxy.lost()[0];
  EXPECT_TRUE(node->in_mempool(setup) || node->confirmations(setup));
  EXPECT_NE(s.maker->err().find("ALARM: no answer from the node to our Setup broadcast"),
            std::string::npos)
      << s.maker->err();
  EXPECT_EQ(s.maker->err().find("early Funding record could not be persisted"), std::string::npos);
  // The partner is of no further use to the maker.
  ASSERT_TRUE(mine_while(*node, {s.maker.get(), s.taker.get()},
                         [&] { return node->confirmations(setup).has_value(); }));
  s.taker->kill();

  // To maturity: the guard fires the refund and leaves once it confirms.
  ASSERT_TRUE(mine_while(
      *node, {s.maker.get()}, [&] { return ended(*s.maker); }, 10))
      << s.maker->err();
  const CliResult m = s.maker->finish();
  show("maker", m.err);
  EXPECT_EQ(m.status, 2) << m.err;
  EXPECT_NE(m.err.find("escrow exit confirmed"), std::string::npos) << m.err;
  const std::string sid = session_of(m.err);
  ASSERT_EQ(sid.size(), 64u) << m.err;
  // The unit went into the Setup: spent, with no `recover` in between.
  EXPECT_EQ(coin_state(maker.run("status").out, first_input(*node, setup)), "PreEncumbrance/Spent");

  use_node(maker, *node, node->rpc_url());
  std::string logs = m.err;
  recover_until_refunded(*node, maker, logs);
  show("maker recover", logs);
  expect_refunded_home(*node, maker, sid, logs);
}

// A swap whose maker was killed right after the node took its Setup: no record, a sidecar, the
// unit still leased to the swap and the Setup in the node's mempool. Whether the taker's escrow
// was confirmed by then is a race between the two processes: `their_escrow_confirmed` says.
struct KilledAfterSetup {
  std::string sid, setup;
  bool their_escrow_confirmed = false;
};
void kill_maker_after_its_setup(testing::RegtestNode& node, const RegtestWallet& maker,
                                const RegtestWallet& taker, RpcProxy& proxy,
                                KilledAfterSetup& out) {
  maker.fund_and_onboard(node);
  taker.fund_and_onboard(node);
  use_node(maker, node, proxy.url());
  TicketSwap s = start_ticket_swap(maker, taker);
  proxy.lose_next_send_reply(s.maker->pid());

  ASSERT_TRUE(mine_while(
      node, {s.maker.get(), s.taker.get()}, [&] { return ended(*s.maker); }, 1, &proxy))
      << s.maker->err();
  const CliResult m = s.maker->finish();
  s.taker->kill();
  const auto theirs = txids_after(s.taker->err(), "setup broadcast: ");
  out.their_escrow_confirmed = theirs.size() == 1 && node.confirmations(theirs[0]).has_value();
  ASSERT_EQ(m.status, 128 + SIGKILL) << m.err;
  ASSERT_EQ(proxy.lost().size(), 1u) << m.err;
  out.setup = proxy.lost()[0];
  EXPECT_TRUE(node.in_mempool(out.setup));
  out.sid = session_of(m.err);
  ASSERT_EQ(out.sid.size(), 64u) << m.err;
}

TEST(RegtestLostSetup, AMakerKilledRightAfterItsSetupBroadcastIsRecoveredFromItsSidecar) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  RpcProxy proxy(*node);
  KilledAfterSetup k;
  ASSERT_NO_FATAL_FAILURE(kill_maker_after_its_setup(*node, maker, taker, proxy, k));
  const std::string& sid = k.sid;
  const std::string& setup = k.setup;
  use_node(maker, *node, node->rpc_url());

  // Only the sidecar knows the swap; the status says so before anything asked the chain.
  std::string status = maker.run("status").out;
  EXPECT_NE(status.find(sid), std::string::npos) << status;
  const std::string unit = first_input(*node, setup);
  EXPECT_EQ(coin_state(status, unit), "PreEncumbrance/Leased") << status;

  // With the Setup still in the mempool: a dry run only says what it would do; `watch` rebuilds
  // the record from the sidecar and guards the escrow; from then on the swap is an ordinary
  // stored swap.
  const CliResult dry = maker.run("recover", {"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find(sid + ": dry-run — swap known only from its recovery sidecar"),
            std::string::npos)
      << dry.err;
  EXPECT_EQ(held(maker.run("status").out), held(status));
  const CliResult first = maker.run("watch", {"--once"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find(sid + ": ALARM — swap known only from its recovery sidecar"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("  guarding " + sid + " escrow " + setup + ":0 (Funding)"),
            std::string::npos)
      << first.err;
  status = maker.run("status").out;

  std::string logs = first.err;
  std::cerr << "[ sidecar ] the taker's escrow "
            << (k.their_escrow_confirmed ? "confirmed: our refund at maturity"
                                         : "not confirmed: our unit spent back")
            << "\n";
  if (!k.their_escrow_confirmed) {
    // A rebuilt record cannot show that the taker never got our pre-signatures: with the taker's
    // escrow not confirmed, our Setup must not confirm alone, and the unit comes straight back.
    const auto back = txids_after(first.err, "spent back to this wallet (");
    ASSERT_EQ(back.size(), 1u) << first.err;
    EXPECT_NE(first.err.find(sid + ": ALARM — our Setup is out of the chain"), std::string::npos)
        << first.err;
    EXPECT_FALSE(node->in_mempool(setup));
    node->mine(1);
    ASSERT_TRUE(node->confirmations(back[0]));
    const CliResult r = maker.run("recover");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("record ended as Refunded"), std::string::npos) << r.err;
    status = maker.run("status").out;
    EXPECT_NE(status.find(sid + "  Refunded"), std::string::npos) << status;
    EXPECT_EQ(coin_state(status, back[0] + ":0"), "Reserve/Unspent") << status;
    EXPECT_EQ(coin_state(status, unit), "PreEncumbrance/Spent") << status;
    return;
  }
  EXPECT_NE(status.find(sid + "  Funding"), std::string::npos) << status;
  recover_until_refunded(*node, maker, logs);
  show("maker recover", logs);
  EXPECT_NE(logs.find(sid + ": pre-armed refund broadcast ("), std::string::npos) << logs;
  expect_refunded_home(*node, maker, sid, logs);
  EXPECT_EQ(coin_state(maker.run("status").out, unit), "PreEncumbrance/Spent");
}

// The Setup confirmed and the node down when `watch` starts: the tower does not end, it waits for
// the node, then rebuilds the record from the sidecar, guards the escrow and fires its refund.
TEST(RegtestLostSetup, WatchWaitsForTheNodeToGuardASwapKnownOnlyFromItsSidecar) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  RpcProxy proxy(*node);
  KilledAfterSetup k;
  ASSERT_NO_FATAL_FAILURE(kill_maker_after_its_setup(*node, maker, taker, proxy, k));
  node->mine(1);
  ASSERT_TRUE(node->confirmations(k.setup));

  proxy.set_down(true);
  auto watch = maker.start("watch", {"--poll-secs", "1"});
  ASSERT_NE(watch->wait_err("ALARM: node RPC unreachable"), std::string::npos);
  // Still there a few passes later: nothing was guarded yet, so nothing may end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < until) watch->pump(100);
  ASSERT_FALSE(ended(*watch)) << watch->err();
  EXPECT_EQ(watch->err().find("nothing to watch"), std::string::npos) << watch->err();
  EXPECT_EQ(watch->err().find("guarding"), std::string::npos) << watch->err();

  proxy.set_down(false);
  ASSERT_NE(watch->wait_err(k.sid + ": ALARM — swap known only from its recovery sidecar (no "
                                    "readable record); its escrow is on the chain"),
            std::string::npos);
  ASSERT_NE(watch->wait_err("  guarding " + k.sid + " escrow " + k.setup + ":0 (Funding)"),
            std::string::npos);
  ASSERT_NE(watch->wait_err("node RPC recovered — tracking tip "), std::string::npos);

  // To maturity: the tower fires the refund and stands down once it confirms.
  ASSERT_TRUE(mine_while(
      *node, {watch.get()}, [&] { return ended(*watch); }, 10))
      << watch->err();
  const CliResult w = watch->finish();
  show("watch", w.err);
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_NE(w.err.find(k.sid + ": pre-armed refund CONFIRMED — escrow reclaimed"),
            std::string::npos)
      << w.err;
  EXPECT_NE(w.err.find("blocks deep — watchtower standing down"),
            std::string::npos)
      << w.err;
  // One line per change, not one per pass.
  EXPECT_LT(std::count(w.err.begin(), w.err.end(), '\n'), 200) << w.err;
}

// The sidecar of a swap without a record does not load: `status` keeps the swap listed with its
// alarm after its unit reads Spent, and `watch`, which has nothing else to guard, never ends
// with success.
TEST(RegtestLostSetup, ASidecarThatDoesNotLoadStaysListedAndWatchDoesNotSucceed) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  RpcProxy proxy(*node);
  KilledAfterSetup k;
  ASSERT_NO_FATAL_FAILURE(kill_maker_after_its_setup(*node, maker, taker, proxy, k));
  use_node(maker, *node, node->rpc_url());
  node->mine(1);
  std::ofstream(maker.data_dir() / (k.sid + ".artifacts"), std::ios::binary | std::ios::trunc)
      << "damaged";

  const CliResult r = maker.run("recover");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(k.sid + ": ALARM — recovery sidecar of a swap without a record does not "
                               "load (validation failed: artifacts sidecar malformed)"),
            std::string::npos)
      << r.err;
  const std::string status = maker.run("status").out;
  EXPECT_EQ(coin_state(status, first_input(*node, k.setup)), "PreEncumbrance/Spent") << status;
  EXPECT_NE(status.find("  " + k.sid + "  no record — ALARM: its recovery sidecar does not load"),
            std::string::npos)
      << status;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--once"}, std::vector<std::string>{"--poll-secs", "1"}}) {
    const CliResult w = maker.run("watch", args);
    EXPECT_EQ(w.status, 2) << w.err;
    EXPECT_NE(w.err.find("error: watch: 1 swap(s) cannot be read (a record or recovery sidecar "
                         "that does not load)"),
              std::string::npos)
        << w.err;
  }
}

TEST(RegtestNodeOutage, ASwapDoesNotStartWhileTheNodeIsUnreachable) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "w");
  w.fund_and_onboard(*node);
  // A pass settles the onboarding (the outputs of the split's build the node never took leave the
  // listing once the mined one is deep), so the ledger holds what `status` reads from the chain.
  ASSERT_EQ(w.run("recover").status, 0);
  const std::string before = held(w.run("status").out);
  // Nothing listens on the port: every request fails to connect.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  testing::write_cli_config(
      w.config(), w.data_dir(), "regtest",
      "[node]\nrpc_url = \"" + closed + "/\"\nrpc_user = \"u\"\nrpc_password = \"p\"\n");
  const std::string where = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  const CliResult r = w.run("swap", with({"--make", where, "--accept-timeout-secs", "5"}, kFast));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");  // no ticket
  EXPECT_EQ(r.err.find("swap ticket"), std::string::npos) << r.err;
  const size_t at = r.err.rfind("error: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string error = r.err.substr(at);
  EXPECT_NE(error.find("chain reconcile failed"), std::string::npos) << error;
  EXPECT_NE(error.find("node did not answer"), std::string::npos) << error;
  EXPECT_EQ(held(w.run("status").out), before);
}

}  // namespace
}  // namespace quorvane::cli_regtest
