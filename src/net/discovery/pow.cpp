/*
 * Mines and checks proof of work on discovery events, using the first "nonce" tag of shape [nonce,
 * value, target]. mine writes a placeholder nonce and serializes once. When the placeholder
 * appears exactly once, it searches over the fixed text before and after it. Otherwise it
 * re-serializes the event for every try. Either way the chosen nonce is then written into a fresh
 * copy of the event and checked against the target. check refuses an event unless its committed
 * target and its actual leading zero bits both meet the required level.
 */
#include "net/discovery/pow.h"

#include <charconv>

namespace quorvane::net::discovery::pow {

using nostr::event::Event;
using nostr::event::Tag;

namespace {

std::unexpected<Error> refuse(const char* message) {
  return fail(Error::validation(message));
}

// Only the first tag named "nonce" is ever used. Later nonce tags are left untouched.
Tag* first_nonce_tag(std::vector<Tag>& tags) {
  for (auto& t : tags)
    if (!t.empty() && t[0] == "nonce") return &t;
  return nullptr;
}

const Tag* first_nonce_tag(const std::vector<Tag>& tags) {
  for (const auto& t : tags)
    if (!t.empty() && t[0] == "nonce") return &t;
  return nullptr;
}

}  // namespace

Status set_nonce_value(std::vector<Tag>& tags, std::string_view nonce_text) {
  Tag* tag = first_nonce_tag(tags);
  if (tag == nullptr) return refuse("discovery: cannot mine an event with no nonce tag");
  // Exactly three elements are required here, although committed_pow_target accepts longer tags.
  if (tag->size() != 3) return refuse("discovery: nonce tag must be [nonce, value, target]");
  (*tag)[1] = std::string(nonce_text);
  return {};
}

Result<std::string> mine(const Event& event, uint32_t target, const SearchOptions& options) {
  // The target is bounded before any work, so an out-of-range value cannot start a search.
  if (target > MAX_POW_TARGET) return refuse("discovery: pow target is out of range");
  Event work = event;
  QV_CHECK(set_nonce_value(work.tags, NONCE_PLACEHOLDER));
  const std::string s = work.canonical();

  uint64_t nonce = 0;
  const size_t at = s.find(NONCE_PLACEHOLDER);
  // A second occurrence elsewhere, for example inside the content, would make splitting the text
  // at the first one wrong. That case takes the slower path.
  if (at != std::string::npos && s.find(NONCE_PLACEHOLDER, at + 1) == std::string::npos) {
    const std::string_view sv = s;
    nonce = QV_TRY(
        search_split(sv.substr(0, at), sv.substr(at + NONCE_PLACEHOLDER.size()), target, options));
  } else {
    // The placeholder also stands elsewhere (or nowhere) in the text: re-serialize every try.
    nonce = QV_TRY(search_single(
        [&work](std::string_view text) {
          (void)set_nonce_value(work.tags, text);
          return work.computed_id();
        },
        target, options.time_limit));
  }
  // The hook may replace the found nonce. The check on the real event below still decides whether
  // the result is returned.
  if (options.found_nonce_hook != nullptr) nonce = options.found_nonce_hook(nonce);

  const std::string text = std::to_string(nonce);
  Event real = event;
  QV_CHECK(set_nonce_value(real.tags, text));
  real.id = real.computed_id();
  // This re-derives the id from the real event with the real nonce text, so a mismatch between the
  // search's view of the text and the true serialization shows up as an Abort.
  if (real.pow_bits() < target)
    return fail(
        Error::abort("discovery: the mined nonce does not verify against the real serialization"));
  return text;
}

std::optional<uint32_t> committed_pow_target(const Event& event) {
  const Tag* tag = first_nonce_tag(event.tags);
  // A tag with fewer than three elements commits to no target.
  if (tag == nullptr || tag->size() < 3) return std::nullopt;
  const std::string& t = (*tag)[2];
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Digits only: from_chars reads no sign or space into an unsigned value.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::expected<void, Refusal> check(const Event& event) {
  const auto committed = committed_pow_target(event);
  // The event's actual bits are compared with the required minimum, not with its own committed
  // target.
  if (!committed || *committed < REQUIRED_POW_BITS || *committed > MAX_POW_TARGET ||
      event.pow_bits() < REQUIRED_POW_BITS) {
    return std::unexpected(Refusal::InsufficientPow);
  }
  return {};
}

}  // namespace quorvane::net::discovery::pow
