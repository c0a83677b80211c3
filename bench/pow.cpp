// The proof-of-work search of discovery wraps, measured against what the machine's SHA-256 can
// do on the same bytes and against nostr-tools' miner on the same event, all in one run.
//
// Run the whole program (the ratios at the end need the earlier results):
//   build-rel/bench/bench_pow
// Results: hashes/s per thread count, the median wall time of one 20-bit search on one and four
// threads, nostr-tools' hashes/s, and BM_PowRatios with
//   one_thread_vs_raw_compress  our one-thread rate / one SHA-256 stream over the per-try blocks
//   one_thread_vs_raw_openssl   our one-thread rate / OpenSSL's one-shot SHA-256 of the per-try
//                               bytes
//   four_vs_one_thread          four-thread rate / one-thread rate
//   vs_nostr_tools_per_thread   our one-thread rate / nostr-tools' (one thread) rate; left out,
//                               with the reason as the label, when nostr-tools could not run
//                               (tests/oracle not installed)
//   load_now                    the machine's one-minute load average after the run
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "crypto/sha256_blocks.h"
#include "net/discovery/payload.h"
#include "net/discovery/pow.h"
#include "net/nostr/event.h"
#include "net/nostr/key.h"
#include "net/nostr/wrap.h"

#ifndef QUORVANE_ORACLE_DIR
#define QUORVANE_ORACLE_DIR ""
#endif

namespace {

namespace discovery = quorvane::net::discovery;
namespace nostr = quorvane::net::nostr;
namespace pow = discovery::pow;
namespace sb = quorvane::crypto::sha256_blocks;
using Clock = std::chrono::steady_clock;

double load_average() {
  std::ifstream f("/proc/loadavg");
  double l = -1;
  f >> l;
  return l;
}

// A real offer wrap before mining: an offer signed by its reply key, sealed with NIP-44 to a
// recipient (a 140-byte payload: 304 characters of content), the three wrap tags with the
// placeholder nonce.
const nostr::event::Event& wrap_draft() {
  static const nostr::event::Event draft = [] {
    std::array<uint8_t, 32> s{};
    s.fill(0x11);
    auto wrap_key = nostr::key::EphemeralNostrKey::from_secret_bytes(s).value();
    s.fill(0x22);
    auto recipient = nostr::key::EphemeralNostrKey::from_secret_bytes(s).value();
    s.fill(0x33);
    auto reply = nostr::key::EphemeralNostrKey::from_secret_bytes(s).value();
    discovery::payload::Offer offer{.network = 1,
                                    .tier = 1,
                                    .context_digest = {},
                                    .reply_key = reply.xonly_bytes(),
                                    .expiry = 1765003600};
    const auto inner = offer.encode_signed(reply.keypair()).value();
    nostr::event::Event ev;
    ev.pubkey = wrap_key.xonly_bytes();
    ev.created_at = 1765000000;
    ev.kind = nostr::wrap::KIND;
    ev.tags = nostr::wrap::wrap_tags(recipient.xonly_bytes(), 1765003000, pow::NONCE_PLACEHOLDER,
                                     pow::REQUIRED_POW_BITS);
    ev.content = nostr::wrap::seal_content(wrap_key, recipient.xonly_bytes(), inner).value();
    return ev;
  }();
  return draft;
}

// The serialization split around the nonce, as the search sees it.
struct Split {
  std::string prefix, suffix;
};

Split split_of(uint64_t created_at) {
  auto ev = wrap_draft();
  ev.created_at = created_at;
  const std::string s = ev.canonical();
  const size_t at = s.find(pow::NONCE_PLACEHOLDER);
  return {s.substr(0, at), s.substr(at + pow::NONCE_PLACEHOLDER.size())};
}

// Bytes one try hashes after the midstate, with a typical 7-digit nonce of a 20-bit search.
size_t per_try_bytes(const Split& s) {
  return s.prefix.size() % 64 + 7 + s.suffix.size();
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

// Why nostr-tools gave no rate, when it did not.
std::string& nostr_tools_missing() {
  static std::string why;
  return why;
}

void BM_RawSha256_OpenSSL_PerTryBytes(benchmark::State& state) {
  const auto split = split_of(1765000000);
  std::vector<uint8_t> data(per_try_bytes(split), 'a');
  for (auto _ : state) {
    data[3]++;
    auto h = quorvane::crypto::sha256(data);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(data.size());
  state.counters["hashes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSha256_OpenSSL_PerTryBytes);

// One SHA-256 stream over the padded per-try bytes: the compression function alone, no call or
// buffering overhead. This is the hardware's single-stream rate for what one try must hash.
void BM_RawSha256_Compress_PerTryBytes(benchmark::State& state) {
  const auto split = split_of(1765000000);
  std::vector<uint8_t> data(per_try_bytes(split), 'a');
  auto padded = sb::pad(data, data.size() + 64);
  const size_t blocks = padded.size() / 64;
  for (auto _ : state) {
    padded[3]++;
    auto s = sb::initial_state();
    sb::compress(s, padded.data(), blocks);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["hashes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSha256_Compress_PerTryBytes);

void BM_RawSha256_OpenSSL_WholeSerialization(benchmark::State& state) {
  const auto split = split_of(1765000000);
  std::string whole = split.prefix + "1234567" + split.suffix;
  for (auto _ : state) {
    whole[5]++;
    auto h = quorvane::crypto::sha256(whole);
    benchmark::DoNotOptimize(h);
  }
  state.counters["bytes"] = static_cast<double>(whole.size());
  state.counters["hashes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSha256_OpenSSL_WholeSerialization);

// Hashes per second of the real search (target out of reach, stopped by a short deadline).
void pow_rate(benchmark::State& state, sb::Engine engine, const std::string& key) {
  const auto split = split_of(1765000000);
  pow::SearchOptions opts;
  opts.workers = static_cast<unsigned>(state.range(0));
  opts.engine = engine;
  opts.time_limit = std::chrono::milliseconds(1500);
  uint64_t tries = 0;
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    pow::SearchReport rep;
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    auto r = pow::search_split(split.prefix, split.suffix, 256, opts, &rep);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += process_cpu_seconds() - c0;
    benchmark::DoNotOptimize(r);
    state.SetIterationTime(dt);
    tries += rep.total_tries();
    seconds += dt;
  }
  const double rate = static_cast<double>(tries) / seconds;
  state.counters["hashes_per_s"] = rate;
  state.counters["per_thread"] = rate / static_cast<double>(state.range(0));
  // On a shared machine the wall-clock rate also measures the other load; the rate per CPU
  // second the workers actually got shows whether the threads themselves scale.
  state.counters["per_cpu_second"] = static_cast<double>(tries) / cpu;
  results()[key + std::to_string(state.range(0))] = rate;
  results()[key + "_cpu" + std::to_string(state.range(0))] = static_cast<double>(tries) / cpu;
}

void BM_PowSearchRate(benchmark::State& state) {
  pow_rate(state, sb::Engine::Best, "best");
}
BENCHMARK(BM_PowSearchRate)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PowSearchRate_OpenSSLBlocks(benchmark::State& state) {
  pow_rate(state, sb::Engine::Portable, "portable");
}
BENCHMARK(BM_PowSearchRate_OpenSSLBlocks)
    ->Arg(1)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Median wall time of one 20-bit search, each on a different created_at.
void BM_Pow20WallTime(benchmark::State& state) {
  pow::SearchOptions opts;
  opts.workers = static_cast<unsigned>(state.range(0));
  std::vector<double> times;
  auto ev = wrap_draft();
  for (auto _ : state) {
    ev.created_at++;
    const auto t0 = Clock::now();
    auto r = pow::mine(ev, pow::REQUIRED_POW_BITS, opts);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) state.SkipWithError("search failed");
    state.SetIterationTime(dt);
    times.push_back(dt);
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  state.counters["median_ms"] = median * 1000;
  state.counters["min_ms"] = times.front() * 1000;
  state.counters["max_ms"] = times.back() * 1000;
  results()["median20_" + std::to_string(state.range(0))] = median;
}
BENCHMARK(BM_Pow20WallTime)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(31)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// nostr-tools' minePow on the same event (one node process, one thread), for a few seconds.
void BM_NostrToolsMinePow(benchmark::State& state) {
  const std::string dir = QUORVANE_ORACLE_DIR;
  std::ifstream probe(dir + "/node_modules/nostr-tools/package.json");
  if (dir.empty() || !probe) {
    nostr_tools_missing() = "tests/oracle is not installed (run npm ci there)";
    state.SkipWithError(nostr_tools_missing().c_str());
    for (auto _ : state) {
    }
    return;
  }
  const auto& ev = wrap_draft();
  auto tags = nlohmann::json::array();
  for (const auto& t : ev.tags)
    if (t[0] != "nonce") tags.push_back(t);  // minePow appends its own nonce tag, last as ours
  nlohmann::json in = {{"pubkey", nostr::event::hex(ev.pubkey)},
                       {"created_at", ev.created_at},
                       {"kind", ev.kind},
                       {"tags", tags},
                       {"content", ev.content},
                       {"difficulty", 20},
                       {"min_seconds", 4.0}};
  const std::string in_path = "/tmp/quorvane-bench-pow-" + std::to_string(::getpid()) + ".json";
  std::ofstream(in_path) << in.dump();
  double rate = 0;
  for (auto _ : state) {
    const std::string cmd = "node '" + dir + "/pow_rate.mjs' < '" + in_path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = p != nullptr ? pclose(p) : -1;
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (rc != 0 || j.is_discarded()) {
      nostr_tools_missing() = "node pow_rate.mjs failed";
      state.SkipWithError(nostr_tools_missing().c_str());
      break;
    }
    const double seconds = j["seconds"].get<double>();
    rate = j["tries"].get<double>() / seconds;
    state.SetIterationTime(seconds);
    state.counters["rounds"] = j["rounds"].get<double>();
  }
  std::remove(in_path.c_str());
  state.counters["hashes_per_s"] = rate;
  results()["nostr_tools"] = rate;
}
BENCHMARK(BM_NostrToolsMinePow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The ratios, from the results above plus a fresh measurement of the raw rates.
void BM_PowRatios(benchmark::State& state) {
  const auto split = split_of(1765000000);
  std::vector<uint8_t> data(per_try_bytes(split), 'a');
  auto padded = sb::pad(data, data.size() + 64);
  auto measure = [&](auto&& one) {
    const auto t0 = Clock::now();
    uint64_t n = 0;
    while (Clock::now() - t0 < std::chrono::milliseconds(500)) {
      for (int i = 0; i < 1000; ++i) one();
      n += 1000;
    }
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double compress_rate = 0, openssl_rate = 0;
  for (auto _ : state) {
    compress_rate = measure([&] {
      padded[3]++;
      auto s = sb::initial_state();
      sb::compress(s, padded.data(), padded.size() / 64);
      benchmark::DoNotOptimize(s);
    });
    openssl_rate = measure([&] {
      data[3]++;
      auto h = quorvane::crypto::sha256(data);
      benchmark::DoNotOptimize(h);
    });
  }
  auto& r = results();
  auto get = [&](const std::string& k) { return r.count(k) != 0 ? r[k] : 0.0; };
  state.counters["raw_compress_hashes_per_s"] = compress_rate;
  state.counters["raw_openssl_hashes_per_s"] = openssl_rate;
  state.counters["one_thread_vs_raw_compress"] = get("best1") / compress_rate;
  state.counters["one_thread_vs_raw_openssl"] = get("best1") / openssl_rate;
  state.counters["openssl_blocks_vs_raw_openssl"] = get("portable1") / openssl_rate;
  state.counters["four_vs_one_thread"] = get("best1") > 0 ? get("best4") / get("best1") : 0;
  state.counters["four_vs_one_per_cpu_second"] =
      get("best_cpu1") > 0 ? get("best_cpu4") / get("best_cpu1") : 0;
  // Without nostr-tools' rate there is nothing to compare with: a zero would read as a result.
  if (get("nostr_tools") > 0) {
    state.counters["vs_nostr_tools_per_thread"] = get("best1") / get("nostr_tools");
  } else {
    const std::string why =
        nostr_tools_missing().empty() ? "nostr-tools was not run" : nostr_tools_missing();
    state.SetLabel("vs_nostr_tools_per_thread left out: " + why);
    std::fprintf(stderr, "bench_pow: vs_nostr_tools_per_thread left out: %s\n", why.c_str());
  }
  state.counters["median20_1thread_ms"] = get("median20_1") * 1000;
  state.counters["median20_4threads_ms"] = get("median20_4") * 1000;
  state.counters["load_now"] = load_average();
  state.counters["hardware_threads"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_PowRatios)->Iterations(1);

}  // namespace
