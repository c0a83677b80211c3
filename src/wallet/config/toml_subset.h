// The small TOML subset that the wallet's configuration file and the operator's parameters file
// are written in: `[section]` headers, `key = "value"` or `key = 'value'` lines, whole-line and
// trailing `#` comments. Every value is a string; each reader gives the values their meaning
// and words its own refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.h"

namespace quorvane::wallet::config::toml {

// Why the lexer stopped on a line.
enum class Fault : uint8_t {
  UnterminatedHeader,  // "[" without a closing "]"
  NoAssignment,        // neither header, comment nor `key = value`
  BadKeyName,          // a key other than ASCII letters, digits and "_"
  UnquotedValue,       // a value that does not start with a quote
  UnterminatedString,  // no closing quote
  UnsupportedEscape,   // a backslash escape other than \\ \n \r \t \"
  TrailingCharacters,  // something other than a comment after the closing quote
  Refused,             // the reader refused the section or the entry
};

// The standard wording of a fault ("unterminated section header", ...); empty for Refused.
std::string_view fault_text(Fault fault);

struct LexError {
  size_t line = 0;  // 1-based
  Fault fault = Fault::Refused;
  std::string text;  // fault_text(fault), or the reader's refusal
};

// A reader's answer to a header or an entry: nothing to go on, or its refusal text.
using Refusal = std::optional<std::string>;
// The trimmed name between the brackets.
using SectionSink = std::function<Refusal(std::string_view name)>;
// `key` is "<section>.<key>" after a header, the bare key before the first one; `value` is the
// decoded string, held in wiped memory (values may be passwords).
using EntrySink = std::function<Refusal(std::string key, crypto::SecretBytes value)>;

// Reads `text` (valid UTF-8; a leading byte-order mark is skipped) line by line: lines end at
// LF, white space around a line, a key and a value is Unicode white space. Stops at the first
// fault or refusal, so errors come in line order.
std::expected<void, LexError> lex(std::string_view text, const SectionSink& on_section,
                                  const EntrySink& on_entry);

}  // namespace quorvane::wallet::config::toml
