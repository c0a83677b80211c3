#include "net/discovery/protocol/rendezvous.h"

#include <algorithm>

#include "platform/clock.h"
#include "saturating.h"

namespace quorvane::net::discovery::protocol {

using std::chrono::milliseconds;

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
  // Plain saturating milliseconds: no window length, however large, can wrap the deadline.
  const uint64_t deadline = sat_add(platform::monotonic_millis(),
                                    static_cast<uint64_t>(std::max<int64_t>(window.count(), 0)));
  for (;;) {
    const uint64_t remaining = sat_sub(deadline, platform::monotonic_millis());
    if (remaining == 0) {
      return fail(Error::abort(
          "discovery: the rendezvous window closed with nobody on the onion (take-and-vanish) — "
          "nothing was leased and nothing is owed"));
    }
    // At most a second, so the window's end is noticed on time.
    const milliseconds slice(std::min<uint64_t>(remaining, 1000));
    auto conn = listener_.accept(slice);
    if (!conn) continue;  // nobody in this slice, or a failed accept: the window goes on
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
