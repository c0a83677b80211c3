// `onboard <txid:vout>`: register a confirmed deposit, split it into pre-encumbrance units and a
// fee reserve, broadcast the split and confirm it in the ledger. Every step writes through the
// ledger before the next chain action, so running the command again resumes where it stopped.
#include <chrono>
#include <limits>

#include "commands.h"
#include "platform/clock.h"
#include "tx/outpoint.h"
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

Done wait_and_confirm_split(Wallet& wallet, const quorvane::chain::ChainView& chain,
                            const Txid& txid, uint64_t wait_secs) {
  const auto deadline = deadline_after(wait_secs);
  if (!deadline) return usage_fail("--wait-secs is too large");
  const std::string shown = quorvane::tx::txid_hex(txid);
  std::optional<uint32_t> height;
  for (;;) {
    const uint64_t unanswered = chain.unanswered_requests();
    height = chain.funding_height(OutPoint{txid, 0});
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
  if (!height)
    return usage_fail(with_node_cause(
        "deposit not found or not confirmed — wait for a confirmation", chain, unanswered));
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

}  // namespace

Done cmd_onboard(const Flags& flags) {
  if (flags.positionals.empty()) return usage_fail("onboard needs a <txid:vout> argument");
  auto deposit = QV_USAGE_TRY(parse_outpoint(flags.positionals.front()));
  auto split_fee = QV_USAGE_TRY(flags.num<uint64_t>("split-fee", 2000));
  auto wait_secs = QV_USAGE_TRY(flags.num<uint64_t>("wait-secs", 600));
  if (!deadline_after(wait_secs)) return usage_fail("--wait-secs is too large");

  const auto chain = QV_USAGE_TRY(node_view(flags));
  auto wallet = QV_USAGE_TRY(open_ready(flags));
  Wallet& w = *wallet;

  if (const ledger::CoinRecord* coin = w.engine.ledger().find(deposit)) {
    if (coin->state == ledger::CoinState::Unspent &&
        coin->coin_class == ledger::CoinClass::Deposit) {
      log("deposit already registered but not yet split — resuming at the split");
    } else if (coin->state == ledger::CoinState::SplitPending && !coin->attempts.empty()) {
      log("deposit already registered with a pending split — resuming");
      const ledger::SplitAttempt newest = coin->attempts.back();
      QV_USAGE_TRY(chain->broadcast(newest.tx));
      return wait_and_confirm_split(w, *chain, newest.txid, wait_secs);
    } else {
      return usage_fail("deposit already tracked by the ledger");
    }
  } else if (auto registered = register_new_deposit(flags, w, *chain, deposit, split_fee);
             !registered) {
    return registered;
  }

  auto plan = QV_USAGE_TRY(w.engine.split_deposit(deposit, w.engine.params(), split_fee));
  log("split built: " + std::to_string(plan.units) + " pre-encumbrance unit(s), reserve " +
      std::to_string(plan.reserve_sats) + " sats, change " + std::to_string(plan.change_sats) +
      " sats, fee " + std::to_string(split_fee) + " sats");
  QV_USAGE_TRY(chain->broadcast(plan.tx));
  log("split broadcast: " + quorvane::tx::txid_hex(plan.txid));
  return wait_and_confirm_split(w, *chain, plan.txid, wait_secs);
}

}  // namespace quorvane_cli
