// A whole swap between two quorvane-cli processes over the real private Tor network on
// loopback: each wallet's [tor] section starts the real tor through a wrapper that refuses any
// torrc without the network's client settings, which the test writes to the torrc inside each
// tor data directory. The maker publishes a real onion service with --make-onion; the taker
// dials it through its own tor's SOCKS port.
#include <gtest/gtest.h>

#include "cli_regtest/onion_swap.h"
#include "support/private_tor_net.h"
#include "support/tor_support.h"

namespace quorvane::cli_regtest {
namespace {

using testing::PrivateNetwork;
[[maybe_unused]] const bool kRegistered = testing::register_private_network();

TEST(PrivateTorNetworkCli, MakeOnionAndTakeThroughRealTorsEndInCompletion) {
  auto* net = PrivateNetwork::instance;
  if (!net->up()) GTEST_SKIP() << net->skip_reason();
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::TempDir tmp;
  const auto wrapper = tmp / "tor-private";
  testing::write_private_net_tor_wrapper(wrapper, *testing::real_tor_path());
  OnionSwapResult r = onion_swap(*node, wrapper, net->client_torrc(), net->client_torrc());
  expect_onion_swap_completed(*node, r);
}

}  // namespace
}  // namespace quorvane::cli_regtest
