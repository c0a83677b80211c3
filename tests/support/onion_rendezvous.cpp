/*
 * The maker's accept runs on a second thread for up to 60 seconds while the calling thread plays
 * the taker from the armed window's ticket text; the thread is joined before any result is
 * returned.
 */
#include "support/onion_rendezvous.h"

#include <thread>

#include "wallet/peer/ticket.h"
#include "wallet/storage/manifest.h"

namespace quorvane::testing {

using net::discovery::protocol::ArmedRendezvous;
using net::discovery::protocol::Rendezvous;
using wallet::transport::TcpTransport;

void release_maker(const ArmedRendezvous& armed) {
  auto direct = TcpTransport::connect_timeout(
      platform::SocketAddress::loopback_v4(armed.local_port()), std::chrono::seconds(5));
  // A failed connect is ignored; the maker's wait then ends only at its own timeout.
  if (direct) (void)wallet::ticket::taker_rendezvous(*direct, armed.ticket().nonce);
}

Result<OnionPair> onion_rendezvous(net::tor::TorRuntime& maker_tor, net::tor::TorRuntime& taker_tor,
                                   uint32_t retries, std::chrono::milliseconds delay) {
  const auto params = wallet::manifest::baseline_params();
  // The clock starts before the window is armed, so seconds_to_reach includes publishing the
  // service.
  const auto published_at = std::chrono::steady_clock::now();
  auto armed = QV_TRY(ArmedRendezvous::arm(maker_tor, 0, params));

  Result<TcpTransport> maker = fail(Error::abort("maker did not run"));
  // maker is written only by this thread and read after the join, so it needs no lock.
  std::thread accept([&] { maker = armed.accept_taker(std::chrono::seconds(60), {}); });

  OnionPair out;
  auto taker_side = [&]() -> Result<TcpTransport> {
    Rendezvous rv;
    rv.ticket = QV_TRY(wallet::ticket::Ticket::decode(armed.ticket_text()));
    rv.ticket_text = armed.ticket_text();
    QV_CHECK(rv.ticket.validate(0, params));
    out.host = rv.ticket.host;
    const auto socks = QV_TRY(taker_tor.socks_addr());
    auto t = QV_TRY(net::discovery::protocol::dial_rendezvous(
        socks, rv, retries, delay, [&](std::string_view l) { out.retry_lines.emplace_back(l); }));
    out.seconds_to_reach =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - published_at).count();
    return t;
  };
  auto taker = taker_side();
  // Without this the join below would wait out the maker's full 60-second accept.
  if (!taker) release_maker(armed);  // nobody is coming
  accept.join();
  if (!taker) return fail(taker.error());
  if (!maker) return fail(maker.error());
  out.maker = std::move(*maker);
  out.taker = std::move(*taker);
  return out;
}

}  // namespace quorvane::testing
