// `discover`: finding a stranger to swap with over Nostr relays, all of it through Tor. Four
// verbs: `doctor` (a readiness report that starts nothing), `scan` (one pass over the broadcast
// offers), and the two meeting verbs `offer` and `take`, which end either without anything
// leased or by handing a connected onion transport to the same run loop `swap` uses.
//
// Standard output carries only results (the doctor's report, scan listings, an offer reference,
// tickets); everything else is a log line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "discover_listing.h"
#include "encoding/hex.h"
#include "net/discovery/ingest.h"
#include "net/discovery/protocol/offer_take.h"
#include "net/discovery/protocol/rendezvous.h"
#include "net/discovery/protocol/scan.h"
#include "net/discovery/refusal.h"
#include "net/discovery/relays.h"
#include "net/nostr/relay_pool.h"
#include "net/onion/onion.h"
#include "net/tor/external_tor.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "saturating.h"
#include "swap_loop.h"
#include "wallet/swap/fee_weather.h"

namespace quorvane_cli {

namespace discovery = quorvane::net::discovery;

std::optional<discovery::Refusal> discovery_config_refusal(
    const quorvane::wallet::config::WalletConfig& config, uint16_t quorum_q) {
  if (config.network != quorvane::wallet::config::Network::Testnet)
    return discovery::Refusal::TestnetOnly;
  if (config.discovery_relays.size() < quorum_q) return discovery::Refusal::RelaysTooFew;
  return std::nullopt;
}

namespace {

namespace config = quorvane::wallet::config;
namespace relays = discovery::relays;
namespace protocol = discovery::protocol;
using quorvane::chain::BitcoinCoreChainView;
using quorvane::net::nostr::relay::RelayPool;
using quorvane::net::tor::TorRuntime;
using quorvane::wallet::runtime::Wallet;

// The curated list's version, as the doctor names it.
constexpr std::string_view kCuratedListVersion = "2026-07-27.1";
constexpr std::string_view kAbortPrefix = "abort to refund: ";

std::string refusal_text(discovery::Refusal r) {
  return std::string(discovery::message(r));
}

std::string_view without_abort_prefix(std::string_view text) {
  if (text.starts_with(kAbortPrefix)) text.remove_prefix(kAbortPrefix.size());
  return text;
}

// What a discovery verb owns from its gates to its end. Members are released in reverse order:
// the relay connections close before Tor stops.
struct DiscoverySession {
  std::unique_ptr<Wallet> wallet;
  std::unique_ptr<TorRuntime> tor;
  std::unique_ptr<relays::PoolNet> relays;
  uint16_t quorum_q = 0;
};

// The gates in order (testnet, relays against quorum_q, a configured Tor, its bootstrap), then
// one websocket per configured relay through Tor's SOCKS port, all opening at once. The session
// waits for them at most `open_wait`: a verb's first pass bounds their opening, and what has not
// opened by then is not waited for (it goes on opening as the passes run). How the relays stand
// is reported by report_relays.
// `work()` beside a settling run's chain pass; a run that settles nothing has no chain to pass
// over, and `work` just runs.
template <class F>
std::invoke_result_t<F&> beside_pass(ChainGuard* guard, F work) {
  return guard ? while_guarded(*guard, std::move(work)) : work();
}

Res<DiscoverySession> discovery_session(std::unique_ptr<Wallet> wallet,
                                        std::chrono::milliseconds open_wait,
                                        ChainGuard* guard = nullptr) {
  const config::WalletConfig& cfg = wallet->config;
  const uint16_t quorum_q = wallet->engine.manifests().active().quorum_q;
  if (auto refusal = discovery_config_refusal(cfg, quorum_q))
    return usage_fail(refusal_text(*refusal));
  auto tor = quorvane::net::tor::from_config(cfg.tor, cfg.data_dir);
  if (!tor)
    return usage_fail(UsageError::followed_by(
        refusal_text(discovery::Refusal::TorRequired),
        "hint: set tor.mode = \"external\" and tor.exe_path in quorvane.toml "
        "(bridges: tor.bridges + tor.pt_dir if your network blocks Tor)"));
  log("tor: bootstrapping (up to 180 s)…");
  if (auto up = beside_pass(guard, [&tor] { return tor->bootstrap(); }); !up)
    return usage_fail("tor bootstrap failed: " + up.error().display());
  if (!tor->status().bootstrapped) return usage_fail(refusal_text(discovery::Refusal::TorRequired));
  auto socks = tor->socks_addr();
  if (!socks) return usage_fail(socks.error().display());
  log("tor: ready, socks " + *socks);

  RelayPool pool = beside_pass(guard, [&] {
    return RelayPool::connect_all(
        *socks, cfg.discovery_relays, quorvane::net::nostr::relay::kRelayIoTimeout,
        quorvane::platform::deadline_after(quorvane::platform::monotonic_now(), open_wait));
  });
  return DiscoverySession{.wallet = std::move(wallet),
                          .tor = std::move(tor),
                          .relays = std::make_unique<relays::PoolNet>(std::move(pool)),
                          .quorum_q = quorum_q};
}

// One line per relay that is not connected (still opening, or unreachable with why), the count
// against the signed quorum, and a warning when it falls short. Unreachable relays and a count
// below quorum are warnings: publishing decides later.
void report_relays(const DiscoverySession& session) {
  const RelayPool& pool = session.relays->pool();
  std::vector<bool> opening(pool.health().size(), false);
  for (size_t i = 0; i < pool.relay_count(); ++i)
    if (pool.opening(i)) opening[pool.health_index()[i]] = true;
  for (size_t h = 0; h < pool.health().size(); ++h) {
    const auto& health = pool.health()[h];
    if (health.live) continue;
    if (opening[h]) {
      log("relay not open yet: " + health.url +
          " (still connecting; it goes on opening while the passes run)");
      continue;
    }
    const std::string detail =
        health.last_error ? std::string(without_abort_prefix(*health.last_error)) : "no detail";
    log("relay unreachable: " + health.url + " (" + detail + ")");
  }
  const size_t connected = pool.connection_count();
  log("relays: " + std::to_string(connected) + "/" +
      std::to_string(session.wallet->config.discovery_relays.size()) +
      " connected (signed quorum_q = " + std::to_string(session.quorum_q) + ")");
  if (connected < session.quorum_q)
    log("WARNING: fewer relays are CONNECTED than the signed quorum — a publish cannot reach "
        "quorum until more of them come back (nothing is lost by retrying)");
}

// Nothing when every relay accepted; otherwise the count line and one line per relay.
void report_publish(std::string_view what, const relays::PublishReport& report) {
  const bool all = std::all_of(report.outcomes.begin(), report.outcomes.end(), [](const auto& o) {
    return o.verdict.kind == relays::RelayVerdict::Kind::Accepted;
  });
  if (all) return;
  log(std::string(what) + ": " + std::to_string(report.accepted_here()) + " of " +
      std::to_string(report.relays) +
      " relay(s) took it — every relay's answer, in publish order:");
  for (const auto& line : report.per_relay_lines()) log(line);
}

// After a scan pass: one line per relay reopened for it, one per relay cut short by a bound of
// the pass, one per relay that sent events that do not prove themselves, and one per relay that
// did not answer it, each with why (a leading "abort to refund: " removed); then what the pass
// dropped unread: events without proof of work or dated too far ahead, all relays together, and
// one line per relay that sent texts this build cannot read, with how many. True when some relay
// answered, even in part, or some event came.
bool report_pass(std::string_view what, const relays::PassReport& pass, bool any_event) {
  for (const auto& r : pass.reopened)
    log(std::string(what) + ": reopened " + r.url + " (it was down: " + r.detail + ")");
  for (const auto* named : {&pass.cut_short, &pass.forged})
    for (const auto& t : *named) log(std::string(what) + ": " + t.url + " " + t.detail);
  for (const auto& t : pass.troubles)
    log(std::string(what) + ": no answer from " + t.url + " (" +
        std::string(without_abort_prefix(t.detail)) + ")");
  if (pass.unpaid > 0 || pass.too_new > 0) {
    std::string dropped;
    if (pass.unpaid > 0)
      dropped = std::to_string(pass.unpaid) + " without the proof of work every wrap carries";
    if (pass.too_new > 0)
      dropped += (dropped.empty() ? "" : ", ") + std::to_string(pass.too_new) +
                 " dated more than 600 s ahead";
    log(std::string(what) + ": dropped unread " + dropped +
        " (relays store what anyone sends; such events count against no cap)");
  }
  for (const auto& r : pass.unreadable)
    log(std::string(what) + ": could not read " + std::to_string(r.count) + " text(s) from " +
        r.url +
        " (no relay message this build reads: dropped unread, each counted towards what its page "
        "brought)");
  return pass.answered > 0 || !pass.cut_short.empty() || any_event;
}

// A loop's pass that reached no relay is worth a warning, not an end: the next pass reopens
// what dropped.
void warn_unreached(std::string_view what) {
  log("WARNING: this " + std::string(what) +
      " reached no relay — each relay's trouble is listed above; the next pass tries again "
      "(relays that dropped are reopened first)");
}

// The refusals of one pass, counted per kind in the order first seen, for one log line instead of
// one per event (a flooding relay sends hundreds a pass).
class RefusalTally {
 public:
  void add(std::string text) {
    for (auto& [seen, count] : counts_) {
      if (seen == text) {
        ++count;
        return;
      }
    }
    counts_.emplace_back(std::move(text), 1);
  }
  // "<what> refused: <n> × <text>; <n> × <text>", nothing when there was no refusal.
  void log_line(std::string_view what) const {
    if (counts_.empty()) return;
    std::string line = std::string(what) + " refused: ";
    for (size_t i = 0; i < counts_.size(); ++i) {
      if (i > 0) line += "; ";
      line += std::to_string(counts_[i].second) + " × " + counts_[i].first;
    }
    log(line);
  }

 private:
  std::vector<std::pair<std::string, uint64_t>> counts_;
};

// Sleeps so that scans start at least `interval_secs` apart, never past `deadline`, running a
// settling run's chain pass whenever it comes due meanwhile.
void pace_scan(quorvane::platform::MonotonicTime last_start, uint64_t interval_secs,
               quorvane::platform::MonotonicTime deadline, ChainGuard* guard) {
  const auto pause =
      scan_pause(quorvane::platform::monotonic_now(), last_start, interval_secs, deadline);
  if (pause.count() <= 0) return;
  if (guard)
    guard->sleep(pause);
  else
    quorvane::platform::sleep_for(pause);
}

// The startup reconcile and the fee weather, before a settling verb touches the relays: a swap
// that cannot settle should not be advertised.
Done discovery_settlement_preflight(Wallet& wallet, const BitcoinCoreChainView& chain,
                                    const SettleOpts& opts) {
  const auto started = QV_USAGE_TRY(startup_with_alarms(wallet, chain, opts.driver));
  if (!started.reconciled)
    return usage_fail("chain reconcile failed — fix the node/data dir before swapping (" +
                      started.failure + ")");
  QV_USAGE_TRY(funding_deadline(chain, opts.block_x_delta, kFundingDeadlineRoom));
  const auto weather = quorvane::wallet::fee_weather::FeeWeather::assess(
      chain.estimated_feerate_sat_vb(), wallet.engine.params());
  log(weather.log_line());
  if (const auto refusal = quorvane::wallet::fee_weather::setup_below_floor(
          chain.fee_reading().floor, wallet.engine.params()))
    return usage_fail("swap refused: " + *refusal);
  return {};
}

// ---- doctor -----------------------------------------------------------------------------------

void doctor_line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

constexpr std::string_view kPad = "              ";

Done discover_doctor(const Flags& flags) {
  const auto wallet = QV_USAGE_TRY(open_ready(flags));
  const config::WalletConfig& cfg = wallet->config;
  const uint16_t quorum_q = wallet->engine.manifests().active().quorum_q;
  const bool testnet = cfg.network == config::Network::Testnet;
  const bool too_few = cfg.discovery_relays.size() < quorum_q;
  const bool tor_external = cfg.tor.mode == config::TorMode::External;
  const std::string pad(kPad);

  std::string out;
  doctor_line(out, "=== quorvane discover doctor ===");
  doctor_line(out,
              "network:      " + std::string(config::network_name(cfg.network)) + " (" +
                  (testnet ? "ok — discovery is testnet-only"
                           : "REFUSED — discovery is testnet-only (settlement and manual peering "
                             "are unaffected)") +
                  ")");
  doctor_line(out, "quorum_q:     " + std::to_string(quorum_q) +
                       " (from the ACTIVE SIGNED MANIFEST — not a flag)");
  doctor_line(out, "relays:       " + std::to_string(cfg.discovery_relays.size()) + " configured");
  for (const auto& relay : cfg.discovery_relays) doctor_line(out, "  " + relay);
  if (too_few)
    doctor_line(out, pad + "REFUSED — " + refusal_text(discovery::Refusal::RelaysTooFew));
  const std::string version(kCuratedListVersion);
  if (relays::classify_relay_list(std::span<const std::string>(cfg.discovery_relays))) {
    doctor_line(out, "relay list:   CUSTOM — this is not the curated set (" + version + "),");
    doctor_line(out, pad + "so it is yours alone, and a DISTINCTIVE relay set is itself a");
    doctor_line(out, pad + "fingerprint. The design's anonymity property is that every wallet");
    doctor_line(out, pad + "publishes to the SAME full list; a private subset trades that away.");
  } else {
    doctor_line(out, "relay list:   CURATED (" + version + ") — the list every wallet ships");
    doctor_line(out, pad + "with, unmodified. That sameness IS the anonymity property.");
  }
  if (quorum_q >= 3) {
    doctor_line(out, pad + "NOTE: the curated list holds " +
                         std::to_string(relays::kCuratedRelays.size()) +
                         " relay(s) and quorum_q is " + std::to_string(quorum_q) + ".");
    doctor_line(out, pad + "Only two public ws:// onion relays were alive when it was measured");
    doctor_line(out, pad + "(README, section \"Discovery\"). Reaching quorum today means adding");
    doctor_line(out, pad + "relays — which is exactly what makes a list CUSTOM. That trade is");
    doctor_line(out, pad + "real and it is yours; it is not a bug to be worked around in code.");
  }
  if (tor_external) {
    const bool present = cfg.tor.exe_path && quorvane::platform::regular_file_at(*cfg.tor.exe_path);
    doctor_line(out, "tor:          external, socks " + std::to_string(cfg.tor.socks_port) +
                         " control " + std::to_string(cfg.tor.control_port) +
                         " (exe: " + (present ? "present" : "MISSING") + ")");
    doctor_line(out, pad + "bootstrap is not attempted here — run `discover scan` to exercise it");
  } else {
    doctor_line(out, "tor:          off — " + refusal_text(discovery::Refusal::TorRequired));
  }
  std::optional<discovery::Refusal> gate = discovery_config_refusal(cfg, quorum_q);
  if (!gate && !tor_external) gate = discovery::Refusal::TorRequired;
  if (gate)
    doctor_line(out, "gate:         REFUSED — " + refusal_text(*gate));
  else
    doctor_line(out, "gate:         network + relays ok; Tor decides the rest");
  doctor_line(out, "=== end doctor ===");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

// ---- the meeting verbs' common start -------------------------------------------------------

constexpr relays::PublishTiming kPublishTiming{.answer_timeout = std::chrono::seconds(30),
                                               .max_pause = std::chrono::seconds(2)};

uint64_t now_unix() {
  return quorvane::platform::unix_seconds();
}
quorvane::platform::MonotonicTime now_mono() {
  return quorvane::platform::monotonic_now();
}

// Seconds as milliseconds, pinned where a duration cannot hold them.
std::chrono::milliseconds secs_ms(uint64_t secs) {
  return std::chrono::milliseconds(static_cast<int64_t>(
      std::min<uint64_t>(quorvane::sat_mul(secs, 1000), std::numeric_limits<int64_t>::max())));
}

std::string ref_hex(const protocol::Bytes32& ref) {
  return quorvane::encoding::hex32(ref);
}

struct MeetOpts {
  uint64_t lifetime = 0;  // seconds
  uint64_t wait_secs = 0;
  uint64_t poll_secs = 0;
  bool serve = false;
  bool meet_only = false;
  SettleOpts settle;
  std::optional<protocol::Bytes32> offer_ref;  // take only
  std::optional<uint32_t> connect_retries;     // take only: the onion dial policy
};

// The flags of both meeting verbs, read before the wallet opens.
Res<MeetOpts> meet_opts(const Flags& flags, bool is_offer) {
  MeetOpts o;
  const uint64_t minutes = QV_USAGE_TRY(flags.num<uint64_t>("ttl-mins", 60));
  o.lifetime = quorvane::sat_mul(minutes, 60);
  if (is_offer && (o.lifetime < 1 || o.lifetime > protocol::kOfferMaxLifetime))
    return usage_fail("--ttl-mins must be 1..=1440 (an offer may not outlive 24 h)");
  if (!is_offer && (o.lifetime < 1 || o.lifetime > protocol::kTakeMaxLifetime))
    return usage_fail("--ttl-mins must be 1..=60 for a take (a take may not outlive one hour)");
  o.wait_secs = QV_USAGE_TRY(flags.num<uint64_t>("wait-secs", 600));
  o.poll_secs = QV_USAGE_TRY(poll_secs_flag(flags, "poll-secs", 15));
  o.serve = is_offer && flags.has_switch("serve");
  o.meet_only = !is_offer && flags.has_switch("meet-only");
  o.settle = QV_USAGE_TRY(settle_opts(flags));
  o.connect_retries = QV_USAGE_TRY(flags.num_opt<uint32_t>("connect-retries"));
  if (!is_offer && flags.positionals.size() >= 2) {
    const std::string_view text = trim_pasted(flags.positionals[1]);
    auto ref = quorvane::encoding::from_hex_fixed<32>(text);
    if (text.size() != 64 || !ref)
      return usage_fail("the offer ref must be 64 hex characters (copy it from `discover scan`)");
    o.offer_ref = *ref;
  }
  return o;
}

// What a meeting verb holds once its start is done. The guard goes first when this is released,
// then the session's members, then the chain view.
struct Meeting {
  std::unique_ptr<BitcoinCoreChainView> chain;  // settling runs only
  DiscoverySession session;
  // A settling run holds the wallet from its start: the chain pass over the wallet's open swaps
  // runs while it waits for Tor, the relays and a partner, as `watch` would run it.
  std::unique_ptr<ReorgWatch> reorg;
  std::shared_ptr<ChainGuard> guard;
};

// The wallet, the chosen claim posture, the settlement preflight of a settling run, then the
// discovery session, waiting at most `open_wait` for the relays to open.
Res<Meeting> start_meeting(const Flags& flags, const SettleOpts& settle, bool settling,
                           std::chrono::milliseconds open_wait) {
  // A settling run refuses a node on another chain before the wallet opens.
  std::unique_ptr<BitcoinCoreChainView> chain;
  if (settling) chain = QV_USAGE_TRY(node_view(flags));
  auto wallet = QV_USAGE_TRY(open_ready(flags));
  if (chain) require_caught_up(*chain, *wallet);
  if (auto name = flags.value("claim-posture"))
    wallet->engine.claim_posture_override = QV_USAGE_TRY(parse_claim_posture(*name));
  std::unique_ptr<ReorgWatch> reorg;
  std::shared_ptr<ChainGuard> guard;
  if (settling) {
    QV_USAGE_CHECK(discovery_settlement_preflight(*wallet, *chain, settle));
    reorg = std::make_unique<ReorgWatch>();
    guard = std::make_shared<ChainGuard>(
        swap_chain_pass(step_context(*wallet, *chain, wallet->config.data_dir, settle.driver),
                        *reorg),
        std::chrono::seconds(kWatchPollSecs));
  }
  auto session = QV_USAGE_TRY(discovery_session(std::move(wallet), open_wait, guard.get()));
  return Meeting{std::move(chain), std::move(session), std::move(reorg), std::move(guard)};
}

// The connected transport goes to the run loop `swap` uses, as an onion transport. The relays
// are closed first: nothing talks to them any more; Tor stays up for the swap.
Done hand_over(Meeting& m, const MeetOpts& o, quorvane::wallet::transport::TcpTransport peer) {
  m.session.relays.reset();
  const auto& cfg = m.session.wallet->config;
  const uint8_t network = static_cast<uint8_t>(cfg.network);
  const std::filesystem::path data_dir = cfg.data_dir;
  return run_swap_over_transport(SwapRun{.wallet = std::move(m.session.wallet),
                                         .chain = std::move(m.chain),
                                         .network = network,
                                         .data_dir = data_dir,
                                         .transport = std::move(peer),
                                         .over_tor = true,
                                         .driver = o.settle.driver,
                                         .poll_secs = o.settle.poll_secs,
                                         .block_x_delta = o.settle.block_x_delta,
                                         .jitter = o.settle.jitter,
                                         .posture_source = o.settle.posture_source},
                                 m.guard);
}

// ---- scan -------------------------------------------------------------------------------------

constexpr std::string_view kScanCutShort =
    "no acceptable offer came back, but the relay(s) named above as cut short hold more than this "
    "pass could read from them — this is no empty answer: an offer may be hidden behind what they "
    "sent. Scan again (with a longer --wait-secs when a relay ran out of time); a relay cut short "
    "on every pass holds more junk than a pass reads past.";

// A take's offer scan that found none of what it wanted while a relay was cut short.
constexpr std::string_view kTakeCutShort =
    " — the relay(s) named above as cut short hold more than this scan could read from them, so "
    "it may be hidden behind junk there, not absent. Try again (with a longer --wait-secs when a "
    "relay ran out of time); nothing was leased.";

constexpr std::string_view kScanReachedNoRelay =
    "the offer scan reached no relay — each relay's trouble is listed above. Nothing was scanned, "
    "so there is no offer to list; run the scan again.";

Done discover_scan(const Flags& flags) {
  const uint64_t wait_secs = QV_USAGE_TRY(flags.num<uint64_t>("wait-secs", 30));
  // One pass paces nothing, but a zero cadence is refused here as by every verb.
  QV_USAGE_TRY(poll_secs_flag(flags, "poll-secs", 15));
  auto wallet = QV_USAGE_TRY(open_ready(flags));
  // The pass itself lets the relays finish opening, within its own budget.
  auto session = QV_USAGE_TRY(discovery_session(std::move(wallet), std::chrono::milliseconds(0)));
  const Wallet& w = *session.wallet;
  const protocol::ScanContext ctx(w.engine.params(), static_cast<uint8_t>(w.config.network),
                                  now_unix());
  auto ingest = discovery::ingest::Ingest::frozen();
  auto entries = protocol::scan_offers(*session.relays, ingest, ctx, secs_ms(wait_secs));
  if (!entries) return usage_fail(entries.error());
  const relays::PassReport pass = session.relays->last_pass();
  report_relays(session);
  if (!report_pass("offer scan", pass, ingest.processed() > 0))
    return usage_fail(std::string(kScanReachedNoRelay));
  const std::string listing = scan_listing(*entries, ingest, ctx.now, pass.cut_short.size());
  std::fwrite(listing.data(), 1, listing.size(), stdout);
  std::fflush(stdout);
  // Nothing admitted while a relay was cut short is not an empty answer.
  const bool none = std::none_of(entries->begin(), entries->end(),
                                 [](const auto& entry) { return entry.has_value(); });
  if (none && !pass.cut_short.empty()) return usage_fail(std::string(kScanCutShort));
  return {};
}

// ---- offer ------------------------------------------------------------------------------------

constexpr std::string_view kNothingOwed = "Nothing was leased and nothing is owed.";

// The next take of a scan pass this offer may answer, examining the entries from `next` on
// (`next` moves past the take): the refusals met on the way are logged in one line. Each take is
// judged at the time it is examined, so one that expired since it was scanned is refused here.
std::optional<protocol::AcceptedTake> next_take(protocol::MakerOffer& offer,
                                                const std::vector<protocol::ScanEntry>& entries,
                                                size_t& next) {
  std::optional<protocol::AcceptedTake> accepted;
  RefusalTally refused;
  while (!accepted && next < entries.size()) {
    const auto& entry = entries[next++];
    if (!entry) {
      refused.add(refusal_text(entry.error()));
      continue;
    }
    auto take = offer.accept_take(*entry, now_unix());
    if (!take) {
      refused.add(refusal_text(take.error()));
      continue;
    }
    accepted = std::move(*take);
  }
  refused.log_line("take");
  return accepted;
}

// Onions one take scan pass may arm for takes it then refuses (a take that expires while its
// onion is armed or its reply is made, a reply the relays refuse). A pass that reaches it stops:
// the takes it has not examined yet are examined first by the next pass, at most
// kCarriedTakes of them.
constexpr uint32_t kRefusedOnionsPerPass = 2;
constexpr size_t kCarriedTakes = discovery::ingest::kDefaultPerPassCap;

// What answer_one_take did with one pass's takes.
struct PassAnswer {
  std::optional<protocol::ArmedRendezvous> armed;  // the onion of the take answered, if any
  std::vector<protocol::ScanEntry> unexamined;     // the takes the pass left for the next one
};

// True when no relay answered the publication at all (each one failed or timed out).
bool reached_no_relay(const relays::PublishReport& report) {
  return std::all_of(report.outcomes.begin(), report.outcomes.end(), [](const auto& o) {
    return o.verdict.kind == relays::RelayVerdict::Kind::NoAnswer;
  });
}

std::string window_too_short(uint64_t end, uint64_t now, uint64_t reach) {
  return "take refused: its rendezvous window would close too soon for a taker to use it (in " +
         std::to_string(quorvane::sat_sub(end, now)) + "s; its reply may need " +
         std::to_string(reach) + "s to reach the relays, and a taker " +
         std::to_string(protocol::kTakerWindowSecs) +
         "s more to read it and dial the onion) — the onion armed for it is torn down "
         "unannounced. " +
         std::string(kNothingOwed);
}

// Answers the first take of `entries` that can still be answered once its onion is armed and
// its reply is mined and sent, each take judged at the time it is examined. A take that expired
// meanwhile, or whose window would be too short for a taker once its reply reaches the relays,
// is refused like any other: its onion goes, never named to anyone. A reply the relays refuse, or
// that misses the quorum, ends that rendezvous only. Neither charges the offer anything, and the
// pass goes on with the next take, until the deadline or the offer's expiry comes or it has armed
// kRefusedOnionsPerPass onions for refused takes. Only the maker's own failures are errors: its
// tor, its mining, and a reply that reached no relay at all.
Res<PassAnswer> answer_one_take(Meeting& m, const quorvane::settlement::params::Params& params,
                                uint8_t network, protocol::MakerOffer& offer,
                                std::vector<protocol::ScanEntry>& entries,
                                quorvane::platform::MonotonicTime deadline) {
  DiscoverySession& s = m.session;
  const uint64_t reach = protocol::reply_reach_secs(kPublishTiming, s.relays->relay_count());
  PassAnswer result;
  size_t next = 0;
  uint32_t wasted = 0;
  while (now_mono() < deadline && now_unix() < offer.expiry()) {
    if (wasted == kRefusedOnionsPerPass) {
      const size_t left = entries.size() - next;
      const size_t kept = std::min(left, kCarriedTakes);
      result.unexamined.assign(std::make_move_iterator(entries.begin() + next),
                               std::make_move_iterator(entries.begin() + next + kept));
      if (left > 0)
        log("this take scan has armed " + std::to_string(wasted) +
            " onions for takes it then refused — the " + std::to_string(kept) +
            " take(s) it has not examined go to the next scan first" +
            (kept < left ? " (" + std::to_string(left - kept) + " more are dropped)" : ""));
      break;
    }
    const auto accepted = next_take(offer, entries, next);
    if (!accepted) break;
    log("take accepted — arming ONE ephemeral onion for this rendezvous");
    auto onion = QV_USAGE_TRY(protocol::ArmedRendezvous::arm(*s.tor, network, params));
    // Judged and mined at one time: what reply_refusal let through, mine_reply does not refuse.
    const uint64_t at = now_unix();
    if (const auto refusal = offer.reply_refusal(*accepted, at, reach)) {
      ++wasted;
      if (*refusal == discovery::Refusal::TakeExpired && at < accepted->take.expiry)
        log(window_too_short(accepted->take.expiry, at, reach));
      else
        log("take refused: " + refusal_text(*refusal) +
            " — the onion armed for it is torn down unannounced. " + std::string(kNothingOwed));
      continue;
    }
    log("minting the reply's proof of work…");
    const auto mined = QV_USAGE_TRY(offer.mine_reply(*accepted, onion.ticket_text(), reach, at));
    const auto sent =
        QV_USAGE_TRY(offer.publish_reply(*s.relays, mined, s.quorum_q, kPublishTiming, now_unix));
    report_publish("rendezvous reply publish", sent.report);
    if (sent.fate == protocol::ReplyFate::Answered) {
      result.armed = std::move(onion);
      break;
    }
    ++wasted;
    if (sent.fate == protocol::ReplyFate::TakeExpired) {
      if (sent.report.outcomes.empty())
        log(window_too_short(mined.end, now_unix(), reach));
      else
        log("take refused: its rendezvous window had too little left for a taker once its reply "
            "was published (" +
            std::to_string(sent.report.accepted_here()) +
            " relay(s) took it; the window closes in " +
            std::to_string(quorvane::sat_sub(mined.end, now_unix())) + "s, a taker needs " +
            std::to_string(protocol::kTakerWindowSecs) +
            "s) — the onion armed for it is torn down: a taker that reads it finds nobody there. " +
            std::string(kNothingOwed));
      continue;
    }
    if (reached_no_relay(sent.report))
      return usage_fail(
          "the rendezvous reply reached only " + std::to_string(sent.report.accepted_total) +
          " of the " + std::to_string(s.quorum_q) +
          " relays quorum needs — this rendezvous is abandoned and the onion is being torn down. "
          "Each relay's own answer is listed above; please include those lines if you report "
          "this. A taker reading a relay that DID accept it may briefly hold a ticket for this "
          "onion; its dial will refuse cleanly. Nothing was leased and nothing is owed on either "
          "side.");
    log("rendezvous reply refused: it reached " + std::to_string(sent.report.accepted_total) +
        " of the " + std::to_string(s.quorum_q) +
        " relays quorum needs — this rendezvous is abandoned, its onion torn down, and the offer "
        "goes on serving. Each relay's own answer is listed above; please include those lines if "
        "you report this. A taker reading a relay that DID accept it may briefly hold a ticket "
        "for this onion; its dial will refuse cleanly. " +
        std::string(kNothingOwed));
  }
  return result;
}

Done discover_offer(const Flags& flags) {
  const MeetOpts o = QV_USAGE_TRY(meet_opts(flags, true));
  // The first pass is the publish, whose every relay has its answer time-out.
  Meeting m = QV_USAGE_TRY(start_meeting(flags, o.settle, o.serve, kPublishTiming.answer_timeout));
  DiscoverySession& s = m.session;
  report_relays(s);
  // A copy: the waits below read it while the chain pass works the wallet on a thread beside.
  const quorvane::settlement::params::Params params = s.wallet->engine.params();
  const uint8_t network = static_cast<uint8_t>(s.wallet->config.network);

  auto offer = QV_USAGE_TRY(protocol::MakerOffer::compose(
      protocol::ScanContext(params, network, now_unix()), o.lifetime));
  log("minting the offer's proof of work (20 bits — seconds, not minutes)…");
  const auto published =
      QV_USAGE_TRY(offer.publish(*s.relays, s.quorum_q, kPublishTiming, now_unix()));
  report_publish("offer publish", published);
  if (published.accepted_total < s.quorum_q)
    return usage_fail("publish reached " + std::to_string(published.accepted_total) + " of the " +
                      std::to_string(s.quorum_q) +
                      " relays it needs — nothing was offered. Each relay's own answer is listed "
                      "above. Re-running is free and idempotent (the same event, the same id, acks "
                      "accumulate).");
  out(ref_hex(offer.reference()));
  log("offer published to " + std::to_string(published.accepted_total) + " relay(s); ref " +
      ref_hex(offer.reference()) + " expires in " + std::to_string(o.lifetime) + "s");

  const auto deadline = quorvane::platform::deadline_after(now_mono(), secs_ms(o.wait_secs));
  auto ingest = discovery::ingest::Ingest::frozen();
  uint32_t rendezvous = 0;
  std::vector<protocol::ScanEntry> carried;  // takes the last pass left unexamined
  for (;;) {
    if (const uint64_t now = now_unix();
        offer.close_expired_window(now) == protocol::WindowClose::ClosedAsVanish)
      log("the rendezvous window closed with nobody on it (take-and-vanish #" +
          std::to_string(offer.strikes()) + ") — this offer waits " +
          std::to_string(quorvane::sat_sub(offer.cooldown_until(), now)) +
          "s before opening another. Nothing was leased and nothing is owed; the cooldown only "
          "bounds how fast one offer can be made to mint onions.");
    if (now_mono() >= deadline) {
      if (rendezvous > 0)
        log("the --wait-secs serving budget is spent after " + std::to_string(rendezvous) +
            " rendezvous — this offer stops here. " + std::string(kNothingOwed));
      else
        log("no take before the deadline — the offer just expires (nothing was leased, nothing "
            "is owed)");
      return {};
    }
    if (now_unix() >= offer.expiry()) {
      log("the offer reached its own --ttl-mins and expired — re-run to publish a NEW offer (a "
          "new key, a new payload, a new proof of work). " +
          std::string(kNothingOwed));
      return {};
    }

    const auto scan_start = now_mono();
    auto entries = beside_pass(m.guard.get(), [&] {
      return offer.scan_takes(*s.relays, ingest, protocol::ScanContext(params, network, now_unix()),
                              secs_ms(o.poll_secs));
    });
    if (!report_pass("take scan", s.relays->last_pass(), !entries.empty()))
      warn_unreached("take scan");
    entries.insert(entries.begin(), std::make_move_iterator(carried.begin()),
                   std::make_move_iterator(carried.end()));
    carried.clear();
    auto answered = QV_USAGE_TRY(beside_pass(m.guard.get(), [&] {
      return answer_one_take(m, params, network, offer, entries, deadline);
    }));
    if (!answered.armed) {
      carried = std::move(answered.unexamined);
      pace_scan(scan_start, o.poll_secs, deadline, m.guard.get());
      continue;
    }
    auto& armed = answered.armed;

    out(armed->ticket_text());
    rendezvous = rendezvous == std::numeric_limits<uint32_t>::max() ? rendezvous : rendezvous + 1;
    const uint64_t window_end = offer.window() ? offer.window()->end : now_unix();
    log("rendezvous reply published: onion " + armed->onion_host() + " port " +
        std::to_string(quorvane::net::onion::ONION_VIRTUAL_PORT) + ", window closes in " +
        std::to_string(quorvane::sat_sub(window_end, now_unix())) + "s");

    if (o.serve) {
      const uint64_t left = quorvane::sat_sub(window_end, now_unix());
      log("listening on the onion for the taker that holds this ticket (up to " +
          std::to_string(left) + "s)");
      auto peer = beside_pass(m.guard.get(), [&] {
        return armed->accept_taker(secs_ms(std::max<uint64_t>(left, 1)), line_sink());
      });
      if (peer) {
        offer.mark_dialed();
        log("onion rendezvous ok — negotiating");
        return hand_over(m, o, std::move(*peer));
      }
      const uint64_t now = now_unix();
      if (offer.close_expired_window(std::max(now, window_end)) !=
          protocol::WindowClose::ClosedAsVanish)
        return usage_fail(peer.error());
      log("take-and-vanish #" + std::to_string(offer.strikes()) +
          " charged to this offer — it opens another window in " +
          std::to_string(quorvane::sat_sub(offer.cooldown_until(), now)) +
          "s and keeps serving until --wait-secs runs out. " + std::string(kNothingOwed));
      continue;  // the armed rendezvous is released here, its onion removed
    }

    log("meet plane done — this session settles nothing. Re-run with `--serve` to carry an "
        "accepted take through the onion into the swap itself.");
    // At least a second per step: a zero cadence must not spin.
    const uint64_t step = std::clamp<uint64_t>(o.poll_secs, 1, 5);
    while (now_unix() < window_end) quorvane::platform::sleep_for(secs_ms(step));
    log("rendezvous window closed — onion torn down");
  }
}

// ---- take -------------------------------------------------------------------------------------

Done discover_take(const Flags& flags) {
  const MeetOpts o = QV_USAGE_TRY(meet_opts(flags, false));
  // The first pass, the offer scan, lets the relays finish opening within its own budget.
  Meeting m =
      QV_USAGE_TRY(start_meeting(flags, o.settle, !o.meet_only, std::chrono::milliseconds(0)));
  DiscoverySession& s = m.session;
  // A copy: the waits below read it while the chain pass works the wallet on a thread beside.
  const quorvane::settlement::params::Params params = s.wallet->engine.params();
  const uint8_t network = static_cast<uint8_t>(s.wallet->config.network);

  auto ingest = discovery::ingest::Ingest::frozen();
  const auto entries = QV_USAGE_TRY(beside_pass(m.guard.get(), [&] {
    return protocol::scan_offers(*s.relays, ingest,
                                 protocol::ScanContext(params, network, now_unix()),
                                 secs_ms(o.wait_secs));
  }));
  report_relays(s);
  const relays::PassReport& pass = s.relays->last_pass();
  if (!report_pass("offer scan", pass, !entries.empty()))
    return usage_fail(std::string(kScanReachedNoRelay));
  // What a relay cut short holds past what it sent is unknown: not finding an offer then is no
  // proof that it is not there.
  const bool cut_short = !pass.cut_short.empty();
  std::vector<const protocol::ScannedOffer*> offers;
  for (const auto& entry : entries)
    if (entry) offers.push_back(&*entry);
  const protocol::ScannedOffer* chosen = nullptr;
  if (o.offer_ref) {
    for (const auto* candidate : offers)
      if (candidate->reference == *o.offer_ref) chosen = candidate;
    if (!chosen && cut_short)
      return usage_fail("no acceptable offer with that ref came back" + std::string(kTakeCutShort));
    if (!chosen) return usage_fail("no acceptable offer with that ref is on the relays right now");
  } else if (offers.empty() && cut_short) {
    return usage_fail("no acceptable offer came back" + std::string(kTakeCutShort));
  } else if (offers.empty()) {
    return usage_fail("no acceptable offers on the relays right now");
  } else if (offers.size() > 1) {
    for (const auto* candidate : offers) out("offer " + ref_hex(candidate->reference));
    return usage_fail(std::to_string(offers.size()) +
                      " acceptable offers — name the one you want: discover take <offer_ref>");
  } else {
    chosen = offers.front();
  }

  auto taking = QV_USAGE_TRY(protocol::TakerTake::compose(
      protocol::ScanContext(params, network, now_unix()), *chosen, o.lifetime));
  log("minting the take's proof of work…");
  const auto published = QV_USAGE_TRY(beside_pass(m.guard.get(), [&] {
    return taking.publish(*s.relays, s.quorum_q, kPublishTiming, now_unix());
  }));
  report_publish("take publish", published);
  if (published.accepted_total < s.quorum_q)
    return usage_fail("the take reached only " + std::to_string(published.accepted_total) + " of " +
                      std::to_string(s.quorum_q) +
                      " relays — the maker may not see it. Each relay's own answer is listed "
                      "above. A retry is a FRESH take (takes are never resumable); nothing was "
                      "leased.");
  log("take published to " + std::to_string(published.accepted_total) +
      " relay(s); waiting for the maker's reply");

  const auto deadline = quorvane::platform::deadline_after(now_mono(), secs_ms(o.wait_secs));
  while (now_mono() < deadline) {
    const auto scan_start = now_mono();
    const protocol::ScanContext ctx(params, network, now_unix());
    const auto replies = beside_pass(m.guard.get(), [&] {
      return taking.scan_replies(*s.relays, ingest, ctx, secs_ms(o.poll_secs));
    });
    if (!report_pass("reply scan", s.relays->last_pass(), !replies.empty()))
      warn_unreached("reply scan");
    RefusalTally refused;
    for (const auto& entry : replies) {
      if (!entry) {
        refused.add(std::string(discovery::message(entry.error())));
        continue;
      }
      auto met = taking.accept_reply(*entry, ctx);
      if (!met) {
        refused.add(met.error().display());
        continue;
      }
      refused.log_line("reply");
      out(met->ticket_text);
      log("rendezvous ticket received: onion " + met->ticket.host + " port " +
          std::to_string(met->ticket.port) + ", window closes in " +
          std::to_string(quorvane::sat_sub(met->expiry, now_unix())) + "s");
      if (o.meet_only) {
        log("--meet-only: stopping at the ticket. It is the VERBATIM qvt1 string the maker "
            "minted; nothing was leased.");
        return {};
      }
      auto socks = s.tor->socks_addr();
      if (!socks) return usage_fail(tor_socks_unavailable(socks.error()));
      log("dialing the rendezvous onion at " + met->ticket.addr() + " over tor");
      const auto policy = quorvane::net::onion::onion_ticket_dial_policy(o.connect_retries);
      auto peer = beside_pass(m.guard.get(), [&] {
        return protocol::dial_rendezvous(*socks, *met, policy.retries, policy.delay, line_sink());
      });
      if (!peer)
        return usage_fail(UsageError::followed_by(
            "the rendezvous dial failed: " + peer.error().display(),
            "Nothing was leased and nothing is owed — every byte so far was inside the "
            "free-failure zone. A retry is a FRESH take (takes are never resumable)."));
      log("onion rendezvous ok — negotiating");
      return hand_over(m, o, std::move(*peer));
    }
    refused.log_line("reply");
    pace_scan(scan_start, o.poll_secs, deadline, m.guard.get());
  }
  return usage_fail(
      "no rendezvous reply before the deadline — the maker went quiet or another taker holds its "
      "window. A retry is a fresh take; nothing was leased.");
}

}  // namespace

Done cmd_discover(const Flags& flags) {
  const std::string verb = flags.positionals.empty() ? "" : flags.positionals[0];
  if (verb.empty()) return usage_fail("discover needs a subcommand: doctor | scan | offer | take");
  if (verb == "doctor") return discover_doctor(flags);
  if (verb == "scan") return discover_scan(flags);
  if (verb == "offer") return discover_offer(flags);
  if (verb == "take") return discover_take(flags);
  return usage_fail("unknown discover subcommand `" + verb +
                    "` (expected doctor, scan, offer, or take)");
}

}  // namespace quorvane_cli
