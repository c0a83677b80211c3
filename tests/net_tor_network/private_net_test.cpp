// The whole onion path on a real Tor network on loopback: two ExternalTor clients (each its own
// tor child) join the private network through the client settings written to the torrc inside
// their data directories, one publishes an onion service, the other dials it through tor's real
// SOCKS port with the retry policy, and the two run a ticket rendezvous and exchange frames.
//
// The network comes up once per test process and is stopped whatever way the process ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "net/onion/onion.h"
#include "net/tor/external_tor.h"
#include "support/onion_rendezvous.h"
#include "support/private_tor_net.h"
#include "support/test_env.h"
#include "support/tor_support.h"
#include "swap_e2e/e2e.h"

namespace quorvane::net {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testing::PrivateNetwork;
[[maybe_unused]] const bool kRegistered = testing::register_private_network();

// An ExternalTor client of the private network: the network's client settings go into the torrc
// that the wallet's command line names inside tor's data directory.
std::unique_ptr<tor::ExternalTor> client(const fs::path& dir, const fs::path& wrapper) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  testing::write_text(dir / std::string(tor::kTorrcName), PrivateNetwork::instance->client_torrc());
  return std::make_unique<tor::ExternalTor>(wrapper, dir, testing::free_port(),
                                            testing::free_port());
}

// Two bootstrapped clients of the network; their tor pids are added to `pids`.
struct Clients {
  std::unique_ptr<tor::ExternalTor> maker, taker;
};
Result<Clients> bootstrapped_clients(const fs::path& tmp, std::vector<pid_t>& pids) {
  const auto wrapper = tmp / "tor-private";
  testing::write_private_net_tor_wrapper(wrapper, *testing::real_tor_path());
  Clients c{client(tmp / "maker-tor", wrapper), client(tmp / "taker-tor", wrapper)};
  for (auto* rt : {c.maker.get(), c.taker.get()}) {
    const auto t0 = Clock::now();
    auto r = rt->bootstrap();
    if (rt->child_pid()) pids.push_back(*rt->child_pid());
    if (!r) return fail(Error::abort(r.error().message() + " / " + rt->status().detail));
    std::cerr << "[private net] client bootstrapped in "
              << std::chrono::duration<double>(Clock::now() - t0).count() << " s ("
              << rt->status().detail << ")\n";
  }
  return c;
}

using testing::OnionPair;

// Dials at once after publishing, retrying a second apart.
Result<OnionPair> onion_rendezvous(Clients& c) {
  auto pair = QV_TRY(testing::onion_rendezvous(*c.maker, *c.taker, 30, std::chrono::seconds(1)));
  std::cerr << "[private net] onion reached " << pair.seconds_to_reach << " s after ADD_ONION, "
            << pair.retry_lines.size() << " retries\n";
  for (const auto& l : pair.retry_lines) std::cerr << "[private net]   " << l << "\n";
  return pair;
}

void expect_retries_named_the_missing_descriptor(const OnionPair& pair) {
  for (const auto& l : pair.retry_lines) {
    EXPECT_TRUE(l.starts_with(pair.host + ":9735: connect failed (")) << l;
  }
  if (!pair.retry_lines.empty()) {
    EXPECT_NE(pair.retry_lines[0].find(
                  "host unreachable (onion descriptor not found — the service may be down)"),
              std::string::npos)
        << pair.retry_lines[0];
  }
}

TEST(PrivateTorNetwork, OnionServiceDialedThroughRealTorWithRetries) {
  auto* net = PrivateNetwork::instance;
  if (!net->up()) GTEST_SKIP() << net->skip_reason();
  std::cerr << "[private net] network up in " << net->start_secs() << " s\n";

  testing::TempDir tmp;
  std::vector<pid_t> pids;
  {
    auto clients = bootstrapped_clients(tmp.path(), pids);
    ASSERT_TRUE(clients) << clients.error();
    EXPECT_EQ(clients->maker->status().detail, "bootstrapped (direct)");
    auto pair = onion_rendezvous(*clients);
    ASSERT_TRUE(pair) << pair.error();
    expect_retries_named_the_missing_descriptor(*pair);

    // Frames both ways under the negotiation time-out the run loop sets over Tor.
    ASSERT_TRUE(pair->taker->set_io_timeout(
        wallet::transport::tor_negotiation_io_timeout(std::chrono::seconds(5))));
    const std::vector<uint8_t> frame(4000, 0x5a);
    ASSERT_TRUE(pair->taker->send(frame));
    auto got = pair->maker->recv();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, frame);
    ASSERT_TRUE(pair->maker->send(frame));
    auto echo = pair->taker->recv();
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(*echo, frame);
  }
  for (pid_t pid : pids) {
    EXPECT_FALSE(testing::process_alive(pid)) << "client tor " << pid << " outlived its runtime";
  }
}

// Two wallets swap over the onion rendezvous on the real network, to completion.
TEST(PrivateTorNetwork, WholeSwapOverARealOnion) {
  auto* net = PrivateNetwork::instance;
  if (!net->up()) GTEST_SKIP() << net->skip_reason();
  std::vector<pid_t> pids;
  {
    e2e::World w;
    ASSERT_TRUE(w.build());
    auto clients = bootstrapped_clients(w.dir.path(), pids);
    ASSERT_TRUE(clients) << clients.error();
    auto pair = onion_rendezvous(*clients);
    ASSERT_TRUE(pair) << pair.error();
    expect_retries_named_the_missing_descriptor(*pair);
    for (auto* t : {&*pair->maker, &*pair->taker}) {
      ASSERT_TRUE(t->set_io_timeout(std::chrono::seconds(60)));
    }
    w.party[0].link = std::make_unique<testing::PeerLink>(std::move(*pair->maker));
    w.party[1].link = std::make_unique<testing::PeerLink>(std::move(*pair->taker));
    const auto t0 = Clock::now();
    w.start_live();
    const bool ok = w.mine_live(1);
    w.join();
    std::cerr << "[private net] swap over the onion took "
              << std::chrono::duration<double>(Clock::now() - t0).count() << " s\n";
    ASSERT_TRUE(ok) << e2e::dump(w.party[0]) << e2e::dump(w.party[1]);
    for (auto& p : w.party) {
      ASSERT_EQ(p.end.load(), e2e::LiveEnd::Completed) << e2e::dump(p);
      e2e::expect_value_kept(w, p, true);
    }
    clients->maker.reset();
    clients->taker.reset();
  }
  for (pid_t pid : pids) EXPECT_FALSE(testing::process_alive(pid)) << pid;
}

}  // namespace
}  // namespace quorvane::net
