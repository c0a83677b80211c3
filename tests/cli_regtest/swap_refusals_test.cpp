// `swap` refusals against a real node: each is reported with its own text, exits 2, and leaves
// the wallet as it was (no lease, no swap record, no coin touched).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "regtest_wallets.h"
#include "wallet/peer/ticket.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_regtest::swap_refusals_test {
namespace {

const std::string kHint = "\nrun `quorvane-cli help` for usage\n";

// A listening socket on a loopback port (held for the test), and its port.
struct Held {
  int fd = -1;
  uint16_t port = 0;
  Held() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Held() { ::close(fd); }
};

std::string last_error(const std::string& err) {
  const size_t at = err.rfind("error: ");
  return at == std::string::npos ? "" : err.substr(at);
}

TEST(RegtestSwapRefusals, BadInputIsRefusedAndNothingDurableChanges) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "w");
  w.fund_and_onboard(*node);
  const std::string before = held(w.run("status").out);
  const Held busy;
  const std::string busy_addr = "127.0.0.1:" + std::to_string(busy.port);
  const auto params = wallet::manifest::baseline_params();
  const std::string testnet_ticket =
      wallet::ticket::Ticket::mint(1, params, "127.0.0.1", busy.port)->encode();
  // An onion ticket needs Tor before anything else is checked, its network included.
  const std::string testnet_onion_ticket =
      wallet::ticket::Ticket::mint(1, params, std::string(56, 'a') + ".onion", 9735)->encode();

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--dry-run"},
       "swap does not support --dry-run (negotiation is a live two-party exchange); use "
       "`recover --dry-run` to observe decisions"},
      {{"--make", busy_addr, "--take", testnet_ticket},
       "choose exactly one of --make, --make-onion, --take, --listen, --connect"},
      {{}, "swap needs --make/--take/--listen/--connect (or a [peer] config section)"},
      {{"--take", testnet_ticket},
       "validation failed: ticket is for a different network than this wallet (regtest vs "
       "testnet) — maker and taker must be on the same network"},
      {{"--take", "qvt1notaticket"},
       "validation failed: ticket is not valid bech32m (bad checksum, mixed case, or garbage)"},
      {{"--listen", busy_addr}, "bind " + busy_addr + ": Address already in use (os error 98)"},
      {{"--make", busy_addr}, "bind " + busy_addr + ": Address already in use (os error 98)"},
      {{"--make", "127.0.0.1:0"}, "validation failed: ticket port must be non-zero"},
      {{"--listen", "127.0.0.1:1", "--accept-timeout-secs", "0"},
       "no taker reached 127.0.0.1:1 before the accept timeout. Check the taker actually "
       "dialed, and that your advertised host:port is reachable from THEIR network (a home "
       "connection usually needs a port-forward or a shared LAN/VPN). See the README, section "
       "\"Connectivity\"."},
      {{"--listen", busy_addr, "--claim-posture", "sneaky"},
       "--claim-posture: unknown posture `sneaky` (accepted: fast|balanced|private)"},
      {{"--make-onion"},
       "this swap needs Tor but [tor] mode is off — set tor.mode = \"external\" and "
       "tor.exe_path (bridges: tor.bridges + tor.pt_dir if your network blocks Tor)"},
      {{"--take", " " + testnet_onion_ticket + "\n"},
       "this swap needs Tor but [tor] mode is off — set tor.mode = \"external\" and "
       "tor.exe_path (bridges: tor.bridges + tor.pt_dir if your network blocks Tor)"},
  };
  for (const auto& c : cases) {
    const CliResult r = w.run("swap", c.args);
    EXPECT_EQ(r.status, 2) << c.message << "\n" << r.err;
    EXPECT_EQ(last_error(r.err), "error: " + c.message + kHint) << r.err;
  }
  // A funding deadline past the largest height is refused before any partner is met: no ticket.
  const std::string free_addr = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  for (const auto& mode :
       std::vector<std::vector<std::string>>{{"--make", free_addr}, {"--listen", free_addr}}) {
    const CliResult r =
        w.run("swap", with(mode, {"--accept-timeout-secs", "0", "--block-x-delta", "4294967295"}));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(
        last_error(r.err),
        "error: --block-x-delta puts the funding deadline past the largest block height" + kHint)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  // One that fits the tip now but would not once a few blocks land during the negotiation is
  // refused before any partner is met too.
  for (const uint32_t room : {0u, 1000u}) {
    const std::string delta = std::to_string(4294967295u - node->height() - room);
    const CliResult r = w.run(
        "swap", {"--make", free_addr, "--accept-timeout-secs", "0", "--block-x-delta", delta});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(last_error(r.err),
              "error: --block-x-delta leaves the funding deadline too close to the largest block "
              "height (blocks that land before the swap begins would push it past)" +
                  kHint)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(held(w.run("status").out), before);

  // A node that is down (its cookie file goes with it): the swap does not start.
  node->stop();
  const CliResult r = w.run("swap", {"--listen", busy_addr});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("error: chain rpc: transport: cookie file: "), std::string::npos) << r.err;
  EXPECT_EQ(held(w.run("status").out), before);
}

}  // namespace
}  // namespace quorvane::cli_regtest::swap_refusals_test
