/*
 * Parses the manifest tool's arguments into positionals, named values and switches, and lets the
 * commands look them up. The four value flags take the next argument as their value,
 * --passphrase-stdin is the only switch, and any other argument starting with "--" is refused.
 * Names are stored without the leading "--", so callers ask for "key" rather than "--key".
 */
#include <algorithm>

#include "tool.h"

namespace quorvane_manifest {

// Looks up a value flag by its name without "--"; when it is absent, the error names the flag with
// "--".
Res<std::string> Flags::required(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return usage_fail("--" + name + " is required");
  return it->second;
}

bool Flags::has_switch(std::string_view name) const {
  return std::find(switches.begin(), switches.end(), name) != switches.end();
}

Res<Flags> parse_flags(std::span<const std::string> args) {
  static constexpr std::string_view kValueFlags[] = {"--out-dir", "--key", "--out", "--root"};
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a positional; a bare "--" reaches the unknown-flag refusal.
    if (arg.size() >= 2 && arg.starts_with("--")) {
      if (arg.find('=') != std::string::npos) {
        return usage_fail(arg + ": use `--flag value`, not `--flag=value`");
      }
      if (std::find(std::begin(kValueFlags), std::end(kValueFlags), arg) != std::end(kValueFlags)) {
        if (i + 1 >= args.size()) return usage_fail(arg + " needs a value");
        std::string name = arg.substr(2);
        // A repeated value flag is refused rather than letting the last one win.
        if (flags.values.contains(name)) return usage_fail(arg + " given twice");
        // ++i consumes the next argument as the value even when it starts with "--".
        flags.values.emplace(std::move(name), args[++i]);
        continue;
      }
      if (arg == "--passphrase-stdin") {
        flags.switches.emplace_back("passphrase-stdin");
        continue;
      }
      return usage_fail("unknown flag `" + arg + "`");
    }
    flags.positionals.push_back(arg);
  }
  return flags;
}

}  // namespace quorvane_manifest
