// A whole swap whose peer link runs over the onion path: the maker publishes an onion service
// through its ExternalTor, the taker dials the ticket's onion host through its own tor's SOCKS
// port, both run the ticket rendezvous, and the two wallets then swap over those streams. The
// tors are two fake tor executables sharing one onion table (the fast variant of the real-tor
// run).
#include <gtest/gtest.h>

#include <thread>

#include "net/onion/onion.h"
#include "net/tor/external_tor.h"
#include "support/tor_support.h"
#include "swap_e2e/e2e.h"
#include "wallet/peer/ticket.h"
#include "wallet/storage/manifest.h"

namespace quorvane::e2e {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<net::tor::ExternalTor> fake_tor(const fs::path& dir, const fs::path& registry) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  testing::write_text(dir / "torrc", "FakeTor registry " + registry.string() + "\n");
  return std::make_unique<net::tor::ExternalTor>(testing::fake_tor_path(), dir,
                                                 testing::free_port(), testing::free_port());
}

TEST(OnionSwap, CompletesOverAnOnionRendezvous) {
  World w;
  ASSERT_TRUE(w.build());
  const fs::path registry = w.dir / "onions";
  fs::create_directories(registry);
  auto maker_tor = fake_tor(w.dir / "maker-tor", registry);
  auto taker_tor = fake_tor(w.dir / "taker-tor", registry);
  ASSERT_TRUE(maker_tor->bootstrap());
  ASSERT_TRUE(taker_tor->bootstrap());

  auto listener = net::onion::OnionListener::publish(*maker_tor);
  ASSERT_TRUE(listener) << listener.error();
  auto ticket = wallet::ticket::Ticket::mint(0, wallet::manifest::baseline_params(),
                                             listener->onion_host(),
                                             net::onion::ONION_VIRTUAL_PORT);
  ASSERT_TRUE(ticket);
  const std::string text = ticket->encode();

  Result<wallet::transport::TcpTransport> maker = fail(Error::abort("not accepted"));
  std::thread accept([&] {
    maker = listener->accept(std::chrono::seconds(20));
    if (!maker) return;
    if (auto r = maker->set_io_timeout(wallet::transport::tor_rendezvous_leash()); !r) {
      maker = fail(r.error());
      return;
    }
    if (auto r = wallet::ticket::maker_rendezvous(*maker, ticket->nonce); !r) maker = fail(r.error());
  });
  auto taken = wallet::ticket::Ticket::decode(text);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->validate(0, wallet::manifest::baseline_params()));
  const auto policy = net::onion::onion_ticket_dial_policy(std::nullopt);
  auto taker = net::onion::dial_onion(*taker_tor->socks_addr(), taken->host, taken->port,
                                      policy.retries, std::chrono::milliseconds(100), {});
  ASSERT_TRUE(taker) << taker.error();
  ASSERT_TRUE(taker->set_io_timeout(wallet::transport::tor_rendezvous_leash()));
  ASSERT_TRUE(wallet::ticket::taker_rendezvous(*taker, taken->nonce));
  accept.join();
  ASSERT_TRUE(maker) << maker.error();
  // The rendezvous is done: the onion service goes away, the streams stay.
  listener = fail(Error::abort("released"));

  ASSERT_TRUE(maker->set_io_timeout(std::chrono::seconds(30)));
  ASSERT_TRUE(taker->set_io_timeout(std::chrono::seconds(30)));
  w.party[0].link = std::make_unique<testing::PeerLink>(std::move(*maker));
  w.party[1].link = std::make_unique<testing::PeerLink>(std::move(*taker));

  w.start_live();
  const bool ok = w.mine_live(1);
  w.join();
  ASSERT_TRUE(ok) << dump(w.party[0]) << dump(w.party[1]);
  for (auto& p : w.party) {
    ASSERT_EQ(p.end.load(), LiveEnd::Completed) << dump(p);
    expect_value_kept(w, p, true);
  }
  // Every frame went through the taker tor's SOCKS stream to the maker's onion.
  auto socks = testing::read_lines(taker_tor->data_dir() / "fake-tor.log");
  EXPECT_EQ(socks.back(), "socks connect " + taken->host + ":9735 0");
}

}  // namespace
}  // namespace quorvane::e2e
