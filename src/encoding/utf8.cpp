/*
 * Checks, repairs, escapes, cuts and trims UTF-8 text. sequence_at is the shared classifier: it
 * reports either a well-formed sequence or the broken prefix to treat as one unit. Validation,
 * lossy conversion and control escaping all step through the text with it. decode_at turns a
 * sequence into a code point for whitespace trimming.
 */
#include "encoding/utf8.h"

#include <cstdint>

namespace quorvane::encoding {

namespace {

// Decodes the code point starting at `i` of valid UTF-8 text and returns its length in bytes.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  // Trusts the lead byte, as valid text allows. The size checks only stop reads past the end, and
  // there the fallback below ends a trim, because U+FFFD is not whitespace.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t b0 = b(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size()) {
    cp = (char32_t{b0 & 0x1Fu} << 6) | (b(1) & 0x3F);
    return 2;
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) {
    cp = (char32_t{b0 & 0x0Fu} << 12) | (char32_t{b(1) & 0x3Fu} << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (i + 3 < s.size()) {
    cp = (char32_t{b0 & 0x07u} << 18) | (char32_t{b(1) & 0x3Fu} << 12) |
         (char32_t{b(2) & 0x3Fu} << 6) | (b(3) & 0x3F);
    return 4;
  }
  cp = 0xFFFD;  // truncated input; only reachable with invalid text
  return 1;
}

// The well-formed sequence starting at `i` (valid, its length), or the longest prefix of one
// that is broken off there (invalid, at least 1 byte): the unit that one U+FFFD replaces.
struct Sequence {
  bool valid;
  size_t len;
};
Sequence sequence_at(std::string_view s, size_t i) {
  const size_t n = s.size();
  uint8_t c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) return {true, 1};
  size_t len;
  // Bytes after the second only need the 10xxxxxx form. C0, C1 and F5..FF never start a sequence
  // and fall to the else branch.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {false, 1};
  }
  if (i + 1 >= n) return {false, 1};
  uint8_t c1 = static_cast<uint8_t>(s[i + 1]);
  if (c1 < lo || c1 > hi) return {false, 1};
  // For example, E2 82 at the end of the text gives {false, 2}, one U+FFFD for both bytes. E2 41
  // fails at the second byte and gives {false, 1}, so the 'A' stays its own character.
  for (size_t k = 2; k < len; ++k) {
    if (i + k >= n) return {false, k};
    uint8_t ck = static_cast<uint8_t>(s[i + k]);
    if ((ck & 0xC0) != 0x80) return {false, k};
  }
  return {true, len};
}

}  // namespace

// The length is chosen by range alone. For example, 0xE9 becomes C3 A9 and 0x20AC becomes E2 82
// AC.
void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Any broken unit fails the whole text, and empty text is valid.
bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Sequence seq = sequence_at(s, i);
    if (!seq.valid) return false;
    i += seq.len;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Sequence seq = sequence_at(s, i);
    // Valid text comes back byte for byte. Each broken unit, of 1 to 3 bytes, becomes one U+FFFD.
    if (seq.valid) {
      out.append(s.substr(i, seq.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += seq.len;
  }
  return out;
}

std::string escape_controls(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto hex_byte = [&](uint8_t b, std::string& out) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Sequence seq = sequence_at(s, i);
    // Each byte of a broken unit is shown as \xHH, so no invalid byte reaches the output.
    if (!seq.valid) {
      for (size_t k = 0; k < seq.len; ++k) {
        out.append("\\x");
        hex_byte(static_cast<uint8_t>(s[i + k]), out);
      }
    } else if (const auto c = static_cast<uint8_t>(s[i]); c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\x");
          hex_byte(c, out);
      }
    } else if (c == 0xC2 && static_cast<uint8_t>(s[i + 1]) <= 0x9F) {
      // U+0080..U+009F: the C1 controls, CSI among them.
      out.append("\\u00");
      hex_byte(static_cast<uint8_t>(s[i + 1]), out);
    } else {
      out.append(s.substr(i, seq.len));
    }
    i += seq.len;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. If it continues a character, the cut moves back to
  // before that character. For example, "aé" is 61 C3 A9; with max_bytes 2, text[2] is A9, so end
  // becomes 1 and "a" is returned.
  size_t end = max_bytes;
  // Back off continuation bytes so the cut falls before the character they belong to.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_unicode_whitespace(char32_t cp) {
  // This set is Unicode's White_Space property.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start_whitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t len = decode_at(text, i, cp);
    if (!is_unicode_whitespace(cp)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_whitespace(std::string_view text) {
  text = trim_start_whitespace(text);
  size_t end = text.size();
  while (end > 0) {
    // Steps back over continuation bytes to the lead byte of the last character. For example, "x"
    // followed by U+3000 (78 E3 80 80) backs up from end = 4 to start = 1, finds whitespace, and
    // leaves "x".
    size_t start = end - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    decode_at(text, start, cp);
    if (!is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace quorvane::encoding
