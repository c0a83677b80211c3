// A whole swap whose peer link runs over the onion path: the maker publishes an onion service
// through its ExternalTor, the taker dials the ticket's onion host through its own tor's SOCKS
// port, both run the ticket rendezvous, and the two wallets then swap over those streams. The
// tors are two fake tor executables sharing one onion table (the fast variant of the real-tor
// run).
#include <gtest/gtest.h>

#include "net/tor/external_tor.h"
#include "support/onion_rendezvous.h"
#include "support/tor_support.h"
#include "swap_e2e/e2e.h"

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
  for (auto* tor : {maker_tor.get(), taker_tor.get()}) {
    auto up = tor->bootstrap();
    ASSERT_TRUE(up) << up.error() << "; the fake tor's log: "
                    << ::testing::PrintToString(
                           testing::read_lines(tor->data_dir() / "fake-tor.log"));
  }

  auto pair = testing::onion_rendezvous(*maker_tor, *taker_tor, 12, std::chrono::milliseconds(100));
  ASSERT_TRUE(pair) << pair.error();
  ASSERT_TRUE(pair->maker->set_io_timeout(std::chrono::seconds(30)));
  ASSERT_TRUE(pair->taker->set_io_timeout(std::chrono::seconds(30)));
  w.party[0].link = std::make_unique<testing::PeerLink>(std::move(*pair->maker));
  w.party[1].link = std::make_unique<testing::PeerLink>(std::move(*pair->taker));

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
  EXPECT_EQ(socks.back(), "socks connect " + pair->host + ":9735 0");
  // Neither tor outlives its runtime.
  const pid_t pids[] = {*maker_tor->child_pid(), *taker_tor->child_pid()};
  maker_tor.reset();
  taker_tor.reset();
  for (pid_t pid : pids) EXPECT_FALSE(testing::process_alive(pid)) << pid;
}

}  // namespace
}  // namespace quorvane::e2e
