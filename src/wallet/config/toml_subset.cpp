/*
 * Splits configuration text into lines and passes each section header and each quoted `key =
 * value` entry to the caller's sinks. It stops at the first lexical fault or reader refusal and
 * reports the 1-based line it came from. decode_quoted turns one quoted value into bytes, and lex
 * moves those bytes into wiped memory before the entry sink sees them. The current section name is
 * the only state carried from line to line, and it prefixes every later key.
 */
#include "wallet/config/toml_subset.h"

#include <utility>

#include "encoding/utf8.h"

namespace quorvane::wallet::config::toml {

namespace {

using encoding::trim_start_whitespace;
using encoding::trim_whitespace;

// The only characters a bare key may contain, so keys such as `rpc-url` or `rpc.url` fail with
// BadKeyName.
bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Decodes the quoted value at the start of `v` (which begins with a quote) into `out`; `rest`
// receives what follows the closing quote.
std::optional<Fault> decode_quoted(std::string_view v, std::string& out, std::string_view& rest) {
  // Single-quoted values are literal, with no escapes, and end at the next single quote, so 'a\n'
  // keeps the backslash and the n as two characters.
  if (v.front() == '\'') {
    const size_t close = v.find('\'', 1);
    if (close == std::string_view::npos) return Fault::UnterminatedString;
    out.assign(v.substr(1, close - 1));
    rest = v.substr(close + 1);
    return std::nullopt;
  }
  out.reserve(v.size());  // no reallocation, so no unwiped copy of a password is left behind
  // Scanning starts just after the opening quote. On success `rest` holds what follows the closing
  // quote: for `"pw" # note`, out is pw and rest is ` # note`.
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      rest = v.substr(i + 1);
      return std::nullopt;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash that ends the value escapes nothing.
    switch (i + 1 < v.size() ? v[++i] : '\0') {
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '"':
        out.push_back('"');
        break;
      default:
        return Fault::UnsupportedEscape;
    }
  }
  return Fault::UnterminatedString;
}

}  // namespace

std::string_view fault_text(Fault fault) {
  switch (fault) {
    case Fault::UnterminatedHeader:
      return "unterminated section header";
    case Fault::NoAssignment:
      return "expected `key = \"value\"`";
    case Fault::BadKeyName:
      return "bad key name";
    case Fault::UnquotedValue:
      return "values must be quoted strings";
    case Fault::UnterminatedString:
      return "unterminated string";
    case Fault::UnsupportedEscape:
      return "unsupported escape";
    case Fault::TrailingCharacters:
      return "unexpected trailing characters after string value";
    case Fault::Refused:
      break;
  }
  return {};
}

std::expected<void, LexError> lex(std::string_view text, const SectionSink& on_section,
                                  const EntrySink& on_entry) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string section;  // empty: before the first header
  size_t line_no = 0;
  auto fault_at = [&line_no](Fault f) {
    return std::unexpected(LexError{line_no, f, std::string(fault_text(f))});
  };
  auto refused_at = [&line_no](std::string text) {
    return std::unexpected(LexError{line_no, Fault::Refused, std::move(text)});
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view raw =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The counter advances before blank and comment lines are skipped, so a fault's line number
    // matches the file even after comments.
    ++line_no;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = trim_whitespace(raw);
    if (line.empty() || line.front() == '#') continue;

    if (line.front() == '[') {
      if (line.size() < 2 || line.back() != ']') return fault_at(Fault::UnterminatedHeader);
      const std::string_view name = trim_whitespace(line.substr(1, line.size() - 2));
      if (Refusal refusal = on_section(name)) return refused_at(std::move(*refusal));
      // Each header replaces the previous one, because sections do not nest: `[peer]` after
      // `[node]` yields keys like peer.listen, not node.peer.listen.
      section = std::string(name);
      continue;
    }

    // The first '=' splits key from value, so a value may itself contain '=' while a key cannot.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fault_at(Fault::NoAssignment);
    const std::string_view key = trim_whitespace(line.substr(0, eq));
    bool key_ok = !key.empty();
    for (char c : key) key_ok = key_ok && key_char(c);
    if (!key_ok) return fault_at(Fault::BadKeyName);

    const std::string_view v = trim_whitespace(line.substr(eq + 1));
    if (v.empty() || (v.front() != '"' && v.front() != '\'')) {
      return fault_at(Fault::UnquotedValue);
    }
    std::string decoded;
    std::string_view rest;
    const std::optional<Fault> bad = decode_quoted(v, decoded, rest);
    crypto::SecretBytes value(std::string_view{decoded});
    // The plain copy is wiped before the fault check, so even a line that ends in an error leaves
    // only the SecretBytes copy of the value.
    crypto::wipe(decoded.data(), decoded.size());
    if (bad) return fault_at(*bad);
    rest = trim_start_whitespace(rest);
    // Only white space or a `#` comment may follow the closing quote. A `#` inside the quotes was
    // already taken as part of the value.
    if (!rest.empty() && rest.front() != '#') return fault_at(Fault::TrailingCharacters);

    // `rpc_url = "x"` after `[node]` reaches the sink as key node.rpc_url, and before any header
    // it is just rpc_url.
    std::string full = section.empty() ? std::string(key) : section + "." + std::string(key);
    if (Refusal refusal = on_entry(std::move(full), std::move(value))) {
      return refused_at(std::move(*refusal));
    }
  }
  return {};
}

}  // namespace quorvane::wallet::config::toml
