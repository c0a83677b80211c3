/*
 * Runs the built wallet program against a live regtest node for integration tests. RegtestWallet
 * gives each wallet a temporary home with its own config and data directory, and sends the
 * passphrase on standard input for every finished run or started session. When a wallet is
 * destroyed it reports the end of its use to the node, with its paths, passphrase and any waiver.
 * Free helpers read the program's text output (addresses, "<prefix><txid>" log lines, status coin
 * lines), compare snapshots of wallet files, and ask the node which transaction spends a Setup's
 * escrow. SwapMiner pumps running swap sessions and mines on a timer, landing the block that
 * confirms both Setups at a height whose role bit matches the one requested.
 */
#include "regtest_wallets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "chain/scan_memory.h"
#include "settlement/state_machine.h"
#include "support/cli_wallet.h"
#include "support/ledger_check.h"
#include "tx/escrow.h"
#include "tx/outpoint.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_regtest {

namespace fs = std::filesystem;

// The paths are built from tmp_, so tmp_ must stay declared before home_, data_dir_ and config_;
// fields are initialised in declaration order.
RegtestWallet::RegtestWallet(testing::RegtestNode& node, const std::string& name,
                             const std::string& extra_config, bool established)
    : node_(node),
      name_(name),
      home_(tmp_ / name),
      data_dir_(tmp_ / name / "data"),
      config_(tmp_ / name / "quorvane.toml") {
  testing::install_ledger_check();
  fs::create_directories(home_);
  // The node's own section comes first and extra_config is appended after it as raw text.
  testing::write_cli_config(config_, data_dir_, "regtest", node.node_section() + extra_config);
  // Without this the data directory stays empty, so a `restore` can fill it.
  if (established) testing::make_established_wallet(data_dir_, kPassphrase);
}

RegtestWallet::~RegtestWallet() {
  // waived_ is empty unless ledger_may_disagree was called.
  node_.wallet_use_ended({name_, home_, data_dir_, kPassphrase, waived_});
}

std::vector<std::string> RegtestWallet::argv(const std::string& command,
                                             const std::vector<std::string>& args) const {
  // The command comes first, then the shared flags, so `args` always follow the configuration.
  std::vector<std::string> v{command, "--config", config_.string(), "--passphrase-stdin"};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

CliResult RegtestWallet::run(const std::string& command,
                             const std::vector<std::string>& args) const {
  return cli_wallet_test::run_cli(argv(command, args), std::string(kPassphrase) + "\n", home_);
}

std::unique_ptr<CliSession> RegtestWallet::start(const std::string& command,
                                                 const std::vector<std::string>& args) const {
  auto s = std::make_unique<CliSession>(argv(command, args), home_);
  // The passphrase is sent at once, so callers must not send it again before reading output.
  s->send(std::string(kPassphrase) + "\n");
  return s;
}

std::string RegtestWallet::address() const {
  const CliResult r = run("address");
  const std::string marker = "): ";
  const size_t at = r.out.find(marker);
  // The failure is non-fatal, so the test goes on with an empty address.
  if (r.status != 0 || at == std::string::npos) {
    ADD_FAILURE() << "address failed: " << r.err;
    return "";
  }
  const size_t end = r.out.find('\n', at);
  // The address is the rest of the first line holding "): ". Given "address (x): bcrt1q...\n" this
  // returns "bcrt1q...". With no newline after it, end is npos and substr takes the text to the
  // end.
  return r.out.substr(at + marker.size(), end - at - marker.size());
}

std::string RegtestWallet::fund(testing::RegtestNode& node) const {
  // The deposit is output 0 of the coinbase in the one block mined to this address.
  const auto blocks = node.mine_to(address(), 1);
  const std::string txid = node.coinbase_txid(blocks.at(0));
  // Another 100 blocks bring the coinbase to the maturity a spend needs.
  node.mine(100);
  return txid + ":0";
}

void RegtestWallet::fund_and_onboard(testing::RegtestNode& node) const {
  const std::string deposit = fund(node);
  auto s = start("onboard", {deposit, "--accept-phase0", "--wait-secs", "120"});
  // The split's block is mined only after the program reports the broadcast, so that block holds
  // the split.
  s->wait_err("split broadcast: ");
  node.mine(1);
  const CliResult r = s->finish();
  // On failure the ASSERT returns early and the 440 maturity blocks are not mined.
  ASSERT_EQ(r.status, 0) << r.err;
  // Past every unit's maturity height (up to 72 hours of blocks after the split).
  node.mine(440);
}

std::map<std::string, std::string> wallet_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Any file whose name contains "lock" is skipped. Each file is read in binary and keyed by its
    // path relative to `dir`.
    if (!e.is_regular_file() || e.path().filename().string().find("lock") != std::string::npos)
      continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[std::filesystem::relative(e.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

std::map<std::string, std::string> ledger_and_records(const std::filesystem::path& dir) {
  auto files = wallet_files(dir);
  std::erase_if(files, [](const auto& f) {
    // The match is on the file name alone, so the scan memory is dropped from any subdirectory.
    return std::filesystem::path(f.first).filename() == chain::ScanMemory::kFileName;
  });
  return files;
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> changed_files(const std::map<std::string, std::string>& a,
                                       const std::map<std::string, std::string>& b) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : a)
    if (!b.contains(name) || b.at(name) != bytes) names.push_back(name);
  for (const auto& [name, bytes] : b)
    if (!a.contains(name)) names.push_back(name);
  return names;
}

testing::ProgramRun run_home(const testing::FinishedHome& h, std::string_view pass,
                             const std::vector<std::string>& args) {
  // args.front() is taken as the command, so `args` must not be empty.
  std::vector<std::string> argv{args.front(), "--config", h.config.string(), "--passphrase-stdin"};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return testing::run_program(testing::built_program("quorvane-cli"), argv,
                              std::string(pass) + "\n", h.dir);
}

void onboard_home(testing::RegtestNode& node, const testing::FinishedHome& h,
                  std::string_view pass) {
  const testing::ProgramRun a = run_home(h, pass, {"address"});
  ASSERT_EQ(a.status, 0) << a.err;
  const size_t at = a.out.find("): ");
  ASSERT_NE(at, std::string::npos) << a.out;
  // 3 is the length of "): "; the address is read the same way as in RegtestWallet::address.
  const std::string address = a.out.substr(at + 3, a.out.find('\n', at) - at - 3);
  const auto blocks = node.mine_to(address, 1);
  const std::string deposit = node.coinbase_txid(blocks.at(0)) + ":0";
  node.mine(100);
  CliSession s({"onboard", "--config", h.config.string(), "--passphrase-stdin", deposit,
                "--accept-phase0", "--wait-secs", "120"},
               h.dir, testing::built_program("quorvane-cli"));
  s.send(std::string(pass) + "\n");
  // This is the same onboarding as fund_and_onboard, except that a missing "split broadcast: "
  // line fails the test before any block is mined.
  ASSERT_NE(s.wait_err("split broadcast: "), std::string::npos) << s.err();
  node.mine(1);
  const CliResult r = s.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  node.mine(440);
}

TicketSwap start_ticket_swap(const RegtestWallet& maker, const RegtestWallet& taker,
                             const std::vector<std::string>& extra) {
  TicketSwap s;
  const std::string where = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  s.maker = maker.start("swap", with({"--make", where}, extra));
  const std::string marker = "swap ticket (send this whole line to your taker): ";
  // The ticket is the text from the position wait_err returns up to the end of that line. If the
  // marker never appears, the taker is started with an empty ticket.
  const size_t at = s.maker->wait_err(marker);
  const std::string ticket =
      at == std::string::npos ? "" : s.maker->err().substr(at, s.maker->err().find('\n', at) - at);
  s.taker = taker.start("swap", with({"--take", ticket}, extra));
  return s;
}

std::string session_of(const std::string& log) {
  const std::string marker = "negotiated swap session ";
  const size_t at = log.find(marker);
  // The substring may be shorter than 64 when the log ends early; callers check the size.
  return at == std::string::npos ? "" : log.substr(at + marker.size(), 64);
}

bool record_written(CliSession& s, const RegtestWallet& w, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto written = [&] {
    const std::string sid = session_of(s.err());
    // The record is the file "<session id>.swap" directly in the data directory.
    return sid.size() == 64 && std::filesystem::exists(w.data_dir() / (sid + ".swap"));
  };
  while (!written() && std::chrono::steady_clock::now() < deadline && !ended(s)) s.pump(25);
  // This is checked once more, so a record written just as the program ended still counts.
  return written();
}

std::vector<std::string> txids_after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  // The search resumes after each prefix, so every line is looked at.
  for (size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + prefix.size())) {
    const std::string id = text.substr(at + prefix.size(), 64);
    // Only 64 lowercase hex characters count as a txid; uppercase or short ids are dropped.
    if (id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos)
      found.push_back(id);
  }
  return found;
}

std::string first_input(testing::RegtestNode& node, const std::string& txid) {
  // The transaction is asked for in verbose form to read input 0's txid and vout.
  const auto tx = node.rpc("getrawtransaction", {txid, true});
  const auto& in = tx.at("vin").at(0);
  return in.at("txid").get<std::string>() + ":" + std::to_string(in.at("vout").get<uint32_t>());
}

std::string escrow_spender_in_mempool(testing::RegtestNode& node, const std::string& setup) {
  const nlohmann::json prevout = {{"txid", setup}, {"vout", tx::kSetupEscrowVout}};
  const auto pooled = node.rpc("gettxspendingprevout", {nlohmann::json::array({prevout})});
  // An empty answer or no "spendingtxid" means nothing in the mempool spends the escrow.
  if (pooled.empty() || !pooled[0].contains("spendingtxid")) return {};
  return pooled[0].at("spendingtxid").get<std::string>();
}

std::string escrow_spender(testing::RegtestNode& node, const std::string& setup) {
  // The mempool is checked first; the chain is scanned only when nothing pooled spends the escrow.
  if (std::string pooled = escrow_spender_in_mempool(node, setup); !pooled.empty()) return pooled;
  const auto made = node.rpc("getrawtransaction", {setup, true});
  // A Setup not in a block has no confirmed spender to search for.
  if (!made.contains("blockhash")) return {};
  const uint32_t from =
      node.rpc("getblockheader", {made.at("blockhash")}).at("height").get<uint32_t>();
  // The scan starts at the Setup's own block, so a spender confirmed in that same block is found.
  // It returns the first spender in height order.
  for (uint32_t h = from; h <= node.height(); ++h) {
    const auto block = node.rpc("getblock", {node.rpc("getblockhash", {h}), 2});
    for (const auto& t : block.at("tx"))
      for (const auto& in : t.at("vin"))
        if (in.contains("txid") && in.at("txid") == setup && in.at("vout") == tx::kSetupEscrowVout)
          return t.at("txid").get<std::string>();
  }
  return {};
}

std::string completion_of(testing::RegtestNode& node, const std::string& side,
                          const std::string& log, const std::string& partner_setup) {
  const auto named = txids_after(log, "completion broadcast: ");
  // The log's id is trusted only when at least one line names a completion and all such lines name
  // the same one: {A, A} gives A.
  if (!named.empty() && std::all_of(named.begin(), named.end(),
                                    [&](const std::string& id) { return id == named[0]; }))
    return named[0];
  const std::string found = escrow_spender(node, partner_setup);
  std::cerr << "[ note ] the " << side << "'s log names no single completion (" << named.size()
            << " line(s)); the node's spend of the partner's escrow: "
            << (found.empty() ? "none" : found) << "\n[" << side << " swap]\n"
            << log;
  // With {A, B} this returns empty even if the node shows a spender. With no lines it returns the
  // node's spender, or empty.
  return named.empty() ? found : std::string{};
}

std::string held(const std::string& status_out) {
  std::string kept;
  std::istringstream in(status_out);
  for (std::string l; std::getline(in, l);)
    if (!l.starts_with("chain:    ")) kept += l + "\n";
  return kept;
}

std::string coin_state(const std::string& status_out, const std::string& outpoint) {
  // The outpoint whole: "<txid>:4" must not find "<txid>:41".
  size_t at = status_out.find("  " + outpoint);
  // This skips matches that run on into a longer vout. The match must end at the end of the text,
  // a newline or a space.
  while (at != std::string::npos) {
    const size_t end = at + 2 + outpoint.size();
    if (end == status_out.size() || status_out[end] == '\n' || status_out[end] == ' ') break;
    at = status_out.find("  " + outpoint, at + 1);
  }
  if (at == std::string::npos) return "";
  // With no newline before the match, rfind gives npos and npos + 1 wraps to 0, the start of the
  // text.
  const size_t line = status_out.rfind('\n', at) + 1;
  const std::string text = status_out.substr(line, at - line);
  const size_t sats = text.find(" sats  ");
  if (sats == std::string::npos) return "";
  const std::string rest = text.substr(sats + 7);
  // For "  5000 sats  unit/live  <txid>:4", text is "  5000 sats  unit/live" and this returns
  // "unit/live".
  return rest.substr(0, rest.find(' '));
}

std::vector<std::pair<uint64_t, std::string>> coins_of(
    const std::string& status, const std::vector<std::string>& class_states) {
  std::vector<std::pair<uint64_t, std::string>> out;
  std::istringstream in(status);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string sats, unit, class_state, outpoint;
    // Lines without four words, or whose second word is not "sats", are not coin lines.
    if (!(words >> sats >> unit >> class_state >> outpoint) || unit != "sats") continue;
    if (std::ranges::find(class_states, class_state) == class_states.end()) continue;
    // Coins are kept in listing order.
    out.emplace_back(std::stoull(sats), outpoint);
  }
  return out;
}

void show(const char* who, const std::string& err) {
  // Any value of the variable turns the output on.
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << who << ":\n" << err;
}

std::vector<std::string> missing_on_node(testing::RegtestNode& node,
                                         const std::vector<std::string>& txids) {
  std::vector<std::string> missing;
  for (const auto& id : txids)
    if (!node.in_mempool(id) && !node.confirmations(id)) missing.push_back(id);
  return missing;
}

}  // namespace quorvane::cli_regtest

namespace quorvane::cli_regtest {

std::vector<std::string> setup_txids(const std::vector<CliSession*>& sessions) {
  std::vector<std::string> ids;
  for (CliSession* s : sessions)
    for (const auto& id : txids_after(s->err(), "setup broadcast: "))
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

void SwapMiner::mine_round(const std::vector<CliSession*>& sessions) {
  // Until the role block is in, the Setup list is read again from the logs every round.
  if (!escrows_in_) {
    setups_ = setup_txids(sessions);
    if (setups_.size() == 2) {
      const bool a_seen = node_.in_mempool(setups_[0]) || node_.confirmations(setups_[0]);
      const bool b_seen = node_.in_mempool(setups_[1]) || node_.confirmations(setups_[1]);
      if (a_seen && b_seen) {
        // The dereference relies on txids_after, which passes only 64-hex ids.
        const auto a = *tx::txid_from_hex(setups_[0]);
        const auto b = *tx::txid_from_hex(setups_[1]);
        uint32_t h = node_.height() + 1;
        while ((settlement::state_machine::role_hash(a, b, h)[31] & 1) != bit_) ++h;
        node_.mine_empty(h - node_.height() - 1);
        if (before_role_block) before_role_block();
        node_.mine(1);
        if (after_role_block) after_role_block();
        // If either Setup is still unconfirmed, escrows_in_ stays false and the next round tries
        // again.
        escrows_in_ = node_.confirmations(setups_[0]) && node_.confirmations(setups_[1]);
        return;
      }
    }
    // A Setup the node took before its wallet's log line was read would be mined here, at a
    // height its role bit was not chosen for: mine only what the logs have named.
    const auto pool = node_.rpc("getrawmempool");
    if (pool.empty()) return;
    for (const auto& id : pool)
      if (std::find(setups_.begin(), setups_.end(), id.get<std::string>()) == setups_.end()) return;
    node_.mine(1);
    return;
  }
  // Once both escrows are in, each round mines blocks_per_round blocks.
  node_.mine(blocks_per_round);
}

bool SwapMiner::run(const std::vector<CliSession*>& sessions, const std::function<bool()>& done,
                    std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto next_round = std::chrono::steady_clock::now() + round;
  // If `done` already holds, this returns true at once without mining.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Each session is pumped for up to 25 ms per pass, which spaces the done and deadline checks.
    for (CliSession* s : sessions) s->pump(25);
    if (std::chrono::steady_clock::now() >= next_round) {
      if (!hold || !hold()) mine_round(sessions);
      // The next round is timed from the end of this one, so a slow round pushes the following
      // round back.
      next_round = std::chrono::steady_clock::now() + round;
    }
  }
  return true;
}

// The baseline manifest at version 1 with a tier of `tier` sats and reserve coins of `reserve`
// (a reserve must be smaller than the tier), composed (every check the manifest tool's
// compose-check runs) and signed by the public test operator. Empty when refused.
std::vector<uint8_t> small_manifest(uint64_t tier, uint64_t reserve) {
  namespace manifest = wallet::manifest;
  const auto base = manifest::baseline_manifest();
  auto params = base.params;
  params.tier_d_sats = tier;
  params.cpfp_reserve_sats = reserve;
  // Only the tier and the reserve differ from the baseline; every other field is copied.
  const auto m =
      manifest::SignedManifest::compose(1, params, base.posture, base.minimal, base.moderate,
                                        base.aggressive, base.cofunding_jitter_max, base.quorum_q);
  if (!m) {
    // The failure is non-fatal; the empty result makes take_small_manifest's assertion fail.
    ADD_FAILURE() << m.error();
    return {};
  }
  const auto envelope = manifest::sign_manifest(*m, manifest::ModeledTrustRoot::test_secret());
  if (!envelope) {
    ADD_FAILURE() << envelope.error();
    return {};
  }
  // The signed envelope's bytes are copied into the returned vector.
  return {envelope->begin(), envelope->end()};
}

void take_small_manifest(const RegtestWallet& w, uint64_t tier, uint64_t reserve) {
  const auto envelope = small_manifest(tier, reserve);
  ASSERT_FALSE(envelope.empty());
  const auto file = w.home() / "small.manifest";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(envelope.data()), std::streamsize(envelope.size()));
  const CliResult r = w.run("manifest", {"ingest", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace quorvane::cli_regtest
