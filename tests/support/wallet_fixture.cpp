/*
 * Builds the test wallets: a platform key and a key source made from one repeated byte, and a
 * funded wallet made by creating the ledger, opening the swap engine over the same directory,
 * funding and splitting one deposit on the simulated chain, and moving the clock and the chain
 * past the unit's onboarding height and time. The FundedWallet keeps the directory, platform key
 * and trust root, so reopen_engine can repeat only the open, given the same seed.
 */
#include "support/wallet_fixture.h"

#include "settlement/params.h"
#include "tx/escrow.h"

namespace quorvane::testing {

using namespace wallet;

FixedPlatformKey::FixedPlatformKey(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  key_ = crypto::SecretArray<32>(std::span<const uint8_t, 32>(k));
}

std::unique_ptr<keys::KeySource> modeled_keys(uint8_t fill) {
  std::array<uint8_t, 32> master;
  master.fill(fill);
  return std::make_unique<keys::ModeledKeySource>(std::span<const uint8_t, 32>(master));
}

Result<FundedWallet> make_funded_wallet(const std::filesystem::path& data_dir,
                                        const chain::SimChain& chain, FakeClock& clock,
                                        uint8_t seed, bool with_reserve) {
  FundedWallet w;
  w.data_dir = data_dir;
  // Seed 1 gives a platform key filled with 0x5b, while modeled_keys(1) fills its master with
  // 0x01, so the two keys differ.
  w.platform = std::make_unique<FixedPlatformKey>(static_cast<uint8_t>(seed ^ 0x5a));
  std::error_code ec;
  // The error_code overload does not throw, and a directory that already exists is not an error.
  std::filesystem::create_directories(data_dir, ec);
  QV_TRY(ledger::Ledger::create(data_dir, *w.platform));  // dropped: releases its lock
  auto engine = QV_TRY(engine::SwapEngine::open(data_dir, *w.platform, modeled_keys(seed), w.root));
  w.engine = std::make_unique<engine::SwapEngine>(std::move(engine));
  const auto params = w.engine->params();

  // Deposit: one unit plus a fee, on a fresh deposit key, confirmed one block below the tip.
  const uint64_t fee = 500;
  const uint64_t unit = params.tier_d_sats + params.delta_fee_sats;
  // For example, if tier_d_sats were 100000 and delta_fee_sats 2000, the deposit is 102000 + 500 =
  // 102500, plus cpfp_reserve_sats when with_reserve is set.
  const uint64_t deposit_value = unit + fee + (with_reserve ? params.cpfp_reserve_sats : 0);
  auto [index, spk] = QV_TRY(w.engine->issue_deposit_address());
  tx::OutPoint deposit;
  // Every txid byte is the seed and the first is 0xd0, so wallets with different seeds get
  // different txids, while the same seed repeats the same one.
  deposit.txid.fill(seed);
  deposit.txid[0] = 0xd0;
  deposit.vout = 0;
  chain.advance(1);
  const uint32_t dep_height = chain.tip_height();
  QV_CHECK(chain.fund_with_spk(deposit, dep_height, deposit_value, spk));
  QV_CHECK(w.engine->register_deposit(deposit, deposit_value, dep_height, index, spk, true));

  // Split into one unit, broadcast, mine, confirm.
  auto plan = QV_TRY(w.engine->split_deposit(deposit, params, fee));
  QV_TRY(chain.broadcast(plan.tx));
  chain.mine();
  const uint32_t split_height = chain.tip_height();
  QV_CHECK(w.engine->ledger().confirm_split(plan.txid, split_height, clock));

  // Past the onboarding delay, by clock and by height.
  const ledger::CoinRecord* unit_coin = nullptr;
  // Takes the last pre-encumbrance coin created by the split; with none, the fixture fails.
  for (const auto& c : w.engine->ledger().coins())
    if (c.coin_class == ledger::CoinClass::PreEncumbrance && c.txid == plan.txid) unit_coin = &c;
  if (!unit_coin) return fail(Error::abort("fixture: split made no unit"));
  w.unit = unit_coin->outpoint();
  const uint64_t matures_at = unit_coin->onboarding_secs;
  const uint32_t maturity = unit_coin->maturity_height;
  // Moves only forward: a clock or tip already past maturity is left as it is.
  if (clock.now_unix() < matures_at) clock.advance(matures_at - clock.now_unix());
  if (chain.tip_height() < maturity) chain.advance(maturity - chain.tip_height());
  return w;
}

// The seed must be the one the wallet was made with, or the key source differs from the one used
// when it was funded.
Result<std::unique_ptr<engine::SwapEngine>> reopen_engine(const FundedWallet& w, uint8_t seed) {
  auto engine = QV_TRY(engine::SwapEngine::open(w.data_dir, *w.platform, modeled_keys(seed), w.root));
  return std::make_unique<engine::SwapEngine>(std::move(engine));
}

}  // namespace quorvane::testing
