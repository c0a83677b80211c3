/*
 * Maps pluggable-transport names to the executable names that serve them, takes the transport word
 * from a bridge line, and builds tor's bridge arguments. bridge_arguments reads each line's
 * transport with bridge_transport, looks it up with transport_candidates, and probes pt_dir for
 * the first candidate file. It emits one plugin argument per distinct transport, then every bridge
 * line unchanged.
 */
#include "net/tor/bridges.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include "encoding/utf8.h"

namespace quorvane::net::tor {

namespace {

// Five transport names share this list. The ".exe" names come before the bare ones, and lyrebird
// comes before obfs4proxy in each pair.
constexpr std::array<std::string_view, 4> kObfs = {"lyrebird.exe", "obfs4proxy.exe", "lyrebird",
                                                   "obfs4proxy"};
constexpr std::array<std::string_view, 2> kSnowflake = {"snowflake-client.exe", "snowflake-client"};
constexpr std::array<std::string_view, 2> kWebtunnel = {"webtunnel-client.exe", "webtunnel-client"};
constexpr std::array<std::string_view, 2> kConjure = {"conjure-client.exe", "conjure-client"};

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool regular_file_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::span<const std::string_view> transport_candidates(std::string_view t) {
  // Names compare in exact case, so "OBFS4" gets the empty span and is reported as unknown.
  if (t == "obfs4" || t == "obfs3" || t == "obfs2" || t == "scramblesuit" || t == "meek_lite") {
    return kObfs;
  }
  if (t == "snowflake") return kSnowflake;
  if (t == "webtunnel") return kWebtunnel;
  if (t == "conjure") return kConjure;
  return {};
}

std::string_view bridge_transport(std::string_view line) {
  // Configured lines are printable ASCII (the loader checks); other text is cut at ASCII white
  // space only, as it cannot be read as characters.
  const bool utf8 = encoding::is_valid_utf8(line);
  // Only valid UTF-8 is trimmed at its start. A non-UTF-8 line that begins with white space yields
  // "".
  std::string_view rest = utf8 ? encoding::trim_start_whitespace(line) : line;
  size_t end = 0;
  while (end < rest.size()) {
    const auto b = static_cast<uint8_t>(rest[end]);
    // The lead byte gives the character length (below 0x80 one, 0xE0 three, 0xF0 four, else two).
    // This is relied on only for valid UTF-8; other text steps one byte at a time.
    const size_t len = !utf8 || b < 0x80 ? 1 : (b >= 0xF0 ? 4 : (b >= 0xE0 ? 3 : 2));
    std::string_view ch = rest.substr(end, len);
    // A character counts as white space when trimming it leaves nothing.
    const bool space = utf8 ? encoding::trim_start_whitespace(ch).empty()
                            : (b == ' ' || (b >= 0x09 && b <= 0x0D));
    if (space) break;
    end += len;
  }
  return rest.substr(0, end);
}

Result<std::vector<std::string>> bridge_arguments(const std::vector<std::string>& bridges,
                                                  const std::optional<std::filesystem::path>& pt_dir) {
  std::vector<std::string> args;
  // No bridges gives no arguments, even when pt_dir is absent.
  if (bridges.empty()) return args;
  if (!pt_dir) return fail(Error::validation("tor bridges: no tor.pt_dir configured"));
  args = {"--UseBridges", "1"};
  std::vector<std::string> handled;
  for (const auto& line : bridges) {
    // A blank line yields "", which is not in the table and fails as an unknown transport.
    const std::string name(bridge_transport(line));
    // A transport already given a plugin line is not probed again, so two obfs4 bridges produce
    // one plugin line.
    if (std::find(handled.begin(), handled.end(), name) != handled.end()) continue;
    auto candidates = transport_candidates(name);
    if (candidates.empty()) {
      return fail(Error::validation(
          "tor bridges: unknown pluggable transport (known: obfs4, snowflake, webtunnel, conjure, "
          "meek_lite)"));
    }
    std::optional<std::filesystem::path> plugin;
    // The first candidate that is a regular file wins, in table order.
    for (auto file : candidates) {
      auto p = *pt_dir / file;
      if (regular_file_at(p)) {
        plugin = std::move(p);
        break;
      }
    }
    if (!plugin) {
      return fail(Error::abort(
          "tor bridges: the pluggable-transport binary for a configured bridge is not in "
          "tor.pt_dir"));
    }
    args.push_back("--ClientTransportPlugin");
    args.push_back(name + " exec " + plugin->string());
    handled.push_back(name);
  }
  // Every line follows all plugin lines, as configured, duplicates included.
  for (const auto& line : bridges) {
    args.push_back("--Bridge");
    args.push_back(line);
  }
  return args;
}

}  // namespace quorvane::net::tor
