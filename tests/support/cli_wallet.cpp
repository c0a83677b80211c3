/*
 * Writes test fixtures to disk: a config file for the command-line tool, and a wallet made by
 * creating a keystore at one iteration and then a ledger bound to that keystore.
 */
#include "support/cli_wallet.h"

#include <fstream>
#include <stdexcept>

#include "wallet/storage/keystore.h"
#include "wallet/storage/ledger.h"

namespace quorvane::testing {

void write_cli_config(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                      std::string_view network, std::string_view extra) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "network = \"" << network << "\"\n"
    << "data_dir = '" << data_dir.string() << "'\n"
    << extra;
  // Checked after writing, so both a failed open and a failed write throw.
  if (!f) throw std::runtime_error("could not write " + path.string());
}

std::string make_established_wallet(const std::filesystem::path& data_dir,
                                    std::string_view passphrase) {
  const auto pass = std::span(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size());
  auto created = wallet::keystore::SoftwareKeyStore::create_with_iters(data_dir, pass, 1);
  if (!created) throw std::runtime_error("keystore: " + created.error().display());
  auto ledger = wallet::ledger::Ledger::create(data_dir, created->keystore);
  if (!ledger) throw std::runtime_error("ledger: " + ledger.error().display());
  return std::string(created->mnemonic.view());
}

}  // namespace quorvane::testing
