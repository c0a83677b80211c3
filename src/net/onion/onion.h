// Reaching a swap partner over Tor: the v3 onion host rule, isolation tags, the dialer with its
// bounded retries, and the listener published as an onion service. Discovered peers are only
// ever dialed at onion addresses; nothing here falls back to the clear net.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "net/tor/tor_runtime.h"
#include "platform/socket.h"
#include "wallet/peer/transport.h"

namespace quorvane::net::onion {

using wallet::transport::LogSink;
using wallet::transport::TcpTransport;

// Every onion service this wallet publishes listens on this virtual port.
inline constexpr uint16_t ONION_VIRTUAL_PORT = 9735;

// 16 lower-case hex digits of 8 fresh random bytes: one Tor isolation group. Fails only when
// the OS random source does (Error::Abort).
Result<std::string> fresh_isolation_tag();

// True for a host a ticket must be dialed through Tor for: at least 6 bytes, ending ".onion".
bool is_onion_host(std::string_view host);

// A v3 onion host: 56 of "a"-"z" and "2"-"7", then ".onion" (case-sensitive). Error::Validation
// "discovered peers must be dialed at a .onion address — refusing a clearnet host" for anything
// not ending in ".onion", "not a v3 onion address (expected 56 base32 characters before
// .onion)" for the rest.
Status validate_onion_host(std::string_view host);

// Dials `onion_host`:`port` through the SOCKS proxy with one fresh isolation tag for all its
// attempts. A failure of a transient kind (refused, which covers every SOCKS refusal, reset,
// unreachable, aborted, would block, timed out) is retried up to `retries` times, `delay` apart,
// each retry announced to `sink` as "<host>:<port>: connect failed (<why>); retry k/r in Ns".
// The final failure is Error::Abort "peer hung up" / "peer i/o timed out" / "peer connection
// failed"; an invalid host fails before anything is opened.
Result<TcpTransport> dial_onion(std::string_view proxy_addr, std::string_view onion_host,
                                uint16_t port, uint32_t retries, std::chrono::milliseconds delay,
                                const LogSink& sink);

// Retries and pause for dialing an onion ticket: 12 retries 5 s apart by default, or the user's
// retry count 2 s apart.
struct OnionDialPolicy {
  uint32_t retries;
  std::chrono::milliseconds delay;
};
OnionDialPolicy onion_ticket_dial_policy(std::optional<uint32_t> connect_retries);

// A loopback listener published as an onion service on the virtual port. Dropping it closes the
// listener first and then removes the service from Tor.
class OnionListener {
 public:
  // Binds 127.0.0.1 on a port the OS picks and asks the runtime to publish it. Errors:
  // Error::Abort "onion: could not bind a loopback port" / "onion: could not read the bound
  // port", the runtime's own error (listener closed), or the host rule's error (service removed
  // again, listener closed).
  static Result<OnionListener> publish(tor::TorRuntime& runtime);

  OnionListener(OnionListener&&) = default;
  OnionListener& operator=(OnionListener&&) = default;

  // One inbound peer within `timeout` (TcpTransport::accept_timeout on the listener).
  Result<TcpTransport> accept(std::chrono::milliseconds timeout);

  const std::string& onion_host() const { return onion_host_; }
  // The loopback port the service forwards to.
  uint16_t local_port() const { return local_port_; }

 private:
  OnionListener(std::string host, platform::TcpListener listener, uint16_t port,
                tor::OnionHandle handle)
      : handle_(std::move(handle)),
        listener_(std::move(listener)),
        local_port_(port),
        onion_host_(std::move(host)) {}

  // Members go in reverse order: the host, then the listener, then the service.
  tor::OnionHandle handle_;
  platform::TcpListener listener_;
  uint16_t local_port_;
  std::string onion_host_;
};

}  // namespace quorvane::net::onion
