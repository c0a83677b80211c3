#include "net/nostr/relay_url.h"

#include <optional>

#include "encoding/ascii.h"
#include "encoding/decimal.h"

namespace quorvane::net::nostr::relay {

namespace {

// Accepts ASCII letters in either case, digits, "-" and "."; a ":", "[" or "%" anywhere in the
// host fails it.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  if (text.size() > kMaxRelayUrlBytes)
    return fail(Error::validation("relay: url exceeds the length cap"));

  RelayUrl url;
  std::string_view rest;
  if (text.starts_with("wss://")) {
    url.tls = true;
    rest = text.substr(6);
  } else if (text.starts_with("ws://")) {
    url.tls = false;
    rest = text.substr(5);
  } else {
    return fail(Error::validation("relay: url must start with ws:// or wss://"));
  }

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));

  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return fail(Error::validation("relay: url authority is empty or carries userinfo"));
  }

  std::string_view host = authority;
  // The last ":" splits off the port, so "h:8080" gives host "h" and port 8080. Any earlier ":"
  // stays in the host and fails the character check below.
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto port = encoding::parse_decimal<uint16_t>(authority.substr(colon + 1));
    if (!port) return fail(Error::validation("relay: url port is invalid"));
    url.port = *port;
  } else {
    url.port = url.tls ? 443 : 80;
  }

  bool host_ok = !host.empty() && host.size() <= 255;
  for (char c : host) host_ok = host_ok && host_char(c);
  if (!host_ok) return fail(Error::validation("relay: url host has an invalid character"));
  // Port 0 passes the decimal parse, so it is refused here, after the host has been checked.
  if (url.port == 0) return fail(Error::validation("relay: url port is invalid"));

  url.host = std::string(host);
  url.text = std::string(text);
  return url;
}

bool RelayUrl::same_relay(const RelayUrl& other) const {
  // The path and the stored text are not compared. Hosts of unequal length cannot match, so the
  // loop below only runs on equal sizes.
  if (tls != other.tls || port != other.port || host.size() != other.host.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    if (encoding::ascii_lower(host[i]) != encoding::ascii_lower(other.host[i])) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const RelayUrl& url) {
  return os << url.text;
}

}  // namespace quorvane::net::nostr::relay
