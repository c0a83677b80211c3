/*
 * Reads, writes, signs and checks Nostr events. Reading runs JSON text through the size cap and
 * the strict parser into read_event, which takes the seven fields one by one and the tags with or
 * without the wallet's caps. Writing builds the canonical array whose SHA-256 is the id and the
 * object sent to relays, both with the same tag and string escaping. Signing computes the id from
 * the fields, and verification recomputes it and compares it with the stored one. The pubkey as
 * written goes from reading into both serializations, so an event read with an upper-case key is
 * hashed and sent as it was written.
 */
#include "net/nostr/event.h"

#include <secp256k1_schnorrsig.h>

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/secp.h"
#include "crypto/secret.h"
#include "encoding/hex.h"
#include "platform/random.h"

namespace quorvane::net::nostr::event {

namespace {

// Wraps a fixed message as a validation error, in the unexpected form that Result-returning
// functions can return directly.
std::unexpected<Error> refuse(const char* message) {
  return fail(Error::validation(message));
}

// Writes tags as a JSON array of arrays with no spaces: the tags {e,x} and {p} become
// [["e","x"],["p"]], and no tags become []. Texts go through json_escape, so backspace and form
// feed stay short as in event text.
void append_tags(const std::vector<Tag>& tags, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    for (size_t k = 0; k < tags[i].size(); ++k) {
      if (k) out.push_back(',');
      json_escape(tags[i][k], out);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

Result<const std::string*> required_string(const json::Json& obj, std::string_view key,
                                           const char* not_a_string) {
  const json::Json* v = obj.get(key);
  // A missing field and a field of the wrong kind get different messages, and the missing-field
  // text is the same for every field.
  if (!v) return refuse("nostr: event is missing a required field");
  const std::string* s = v->as_string();
  if (!s) return refuse(not_a_string);
  return s;
}

Result<uint64_t> required_number(const json::Json& obj, std::string_view key,
                                 const char* not_a_number) {
  const json::Json* v = obj.get(key);
  if (!v) return refuse("nostr: event is missing a required field");
  auto n = v->as_number();
  if (!n) return refuse(not_a_number);
  return *n;
}

// `capped`: the wallet's own caps on tags apply (an event it makes or accepts); otherwise only
// their shape is checked (an event a relay serves).
Result<std::vector<Tag>> read_tags(const json::Json& obj, bool capped) {
  const json::Json* v = obj.get("tags");
  if (!v) return refuse("nostr: event is missing a required field");
  const json::JsonArray* list = v->as_array();
  if (!list) return refuse("nostr: tags is not an array");
  // Each cap is tested as soon as its count or length is known, before later tags are read, so the
  // first offending tag decides the message as in check_tag_caps.
  if (capped && list->size() > kMaxTags) return refuse("nostr: event has too many tags");
  std::vector<Tag> tags;
  tags.reserve(list->size());
  for (const json::Json& t : *list) {
    const json::JsonArray* elements = t.as_array();
    if (!elements) return refuse("nostr: a tag is not an array");
    if (capped && elements->size() > kMaxTagElements) {
      return refuse("nostr: a tag has too many elements");
    }
    Tag tag;
    tag.reserve(elements->size());
    for (const json::Json& e : *elements) {
      const std::string* s = e.as_string();
      if (!s) return refuse("nostr: a tag element is not a string");
      if (capped && s->size() > kMaxTagElementBytes) {
        return refuse("nostr: a tag element is over the length cap");
      }
      tag.push_back(*s);
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

Result<Event> read_event(const json::Json& value, bool capped) {
  if (!value.as_object()) return refuse("nostr: event is not a JSON object");
  Event ev;
  // Fields are read in the order id, pubkey, sig, created_at, kind, content, tags, so for an event
  // wrong in several ways the first of these decides the message.
  const std::string* id = QV_TRY(required_string(value, "id", "nostr: event id is not a string"));
  ev.id = QV_TRY(unhex<32>(*id));
  const std::string* pubkey =
      QV_TRY(required_string(value, "pubkey", "nostr: event pubkey is not a string"));
  ev.pubkey = QV_TRY(unhex<32>(*pubkey));
  // Only a key written with some upper-case digit is kept as text: "AB…" parses to the same bytes
  // as "ab…" but differs from hex(), while an all-lower key leaves the field empty.
  if (*pubkey != hex(ev.pubkey)) ev.pubkey_as_written = *pubkey;
  const std::string* sig =
      QV_TRY(required_string(value, "sig", "nostr: event sig is not a string"));
  ev.sig = QV_TRY(unhex<64>(*sig));
  ev.created_at = QV_TRY(required_number(value, "created_at", "nostr: created_at is not a number"));
  const uint64_t kind = QV_TRY(required_number(value, "kind", "nostr: kind is not a number"));
  // The number reader yields any uint64, so a kind of 65536 or more is refused here rather than
  // cut to 16 bits by the cast.
  if (kind > 0xFFFF) return refuse("nostr: kind is out of range");
  ev.kind = static_cast<uint16_t>(kind);
  ev.content = *QV_TRY(required_string(value, "content", "nostr: content is not a string"));
  ev.tags = QV_TRY(read_tags(value, capped));
  return ev;
}

// The pubkey's hex as the event wrote it, when that spells `ev.pubkey`; else in lower case.
std::string pubkey_text(const Event& ev) {
  std::string lower = hex(ev.pubkey);
  // A written text of another length, or one that differs from the key's hex at any place after
  // folding A–F to a–f, is ignored and the lower-case hex is used instead.
  if (ev.pubkey_as_written.size() != lower.size()) return lower;
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c = ev.pubkey_as_written[i];
    const char folded = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    if (folded != lower[i]) return lower;
  }
  return ev.pubkey_as_written;
}

}  // namespace

std::string hex(std::span<const uint8_t> bytes) {
  return encoding::to_hex(bytes);
}

Status unhex_into(std::string_view text, std::span<uint8_t> out) {
  // The length is a count of characters, taken before any character is looked at: every byte
  // that does not continue a UTF-8 sequence starts one.
  const auto chars = static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
  // For 32 bytes 64 characters are needed: 63 hex digits plus one two-byte UTF-8 character count
  // 64 characters in 65 bytes, so that text passes this test and is refused by the next as
  // non-hex.
  if (chars != out.size() * 2) return refuse("nostr: hex field has the wrong length");
  // The right number of characters in more bytes: one of them is no hex digit.
  if (text.size() != out.size() * 2) return refuse("nostr: hex field has a non-hex character");
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = encoding::hex_digit_value(text[2 * i]);
    const int lo = encoding::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return refuse("nostr: hex field has a non-hex character");
    // The first digit of each pair is the high half: "a5" gives 0xA5. On a refusal `out` may
    // already hold the bytes decoded before it.
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return {};
}

void json_escape(std::string_view text, std::string& out) {
  json::append_escaped(text, /*short_bf=*/true, out);
}

Status check_tag_caps(const std::vector<Tag>& tags) {
  if (tags.size() > kMaxTags) return refuse("nostr: event has too many tags");
  for (const Tag& tag : tags) {
    if (tag.size() > kMaxTagElements) return refuse("nostr: a tag has too many elements");
    for (const std::string& text : tag) {
      if (text.size() > kMaxTagElementBytes) {
        return refuse("nostr: a tag element is over the length cap");
      }
    }
  }
  return {};
}

std::string Event::canonical() const {
  std::string out;
  out.reserve(content.size() + 160);
  out += "[0,\"";
  out += pubkey_text(*this);
  out += "\",";
  // created_at and kind are written in plain decimal: a kind-1 event at time 5 with no tags and
  // content hi gives [0,"<key>",5,1,[],"hi"].
  out += std::to_string(created_at);
  out.push_back(',');
  out += std::to_string(kind);
  out.push_back(',');
  append_tags(tags, out);
  out.push_back(',');
  json_escape(content, out);
  out.push_back(']');
  return out;
}

std::string Event::to_json() const {
  std::string out;
  out.reserve(content.size() + 320);
  out += "{\"id\":\"";
  // id and sig are always lower-case hex here, whatever case the event text used; only the pubkey
  // keeps its written form.
  out += hex(id);
  out += "\",\"pubkey\":\"";
  out += pubkey_text(*this);
  out += "\",\"created_at\":";
  out += std::to_string(created_at);
  out += ",\"kind\":";
  out += std::to_string(kind);
  out += ",\"tags\":";
  append_tags(tags, out);
  out += ",\"content\":";
  json_escape(content, out);
  out += ",\"sig\":\"";
  out += hex(sig);
  out += "\"}";
  return out;
}

std::array<uint8_t, 32> Event::computed_id() const {
  return crypto::sha256(canonical());
}

Result<Event> Event::sign(const secp256k1_keypair& keypair, uint16_t kind, uint64_t created_at,
                          std::vector<Tag> tags, std::string content) {
  // Caps are checked first, so an over-cap tag list is refused before any key work is done or
  // randomness drawn.
  QV_CHECK(check_tag_caps(tags));
  const secp256k1_context* ctx = crypto::secp_context();
  Event ev;
  secp256k1_xonly_pubkey xonly;
  // The x-only key is taken from the keypair itself, so the event's pubkey is the signing key's;
  // the same xonly value is reused below to verify.
  if (!secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair) ||
      !secp256k1_xonly_pubkey_serialize(ctx, ev.pubkey.data(), &xonly)) {
    return refuse("nostr: event pubkey is not a valid x-only point");
  }
  ev.created_at = created_at;
  ev.kind = kind;
  ev.tags = std::move(tags);
  ev.content = std::move(content);
  // The id is computed only after every hashed field is set; pubkey_as_written stays empty, so the
  // canonical form uses lower-case hex.
  ev.id = ev.computed_id();
  crypto::SecretArray<32> aux;
  // A failed draw returns the random source's error, not a validation error.
  QV_CHECK(platform::fill_random(aux.span()));
  // Verifying the fresh signature against the same id and key means a signing result that does not
  // verify is refused rather than returned.
  if (!secp256k1_schnorrsig_sign32(ctx, ev.sig.data(), ev.id.data(), &keypair, aux.data()) ||
      !secp256k1_schnorrsig_verify(ctx, ev.sig.data(), ev.id.data(), ev.id.size(), &xonly)) {
    return refuse("nostr: event signature does not verify");
  }
  return ev;
}

Status Event::verify() const {
  QV_CHECK(check_tag_caps(tags));
  return verify_proof();
}

Status Event::verify_proof() const {
  // The id test comes before any curve work, so a changed field is refused by its hash alone.
  if (computed_id() != id) return refuse("nostr: event id does not match its serialization");
  const secp256k1_context* ctx = crypto::secp_context();
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_xonly_pubkey_parse(ctx, &xonly, pubkey.data())) {
    return refuse("nostr: event pubkey is not a valid x-only point");
  }
  if (!secp256k1_schnorrsig_verify(ctx, sig.data(), id.data(), id.size(), &xonly)) {
    return refuse("nostr: event signature does not verify");
  }
  return {};
}

Result<Event> Event::from_json(std::string_view text) {
  // The cap is in bytes and is tested before parsing, so an oversized text costs no parse work.
  if (text.size() > kMaxEventJsonBytes) return refuse("nostr: event exceeds the size cap");
  auto value = QV_TRY(json::Json::parse(text));
  return from_value(value);
}

Result<Event> Event::from_value(const json::Json& value) {
  return read_event(value, /*capped=*/true);
}

Result<Event> Event::from_served(const json::Json& value) {
  return read_event(value, /*capped=*/false);
}

size_t Event::tag_count(std::string_view name) const {
  size_t n = 0;
  for (const Tag& t : tags) {
    if (!t.empty() && t[0] == name) ++n;
  }
  return n;
}

std::optional<std::string_view> Event::tag_value(std::string_view name) const {
  for (const Tag& t : tags) {
    if (!t.empty() && t[0] == name) {
      if (t.size() < 2) return std::nullopt;
      return std::string_view(t[1]);
    }
  }
  return std::nullopt;
}

unsigned Event::pow_bits() const {
  unsigned bits = 0;
  // Whole zero bytes add 8 each; the first nonzero byte adds its leading zero bits and ends the
  // count. An id starting 00 00 1F gives 8+8+3 = 19; an all-zero id gives 256.
  for (const uint8_t b : id) {
    if (b == 0) {
      bits += 8;
      continue;
    }
    // The loop ends because b is nonzero, so some mask bit is set before the mask runs out.
    for (uint8_t mask = 0x80; (b & mask) == 0; mask >>= 1) ++bits;
    break;
  }
  return bits;
}

}  // namespace quorvane::net::nostr::event
