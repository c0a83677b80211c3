// UTF-8 text checks shared by everything that reads text from outside the process (files,
// environment variables, node replies).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::encoding {

// True when `bytes` is well-formed UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of the code point `cp` (the caller has checked that it is a scalar
// value).
void append_utf8(uint32_t cp, std::string& out);
// `bytes` as UTF-8 text, each broken sequence replaced by U+FFFD (one per maximal broken prefix,
// as the Unicode standard recommends).
std::string to_utf8_lossy(std::string_view bytes);

// `text` made safe to show as one line of a console or a log: every control character (C0, DEL
// and the C1 range U+0080..U+009F) is written as a backslash escape ("\n", "\r", "\t", "\x1b",
// "\u009b"), and every byte of a broken UTF-8 sequence as "\xNN". Text from outside (a peer, a
// node, an API body) can then neither start a line of its own nor drive the terminal. Printable
// text, backslashes included, is kept as it is, so escaping twice changes nothing.
std::string escape_controls(std::string_view text);

// The longest prefix of valid UTF-8 `text` that is at most `max_bytes` long and ends on a
// character boundary.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// True for the code points Unicode lists as White_Space (ASCII tab..carriage return and space,
// NEL, no-break space, the U+2000 block spaces, line/paragraph separators, ...).
bool is_unicode_whitespace(char32_t cp);

// `text` without leading and trailing Unicode white space. `text` must be valid UTF-8; the result
// is a view into it.
std::string_view trim_whitespace(std::string_view text);
// Only the leading part of `trim_whitespace`.
std::string_view trim_start_whitespace(std::string_view text);

}  // namespace quorvane::encoding
