// The parameters file: a strict TOML subset naming all 22 manifest fields as quoted strings,
// composed through the wallet's own checks so that a file the wallet would refuse fails here.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "encoding/decimal.h"
#include "encoding/utf8.h"
#include "platform/fs.h"
#include "tool.h"
#include "wallet/config/toml_subset.h"

namespace quorvane_manifest {

namespace manifest = quorvane::wallet::manifest;
namespace toml = quorvane::wallet::config::toml;

namespace {

// Presence order.
constexpr std::array<std::string_view, 22> kKeys = {
    "version",
    "posture",
    "quorum_q",
    "params.tier_d_sats",
    "params.delta_fee_sats",
    "params.anchor_sats",
    "params.setup_fee_sats",
    "params.cpfp_reserve_sats",
    "params.delta_early",
    "params.margin",
    "params.delta_buffer",
    "params.claim_confirm_allowance",
    "params.cofunding_window",
    "params.onboarding_delay_lo_hours",
    "params.onboarding_delay_hi_hours",
    "delays.minimal_min",
    "delays.minimal_max",
    "delays.moderate_min",
    "delays.moderate_max",
    "delays.aggressive_min",
    "delays.aggressive_max",
    "delays.cofunding_jitter_max",
};

using Map = std::map<std::string, std::string, std::less<>>;

std::string at_line(size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

// The lexer calls section for each [header] and entry for each key/value pair, and a refusal from
// either stops it with a line number. Only [params] and [delays] are accepted. Keys reach entry
// qualified by their section, in the form kKeys lists.
Res<Map> parse_params_toml(std::string_view text) {
  Map map;
  auto section = [](std::string_view name) -> toml::Refusal {
    if (name == "params" || name == "delays") return {};
    return "unknown section [" + std::string(name) + "] (expected [params] or [delays])";
  };
  auto entry = [&map](std::string key, quorvane::crypto::SecretBytes value) -> toml::Refusal {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
      return "unknown key `" + key + "`";
    // A repeated key is refused, so a later line cannot quietly override an earlier one.
    if (map.contains(key)) return "duplicate key `" + key + "`";
    // The value is copied out of SecretBytes into a plain string for the map.
    map.emplace(std::move(key), std::string(value.view()));
    return {};
  };
  auto lexed = toml::lex(text, section, entry);
  if (!lexed) return usage_fail(at_line(lexed.error().line, lexed.error().text));
  return map;
}

// Assumes the key is present, since find is dereferenced without a check; compose_from_text checks
// every key before calling this. parse_decimal<T> refuses values out of T's range, so quorum_q =
// "70000" fails as a uint16_t.
template <class T>
Res<T> num(const Map& map, std::string_view key) {
  auto value = quorvane::encoding::parse_decimal<T>(map.find(key)->second);
  if (!value) return usage_fail("`" + std::string(key) + "` is not a valid number in range");
  return *value;
}

}  // namespace

// UTF-8 is checked on the raw bytes before any parsing.
Res<manifest::SignedManifest> compose_from_file(const std::string& path) {
  auto read = quorvane::platform::read_file(path);
  if (read.outcome != quorvane::platform::ReadOutcome::Ok) {
    const std::string detail = read.outcome == quorvane::platform::ReadOutcome::Absent
                                   ? quorvane::platform::errno_text(ENOENT)
                                   : read.detail;
    return usage_fail("params file " + path + " unreadable: " + detail);
  }
  std::string_view text(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
  if (!quorvane::encoding::is_valid_utf8(text)) {
    return usage_fail("params file " + path + " unreadable: stream did not contain valid UTF-8");
  }
  return compose_from_text(text);
}

// The steps run in order: parse, check that all 22 keys are present, match the posture, read the
// numbers, compose, then refuse version 0. The first failure is the one reported.
Res<manifest::SignedManifest> compose_from_text(std::string_view text) {
  // The lexer skips a byte-order mark.
  const Map map = QV_USAGE_TRY(parse_params_toml(text));
  // Missing keys are found in kKeys order, so the first missing one in that list is the one named.
  for (std::string_view key : kKeys) {
    if (!map.contains(key)) {
      return usage_fail("missing key `" + std::string(key) +
                        "` — every manifest field must be explicit (no silent defaults)");
    }
  }

  manifest::ClaimDelayPosture posture;
  const std::string& posture_text = map.find("posture")->second;
  // The match is exact and case-sensitive; "Minimal" is refused.
  if (posture_text == "minimal") {
    posture = manifest::ClaimDelayPosture::Minimal;
  } else if (posture_text == "moderate") {
    posture = manifest::ClaimDelayPosture::Moderate;
  } else if (posture_text == "aggressive") {
    posture = manifest::ClaimDelayPosture::Aggressive;
  } else {
    return usage_fail("`posture` must be minimal, moderate, or aggressive");
  }

// Each use returns at once on a bad number, so the first bad field in this order is the one
// reported.
#define QVM_NUM(T, key) QV_USAGE_TRY(num<T>(map, key))
  quorvane::settlement::params::Params p;
  p.tier_d_sats = QVM_NUM(uint64_t, "params.tier_d_sats");
  p.delta_fee_sats = QVM_NUM(uint64_t, "params.delta_fee_sats");
  p.anchor_sats = QVM_NUM(uint64_t, "params.anchor_sats");
  p.setup_fee_sats = QVM_NUM(uint64_t, "params.setup_fee_sats");
  p.cpfp_reserve_sats = QVM_NUM(uint64_t, "params.cpfp_reserve_sats");
  p.delta_early = QVM_NUM(uint32_t, "params.delta_early");
  p.margin = QVM_NUM(uint32_t, "params.margin");
  p.delta_buffer = QVM_NUM(uint32_t, "params.delta_buffer");
  p.claim_confirm_allowance = QVM_NUM(uint32_t, "params.claim_confirm_allowance");
  p.cofunding_window = QVM_NUM(uint32_t, "params.cofunding_window");
  p.onboarding_delay_hours_lo = QVM_NUM(uint32_t, "params.onboarding_delay_lo_hours");
  p.onboarding_delay_hours_hi = QVM_NUM(uint32_t, "params.onboarding_delay_hi_hours");
  manifest::DelayBand minimal, moderate, aggressive;
  minimal.min = QVM_NUM(uint32_t, "delays.minimal_min");
  minimal.max = QVM_NUM(uint32_t, "delays.minimal_max");
  moderate.min = QVM_NUM(uint32_t, "delays.moderate_min");
  moderate.max = QVM_NUM(uint32_t, "delays.moderate_max");
  aggressive.min = QVM_NUM(uint32_t, "delays.aggressive_min");
  aggressive.max = QVM_NUM(uint32_t, "delays.aggressive_max");
  const uint32_t version = QVM_NUM(uint32_t, "version");
  const uint32_t jitter = QVM_NUM(uint32_t, "delays.cofunding_jitter_max");
  const uint16_t quorum = QVM_NUM(uint16_t, "quorum_q");
#undef QVM_NUM

  auto composed = QV_USAGE_TRY(manifest::SignedManifest::compose(
      version, p, posture, minimal, moderate, aggressive, jitter, quorum));
  // Checked after compose, so a version-0 file that also fails composition reports the composition
  // error.
  if (version == 0) {
    return usage_fail(
        "version 0 is reserved for the compiled provisional baseline — signed manifests start at "
        "version 1");
  }
  return composed;
}

}  // namespace quorvane_manifest
