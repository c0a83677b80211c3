#include "net/discovery/protocol/rendezvous.h"

#include <algorithm>

#include "platform/clock.h"

namespace quorvane::net::discovery::protocol {

using std::chrono::milliseconds;

namespace {
constexpr milliseconds kFailedAcceptPause{100};
}  // namespace

Result<ArmedRendezvous> ArmedRendezvous::arm(tor::TorRuntime& runtime, uint8_t network,
                                             const Params& params) {
  auto listener = QV_TRY(onion::OnionListener::publish(runtime));
  // On a minting failure `listener` goes out of scope here, which removes the onion again.
  auto ticket =
      QV_TRY(Ticket::mint(network, params, listener.onion_host(), onion::ONION_VIRTUAL_PORT));
  std::string text = ticket.encode();
  return ArmedRendezvous(std::move(listener), std::move(ticket), std::move(text));
}

Result<TcpTransport> ArmedRendezvous::accept_taker(milliseconds window, const LogSink& sink) {
  // The deadline is a point on the monotonic clock, not whole milliseconds: a truncated start
  // would close the window up to a millisecond before its length. It saturates, so no window
  // length, however large, wraps into one already over.
  const auto deadline = platform::deadline_after(platform::monotonic_now(), window);
  for (;;) {
    const auto started = platform::monotonic_now();
    const milliseconds remaining = platform::millis_until(deadline, started);
    if (remaining.count() == 0) {
      return fail(Error::abort(
          "discovery: the rendezvous window closed with nobody on the onion (take-and-vanish) — "
          "nothing was leased and nothing is owed"));
    }
    // At most a second, so the window's end is noticed on time.
    const milliseconds slice = std::min(remaining, milliseconds(1000));
    auto conn = listener_.accept(slice);
    if (!conn) {
      // Nobody in this slice, or a failed accept: the window goes on. A failure that comes back
      // at once (out of descriptors, say) would repeat at once, so pause before trying again
      // rather than spin for the rest of the window.
      const milliseconds slice_left =
          platform::millis_until(started + slice, platform::monotonic_now());
      platform::sleep_for(std::min(kFailedAcceptPause, slice_left));
      continue;
    }
    auto met = conn->set_io_timeout(wallet::transport::tor_rendezvous_leash());
    if (met) met = wallet::ticket::maker_rendezvous(*conn, ticket_.nonce);
    if (met) return std::move(*conn);
    if (sink) {
      sink("onion rendezvous failed (" + met.error().display() +
           "); connection dropped, still listening on this window");
    }
    conn->shutdown();
  }
}

Result<TcpTransport> dial_rendezvous(std::string_view socks_addr, const Rendezvous& rendezvous,
                                     uint32_t retries, milliseconds pause, const LogSink& sink) {
  const Ticket& t = rendezvous.ticket;
  // dial_onion refuses anything but a v3 onion host before it opens a connection.
  auto conn = QV_TRY(onion::dial_onion(socks_addr, t.host, t.port, retries, pause, sink));
  auto met = conn.set_io_timeout(wallet::transport::tor_rendezvous_leash());
  if (met) met = wallet::ticket::taker_rendezvous(conn, t.nonce);
  if (!met) {
    conn.shutdown();
    return fail(std::move(met).error());
  }
  return conn;
}

}  // namespace quorvane::net::discovery::protocol
