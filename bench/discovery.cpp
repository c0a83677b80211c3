// Scan passes over real loopback websockets.
//
// BM_FloodedOfferScan: memory and time of one offer-scan pass while relays flood it with junk
// wraps: hostile relays stream thousands of near-16 KB wraps addressed to the notice key, and the
// pass reads what the relay pool lets through (500 a relay, 2000 a pass) and screens it.
// Counters per run:
//   events        events the pass screened
//   peak_heap_MB  the largest heap in use during the pass, above what was in use before it
//   kept_heap_MB  heap still in use after the pass (the replay cache and tally it leaves)
//   peak_rss_MB   the process's peak resident size so far
// The heap is counted by this program's own operator new/delete.
//
// BM_ScanPassWithASilentRelay: one relay-net scan pass over four relays, each good one holding
// 100 events; arg 0 is the silent relay's place (-1: none, every relay answers), arg 1 the pass's
// deadline in ms. Counters:
//   events       events the pass returned (300 when the three good relays were all read)
//   wall_ms      the pass's wall time
//   deadline_ms  its deadline; a silent relay holds the pass to it, and no longer
//   over_ms      wall time past the deadline
//
//   build/bench/bench_discovery
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "net/discovery/protocol/offer_take.h"
#include "net/discovery/protocol/scan.h"
#include "net/nostr/relay_pool.h"
#include "net/nostr/wrap.h"
#include "platform/socket.h"
#include "support/scripted_relay.h"

namespace {

std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  const int64_t now = g_in_use.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

[[gnu::noinline]] void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_in_use.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

namespace {

namespace discovery = quorvane::net::discovery;
namespace nostr = quorvane::net::nostr;
namespace protocol = discovery::protocol;
using quorvane::testing::ScriptedRelay;

constexpr double kMB = 1024.0 * 1024.0;

// One flooding relay: answers every subscription with `count` junk wraps (wrong ids, so each is
// refused after hashing) of about 15.5 KB, then EOSE.
class Flooder {
 public:
  Flooder(uint64_t now, size_t count, uint32_t salt) {
    const auto notice = discovery::notice_key().value();
    nostr::event::Event junk;
    junk.kind = 4444;
    junk.created_at = now;
    junk.tags = nostr::wrap::wrap_tags(notice.xonly_bytes(), now + 3600, "0", 20);
    junk.content = std::string(15000, 'j');
    junk.id[8] = static_cast<uint8_t>(salt);
    for (uint32_t i = 0; i < count; ++i) {
      for (int b = 0; b < 4; ++b) junk.id[b] = static_cast<uint8_t>(i >> (8 * b));
      frames_.push_back("[\"EVENT\",\"qv-1\"," + junk.to_json() + "]");
    }
    server_ = std::make_unique<ScriptedRelay>([this](ScriptedRelay::Peer& p) {
      while (p.read_text()) {
        for (const auto& f : frames_) {
          if (!p.send_text(f)) return;
        }
        if (!p.send_text("[\"EOSE\",\"qv-1\"]")) return;
      }
    });
  }
  uint16_t port() const { return server_->port(); }

 private:
  std::vector<std::string> frames_;
  std::unique_ptr<ScriptedRelay> server_;
};

nostr::relay::RelayConnection dial(uint16_t port) {
  auto url = nostr::relay::RelayUrl::parse("ws://127.0.0.1:" + std::to_string(port)).value();
  auto stream =
      quorvane::platform::TcpStream::connect(quorvane::platform::SocketAddress::loopback_v4(port));
  return nostr::relay::RelayConnection::from_stream(url, std::move(stream.value()),
                                                    std::chrono::seconds(10))
      .value();
}

// Arg 0: flooding relays; arg 1: junk wraps each sends per subscription.
void BM_FloodedOfferScan(benchmark::State& state) {
  const size_t relays = static_cast<size_t>(state.range(0));
  const size_t per_relay = static_cast<size_t>(state.range(1));
  const uint64_t now = 1765000000;
  std::vector<std::unique_ptr<Flooder>> flooders;
  for (size_t r = 0; r < relays; ++r) {
    flooders.push_back(std::make_unique<Flooder>(now, per_relay, static_cast<uint32_t>(r)));
  }
  const auto params = [] {
    quorvane::settlement::params::Params p;
    p.tier_d_sats = 100000;
    return p;
  }();
  int64_t peak = 0, kept = 0;
  size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<nostr::relay::RelayConnection> conns;
    for (const auto& f : flooders) conns.push_back(dial(f->port()));
    discovery::relays::PoolNet net(nostr::relay::RelayPool::from_connections(std::move(conns)));
    discovery::ingest::Ingest ingest;
    const protocol::ScanContext ctx(params, 1, now);
    const int64_t before = g_in_use.load();
    g_peak = before;
    state.ResumeTiming();

    auto entries = protocol::scan_offers(net, ingest, ctx, std::chrono::seconds(30)).value();

    state.PauseTiming();
    events = entries.size();
    entries = {};
    peak = std::max<int64_t>(peak, g_peak.load() - before);
    kept = g_in_use.load() - before;
    state.ResumeTiming();
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / kMB;
  state.counters["kept_heap_MB"] = static_cast<double>(kept) / kMB;
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
// A relay holding `count` events for every subscription: it sends them and EOSE for each REQ
// (with the REQ's id), and takes CLOSE silently. A relay of count -1 never answers at all.
class ScriptedStore {
 public:
  ScriptedStore(int count, uint32_t salt) {
    for (int i = 0; i < count; ++i) {
      nostr::event::Event e;
      e.kind = 4444;
      e.created_at = 1765000000;
      e.content = "held " + std::to_string(i);
      e.id[0] = static_cast<uint8_t>(salt);
      e.id[1] = static_cast<uint8_t>(i);
      e.id[2] = static_cast<uint8_t>(i >> 8);
      events_.push_back(e.to_json());
    }
    const bool silent = count < 0;
    server_ = std::make_unique<ScriptedRelay>([this, silent](ScriptedRelay::Peer& p) {
      while (auto text = p.read_text()) {
        if (silent || !text->starts_with("[\"REQ\",\"")) continue;
        const std::string id = text->substr(8, text->find('"', 8) - 8);
        for (const auto& e : events_) {
          if (!p.send_text("[\"EVENT\",\"" + id + "\"," + e + "]")) return;
        }
        if (!p.send_text("[\"EOSE\",\"" + id + "\"]")) return;
      }
    });
  }
  uint16_t port() const { return server_->port(); }

 private:
  std::vector<std::string> events_;
  std::unique_ptr<ScriptedRelay> server_;
};

void BM_ScanPassWithASilentRelay(benchmark::State& state) {
  const int64_t silent_at = state.range(0);
  const auto deadline = std::chrono::milliseconds(state.range(1));
  std::vector<std::unique_ptr<ScriptedStore>> relays;
  for (int64_t r = 0; r < 4; ++r) {
    relays.push_back(
        std::make_unique<ScriptedStore>(r == silent_at ? -1 : 100, static_cast<uint32_t>(r)));
  }
  double wall_ms = 0;
  size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<nostr::relay::RelayConnection> conns;
    for (const auto& r : relays) conns.push_back(dial(r->port()));
    discovery::relays::PoolNet net(nostr::relay::RelayPool::from_connections(std::move(conns)));
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    auto got = net.scan({{}, 0, 500}, deadline);
    wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    state.PauseTiming();
    events = got.size();
    state.ResumeTiming();
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["wall_ms"] = wall_ms;
  state.counters["deadline_ms"] = static_cast<double>(deadline.count());
  state.counters["over_ms"] = wall_ms - static_cast<double>(deadline.count());
}
BENCHMARK(BM_ScanPassWithASilentRelay)
    ->Args({-1, 2000})
    ->Args({0, 2000})
    ->Args({3, 2000})
    ->Args({0, 15000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(BM_FloodedOfferScan)
    ->Args({1, 5000})
    ->Args({4, 500})
    ->Args({6, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
