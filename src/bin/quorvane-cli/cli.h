// quorvane-cli: the wallet's command-line front end. One process runs one command against the
// opened wallet. This header holds what every command shares: the parsed command line, the one
// error type, the progress-line format, and the routines around the wallet (configuration,
// passphrase, Phase-0 gate, wallet open, chain view, shared option parsers).
//
// Every command is (const Flags&) -> Done. Results meant for the user or a script go to standard
// output; progress, warnings and alarms go through log() to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "bin/common/usage_error.h"
#include "chain/bitcoin_core_view.h"
#include "crypto/passphrase.h"
#include "crypto/secret.h"
#include "encoding/decimal.h"
#include "error.h"
#include "tx/outpoint.h"
#include "wallet/config/config.h"
#include "wallet/runtime.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"
#include "wallet/swap/runner_step.h"

namespace quorvane_cli {

// The error type and early-return helpers shared with quorvane-manifest.
using quorvane_programs::Done;
using quorvane_programs::Res;
using quorvane_programs::usage_fail;
using quorvane_programs::UsageError;

using quorvane::encoding::parse_decimal;

// The command line after the command word, parsed once by main and read-only afterwards.
struct Flags {
  std::vector<std::string> positionals;       // in the order given
  std::map<std::string, std::string> values;  // value flags, names without "--"
  std::vector<std::string> switches;          // names without "--", repeats kept

  // The value of a value flag (name without dashes); nothing when not given.
  std::optional<std::string> value(std::string_view name) const;
  // True when the switch was given at least once. (The natural name `switch` is a keyword.)
  bool has_switch(std::string_view name) const;
  // The flag's number of width T (uint16_t, uint32_t, uint64_t), or `def` when absent;
  // "--<name>: not a number" when the value is not an unsigned decimal fitting T.
  template <class T>
  Res<T> num(std::string_view name, T def) const;
  // Like num, but an absent flag stays absent.
  template <class T>
  Res<std::optional<T>> num_opt(std::string_view name) const;

  // The configuration file: "--config" as given; else "quorvane.toml" when something of that
  // name exists in the working directory; else the legacy "tamsel.toml" when that exists (logs
  // the DEPRECATED line); else "quorvane.toml".
  std::filesystem::path config_path() const;
};

// Parses the arguments after the command word. The flag vocabulary is fixed: any other name
// beginning with "--" is refused. Errors: "{}: use `--flag value`, not `--flag=value`",
// "{} needs a value", "{} given twice", "unknown flag `{}`" (the first failing argument).
Res<Flags> parse_flags(std::span<const std::string> args);

// "[quorvane] <message>\n" on standard error, in one write; control characters in the message are
// written as backslash escapes (encoding::escape_controls), so it is always exactly one line.
void log(std::string_view message);
// All of `text` on standard error through write(2), bypassing stdio buffers (no copy of a secret
// stays behind in one); a failed write has nowhere to be reported.
void write_stderr(std::string_view text);
// `text` on standard output followed by a line break.
void out(std::string_view text);

// The build's version text: "0.1.0 (git <nine hex digits>)".
std::string version_text();

// ---- Configuration, console and wallet opening -------------------------------------------

// Flags::config_path, then WalletConfig::load (environment overrides and validation). A load
// failure carries the load error's display text.
Res<quorvane::wallet::config::WalletConfig> load_config(const Flags& flags);

// Writes `prompt` to standard error (no line break, flushed), reads one line of standard input
// and strips its trailing carriage returns and line feeds. "io: {}" on a read error, "stdin
// closed" when the input ended before any character. The line is a wiped secret holder: it may
// be mnemonic words.
Res<quorvane::crypto::SecretBytes> prompt_line(std::string_view prompt);

// The wallet passphrase, normalised to NFC. With "--passphrase-stdin" no prompt is written and
// no repeat is read; otherwise the prompt is "Wallet passphrase (echoed — pre-alpha): " (without
// the echo notice, and with echo off, at a terminal), and `confirm` asks "Repeat passphrase: "
// ("passphrases do not match"). An empty passphrase is left to the wallet open to refuse.
Res<quorvane::crypto::SecretBytes> read_passphrase(const Flags& flags, bool confirm);

// Shows the Phase-0 warning block on standard error and returns the warning text as the
// acknowledgement: at once with "--accept-phase0", else when the typed line trims to "ACCEPT";
// otherwise "phase-0 warning not acknowledged".
Res<std::string> phase0_gate(const Flags& flags);

// The refusal of a wallet open that found one of its stores locked by another process: which
// data directory, what holds it and what to do. Nothing for any other error.
std::optional<std::string> held_by_another_process(const quorvane::Error& error,
                                                   const std::filesystem::path& data_dir);

// Opens an established wallet under the pinned operator key. Creates nothing: a data directory
// without keystore.bin, or a wallet still in its first run, fails with "wallet onboarding is
// incomplete — run `quorvane-cli init` first". Logs the manifest alarm of the open, if any. The
// caller owns the wallet (and its single-instance locks) for the rest of the command.
// `mode` DryRun opens the wallet so that nothing in its data directory changes.
Res<std::unique_ptr<quorvane::wallet::runtime::Wallet>> open_ready(
    const Flags& flags, quorvane::wallet::WriteMode mode = quorvane::wallet::WriteMode::Durable);

// A new trust root holding the build's pinned operator key.
std::unique_ptr<quorvane::wallet::manifest::PinnedTrustRoot> pinned_root();

// One ALARM line when the wallet's manifest open report is an alarm; nothing otherwise.
void log_manifest_alarm(const quorvane::wallet::runtime::Wallet& wallet);

// The Bitcoin Core chain view of the [node] section (no node call is made here), bound to the
// wallet's network: before anything else it asks the node once which chain it follows, and a node
// on another chain is asked nothing more (see BitcoinCoreChainView::require_chain); then whether
// it keeps a synced transaction index, and a node without one is refused the same way. Without
// [node]: "this command needs a node: add a [node] section to quorvane.toml".
// Whether a command needs the node up when it starts (one-shot commands: a missing cookie file
// is an error at once) or waits for it (`watch`, `serve`: a cookie file the node has not written
// yet is read when it appears).
enum class NodeStart { Required, WaitForIt };

Res<std::unique_ptr<quorvane::chain::BitcoinCoreChainView>> chain_view(
    const quorvane::wallet::config::WalletConfig& config, NodeStart start = NodeStart::Required);

// Asks the node now which chain it follows (once per view) and refuses one on another chain than
// the wallet's: "node follows the "<chain>" chain, but this wallet runs on <chain> — refused; point
// [node] at a <chain> node". A node that does not answer is no refusal: the view asks again
// before it believes anything the node says.
Done refuse_other_chain(const quorvane::chain::BitcoinCoreChainView& view);

// For a command that talks to the node: the configuration's chain view, refused by
// refuse_other_chain before the wallet opens, so that a node on another chain changes nothing
// (no passphrase is asked, no store is opened). Its spend lookups keep their progress in the
// data directory (read only under --dry-run).
Res<std::unique_ptr<quorvane::chain::BitcoinCoreChainView>> node_view(
    const Flags& flags, NodeStart start = NodeStart::Required);
// What the wallet has already seen of the chain, as its files show it: its coins' confirmation
// heights and its kept exits (with the blocks that settled them). The view adds the highest block
// of its scan memory.
quorvane::chain::WalletSeen wallet_seen(const quorvane::wallet::runtime::Wallet& wallet);
// From now on `view` reads the chain only from a node that has caught up with what `wallet` has
// seen (BitcoinCoreChainView::require_caught_up): every command that reads the chain for a wallet
// sets it once the wallet is open, so a node far behind it moves nothing, and says so the same
// way everywhere.
void require_caught_up(quorvane::chain::BitcoinCoreChainView& view,
                       const quorvane::wallet::runtime::Wallet& wallet);
// `text`, followed by "; node did not answer (<the failed call>)" when a request of `chain`
// went unanswered since `unanswered_before`: an absent answer then means that the node could not
// be asked (credentials refused, node not running), not what the chain shows.
std::string with_node_cause(std::string text, const quorvane::chain::ChainView& chain,
                            uint64_t unanswered_before);

// The onboarding split fee used when none is asked for, in sats.
inline constexpr uint64_t kDefaultSplitFee = 2000;

// The onboarding split of a deposit as it goes to the node: its bytes, its id, the fee it pays,
// its size in vB, and the node's floor (sat/vB) read for it.
struct SplitToSend {
  std::vector<uint8_t> tx;
  quorvane::tx::Txid txid{};
  uint64_t fee = 0;
  uint64_t vsize = 0;
  std::optional<quorvane::chain::FeeRate> floor;
  // Every attempt of this deposit's split, newest first (any of them may be the one that
  // confirms).
  std::vector<quorvane::tx::Txid> attempts;
};

// The split of `deposit` that pays at least the node's floor for its size: a deposit not yet
// split is split at `asked` (else the default fee); a pending split is resumed with its newest
// attempt. Either is rebuilt through the ledger's fee bump when its fee is below the floor times
// its size, or below `asked` on a resume. Each step it takes is said through `say`.
quorvane::Result<SplitToSend> split_to_send(quorvane::wallet::engine::SwapEngine& engine,
                                            const quorvane::chain::ChainView& chain,
                                            const quorvane::tx::OutPoint& deposit,
                                            std::optional<uint64_t> asked,
                                            const std::function<void(const std::string&)>& say);

// Sends the split. A refusal for its fee is the ALARM line (through `say`) naming the fee, the
// size and the node's floor, and an error that tells how to go on.
quorvane::Status send_split(const quorvane::chain::ChainView& chain, const SplitToSend& split,
                            std::string_view resume_hint,
                            const std::function<void(const std::string&)>& say);

// The wall clock handed to swap negotiation: the system clock when `real` (testnet), else 73
// hours ahead of it (regtest, so onboarding delays have already elapsed), saturating.
class LeaseClock final : public quorvane::wallet::ledger::WalletClock {
 public:
  explicit LeaseClock(bool real) : real_(real) {}
  uint64_t now_unix() const override;
  // The regtest offset applied to a system clock reading, saturating at the largest value.
  static uint64_t ahead(uint64_t system_now);

 private:
  bool real_;
};

inline constexpr uint64_t kRegtestClockAheadSecs = 262800;

// "fast"/"minimal", "balanced"/"moderate", "private"/"aggressive" (exact case); else
// "--claim-posture: unknown posture `{}` (accepted: fast|balanced|private)".
Res<quorvane::wallet::manifest::ClaimDelayPosture> parse_claim_posture(std::string_view text);

// Splits "host:port" at the last ":": "listen address must be <host:port>" without one, "listen
// port is not a valid u16" for a bad port. The host is not checked and may be empty.
Res<std::pair<std::string, uint16_t>> split_host_port(std::string_view text);

// The message for a failed dial of `address`, with the connectivity advice.
std::string dial_failed_hint(std::string_view address, const quorvane::Error& error);

// `s` without the white space a paste can carry at either end: ASCII white space and the
// Unicode space separators (no-break, en/em, ideographic spaces...).
std::string_view trim_pasted(std::string_view s);

// "txid:vout" with the txid in display hex: "deposit must be <txid>:<vout>", "deposit txid is
// not valid hex", "deposit vout is not a number" (checked in that order).
Res<quorvane::tx::OutPoint> parse_outpoint(std::string_view text);

// How long to pause before the next relay scan so that scan starts lie at least `interval_secs`
// apart: interval − (now − last_start), cut at the deadline; zero when the interval has already
// passed or the deadline has come. Points on the monotonic clock; the pause is rounded up to whole
// milliseconds, so it never ends before the interval does.
std::chrono::milliseconds scan_pause(std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::time_point last_start,
                                     uint64_t interval_secs,
                                     std::chrono::steady_clock::time_point deadline);

// A cadence flag in whole seconds (`name` without dashes), `def` when absent: "--{name}: not a
// number" as Flags::num says, and "--{name} must be at least 1" for zero, which would make the
// loop it paces spin.
Res<uint64_t> poll_secs_flag(const Flags& flags, std::string_view name, uint64_t def);

// Settlement options of the discovery verbs that run a swap.
struct SettleOpts {
  // The driver options of the swap steps; dry_run is always false here.
  quorvane::wallet::runner::StepOptions driver;
  uint64_t poll_secs = 5;
  std::string posture_source;  // "flag" or "manifest"
  uint32_t block_x_delta = 144;
  uint32_t jitter = 0;
  uint32_t connect_retries = 4;
};

// Reads the settlement options: "--dry-run" is refused first, then "--feerate",
// "--assume-congested", "--swap-poll-secs" (5, at least 1), "--block-x-delta" (144), "--jitter"
// (0), "--connect-retries" (4) and the posture source.
Res<SettleOpts> settle_opts(const Flags& flags);

}  // namespace quorvane_cli
