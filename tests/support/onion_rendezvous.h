// Both ends of a ticket rendezvous over a fresh onion service, through the discovery bridge: the
// maker arms a rendezvous window through its Tor runtime; the taker decodes the window's ticket,
// dials its host through its own tor's SOCKS port with `retries` retries `delay` apart (at once,
// before the service can be reachable), and the two run the rendezvous. The onion service is
// removed again before this returns; the two streams stay open.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "net/discovery/protocol/rendezvous.h"
#include "net/tor/tor_runtime.h"
#include "wallet/peer/transport.h"

namespace quorvane::testing {

struct OnionPair {
  std::optional<wallet::transport::TcpTransport> maker, taker;
  std::vector<std::string> retry_lines;  // the dialer's progress lines
  std::string host;                      // the onion host that was dialed
  double seconds_to_reach = 0;           // from publishing to the taker's stream
};

// Ends an armed maker's wait when the taker under test failed: meets it on its loopback port
// directly with the right nonce.
void release_maker(const net::discovery::protocol::ArmedRendezvous& armed);

Result<OnionPair> onion_rendezvous(net::tor::TorRuntime& maker_tor, net::tor::TorRuntime& taker_tor,
                                   uint32_t retries, std::chrono::milliseconds delay);

}  // namespace quorvane::testing
