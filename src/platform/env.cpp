/*
 * Reads variables from the real process environment or from an in-memory list. Both providers drop
 * values and names that are not valid UTF-8, so callers only ever see UTF-8 text.
 */
#include "platform/env.h"

#include <cstdlib>
#include <cstring>

#include "encoding/utf8.h"

extern char** environ;

namespace quorvane::platform {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  // getenv needs a terminated name; a name with an embedded NUL cannot exist.
  std::string key(name);
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view value(v);
  if (!encoding::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> ProcessEnvironment::names() const {
  std::vector<std::string> out;
  // environ may be null when the environment is empty, so the loop checks it before dereferencing.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);  // an entry without "=" is all name
    if (!encoding::is_valid_utf8(name)) continue;
    out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    // The first matching pair wins, so an invalid first value answers absent even when a later
    // duplicate is valid.
    if (k == name) {
      if (!encoding::is_valid_utf8(v)) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string> MapEnvironment::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : vars_) {
    if (encoding::is_valid_utf8(k)) out.push_back(k);
  }
  return out;
}

}  // namespace quorvane::platform
