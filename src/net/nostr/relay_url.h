// A validated Nostr relay endpoint. The configuration keeps relay texts that passed this parser,
// and the relay client parses each text again right before it connects, so both agree on what
// a relay address is.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "error.h"

namespace quorvane::net::nostr::relay {

// Longest accepted relay URL text, in bytes.
inline constexpr size_t kMaxRelayUrlBytes = 512;

struct RelayUrl {
  std::string text;   // the URL exactly as given: its display form
  std::string host;   // as written (letters, digits, "-" and "." only; no IPv6 literals)
  std::string path;   // from the first "/" after the authority to the end, query included; "/"
  uint16_t port = 0;  // explicit, else 443 for wss:// and 80 for ws://
  bool tls = false;   // true for wss://

  // Parses "ws://host[:port][/path]" or "wss://...". Refusals, all Error::Validation, checked in
  // this order: more than 512 bytes; another scheme (exact case); an empty authority or one with
  // userinfo ("@"); a port that is not a decimal u16 (optional "+"); a host that is empty,
  // longer than 255 characters or holds anything but letters, digits, "-" and "."; port 0.
  static Result<RelayUrl> parse(std::string_view text);

  const std::string& as_str() const { return text; }
  bool operator==(const RelayUrl&) const = default;
  // True when both name the same relay however they are written: the same scheme, the same host
  // in any letter case, the same port (explicit or the scheme's own). A path does not make
  // another relay.
  bool same_relay(const RelayUrl& other) const;
};

// Writes the URL text.
std::ostream& operator<<(std::ostream& os, const RelayUrl& url);

}  // namespace quorvane::net::nostr::relay
