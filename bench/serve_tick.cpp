// One tick of the `serve` scheduler, run in process over a scripted chain: the CPU the scheduler
// thread spends per tick (CLOCK_THREAD_CPUTIME_ID, so waits cost nothing unless they spin) with
// 0, 8 and 64 idle slots, and the tick's wall time.
//
// An idle slot is one with nothing to do this tick: a listening slot that no peer dials. It waits
// up to 900 ms for a peer every tick, one slot after another, so a tick with 64 of them lasts about
// 58 s of wall time. The target is that 64 idle slots cost under 1 % of one core at the default
// 3-second tick: below 30 ms of CPU per tick, however long the waits make the tick.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "serve_scheduler.h"
#include "support/cli_wallet.h"
#include "support/fake_chain.h"
#include "support/wallet_open.h"
#include "wallet/runtime.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/store.h"

namespace {

namespace fs = std::filesystem;
namespace serve = quorvane_cli::serve;
using quorvane::wallet::runtime::Wallet;

constexpr const char* kPass = "bench pass";

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A wallet in a fresh directory holding `records` finished swap records, a scripted chain at a
// fixed tip, and a scheduler with `slots` listening slots that nobody dials.
struct Fixture {
  fs::path dir;
  std::unique_ptr<Wallet> wallet;
  quorvane::testing::FakeChain chain;
  quorvane::wallet::api::CmdSender sender;  // kept, so the scheduler sees a live HTTP side
  std::unique_ptr<serve::Worker> worker;

  Fixture(int slots, int records)
      : dir(fs::temp_directory_path() / ("qv-bench-tick-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(slots) + "-" + std::to_string(records))) {
    fs::remove_all(dir);
    quorvane::testing::make_established_wallet(dir, kPass);
    auto opened = Wallet::open(quorvane::testing::config_for(dir), quorvane::testing::pass(kPass));
    if (!opened || !std::holds_alternative<std::unique_ptr<Wallet>>(*opened))
      throw std::runtime_error("wallet did not open");
    wallet = std::move(std::get<std::unique_ptr<Wallet>>(*opened));
    for (int i = 0; i < records; ++i) {
      quorvane::wallet::store::SwapRecord r;
      r.swap_session_id.fill(static_cast<uint8_t>(i + 1));
      r.phase = quorvane::wallet::store::SwapPhase::Funding;
      r.params = quorvane::wallet::manifest::baseline_params();
      if (!wallet->engine.store().put(r)) throw std::runtime_error("record refused");
    }
    chain.set_tip(200);
    chain.set_fee_rate(2);

    auto state = std::make_shared<quorvane::wallet::api::ApiState>();
    auto [tx, rx] = quorvane::wallet::api::make_channel();
    sender = std::move(tx);
    worker = std::make_unique<serve::Worker>(serve::Worker{.engine = wallet->engine,
                                                           .chain = &chain,
                                                           .data_dir = dir,
                                                           .state = state,
                                                           .commands = std::move(rx),
                                                           .reconcile_ok = true,
                                                           .max_swaps = 64});
    worker->trace = [state](std::string line) {
      std::lock_guard lock(state->mu);
      state->push_trace(std::move(line));
    };
    for (int i = 0; i < slots; ++i) {
      auto socket = quorvane::platform::TcpListener::bind_loopback(0);
      if (!socket) throw std::runtime_error("no loopback listener");
      worker->slots.push_back(serve::Slot{
          "pending-" + std::to_string(i + 1),
          serve::Listening{
              false, {}, std::move(*socket), serve::Clock::now() + std::chrono::hours(1)}});
    }
  }
  ~Fixture() {
    worker.reset();
    wallet.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Arguments: idle slots, stored records (the status body lists every record each tick).
void BM_SchedulerTickIdleSlots(benchmark::State& state) {
  const int slots = static_cast<int>(state.range(0));
  Fixture f(slots, static_cast<int>(state.range(1)));
  serve::scheduler_tick(*f.worker);  // the first tick builds the status once
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = thread_cpu_seconds();
    const auto t0 = serve::Clock::now();
    serve::scheduler_tick(*f.worker);
    cpu += thread_cpu_seconds() - c0;
    wall += std::chrono::duration<double>(serve::Clock::now() - t0).count();
  }
  if (f.worker->slots.size() != static_cast<size_t>(slots)) state.SkipWithError("a slot ended");
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_tick"] = 1000.0 * cpu / n;
  state.counters["wall_s_per_tick"] = wall / n;
  // Against the default tick alone (3 s), and against the tick as it really lasts (the waits
  // plus the 3-second sleep).
  state.counters["pct_core_of_3s"] = 100.0 * (cpu / n) / 3.0;
  state.counters["pct_core_real_tick"] = 100.0 * (cpu / n) / (wall / n + 3.0);
}
BENCHMARK(BM_SchedulerTickIdleSlots)
    ->Args({0, 0})
    ->Args({0, 64})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchedulerTickIdleSlots)->Args({8, 0})->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchedulerTickIdleSlots)->Args({64, 0})->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
