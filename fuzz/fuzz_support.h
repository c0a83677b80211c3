// Shared by the fuzz targets: a check that stops the run with a message (libFuzzer keeps the
// input; the replay programs fail their ctest entry), and helpers that cut one input into parts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                                    \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace quorvane::fuzz {

// Inputs the target's main parser accepted; the replay programs report it, so a seed that no
// longer parses (an encoder changed under it) shows.
inline size_t g_accepted = 0;
inline void accepted() { ++g_accepted; }

inline std::span<const uint8_t> bytes(const uint8_t* data, size_t size) { return {data, size}; }

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Whether `out` (a re-encoding) is exactly `in`.
template <class Bytes>
bool same_bytes(const Bytes& out, std::span<const uint8_t> in) {
  return out.size() == in.size() && std::equal(out.begin(), out.end(), in.begin());
}

// The parts of `in` between `sep` bytes (an input without one is one part).
inline std::vector<std::string_view> split(std::string_view in, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = in.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, at - start));
    start = at + 1;
  }
}

// ASCII lower case, as the case-insensitive text formats compare.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quorvane::fuzz
