// Scan passes over real loopback websockets.
//
// BM_FloodedOfferScan: memory and time of one offer-scan pass while relays flood it with junk
// wraps: hostile relays stream thousands of near-16 KB wraps addressed to the notice key, whose
// ids are not their contents' hashes. The relay pool reads 500 a relay, drops each junk wrap as
// it fails its proof, and the pass tallies them as refused.
// Counters per run:
//   events        events the pass screened or refused
//   peak_heap_MB  the largest heap in use during the pass, above what was in use before it
//   kept_heap_MB  heap still in use after the pass (the replay cache and tally it leaves)
//   peak_rss_MB   the process's peak resident size so far
// The heap is counted by this program's own operator new/delete.
//
// BM_ScanPassWithASilentRelay: one relay-net scan pass over four relays, each good one holding
// 100 signed events of its own; arg 0 is the silent relay's place (-1: none, every relay
// answers), arg 1 the pass's deadline in ms. Counters:
//   events       events the pass returned (300 when the three good relays were all read)
//   wall_ms      the pass's wall time
//   deadline_ms  its deadline; a silent relay holds the pass to it, and no longer
//   over_ms      wall time past the deadline
//
// BM_ScanPassWithAForgedCopyRelay: one relay-net scan pass over four relays that hold the same
// 100 signed events, one of them serving each with one hex digit of its signature changed and its
// id unchanged; arg 0 is the forger's place (-1: none, four honest relays). Every copy is proven
// before it counts, so the forged ones hide nothing wherever the forger is listed. Counters:
//   events   events the pass returned (100: every genuine event, once)
//   forged   copies the pass dropped for a signature that does not verify (100 with a forger)
//   wall_ms  the pass's wall time (every relay ends its answer: no deadline is waited out)
//
// BM_PagedScanPassOverARealRelay: one scan pass over one real relay (tests/oracle's npm relay,
// which needs `npm ci` there; skipped without it) holding the genuine event among what arg 0
// sets up: 0 nothing else, 1 nothing at all (an empty relay), 2 thirty paid events spread over the
// day; a relay cutting its answers at 50 (newest first) with 3 fifty unpaid events one a second
// after the genuine one, 4 the same behind a refusal of limits above 99, 5 three thousand one a
// second after it; 6 a relay answering limits above 500 with 100, six hundred unpaid at the
// genuine event's second; 7 a relay cut at 300 that goes live 300 ms before its EOSE, three
// hundred unpaid at that second, a stranger streaming forty unpaid events a second dated now;
// 8 five thousand unpaid at that second on a relay that takes the larger limit. The pass asks
// for 4 bits of proof of work (events cheap to make; the program asks for 20). Counters:
//   requests      pages the pass asked of the relay
//   found         1 when the genuine event came back
//   cut_short     1 when the relay was named as cut short (0: read through)
//   wall_ms       the pass's wall time
//   peak_heap_MB  the largest heap in use during the pass, above what was in use before it
//   peak_rss_MB   the process's peak resident size so far
//
// BM_PassOverEventsAtTheCap: one relay-net scan pass over one scripted relay holding arg 0 events
// (genuinely signed, one a second, each a message of the longest relay message this build reads,
// 256 KiB) and answering each page's window and limit; arg 1: 1 when the pass keeps no event
// longer than a wrap (as every discovery scan does), 0 when it keeps them whole. The relay signs
// each event as it sends it (its signing and hashing take most of the time), so that its own
// memory stays one event. Counters:
//   events        events the pass proved (returned or counted as too long)
//   returned      events it returned
//   wall_ms       the pass's wall time (the relay's signing included)
//   peak_heap_MB  the largest heap in use during the pass, above what was in use before it
//   peak_rss_MB   the process's peak resident size so far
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
#include <thread>
#include <vector>

#include "net/discovery/protocol/offer_take.h"
#include "net/discovery/protocol/scan.h"
#include "net/discovery/relays.h"
#include "net/nostr/json.h"
#include "net/nostr/key.h"
#include "net/nostr/relay_pool.h"
#include "net/nostr/wrap.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "support/nostr_relay_process.h"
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
// `count` kind-4444 events signed by one fresh key, their contents told apart by `salt`.
std::vector<nostr::event::Event> signed_events(int count, uint32_t salt) {
  const auto key = nostr::key::EphemeralNostrKey::generate().value();
  std::vector<nostr::event::Event> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(
        nostr::event::Event::sign(key.keypair(), 4444, 1765000000, {},
                                  "held " + std::to_string(salt) + "/" + std::to_string(i))
            .value());
  }
  return out;
}

// A relay holding `events` for every subscription: it sends them and EOSE for each REQ (with the
// REQ's id), and takes CLOSE silently. A silent one never answers at all.
class ScriptedStore {
 public:
  ScriptedStore(const std::vector<nostr::event::Event>& events, bool silent = false) {
    for (const auto& e : events) events_.push_back(e.to_json());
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
    relays.push_back(std::make_unique<ScriptedStore>(
        signed_events(r == silent_at ? 0 : 100, static_cast<uint32_t>(r)), r == silent_at));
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
void BM_ScanPassWithAForgedCopyRelay(benchmark::State& state) {
  const int64_t forger_at = state.range(0);
  const auto held = signed_events(100, 0);
  std::vector<nostr::event::Event> forged = held;
  for (auto& e : forged) e.sig[17] ^= 0x01;
  std::vector<std::unique_ptr<ScriptedStore>> relays;
  for (int64_t r = 0; r < 4; ++r)
    relays.push_back(std::make_unique<ScriptedStore>(r == forger_at ? forged : held));
  double wall_ms = 0;
  size_t events = 0;
  uint64_t dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<nostr::relay::RelayConnection> conns;
    for (const auto& r : relays) conns.push_back(dial(r->port()));
    discovery::relays::PoolNet net(nostr::relay::RelayPool::from_connections(std::move(conns)));
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    auto got = net.scan({{}, 0, 500}, std::chrono::seconds(15));
    wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    state.PauseTiming();
    events = got.size();
    dropped = net.last_pass().bad_signatures;
    state.ResumeTiming();
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["forged"] = static_cast<double>(dropped);
  state.counters["wall_ms"] = wall_ms;
}
// One relay-net scan pass with `filter` and `budget` for each run of `state`, over a new connection
// to the relay on `port`, timed alone: `wall_ms` gets the last pass's wall time, `peak` the largest
// heap growth of any, and `seen` the net and what the pass returned, outside the timing, before
// the events are let go.
template <class Seen>
void time_passes(benchmark::State& state, uint16_t port,
                 const discovery::relays::ScanFilter& filter, std::chrono::seconds budget,
                 double& wall_ms, int64_t& peak, Seen seen) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<nostr::relay::RelayConnection> conns;
    conns.push_back(dial(port));
    discovery::relays::PoolNet net(nostr::relay::RelayPool::from_connections(std::move(conns)));
    const int64_t before = g_in_use.load();
    g_peak = before;
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    auto got = net.scan(filter, budget);
    wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    state.PauseTiming();
    peak = std::max<int64_t>(peak, g_peak.load() - before);
    seen(net, got);
    got = {};
    state.ResumeTiming();
  }
}

// A kind-4444 event to `to` dated `at`, signed by a fresh key, whose id has at least 4 leading zero
// bits (`paid`) or fewer.
nostr::event::Event event_to(const std::array<uint8_t, 32>& to, uint64_t at, bool paid) {
  auto key = nostr::key::EphemeralNostrKey::generate().value();
  for (uint64_t n = 0;; ++n) {
    nostr::event::Event draft;
    draft.pubkey = key.xonly_bytes();
    draft.created_at = at;
    draft.kind = 4444;
    draft.tags = {{"p", nostr::event::hex(to)}};
    draft.content = "bench #" + std::to_string(n);
    draft.id = draft.computed_id();
    if ((draft.pow_bits() >= 4) != paid) continue;
    return nostr::event::Event::sign(key.keypair(), draft.kind, at, std::move(draft.tags),
                                     std::move(draft.content))
        .value();
  }
}

void BM_PagedScanPassOverARealRelay(benchmark::State& state) {
  const int64_t layout = state.range(0);
  std::vector<std::string> args;
  switch (layout) {
    case 3:
    case 5:
      args = {"--order", "newest", "--max-limit", "50"};
      break;
    case 4:
      args = {"--order", "newest", "--max-limit", "50", "--refuse-limit-above", "99"};
      break;
    case 6:
      args = {"--order", "newest-last-stored", "--fallback-limit-above", "500", "100"};
      break;
    case 7:
      args = {"--order", "newest-last-stored", "--max-limit", "300", "--live-before-eose", "300"};
      break;
    default:
      args = {"--order", "newest-last-stored"};
  }
  quorvane::testing::NostrRelayProcess relay(args);
  if (!relay.started()) {
    state.SkipWithError("no real relay (node and tests/oracle's npm ci)");
    return;
  }
  std::array<uint8_t, 32> to{};
  to.fill(0x5a);
  const uint64_t now = quorvane::platform::unix_seconds();
  const uint64_t at = now - 3000;
  const auto genuine = event_to(to, at, true);
  std::vector<nostr::event::Event> stored;
  if (layout != 1) stored.push_back(genuine);
  const auto unpaid = [&](uint64_t first, uint64_t step, size_t n) {
    for (size_t k = 0; k < n; ++k) stored.push_back(event_to(to, first + k * step, false));
  };
  switch (layout) {
    case 2:
      for (size_t k = 0; k < 30; ++k) stored.push_back(event_to(to, now - 80000 + k * 2500, true));
      break;
    case 3:
    case 4:
      unpaid(at + 1, 1, 50);
      break;
    case 5:
      unpaid(at + 1, 1, 3000);
      break;
    case 6:
      unpaid(at, 0, 600);
      break;
    case 7:
      unpaid(at, 0, 300);
      break;
    case 8:
      unpaid(at, 0, 5000);
      break;
    default:
      break;
  }
  {
    auto conn = dial(relay.port());
    for (const auto& e : stored) (void)conn.publish(e, std::chrono::seconds(10));
  }
  // Layout 7: the stranger's stream, for as long as the benchmark runs.
  std::atomic<bool> stop{false};
  std::thread stream;
  if (layout == 7) {
    stream = std::thread([&] {
      auto conn = dial(relay.port());
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        (void)conn.publish(event_to(to, quorvane::platform::unix_seconds(), false),
                           std::chrono::seconds(5));
        next += std::chrono::milliseconds(25);
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const discovery::relays::ScanFilter filter{
      .recipient = to, .since = now - 86400, .limit = 500, .until = now + 600, .min_pow_bits = 4};
  double wall_ms = 0;
  int64_t peak = 0;
  size_t requests = 0;
  bool found = false, cut = false;
  time_passes(
      state, relay.port(), filter, std::chrono::seconds(30), wall_ms, peak,
      [&](const discovery::relays::PoolNet& net, const std::vector<nostr::event::Event>& got) {
        requests = net.pool().last_tally()[0].pages;
        found = std::find(got.begin(), got.end(), genuine) != got.end();
        cut = !net.last_pass().cut_short.empty();
      });
  stop = true;
  if (stream.joinable()) stream.join();
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["found"] = found ? 1 : 0;
  state.counters["cut_short"] = cut ? 1 : 0;
  state.counters["wall_ms"] = wall_ms;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / kMB;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A relay holding `count` kind-4444 events to `to`, one a second from `first`, each filled so that
// its message is `bytes` long: it answers a subscription with those its filter's since, until
// and limit ask for (the oldest first), each signed by a key of its own as it goes out, then EOSE.
class BigEventRelay {
 public:
  BigEventRelay(std::array<uint8_t, 32> to, uint64_t first, size_t count, size_t bytes) {
    server_ = std::make_unique<ScriptedRelay>([=](ScriptedRelay::Peer& p) {
      const auto key = nostr::key::EphemeralNostrKey::generate().value();
      while (auto text = p.read_text()) {
        if (!text->starts_with("[\"REQ\",\"")) continue;
        const std::string id = text->substr(8, text->find('"', 8) - 8);
        const auto req = quorvane::net::nostr::json::Json::parse(*text);
        const auto* filter = req ? &(*req->as_array())[2] : nullptr;
        const auto bound = [&](const char* name, uint64_t otherwise) {
          const auto* v = filter ? filter->get(name) : nullptr;
          return v && v->as_number() ? *v->as_number() : otherwise;
        };
        const uint64_t since = bound("since", 0), until = bound("until", UINT64_MAX);
        const uint64_t limit = bound("limit", UINT64_MAX);
        uint64_t sent = 0;
        for (size_t k = 0; k < count && sent < limit; ++k) {
          if (first + k < since || first + k > until) continue;
          ++sent;
          auto ev = nostr::event::Event::sign(key.keypair(), 4444, first + k,
                                              {{"p", nostr::event::hex(to)}}, "")
                        .value();
          // The same event whatever page asks for it: sized for a subscription id of up to 16.
          const size_t bare = ev.to_json().size() + 16 + 13;
          ev = nostr::event::Event::sign(key.keypair(), 4444, ev.created_at, std::move(ev.tags),
                                         std::string(bytes > bare ? bytes - bare : 0, 'x'))
                   .value();
          if (!p.send_text("[\"EVENT\",\"" + id + "\"," + ev.to_json() + "]")) return;
        }
        if (!p.send_text("[\"EOSE\",\"" + id + "\"]")) return;
      }
    });
  }
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<ScriptedRelay> server_;
};

void BM_PassOverEventsAtTheCap(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const bool keep_wraps_only = state.range(1) == 1;
  std::array<uint8_t, 32> to{};
  to.fill(0x5a);
  BigEventRelay relay(to, 1765000000, count, nostr::relay::kMaxRelayMessageBytes);
  discovery::relays::ScanFilter filter{
      .recipient = to, .since = 1765000000, .limit = 500, .until = 1765000000 + 86400};
  if (keep_wraps_only) filter.keep_bytes = protocol::kMaxWrapJsonBytes;
  double wall_ms = 0;
  int64_t peak = 0;
  size_t proved = 0, returned = 0;
  time_passes(
      state, relay.port(), filter, std::chrono::seconds(300), wall_ms, peak,
      [&](const discovery::relays::PoolNet& net, const std::vector<nostr::event::Event>& got) {
        returned = got.size();
        proved = returned + net.last_pass().oversized;
      });
  state.counters["events"] = static_cast<double>(proved);
  state.counters["returned"] = static_cast<double>(returned);
  state.counters["wall_ms"] = wall_ms;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / kMB;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_PassOverEventsAtTheCap)
    ->Args({2000, 1})
    ->Args({200, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_PagedScanPassOverARealRelay)
    ->DenseRange(0, 8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(BM_ScanPassWithAForgedCopyRelay)
    ->Arg(-1)
    ->Arg(0)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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
