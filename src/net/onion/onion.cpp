/*
 * Dials peers at v3 onion addresses through Tor's SOCKS port and publishes a loopback listener as
 * an onion service. dial_onion validates the host and draws one isolation tag. It then loops over
 * socks5_connect_isolated, retrying only the transient kinds and mapping the last failure to a
 * short abort message. publish binds a port and reads it back, asks the Tor runtime for a service,
 * and checks the returned host with the same v3 rule used when dialing.
 */
#include "net/onion/onion.h"

#include <array>

#include "encoding/hex.h"
#include "net/onion/socks5.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace quorvane::net::onion {

namespace {

// The kinds dial_onion tries again. Invalid input, invalid data, broken pipe, unexpected end and
// Other end the dial at once.
bool retryable(IoKind k) {
  switch (k) {
    case IoKind::ConnectionRefused:
    case IoKind::ConnectionReset:
    case IoKind::HostUnreachable:
    case IoKind::NetworkUnreachable:
    case IoKind::ConnectionAborted:
    case IoKind::WouldBlock:
    case IoKind::TimedOut:
      return true;
    default:
      return false;
  }
}

// Collapses the kind of the last failure into one of three abort messages; the OS or SOCKS text is
// not carried into the result.
Error final_error(IoKind k) {
  switch (k) {
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::BrokenPipe:
    case IoKind::UnexpectedEof:
      return Error::abort("peer hung up");
    case IoKind::WouldBlock:
    case IoKind::TimedOut:
      return Error::abort("peer i/o timed out");
    default:
      return Error::abort("peer connection failed");
  }
}

}  // namespace

Result<std::string> fresh_isolation_tag() {
  std::array<uint8_t, 8> bytes{};
  QV_CHECK(platform::fill_random(bytes));
  return encoding::to_hex(bytes);
}

bool is_onion_host(std::string_view host) { return host.size() >= 6 && host.ends_with(".onion"); }

Status validate_onion_host(std::string_view host) {
  if (!is_onion_host(host)) {
    return fail(Error::validation(
        "discovered peers must be dialed at a .onion address — refusing a clearnet host"));
  }
  // 62 bytes is 56 base32 characters plus ".onion", and the suffix is already proven, so only the
  // first 56 bytes are checked.
  bool ok = host.size() == 62;
  for (size_t i = 0; ok && i < 56; ++i) {
    const char c = host[i];
    ok = (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
  }
  if (!ok) {
    return fail(Error::validation(
        "not a v3 onion address (expected 56 base32 characters before .onion)"));
  }
  return {};
}

Result<TcpTransport> dial_onion(std::string_view proxy_addr, std::string_view onion_host,
                                uint16_t port, uint32_t retries, std::chrono::milliseconds delay,
                                const LogSink& sink) {
  QV_CHECK(validate_onion_host(onion_host));
  const std::string label = std::string(onion_host) + ":" + std::to_string(port);
  // One tag is shared by every attempt of this dial.
  const std::string tag = QV_TRY(fresh_isolation_tag());
  // n counts the retries made, so there are at most retries + 1 attempts. With retries 2 and every
  // attempt refused, the third failure is returned.
  uint32_t n = 0;
  for (;;) {
    auto s = socks5_connect_isolated(proxy_addr, onion_host, port, tag);
    if (s) return TcpTransport::from_stream(std::move(*s));
    const IoError& e = s.error();
    if (n >= retries || !retryable(e.kind)) return fail(final_error(e.kind));
    ++n;
    if (sink) {
      // The delay is shown in whole seconds, truncated, so 2500 ms prints "2s".
      sink(label + ": connect failed (" + e.message + "); retry " + std::to_string(n) + "/" +
           std::to_string(retries) + " in " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s");
    }
    platform::sleep_for(delay);
  }
}

OnionDialPolicy onion_ticket_dial_policy(std::optional<uint32_t> connect_retries) {
  if (connect_retries) return {*connect_retries, std::chrono::seconds{2}};
  return {12, std::chrono::seconds{5}};
}

Result<OnionListener> OnionListener::publish(tor::TorRuntime& runtime) {
  auto listener = platform::TcpListener::bind_loopback(0);
  if (!listener) return fail(Error::abort("onion: could not bind a loopback port"));
  auto local = listener->local_addr();
  if (!local) return fail(Error::abort("onion: could not read the bound port"));
  // The port the OS chose; the service forwards the virtual port to it.
  const uint16_t port = local->port();
  auto published = QV_TRY(runtime.create_onion(ONION_VIRTUAL_PORT, port));
  // On a host that breaks the rule, the handle is released and the bound listener is dropped when
  // this function returns.
  if (auto ok = validate_onion_host(published.host); !ok) {
    published.handle.release();
    return fail(std::move(ok).error());
  }
  return OnionListener(std::move(published.host), std::move(*listener), port,
                       std::move(published.handle));
}

Result<TcpTransport> OnionListener::accept(std::chrono::milliseconds timeout) {
  return TcpTransport::accept_timeout(listener_, timeout);
}

}  // namespace quorvane::net::onion
