/*
 * Starts and drives a throwaway bitcoind in regtest mode. `start` locates the binary, makes a
 * random data directory and calls `launch`, which forks the node and polls until its cookie
 * exists, a getblockcount call succeeds and its transaction index matches the tip. `launch` tries
 * up to three ports in turn. The RPC transport it keeps is the single channel that every rpc,
 * mining and query helper goes through, and `stop` closes it down. `stop`, `restart` and the
 * destructor each end the process with an RPC stop followed by a bounded wait and, if needed,
 * SIGKILL. A wallet-end hook stored in a function-local static lets test libraries check wallets
 * against the node.
 */
#include "support/regtest_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvane::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool executable(const fs::path& p) {
  return !p.empty() && ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p);
}

std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  // Empty PATH entries are skipped rather than treated as the current directory; the first
  // executable match wins.
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

// The snapshot's build script prints the node's path on its last line (building it first when
// this machine has none yet).
std::optional<fs::path> from_build_script(const fs::path& script) {
  if (!executable(script)) return std::nullopt;
  // The path is single-quoted for the shell and the script's standard error is discarded, so only
  // its standard output is parsed.
  const std::string cmd = "'" + script.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Trailing newlines are trimmed first, so output "building\n/opt/x/bitcoind\n" yields the last
  // line "/opt/x/bitcoind".
  const size_t nl = out.rfind('\n');
  const fs::path found = nl == std::string::npos ? out : out.substr(nl + 1);
  if (!executable(found)) return std::nullopt;
  return found;
}

fs::path fresh_dir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    // create_directory fails on a name that already exists, so a collision just draws another
    // random number; after 100 failures this throws.
    const fs::path p = fs::temp_directory_path() / ("qv-regtest-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("could not create a node data directory");
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD counts as exited, because a process already reaped elsewhere can no longer be waited
    // for.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

WalletEndCheck& wallet_end_check() {
  static WalletEndCheck check = nullptr;
  return check;
}

}  // namespace

void install_wallet_end_check(WalletEndCheck check) {
  wallet_end_check() = check;
}

void RegtestNode::wallet_use_ended(const WalletUse& wallet) {
  if (running() && wallet_end_check()) wallet_end_check()(*this, wallet);
}

// Binding to port 0 lets the kernel pick a free port, which is read back and released. Another
// process can take it before bitcoind binds, which is why `start` retries on new ports.
uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::optional<fs::path> find_bitcoind(std::string* why) {
  // A non-empty BITCOIND is final: if it is not executable, the search stops there without falling
  // back to PATH or the build script.
  if (const char* env = std::getenv("BITCOIND"); env && *env) {
    if (executable(env)) return fs::path(env);
    if (why) *why = std::string("BITCOIND=") + env + " is not an executable file";
    return std::nullopt;
  }
  if (auto p = on_path("bitcoind")) return p;
  const fs::path script =
      fs::path(QUORVANE_SOURCE_DIR) / ".." / "shared" / "bitcoin-core" / "build-bitcoind";
  if (auto p = from_build_script(script)) return p;
  if (why)
    *why = "no bitcoind: set BITCOIND, put bitcoind on PATH, or provide " + script.string();
  return std::nullopt;
}

std::unique_ptr<RegtestNode> RegtestNode::start(std::string* why) {
  const auto bitcoind = find_bitcoind(why);
  if (!bitcoind) return nullptr;
  std::unique_ptr<RegtestNode> node(new RegtestNode());
  node->bitcoind_ = *bitcoind;
  node->dir_ = fresh_dir();
  // Each attempt draws a fresh port; the loop ends as soon as `launch` leaves rpc_ set.
  for (int attempt = 0; attempt < 3 && !node->rpc_; ++attempt) {
    node->port_ = free_loopback_port();
    node->launch(why);
  }
  if (!node->rpc_) {
    if (why) *why = "bitcoind " + bitcoind->string() + " did not come up";
    return nullptr;
  }
  return node;
}

bool RegtestNode::restart(const std::vector<std::string>& extra_args, std::string* why) {
  stop();
  // Clearing the old transport first means success is judged only by the new process; the old
  // cookie is no longer valid once it restarts.
  rpc_.reset();
  launch(why, extra_args);
  return rpc_ != nullptr;
}

void RegtestNode::launch(std::string* why, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {
      bitcoind_.string(),
      "-datadir=" + dir_.string(),
      "-regtest",
      "-server",
      "-txindex",
      "-listen=0",
      "-connect=0",
      "-dnsseed=0",
      "-fixedseeds=0",
      "-listenonion=0",
      "-rpcbind=127.0.0.1",
      "-rpcallowip=127.0.0.1",
      "-rpcport=" + std::to_string(port_),
      "-printtoconsole=0",
      "-fallbackfee=0.0002",
  };
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (why) *why = "fork failed";
    return;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, the death signal would never arrive, so the child exits
    // instead of running an orphaned node.
    if (::getppid() != parent) _exit(125);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // A node that exited (its port taken, a bad argument) ends the wait early with pid_ cleared,
    // leaving rpc_ empty.
    if (::waitpid(pid, &st, WNOHANG) == pid) {  // died (port taken, bad argument...)
      pid_ = -1;
      break;
    }
    if (fs::exists(cookie_file())) {
      auto t = chain::HttpTransport::from_cookie_file(rpc_url(), cookie_file());
      if (t) {
        (*t)->set_deadline(std::chrono::seconds(30));
        // The cookie can appear before RPC answers, so only a successful getblockcount adopts the
        // transport; otherwise it is retried every 100 ms.
        if ((*t)->call("getblockcount", {})) {
          rpc_ = std::move(*t);
          break;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Until its transaction index has caught up with the chain (after a restart it re-reads the
  // blocks since its last save in the background), the node answers getrawtransaction from the
  // index as it was: a transaction of a block that has since left the chain reads unconfirmed
  // even once a new block holds it.
  while (rpc_ && std::chrono::steady_clock::now() < deadline) {
    // This wait shares the 60 s deadline with the startup wait above. When the deadline passes
    // first, launch returns with rpc_ still set.
    const auto info = rpc_->call("getindexinfo", {"txindex"});
    const auto tip = rpc_->call("getblockcount", {});
    if (info && tip && info->contains("txindex")) {
      const json& index = (*info)["txindex"];
      if (index.value("synced", false) && index.value("best_block_height", -1) == *tip) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A node that is still running but never answered is stopped so it does not linger.
  if (!rpc_ && pid_ > 0) stop();
  if (!rpc_ && why) *why = "bitcoind " + bitcoind_.string() + " did not come up";
}

RegtestNode::~RegtestNode() {
  stop();
  std::error_code ec;
  // Errors are ignored here; a directory that cannot be removed is left behind rather than
  // throwing from the destructor.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void RegtestNode::stop() {
  if (pid_ <= 0) return;
  // The RPC stop is a graceful request whose result is ignored. If the process has not exited 30 s
  // later it is killed, then waited on for up to 10 s.
  if (rpc_) (void)rpc_->call("stop", {});
  if (!wait_exit(pid_, std::chrono::seconds(30))) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, std::chrono::seconds(10));
  }
  pid_ = -1;
}

std::string RegtestNode::rpc_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

fs::path RegtestNode::cookie_file() const { return dir_ / "regtest" / ".cookie"; }

std::string RegtestNode::node_section() const {
  return "[node]\nrpc_url = \"" + rpc_url() + "\"\nrpc_cookie_file = '" + cookie_file().string() +
         "'\n";
}

chain::RpcResult<json> RegtestNode::try_rpc(const std::string& method,
                                           const std::vector<json>& params) {
  // After `stop`, calls fail at once with a transport error instead of reaching a node that is
  // gone.
  if (!rpc_ || pid_ <= 0) return std::unexpected(chain::RpcClientError::transport("node stopped"));
  return rpc_->call(method, params);
}

json RegtestNode::rpc(const std::string& method, const std::vector<json>& params) {
  auto r = try_rpc(method, params);
  if (!r) throw std::runtime_error(method + ": " + r.error().display());
  return *r;
}

uint32_t RegtestNode::height() { return rpc("getblockcount").get<uint32_t>(); }

std::vector<std::string> RegtestNode::mine_to(const std::string& address, uint32_t n) {
  return rpc("generatetoaddress", {n, address}).get<std::vector<std::string>>();
}

std::string RegtestNode::filler_descriptor() {
  // The node is asked once for the checksummed descriptor of raw(51), and the result is cached for
  // every later mining call.
  if (filler_.empty()) filler_ = rpc("getdescriptorinfo", {"raw(51)"})["descriptor"];
  return filler_;
}

void RegtestNode::mine(uint32_t n) {
  // Zero blocks skips the RPC entirely.
  if (n > 0) rpc("generatetodescriptor", {n, filler_descriptor()});
}

void RegtestNode::mine_empty(uint32_t n) {
  // generateblock with an empty transaction list leaves the mempool out; this takes one RPC per
  // block.
  for (uint32_t i = 0; i < n; ++i) rpc("generateblock", {filler_descriptor(), json::array()});
}

void RegtestNode::mine_with(const std::vector<std::string>& raw_txs) {
  rpc("generateblock", {filler_descriptor(), raw_txs});
}

std::string RegtestNode::coinbase_txid(const std::string& block_hash) {
  // Verbosity 1 lists the block's txids, and the first one is always the coinbase.
  return rpc("getblock", {block_hash, 1})["tx"][0].get<std::string>();
}

bool RegtestNode::in_mempool(const std::string& txid) {
  // Any failure counts as absent, including a stopped node or a transport error.
  return try_rpc("getmempoolentry", {txid}).has_value();
}

std::optional<uint32_t> RegtestNode::confirmations(const std::string& txid) {
  auto r = try_rpc("getrawtransaction", {txid, true});
  // An unconfirmed transaction carries no "confirmations" field and yields nothing, as does any
  // RPC failure.
  if (!r || !r->contains("confirmations")) return std::nullopt;
  return (*r)["confirmations"].get<uint32_t>();
}

}  // namespace quorvane::testing
