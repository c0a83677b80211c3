/*
 * Builds, seals, signs, checks and opens kind-4444 discovery wraps. On sending, the payload is
 * sealed under a NIP-44 conversation key. A proof-of-work nonce is then either mined over a draft
 * event or taken as given, and the sealed content goes to sign_wrap, which consumes the use-once
 * key and signs an event with the three fixed tags. On receiving, the kind and tag shape are
 * checked first, then the created_at bound. unwrap derives the same conversation key from our
 * secret and the sender's pubkey to decrypt.
 */
#include "net/nostr/wrap.h"

#include "net/discovery/pow.h"
#include "net/nostr/nip44.h"
#include "platform/random.h"
#include "saturating.h"

namespace quorvane::net::nostr::wrap {

using event::Event;
using event::Tag;

namespace {

// Turns a static message into a validation failure, so each check below fits on one line.
std::unexpected<Error> refuse(const char* message) {
  return fail(Error::validation(message));
}

// True only for min_len to max_len ASCII digits; an empty string fails whenever min_len is at
// least 1.
bool all_digits(std::string_view s, size_t min_len, size_t max_len) {
  if (s.size() < min_len || s.size() > max_len) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Exactly 64 hex digits, in either letter case.
bool is_hex_key(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Returns the first tag with the given name. Callers use it only after the count check has shown
// exactly one exists.
const Tag& only_tag(const Event& ev, std::string_view name) {
  for (const auto& t : ev.tags)
    if (!t.empty() && t[0] == name) return t;
  return ev.tags.front();  // unreachable after the count check
}

}  // namespace

// 7201 leaves a remainder of 1 and becomes 7201 + 3599 = 10800, while 7200 stays as it is. sat_add
// keeps a value near the top of uint64 from wrapping to a small expiry.
uint64_t round_expiry(uint64_t expiry) {
  const uint64_t rem = expiry % EXPIRY_ROUNDING;
  if (rem == 0) return expiry;
  return sat_add(expiry, EXPIRY_ROUNDING - rem);
}

std::vector<Tag> wrap_tags(std::span<const uint8_t, 32> recipient, uint64_t expiry,
                           std::string_view nonce_text, uint32_t target) {
  return {
      Tag{"p", event::hex(recipient)},
      Tag{"expiration", std::to_string(round_expiry(expiry))},
      Tag{"nonce", std::string(nonce_text), std::to_string(target)},
  };
}

Result<std::string> seal_content(const key::EphemeralNostrKey& key,
                                 std::span<const uint8_t, 32> recipient,
                                 std::span<const uint8_t> payload) {
  // A derive failure returns before sign_wrap runs, so the key is not yet consumed.
  const auto conversation = QV_TRY(nip44::ConversationKey::derive(key.secret(), recipient));
  std::array<uint8_t, 32> nonce{};
  // A fresh nonce for each seal makes two seals of the same payload differ.
  QV_CHECK(platform::fill_random(nonce));
  return nip44::encrypt_with_nonce(conversation, payload, nonce);
}

Result<Event> mine_and_wrap(key::EphemeralNostrKey& key, std::span<const uint8_t, 32> recipient,
                            std::span<const uint8_t> payload, uint64_t created_at, uint64_t expiry,
                            const discovery::pow::SearchOptions& options) {
  namespace pow = discovery::pow;
  std::string content = QV_TRY(seal_content(key, recipient, payload));
  // The draft carries the same pubkey, time, kind, tags and content the signed event will have.
  // Its nonce is a placeholder that the search replaces, so the work is measured over what is then
  // signed.
  Event draft;
  draft.pubkey = key.xonly_bytes();
  draft.created_at = created_at;
  draft.kind = KIND;
  draft.tags = wrap_tags(recipient, expiry, pow::NONCE_PLACEHOLDER, pow::REQUIRED_POW_BITS);
  // Copied rather than moved, because the same content is moved into sign_wrap after mining.
  draft.content = content;
  const std::string nonce = QV_TRY(pow::mine(draft, pow::REQUIRED_POW_BITS, options));
  return sign_wrap(key, recipient, std::move(content), created_at, expiry, nonce,
                   pow::REQUIRED_POW_BITS);
}

Result<Event> wrap(key::EphemeralNostrKey& key, std::span<const uint8_t, 32> recipient,
                   std::span<const uint8_t> payload, uint64_t created_at, uint64_t expiry,
                   std::string_view nonce_text, uint32_t target) {
  std::string content = QV_TRY(seal_content(key, recipient, payload));
  return sign_wrap(key, recipient, std::move(content), created_at, expiry, nonce_text, target);
}

Result<Event> sign_wrap(key::EphemeralNostrKey& key, std::span<const uint8_t, 32> recipient,
                        std::string content, uint64_t created_at, uint64_t expiry,
                        std::string_view nonce_text, uint32_t target) {
  // The key is marked before signing, so a failed signature still leaves it consumed and unusable
  // for a retry.
  if (key.consumed()) return fail(Error::ordering(std::string(kKeyReused)));
  key.mark_consumed();
  return Event::sign(key.keypair(), KIND, created_at,
                     wrap_tags(recipient, expiry, nonce_text, target), std::move(content));
}

Status validate_wrap_tags(const Event& ev) {
  if (ev.kind != KIND) return refuse("discovery: wrap event is not kind 4444");
  // Counting first guarantees that each only_tag lookup below finds its tag.
  if (ev.tags.size() != 3 || ev.tag_count("p") != 1 || ev.tag_count("expiration") != 1 ||
      ev.tag_count("nonce") != 1) {
    return refuse(
        "discovery: wrap event must carry exactly one p, one expiration, and one nonce tag");
  }
  const Tag& p = only_tag(ev, "p");
  if (p.size() < 2) return refuse("discovery: wrap has no p value");
  if (!is_hex_key(p[1])) return refuse("discovery: wrap p tag is not a 32-byte hex key");
  const Tag& exp = only_tag(ev, "expiration");
  if (exp.size() < 2) return refuse("discovery: wrap has no expiration value");
  if (!all_digits(exp[1], 1, 20))
    return refuse("discovery: wrap expiration tag is not a unix timestamp");
  const Tag& nonce = only_tag(ev, "nonce");
  // The nonce tag needs exactly three entries. The target must be a 1 to 3 digit decimal, and its
  // value is not compared with the required bits here.
  if (nonce.size() != 3) return refuse("discovery: wrap nonce tag must be [nonce, value, target]");
  if (!all_digits(nonce[1], 1, 20) || !all_digits(nonce[2], 1, 3))
    return refuse("discovery: wrap nonce tag values must be short decimals");
  return {};
}

Status validate_wrap_shape(const Event& ev, uint64_t now) {
  QV_CHECK(validate_wrap_tags(ev));
  // sat_add keeps a "now" near the top of uint64 from wrapping around. With now 1000, created_at
  // may be at most 1600.
  if (ev.created_at > sat_add(now, MAX_FUTURE_SECONDS))
    return refuse("discovery: wrap created_at is too far in the future");
  return {};
}

Result<std::vector<uint8_t>> unwrap(const key::EphemeralNostrKey& our_key, const Event& ev) {
  // Our secret with the sender's ephemeral pubkey gives the same conversation key the sender
  // derived from its own secret and our pubkey.
  const auto conversation = QV_TRY(nip44::ConversationKey::derive(our_key.secret(), ev.pubkey));
  return nip44::decrypt(conversation, ev.content);
}

}  // namespace quorvane::net::nostr::wrap
