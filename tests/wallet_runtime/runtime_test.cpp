// Wallet open: the data-directory table and the first-run completion.
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.h"
#include "support/wallet_open.h"
#include "wallet/runtime.h"

namespace quorvane {
namespace {

using namespace wallet;
using runtime::FirstRun;
using runtime::FirstRunError;
using runtime::Wallet;
using testing::config_for;
using testing::pass;
using testing::TempDir;
namespace fs = std::filesystem;

// Writes n 'x' bytes in binary mode and truncates any existing file; most cases only need the name
// to exist.
void touch(const fs::path& p, size_t n = 1) {
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// Lists only the top level of dir, sorted so that comparing vectors ignores iteration order; the
// tests use it to prove that open created or removed nothing.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Collapses an open result into one string, "opened" or the error message, so each passphrase case
// compares against a single expected text.
std::string message_of(const Result<Wallet::Opened>& r) { return r ? "opened" : r.error().message(); }

// These texts must match the messages returned by Wallet::open exactly, character for character.
constexpr const char* kMissingKeystore =
    "keystore missing but wallet data exists — restore keystore.bin from a backup, or run "
    "`quorvane-cli init --restore` with this wallet's recovery words; a fresh seed cannot read "
    "the existing sealed stores";
constexpr const char* kDamaged =
    "keystore.bin is damaged but wallet data exists — do NOT delete it; restore keystore.bin "
    "from a backup, or set data_dir to a fresh directory and run `quorvane-cli init --restore` "
    "there with the recovery words";
constexpr const char* kTorn =
    "torn keystore from an interrupted create — delete keystore.bin in the data dir to "
    "re-create (no mnemonic was ever issued for it)";
constexpr const char* kLedgerMissing =
    "ledger.bin missing but wallet data exists — an established wallet must not re-onboard; "
    "restore ledger.bin from backup";

// Drives one new directory through open, refused completions, a successful completion and then a
// reopen.
TEST(WalletOpen, FreshDirectoryToReadyWallet) {
  TempDir tmp;
  const fs::path dir = tmp / "w";
  auto opened = Wallet::open(config_for(dir), pass("pw"));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<FirstRun>>(*opened));
  auto fr = std::move(std::get<std::unique_ptr<FirstRun>>(*opened));
  ASSERT_TRUE(fr->mnemonic);
  const std::string words(fr->mnemonic->view());
  // With single spaces between words, 23 spaces means the mnemonic has 24 words.
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 23);
  // Until a completion succeeds, the directory holds keystore.bin alone.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"keystore.bin"});

  // The echoes are compared exactly; a refused first run comes back and can be completed.
  std::string two_spaces = words;
  // Doubles the first separator, so the echo has the same words but different bytes; its refusal
  // shows whitespace is not normalized.
  two_spaces.insert(two_spaces.find(' '), " ");
  std::string warning(runtime::kPhase0Warning);
  struct Try {
    std::optional<std::string> echo;
    std::string ack;
    const char* error;
  };
  // Two echo failures (missing, extra space) and two acknowledgement failures (last character
  // dropped, first character replaced), each with its own expected message.
  const std::vector<Try> refusals = {
      {std::nullopt, warning, "mnemonic backup must be confirmed by echoing the displayed words"},
      {two_spaces, warning, "mnemonic backup must be confirmed by echoing the displayed words"},
      {words, warning.substr(0, warning.size() - 1),
       "phase-0 acknowledgement must echo the exact warning copy"},
      {words, "w" + warning.substr(1), "phase-0 acknowledgement must echo the exact warning copy"},
  };
  for (const auto& t : refusals) {
    // complete takes ownership of the FirstRun and, on refusal, returns it in the error's
    // first_run. Reassigning fr below is what lets the next attempt, and the final completion,
    // reuse the same pending state.
    auto r = FirstRun::complete(std::move(fr), t.ack,
                                t.echo ? std::optional<std::string_view>(*t.echo) : std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FirstRunError::Kind::Refused);
    EXPECT_EQ(r.error().error.message(), t.error);
    fr = std::move(r.error().first_run);
    ASSERT_TRUE(fr);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"keystore.bin"});
  }
  auto wallet = FirstRun::complete(std::move(fr), warning, words);
  ASSERT_TRUE(wallet) << wallet.error();
  EXPECT_TRUE(fs::exists(dir / "ledger.bin"));
  EXPECT_EQ((*wallet)->config.data_dir, dir);
  auto address = (*wallet)->engine.issue_deposit_address();
  ASSERT_TRUE(address) << address.error();
  // Releases the wallet before the directory is opened again.
  wallet->reset();

  // Established: Ready; a wrong passphrase is the keystore's refusal; an empty one is refused
  // before anything is read.
  auto again = Wallet::open(config_for(dir), pass("pw"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Wallet>>(*again));
  // Replaces the variant's contents with a null alternative 0, releasing what it held before the
  // next opens.
  again->emplace<0>(nullptr);
  EXPECT_EQ(message_of(Wallet::open(config_for(dir), pass("wrong"))),
            "keystore: wrong passphrase or corrupted file");
  EXPECT_EQ(message_of(Wallet::open(config_for(dir), pass(""))), "empty wallet passphrase refused");
}

// Each case prepares its own directory and expects either a FirstRun or one exact validation
// error.
TEST(WalletOpen, DirectoryTable) {
  TempDir tmp;
  // One keystore, made once and copied where a case needs it.
  const fs::path origin = tmp / "origin";
  {
    // The result is dropped uncompleted when the scope ends, so origin holds only keystore.bin, as
    // the first test shows.
    auto created = Wallet::open(config_for(origin), pass("pw"));
    ASSERT_TRUE(created) << created.error();
  }
  const fs::path keystore = origin / "keystore.bin";
  auto with_keystore = [&](const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(keystore, dir / "keystore.bin");
  };
  auto torn = [&](const fs::path& dir) {
    with_keystore(dir);
    // A real keystore cut to 100 bytes is the base of the torn and damaged cases; which error
    // appears depends on what else sits beside it.
    fs::resize_file(dir / "keystore.bin", 100);
  };
  // A 64-character stem with a .swap extension, used as a swap record name.
  const fs::path id_name = std::string(64, 'a') + ".swap";

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    const char* want;  // an error text, or "FirstRun"
  };
  const std::vector<Case> cases = {
      {"stray swap record", [&](const fs::path& d) { fs::create_directories(d); touch(d / id_name); },
       kMissingKeystore},
      {"stray possession record",
       [&](const fs::path& d) { fs::create_directories(d); touch(d / "x.possession"); },
       kMissingKeystore},
      {"quarantined record",
       [&](const fs::path& d) { fs::create_directories(d); touch(d / "a.swap.quarantine3"); },
       kMissingKeystore},
      {"ledger only", [&](const fs::path& d) { fs::create_directories(d); touch(d / "ledger.bin"); },
       kMissingKeystore},
      {"manifest lock",
       [&](const fs::path& d) { fs::create_directories(d); touch(d / ".manifest.lock"); },
       kMissingKeystore},
      {"torn keystore alone", torn, kTorn},
      {"damaged keystore with ledger",
       [&](const fs::path& d) { torn(d); touch(d / "ledger.bin"); }, kDamaged},
      {"damaged keystore with swap record",
       [&](const fs::path& d) { torn(d); touch(d / id_name); }, kDamaged},
      {"keystore and swap record, no ledger",
       [&](const fs::path& d) { with_keystore(d); touch(d / id_name); }, kLedgerMissing},
      {"keystore only", with_keystore, "FirstRun"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Directories are named case0, case1 and so on, so no case sees another case's files.
    const fs::path dir = tmp / ("case" + std::to_string(n++));
    c.prepare(dir);
    const auto before = entries(dir);
    auto r = Wallet::open(config_for(dir), pass("pw"));
    if (std::string_view(c.want) == "FirstRun") {
      ASSERT_TRUE(r) << r.error();
      auto* fr = std::get_if<std::unique_ptr<FirstRun>>(&*r);
      ASSERT_NE(fr, nullptr);
      // An existing keystore yields a FirstRun with no mnemonic to display.
      EXPECT_FALSE((*fr)->mnemonic);
      // Without words the echo is not looked at.
      auto w = FirstRun::complete(std::move(*fr), runtime::kPhase0Warning, "anything");
      ASSERT_TRUE(w) << w.error();
      EXPECT_TRUE(fs::exists(dir / "ledger.bin"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
      EXPECT_EQ(r.error().message(), c.want);
      // before is taken after prepare, so equality means the refused open changed nothing.
      EXPECT_EQ(entries(dir), before);  // nothing created, nothing removed
    }
  }
}

// A missing directory, an empty one, and one holding only a name where .swap is not the suffix
// plus keystore.bin all count as having no artifacts; adding hygiene.bin makes the result true.
TEST(WalletOpen, EngineArtifacts) {
  TempDir tmp;
  EXPECT_FALSE(runtime::engine_artifacts_exist(tmp / "missing"));
  EXPECT_FALSE(runtime::engine_artifacts_exist(tmp.path()));
  touch(tmp / "notes.swap.txt");
  touch(tmp / "keystore.bin");
  EXPECT_FALSE(runtime::engine_artifacts_exist(tmp.path()));
  touch(tmp / "hygiene.bin");
  EXPECT_TRUE(runtime::engine_artifacts_exist(tmp.path()));
}

}  // namespace
}  // namespace quorvane
