#include "support/finished_swaps.h"

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

#include "crypto/hash.h"
#include "settlement/refund.h"
#include "support/cli_wallet.h"
#include "support/wallet_open.h"
#include "tx/sighash.h"
#include "wallet/runtime.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/store.h"
#include "wallet/swap/runner.h"

namespace quorvane::testing {

namespace {

namespace fs = std::filesystem;
using wallet::store::SwapPhase;
using wallet::store::SwapRecord;

constexpr uint64_t kEscrowSats = 1'000'000;
constexpr uint32_t kSpendGap = 50;     // blocks between an escrow's funding and its spend
constexpr uint32_t kBuriedUnder = 10;  // blocks on top of the spends
constexpr uint16_t kRefundCsv = 20;    // the timelocked refunds' delay (below kSpendGap)
constexpr uint32_t kArmedEarly = 5;    // ... armed this many blocks after funding: early

[[noreturn]] void finished_die(const std::string& what) {
  throw std::runtime_error(what);
}

template <class T>
T finished_must(Result<T> r, const char* what) {
  if (!r) finished_die(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}

// A spend of `escrow` paying `to` (`tag` varies the amount so spends differ), with a relative
// timelock of `csv` blocks when given.
tx::Transaction finished_spend_of(const tx::OutPoint& escrow, const tx::Bytes& to, uint64_t tag,
                         uint32_t csv = 0) {
  return spend_to(escrow, kEscrowSats - 2000 - tag, to, csv != 0 ? csv : 0xFFFFFFFD);
}

// One finished swap as it lies on the chain and in the data directory.
struct FinishedSwap {
  SwapRecord record;
  wallet::runner::SwapArtifacts artifacts;
};

// One escrow pair per destination, funded in one block, spent kSpendGap blocks later and buried:
// each pair becomes one finished swap (even ones completed by us, odd ones refunded) that pays
// its destination (the wallet's swap-destination key at index kFirstDestination + i).
constexpr uint32_t kFirstDestination = 1000;
std::vector<FinishedSwap> make_finished_swaps(RegtestNode& node, const CoinKey& key,
                                              const std::vector<tx::Bytes>& destinations,
                                              uint8_t wallet_tag) {
  const int count = static_cast<int>(destinations.size());
  const tx::Txid fan_txid = fan_out(node, key, 2 * count, kEscrowSats);
  const uint32_t funded_at = node.height();
  node.mine(kSpendGap);

  std::vector<FinishedSwap> out;
  for (int i = 0; i < count; ++i) {
    const tx::OutPoint theirs{fan_txid, static_cast<uint32_t>(2 * i)};
    const tx::OutPoint ours{fan_txid, static_cast<uint32_t>(2 * i + 1)};
    const tx::TxOut escrow_out{kEscrowSats, key.spk};
    const bool completed = i % 2 == 0;
    const bool timelocked = i % 3 == 0;
    // Our completion sweeps their escrow; our escrow goes to their completion or to our refund.
    const tx::Bytes& dest = destinations[i];
    const tx::Transaction completion = finished_spend_of(theirs, dest, 2 * i);
    tx::Sig64 completion_sig{};
    const tx::Bytes completion_bytes = key.sign(completion, escrow_out, &completion_sig);
    const tx::Transaction refund = finished_spend_of(ours, dest, 2 * i + 1, timelocked ? kRefundCsv : 0);
    const tx::Bytes refund_bytes = key.sign(refund, escrow_out);
    if (completed) {
      send_raw(node, completion_bytes);
      send_raw(node, key.sign(finished_spend_of(ours, key.spk, 500 + i), escrow_out));  // their completion
    } else {
      send_raw(node, refund_bytes);
    }

    FinishedSwap s;
    SwapRecord& r = s.record;
    const auto id =
        crypto::sha256(std::string("finished swap ") + char('a' + wallet_tag) + std::to_string(i));
    std::copy(id.begin(), id.end(), r.swap_session_id.begin());
    r.params = wallet::manifest::baseline_params();
    r.our_escrow = ours;
    r.their_escrow = theirs;
    r.refund = finished_must(settlement::refund::PreArmedRefund::from_signed_tx(
                        refund_bytes, funded_at + (timelocked ? kArmedEarly : 144)),
                    "refund");
    if (completed)
      r.completion = std::vector<uint8_t>(completion_sig.begin(), completion_sig.end());
    r.s_height = funded_at;
    r.sweep_escrow_height = funded_at;
    r.phase = completed ? SwapPhase::Completed : SwapPhase::Refunded;

    auto& a = s.artifacts;
    a.setup_tx = {0x00};
    a.sh_completion = {
        completion,
        finished_must(tx::key_spend_sighash(completion, 0, std::vector<tx::TxOut>{escrow_out}), "sighash")};
    a.sl_completion = a.sh_completion;
    a.pre_armed_refund = refund_bytes;
    a.destination_spk = dest;
    a.session_id = r.swap_session_id;
    a.destination_key_index = kFirstDestination + static_cast<uint32_t>(i);
    out.push_back(std::move(s));
  }
  node.mine(1 + kBuriedUnder);
  return out;
}

}  // namespace

FinishedHome::FinishedHome(FinishedHome&& o) noexcept
    : dir(std::move(o.dir)),
      data(std::move(o.data)),
      config(std::move(o.config)),
      node(o.node),
      passphrase(std::move(o.passphrase)) {
  o.dir.clear();
  o.node = nullptr;
}

FinishedHome::~FinishedHome() {
  if (node && !dir.empty())
    node->wallet_use_ended({dir.filename().string(), dir, data, passphrase, std::nullopt});
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

FinishedHome make_finished_home(RegtestNode& node, const CoinKey& key,
                                const std::string& node_section, int count, uint8_t wallet_tag,
                                std::string_view passphrase, const std::string& name) {
  FinishedHome h;
  h.dir = fs::temp_directory_path() / ("qv-" + name + "-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(count) + "-" + std::to_string(wallet_tag));
  fs::remove_all(h.dir);
  fs::create_directories(h.dir);
  h.data = h.dir / "data";
  h.config = h.dir / "quorvane.toml";
  make_established_wallet(h.data, passphrase);
  write_cli_config(h.config, h.data, "regtest", node_section);
  auto opened = wallet::runtime::Wallet::open(config_for(h.data), pass(passphrase));
  if (!opened || !std::holds_alternative<std::unique_ptr<wallet::runtime::Wallet>>(*opened))
    finished_die("wallet did not open");
  auto w = std::move(std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened));
  std::vector<tx::Bytes> destinations;
  for (int i = 0; i < count; ++i)
    destinations.push_back(finished_must(
        wallet::runner::derived_spk(w->engine.keys(), wallet::keys::KeyPurpose::SwapDestination,
                                    kFirstDestination + static_cast<uint32_t>(i)),
        "destination"));
  const auto swaps = count == 0 ? std::vector<FinishedSwap>{}
                                : make_finished_swaps(node, key, destinations, wallet_tag);
  for (const auto& s : swaps) {
    SwapRecord r = s.record;
    const SwapPhase terminal = r.phase;
    r.phase = SwapPhase::Funding;
    if (!w->engine.store().put(r)) finished_die("Funding record refused");
    r.phase = SwapPhase::AbortRefund;
    if (!w->engine.store().put(r)) finished_die("AbortRefund record refused");
    r.phase = terminal;
    if (!w->engine.store().put(r)) finished_die("terminal record refused");
    if (!wallet::runner::persist_artifacts(h.data, s.artifacts)) finished_die("sidecar refused");
  }
  // Checked against the node once its use ends, as every real-node wallet.
  h.node = &node;
  h.passphrase = std::string(passphrase);
  return h;
}

}  // namespace quorvane::testing
