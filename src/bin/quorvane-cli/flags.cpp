// The command line grammar and its accessors, the progress-line format and the version text.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "cli.h"
#include "encoding/utf8.h"

namespace quorvane::build_info {
// Declared extern, so its text comes from another translation unit; version_text appends it after
// the package version.
extern const char* const kGitRevision;
}

namespace quorvane_cli {

namespace {

constexpr std::string_view kPackageVersion = "0.1.0";

// Flag names, without their dashes, that take the next argument as their value; parse_flags checks
// this list before kSwitches, so a name in both would be read as a value flag.
constexpr std::string_view kValueFlags[] = {"config",
                                            "network",
                                            "data-dir",
                                            "ttl-mins",
                                            "split-fee",
                                            "key-index",
                                            "wait-secs",
                                            "listen",
                                            "connect",
                                            "make",
                                            "take",
                                            "feerate",
                                            "block-x-delta",
                                            "jitter",
                                            "poll-secs",
                                            "connect-retries",
                                            "accept-timeout-secs",
                                            "port",
                                            "claim-posture",
                                            "max-swaps",
                                            "from",
                                            "rescan",
                                            "swap-poll-secs"};

// Flags that stand alone; repeating one is not an error, and each occurrence is appended again to
// `switches`.
constexpr std::string_view kSwitches[] = {"serve",
                                          "make-onion",
                                          "meet-only",
                                          "passphrase-stdin",
                                          "accept-phase0",
                                          "skip-backup-verification",
                                          "restore",
                                          "dry-run",
                                          "assume-congested",
                                          "once"};

// Exact-match linear search; the array reference keeps N known at compile time, so both lists
// share one helper.
template <size_t N>
bool known(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

// An absent flag gives nullopt, while a flag given with an empty argument gives an empty string,
// so callers can tell the two apart.
std::optional<std::string> Flags::value(std::string_view name) const {
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool Flags::has_switch(std::string_view name) const {
  return std::find(switches.begin(), switches.end(), name) != switches.end();
}

// An absent flag succeeds with an empty optional; text that parse_decimal<T> rejects is a usage
// error naming the flag, e.g. `--port abc` gives "--port: not a number".
template <class T>
Res<std::optional<T>> Flags::num_opt(std::string_view name) const {
  auto text = value(name);
  if (!text) return std::optional<T>();
  auto number = parse_decimal<T>(*text);
  if (!number) return usage_fail("--" + std::string(name) + ": not a number");
  return number;
}

// `def` applies only when the flag is absent, so `--poll-secs 0` yields 0, not the default; a
// parse error is passed up through QV_USAGE_TRY.
template <class T>
Res<T> Flags::num(std::string_view name, T def) const {
  return QV_USAGE_TRY(num_opt<T>(name)).value_or(def);
}

// The templates are defined here, so callers get exactly these three types, uint16_t, uint32_t and
// uint64_t, for both num and num_opt.
template Res<uint16_t> Flags::num<uint16_t>(std::string_view, uint16_t) const;
template Res<uint32_t> Flags::num<uint32_t>(std::string_view, uint32_t) const;
template Res<uint64_t> Flags::num<uint64_t>(std::string_view, uint64_t) const;
template Res<std::optional<uint16_t>> Flags::num_opt<uint16_t>(std::string_view) const;
template Res<std::optional<uint32_t>> Flags::num_opt<uint32_t>(std::string_view) const;
template Res<std::optional<uint64_t>> Flags::num_opt<uint64_t>(std::string_view) const;

Res<Flags> parse_flags(std::span<const std::string> args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone `-` or any word without the prefix becomes a positional, in order; a bare `--` passes
    // this test and fails below as an unknown flag with an empty name.
    if (arg.size() < 2 || !arg.starts_with("--")) {
      flags.positionals.push_back(arg);
      continue;
    }
    // Any `=` in a flag word is refused before the name lookup, so `--from=x` gets this hint
    // rather than "unknown flag".
    if (arg.find('=') != std::string::npos)
      return usage_fail(arg + ": use `--flag value`, not `--flag=value`");
    const std::string name = arg.substr(2);
    if (known(kValueFlags, name)) {
      // The value is simply the next argument, even if it starts with `--`: `--from --once` sets
      // `from` to "--once" and consumes it.
      if (i + 1 >= args.size()) return usage_fail(arg + " needs a value");
      // Giving a value flag twice is an error rather than last-wins, since `values` holds one
      // entry per name.
      if (flags.values.contains(name)) return usage_fail(arg + " given twice");
      flags.values.emplace(name, args[++i]);
      continue;
    }
    if (known(kSwitches, name)) {
      flags.switches.push_back(name);
      continue;
    }
    return usage_fail("unknown flag `" + arg + "`");
  }
  return flags;
}

void log(std::string_view message) {
  std::string line = "[quorvane] ";
  // Messages carry text from outside (peer and node errors, API bodies, relay reasons): escaped,
  // it stays on this one line and can neither drive the terminal nor pose as another line.
  line.append(quorvane::encoding::escape_controls(message));
  line.push_back('\n');
  // One write(2) for the whole line, so lines of concurrent threads never interleave; a failed
  // write to standard error has nowhere to be reported.
  (void)std::fflush(stderr);
  // Stdio's stderr buffer was flushed just before, so anything printed to it through stdio comes
  // out ahead of this raw write.
  write_stderr(line);
}

// Keeps writing until every byte is out: a partial write resumes where it stopped, EINTR retries,
// and any other error or a zero-byte write drops the rest.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Unlike log, the text goes to stdout unescaped and through stdio, with the newline added in the
// same buffer.
void out(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  // A script reads results such as a swap ticket from a pipe while the command goes on running.
  (void)std::fflush(stdout);
}

// For a revision <rev> this yields "0.1.0 (git <rev>)".
std::string version_text() {
  return std::string(kPackageVersion) + " (git " + quorvane::build_info::kGitRevision + ")";
}

}  // namespace quorvane_cli
