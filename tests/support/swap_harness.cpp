/*
 * Test plumbing for swaps between wallet threads. WalletView forwards broadcasts to a chain, can
 * refuse chosen transactions and logs the ones it sends on in a ChainLog. verify_chain_signatures
 * later decodes that log and re-checks every Taproot key-path and script-path signature against
 * the outputs spent. PeerLink wraps a transport so a test can cut it after a set number of frames,
 * and loopback_pair makes two joined links over TCP. Wallets bracket each step with StepGate's
 * begin_step and end_step, and Miner::block waits for every joined wallet to step on the current
 * block, holds new steps out, mines, then advances the epoch.
 */
#include "support/swap_harness.h"

#include <algorithm>
#include <system_error>

#include "settlement/state_machine.h"
#include "tx/schnorr.h"
#include "tx/sighash.h"
#include "tx/taproot.h"

namespace quorvane::testing {

// ---- ChainLog / WalletView ----------------------------------------------------------------------

void ChainLog::add(std::span<const uint8_t> raw) {
  std::lock_guard lock(mu_);
  // Counted before the duplicate check, so accepted_ counts every broadcast while txs_ keeps each
  // distinct transaction once.
  accepted_.fetch_add(1);
  // A re-broadcast of a known transaction is accepted again; it is logged once.
  for (const auto& t : txs_)
    if (std::equal(t.begin(), t.end(), raw.begin(), raw.end())) return;
  txs_.emplace_back(raw.begin(), raw.end());
}

std::vector<std::vector<uint8_t>> ChainLog::all() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock, so callers can iterate without holding it.
  return txs_;
}

bool WalletView::refused(std::span<const uint8_t> raw) const {
  if (!refuse) return false;
  // Bytes that do not decode are never refused; they go on to the chain.
  auto tx = tx::Transaction::decode(raw);
  return tx && refuse(*tx);
}

Result<chain::Txid> WalletView::broadcast(std::span<const uint8_t> raw) const {
  if (refused(raw)) return fail(Error::rpc("harness: wallet is down"));
  auto id = QV_TRY(chain_.broadcast(raw));
  log_.add(raw);
  return id;
}

Result<std::pair<chain::Txid, chain::Txid>> WalletView::submit_package(
    std::span<const uint8_t> parent, std::span<const uint8_t> child) const {
  // A refusal of either transaction sends neither to the chain; the log gets the parent before the
  // child.
  if (refused(parent) || refused(child)) return fail(Error::rpc("harness: wallet is down"));
  auto ids = QV_TRY(chain_.submit_package(parent, child));
  log_.add(parent);
  log_.add(child);
  return ids;
}

// ---- PeerLink -----------------------------------------------------------------------------------

PeerLink::~PeerLink() { t_.shutdown(); }

void PeerLink::cut() {
  // exchange makes the first cut the only one that shuts the transport down.
  if (!cut_.exchange(true)) t_.shutdown();
}

Status PeerLink::send(std::span<const uint8_t> frame) {
  if (cut_.load()) return fail(wallet::transport::hung_up());
  QV_CHECK(t_.send(frame));
  // Counts frames actually sent, this one included: with cut_after_sends at 2 the second frame
  // still goes out, then on_cut runs and the link is cut, so a third send fails as hung up.
  const size_t n = sends_.fetch_add(1) + 1;
  if (cut_after_sends && n >= *cut_after_sends) {
    if (on_cut) on_cut();
    cut();
  }
  return {};
}

Result<std::vector<uint8_t>> PeerLink::recv() {
  if (cut_.load()) return fail(wallet::transport::hung_up());
  auto f = QV_TRY(t_.recv());
  const size_t n = recvs_.fetch_add(1) + 1;
  // The frame that reaches the limit is still returned to the caller.
  if (cut_after_recvs && n >= *cut_after_recvs) {
    if (on_cut) on_cut();
    cut();
  }
  return f;
}

Result<std::pair<std::unique_ptr<PeerLink>, std::unique_ptr<PeerLink>>> loopback_pair(
    std::chrono::milliseconds io_timeout) {
  // Port 0 asks for any free port.
  auto listener = platform::TcpListener::bind_loopback(0);
  if (!listener) return fail(Error::abort("harness: cannot listen on loopback"));
  auto addr = listener->local_addr();
  if (!addr) return fail(Error::abort("harness: no listener address"));
  // Connecting before accepting works on one thread: the connection waits in the listener's
  // backlog until accept takes it.
  auto client = platform::TcpStream::connect(*addr);
  if (!client) return fail(Error::abort("harness: loopback connect failed"));
  auto server = listener->accept();
  if (!server) return fail(Error::abort("harness: loopback accept failed"));
  auto a = QV_TRY(wallet::transport::TcpTransport::from_stream(std::move(*client)));
  auto b = QV_TRY(wallet::transport::TcpTransport::from_stream(std::move(*server)));
  // With a timeout on both ends, a silent peer ends a recv instead of blocking it indefinitely.
  QV_CHECK(a.set_io_timeout(io_timeout));
  QV_CHECK(b.set_io_timeout(io_timeout));
  return std::make_pair(std::make_unique<PeerLink>(std::move(a)),
                        std::make_unique<PeerLink>(std::move(b)));
}

// ---- StepGate / Miner ---------------------------------------------------------------------------

void StepGate::join(int id) {
  std::lock_guard lock(mu_);
  // 0 is below epoch_ + 1 for every epoch, so a wallet that joins must finish one step before the
  // miner may block.
  done_[id] = 0;
  cv_.notify_all();
}

void StepGate::leave(int id) {
  std::lock_guard lock(mu_);
  done_.erase(id);
  cv_.notify_all();
}

uint64_t StepGate::begin_step() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_; });
  ++stepping_;
  return epoch_;
}

void StepGate::end_step(int id, uint64_t epoch) {
  std::lock_guard lock(mu_);
  // An end_step without a matching begin_step cannot take the count below zero.
  if (stepping_ > 0) --stepping_;
  auto it = done_.find(id);
  // Stored as the epoch after the step's and only ever raised, so a late end of an older step
  // never lowers it; an id that never joined only releases stepping_.
  if (it != done_.end()) it->second = std::max(it->second, epoch + 1);
  cv_.notify_all();
}

void StepGate::wait_next(uint64_t epoch) const {
  std::unique_lock lock(mu_);
  // Returns after idle_ even with no new block, so a wallet still steps periodically.
  cv_.wait_for(lock, idle_, [&] { return epoch_ != epoch; });
}

bool StepGate::wait_all_stepped(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // With no wallet joined this holds at once.
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& [id, done] : done_)
      if (done < epoch_ + 1) return false;
    return true;
  });
}

bool StepGate::hold_for_block(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  const bool stepped = cv_.wait_until(lock, until, [&] {
    for (const auto& [id, done] : done_)
      if (done < epoch_ + 1) return false;
    return true;
  });
  if (!stepped) return false;
  // Set only once every wallet has stepped, it keeps new steps out; the next wait lets steps begun
  // in between finish. Both waits share one deadline.
  held_ = true;
  if (cv_.wait_until(lock, until, [&] { return stepping_ == 0; })) return true;
  // Giving up releases the hold and wakes wallets queued in begin_step.
  held_ = false;
  cv_.notify_all();
  return false;
}

void StepGate::advance() {
  std::lock_guard lock(mu_);
  // Releases the hold and wakes wallets in wait_next and begin_step, which now see the new epoch.
  ++epoch_;
  held_ = false;
  cv_.notify_all();
}

size_t StepGate::live() const {
  std::lock_guard lock(mu_);
  return done_.size();
}

int role_bit(const tx::Txid& a, const tx::Txid& b, uint32_t s) {
  return settlement::state_machine::role_hash(a, b, s)[31] & 1;
}

void Miner::pick_role_bit(WatchedEscrow a, WatchedEscrow b, int bit) {
  watched_ = std::make_pair(a, b);
  bit_ = bit;
  // Clearing confirmed_at_ arms the steering for the next block that confirms both escrows.
  confirmed_at_.reset();
}

bool Miner::in_mempool_or_confirmed(const WatchedEscrow& e) const {
  return chain_.funding_height(e.escrow) ||
         chain_.spend_status(e.funding_coin).tag == chain::SpendStatus::Tag::InMempool;
}

bool Miner::block(std::chrono::milliseconds limit) {
  // No block when the wallets did not all step, or steps in flight did not end, within limit.
  if (!gate_.hold_for_block(limit)) return false;
  if (watched_ && !confirmed_at_) {
    const auto& [a, b] = *watched_;
    const bool a_conf = chain_.funding_height(a.escrow).has_value();
    const bool b_conf = chain_.funding_height(b.escrow).has_value();
    // Steers only when at least one escrow is still unconfirmed and both are visible, so this
    // block confirms the last of them.
    if (!(a_conf && b_conf) && in_mempool_or_confirmed(a) && in_mempool_or_confirmed(b)) {
      // This block confirms the last escrow: land it on a height with the asked role bit.
      uint32_t h = chain_.tip_height() + 1;
      while (role_bit(a.escrow.txid, b.escrow.txid, h) != bit_) ++h;
      // Example: tip 100, asked bit 1, bit 0 at height 101 and 1 at 102 gives h = 102; advance(1)
      // moves the tip to 101 and the mined block lands at 102.
      if (h > chain_.tip_height() + 1) chain_.advance(h - chain_.tip_height() - 1);
      chain_.mine();
      // Recorded so later blocks are mined without steering.
      confirmed_at_ = chain_.tip_height();
      gate_.advance();
      return true;
    }
  }
  chain_.mine();
  gate_.advance();
  return true;
}

bool Miner::run_until(const std::function<bool()>& done, uint32_t max_blocks) {
  for (uint32_t i = 0; i < max_blocks; ++i) {
    // done is checked before every block, and a timed-out gate ends the run as false.
    if (done()) return true;
    if (!block()) return false;
  }
  if (done()) return true;
  // Let the wallets take one more step on the last block before judging.
  gate_.wait_all_stepped(std::chrono::seconds(60));
  // The wait's own result is not used; done alone decides.
  return done();
}

// ---- Signatures -----------------------------------------------------------------------------

namespace {

std::string hex_of(const tx::Txid& id) {
  // Display order (reversed), as explorers and nodes show txids.
  static const char* d = "0123456789abcdef";
  std::string s;
  // Bytes from last to first: a txid whose byte 31 is 0x01 and byte 0 is 0xab gives a string
  // starting 01 and ending ab.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    s.push_back(d[*it >> 4]);
    s.push_back(d[*it & 15]);
  }
  return s;
}

bool is_p2tr(const std::vector<uint8_t>& spk) {
  // OP_1 followed by a 32-byte push: a witness version 1 program.
  return spk.size() == 34 && spk[0] == 0x51 && spk[1] == 0x20;
}

// The x-only key a tapscript leaf checks: the first 32-byte push.
std::optional<std::array<uint8_t, 32>> leaf_key(const std::vector<uint8_t>& script) {
  // The first offset where a 0x20 byte is followed by 32 bytes that form a valid x-only key.
  for (size_t i = 0; i + 33 <= script.size(); ++i) {
    if (script[i] == 0x20) {
      std::array<uint8_t, 32> k;
      std::copy(script.begin() + i + 1, script.begin() + i + 33, k.begin());
      if (tx::is_valid_xonly(k)) return k;
    }
  }
  return std::nullopt;
}

}  // namespace

SignatureReport verify_chain_signatures(const ChainLog& log, const chain::SimChain& chain) {
  SignatureReport rep;
  std::vector<tx::Transaction> txs;
  std::map<tx::OutPoint, tx::TxOut> outputs;
  // The first pass indexes the outputs of every logged transaction, so an input spending another
  // logged one resolves whatever the log order.
  for (const auto& raw : log.all()) {
    auto t = tx::Transaction::decode(raw);
    if (!t) {
      rep.failures.push_back("logged transaction does not decode");
      continue;
    }
    const auto id = t->txid();
    for (uint32_t i = 0; i < t->outputs.size(); ++i) outputs[{id, i}] = t->outputs[i];
    txs.push_back(std::move(*t));
  }
  for (const auto& t : txs) {
    const std::string name = hex_of(t.txid());
    std::vector<tx::TxOut> prevouts;
    bool complete = true;
    for (const auto& in : t.inputs) {
      if (auto it = outputs.find(in.prevout); it != outputs.end()) {
        prevouts.push_back(it->second);
        continue;
      }
      // Otherwise the chain's funding record supplies the output; UNKNOWN_AMOUNT counts as
      // unknown, because a Taproot sighash commits to every spent amount.
      auto amount = chain.funding_amount(in.prevout);
      auto spk = chain.funding_spk(in.prevout);
      if (!amount || !spk || *amount == chain::sim_chain::UNKNOWN_AMOUNT) {
        complete = false;
        break;
      }
      prevouts.push_back(tx::TxOut{*amount, *spk});
    }
    if (!complete) {
      rep.failures.push_back(name + ": a previous output is unknown");
      continue;
    }
    for (size_t i = 0; i < t.inputs.size(); ++i) {
      const auto& w = t.inputs[i].witness;
      const auto& spk = prevouts[i].script_pubkey;
      const std::string where = name + ":" + std::to_string(i);
      // An empty witness is counted, not treated as a failure.
      if (w.empty()) {
        ++rep.unsigned_inputs;
        continue;
      }
      if (!is_p2tr(spk)) {
        rep.failures.push_back(where + ": witness on a non-Taproot output");
        continue;
      }
      std::array<uint8_t, 32> output_key;
      std::copy(spk.begin() + 2, spk.end(), output_key.begin());
      if (w.size() == 1) {
        // Exactly 64 bytes: a 65-byte signature carrying a sighash type is reported here.
        if (w[0].size() != 64) {
          rep.failures.push_back(where + ": key-path signature is not 64 bytes");
          continue;
        }
        auto h = tx::key_spend_sighash(t, i, prevouts);
        std::array<uint8_t, 64> sig;
        std::copy(w[0].begin(), w[0].end(), sig.begin());
        if (h && tx::bip340_verify(output_key, *h, sig))
          ++rep.key_path;
        else
          rep.failures.push_back(where + ": key-path signature does not verify");
        continue;
      }
      // Script path: [signature, leaf script, control block].
      const auto& script = w[w.size() - 2];
      // Empty and single-element witnesses were handled above, so w has at least two elements
      // here.
      const auto& cb = w.back();
      // A control block is 33 bytes plus 32 per Merkle step; for example, 97 bytes holds two
      // sibling hashes.
      if (w.size() != 3 || w[0].size() != 64 || cb.size() < 33 || (cb.size() - 33) % 32 != 0) {
        rep.failures.push_back(where + ": unexpected script-path witness");
        continue;
      }
      // Its low bit is the output key's y parity, checked below; the remaining bits are the leaf
      // version.
      const uint8_t version = cb[0] & 0xfe;
      const auto leaf = tx::tap_leaf_hash(script, version);
      tx::Hash32 node = leaf;
      // Hashes the leaf up the tree with each sibling in turn; the result is the Merkle root the
      // internal key is tweaked with.
      for (size_t k = 33; k < cb.size(); k += 32) {
        tx::Hash32 sib;
        std::copy(cb.begin() + k, cb.begin() + k + 32, sib.begin());
        node = tx::tap_branch_hash(node, sib);
      }
      tx::XOnly internal;
      std::copy(cb.begin() + 1, cb.begin() + 33, internal.begin());
      auto q = tx::taproot_output_key(internal, node);
      // The tweaked internal key must equal the key in the output and have the parity the control
      // block states.
      if (!q || q->key != output_key || q->odd_y != static_cast<bool>(cb[0] & 1)) {
        rep.failures.push_back(where + ": control block does not commit to the output key");
        continue;
      }
      auto key = leaf_key(script);
      auto h = tx::script_spend_sighash(t, i, prevouts, leaf);
      std::array<uint8_t, 64> sig;
      std::copy(w[0].begin(), w[0].end(), sig.begin());
      if (key && h && tx::bip340_verify(*key, *h, sig))
        ++rep.script_path;
      else
        rep.failures.push_back(where + ": script-path signature does not verify");
    }
  }
  return rep;
}

Status copy_data_dir(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  if (ec) return fail(Error::abort("harness: cannot create the crash image"));
  for (auto it = std::filesystem::recursive_directory_iterator(from, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = std::filesystem::relative(it->path(), from, ec);
    if (ec) break;
    const auto name = it->path().filename().string();
    if (it->is_directory()) {
      std::filesystem::create_directories(to / rel, ec);
    } else if (name.size() < 5 || name.substr(name.size() - 5) != ".lock") {
      std::filesystem::copy_file(it->path(), to / rel,
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    // A walk error, a path error or a failed copy stops the walk, and all of them report the same
    // failure.
    if (ec) break;
  }
  if (ec) return fail(Error::abort("harness: cannot copy the data directory"));
  return {};
}

}  // namespace quorvane::testing
