// Start-up cost against the number of finished swaps in the store: node requests and wall time of
// the built quorvane-cli on a real regtest node, for 0, 10 and 30 stored finished swaps, counted
// at a proxy between the program and the node.
//
// - Recover: one `recover` run (the start-up reconcile and recovery scan, nothing else).
// - RecoverDryRun: the same with --dry-run.
// - SwapMakeStartup: `swap --make` up to its ticket (an accept time-out of 0 ends it right after).
//
// Each finished swap is real on the node: its two escrows were funded, then spent 50 blocks
// later (half by our completion, half by our refund), and are buried under 10 more blocks. Every
// third one carries a refund with a real relative timelock armed before its escrow confirmed, so
// the stores see it re-entered after its refund maturity (the maturity the chain gives it is
// later than the armed one). Its record, sidecar and settlement output are those a finished swap
// leaves; one `recover` has run over the store before anything is measured. Target: flat in the
// number of finished swaps.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "encoding/hex.h"
#include "settlement/refund.h"
#include "support/cli_wallet.h"
#include "support/program_run.h"
#include "support/regtest_node.h"
#include "support/rpc_count_proxy.h"
#include "support/wallet_open.h"
#include "tx/address.h"
#include "tx/escrow.h"
#include "tx/sighash.h"
#include "tx/transaction.h"
#include "wallet/runtime.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/store.h"
#include "wallet/swap/runner.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using store_t = wallet::store::SwapStore;
using wallet::store::SwapPhase;
using wallet::store::SwapRecord;

constexpr const char* kPass = "bench pass";
constexpr uint64_t kEscrowSats = 1'000'000;
constexpr uint32_t kSpendGap = 50;     // blocks between an escrow's funding and its spend
constexpr uint32_t kBuriedUnder = 10;  // blocks on top of the spends
constexpr uint16_t kRefundCsv = 20;    // the timelocked refunds' delay (below kSpendGap)
constexpr uint32_t kArmedEarly = 5;    // ... armed this many blocks after funding: early

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}

// One key that owns every output here: its key-path P2TR script and signing.
struct Key {
  std::array<uint8_t, 32> secret{};
  tx::Bytes spk;
  std::string address;

  Key() {
    secret.fill(0x42);
    const auto k = crypto::Scalar::from_bytes(secret);
    const auto p = crypto::MaybePoint::base_mul(*k);
    const tx::XOnly x = tx::xonly_from_point(p.point());
    spk = must(tx::pre_encumbrance_spk(x), "spk");
    tx::XOnly output{};
    std::copy(spk.begin() + 2, spk.end(), output.begin());
    address = must(tx::p2tr_address("bcrt", output), "address");
  }

  // `t` with input 0 (spending `prev`) signed by the key path; the signature is kept.
  tx::Bytes sign(const tx::Transaction& t, const tx::TxOut& prev,
                 tx::Sig64* sig_out = nullptr) const {
    const std::vector<tx::TxOut> prevouts{prev};
    const auto sighash = must(tx::key_spend_sighash(t, 0, prevouts), "sighash");
    const auto sig = must(tx::sign_key_path_tweaked(secret, sighash), "sign");
    if (sig_out) *sig_out = sig;
    return must(tx::finalize_key_spend(t, sig), "finalize");
  }
};

// A spend of `escrow` paying `to` (`tag` varies the amount so spends differ), with a relative
// timelock of `csv` blocks when given.
tx::Transaction spend_of(const tx::OutPoint& escrow, const tx::Bytes& to, uint64_t tag,
                         uint32_t csv = 0) {
  tx::Transaction t;
  t.version = 2;
  t.inputs.push_back({escrow, {}, csv != 0 ? csv : 0xFFFFFFFD, {}});
  t.outputs.push_back({kEscrowSats - 2000 - tag, to});
  return t;
}

std::string send(testing::RegtestNode& node, const tx::Bytes& bytes) {
  return node.rpc("sendrawtransaction", {encoding::to_hex(bytes)}).get<std::string>();
}

// One finished swap as it lies on the chain and in the data directory.
struct FinishedSwap {
  SwapRecord record;
  wallet::runner::SwapArtifacts artifacts;
};

// One escrow pair per destination, funded in one block, spent kSpendGap blocks later and buried:
// each pair becomes one finished swap (even ones completed by us, odd ones refunded) that pays
// its destination (the wallet's swap-destination key at index kFirstDestination + i).
constexpr uint32_t kFirstDestination = 1000;
std::vector<FinishedSwap> make_finished_swaps(testing::RegtestNode& node, const Key& key,
                                              const std::vector<tx::Bytes>& destinations,
                                              uint8_t wallet_tag) {
  const int count = static_cast<int>(destinations.size());
  // A mature coinbase of the key fans out into the escrows.
  const auto blocks = node.mine_to(key.address, 1);
  const std::string cb = node.coinbase_txid(blocks.at(0));
  node.mine(100);
  const auto coin = node.rpc("gettxout", {cb, 0});
  const uint64_t coin_sats = static_cast<uint64_t>(std::llround(coin["value"].get<double>() * 1e8));
  tx::Transaction fan;
  fan.version = 2;
  fan.inputs.push_back({{*tx::txid_from_hex(cb), 0}, {}, 0xFFFFFFFD, {}});
  for (int i = 0; i < 2 * count; ++i) fan.outputs.push_back({kEscrowSats, key.spk});
  fan.outputs.push_back({coin_sats - 2 * count * kEscrowSats - 20'000, key.spk});
  const tx::Bytes fan_bytes = key.sign(fan, {coin_sats, key.spk});
  const tx::Txid fan_txid = must(tx::Transaction::decode(fan_bytes), "fan").txid();
  send(node, fan_bytes);
  node.mine(1);
  const uint32_t funded_at = node.height();
  node.mine(kSpendGap);

  std::vector<FinishedSwap> out;
  for (int i = 0; i < count; ++i) {
    const tx::OutPoint theirs{fan_txid, static_cast<uint32_t>(2 * i)};
    const tx::OutPoint ours{fan_txid, static_cast<uint32_t>(2 * i + 1)};
    const tx::TxOut escrow_out{kEscrowSats, key.spk};
    const bool completed = i % 2 == 0;
    const bool timelocked = i % 3 == 0;
    // Our completion sweeps their escrow; our escrow goes to their completion or to our refund.
    const tx::Bytes& dest = destinations[i];
    const tx::Transaction completion = spend_of(theirs, dest, 2 * i);
    tx::Sig64 completion_sig{};
    const tx::Bytes completion_bytes = key.sign(completion, escrow_out, &completion_sig);
    const tx::Transaction refund = spend_of(ours, dest, 2 * i + 1, timelocked ? kRefundCsv : 0);
    const tx::Bytes refund_bytes = key.sign(refund, escrow_out);
    if (completed) {
      send(node, completion_bytes);
      send(node, key.sign(spend_of(ours, key.spk, 500 + i), escrow_out));  // their completion
    } else {
      send(node, refund_bytes);
    }

    FinishedSwap s;
    SwapRecord& r = s.record;
    const auto id =
        crypto::sha256(std::string("finished swap ") + char('a' + wallet_tag) + std::to_string(i));
    std::copy(id.begin(), id.end(), r.swap_session_id.begin());
    r.params = wallet::manifest::baseline_params();
    r.our_escrow = ours;
    r.their_escrow = theirs;
    r.refund = must(settlement::refund::PreArmedRefund::from_signed_tx(
                        refund_bytes, funded_at + (timelocked ? kArmedEarly : 144)),
                    "refund");
    if (completed)
      r.completion = std::vector<uint8_t>(completion_sig.begin(), completion_sig.end());
    r.s_height = funded_at;
    r.sweep_escrow_height = funded_at;
    r.phase = completed ? SwapPhase::Completed : SwapPhase::Refunded;

    auto& a = s.artifacts;
    a.setup_tx = {0x00};
    a.sh_completion = {
        completion,
        must(tx::key_spend_sighash(completion, 0, std::vector<tx::TxOut>{escrow_out}), "sighash")};
    a.sl_completion = a.sh_completion;
    a.pre_armed_refund = refund_bytes;
    a.destination_spk = dest;
    a.session_id = r.swap_session_id;
    a.destination_key_index = kFirstDestination + static_cast<uint32_t>(i);
    out.push_back(std::move(s));
  }
  node.mine(1 + kBuriedUnder);
  return out;
}

// A wallet home: configuration pointing at the proxy, data directory with the finished swaps.
// Removed with the value.
struct Home {
  fs::path dir, data, config;
  Home() = default;
  Home(Home&& o) noexcept
      : dir(std::move(o.dir)), data(std::move(o.data)), config(std::move(o.config)) {
    o.dir.clear();
  }
  Home& operator=(Home&&) = delete;
  ~Home() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// A wallet home with `count` finished swaps on the node.
Home make_home(testing::RegtestNode& node, const Key& key, const std::string& node_section,
               int count, uint8_t wallet_tag) {
  const std::string name = std::to_string(count);
  Home h;
  h.dir =
      fs::temp_directory_path() / ("qv-bench-startup-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(h.dir);
  fs::create_directories(h.dir);
  h.data = h.dir / "data";
  h.config = h.dir / "quorvane.toml";
  testing::make_established_wallet(h.data, kPass);
  testing::write_cli_config(h.config, h.data, "regtest", node_section);
  auto opened = wallet::runtime::Wallet::open(testing::config_for(h.data), testing::pass(kPass));
  if (!opened || !std::holds_alternative<std::unique_ptr<wallet::runtime::Wallet>>(*opened))
    die("wallet did not open");
  auto w = std::move(std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened));
  std::vector<tx::Bytes> destinations;
  for (int i = 0; i < count; ++i)
    destinations.push_back(must(
        wallet::runner::derived_spk(w->engine.keys(), wallet::keys::KeyPurpose::SwapDestination,
                                    kFirstDestination + static_cast<uint32_t>(i)),
        "destination"));
  const auto swaps = count == 0 ? std::vector<FinishedSwap>{}
                                : make_finished_swaps(node, key, destinations, wallet_tag);
  for (const auto& s : swaps) {
    SwapRecord r = s.record;
    const SwapPhase terminal = r.phase;
    r.phase = SwapPhase::Funding;
    if (!w->engine.store().put(r)) die("Funding record refused");
    r.phase = SwapPhase::AbortRefund;
    if (!w->engine.store().put(r)) die("AbortRefund record refused");
    r.phase = terminal;
    if (!w->engine.store().put(r)) die("terminal record refused");
    if (!wallet::runner::persist_artifacts(h.data, s.artifacts)) die("sidecar refused");
  }
  return h;
}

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
      if (!e.node) die("no regtest node: " + why);
      e.proxy = std::make_unique<testing::RpcCountProxy>(e.node->rpc_url(), e.node->cookie_file());
      return e;
    }();
    return env;
  }

  // The home with `n` finished swaps, made on first use; one `recover` has run over it.
  const Home& home(int n) {
    auto it = homes.find(n);
    if (it != homes.end()) return it->second;
    Home h = make_home(*node, key, proxy->node_section(), n, static_cast<uint8_t>(homes.size()));
    const auto first = run_cli(h, {"recover"});
    if (first.status != 0) die("first recover failed: " + first.err);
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

}  // namespace
