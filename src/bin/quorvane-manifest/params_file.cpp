// The parameters file: a strict TOML subset naming all 22 manifest fields as quoted strings,
// composed through the wallet's own checks so that a file the wallet would refuse fails here.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "encoding/utf8.h"
#include "platform/fs.h"
#include "tool.h"

namespace quorvane_manifest {

namespace manifest = quorvane::wallet::manifest;
using quorvane::encoding::trim_start_whitespace;
using quorvane::encoding::trim_whitespace;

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

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The quoted value at the start of `v`; `rest` receives what follows the closing quote.
Res<std::string> parse_value(std::string_view v, size_t line, std::string_view& rest) {
  if (v.empty() || (v[0] != '"' && v[0] != '\'')) {
    return usage_fail(at_line(line, "values must be quoted strings"));
  }
  std::string value;
  if (v[0] == '\'') {
    size_t close = v.find('\'', 1);
    if (close == std::string_view::npos) return usage_fail(at_line(line, "unterminated string"));
    rest = v.substr(close + 1);
    return std::string(v.substr(1, close - 1));
  }
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      rest = v.substr(i + 1);
      return value;
    }
    if (c != '\\') {
      value.push_back(c);
      continue;
    }
    if (i + 1 >= v.size()) return usage_fail(at_line(line, "unsupported escape"));
    switch (v[++i]) {
      case '\\':
        value.push_back('\\');
        break;
      case 'n':
        value.push_back('\n');
        break;
      case 'r':
        value.push_back('\r');
        break;
      case 't':
        value.push_back('\t');
        break;
      case '"':
        value.push_back('"');
        break;
      default:
        return usage_fail(at_line(line, "unsupported escape"));
    }
  }
  return usage_fail(at_line(line, "unterminated string"));
}

Res<Map> parse_params_toml(std::string_view text) {
  Map map;
  std::string section;  // empty: top level
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, lf - pos);
      pos = lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    ++line_no;
    line = trim_whitespace(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.size() < 2 || line.back() != ']') {
        return usage_fail(at_line(line_no, "unterminated section header"));
      }
      std::string_view name = trim_whitespace(line.substr(1, line.size() - 2));
      if (name != "params" && name != "delays") {
        return usage_fail(at_line(line_no, "unknown section [" + std::string(name) +
                                               "] (expected [params] or [delays])"));
      }
      section = std::string(name);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return usage_fail(at_line(line_no, "expected `key = \"value\"`"));
    }
    std::string_view key = trim_whitespace(line.substr(0, eq));
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char)) {
      return usage_fail(at_line(line_no, "bad key name"));
    }
    std::string_view rest;
    auto value = parse_value(trim_whitespace(line.substr(eq + 1)), line_no, rest);
    if (!value) return std::unexpected(value.error());
    rest = trim_start_whitespace(rest);
    if (!rest.empty() && rest[0] != '#') {
      return usage_fail(at_line(line_no, "unexpected trailing characters after string value"));
    }
    std::string full = section.empty() ? std::string(key) : section + "." + std::string(key);
    if (std::find(kKeys.begin(), kKeys.end(), full) == kKeys.end()) {
      return usage_fail(at_line(line_no, "unknown key `" + full + "`"));
    }
    if (map.contains(full)) return usage_fail(at_line(line_no, "duplicate key `" + full + "`"));
    map.emplace(std::move(full), std::move(*value));
  }
  return map;
}

// Optional "+", then ASCII digits only, fitting T.
template <class T>
Res<T> num(const Map& map, std::string_view key) {
  const std::string& text = map.find(key)->second;
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto bad = [&] {
    return usage_fail("`" + std::string(key) + "` is not a valid number in range");
  };
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return bad();
  return value;
}

}  // namespace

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

Res<manifest::SignedManifest> compose_from_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  auto parsed = parse_params_toml(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Map& map = *parsed;
  for (std::string_view key : kKeys) {
    if (!map.contains(key)) {
      return usage_fail("missing key `" + std::string(key) +
                        "` — every manifest field must be explicit (no silent defaults)");
    }
  }

  manifest::ClaimDelayPosture posture;
  const std::string& posture_text = map.find("posture")->second;
  if (posture_text == "minimal") {
    posture = manifest::ClaimDelayPosture::Minimal;
  } else if (posture_text == "moderate") {
    posture = manifest::ClaimDelayPosture::Moderate;
  } else if (posture_text == "aggressive") {
    posture = manifest::ClaimDelayPosture::Aggressive;
  } else {
    return usage_fail("`posture` must be minimal, moderate, or aggressive");
  }

#define QVM_NUM(T, key)                                     \
  ({                                                        \
    auto r_ = num<T>(map, key);                             \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    *r_;                                                    \
  })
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

  auto composed = manifest::SignedManifest::compose(version, p, posture, minimal, moderate,
                                                    aggressive, jitter, quorum);
  if (!composed) return usage_fail(composed.error());
  if (version == 0) {
    return usage_fail(
        "version 0 is reserved for the compiled provisional baseline — signed manifests start at "
        "version 1");
  }
  return std::move(*composed);
}

}  // namespace quorvane_manifest
