// A private Bitcoin Core regtest node for one test: a fresh data directory, a free loopback RPC
// port, cookie authentication, no peers and no outside network. The node is started by `start`
// and stopped by the destructor (RPC "stop", a bounded wait, then SIGKILL), so no node outlives
// the test that made it; the kernel also kills it if the test process dies first.
//
// The bitcoind binary comes from the BITCOIND environment variable, else PATH, else the
// snapshot's build script at <checkout>/../shared/bitcoin-core/build-bitcoind (which prints the
// path of a node it built once per machine). Tests skip with a loud line when none can be had.
//
// Nothing here uses GoogleTest, so benchmarks and tools can link it too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/rpc_transport.h"

namespace quorvane::testing {

// A wallet that used a node, as a check at the end of its use needs it: its home (the working
// directory of its programs), its data directory and its passphrase. `waived` says why its ledger
// may disagree with the node (a data directory the test deleted, say); the check is then skipped.
struct WalletUse {
  std::string name;
  std::filesystem::path home, data_dir;
  std::string passphrase;
  std::optional<std::string> waived;
};

class RegtestNode;
// What runs for each wallet when its use of a running node ends. None unless a test library
// installs one (the ledger check of ledger_check.h does); benchmarks run without.
using WalletEndCheck = void (*)(RegtestNode& node, const WalletUse& wallet);
void install_wallet_end_check(WalletEndCheck check);

// A loopback port nobody listened on a moment ago (0 when none could be had).
uint16_t free_loopback_port();

// The bitcoind to run, or nothing (with the reason in `why`).
std::optional<std::filesystem::path> find_bitcoind(std::string* why = nullptr);

class RegtestNode {
 public:
  // Starts a node and waits until its RPC answers (up to 60 s). Nothing, with the reason in
  // `why`, when no bitcoind can be found or it does not come up.
  static std::unique_ptr<RegtestNode> start(std::string* why = nullptr);
  ~RegtestNode();
  RegtestNode(const RegtestNode&) = delete;
  RegtestNode& operator=(const RegtestNode&) = delete;

  uint16_t rpc_port() const { return port_; }
  std::string rpc_url() const;
  std::filesystem::path cookie_file() const;
  const std::filesystem::path& data_dir() const { return dir_; }
  // A [node] section for quorvane.toml pointing at this node with cookie authentication.
  std::string node_section() const;

  // One RPC; a node error or a transport failure throws std::runtime_error with its text.
  nlohmann::json rpc(const std::string& method, const std::vector<nlohmann::json>& params = {});
  // Like rpc, but hands the failure back instead of throwing.
  chain::RpcResult<nlohmann::json> try_rpc(const std::string& method,
                                           const std::vector<nlohmann::json>& params = {});

  uint32_t height();
  // Mines `n` blocks paying `address`; answers the block hashes.
  std::vector<std::string> mine_to(const std::string& address, uint32_t n);
  // Mines `n` blocks to an anyone-can-spend script nobody here cares about.
  void mine(uint32_t n);
  // Mines `n` blocks that include no mempool transaction.
  void mine_empty(uint32_t n);
  // Mines one block that holds exactly the transactions `raw_txs` (hex), whatever the mempool
  // holds or refuses (a double-spend of a mempool transaction included).
  void mine_with(const std::vector<std::string>& raw_txs);
  // The coinbase txid of the block `hash`.
  std::string coinbase_txid(const std::string& block_hash);
  // Whether `txid` (display hex) is in the mempool / confirmed (via the transaction index).
  bool in_mempool(const std::string& txid);
  std::optional<uint32_t> confirmations(const std::string& txid);

  // Stops the node now (RPC stop, wait, then kill). Idempotent.
  void stop();
  // Stops the node and starts it again on the same data directory and port with `extra_args`
  // (say "-minrelaytxfee=0.0005") added to its usual command line; it keeps its chain, and its
  // mempool unless the arguments say otherwise. The cookie is new, as after any restart. False,
  // with the reason in `why`, when it does not come back up.
  bool restart(const std::vector<std::string>& extra_args = {}, std::string* why = nullptr);
  bool running() const { return pid_ > 0; }

  // A wallet's use of this node ends (its fixture is going away, with its files): the installed
  // check runs for it while the node is still up; nothing when the node was stopped.
  void wallet_use_ended(const WalletUse& wallet);

 private:
  RegtestNode() = default;
  std::string filler_descriptor();
  // Starts bitcoind on dir_ and port_ with `extra_args` and waits until its RPC answers (60 s);
  // rpc_ stays empty when it does not.
  void launch(std::string* why, const std::vector<std::string>& extra_args = {});

  std::filesystem::path bitcoind_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<chain::HttpTransport> rpc_;
  std::string filler_;
};

}  // namespace quorvane::testing

// Starts a node into `var` (a std::unique_ptr<RegtestNode>), or skips the test with a loud line
// on standard error saying why no node could be had.
#define QV_REGTEST_NODE_OR_SKIP(var)                                                    \
  std::string var##_why;                                                                \
  auto var = ::quorvane::testing::RegtestNode::start(&var##_why);                       \
  if (!var) {                                                                           \
    std::fprintf(stderr, "\n*** SKIPPING real-node test: %s ***\n\n", var##_why.c_str()); \
    GTEST_SKIP() << "no regtest node: " << var##_why;                                   \
  }
