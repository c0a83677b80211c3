// Two serve processes on one real regtest node swap with each other through API commands alone:
// onboarding, an offer, a take, to completion on both sides, under a bounded flood of requests;
// the swap cap; and a serve killed mid-swap and started again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "serve_support.h"
#include "support/cli_wallet.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_serve {
namespace {

using cli_regtest::RegtestWallet;
using cli_regtest::SwapMiner;

using cli_regtest::with;
const std::vector<std::string>& kFlags = cli_regtest::kFast;

// The value of a string key in a JSON text (first occurrence), or "" (null or absent).
std::string str_of(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  const size_t at = json.find(k);
  if (at == std::string::npos) return "";
  return json.substr(at + k.size(), json.find('"', at + k.size()) - at - k.size());
}



// Onboards a deposit through POST /onboard and mines the unit past its maturity.
// (The deposit is funded before serve starts: the address command needs the wallet's locks.)
void onboard_via_api(testing::RegtestNode& node, const std::string& deposit, Serve& serve) {
  const Http r =
      serve.post("/onboard", R"({"deposit":")" + deposit + R"(","ack_phase0":true})");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(serve.wait_event("split broadcast ")) << serve.session().err();
  node.mine(1);
  ASSERT_TRUE(serve.wait_event("; delays anchored")) << serve.session().err();
  ASSERT_TRUE(serve.wait_status([](const std::string& b) { return b.find("\"busy\":null") != std::string::npos; }));
  node.mine(440);
}

// Pumps both sessions until both wallets have broadcast their Setup, mining a block (at most one
// a second) only to confirm a Setup that is out: the second funder waits for the first's escrow to
// confirm, and every empty block mined while it gets there would eat into the co-funding window
// (on a busy machine that wallet can take longer than the window's blocks at one a second). No
// block is mined while the mempool holds a transaction neither log has named yet (a Setup whose
// line is still on its way): the miner then lands the block that confirms it at a height of its
// choosing.
bool both_setups_out(testing::RegtestNode& node, Serve& a, Serve& b) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  auto next = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    a.session().pump(25);
    b.session().pump(25);
    const auto ids = cli_regtest::setup_txids({&a.session(), &b.session()});
    if (ids.size() == 2) return true;
    if (std::chrono::steady_clock::now() < next) continue;
    next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const auto mempool = node.rpc("getrawmempool");
    bool unnamed = false;
    for (const auto& tx : mempool)
      if (std::find(ids.begin(), ids.end(), tx.get<std::string>()) == ids.end()) unnamed = true;
    if (!mempool.empty() && !unnamed) node.mine(1);
  }
  return false;
}

// Posts an offer on `where` to the maker and waits for its ticket ("" when none shows).
std::string offer_ticket(Serve& maker, const std::string& where) {
  const Http r = maker.post("/swap/offer", R"({"listen":")" + where + R"("})");
  EXPECT_EQ(r.status, 202) << r.body;
  std::string ticket;
  maker.wait_status([&](const std::string& b) {
    ticket = str_of(b, "offer_ticket");
    return !ticket.empty();
  });
  return ticket;
}

// Onboards both deposits through the serves, has the taker take the maker's ticket and waits
// until both Setups are out.
void take_until_setups_out(testing::RegtestNode& node, const std::string& deposit_m,
                           const std::string& deposit_t, Serve& maker, Serve& taker) {
  onboard_via_api(node, deposit_m, maker);
  onboard_via_api(node, deposit_t, taker);
  const std::string ticket = offer_ticket(maker, "127.0.0.1:" + std::to_string(free_port()));
  ASSERT_FALSE(ticket.empty());
  ASSERT_EQ(taker.post("/swap/take", R"({"ticket":")" + ticket + R"("})").status, 202);
  ASSERT_TRUE(both_setups_out(node, maker, taker))
      << maker.session().err() << taker.session().err();
}

struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::mutex mu;
  std::set<long> statuses;
  std::vector<std::thread> threads;

  Flood(uint16_t port, int clients, std::chrono::seconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([this, port, end, i] {
        for (int n = 0; !stop && std::chrono::steady_clock::now() < end; ++n) {
          Http r;
          switch ((i + n) % 4) {
            case 0:
            case 1: r = http(port, "GET", "/status"); break;
            case 2: r = http(port, "POST", "/swap/begin", "{{{"); break;
            case 3: r.status = raw_status(raw(port, "BOGUS\r\n")); break;
          }
          ++requests;
          std::lock_guard lock(mu);
          statuses.insert(r.status);
        }
      });
  }
  void join() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  ~Flood() {
    stop = true;
    join();
  }
};

TEST(ServeRegtest, TwoServesSwapThroughTheApiToCompletionUnderLoad) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker_w(*node, "maker"), taker_w(*node, "taker");
  const std::string deposit_m = maker_w.fund(*node), deposit_t = taker_w.fund(*node);
  const testing::SmallSanitizerQuarantine quarantine;
  Serve maker(maker_w, with(kFlags, {"--max-swaps", "2"}));
  Serve taker(taker_w, kFlags);
  onboard_via_api(*node, deposit_m, maker);
  onboard_via_api(*node, deposit_t, taker);

  const std::string where = "127.0.0.1:" + std::to_string(free_port());
  ASSERT_EQ(maker.post("/swap/offer", R"({"listen":")" + where + R"("})").status, 202);
  std::string ticket;
  ASSERT_TRUE(maker.wait_status([&](const std::string& b) {
    ticket = str_of(b, "offer_ticket");
    return !ticket.empty();
  }));
  ASSERT_TRUE(ticket.starts_with("qvt1")) << ticket;
  EXPECT_EQ(maker.get("/swap/pending-1").body, R"({"sid":"pending-1","phase":"offering","outcome":null})");
  // A second offer while one is outstanding, then the cap: a plain listen slot fills it.
  EXPECT_EQ(maker.post("/swap/offer", R"({"listen":"127.0.0.1:1"})").body,
            R"x({"error":"an offer is already outstanding (one ticket at a time)"})x");
  ASSERT_EQ(maker.post("/swap/begin", R"({"listen":"127.0.0.1:)" + std::to_string(free_port()) + R"("})").status, 202);
  ASSERT_TRUE(maker.wait_status([](const std::string& b) { return b.find("\"busy\":null") != std::string::npos &&
                                                                   b.find("\"phase\":\"accepting\"") != std::string::npos; }));
  const Http third = maker.post("/swap/begin", R"({"connect":"127.0.0.1:1"})");
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(third.body, R"x({"error":"swap cap reached (2 of 2 active) — wait for a swap to finish or raise --max-swaps"})x");

  ASSERT_EQ(taker.post("/swap/take", R"({"ticket":")" + ticket + R"("})").status, 202);

  // 64 clients hammer both APIs for a fixed time while the swap runs.
  const long rss_before = testing::proc_status(maker.session().pid(), "VmRSS:");
  Flood flood_m(maker.port(), 32, std::chrono::seconds(20)), flood_t(taker.port(), 32, std::chrono::seconds(20));

  std::set<std::string> phases_m, phases_t;
  auto phase_of = [](const Serve& s) {
    const std::string b = s.get("/status").body;
    const size_t at = b.find("\"swap\":{");
    return at == std::string::npos ? std::string() : str_of(b.substr(at), "phase");
  };
  ASSERT_TRUE(both_setups_out(*node, maker, taker)) << maker.session().err() << taker.session().err();
  SwapMiner miner(*node, 1);
  const bool done = miner.run({&maker.session(), &taker.session()}, [&] {
    if (auto p = phase_of(maker); !p.empty()) phases_m.insert(p);
    if (auto p = phase_of(taker); !p.empty()) phases_t.insert(p);
    return maker.session().err().find("SWAP COMPLETED — completion confirmed on chain") != std::string::npos &&
           taker.session().err().find("SWAP COMPLETED — completion confirmed on chain") != std::string::npos;
  }, std::chrono::seconds(400));
  flood_m.join();
  flood_t.join();
  const long rss_after = testing::proc_status(maker.session().pid(), "VmRSS:");
  ASSERT_TRUE(done) << "maker:\n" << maker.session().err() << "\ntaker:\n" << taker.session().err();

  std::cerr << "[flood] " << flood_m.requests + flood_t.requests << " requests; maker RSS "
            << rss_before << " kB -> " << rss_after << " kB\n";
  for (Flood* f : {&flood_m, &flood_t})
    for (long s : f->statuses) EXPECT_TRUE(s == 200 || s == 400 || s == 503) << s;
  EXPECT_LT(rss_after - rss_before, 150 * 1024) << "memory grew under the flood";

  // The road, in each event log and in the views.
  std::cerr << "[phases] maker:";
  for (const auto& p : phases_m) std::cerr << " " << p;
  std::cerr << "; taker:";
  for (const auto& p : phases_t) std::cerr << " " << p;
  std::cerr << "\n";
  for (const auto* phases : {&phases_m, &phases_t}) {
    EXPECT_TRUE(phases->contains("babysit-completion") || phases->contains("AwaitingReveal"));
  }
  struct Road {
    Serve* serve;
    std::vector<std::string> lines;
  } roads[] = {
      {&maker, {"api: swap accepted", "swap ticket offered on " + where + ": " + ticket,
                "ticket rendezvous ok — negotiating", "negotiated swap session ", "setup broadcast: ",
                "completion broadcast: ", "SWAP COMPLETED — completion confirmed on chain"}},
      {&taker, {"api: swap accepted", "ticket rendezvous ok — negotiating", "negotiated swap session ",
                "setup broadcast: ", "completion broadcast: ",
                "SWAP COMPLETED — completion confirmed on chain"}},
  };
  for (const auto& road : roads) {
    const std::string events = road.serve->events();
    size_t at = 0;
    for (const auto& line : road.lines) {
      const size_t found = events.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << events;
      at = found;
    }
    const size_t neg = events.find("negotiated swap session ");
    const std::string hex = events.substr(neg + 24, 64);
    EXPECT_EQ(road.serve->get("/swap/" + hex).body,
              R"({"sid":")" + hex + R"(","phase":"completed","outcome":"completed"})");
    // The status body is rebuilt at the end of the scheduler's tick, after the slot wrote its
    // closing line: on a busy machine the first read can still be the tick before.
    const std::string swapped = R"("class":"Swapped","state":"Unspent")";
    road.serve->wait_status([&](const std::string& b) { return b.find(swapped) != std::string::npos; },
                            std::chrono::seconds(30));
    const std::string status = road.serve->get("/status").body;
    EXPECT_NE(status.find(R"({"sid":")" + hex + R"(","phase":"Completed"})"), std::string::npos) << status;
    EXPECT_NE(status.find(swapped), std::string::npos) << status;
  }
  EXPECT_EQ(maker.get("/swap/pending-1").body, R"({"error":"unknown swap id"})");
  EXPECT_EQ(maker.session().err().find("ALARM"), std::string::npos);
  EXPECT_EQ(taker.session().err().find("ALARM"), std::string::npos);
}

// The taker's accept thread dies (the test build of the program refuses its next connection
// thread) once both Setups are out: its serve raises an ALARM, keeps stepping the exposed swap
// to completion without any API, and only then exits non-zero.
TEST(ServeRegtest, AnExposedSwapOutlivesTheAcceptThreadAndIsDrivenToItsEnd) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker_w(*node, "maker"), taker_w(*node, "taker");
  const std::string deposit_m = maker_w.fund(*node), deposit_t = taker_w.fund(*node);
  Serve maker(maker_w, kFlags);
  Serve taker(taker_w, kFlags, 0, refusing_threads_program());
  ASSERT_NO_FATAL_FAILURE(take_until_setups_out(*node, deposit_m, deposit_t, maker, taker));

  refuse_connection_threads(taker_w.home());
  EXPECT_EQ(raw(taker.port(), "GET /status HTTP/1.1\r\n\r\n"), "");
  taker.session().wait_err("ALARM: api accept loop died; still guarding 1 exposed swap(s) until they resolve");
  EXPECT_EQ(taker.get("/status").status, 0);

  const std::string done = "SWAP COMPLETED — completion confirmed on chain";
  SwapMiner miner(*node, 1);
  ASSERT_TRUE(miner.run({&maker.session(), &taker.session()}, [&] {
    return maker.session().err().find(done) != std::string::npos && cli_regtest::ended(taker.session());
  }, std::chrono::seconds(400))) << "maker:\n" << maker.session().err() << "\ntaker:\n" << taker.session().err();
  const auto r = taker.session().finish();
  const size_t alarm = r.err.find("ALARM: api accept loop died");
  EXPECT_NE(r.err.find(done, alarm), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nerror: api accept loop died\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 2);
}

// The maker's serve is SIGKILLed once both escrows are confirmed; started again on the same data
// directory, it re-enters the stored swap into a slot of its own and drives it to a terminal
// record, shown by its event log and swap view, while the taker's slot, its peer gone, guards its
// escrow to its exit.
TEST(ServeRegtest, KilledMidSwapAndRestartedDrivesTheSwapToItsEnd) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker_w(*node, "maker"), taker_w(*node, "taker");
  const std::string deposit_m = maker_w.fund(*node), deposit_t = taker_w.fund(*node);
  auto maker = std::make_unique<Serve>(maker_w, kFlags);
  Serve taker(taker_w, kFlags);
  ASSERT_NO_FATAL_FAILURE(take_until_setups_out(*node, deposit_m, deposit_t, *maker, taker));
  SwapMiner miner(*node, 1);
  ASSERT_TRUE(miner.run({&maker->session(), &taker.session()}, [&] { return miner.escrows_in(); },
                        std::chrono::seconds(300)))
      << maker->session().err();
  const uint16_t port = maker->port();
  maker->kill();
  const std::string killed_log = maker->session().err();
  const size_t negotiated = killed_log.find("negotiated swap session ");
  ASSERT_NE(negotiated, std::string::npos) << killed_log;
  const std::string hex = killed_log.substr(negotiated + 24, 64);
  maker.reset();
  maker = std::make_unique<Serve>(maker_w, kFlags, port);
  // Re-entered before the first tick: the view is there as soon as the API answers.
  ASSERT_TRUE(maker->wait_event("re-entered stored swap " + hex + " from the store ("))
      << maker->session().err();
  const std::string resumed = maker->get("/swap/" + hex).body;
  EXPECT_TRUE(resumed == R"({"sid":")" + hex + R"(","phase":"babysit-refund","outcome":null})" ||
              resumed == R"({"sid":")" + hex + R"(","phase":"babysit-completion","outcome":null})")
      << resumed;
  EXPECT_TRUE(maker->wait_status([&](const std::string& b) {
    return b.find(R"("active_swaps":[{"sid":")" + hex) != std::string::npos;
  })) << maker->get("/status").body;

  const std::set<std::string> ends = {
      R"({"sid":")" + hex + R"(","phase":"refunded","outcome":"Refunded"})",
      R"({"sid":")" + hex + R"(","phase":"refunded","outcome":"Completed"})",
      R"({"sid":")" + hex + R"(","phase":"guard-resolved","outcome":"refunded"})",
      R"({"sid":")" + hex + R"(","phase":"guard-resolved","outcome":"completed"})",
      R"({"sid":")" + hex + R"(","phase":"completed","outcome":"completed"})"};
  miner.blocks_per_round = 3;
  const bool ended = miner.run({&maker->session(), &taker.session()}, [&] {
    const std::string& t = taker.session().err();
    return ends.contains(maker->get("/swap/" + hex).body) &&
           (t.find("escrow exit confirmed; run recover to reconcile records") !=
                std::string::npos ||
            t.find("refund resolved — record terminal ") != std::string::npos ||
            t.find("SWAP COMPLETED — completion confirmed on chain") != std::string::npos);
  }, std::chrono::seconds(600));
  ASSERT_TRUE(ended) << "killed maker:\n" << killed_log << "\nrestarted maker:\n"
                     << maker->session().err() << "\ntaker:\n" << taker.session().err();
  // The taker's slot ends by the road its step took once the peer was gone: routed to its refund,
  // guarded after an error, or (had the reveal already crossed) completed.
  const std::string view = taker.get("/swap/" + hex).body;
  EXPECT_TRUE(ends.contains(view)) << view;
  // The restarted maker's slot, not a recovery pass, ended the swap: its end is in the event log,
  // after the re-entry, and the slot is gone.
  const std::string events = maker->events();
  const size_t reentered = events.find("re-entered stored swap " + hex);
  const size_t end = std::min(events.find("refund resolved — record terminal "),
                              events.find("SWAP COMPLETED — completion confirmed on chain"));
  ASSERT_NE(end, std::string::npos) << events;
  EXPECT_LT(reentered, end) << events;
  ASSERT_TRUE(maker->wait_status([](const std::string& b) {
    return b.find(R"("active_swaps":[])") != std::string::npos;
  })) << maker->get("/status").body;
  const std::string record = maker->get("/status").body;
  EXPECT_TRUE(record.find(R"({"sid":")" + hex + R"(","phase":"Refunded"})") != std::string::npos ||
              record.find(R"({"sid":")" + hex + R"(","phase":"Completed"})") != std::string::npos)
      << record;
}

// How many times `needle` stands in `text`.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The maker's serve is SIGKILLed once both Setups are out and started again while its node does
// not answer: the swap is left out of the slots (a silent node's answers would say nothing). Once
// the node answers, the start-up recovery it put off runs and the swap takes its slot as at a
// normal start: shown among the active swaps, its progress in the event log, each line that
// would repeat every tick written once.
TEST(ServeRegtest, ASwapLeftOutAtANodeDownStartTakesItsSlotOnceTheNodeAnswers) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker_w(*node, "maker"), taker_w(*node, "taker");
  const std::string deposit_m = maker_w.fund(*node), deposit_t = taker_w.fund(*node);
  auto maker = std::make_unique<Serve>(maker_w, kFlags);
  Serve taker(taker_w, kFlags);
  ASSERT_NO_FATAL_FAILURE(take_until_setups_out(*node, deposit_m, deposit_t, *maker, taker));
  const uint16_t port = maker->port();
  maker->kill();
  const std::string hex = cli_regtest::session_of(maker->session().err());
  ASSERT_FALSE(hex.empty()) << maker->session().err();
  maker.reset();

  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  proxy.set_offline(true);
  testing::write_cli_config(maker_w.config(), maker_w.data_dir(), "regtest", proxy.node_section());
  maker = std::make_unique<Serve>(maker_w, kFlags, port);
  ASSERT_TRUE(maker->wait_event("ALARM: node RPC unreachable (")) << maker->session().err();
  EXPECT_NE(maker->session().err().find(
                "ALARM: the node did not answer — stored swaps are not re-entered until it does"),
            std::string::npos);
  const std::string down = maker->get("/status").body;
  EXPECT_NE(down.find(R"("active_swaps":[])"), std::string::npos) << down;
  EXPECT_EQ(maker->events().find("re-entered stored swap"), std::string::npos);

  proxy.set_offline(false);
  ASSERT_TRUE(maker->wait_event("node RPC recovered — tracking tip ")) << maker->session().err();
  ASSERT_TRUE(maker->wait_event("re-entered stored swap " + hex + " from the store (",
                                std::chrono::seconds(30)))
      << maker->session().err();
  EXPECT_TRUE(maker->wait_status([&](const std::string& b) {
    return b.find(R"("active_swaps":[{"sid":")" + hex) != std::string::npos;
  })) << maker->get("/status").body;
  const std::string view = maker->get("/swap/" + hex).body;
  EXPECT_TRUE(view.starts_with(R"({"sid":")" + hex + R"(","phase":"babysit-)")) << view;

  // Ten more ticks of a slot that waits on the chain: what it says each tick is written once.
  const auto ten_ticks = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < ten_ticks) maker->session().pump(100);
  const std::string events = maker->events();
  for (const char* line : {"re-submitted the persisted Setup", "refund not yet actionable",
                           "is in the mempool; waiting for it to confirm"})
    EXPECT_LE(count_of(events, line), 1u) << line << "\n" << events;
}

// A node that says it is still in its initial download, for ever: the wallet is not ready while
// its node has not answered ("ready" false beside "node_online" false); once the node's own
// answers come back it is. Before, "ready" was true whatever the node said.
TEST(ServeRegtest, ReadyOnlyWhileTheNodeAnswers) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "wallet");
  node->mine(
      2);  // a chain beyond its genesis block: a node of the genesis alone has nothing to get
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  proxy.set_reply_change(testing::RpcCountProxy::ReplyChange{
      .method = "getblockchaininfo",
      .asked = {},
      .change =
          [](chain::RpcTransport&, const std::vector<chain::Json>&, chain::Json info) {
            info["initialblockdownload"] = true;
            return info;
          },
      .times = 1'000'000});
  testing::write_cli_config(w.config(), w.data_dir(), "regtest", proxy.node_section());
  Serve serve(w, kFlags);
  ASSERT_TRUE(serve.wait_status([](const std::string& b) {
    return b.find(R"("node_online":false)") != std::string::npos;
  })) << serve.get("/status").body;
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < settle) serve.session().pump(100);
  const std::string syncing = serve.get("/status").body;
  std::fprintf(stderr, "node in initial download: %s\n", syncing.substr(0, 80).c_str());
  EXPECT_TRUE(syncing.starts_with(R"({"ready":false,)")) << syncing;
  EXPECT_NE(syncing.find(R"("node_online":false)"), std::string::npos) << syncing;

  proxy.set_reply_change(std::nullopt);
  EXPECT_TRUE(serve.wait_status([](const std::string& b) {
    return b.starts_with(R"({"ready":true,)") &&
           b.find(R"("node_online":true)") != std::string::npos;
  })) << serve.get("/status").body;
}

}  // namespace
}  // namespace quorvane::cli_serve
