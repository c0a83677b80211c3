// Node requests of one spend lookup pass against the age of the coin, on a real regtest node:
// a coin funded 10, 1,000 or 5,000 blocks back and spent near the tip, looked up by a fresh view
// per pass (each pass a new run of a program over the same data directory), counted at the
// view's transport.
//
// - without_memory: a pass that scans from the funding block, as every pass once did;
// - first_pass: the first pass with the data directory's scan memory (it scans once);
// - node_requests: every later pass. Target: flat in the coin's age.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "chain/bitcoin_core_view.h"
#include "chain/scan_memory.h"
#include "support/regtest_coins.h"
#include "support/regtest_node.h"
#include "support/rpc_count_proxy.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr uint64_t kSats = 1'000'000;
constexpr int kAges[] = {10, 1000, 5000};

struct Env {
  std::unique_ptr<testing::RegtestNode> node;
  std::map<int, tx::OutPoint> coins;  // by age
  fs::path dir;

  static Env& get() {
    static Env env;
    return env;
  }
  Env() {
    std::string why;
    node = testing::RegtestNode::start(&why);
    if (!node) throw std::runtime_error("no regtest node: " + why);
    dir = fs::temp_directory_path() / ("qv-bench-spend-scan-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const testing::CoinKey key;
    const tx::Txid fan = testing::fan_out(*node, key, 3, 2 * kSats);
    // Each coin is split off a fan-out output `age` blocks before the spends, which all land in
    // one block just below the tip.
    for (int i = 0; i < 3; ++i) {
      const int age = kAges[2 - i];
      const tx::Transaction split =
          testing::spend_to({fan, static_cast<uint32_t>(i)}, kSats, key.spk);
      testing::send_raw(*node, key.sign(split, {2 * kSats, key.spk}));
      coins[age] = {split.txid(), 0};
      const int next = i < 2 ? kAges[1 - i] : 0;
      node->mine(static_cast<uint32_t>(age - next));
    }
    for (const auto& [age, coin] : coins)
      testing::send_raw(*node,
                        key.sign(testing::spend_to(coin, kSats - 1000, key.spk), {kSats, key.spk}));
    node->mine(3);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// One pass of a fresh view: the requests it sent.
int pass(Env& env, const tx::OutPoint& coin, const fs::path* memory) {
  std::map<std::string, int> counts;
  auto http = chain::HttpTransport::from_cookie_file(env.node->rpc_url(), env.node->cookie_file());
  if (!http) throw std::runtime_error("no transport");
  chain::BitcoinCoreChainView view(
      std::make_unique<testing::CountingTransport>(std::move(*http), counts));
  if (memory) view.remember_scans(std::make_unique<chain::ScanMemory>(*memory, true));
  if (view.spend_status(coin).tag != chain::SpendStatus::Tag::Confirmed || !view.spend_txid(coin))
    throw std::runtime_error("the coin's spend was not found");
  int n = 0;
  for (const auto& [m, c] : counts) n += c;
  return n;
}

void BM_SpendLookupPass(benchmark::State& state) {
  const int age = static_cast<int>(state.range(0));
  double without = 0, first = 0, later = 0, runs = 0;
  try {
    Env& env = Env::get();
    const tx::OutPoint coin = env.coins.at(age);
    const fs::path memory = env.dir / ("age-" + std::to_string(age));
    fs::remove(memory);
    without = pass(env, coin, nullptr);
    first = pass(env, coin, &memory);
    for (auto _ : state) {
      later += pass(env, coin, &memory);
      runs += 1;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["without_memory"] = without;
  state.counters["first_pass"] = first;
  state.counters["node_requests"] = runs > 0 ? later / runs : 0;
}

BENCHMARK(BM_SpendLookupPass)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
