// `onboard <txid:vout>`: register a confirmed deposit, split it into pre-encumbrance units and a
// fee reserve, broadcast the split and confirm it in the ledger. Every step writes through the
// ledger before the next chain action, so running the command again resumes where it stopped.
#include <chrono>
#include <limits>
#include <tuple>

#include "commands.h"
#include "platform/clock.h"
#include "saturating.h"
#include "tx/outpoint.h"
#include "tx/transaction.h"
#include "wallet/swap/fee_refusal.h"
#include "wallet/storage/keys.h"

namespace quorvane_cli {

namespace {

namespace ledger = quorvane::wallet::ledger;
using quorvane::tx::OutPoint;
using quorvane::tx::Txid;
using quorvane::wallet::runtime::Wallet;

constexpr uint32_t kKeyIndexSearch = 10'000;
constexpr auto kSplitPoll = std::chrono::seconds(5);

// now + `secs` on the steady clock, or nothing when that falls outside the clock's range.
std::optional<std::chrono::steady_clock::time_point> deadline_after(uint64_t secs) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (secs >= static_cast<uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(secs);
}

// Waits for the split to confirm: `attempts` holds every attempt of it, the one sent first (a
// replaced one may still be the one a block takes).
Done wait_and_confirm_split(Wallet& wallet, const quorvane::chain::ChainView& chain,
                            std::span<const Txid> attempts, uint64_t wait_secs) {
  const auto deadline = deadline_after(wait_secs);
  if (!deadline) return usage_fail("--wait-secs is too large");
  const std::string shown = quorvane::tx::txid_hex(attempts.front());
  std::optional<uint32_t> height;
  Txid txid = attempts.front();
  for (;;) {
    const uint64_t unanswered = chain.unanswered_requests();
    for (const Txid& attempt : attempts) {
      height = chain.funding_height(OutPoint{attempt, 0});
      if (height) {
        txid = attempt;
        break;
      }
    }
    if (height) break;
    if (std::chrono::steady_clock::now() >= *deadline)
      return usage_fail(with_node_cause("split " + shown + " not confirmed within " +
                                            std::to_string(wait_secs) +
                                            "s — re-run `onboard` with the same deposit to resume",
                                        chain, unanswered));
    quorvane::platform::sleep_for(kSplitPoll);
  }
  if (auto st = wallet.engine.ledger().confirm_split(txid, *height, ledger::SystemClock()); !st)
    return usage_fail(st.error());
  log("split confirmed at height " + std::to_string(*height) + "; onboarding delays anchored");
  log("coins become leasable after their decorrelation delay (24-72h wall clock) — check "
      "`status`");
  return {};
}

// The deposit key index whose script is `spk`: the flag's, else the first of 0..9999 that
// matches.
Res<uint32_t> deposit_key_index(const Flags& flags, const Wallet& wallet,
                                std::span<const uint8_t> spk) {
  if (auto given = flags.value("key-index")) {
    auto index = parse_decimal<uint32_t>(*given);
    if (!index) return usage_fail("--key-index: not a number");
    return *index;
  }
  for (uint32_t i = 0; i < kKeyIndexSearch; ++i) {
    auto derived = quorvane::wallet::runner::derived_spk(
        wallet.engine.keys(), quorvane::wallet::keys::KeyPurpose::Deposit, i);
    if (!derived) return usage_fail(derived.error());
    if (std::ranges::equal(*derived, spk)) return i;
  }
  return usage_fail("deposit does not pay any address of this wallet");
}

// Registers a deposit the ledger does not know yet. Nothing is written before the Phase-0 gate,
// and nothing at all for a deposit that could never be split at `split_fee`.
Done register_new_deposit(const Flags& flags, Wallet& wallet,
                          const quorvane::chain::ChainView& chain, const OutPoint& deposit,
                          uint64_t split_fee) {
  const uint64_t unanswered = chain.unanswered_requests();
  const auto height = chain.funding_height(deposit);
  // A node that did not answer has said nothing of the deposit: not that it is not there.
  if (!height && chain.unanswered_requests() != unanswered)
    return usage_fail(with_node_cause("deposit not checked against the chain", chain, unanswered));
  if (!height) return usage_fail("deposit not found or not confirmed — wait for a confirmation");
  const auto amount = chain.funding_amount(deposit);
  if (!amount)
    return usage_fail(with_node_cause("node did not report the deposit amount", chain, unanswered));
  const auto spk = chain.funding_spk(deposit);
  if (!spk)
    return usage_fail(
        with_node_cause("node did not report the deposit scriptPubKey", chain, unanswered));
  if (auto fits = ledger::check_deposit_splits(*amount, wallet.engine.params(), split_fee); !fits)
    return usage_fail(fits.error());
  auto index = QV_USAGE_TRY(deposit_key_index(flags, wallet, *spk));
  auto ack = QV_USAGE_TRY(phase0_gate(flags));
  if (auto st = wallet.engine.register_deposit(deposit, *amount, *height, index, *spk, true); !st)
    return usage_fail(st.error());
  log("deposit registered: " + std::to_string(*amount) + " sats at height " +
      std::to_string(*height) + " (key index " + std::to_string(index) + ")");
  return {};
}

// The fee a split pays: the deposit's value less its outputs; its size in vB. Nothing for bytes
// that do not decode or outputs worth more than the deposit.
std::optional<std::pair<uint64_t, uint64_t>> split_fee_and_size(std::span<const uint8_t> bytes,
                                                                uint64_t deposit_value) {
  const auto t = quorvane::tx::Transaction::decode(bytes);
  if (!t) return std::nullopt;
  uint64_t out = 0;
  for (const auto& o : t->outputs) {
    if (o.value > deposit_value - out) return std::nullopt;
    out += o.value;
  }
  return std::pair{deposit_value - out, static_cast<uint64_t>(t->vsize())};
}

std::string rate_text(uint64_t fee, uint64_t vsize) {
  if (vsize == 0) return "0";
  const uint64_t hundredths = fee * 100 / vsize;
  std::string frac = std::to_string(hundredths % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return std::to_string(hundredths / 100) + "." + frac;
}

}  // namespace

quorvane::Result<SplitToSend> split_to_send(quorvane::wallet::engine::SwapEngine& engine,
                                            const quorvane::chain::ChainView& chain,
                                            const OutPoint& deposit, std::optional<uint64_t> asked,
                                            const std::function<void(const std::string&)>& say) {
  using quorvane::Error;
  const ledger::CoinRecord* coin = engine.ledger().find(deposit);
  if (!coin) return quorvane::fail(Error::validation("ledger: unknown deposit"));
  const uint64_t value = coin->value_sats;
  const bool resume = coin->state == ledger::CoinState::SplitPending;
  if (!resume) {
    auto plan = QV_TRY(engine.split_deposit(deposit, engine.params(),
                                            asked.value_or(kDefaultSplitFee)));
    say("split built: " + std::to_string(plan.units) + " pre-encumbrance unit(s), reserve " +
        std::to_string(plan.reserve_sats) + " sats, change " + std::to_string(plan.change_sats) +
        " sats, fee " + std::to_string(asked.value_or(kDefaultSplitFee)) + " sats");
  }
  coin = engine.ledger().find(deposit);
  if (!coin || coin->attempts.empty())
    return quorvane::fail(Error::abort("ledger: pending split without an attempt"));
  // Only a build this wallet made is ever sent: one its deposit key signed (a copy of the wallet
  // signs its own so too). Bytes a node once named as the deposit's spender may be anyone's.
  const auto own_builds = [&] {
    std::vector<ledger::SplitAttempt> own;
    for (const auto& a : coin->attempts)
      if (const auto t = quorvane::tx::Transaction::decode(a.tx);
          t && t->txid() == a.txid && ledger::signed_by_deposit_key(*t, *coin, engine.keys()))
        own.push_back(a);
    return own;
  };
  std::vector<ledger::SplitAttempt> own = own_builds();
  if (own.empty())
    return quorvane::fail(
        Error::abort("ledger: no build of this deposit's split carries its key's signature"));
  SplitToSend out;
  for (auto it = own.rbegin(); it != own.rend(); ++it) out.attempts.push_back(it->txid);
  // A deposit held again after its split left the chain sends that same split again: its coins
  // (units a swap may hold among them) come back as they were.
  auto newest = own.back();
  if (resume && coin->split_tx)
    if (const auto held = std::ranges::find(own, *coin->split_tx, &ledger::SplitAttempt::tx);
        held != own.end())
      newest = *held;
  if (resume) {
    // An attempt already in a block is the split: nothing is rebuilt.
    for (auto it = own.rbegin(); it != own.rend(); ++it) {
      if (!chain.funding_height(OutPoint{it->txid, 0})) continue;
      const auto confirmed = split_fee_and_size(it->tx, value);
      if (!confirmed) return quorvane::fail(Error::abort("ledger: cached split undecodable"));
      out.tx = it->tx;
      out.txid = it->txid;
      std::tie(out.fee, out.vsize) = *confirmed;
      return out;
    }
  }
  auto measured = split_fee_and_size(newest.tx, value);
  if (!measured) return quorvane::fail(Error::abort("ledger: cached split undecodable"));
  out.floor = chain.fee_reading().floor;
  uint64_t wanted = out.floor ? quorvane::sat_mul(*out.floor, measured->second) : 0;
  if (resume && asked) wanted = std::max(wanted, *asked);
  if (measured->first < wanted) {
    if (wanted > ledger::kSplitFeeMax)
      return quorvane::fail(Error::validation(
          "the split needs a fee of " + std::to_string(wanted) + " sats for its " +
          std::to_string(measured->second) + " vB" +
          (out.floor ? " at the node's floor of " + std::to_string(*out.floor) + " sat/vB" : "") +
          ", above the largest split fee of " + std::to_string(ledger::kSplitFeeMax) +
          " sats — wait for the floor to fall, then run `onboard` again with the same deposit"));
    const uint64_t before = measured->first;
    auto plan = QV_TRY(engine.bump_split_fee(deposit, engine.params(), wanted));
    std::string why = out.floor && quorvane::sat_mul(*out.floor, measured->second) >= wanted
                          ? "the node's floor is " + std::to_string(*out.floor) +
                                " sat/vB and the split is " + std::to_string(measured->second) +
                                " vB"
                          : "as --split-fee asks";
    say("split rebuilt at fee " + std::to_string(wanted) + " sats (it paid " +
        std::to_string(before) + "): " + why + " — " + std::to_string(plan.units) +
        " pre-encumbrance unit(s), reserve " + std::to_string(plan.reserve_sats) +
        " sats, change " + std::to_string(plan.change_sats) + " sats");
    coin = engine.ledger().find(deposit);
    own = own_builds();
    newest = own.back();
    measured = split_fee_and_size(newest.tx, value);
    if (!measured) return quorvane::fail(Error::abort("ledger: cached split undecodable"));
  }
  out.tx = newest.tx;
  out.txid = newest.txid;
  out.fee = measured->first;
  out.vsize = measured->second;
  out.attempts.clear();
  for (auto it = own.rbegin(); it != own.rend(); ++it) out.attempts.push_back(it->txid);
  return out;
}

quorvane::Status send_split(const quorvane::chain::ChainView& chain, const SplitToSend& split,
                            std::string_view resume_hint,
                            const std::function<void(const std::string&)>& say) {
  auto sent = chain.broadcast(split.tx);
  if (sent) return {};
  if (!quorvane::wallet::fee_refusal::is_fee_refusal(sent.error()))
    return quorvane::fail(std::move(sent).error());
  const auto floor = chain.fee_reading().floor;
  say("ALARM — the node refused the onboarding split " + quorvane::tx::txid_hex(split.txid) +
      " for its fee: it pays " + std::to_string(split.fee) + " sats for " +
      std::to_string(split.vsize) + " vB (" + rate_text(split.fee, split.vsize) + " sat/vB)" +
      (floor ? ", below the node's floor of " + std::to_string(*floor) + " sat/vB"
             : ", below the node's floor (which it did not report)"));
  return quorvane::fail(quorvane::Error::rpc(
      "the node refused the split for its fee; " + std::string(resume_hint) +
      " to rebuild it at a fee the node relays"));
}

Done cmd_onboard(const Flags& flags) {
  if (flags.positionals.empty()) return usage_fail("onboard needs a <txid:vout> argument");
  auto deposit = QV_USAGE_TRY(parse_outpoint(flags.positionals.front()));
  const auto asked = QV_USAGE_TRY(flags.num_opt<uint64_t>("split-fee"));
  const uint64_t split_fee = asked.value_or(kDefaultSplitFee);
  auto wait_secs = QV_USAGE_TRY(flags.num<uint64_t>("wait-secs", 600));
  if (!deadline_after(wait_secs)) return usage_fail("--wait-secs is too large");

  const auto chain = QV_USAGE_TRY(node_view(flags));
  auto wallet = QV_USAGE_TRY(open_ready(flags));
  Wallet& w = *wallet;
  require_caught_up(*chain, w);

  std::optional<Txid> pending;
  if (const ledger::CoinRecord* coin = w.engine.ledger().find(deposit)) {
    if (coin->state == ledger::CoinState::Unspent &&
        coin->coin_class == ledger::CoinClass::Deposit) {
      log("deposit already registered but not yet split — resuming at the split");
    } else if (coin->state == ledger::CoinState::SplitPending && !coin->attempts.empty()) {
      log("deposit already registered with a pending split — resuming");
      pending = coin->attempts.back().txid;
    } else {
      return usage_fail("deposit already tracked by the ledger");
    }
  } else if (auto registered = register_new_deposit(flags, w, *chain, deposit, split_fee);
             !registered) {
    return registered;
  }

  const auto say = [](const std::string& line) { log(line); };
  const SplitToSend split = QV_USAGE_TRY(split_to_send(w.engine, *chain, deposit, asked, say));
  QV_USAGE_CHECK(send_split(*chain, split, "run `onboard` again with the same deposit", say));
  if (pending != split.txid) log("split broadcast: " + quorvane::tx::txid_hex(split.txid));
  return wait_and_confirm_split(w, *chain, split.attempts, wait_secs);
}

}  // namespace quorvane_cli
