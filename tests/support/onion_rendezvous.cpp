#include "support/onion_rendezvous.h"

#include <thread>

#include "net/onion/onion.h"
#include "wallet/peer/ticket.h"
#include "wallet/storage/manifest.h"

namespace quorvane::testing {

using wallet::transport::TcpTransport;

Result<OnionPair> onion_rendezvous(net::tor::TorRuntime& maker_tor,
                                   net::tor::TorRuntime& taker_tor, uint32_t retries,
                                   std::chrono::milliseconds delay) {
  const auto params = wallet::manifest::baseline_params();
  const auto published_at = std::chrono::steady_clock::now();
  auto listener = QV_TRY(net::onion::OnionListener::publish(maker_tor));
  const auto minted = QV_TRY(wallet::ticket::Ticket::mint(0, params, listener.onion_host(),
                                                          net::onion::ONION_VIRTUAL_PORT));

  Result<TcpTransport> maker = fail(Error::abort("maker did not run"));
  std::thread accept([&] {
    maker = listener.accept(std::chrono::seconds(60));
    if (!maker) return;
    if (auto r = maker->set_io_timeout(wallet::transport::tor_rendezvous_leash()); !r) {
      maker = fail(r.error());
    } else if (auto m = wallet::ticket::maker_rendezvous(*maker, minted.nonce); !m) {
      maker = fail(m.error());
    }
  });

  OnionPair out;
  auto taker_side = [&]() -> Result<TcpTransport> {
    const auto ticket = QV_TRY(wallet::ticket::Ticket::decode(minted.encode()));
    QV_CHECK(ticket.validate(0, params));
    out.host = ticket.host;
    const auto socks = QV_TRY(taker_tor.socks_addr());
    auto t = QV_TRY(net::onion::dial_onion(socks, ticket.host, ticket.port, retries, delay,
                                           [&](std::string_view l) {
                                             out.retry_lines.emplace_back(l);
                                           }));
    out.seconds_to_reach =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - published_at).count();
    QV_CHECK(t.set_io_timeout(wallet::transport::tor_rendezvous_leash()));
    QV_CHECK(wallet::ticket::taker_rendezvous(t, ticket.nonce));
    return t;
  };
  auto taker = taker_side();
  if (!taker) {
    // Nobody is coming: end the maker's wait by dialing its loopback port directly.
    (void)platform::TcpStream::connect(platform::SocketAddress::loopback_v4(listener.local_port()));
  }
  accept.join();
  if (!taker) return fail(taker.error());
  if (!maker) return fail(maker.error());
  out.maker = std::move(*maker);
  out.taker = std::move(*taker);
  return out;
}

}  // namespace quorvane::testing
