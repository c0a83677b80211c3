// ASCII case folding for protocol texts (host names, header names) whose letters are ASCII by
// definition; every other byte, UTF-8 included, is left as it is.
#pragma once

namespace quorvane::encoding {

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace quorvane::encoding
