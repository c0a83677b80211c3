// Start-up cost against the number of finished swaps in the store: node requests and wall time of
// the built quorvane-cli on a real regtest node, for 0, 10 and 30 stored finished swaps, counted
// at a proxy between the program and the node.
//
// - Recover: one `recover` run (the start-up reconcile and recovery scan, nothing else).
// - RecoverDryRun: the same with --dry-run.
// - SwapMakeStartup: `swap --make` up to its ticket (an accept time-out of 0 ends it right after).
// - WatchOnce: one `watch --once` (its start-up and one pass; a settled-deep swap is not guarded).
//
// Each finished swap is real on the node (see support/finished_swaps.h); one `recover` has run
// over the store before anything is measured, so every exit is kept and settled deep. Target:
// flat in the number of finished swaps.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/finished_swaps.h"
#include "support/program_run.h"
#include "support/regtest_coins.h"
#include "support/regtest_node.h"
#include "support/rpc_count_proxy.h"

namespace {

using namespace quorvane;

constexpr const char* kPass = "bench pass";
using Key = testing::CoinKey;
using Home = testing::FinishedHome;

testing::ProgramRun run_cli(const Home& h, const std::vector<std::string>& args) {
  std::vector<std::string> argv{args.front(), "--config", h.config.string(), "--passphrase-stdin"};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return testing::run_program(testing::built_program("quorvane-cli"), argv,
                              std::string(kPass) + "\n", h.dir);
}

struct Env {
  std::unique_ptr<testing::RegtestNode> node;
  std::unique_ptr<testing::RpcCountProxy> proxy;
  Key key;
  std::map<int, Home> homes;

  static Env& get() {
    static Env env = [] {
      Env e;
      std::string why;
      e.node = testing::RegtestNode::start(&why);
      if (!e.node) throw std::runtime_error("no regtest node: " + why);
      e.proxy = std::make_unique<testing::RpcCountProxy>(e.node->rpc_url(), e.node->cookie_file());
      return e;
    }();
    return env;
  }

  // The home with `n` finished swaps, made on first use; one `recover` has run over it.
  const Home& home(int n) {
    auto it = homes.find(n);
    if (it != homes.end()) return it->second;
    Home h = testing::make_finished_home(*node, key, proxy->node_section(), n,
                                         static_cast<uint8_t>(homes.size()), kPass,
                                         "bench-startup");
    const auto first = run_cli(h, {"recover"});
    if (first.status != 0) throw std::runtime_error("first recover failed: " + first.err);
    return homes.emplace(n, std::move(h)).first->second;
  }
};

void measure(benchmark::State& state, const std::vector<std::string>& args, int expect_status) {
  Env& env = Env::get();
  std::vector<std::string> full = args;
  const Home* home = nullptr;
  try {
    home = &env.home(static_cast<int>(state.range(0)));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  double requests = 0, getblocks = 0, runs = 0;
  for (auto _ : state) {
    if (full.front() == "swap")
      full.back() = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
    env.proxy->reset();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = run_cli(*home, full);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (r.status != expect_status) {
      state.SkipWithError(("unexpected exit: " + r.err).c_str());
      break;
    }
    const auto counts = env.proxy->counts();
    requests += env.proxy->total();
    getblocks += counts.contains("getblock") ? counts.at("getblock") : 0;
    runs += 1;
  }
  if (runs == 0) return;
  state.counters["node_requests"] = requests / runs;
  state.counters["getblock"] = getblocks / runs;
}

void BM_Recover(benchmark::State& state) {
  measure(state, {"recover"}, 0);
}
void BM_RecoverDryRun(benchmark::State& state) {
  measure(state, {"recover", "--dry-run"}, 0);
}
// Ends right after the ticket (nobody can reach an accept time-out of 0): exit status 2.
void BM_SwapMakeStartup(benchmark::State& state) {
  measure(state, {"swap", "--accept-timeout-secs", "0", "--make", "127.0.0.1:0"}, 2);
}

void BM_WatchOnce(benchmark::State& state) {
  measure(state, {"watch", "--once"}, 0);
}

BENCHMARK(BM_Recover)
    ->Arg(0)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoverDryRun)
    ->Arg(0)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwapMakeStartup)
    ->Arg(0)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WatchOnce)
    ->Arg(0)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
