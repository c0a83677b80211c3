// `recover --dry-run` on a real regtest node changes nothing durable: after each dry run the data
// directory holds the same file names with the same bytes, while a real `recover` at the same
// point writes (the chain-spent unit marked in the ledger, the record advanced to Refunded, the
// settlement output registered, a corrupt record moved aside). The wallet is the taker of a swap
// killed once both escrows confirmed, followed until its refund is home.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <map>

#include "regtest_wallets.h"

namespace quorvane::cli_regtest {
namespace {

namespace fs = std::filesystem;

// Every entry under `dir` by relative name: a file's bytes, or "<dir>" for a directory.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      files[name] = "<dir>";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    files[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Runs `recover --dry-run` and checks that the data directory did not change.
CliResult dry_run_leaves_no_trace(const RegtestWallet& w, const std::string& when) {
  const auto before = snapshot(w.data_dir());
  const CliResult r = w.run("recover", {"--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(changed_files(before, snapshot(w.data_dir())), std::vector<std::string>{})
      << when << ":\n"
      << r.err;
  return r;
}

TEST(RegtestDryRun, RecoverDryRunLeavesTheDataDirectoryByteForByte) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  auto [m, t] = start_ticket_swap(maker, taker);
  ASSERT_NE(m->err().find("swap ticket (send this whole line to your taker): "), std::string::npos)
      << m->err();

  // The taker stops before the block that confirms the last escrow and dies right after it.
  SwapMiner miner(*node, 1);
  miner.before_role_block = [&] {
    EXPECT_TRUE(record_written(*t, taker)) << t->err();
    t->signal(SIGSTOP);
  };
  miner.after_role_block = [&] { t->kill(); };
  ASSERT_TRUE(miner.run({m.get(), t.get()}, [&] { return miner.escrows_in(); }))
      << m->err() << t->err();

  // A record file that cannot be opened, which a real open moves aside.
  std::ofstream(taker.data_dir() / (std::string(64, 'c') + ".swap")) << "not a sealed record";

  // Escrows confirmed, refund not due: a real run would mark the spent unit, move the corrupt
  // record aside and correct the refund's maturity.
  CliResult r = dry_run_leaves_no_trace(taker, "escrows confirmed");
  EXPECT_NE(r.err.find("refund not yet actionable"), std::string::npos) << r.err;

  // The maker refunds on its own; the taker's refund comes due as blocks go by.
  miner.blocks_per_round = 10;
  ASSERT_TRUE(miner.run({m.get()}, [&] { return ended(*m); })) << m->err();
  ASSERT_EQ(m->finish().status, 0);
  for (int i = 0; i < 30; ++i) {
    r = dry_run_leaves_no_trace(taker, "refund maturing");
    if (r.err.find(": dry-run — would broadcast the pre-armed refund") != std::string::npos) break;
    node->mine(10);
  }
  ASSERT_NE(r.err.find(": dry-run — would broadcast the pre-armed refund"), std::string::npos)
      << r.err;
  EXPECT_TRUE(node->rpc("getrawmempool").empty());

  // Broadcast for real, confirmed: the dry run only says it would advance the record.
  r = taker.run("recover");
  ASSERT_NE(r.err.find(": pre-armed refund broadcast ("), std::string::npos) << r.err;
  node->mine(1);
  r = dry_run_leaves_no_trace(taker, "refund confirmed");
  EXPECT_NE(r.err.find(": dry-run — refund confirmed; would advance the record"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("registered ("), std::string::npos) << r.err;
  CliResult status = taker.run("status");
  EXPECT_EQ(status.out.find("Refunded"), std::string::npos) << status.out;

  // The real run does what the dry run described.
  const auto before = snapshot(taker.data_dir());
  r = taker.run("recover");
  EXPECT_NE(r.err.find("record advanced to Refunded"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": settlement output "), std::string::npos) << r.err;
  EXPECT_FALSE(changed_files(before, snapshot(taker.data_dir())).empty());
  status = taker.run("status");
  EXPECT_NE(status.out.find("Refunded"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace quorvane::cli_regtest
