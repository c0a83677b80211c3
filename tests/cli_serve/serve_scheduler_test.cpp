// The serve scheduler in process, over the simulated chain: swaps left unfinished in the store by
// an earlier process are re-entered into slots of their own (at once, or once a node silent at
// start-up answers), shown by the API, kept out of the recovery passes and driven tick by tick to
// their end, each repeated line written once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../wallet_recovery/recovery_fixture.h"
#include "serve_scheduler.h"
#include "support/fake_chain.h"
#include "swap_loop.h"
#include "wallet/peer/ticket.h"
#include "wallet/peer/transport.h"
#include "wallet_swap/drivers/drivers_fixture.h"

namespace quorvane::wallet_recovery_test {
namespace {

namespace serve = quorvane_cli::serve;
namespace d = wallet_drivers_test;
using chain::SimChain;

constexpr uint8_t kSeed = 7;

SwapRecord ours(uint8_t tag, SwapPhase phase, const d::FundedEscrow& f) {
  return guarded_record(tag, phase, f.escrow_op, f.refund);
}

struct Scheduler {
  explicit Scheduler(WalletDir& w, const chain::ChainView& chain) {
    auto [tx, rx] = wallet::api::make_channel();
    sender = std::move(tx);
    worker = std::make_unique<serve::Worker>(serve::Worker{.engine = *w.engine,
                                                           .chain = &chain,
                                                           .data_dir = w.path(),
                                                           .state = state,
                                                           .commands = std::move(rx),
                                                           .reconcile_ok = true});
    worker->trace = [this](std::string line) {
      std::lock_guard lock(state->mu);
      state->push_trace(line);
      trace.push_back(std::move(line));
    };
  }
  std::optional<wallet::api::SwapView> view(uint8_t tag) {
    std::lock_guard lock(state->mu);
    auto it = state->swap_views.find(wallet::store::hex32(sid(tag)));
    if (it == state->swap_views.end()) return std::nullopt;
    return it->second;
  }
  bool traced(const std::string& needle) const { return times_traced(needle) > 0; }
  size_t times_traced(const std::string& needle) const {
    return static_cast<size_t>(std::ranges::count_if(
        trace, [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  size_t active_count() {
    std::lock_guard lock(state->mu);
    return state->active_count;
  }

  std::shared_ptr<wallet::api::ApiState> state = std::make_shared<wallet::api::ApiState>();
  wallet::api::CmdSender sender;  // a live HTTP side
  std::unique_ptr<serve::Worker> worker;
  std::vector<std::string> trace;
};

TEST(ServeScheduler, StoredSwapsReenterAsSlotsAndTheRefundIsDrivenToItsEnd) {
  SimChain c(999);
  const auto f = d::fund_escrow(c, 144);
  WalletDir w({}, kSeed);
  put_along(w.store(), ours(1, SwapPhase::AbortRefund, f));   // refund not yet mature
  put_along(w.store(), bare_record(2));                       // nothing locked yet
  SwapRecord completing = ours(3, SwapPhase::Completing, f);  // our completion to watch
  completing.our_escrow = outpoint(0xE3);
  completing.their_escrow = outpoint(0xE4);
  completing.s_height = c.tip_height();  // the holder within its deadline: it sends its completion
  put_along(w.store(), completing);

  Scheduler s(w, c);
  serve::reenter_stored_swaps(*s.worker);
  ASSERT_EQ(s.worker->slots.size(), 2u);
  EXPECT_EQ(s.view(1),
            (wallet::api::SwapView{wallet::store::hex32(sid(1)), "babysit-refund", std::nullopt}));
  EXPECT_EQ(s.view(2), std::nullopt);
  EXPECT_EQ(s.view(3), (wallet::api::SwapView{wallet::store::hex32(sid(3)), "babysit-completion",
                                              std::nullopt}));
  EXPECT_TRUE(
      s.traced("re-entered stored swap " + wallet::store::hex32(sid(1)) + " from the store ("));
  {
    std::lock_guard lock(s.state->mu);
    EXPECT_EQ(s.state->active_count, 2u);
  }

  // Ticks, a block before each, until the refund is mature, fired, mined and recorded.
  for (int i = 0; i < 300 && s.view(1)->phase == "babysit-refund"; ++i) {
    c.mine();
    ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  }
  EXPECT_EQ(s.view(1),
            (wallet::api::SwapView{wallet::store::hex32(sid(1)), "refunded", "Refunded"}));
  EXPECT_EQ(w.get(sid(1))->phase, SwapPhase::Refunded);
  EXPECT_TRUE(s.traced("refund resolved — record terminal Refunded"));
  // The completion's slot stays; the status lists it alone.
  ASSERT_EQ(s.worker->slots.size(), 1u);
  EXPECT_EQ(s.worker->slots[0].sid, wallet::store::hex32(sid(3)));
  std::lock_guard lock(s.state->mu);
  EXPECT_EQ(s.state->active_count, 1u);
  EXPECT_NE(s.state->status_json.find(R"("active_swaps":[{"sid":")" + wallet::store::hex32(sid(3)) +
                                      R"(","phase":"babysit-completion","outcome":null}])"),
            std::string::npos)
      << s.state->status_json;
}

// Re-entered slots count against the cap like any live swap, and a gone HTTP side keeps them
// stepping, since each still holds locked coins.
TEST(ServeScheduler, ReenteredSlotsCountAgainstTheCapAndOutliveTheApi) {
  SimChain c(999);
  const auto f = d::fund_escrow(c, 144);
  WalletDir w({}, kSeed);
  put_along(w.store(), ours(1, SwapPhase::AbortRefund, f));
  Scheduler s(w, c);
  s.worker->max_swaps = 1;
  serve::reenter_stored_swaps(*s.worker);
  ASSERT_EQ(s.worker->slots.size(), 1u);
  {
    std::lock_guard lock(s.state->mu);
    s.state->busy = "swap";
  }
  ASSERT_TRUE(s.sender.send(wallet::api::BeginCmd{std::nullopt, std::string("127.0.0.1:1")}));
  ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  EXPECT_TRUE(s.traced("swap refused: concurrency cap reached (1 of 1 active)"));

  s.sender = {};
  ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  EXPECT_TRUE(
      s.traced("ALARM: api accept loop died; still guarding 1 exposed swap(s) until they resolve"));
  bool running = true;
  for (int i = 0; i < 300 && running; ++i) {
    c.mine();
    running = serve::scheduler_tick(*s.worker);
  }
  EXPECT_FALSE(running);
  EXPECT_EQ(w.get(sid(1))->phase, SwapPhase::Refunded);
}

// A completion watch whose completion lost the race (another signature swept the escrow it
// claims) and whose own refund then confirmed ends as a refund, never as a completion.
TEST(ServeScheduler, ACompletionWatchThatEndsRefundedIsShownRefunded) {
  SimChain c(999);
  const auto f = d::fund_escrow(c, 144);
  const OutPoint theirs = d::op(0xD1);
  ASSERT_TRUE(c.fund_with_spk(theirs, c.tip_height(), 1'000'000, d::key_path_spk(0x31)));
  WalletDir w({}, kSeed);
  SwapRecord r = ours(1, SwapPhase::Completing, f);
  r.their_escrow = theirs;
  r.s_height = c.tip_height();  // the holder within its deadline: it sends its completion
  put_along(w.store(), r);
  Scheduler s(w, c);
  serve::reenter_stored_swaps(*s.worker);
  ASSERT_EQ(s.view(1)->phase, "babysit-completion");

  tx::Transaction sweep;
  sweep.inputs.push_back(tx::TxIn{theirs, {}, 0xFFFFFFFD, {Bytes(64, 0xAB)}});
  sweep.outputs.push_back(tx::TxOut{990'000, d::key_path_spk(0x32)});
  ASSERT_TRUE(c.broadcast(sweep.encode()));
  for (int i = 0; i < 300 && s.view(1)->phase == "babysit-completion"; ++i) {
    c.mine();
    ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  }
  EXPECT_EQ(s.view(1),
            (wallet::api::SwapView{wallet::store::hex32(sid(1)), "refunded", "Refunded"}));
  EXPECT_EQ(w.get(sid(1))->phase, SwapPhase::Refunded);
  EXPECT_FALSE(s.traced("SWAP COMPLETED"));
  EXPECT_TRUE(s.worker->slots.empty());
}

// A node that does not answer: no output is known to it and it says it is offline.
struct UnreachableNode : testing::FakeChain {
  bool node_online() const override { return false; }
};

// With the node down at start, the chain cannot show that a finished swap is finished; its
// record says so, and a terminal record never takes a slot (the periodic recovery passes still
// look at it). A swap still on its refund path does re-enter.
TEST(ServeScheduler, TerminalRecordsNeverReenterASlotWhileTheNodeIsDown) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  WalletDir w({}, kSeed);
  put_along(w.store(), ours(1, SwapPhase::Completed, f));
  put_along(w.store(), ours(2, SwapPhase::Refunded, f));
  put_along(w.store(), ours(3, SwapPhase::AbortRefund, f));
  UnreachableNode node;
  node.set_tip(sim.tip_height());
  Scheduler s(w, node);
  s.worker->max_swaps = 2;
  serve::reenter_stored_swaps(*s.worker);
  ASSERT_EQ(s.worker->slots.size(), 1u);
  EXPECT_EQ(s.worker->slots[0].sid, wallet::store::hex32(sid(3)));
  EXPECT_EQ(s.view(1), std::nullopt);
  EXPECT_EQ(s.view(2), std::nullopt);
  EXPECT_EQ(s.view(3)->phase, "babysit-refund");

  // The cap has room for a new swap, and no tick tries to babysit the finished ones.
  {
    std::lock_guard lock(s.state->mu);
    EXPECT_EQ(s.state->active_count, 1u);
    s.state->busy = "swap";
  }
  ASSERT_TRUE(s.sender.send(wallet::api::BeginCmd{std::string("127.0.0.1:0"), std::nullopt}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  EXPECT_FALSE(s.traced("swap refused"));
  EXPECT_TRUE(s.traced("listening on 127.0.0.1:0 for a swap peer (10 min)"));
  EXPECT_FALSE(s.traced("completion babysit failed"));
  EXPECT_EQ(s.worker->slots.size(), 2u);
  EXPECT_EQ(w.get(sid(1))->phase, SwapPhase::Completed);
  EXPECT_EQ(w.get(sid(2))->phase, SwapPhase::Refunded);
  std::lock_guard lock(s.state->mu);
  const std::string& status = s.state->status_json;
  const size_t from = status.find(R"("active_swaps":)");
  const std::string active = status.substr(from, status.find(R"("max_swaps":)") - from);
  EXPECT_EQ(active.find(wallet::store::hex32(sid(1))), std::string::npos) << active;
  EXPECT_EQ(active.find(wallet::store::hex32(sid(2))), std::string::npos) << active;
  EXPECT_NE(active.find(wallet::store::hex32(sid(3))), std::string::npos) << active;
}

// A swap that waits on the chain says the same every tick; the event log shows the line when it
// changes, not every tick (at one tick a second, the 2,000-line log would otherwise hold little
// else within half an hour).
TEST(ServeScheduler, ALineRepeatedEveryTickIsWrittenWhenItChanges) {
  SimChain c(999);
  const auto f = d::fund_escrow(c, 144);
  WalletDir w({}, kSeed);
  put_along(w.store(), ours(1, SwapPhase::AbortRefund, f));
  Scheduler s(w, c);
  serve::reenter_stored_swaps(*s.worker);
  ASSERT_EQ(s.worker->slots.size(), 1u);
  const std::string waiting = "refund not yet actionable (immature, no completion)";
  for (int i = 0; i < 10; ++i) {
    c.mine();
    ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  }
  EXPECT_EQ(s.times_traced(waiting), 1u);
  // Then the line changes: the refund goes out, confirms, and the record ends; each of those is
  // said.
  for (int i = 0; i < 300 && s.view(1)->phase == "babysit-refund"; ++i) {
    c.mine();
    ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  }
  EXPECT_EQ(s.view(1),
            (wallet::api::SwapView{wallet::store::hex32(sid(1)), "refunded", "Refunded"}));
  EXPECT_EQ(s.times_traced(waiting), 1u);
  EXPECT_EQ(s.times_traced(": pre-armed refund broadcast ("), 1u);
  EXPECT_EQ(s.times_traced("refund resolved — record terminal Refunded"), 1u);
}

// A node silent at start-up: the start-up recovery is put off, so no stored swap takes a slot on
// folded answers; the first tick that hears from the node runs it, and the swap takes its slot as
// at a normal start: shown among the active swaps and counted against the cap. New swaps stay
// gated by the failed start-up reconcile.
TEST(ServeScheduler, ASwapLeftOutAtANodeDownStartTakesItsSlotOnceTheNodeAnswers) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  WalletDir w({}, kSeed);
  put_along(w.store(), ours(1, SwapPhase::AbortRefund, f));
  testing::FakeChain node;
  node.set_tip(sim.tip_height());
  node.confirm(f.escrow_op, f.funded_at);
  node.set_unreachable(true);
  const auto started = quorvane_cli::startup_with_alarms(*w.engine, w.path(), node, {});
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->node_silent);

  Scheduler s(w, node);
  s.worker->reconcile_ok = started->reconciled;
  serve::enter_stored_swaps(*s.worker, started->node_silent);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(serve::scheduler_tick(*s.worker));
    EXPECT_TRUE(s.worker->slots.empty());
    EXPECT_EQ(s.active_count(), 0u);
  }
  EXPECT_EQ(s.view(1), std::nullopt);

  node.set_unreachable(false);
  ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  EXPECT_TRUE(s.traced("node RPC recovered — tracking tip "));
  ASSERT_EQ(s.worker->slots.size(), 1u);
  EXPECT_TRUE(
      s.traced("re-entered stored swap " + wallet::store::hex32(sid(1)) + " from the store ("));
  EXPECT_EQ(s.view(1),
            (wallet::api::SwapView{wallet::store::hex32(sid(1)), "babysit-refund", std::nullopt}));
  EXPECT_EQ(s.active_count(), 1u);
  {
    std::lock_guard lock(s.state->mu);
    EXPECT_NE(
        s.state->status_json.find(R"("active_swaps":[{"sid":")" + wallet::store::hex32(sid(1))),
        std::string::npos)
        << s.state->status_json;
    s.state->busy = "swap";
  }
  // The start-up recovery runs once: later ticks step the slot, nothing re-enters it again.
  ASSERT_TRUE(s.sender.send(wallet::api::BeginCmd{std::string("127.0.0.1:0"), std::nullopt}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  EXPECT_EQ(s.worker->slots.size(), 1u);
  EXPECT_EQ(s.times_traced("re-entered stored swap "), 1u);
  EXPECT_TRUE(s.traced("swap refused: node offline or reconcile failed"));
}


// A funding deadline that fits the tip now but has no room for the blocks that may land while a
// swap negotiates is refused when the slot opens, before a word reaches the partner: nothing is
// leased and no sidecar is written, so no partner is left with a swap this side cannot begin.
TEST(ServeScheduler, ADeadlineWithoutRoomIsRefusedBeforeThePartnerHearsAWord) {
  SimChain sim(999);
  WalletDir w({}, kSeed);
  Scheduler s(w, sim);
  s.worker->block_x_delta = 4294967295u - sim.tip_height() - 10;
  auto partner = platform::TcpListener::bind_loopback().value();
  const uint16_t port = partner.local_addr().value().port();
  {
    std::lock_guard lock(s.state->mu);
    s.state->busy = "swap";
  }
  ASSERT_TRUE(s.sender.send(
      wallet::api::BeginCmd{std::nullopt, "127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  EXPECT_TRUE(s.traced("negotiation refused: --block-x-delta leaves the funding deadline too "
                       "close to the largest block height"));
  EXPECT_TRUE(s.worker->slots.empty());
  // The partner's connection closes without a byte.
  auto conn = partner.accept().value();
  ASSERT_TRUE(conn.set_read_timeout(std::chrono::seconds(10)).has_value());
  std::array<uint8_t, 64> buf;
  EXPECT_EQ(conn.read_some(buf).value_or(1), 0u);
  EXPECT_TRUE(wallet::runner::sidecar_ids(w.path()).value().empty());
}

// A taker waits 10 s for the maker's answer; a tick of a busy maker can last longer, so a
// taker's connection may wait in the queue until after its taker gave up and closed it. Such a
// connection does not use up the offer: the rendezvous on it is dropped, the ticket stays
// offered, and the next taker, who is still there, takes it.
TEST(ServeScheduler, AQueuedTakerThatLeftDoesNotUseUpTheOffer) {
  SimChain sim(999);
  WalletDir w({}, kSeed);
  Scheduler s(w, sim);
  uint16_t port = 0;
  {
    auto probe = platform::TcpListener::bind_loopback().value();
    port = probe.local_addr().value().port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto offered = [&] {
    std::lock_guard lock(s.state->mu);
    return s.state->offer_ticket;
  };
  ASSERT_TRUE(s.sender.send(wallet::api::OfferCmd{addr}));
  ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  ASSERT_EQ(s.worker->slots.size(), 1u);
  const auto ticket_text = offered();
  ASSERT_TRUE(ticket_text);
  const auto ticket = wallet::ticket::Ticket::decode(*ticket_text).value();
  std::vector<uint8_t> hello = {1, 0x51};
  hello.insert(hello.end(), ticket.nonce.begin(), ticket.nonce.end());

  // A taker that presented the right nonce and gave up before the maker got to it.
  {
    auto gone = wallet::transport::TcpTransport::connect_retrying(addr, 0, {}, {}).value();
    ASSERT_TRUE(gone.send(hello));
  }
  ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  EXPECT_TRUE(
      s.traced("ticket rendezvous failed (the taker had already left: it gave up waiting "
               "for this maker); connection dropped, still offering"));
  EXPECT_FALSE(s.traced("ticket rendezvous ok — negotiating"));
  EXPECT_EQ(offered(), ticket_text);
  ASSERT_EQ(s.worker->slots.size(), 1u);

  // A taker who is still there takes the offer (its negotiation then fails on a frame that is
  // no hello: what matters here is that the offer went to it).
  std::thread taker([&] {
    auto t = wallet::transport::TcpTransport::connect_retrying(addr, 0, {}, {}).value();
    ASSERT_TRUE(t.set_io_timeout(std::chrono::seconds(30)));
    ASSERT_TRUE(wallet::ticket::taker_rendezvous(t, ticket.nonce));
    ASSERT_TRUE(t.send(std::vector<uint8_t>{0xff}));
    while (t.recv()) {
    }
  });
  ASSERT_TRUE(serve::scheduler_tick(*s.worker));
  taker.join();
  EXPECT_TRUE(s.traced("ticket rendezvous ok — negotiating"));
  EXPECT_TRUE(s.traced("negotiation failed: "));
  EXPECT_EQ(offered(), std::nullopt);
  EXPECT_TRUE(s.worker->slots.empty());
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test
