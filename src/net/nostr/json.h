// The strict JSON reader for everything Nostr relays send, and the JSON string writer.
//
// Relay messages and events are written by strangers, so the reader accepts only what discovery
// needs: at most 12 enclosing containers around any value, unsigned 64-bit integers as the only
// numbers, unique object keys, well-formed UTF-8 and the standard escapes. What a caller does not
// read (members an event's author added) it steps past as JSON allows, at any depth, without
// recursion. No text costs more than a small constant per byte: a repeated key is found through a
// table (under a per-process hash key, as strangers choose the keys), and a member the caller wants
// of one kind is refused at its first byte when that shows another. Every refusal is an
// Error::Validation with a fixed "json: " text (or the caller's own, for a member of the wrong
// kind); the caller never gets a partial value. The reader has no size limit of its own: callers
// cap their texts first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

namespace quorvane::net::nostr::json {

// A value may be enclosed by at most this many arrays and objects.
inline constexpr size_t kMaxDepth = 12;

class Json;
using JsonArray = std::vector<Json>;
// Members in document order; keys are unique within one object (byte-wise, after escapes).
using JsonObject = std::vector<std::pair<std::string, Json>>;

// One JSON value. It owns everything below it.
class Json {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Json() = default;  // null
  static Json null() { return Json(); }
  static Json boolean(bool b);
  static Json number(uint64_t n);
  static Json string(std::string s);
  static Json array(JsonArray items);
  static Json object(JsonObject members);

  // Reads exactly one value surrounded by optional whitespace (space, tab, LF, CR only).
  static Result<Json> parse(std::string_view text);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  // The payload of the matching kind, or nothing / nullptr for any other kind.
  std::optional<bool> as_bool() const;
  std::optional<uint64_t> as_number() const;
  const std::string* as_string() const;
  const JsonArray* as_array() const;
  const JsonObject* as_object() const;
  // The value of the first member with exactly this key; nullptr when this is not an object or
  // no member has the key.
  const Json* get(std::string_view key) const;

  bool operator==(const Json& o) const;

 private:
  // Alternatives in the order of Kind.
  std::variant<std::monostate, bool, uint64_t, std::string, JsonArray, JsonObject> v_;
};

// A member `Parser::object_with` reads: its key, the kind of value it must hold, and the refusal
// (the whole text of a validation error) for a member whose first byte shows another kind: such a
// value is not read any further.
struct Wanted {
  std::string_view key;
  Json::Kind kind;
  const char* wrong_kind;
};

// The cursor of one parse over borrowed bytes. `Json::parse` is the entry point; the steps are
// public so that each rule can be checked on its own. On failure the position is unspecified.
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  // One value at the position. Refuses a value inside more than kMaxDepth containers before
  // looking at it.
  Result<Json> value();
  // One string literal (also used for object keys; the depth cap does not apply).
  Result<std::string> string();
  // One unsigned decimal integer: no sign, no leading zero, no fraction or exponent, at most
  // 18446744073709551615. The byte after the digits is left for the caller.
  Result<uint64_t> number();
  // The exact word ("true", "false" or "null"), returning `result`.
  Result<Json> literal(std::string_view word, Json result);
  // The four hex digits of a \u escape.
  Result<uint16_t> hex4();
  // Steps past one value of any depth without building it and without recursion, so that no
  // nesting can exhaust the stack: its strings are checked as `string` checks them, its numbers
  // by the general JSON grammar (a sign, a fraction and an exponent are allowed), and keys may
  // repeat. For members this build does not read, which anyone may write as JSON allows.
  Status skip_value();
  // One object whose members named in `wanted` are read with `value` (a wanted key that repeats is
  // refused as a duplicate; one whose first byte shows a value of another kind than it wants is
  // refused at that byte), every other member stepped past with `skip_value`. The object itself
  // counts as one container for the depth cap of what is read.
  Result<Json> object_with(std::span<const Wanted> wanted);
  // Consumes `c` when it is the byte at the position.
  bool take(char c);
  // The byte at the position; 0 at the end.
  char peek() const { return at_end() ? '\0' : input_[pos_]; }

  void skip_whitespace();
  size_t position() const { return pos_; }
  size_t depth() const { return depth_; }
  bool at_end() const { return pos_ >= input_.size(); }

 private:
  Result<Json> array();
  Result<Json> object();
  // Consumes the opening bracket; true when the container is closed at once (empty).
  Result<bool> open_container(char close);
  // After an element: consumes "," (false) or the closing bracket (true).
  Result<bool> after_element(char close, const char* expected);
  // An object member's key and its colon, and the whitespace after it.
  Result<std::string> member_key();
  Status utf8_sequence(std::string& out);
  Status unicode_escape(std::string& out);

  std::string_view input_;
  size_t pos_ = 0;
  size_t depth_ = 0;
};

// Appends `text` as a JSON string literal, quotes included. Quote, backslash, LF, CR and tab get
// their two-character escapes; with `short_bf` also U+0008 and U+000C (\b, \f); every other
// character below U+0020 becomes \u00xx in lower-case hex; everything else (slash, U+007F,
// non-ASCII) is copied unchanged.
void append_escaped(std::string_view text, bool short_bf, std::string& out);

// The JSON string literal for `text` as the local API and the discovery status write it
// (U+0008 and U+000C as \u0008 and \u000c). Cannot fail.
std::string json_string(std::string_view text);

}  // namespace quorvane::net::nostr::json
