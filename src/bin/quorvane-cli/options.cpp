// Small parsers and option sets that several commands share, and the lease clock.
#include <algorithm>
#include <limits>

#include "cli.h"
#include "saturating.h"

namespace quorvane_cli {

using quorvane::wallet::manifest::ClaimDelayPosture;

uint64_t LeaseClock::ahead(uint64_t system_now) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return system_now > kMax - kRegtestClockAheadSecs ? kMax : system_now + kRegtestClockAheadSecs;
}

uint64_t LeaseClock::now_unix() const {
  const uint64_t now = quorvane::wallet::ledger::SystemClock().now_unix();
  return real_ ? now : ahead(now);
}

Res<ClaimDelayPosture> parse_claim_posture(std::string_view text) {
  if (text == "fast" || text == "minimal") return ClaimDelayPosture::Minimal;
  if (text == "balanced" || text == "moderate") return ClaimDelayPosture::Moderate;
  if (text == "private" || text == "aggressive") return ClaimDelayPosture::Aggressive;
  return usage_fail("--claim-posture: unknown posture `" + std::string(text) +
                    "` (accepted: fast|balanced|private)");
}

Res<std::pair<std::string, uint16_t>> split_host_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return usage_fail("listen address must be <host:port>");
  auto port = parse_decimal<uint16_t>(text.substr(colon + 1));
  if (!port) return usage_fail("listen port is not a valid u16");
  return std::pair<std::string, uint16_t>(std::string(text.substr(0, colon)), *port);
}

std::string dial_failed_hint(std::string_view address, const quorvane::Error& error) {
  return "could not reach the peer at " + std::string(address) + ": " + error.display() +
         ". Likely the maker isn't listening yet, or its host:port isn't reachable from here "
         "(home NAT/firewall). The maker must advertise a REACHABLE address — port-forward the "
         "listen port, or put both partners on one LAN/VPN. See docs/TESTER-GUIDE.md, the "
         "\"Connectivity\" section.";
}

Res<quorvane::tx::OutPoint> parse_outpoint(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return usage_fail("deposit must be <txid>:<vout>");
  auto txid = quorvane::tx::txid_from_hex(text.substr(0, colon));
  if (!txid) return usage_fail("deposit txid is not valid hex");
  auto vout = parse_decimal<uint32_t>(text.substr(colon + 1));
  if (!vout) return usage_fail("deposit vout is not a number");
  return quorvane::tx::OutPoint{*txid, *vout};
}

std::chrono::milliseconds scan_pause(uint64_t now_ms, uint64_t last_start_ms,
                                     uint64_t interval_secs, uint64_t deadline_ms) {
  using quorvane::sat_mul;
  using quorvane::sat_sub;
  const uint64_t left = sat_sub(sat_mul(interval_secs, 1000), sat_sub(now_ms, last_start_ms));
  const uint64_t pause = std::min(left, sat_sub(deadline_ms, now_ms));
  // A pause beyond the duration's range cannot be asked for: the deadline is a steady-clock point.
  return std::chrono::milliseconds(static_cast<int64_t>(
      std::min<uint64_t>(pause, std::numeric_limits<int64_t>::max())));
}

Res<SettleOpts> settle_opts(const Flags& flags) {
  if (flags.has_switch("dry-run"))
    return usage_fail(
        "discover does not support --dry-run (a swap is a live two-party exchange); use "
        "`recover --dry-run` to observe decisions");
  SettleOpts opts;
  opts.driver.feerate_override = QV_USAGE_TRY(flags.num_opt<uint64_t>("feerate"));
  opts.driver.assume_congested = flags.has_switch("assume-congested");
  opts.poll_secs = QV_USAGE_TRY(flags.num<uint64_t>("swap-poll-secs", 5));
  opts.block_x_delta = QV_USAGE_TRY(flags.num<uint32_t>("block-x-delta", 144));
  opts.jitter = QV_USAGE_TRY(flags.num<uint32_t>("jitter", 0));
  opts.connect_retries = QV_USAGE_TRY(flags.num<uint32_t>("connect-retries", 4));
  opts.posture_source = flags.value("claim-posture") ? "flag" : "manifest";
  opts.driver.dry_run = false;
  return opts;
}

}  // namespace quorvane_cli
