// Small parsers and option sets that several commands share, and the lease clock.
#include <algorithm>
#include <limits>

#include "cli.h"
#include "platform/clock.h"
#include "saturating.h"

namespace quorvane_cli {

using quorvane::wallet::manifest::ClaimDelayPosture;

// Adds the fixed offset without wrapping: when system_now is within kRegtestClockAheadSecs of the
// uint64_t maximum, the result is pinned at the maximum, so the shifted time is never earlier than
// the real one.
uint64_t LeaseClock::ahead(uint64_t system_now) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return system_now > kMax - kRegtestClockAheadSecs ? kMax : system_now + kRegtestClockAheadSecs;
}

uint64_t LeaseClock::now_unix() const {
  const uint64_t now = quorvane::wallet::ledger::SystemClock().now_unix();
  return real_ ? now : ahead(now);
}

// Length of the white-space code point at the start of `s` (0 when none): ASCII white space and
// the Unicode space separators a paste can carry (no-break, en/em and ideographic spaces...).
namespace {

// Returns the byte length of the whole sequence, so the caller never removes part of a multi-byte
// character. Each size check makes a truncated sequence at the end count as no space, so a cut-off
// paste is left as it is.
size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // The set is built from a literal without its terminator, so a NUL byte is not counted as white
  // space.
  if (std::string_view(" \t\n\v\f\r").find(s[0]) != std::string_view::npos) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3 && b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (s.size() >= 3 && b(0) == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (s.size() >= 3 && b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (s.size() >= 3 && b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}
}  // namespace

// Leading spaces are removed one code point at a time. Interior spaces stay, and input made only
// of spaces yields an empty view. The result points into the caller's buffer, so that buffer must
// outlive it. For example, "  abc \n" becomes "abc".
std::string_view trim_pasted(std::string_view s) {
  while (size_t n = space_at(s)) s.remove_prefix(n);
  for (;;) {
    size_t cut = 0;
    for (size_t k = 1; k <= 3 && k <= s.size(); ++k)
      if (space_at(s.substr(s.size() - k)) == k) cut = k;
    if (cut == 0) return s;
    s.remove_suffix(cut);
  }
}

// Each posture has two names: the short user-facing word and the manifest's band name. Matching is
// case-sensitive, so "Fast" is refused.
Res<ClaimDelayPosture> parse_claim_posture(std::string_view text) {
  if (text == "fast" || text == "minimal") return ClaimDelayPosture::Minimal;
  if (text == "balanced" || text == "moderate") return ClaimDelayPosture::Moderate;
  if (text == "private" || text == "aggressive") return ClaimDelayPosture::Aggressive;
  return usage_fail("--claim-posture: unknown posture `" + std::string(text) +
                    "` (accepted: fast|balanced|private)");
}

// Splits at the last colon, so an unbracketed IPv6 address keeps its inner colons: "::1:9000"
// gives host "::1" and port 9000. The host is not checked here; ":9000" gives an empty host.
Res<std::pair<std::string, uint16_t>> split_host_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return usage_fail("listen address must be <host:port>");
  auto port = parse_decimal<uint16_t>(text.substr(colon + 1));
  if (!port) return usage_fail("listen port is not a valid u16");
  return std::pair<std::string, uint16_t>(std::string(text.substr(0, colon)), *port);
}

// The address is echoed as given, and the error's own display text goes between it and the fixed
// advice.
std::string dial_failed_hint(std::string_view address, const quorvane::Error& error) {
  return "could not reach the peer at " + std::string(address) + ": " + error.display() +
         ". Likely the maker isn't listening yet, or its host:port isn't reachable from here "
         "(home NAT/firewall). The maker must advertise a REACHABLE address — port-forward the "
         "listen port, or put both partners on one LAN/VPN. "
         "See the README, section \"Connectivity\".";
}

// Splits at the first colon, unlike split_host_port: "abc:1:2" leaves "1:2" as the vout, which
// then fails the number parse.
Res<quorvane::tx::OutPoint> parse_outpoint(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return usage_fail("deposit must be <txid>:<vout>");
  auto txid = quorvane::tx::txid_from_hex(text.substr(0, colon));
  if (!txid) return usage_fail("deposit txid is not valid hex");
  auto vout = parse_decimal<uint32_t>(text.substr(colon + 1));
  if (!vout) return usage_fail("deposit vout is not a number");
  return quorvane::tx::OutPoint{*txid, *vout};
}

// The delay before the next scan, one interval after the last scan started but never past
// `deadline`. Taking the smaller of last_start and now means a last_start later than now cannot
// push the next scan out. For example, an interval of 15 s with the last scan started 4 s ago
// gives 11000 ms, unless the deadline is sooner.
std::chrono::milliseconds scan_pause(std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::time_point last_start,
                                     uint64_t interval_secs,
                                     std::chrono::steady_clock::time_point deadline) {
  namespace platform = quorvane::platform;
  // Seconds as milliseconds, pinned where the duration cannot hold them; the sum saturates too.
  const std::chrono::milliseconds interval(static_cast<int64_t>(std::min<uint64_t>(
      quorvane::sat_mul(interval_secs, 1000), std::numeric_limits<int64_t>::max())));
  // A huge interval_secs is clamped to the int64_t millisecond maximum before this point, so the
  // duration cannot overflow.
  const auto next = platform::deadline_after(std::min(last_start, now), interval);
  return platform::millis_until(std::min(next, deadline), now);
}

// A zero value is refused with the flag's own name in the message, for example "--swap-poll-secs
// must be at least 1"; an absent flag takes `def`.
Res<uint64_t> poll_secs_flag(const Flags& flags, std::string_view name, uint64_t def) {
  const uint64_t secs = QV_USAGE_TRY(flags.num<uint64_t>(name, def));
  if (secs == 0) return usage_fail("--" + std::string(name) + " must be at least 1");
  return secs;
}

// --dry-run is refused before any other flag is read, so a bad number elsewhere never hides that
// refusal. The swap's chain cadence comes from --swap-poll-secs, kept apart from --poll-secs.
Res<SettleOpts> settle_opts(const Flags& flags) {
  if (flags.has_switch("dry-run"))
    return usage_fail(
        "discover does not support --dry-run (a swap is a live two-party exchange); use "
        "`recover --dry-run` to observe decisions");
  SettleOpts opts;
  opts.driver.feerate_override = QV_USAGE_TRY(flags.num_opt<uint64_t>("feerate"));
  opts.driver.assume_congested = flags.has_switch("assume-congested");
  opts.poll_secs = QV_USAGE_TRY(poll_secs_flag(flags, "swap-poll-secs", 5));
  opts.block_x_delta = QV_USAGE_TRY(flags.num<uint32_t>("block-x-delta", 144));
  opts.jitter = QV_USAGE_TRY(flags.num<uint32_t>("jitter", 0));
  opts.connect_retries = QV_USAGE_TRY(flags.num<uint32_t>("connect-retries", 4));
  // Only the origin is recorded here; the posture value itself is parsed by the caller.
  opts.posture_source = flags.value("claim-posture") ? "flag" : "manifest";
  // Set explicitly, so every settle path runs live, whatever the driver options' default is.
  opts.driver.dry_run = false;
  return opts;
}

}  // namespace quorvane_cli
