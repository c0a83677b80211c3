/*
 * Parses JSON text into a tree of null, booleans, unsigned 64-bit integers, UTF-8 strings, arrays
 * and objects kept in member order, and writes strings back as JSON literals. parse runs the
 * Parser from one value to the end of the text; value dispatches on the first byte to array,
 * object, string, literal and number, which share the position and a depth count raised by
 * open_container and lowered when a container closes. object_with reads only chosen members of an
 * object, checking each one's kind at its first byte and handing the rest to skip_value, which
 * checks syntax without building anything and uses a heap stack in place of recursion.
 */
#include "net/nostr/json.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "crypto/siphash.h"
#include "encoding/hex.h"
#include "encoding/utf8.h"

namespace quorvane::net::nostr::json {

namespace {

std::unexpected<Error> refuse(const char* message) {
  return fail(Error::validation(message));
}

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The keys of one object so far, to find one that repeats in time linear in their bytes: the first
// few are compared directly, more go through a table whose hash a stranger cannot aim (an object
// of thousands of members once cost a comparison with every key before each).
class DistinctKeys {
 public:
  // False when `key` is already among them.
  bool add(const std::string& key) {
    // While the set is unused, keys are searched in the short vector; the ninth distinct key moves
    // the first eight into the set, which then takes every later key, so few_ and many_ are never
    // both in use.
    if (many_.empty()) {
      if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
      if (few_.size() < kFew) {
        few_.push_back(key);
        return true;
      }
      many_.insert(few_.begin(), few_.end());
      few_.clear();
    }
    return many_.insert(key).second;
  }

 private:
  static constexpr size_t kFew = 8;
  std::vector<std::string> few_;
  std::unordered_set<std::string, crypto::ProcessKeyedHash> many_;
};

// Whether a value starting with byte `c` can be of `kind`.
bool leads(Json::Kind kind, char c) {
  // Number accepts only a digit because the reader here takes unsigned integers only; a minus sign
  // is refused as a value of the wrong kind.
  switch (kind) {
    case Json::Kind::Null:
      return c == 'n';
    case Json::Kind::Bool:
      return c == 't' || c == 'f';
    case Json::Kind::Number:
      return c >= '0' && c <= '9';
    case Json::Kind::String:
      return c == '"';
    case Json::Kind::Array:
      return c == '[';
    case Json::Kind::Object:
      return c == '{';
  }
  return false;
}

}  // namespace

Json Json::boolean(bool b) {
  Json j;
  j.v_ = b;
  return j;
}
Json Json::number(uint64_t n) {
  Json j;
  j.v_ = n;
  return j;
}
Json Json::string(std::string s) {
  Json j;
  j.v_ = std::move(s);
  return j;
}
Json Json::array(JsonArray items) {
  Json j;
  j.v_ = std::move(items);
  return j;
}
Json Json::object(JsonObject members) {
  Json j;
  j.v_ = std::move(members);
  return j;
}

std::optional<bool> Json::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}
std::optional<uint64_t> Json::as_number() const {
  if (auto* n = std::get_if<uint64_t>(&v_)) return *n;
  return std::nullopt;
}
const std::string* Json::as_string() const {
  return std::get_if<std::string>(&v_);
}
const JsonArray* Json::as_array() const {
  return std::get_if<JsonArray>(&v_);
}
const JsonObject* Json::as_object() const {
  return std::get_if<JsonObject>(&v_);
}

// Members are searched in order and the first match is returned; parse refuses repeated keys, so
// in its objects the first is the only one. A value that is not an object yields null.
const Json* Json::get(std::string_view key) const {
  const auto* members = as_object();
  if (!members) return nullptr;
  for (const auto& [k, v] : *members) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool Json::operator==(const Json& o) const {
  return v_ == o.v_;
}

// Whitespace may surround the value, but anything else after it is refused: "1 2" fails with
// trailing data.
Result<Json> Json::parse(std::string_view text) {
  Parser p(text);
  p.skip_whitespace();
  auto value = QV_TRY(p.value());
  p.skip_whitespace();
  if (!p.at_end()) return refuse("json: trailing data after the value");
  return value;
}

void Parser::skip_whitespace() {
  while (pos_ < input_.size() && is_whitespace(input_[pos_])) ++pos_;
}

// Each non-empty container raises depth_ by one while its elements are read, so an element is
// refused once the containers around it push depth_ past kMaxDepth; an empty container closes in
// open_container without reaching that test.
Result<Json> Parser::value() {
  // The cap comes first so that no kind of value escapes it; recursion is bounded by it.
  if (depth_ > kMaxDepth) return refuse("json: nesting is deeper than the cap");
  if (at_end()) return refuse("json: unexpected end of input");
  const char c = input_[pos_];
  switch (c) {
    case '[':
      return array();
    case '{':
      return object();
    case '"': {
      auto s = QV_TRY(string());
      return Json::string(std::move(s));
    }
    case 't':
      return literal("true", Json::boolean(true));
    case 'f':
      return literal("false", Json::boolean(false));
    case 'n':
      return literal("null", Json::null());
    default:
      // Only digits start a number here: a leading minus sign falls to the refusal below.
      if (c >= '0' && c <= '9') {
        auto n = QV_TRY(number());
        return Json::number(n);
      }
      return refuse("json: value has an unexpected leading character");
  }
}

// Called with pos_ on the opening bracket. Returns true for an empty container, having consumed
// the closer and undone its depth; otherwise leaves pos_ on the first element and the depth raised
// until after_element consumes the closer.
Result<bool> Parser::open_container(char close) {
  ++pos_;
  ++depth_;
  skip_whitespace();
  if (at_end()) return refuse("json: unexpected end of input");
  if (input_[pos_] != close) return false;
  ++pos_;
  --depth_;
  return true;
}

Result<bool> Parser::after_element(char close, const char* expected) {
  skip_whitespace();
  if (at_end()) return refuse("json: unexpected end of input");
  const char c = input_[pos_];
  // After a comma another element must follow, so a trailing comma is refused by whatever reads
  // it: [1,] fails as an unexpected leading character, {"a":1,} as an unexpected character where
  // the key should be.
  if (c == ',') {
    ++pos_;
    skip_whitespace();
    return false;
  }
  if (c != close) return refuse(expected);
  ++pos_;
  --depth_;
  return true;
}

Result<Json> Parser::array() {
  JsonArray items;
  bool closed = QV_TRY(open_container(']'));
  while (!closed) {
    items.push_back(QV_TRY(value()));
    closed = QV_TRY(after_element(']', "json: expected , or ] in array"));
  }
  return Json::array(std::move(items));
}

Result<Json> Parser::object() {
  JsonObject members;
  DistinctKeys keys;
  bool closed = QV_TRY(open_container('}'));
  while (!closed) {
    auto key = QV_TRY(member_key());
    auto member = QV_TRY(value());
    // The key is checked only after its value has parsed, so an error inside the value is reported
    // before a duplicate.
    if (!keys.add(key)) return refuse("json: duplicate object key");
    members.emplace_back(std::move(key), std::move(member));
    closed = QV_TRY(after_element('}', "json: expected , or } in object"));
  }
  return Json::object(std::move(members));
}

Result<std::string> Parser::member_key() {
  auto key = QV_TRY(string());
  skip_whitespace();
  if (at_end()) return refuse("json: unexpected end of input");
  if (!take(':')) return refuse("json: unexpected character");
  skip_whitespace();
  return key;
}

Result<std::string> Parser::string() {
  if (at_end()) return refuse("json: unexpected end of input");
  if (input_[pos_] != '"') return refuse("json: unexpected character");
  ++pos_;
  std::string out;
  for (;;) {
    if (at_end()) return refuse("json: unexpected end of input");
    const auto b = static_cast<uint8_t>(input_[pos_]);
    if (b == '"') {
      ++pos_;
      return out;
    }
    if (b == '\\') {
      ++pos_;
      if (at_end()) return refuse("json: unexpected end of input");
      const char e = input_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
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
        case 'u':
          QV_CHECK(unicode_escape(out));
          break;
        default:
          return refuse("json: unknown string escape");
      }
      continue;
    }
    // Bytes below 0x20 must be escaped; 0x7F and every byte above are read as UTF-8 and copied
    // unchanged once valid.
    if (b < 0x20) return refuse("json: raw control character in string");
    QV_CHECK(utf8_sequence(out));
  }
}

Status Parser::utf8_sequence(std::string& out) {
  const auto b0 = static_cast<uint8_t>(input_[pos_]);
  size_t len;
  // Lead bytes 0x80–0xC1 are refused: 0x80–0xBF only continue a sequence, and 0xC0–0xC1 could only
  // start an overlong two-byte form; 0xF5 and above would go past U+10FFFF.
  if (b0 < 0x80) {
    len = 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
  } else {
    return refuse("json: invalid UTF-8 lead byte");
  }
  if (input_.size() - pos_ < len) return refuse("json: truncated UTF-8 sequence");
  if (len > 1) {
    // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and code points
    // above U+10FFFF (F4); the rest are plain continuation bytes.
    const auto b1 = static_cast<uint8_t>(input_[pos_ + 1]);
    uint8_t lo = 0x80, hi = 0xBF;
    // E0 A0 80, the first three-byte code point U+0800, passes, while E0 9F BF, an overlong form,
    // fails on its second byte.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    bool ok = b1 >= lo && b1 <= hi;
    for (size_t i = 2; i < len; ++i) {
      const auto bi = static_cast<uint8_t>(input_[pos_ + i]);
      ok = ok && bi >= 0x80 && bi <= 0xBF;
    }
    if (!ok) return refuse("json: invalid UTF-8 in string");
  }
  // A valid sequence is copied byte for byte, so the string keeps the text's exact encoding.
  out.append(input_.substr(pos_, len));
  pos_ += len;
  return {};
}

Status Parser::unicode_escape(std::string& out) {
  const uint16_t v = QV_TRY(hex4());
  if (v >= 0xD800 && v <= 0xDBFF) {
    if (at_end()) return refuse("json: unexpected end of input");
    if (input_[pos_] != '\\') return refuse("json: lone high surrogate");
    ++pos_;
    if (at_end()) return refuse("json: unexpected end of input");
    if (input_[pos_] != 'u') return refuse("json: lone high surrogate");
    ++pos_;
    const uint16_t w = QV_TRY(hex4());
    if (w < 0xDC00 || w > 0xDFFF) return refuse("json: bad low surrogate");
    encoding::append_utf8(0x10000 + (uint32_t{v} - 0xD800) * 0x400 + (uint32_t{w} - 0xDC00), out);
    return {};
  }
  // A low surrogate with no high one before it is refused, so every result is a scalar value that
  // encodes as valid UTF-8.
  if (v >= 0xDC00 && v <= 0xDFFF) return refuse("json: lone low surrogate");
  encoding::append_utf8(v, out);
  return {};
}

Result<uint16_t> Parser::hex4() {
  if (input_.size() - pos_ < 4) return refuse("json: truncated \\u escape");
  uint16_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int d = encoding::hex_digit_value(input_[pos_ + i]);
    if (d < 0) return refuse("json: bad \\u escape");
    v = static_cast<uint16_t>((v << 4) | d);
  }
  // pos_ moves only after all four characters are digits, so a refusal leaves it on the escape's
  // first digit.
  pos_ += 4;
  return v;
}

Result<uint64_t> Parser::number() {
  const size_t start = pos_;
  while (pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9') ++pos_;
  const std::string_view run = input_.substr(start, pos_ - start);
  // A single 0 is allowed but 007 is refused; a fraction or exponent after the digits is refused
  // rather than cut off.
  if (run.size() > 1 && run[0] == '0') return refuse("json: number has a leading zero");
  if (!at_end() && (input_[pos_] == '.' || input_[pos_] == 'e' || input_[pos_] == 'E')) {
    return refuse("json: only unsigned integers are accepted here");
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (const char c : run) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests n*10+d ≤ max without overflowing: for 18446744073709551616, n = 1844674407370955161
    // and d = 6 exceed (max−6)/10 = 1844674407370955160, while a last digit 5 gives exactly the
    // maximum.
    if (n > (kMax - d) / 10) return refuse("json: number is out of range");
    n = n * 10 + d;
  }
  return n;
}

bool Parser::take(char c) {
  if (at_end() || input_[pos_] != c) return false;
  ++pos_;
  return true;
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Status Parser::skip_value() {
  // The containers open around the position, innermost last: the stack grows on the heap with
  // the text, never the call stack.
  std::vector<char> open;
  // After `[` or `,` in an array a value follows; after `{` or `,` in an object a key, its colon
  // and then a value.
  for (;;) {
    // A value starts at the position.
    if (at_end()) return refuse("json: unexpected end of input");
    const char c = input_[pos_];
    if (c == '[' || c == '{') {
      ++pos_;
      skip_whitespace();
      if (at_end()) return refuse("json: unexpected end of input");
      if (take(c == '[' ? ']' : '}')) {
        // An empty container is a whole value.
      } else {
        // A non-empty container is pushed and, for an object, its first key and colon are read, so
        // the next pass of the loop starts on the first value.
        open.push_back(c);
        if (c == '{') QV_CHECK(member_key());
        continue;
      }
    } else if (c == '"') {
      QV_CHECK(string());
    } else if (c == 't') {
      QV_CHECK(literal("true", Json::boolean(true)));
    } else if (c == 'f') {
      QV_CHECK(literal("false", Json::boolean(false)));
    } else if (c == 'n') {
      QV_CHECK(literal("null", Json::null()));
    } else if (c == '-' || is_digit(c)) {
      // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
      take('-');
      // Numbers skipped here follow the full JSON grammar, negative, fractional and exponent forms
      // included, which value() would refuse; a leading 0 ends the integer part, so in 012 the 12
      // is left for whatever reads next to refuse.
      if (at_end() || !is_digit(input_[pos_])) return refuse("json: malformed number");
      if (!take('0')) {
        while (!at_end() && is_digit(input_[pos_])) ++pos_;
      }
      if (take('.')) {
        if (at_end() || !is_digit(input_[pos_])) return refuse("json: malformed number");
        while (!at_end() && is_digit(input_[pos_])) ++pos_;
      }
      if (take('e') || take('E')) {
        if (!take('+')) take('-');
        if (at_end() || !is_digit(input_[pos_])) return refuse("json: malformed number");
        while (!at_end() && is_digit(input_[pos_])) ++pos_;
      }
    } else {
      return refuse("json: value has an unexpected leading character");
    }
    // A value ended: close what it ends, or go on to the next element.
    for (;;) {
      if (open.empty()) return {};
      skip_whitespace();
      if (at_end()) return refuse("json: unexpected end of input");
      const bool in_array = open.back() == '[';
      if (take(',')) {
        skip_whitespace();
        // After a comma in an object the next key and colon are read here, so the outer loop
        // always starts on a value.
        if (!in_array) QV_CHECK(member_key());
        break;
      }
      if (take(in_array ? ']' : '}')) {
        // Closing a container ends a value too, so the loop repeats: in [[1]] the second ] is
        // matched on the next pass, and once nothing is open the whole value is done.
        open.pop_back();
        continue;
      }
      return refuse(in_array ? "json: expected , or ] in array"
                             : "json: expected , or } in object");
    }
  }
}

Result<Json> Parser::object_with(std::span<const Wanted> wanted) {
  if (at_end()) return refuse("json: unexpected end of input");
  if (input_[pos_] != '{') return refuse("json: unexpected character");
  JsonObject members;
  bool closed = QV_TRY(open_container('}'));
  while (!closed) {
    auto key = QV_TRY(member_key());
    const auto want = std::find_if(wanted.begin(), wanted.end(),
                                   [&key](const Wanted& w) { return w.key == key; });
    if (want != wanted.end()) {
      // A value of another kind is refused at its first byte, however long it goes on.
      if (at_end()) return refuse("json: unexpected end of input");
      // member_key has already skipped whitespace, so peek is the value's first byte: for a wanted
      // String, a [ is refused at once, before a long array is read.
      if (!leads(want->kind, peek())) return refuse(want->wrong_kind);
      auto member = QV_TRY(value());
      // Only wanted members are kept, so this linear search for a repeat runs over at most as many
      // members as the wanted list has entries.
      for (const auto& [k, v] : members) {
        if (k == key) return refuse("json: duplicate object key");
      }
      members.emplace_back(std::move(key), std::move(member));
    } else {
      // Unwanted members are checked for syntax and dropped.
      QV_CHECK(skip_value());
    }
    closed = QV_TRY(after_element('}', "json: expected , or } in object"));
  }
  return Json::object(std::move(members));
}

Result<Json> Parser::literal(std::string_view word, Json result) {
  // substr stops at the end of the text, so a cut-off word such as tru is refused as a bad literal
  // and nothing past the end is read.
  if (input_.substr(pos_, word.size()) != word) return refuse("json: bad literal");
  pos_ += word.size();
  return result;
}

void append_escaped(std::string_view text, bool short_bf, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        if (short_bf) {
          out += "\\b";
          continue;
        }
        break;
      case '\f':
        if (short_bf) {
          out += "\\f";
          continue;
        }
        break;
      default:
        break;
    }
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20) {
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_escaped(text, /*short_bf=*/false, out);
  return out;
}

}  // namespace quorvane::net::nostr::json
