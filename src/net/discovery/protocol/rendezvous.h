// The rendezvous bridge: how a discovery meeting becomes one connection between two strangers,
// never over the clear net. The maker arms one ephemeral onion service per rendezvous window and
// mints the ticket its reply carries; it then accepts takers on that onion until one completes
// the ticket rendezvous or the window ends. The taker dials the ticket's onion through Tor and
// runs the same rendezvous. Either side ends with a connected peer transport for the swap.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "net/discovery/payload.h"
#include "net/onion/onion.h"
#include "net/tor/tor_runtime.h"
#include "settlement/params.h"
#include "wallet/peer/ticket.h"
#include "wallet/peer/transport.h"

namespace quorvane::net::discovery::protocol {

using settlement::params::Params;
using wallet::ticket::Ticket;
using wallet::transport::LogSink;
using wallet::transport::TcpTransport;

// The taker's admitted reply: where and how to meet the maker.
struct Rendezvous {
  Ticket ticket;                 // decoded, already checked to name a v3 onion
  std::string ticket_text;       // exactly as the reply carried it
  uint64_t expiry = 0;           // the reply's expiry: the end of the maker's window (Unix s)
  payload::Bytes32 offer_ref{};  // the offer the reply answers
};

// The maker's side of one rendezvous window: a loopback listener published as an onion service
// on the virtual port, and the ticket minted for it. Dropping it closes the listener and removes
// the onion service, so every window has its own onion and nothing outlives it.
class ArmedRendezvous {
 public:
  // Publishes a fresh onion service through `runtime` and mints a ticket for it (fresh 16-byte
  // nonce, digest of (`network`, `params`), port 9735). The publish error is returned as it is;
  // when minting fails the service is removed again before its error is returned.
  static Result<ArmedRendezvous> arm(tor::TorRuntime& runtime, uint8_t network,
                                     const Params& params);

  ArmedRendezvous(ArmedRendezvous&&) = default;
  ArmedRendezvous& operator=(ArmedRendezvous&&) = default;

  // Blocks until a taker completes the ticket rendezvous on this onion (its transport is
  // returned, with 30 s socket and per-frame time-outs) or `window` has passed since the call:
  // Error::Abort "discovery: the rendezvous window closed with nobody on the onion
  // (take-and-vanish) — nothing was leased and nothing is owed". Wakes at least once a second.
  // A connection that fails the rendezvous (wrong nonce, bad frame, socket error) is dropped with
  // one line to `sink` and the window goes on.
  Result<TcpTransport> accept_taker(std::chrono::milliseconds window, const LogSink& sink);

  const Ticket& ticket() const { return ticket_; }
  // The "qvt1..." text the reply carries verbatim.
  const std::string& ticket_text() const { return ticket_text_; }
  const std::string& onion_host() const { return listener_.onion_host(); }
  // The loopback port the onion forwards to.
  uint16_t local_port() const { return listener_.local_port(); }

 private:
  ArmedRendezvous(onion::OnionListener listener, Ticket ticket, std::string text)
      : listener_(std::move(listener)), ticket_(std::move(ticket)), ticket_text_(std::move(text)) {}

  onion::OnionListener listener_;
  Ticket ticket_;
  std::string ticket_text_;
};

// The taker's side: dials the rendezvous ticket's onion through the SOCKS proxy at `socks_addr`
// (one first attempt and up to `retries` retries `pause` apart, each announced to `sink`), sets
// 30 s socket and per-frame time-outs, and runs the taker's ticket rendezvous with the ticket's
// nonce. A host that is not a v3 onion is refused before any connection (Error::Validation
// "discovered peers must be dialed at a .onion address — refusing a clearnet host" or "not a v3
// onion address (expected 56 base32 characters before .onion)"). Every other failure ends the
// dial with its error ("peer hung up" / "peer i/o timed out" / "peer connection failed", or the
// rendezvous refusal); the connection is closed.
Result<TcpTransport> dial_rendezvous(std::string_view socks_addr, const Rendezvous& rendezvous,
                                     uint32_t retries, std::chrono::milliseconds pause,
                                     const LogSink& sink);

}  // namespace quorvane::net::discovery::protocol

namespace quorvane::net::discovery {
// Callers may also name the bridge discovery::bridge.
namespace bridge = protocol;
}  // namespace quorvane::net::discovery
