// One whole swap between two wallets on the simulated chain (negotiation over loopback TCP,
// funding, adaptor exchange, both completions confirmed), and one recovery pass over 1,000
// stored swap records. Process CPU time is the figure: the lock-step between the wallets' poll
// loops and the miner waits on condition variables, which costs no CPU.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "crypto/hash.h"
#include "support/swap_harness.h"
#include "support/wallet_fixture.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/swap/app.h"
#include "wallet/swap/negotiate.h"
#include "wallet/swap/runner_step.h"

namespace {

using namespace quorvane;
using namespace quorvane::wallet;
namespace fs = std::filesystem;

// Returns a 32-byte array with every byte set to `b`; `live` passes it to negotiation as the
// side's secret (0x71 for side 0, 0x72 for side 1).
std::array<uint8_t, 32> fill32(uint8_t b) {
  std::array<uint8_t, 32> s;
  s.fill(b);
  return s;
}

// Each call gives a new directory: the process id and a call counter make the name unique (the
// first `swap` call is `quorvane-bench-swap-<pid>-0`, the next ends in `-1`), and any leftover
// from an earlier run is removed first.
fs::path fresh_dir(const std::string& tag) {
  static int n = 0;
  const fs::path d = fs::temp_directory_path() /
                     ("quorvane-bench-" + tag + "-" + std::to_string(::getpid()) + "-" +
                      std::to_string(n++));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// One side's state. `negotiated` is atomic because the miner's predicate reads it on another
// thread; `n` is filled before the flag is set, so the predicate reads `n` only after it sees the
// flag.
struct Wallet {
  testing::FundedWallet w;
  std::unique_ptr<testing::WalletView> view;
  std::unique_ptr<testing::PeerLink> link;
  std::optional<runner::NegotiatedSwap> n;
  std::atomic<bool> negotiated{false};
  std::string error;
};

// What the front end runs for one swap: negotiate, begin, step until our completion is out,
// then watch it to its confirmation. In lock-step with the miner.
void live(Wallet& s, int id, testing::StepGate& gate, const chain::SimChain& chain,
          const testing::FakeClock& clock, uint8_t secret) {
  // Step output lines are discarded.
  auto sink = [](std::string) {};
  // Every exit path of `live` ends here. It stores the error (empty on success) and leaves the
  // gate, so the miner stops waiting on this side.
  auto finish = [&](std::string e) {
    s.error = std::move(e);
    gate.leave(id);
  };
  auto neg = runner::negotiate_swap(*s.link, *s.w.engine, *s.view, clock, 0, s.w.data_dir,
                                    fill32(secret));
  if (!neg) return finish(neg.error().message());
  s.n.emplace(std::move(*neg));
  // Set only after `n` holds the result, because the miner reads `n->context` once both flags are
  // true.
  s.negotiated = true;
  // The context and the link are moved into the app, so `s.link` is empty from here on. The app's
  // height argument is 144 blocks past the current tip.
  auto app = app::SwapApp::begin(
      *s.w.engine, std::move(s.n->context),
      settlement::state_machine::PeerSession(std::move(s.link), s.n->session_id),
      chain.tip_height() + 144, 0);
  if (!app) return finish(app.error().message());
  runner::StepFlags flags;
  const runner::StepContext ctx{*s.w.engine, *s.view, sink, s.w.data_dir, {}};
  bool completing = false;
  // At most 2000 steps. Each step runs inside one gate epoch: `begin_step`, then `end_step`, then
  // `wait_next` before the next one.
  for (int i = 0; i < 2000; ++i) {
    const uint64_t epoch = gate.begin_step();
    bool done = false;
    if (!completing) {
      auto out = runner::swap_step(ctx, *app, s.n->artifacts, flags);
      if (!out) return finish(out.error().message());
      (void)runner::backstop_step(ctx, *app);
      // After the completion is broadcast, later steps only watch it. Tick and Holding mean keep
      // stepping; any other outcome ends the swap with its reason.
      if (out->kind == runner::StepOutcome::Kind::CompletionBroadcast) completing = true;
      else if (out->kind != runner::StepOutcome::Kind::Tick &&
               out->kind != runner::StepOutcome::Kind::Holding)
        return finish("swap did not complete: " + out->reason);
    } else {
      auto r = runner::completion_babysit_step(ctx, s.n->session_id);
      if (!r) return finish(r.error().message());
      done = *r;
    }
    // The step is marked done before finishing, so the miner never waits on a step that has
    // already ended.
    gate.end_step(id, epoch);
    if (done) return finish("");
    gate.wait_next(epoch);
  }
  finish("step budget exhausted");
}

struct SwapRun {
  fs::path dir;
  chain::SimChain chain{100};
  testing::FakeClock clock{1'700'000'000};
  testing::ChainLog log;
  testing::StepGate gate;
  testing::Miner miner{chain, gate};
  Wallet side[2];

  // Returns false if either funded wallet or the loopback link pair cannot be made. The two
  // wallets take bytes 0x61 and 0x62.
  bool build() {
    dir = fresh_dir("swap");
    for (int i = 0; i < 2; ++i) {
      auto fw = testing::make_funded_wallet(dir / ("w" + std::to_string(i)), chain, clock,
                                            static_cast<uint8_t>(0x61 + i));
      if (!fw) return false;
      side[i].w = std::move(*fw);
      side[i].view = std::make_unique<testing::WalletView>(chain, log);
    }
    auto links = testing::loopback_pair(std::chrono::seconds(30));
    if (!links) return false;
    side[0].link = std::move(links->first);
    side[1].link = std::move(links->second);
    return true;
  }

  // Runs the swap; the chain is told to agree with the key order. Empty on success.
  std::string run() {
    std::thread th[2];
    for (int i = 0; i < 2; ++i) {
      // Each side joins the gate before its thread starts, so `gate.live()` counts it from the
      // start and the miner cannot see zero too early.
      gate.join(i);
      th[i] = std::thread([this, i] {
        live(side[i], i, gate, chain, clock, static_cast<uint8_t>(0x71 + i));
      });
    }
    bool picked = false;
    miner.run_until(
        [&] {
          // The role bit is chosen once, as soon as both sides have negotiated; `picked` keeps it
          // from being chosen again. The run ends when no side is left in the gate.
          if (!picked && side[0].negotiated && side[1].negotiated) {
            miner.pick_role_bit({side[0].n->context.our_escrow, side[0].n->context.leased_coin},
                                {side[1].n->context.our_escrow, side[1].n->context.leased_coin},
                                1);
            picked = true;
          }
          return gate.live() == 0;
        },
        600);
    for (auto& t : th) t.join();
    // If both sides failed, side 0's error is the one returned.
    for (auto& s : side)
      if (!s.error.empty()) return s.error;
    return "";
  }

  ~SwapRun() {
    // The engines are reset before their directory is removed.
    for (auto& s : side) s.w.engine.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Building and tearing down the fixture happen with timing paused, so only `run()` is measured, as
// process CPU time.
void BM_WholeSwap(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<SwapRun>();
    if (!run->build()) {
      state.SkipWithError("fixture failed");
      return;
    }
    state.ResumeTiming();
    const std::string err = run->run();
    state.PauseTiming();
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    run.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WholeSwap)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(20);

// A store of `count` records cloned from one real swap's record: a third each left in Funding,
// walked to Refunded, and walked to Completed.
void BM_RecoveryPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // One real swap, untimed, supplies the template record that every clone copies.
  auto run = std::make_unique<SwapRun>();
  if (!run->build() || !run->run().empty()) {
    state.SkipWithError("template swap failed");
    return;
  }
  auto& engine = *run->side[0].w.engine;
  auto tmpl = engine.store().get(run->side[0].n->session_id);
  if (!tmpl || !*tmpl) {
    state.SkipWithError("no template record");
    return;
  }
  store::SwapRecord base = **tmpl;
  base.role = store::kRoleSH;
  base.possession_path.reset();
  for (int i = 0; i < count; ++i) {
    store::SwapRecord r = base;
    const std::string tag = "bench-record-" + std::to_string(i);
    // Each clone's id is the SHA-256 of `bench-record-<i>`, so every id differs and stays the same
    // from run to run.
    r.swap_session_id =
        crypto::sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tag.data()),
                                                tag.size()));
    r.phase = store::SwapPhase::Funding;
    r.s_height = 0;
    r.sweep_escrow_height = 0;
    r.completion.reset();
    std::vector<store::SwapPhase> path;
    // With i % 3 == 0 the record stays in Funding, 1 takes the refund path, and 2 takes the
    // completion path. For example, i = 4 gives 1, so Funding, then AbortRefund, then Refunded.
    if (i % 3 == 1) path = {store::SwapPhase::AbortRefund, store::SwapPhase::Refunded};
    if (i % 3 == 2)
      path = {store::SwapPhase::Signing, store::SwapPhase::Completing, store::SwapPhase::Completed};
    // Each phase is written in turn, so the store receives every transition in order; the loop
    // stops at the first refused write.
    Status st = engine.store().put(r);
    for (auto ph : path) {
      if (!st) break;
      r.phase = ph;
      // The Funding clone had its heights and completion cleared. They are restored from the
      // template at the phase where a real swap would have them.
      if (ph == store::SwapPhase::Signing) {
        r.s_height = base.s_height;
        r.sweep_escrow_height = base.sweep_escrow_height;
      }
      if (ph == store::SwapPhase::Completing) r.completion = base.completion;
      st = engine.store().put(r);
    }
    if (!st) {
      state.SkipWithError(("record setup failed: " + st.error().message()).c_str());
      return;
    }
  }
  // One pass first: records the chain shows settled are written forward once (AbortRefund, then
  // their terminal); the timed passes are the steady state a running wallet sees.
  if (!recovery_driver::RecoveryDriver::reenter_all(engine.store(), *run->side[0].view)) {
    state.SkipWithError("warm-up pass failed");
    return;
  }
  size_t decisions = 0, failures = 0;
  for (auto _ : state) {
    auto scan = recovery_driver::RecoveryDriver::reenter_all(engine.store(), *run->side[0].view);
    if (!scan) {
      state.SkipWithError(scan.error().message().c_str());
      return;
    }
    // Only the last pass's counts are kept; the counters report those.
    decisions = scan->decisions.size();
    failures = scan->failures.size();
    benchmark::DoNotOptimize(decisions);
  }
  state.counters["decisions"] = static_cast<double>(decisions);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_RecoveryPass)->Arg(1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
