// Finished swaps that are real on a regtest node, in a wallet home of the built quorvane-cli: the
// two escrows of each were funded, then spent 50 blocks later (half by our completion, half by
// our refund), and are buried under 10 more blocks. Every third one carries a refund with a real
// relative timelock armed before its escrow confirmed (the maturity the chain gives it is later
// than the armed one). Its record, sidecar and settlement output are those a finished swap
// leaves. For tests and benchmarks of what a program pays per finished swap.
//
// Nothing here uses GoogleTest, so benchmarks can link it too. Failures throw
// std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/regtest_coins.h"
#include "support/regtest_node.h"

namespace quorvane::testing {

// A wallet home: quorvane.toml (with `node_section`) and its data directory; removed with the
// value, once its node heard that the wallet's use ended (RegtestNode::wallet_use_ended).
struct FinishedHome {
  std::filesystem::path dir, data, config;
  RegtestNode* node = nullptr;
  std::string passphrase;
  FinishedHome() = default;
  FinishedHome(FinishedHome&& o) noexcept;
  FinishedHome& operator=(FinishedHome&&) = delete;
  ~FinishedHome();
};

// A home under the temporary directory (named after `name`, the count and `wallet_tag`) with an
// established wallet sealed under `passphrase` and `count` finished swaps made on the node with
// `key`'s coins (`wallet_tag` keeps the swap ids of several homes apart).
FinishedHome make_finished_home(RegtestNode& node, const CoinKey& key,
                                const std::string& node_section, int count, uint8_t wallet_tag,
                                std::string_view passphrase, const std::string& name);

}  // namespace quorvane::testing
