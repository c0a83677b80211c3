// Whole swaps between two quorvane-cli processes over onion services: each wallet has its own
// [tor] section and starts its own tor child, the maker publishes with --make-onion and the
// taker dials the onion ticket through its tor's SOCKS port. Here the tor is the fake one (two
// fakes share one onion table, as two tors share one network); the real private network runs
// the same swap in its own test binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "onion_swap.h"
#include "support/tor_support.h"
#include "wallet/peer/ticket.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_regtest {
namespace {

TEST(RegtestOnionSwap, MakeOnionAndTakeOverFakeTorsEndInCompletion) {
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::TempDir net;
  const std::string torrc = "FakeTor registry " + net.path().string() + "\n";
  OnionSwapResult r = onion_swap(*node, testing::fake_tor_path(), torrc, torrc);
  expect_onion_swap_completed(*node, r);
}

}  // namespace
}  // namespace quorvane::cli_regtest

namespace quorvane::cli_regtest {
namespace {

std::string last_error(const std::string& err) {
  const size_t at = err.rfind("error: ");
  return at == std::string::npos ? "" : err.substr(at);
}

// A tor that fails, refuses the onion service, or cannot reach the ticket's onion ends the swap
// with the reason, and the tor child is gone afterwards.
TEST(RegtestOnionSwap, TorFailuresEndTheSwapWithTheirTexts) {
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::TempDir tors;
  struct Case {
    std::string name, torrc;
    std::vector<std::string> args;
    std::string error;
    std::string log_line;  // a progress line that must precede the error ("" for none)
  };
  const std::string onion_ticket =
      wallet::ticket::Ticket::mint(0, wallet::manifest::baseline_params(),
                                   std::string(56, 'b') + ".onion", 9735)
          ->encode();
  const std::string dialed = std::string(56, 'b') + ".onion:9735";
  const std::vector<Case> cases = {
      {"exits", "FakeTor exit-early\n", {"--make-onion"},
       "tor bootstrap failed: abort to refund: tor: the control port never came up", ""},
      {"no-onion", "FakeTor refuse-add-onion\n", {"--make-onion"},
       "abort to refund: tor control: ADD_ONION was refused", "tor: ready, socks 127.0.0.1:"},
      // A user's retry count is followed, 2 s apart, and the dial error is shown as it is.
      {"unknown-onion", "", {"--take", onion_ticket, "--connect-retries", "1"},
       "abort to refund: peer connection failed",
       dialed + ": connect failed (host unreachable (onion descriptor not found — the service "
                "may be down)); retry 1/1 in 2s"},
  };
  for (const auto& c : cases) {
    const auto dir = tors / c.name;
    RegtestWallet w(*node, c.name, tor_section(testing::fake_tor_path(), dir, c.torrc));
    const CliResult r = w.run("swap", c.args);
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
    EXPECT_EQ(last_error(r.err), "error: " + c.error + "\nrun `quorvane-cli help` for usage\n")
        << c.name;
    EXPECT_NE(r.err.find("[quorvane] " + c.log_line), std::string::npos) << c.name << r.err;
    EXPECT_NE(r.err.find("[quorvane] tor: bootstrapping (up to 180 s)…\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(processes_naming(dir), std::vector<int>{}) << c.name;
    if (std::getenv("QV_SHOW_LOGS")) std::cerr << c.name << ":\n" << r.err;
  }
}

// The tor the wallet starts cannot take its control port: a stranger holds it and passes for a
// bootstrapped tor, and a cookie of an earlier run lies in tor's data directory. The swap ends
// with the control-port text: tor is never reported ready, no ticket is printed, and the
// stranger is never offered a cookie. The real tor (offline) where it is installed.
TEST(RegtestOnionSwap, AStrangerOnTheControlPortGetsNoTrustAndNoTicket) {
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::TempDir tors;
  std::filesystem::path tor_exe = testing::fake_tor_path();
  if (auto real = testing::real_tor_path()) {
    tor_exe = tors / "offline-tor";
    testing::write_offline_tor_wrapper(tor_exe, *real);
  }
  const auto dir = tors / "taken";
  const std::string section = tor_section(tor_exe, dir, "");
  const std::string key = "control_port = \"";
  const auto port =
      static_cast<uint16_t>(std::stoi(section.substr(section.find(key) + key.size())));
  testing::ControlImpostor stranger(port);
  testing::write_text(dir / "control_auth_cookie", std::string(32, 'k'));

  RegtestWallet w(*node, "taken", section);
  // Not 10 minutes for a taker, should a ticket be printed after all.
  const CliResult r = w.run("swap", {"--make-onion", "--accept-timeout-secs", "5"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(last_error(r.err),
            "error: tor bootstrap failed: abort to refund: tor: the control port never came "
            "up\nrun `quorvane-cli help` for usage\n")
      << r.err;
  EXPECT_EQ(r.err.find("tor: ready"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(stranger.saw("AUTHENTICATE"));
  EXPECT_EQ(processes_naming(dir), std::vector<int>{});
}

}  // namespace
}  // namespace quorvane::cli_regtest
