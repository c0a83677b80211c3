/*
 * Sets up and checks one whole onion-service swap between two wallets. onion_swap gives each
 * wallet a [tor] section from tor_section, funds and onboards both, and starts the maker with
 * --make-onion. The maker's first stdout line is the ticket, which is handed to the taker's `swap
 * --take`; a SwapMiner then mines until both sessions end. Everything is gathered into an
 * OnionSwapResult, which expect_onion_swap_completed checks against both logs and the node.
 * processes_naming scans /proc so each step can confirm that no tor outlived its wallet.
 */
#include "onion_swap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "support/test_env.h"
#include "support/tor_support.h"

namespace quorvane::cli_regtest {

namespace fs = std::filesystem;

std::string tor_section(const fs::path& tor_exe, const fs::path& tor_dir,
                        const std::string& torrc) {
  fs::create_directories(tor_dir);
  // The tor data directory is made owner-only before torrc is written into it. The socks and
  // control ports come from two separate free_port calls: they were free when chosen, but nothing
  // holds them until tor binds.
  fs::permissions(tor_dir, fs::perms::owner_all);
  testing::write_text(tor_dir / "torrc", torrc);
  return "\n[tor]\nmode = \"external\"\nexe_path = '" + tor_exe.string() +
         "'\nsocks_port = \"" + std::to_string(testing::free_port()) + "\"" +
         "\ncontrol_port = \"" + std::to_string(testing::free_port()) +
         "\"\ndata_dir = '" + tor_dir.string() + "'\n";
}

std::vector<int> processes_naming(const fs::path& dir) {
  std::vector<int> found;
  const std::string needle = dir.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries of /proc are process ids; names such as "self" or "net" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = testing::read_proc_file(entry.path() / "cmdline");
    // A substring match on the whole command line, so a process started on any path that contains
    // `dir` counts too.
    if (cmdline.find(needle) == std::string::npos) continue;
    // A zombie has ended; only a running process counts.
    if (testing::process_alive(std::stoi(name))) found.push_back(std::stoi(name));
  }
  return found;
}

namespace {

std::string first_line_of_stdout(CliSession& maker) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  // Stops at the first newline, after 240 s, or once pump reports the session can give no more. An
  // unfinished line yields "", which the caller's "qvt1" check rejects.
  while (maker.out().find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && maker.pump(100)) {
  }
  const size_t nl = maker.out().find('\n');
  return nl == std::string::npos ? "" : maker.out().substr(0, nl);
}

}  // namespace

OnionSwapResult onion_swap(testing::RegtestNode& node, const fs::path& tor_exe,
                           const std::string& maker_torrc, const std::string& taker_torrc) {
  OnionSwapResult r;
  testing::TempDir tors;
  r.tor_dirs = {tors / "maker-tor", tors / "taker-tor"};
  RegtestWallet maker_w(node, "maker", tor_section(tor_exe, r.tor_dirs[0], maker_torrc));
  RegtestWallet taker_w(node, "taker", tor_section(tor_exe, r.tor_dirs[1], taker_torrc));
  maker_w.fund_and_onboard(node);
  taker_w.fund_and_onboard(node);
  auto maker = maker_w.start("swap", with({"--make-onion"}, kFast));
  r.ticket = first_line_of_stdout(*maker);
  // Without a ticket there is no taker to start: the maker is collected and the result returns
  // with finished still false.
  if (!r.ticket.starts_with("qvt1")) {
    ADD_FAILURE() << "no ticket from the maker:\n" << maker->err();
    r.maker = maker->finish();
    return r;
  }
  auto taker = taker_w.start("swap", with({"--take", r.ticket}, kFast));
  SwapMiner miner(node, 1);
  r.finished = miner.run({maker.get(), taker.get()},
                         [&] { return ended(*maker) && ended(*taker); });
  EXPECT_TRUE(r.finished) << "maker:\n" << maker->err() << "\ntaker:\n" << taker->err();
  r.maker = maker->finish();
  r.taker = taker->finish();
  r.setups = miner.setups();
  if (std::getenv("QV_SHOW_LOGS"))
    std::cerr << "maker:\n" << r.maker.err << "taker:\n" << r.taker.err;
  // Checked only after both finish() calls, so each wallet has had the chance to stop its tor
  // child.
  for (const auto& dir : r.tor_dirs)
    EXPECT_EQ(processes_naming(dir), std::vector<int>{}) << "a tor outlived its wallet: " << dir;
  return r;
}

void expect_onion_swap_completed(testing::RegtestNode& node, const OnionSwapResult& r) {
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.maker.status, 0) << r.maker.err;
  ASSERT_EQ(r.taker.status, 0) << r.taker.err;
  EXPECT_EQ(r.maker.out, r.ticket + "\n");
  const auto has = [](const std::string& log, const std::string& line) {
    return log.find("[quorvane] " + line + "\n") != std::string::npos;
  };
  for (const CliResult* c : {&r.maker, &r.taker}) {
    EXPECT_TRUE(has(c->err, "tor: bootstrapping (up to 180 s)…")) << c->err;
    EXPECT_NE(c->err.find("[quorvane] tor: ready, socks 127.0.0.1:"), std::string::npos) << c->err;
    EXPECT_TRUE(has(c->err, "ticket rendezvous ok — negotiating")) << c->err;
    EXPECT_TRUE(has(c->err, "SWAP COMPLETED — our completion is confirmed on chain")) << c->err;
    EXPECT_EQ(c->err.find("ALARM"), std::string::npos) << c->err;
  }
  // The ticket names the published onion on the virtual port.
  const size_t at = r.maker.err.find("[quorvane] onion published: ");
  ASSERT_NE(at, std::string::npos) << r.maker.err;
  // 28 is the length of "[quorvane] onion published: ". The expected 67 characters are a
  // 56-character onion address plus ".onion" (62) and ":9735" (5).
  const std::string published =
      r.maker.err.substr(at + 28, r.maker.err.find('\n', at) - at - 28);
  EXPECT_EQ(published.size(), 62u + 5u) << published;
  EXPECT_TRUE(published.ends_with(".onion:9735")) << published;
  EXPECT_TRUE(has(r.maker.err, "listening on the onion (waiting up to 600s) — the taker needs Tor too"))
      << r.maker.err;
  EXPECT_TRUE(has(r.taker.err, "dialing onion swap-ticket peer at " + published + " over tor"))
      << r.taker.err;

  ASSERT_EQ(r.setups.size(), 2u);
  for (const auto& id : r.setups) EXPECT_TRUE(node.confirmations(id)) << id;
  // Every setup and completion txid either side logged is collected, and missing_on_node must find
  // each of them on the node.
  std::vector<std::string> sent;
  for (const CliResult* c : {&r.maker, &r.taker}) {
    const auto done = txids_after(c->err, "completion broadcast: ");
    ASSERT_EQ(done.size(), 1u) << c->err;
    EXPECT_TRUE(node.confirmations(done[0])) << done[0];
    for (const char* prefix : {"setup broadcast: ", "completion broadcast: "})
      for (auto& id : txids_after(c->err, prefix)) sent.push_back(id);
  }
  EXPECT_EQ(missing_on_node(node, sent), std::vector<std::string>{});
}

}  // namespace quorvane::cli_regtest
