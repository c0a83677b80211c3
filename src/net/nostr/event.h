// Nostr events (NIP-01): the id is the SHA-256 of a fixed JSON serialization of the contents, the
// signature a BIP-340 signature over the id by the event's x-only key. Also the wallet's caps on
// what an event may carry and the hex routines the Nostr code shares.
//
// Every failure is Error::Validation with a fixed "nostr: " text, except a failed draw of
// signing randomness (Error::Abort from the random source).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <secp256k1_extrakeys.h>

#include "error.h"
#include "net/nostr/json.h"

namespace quorvane::net::nostr::event {

inline constexpr size_t kMaxTags = 32;
inline constexpr size_t kMaxTagElements = 8;
inline constexpr size_t kMaxTagElementBytes = 1024;
// Longest event text `from_json` reads.
inline constexpr size_t kMaxEventJsonBytes = 16384;

// A tag is a list of texts; its first text is its name.
using Tag = std::vector<std::string>;

struct Event {
  std::array<uint8_t, 32> id{};
  std::array<uint8_t, 32> pubkey{};  // x-only key of the signer
  uint64_t created_at = 0;           // Unix seconds, as the signer claims
  uint16_t kind = 0;
  std::vector<Tag> tags;
  std::string content;
  std::array<uint8_t, 64> sig{};
  // The pubkey's hex digits as the event's text wrote them, when that was not all lower case;
  // empty otherwise. Relays hash an event's fields as written, so the id of one whose key was
  // written in upper case is the hash of that text: it is serialized so again, and no other way.
  std::string pubkey_as_written{};

  // Signs a new event with `keypair`: the tag caps are checked, the id computed and signed with
  // 32 bytes of fresh auxiliary randomness. The signature is verified before it is returned.
  static Result<Event> sign(const secp256k1_keypair& keypair, uint16_t kind, uint64_t created_at,
                            std::vector<Tag> tags, std::string content);

  // Checks, in this order: the tag caps; the id against the serialization ("nostr: event id does
  // not match its serialization"); the pubkey as an x-only point ("nostr: event pubkey is not a
  // valid x-only point"); the signature ("nostr: event signature does not verify").
  Status verify() const;
  // The same without the tag caps: whether the event is what it says, its id the hash of its
  // fields as written and its signature made by its key over that id. An event a relay serves
  // past our caps proves itself (or not) like any other.
  Status verify_proof() const;

  // SHA-256 of `canonical()`; `id` and `sig` do not enter it.
  std::array<uint8_t, 32> computed_id() const;
  // [0,"<pubkey>",created_at,kind,[[tags...]...],"<content>"] with no whitespace, the pubkey as
  // the event wrote it (pubkey_as_written, when it spells `pubkey`), else in lower case.
  std::string canonical() const;
  // {"id":..,"pubkey":..,"created_at":..,"kind":..,"tags":..,"content":..,"sig":..}, in this
  // order with no whitespace: the object sent to relays.
  std::string to_json() const;

  // Reads an event text of at most kMaxEventJsonBytes ("nostr: event exceeds the size cap"
  // before anything is read), then the strict JSON reader (its errors unchanged), then
  // `from_value`.
  static Result<Event> from_json(std::string_view text);
  // Reads the seven fields of an event object (other members are ignored) and enforces the tag
  // caps. Does not check id or signature: call `verify` for that.
  static Result<Event> from_value(const json::Json& value);
  // The same for an event a relay serves: any number of tags, of any number of texts of any
  // length (the size of the relay's message bounds them). What reads it judges it; the relay
  // pool proves it with `verify_proof`.
  static Result<Event> from_served(const json::Json& value);
  // The members `from_served` reads, each with the kind it must hold and the refusal for one of
  // another kind (a relay message reader skips the other members unread, and refuses a member of
  // the wrong kind at its first byte).
  static constexpr std::array<json::Wanted, 7> kMembers = {{
      {"id", json::Json::Kind::String, "nostr: event id is not a string"},
      {"pubkey", json::Json::Kind::String, "nostr: event pubkey is not a string"},
      {"sig", json::Json::Kind::String, "nostr: event sig is not a string"},
      {"created_at", json::Json::Kind::Number, "nostr: created_at is not a number"},
      {"kind", json::Json::Kind::Number, "nostr: kind is not a number"},
      {"content", json::Json::Kind::String, "nostr: content is not a string"},
      {"tags", json::Json::Kind::Array, "nostr: tags is not an array"},
  }};

  // Number of tags whose first text is `name` (empty tags never match).
  size_t tag_count(std::string_view name) const;
  // The second text of the FIRST tag named `name`; nothing when there is no such tag or it has
  // only its name. Later tags of the same name are not consulted.
  std::optional<std::string_view> tag_value(std::string_view name) const;
  // Leading zero bits of `id` (NIP-13 difficulty), 0..=256.
  unsigned pow_bits() const;

  bool operator==(const Event&) const = default;
};

// Checks the tag caps; the first offending tag decides the message.
Status check_tag_caps(const std::vector<Tag>& tags);

// Two lower-case hex digits per byte.
std::string hex(std::span<const uint8_t> bytes);

// Exactly N bytes from 2N hex digits of either case. The length, in characters, is tested before
// any character is read: "nostr: hex field has the wrong length", then "nostr: hex field has a
// non-hex character".
Status unhex_into(std::string_view text, std::span<uint8_t> out);
template <size_t N>
Result<std::array<uint8_t, N>> unhex(std::string_view text) {
  std::array<uint8_t, N> out{};
  QV_CHECK(unhex_into(text, out));
  return out;
}

// Appends `text` as a JSON string literal as events write it: like `json::json_string`, except
// that U+0008 and U+000C are written \b and \f.
void json_escape(std::string_view text, std::string& out);

}  // namespace quorvane::net::nostr::event
