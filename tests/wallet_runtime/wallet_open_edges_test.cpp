// Wallet open: refusals that must touch nothing, the ledger-side markers that forbid a fresh
// keystore, and a first run whose ledger cannot be created being handed back for a second try.
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.h"
#include "support/wallet_open.h"
#include "wallet/storage/keystore.h"
#include "wallet/runtime.h"

namespace quorvane::wallet::runtime {
namespace {

using testing::config_for;
using testing::pass;
using testing::TempDir;
namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char* kMissingKeystore =
    "keystore missing but wallet data exists — restore keystore.bin from a backup, or run "
    "`quorvane-cli init --restore` with this wallet's recovery words; a fresh seed cannot read "
    "the existing sealed stores";

TEST(WalletOpenEdges, RefusedBeforeAnyFileIsTouched) {
  TempDir tmp;
  const fs::path dir = tmp / "w";
  auto r = Wallet::open(config_for(dir), pass(""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(r.error().message(), "empty wallet passphrase refused");
  EXPECT_FALSE(fs::exists(dir));

  auto bad = config_for(dir);
  bad.params.margin = 0;  // an invalid parameter set; its own text is not passed on
  r = Wallet::open(std::move(bad), pass("pw"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(r.error().message(), "wallet config failed validation");
  EXPECT_FALSE(fs::exists(dir));
}

TEST(WalletOpenEdges, LedgerAndEngineMarkersForbidAFreshKeystore) {
  TempDir tmp;
  int n = 0;
  for (const char* name : {"ledger.bin", ".ledger.lock", "ledger.bin.tmp", ".store.lock",
                           "manifest.current", "manifest.floor", "hygiene.bin",
                           "0123.swap.quarantine.7"}) {
    SCOPED_TRACE(name);
    const fs::path dir = tmp / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    touch(dir / name);
    auto r = Wallet::open(config_for(dir), pass("pw"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kMissingKeystore);
    EXPECT_EQ(entries(dir), std::vector<std::string>{name});  // no keystore was created
  }
}

TEST(WalletOpenEdges, FirstRunWhoseLedgerCannotBeCreatedComesBack) {
  TempDir tmp;
  const fs::path dir = tmp / "w";
  fs::create_directories(dir);
  // A keystore written earlier (a restore, or a first run interrupted after the keystore).
  ASSERT_TRUE(keystore::SoftwareKeyStore::create_with_iters(dir, pass("pw"), 1000).has_value());

  auto wrong = Wallet::open(config_for(dir), pass("wrong"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "keystore: wrong passphrase or corrupted file");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"keystore.bin"});

  auto opened = Wallet::open(config_for(dir), pass("pw"));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto* fr = std::get_if<std::unique_ptr<FirstRun>>(&*opened);
  ASSERT_NE(fr, nullptr);
  EXPECT_FALSE((*fr)->mnemonic.has_value());

  // Something occupies ledger.bin: the ledger refuses to clobber it and the first run is handed
  // back intact.
  fs::create_directory(dir / "ledger.bin");
  auto r = FirstRun::complete(std::move(*fr), kPhase0Warning, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FirstRunError::Kind::Refused);
  EXPECT_EQ(r.error().error.kind(), ErrorKind::Abort);
  ASSERT_NE(r.error().first_run, nullptr);
  std::ostringstream text;
  text << r.error();
  EXPECT_EQ(text.str(), "Refused(" + r.error().error.debug() + ")");

  fs::remove(dir / "ledger.bin");
  auto w = FirstRun::complete(std::move(r.error().first_run), kPhase0Warning, std::nullopt);
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_TRUE(fs::is_regular_file(dir / "ledger.bin"));
  w->reset();

  auto again = Wallet::open(config_for(dir), pass("pw"));
  ASSERT_TRUE(again.has_value()) << again.error();
  std::ostringstream form;
  form << *again;
  EXPECT_EQ(form.str(), "OpenedWallet::Ready(..)");
}

}  // namespace
}  // namespace quorvane::wallet::runtime
