// quorvane-cli entry point: pinned-key check, argument grammar, dispatch, usage and version
// text, exit status.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "encoding/hex.h"
#include "encoding/utf8.h"
#include "platform/socket.h"
#include "wallet/storage/manifest.h"

namespace quorvane_cli {

namespace {

// The text `help`, `--help` and `-h` print, written with its exact size so nothing depends on a
// terminator. It lists the commands of the dispatch table below but not the help words or the
// `--version` and `-V` aliases. A command added to that table is still reachable without a line
// here, so the two are kept in step by hand.
constexpr std::string_view kUsage =
    "quorvane-cli — Quorvane pre-alpha wallet (REGTEST/TESTNET ONLY, no real funds)\n"
    "\n"
    "USAGE: quorvane-cli <COMMAND> [FLAGS]\n"
    "\n"
    "COMMANDS\n"
    "  init      Create the wallet (keystore + mnemonic backup + Phase-0 ack +\n"
    "            ledger). Writes a quorvane.toml template if none exists.\n"
    "            --data-dir <path>   data dir for a fresh config template\n"
    "            --network <net>     regtest|testnet for a fresh template (default regtest)\n"
    "            --restore           restore the keystore from a BIP39 mnemonic\n"
    "            --rescan <floor>    with --restore: raise the ledger key-index\n"
    "                                floor afterwards — a mnemonic-only restore\n"
    "                                rewinds issuance to 0, and without a floor new\n"
    "                                addresses REUSE old on-chain indices\n"
    "            --skip-backup-verification   waive the retype-the-words check (DANGER)\n"
    "  address   Issue a fresh deposit address.\n"
    "  status    Show coins, reserve, swap records, and operator alarms.\n"
    "  onboard <txid:vout>  Register + split a CONFIRMED deposit, broadcast the\n"
    "            split, wait for confirmation, confirm. Requires [node].\n"
    "            --split-fee <sats>  split tx fee (default 2000; never below the\n"
    "                                node's floor for the split's size)\n"
    "            --key-index <n>     skip the address scan (index from `address`)\n"
    "            --wait-secs <n>     confirmation wait budget (default 600)\n"
    "  swap      Run ONE swap against a peer (to a CONFIRMED terminal). Requires [node].\n"
    "            Deliberately single-swap (the scripted one-off path); CONCURRENT\n"
    "            swaps live in `serve` (--max-swaps). A `swap` and a `serve` on the\n"
    "            same data dir cannot run together (the store single-instance lock).\n"
    "            Exactly one addressing mode (explicit flags outrank [peer] config):\n"
    "            --make <host:port>  bind + mint a paste-able swap TICKET (printed on\n"
    "                                stdout) and wait for a taker to dial it\n"
    "            --take <ticket>     decode+validate a partner's ticket, then dial it\n"
    "            --listen <addr> | --connect <addr>   raw address (no ticket)\n"
    "            --feerate <sat/vB>  backstop CPFP feerate override (default: live\n"
    "                                node estimate, fallback 2)\n"
    "            --block-x-delta <blocks>  funding no-show deadline (default 144)\n"
    "            --jitter <blocks>   co-funding jitter (default 0)\n"
    "            --poll-secs <n>     chain poll cadence (default 5; the peer i/o\n"
    "                                deadline scales with it)\n"
    "            --accept-timeout-secs <n>  --listen wait budget (default 600)\n"
    "            --connect-retries <n>  redial a refused/timed-out/unreachable peer\n"
    "                                on --connect/--take before giving up (default 4,\n"
    "                                ~2s apart); only the FIRST connect retries —\n"
    "                                nothing is leased until both sides negotiate\n"
    "            --assume-congested  manual congestion fallback when the node gives\n"
    "                                no estimate: treat a relayed refund as below the\n"
    "                                fee floor (fires the silent refund CPFP)\n"
    "            --claim-posture <fast|balanced|private>  SL claim-delay privacy\n"
    "                                (default: the signed manifest's active posture;\n"
    "                                 maps to the manifest minimal/moderate/aggressive\n"
    "                                 bands — a randomized, ceiling-clamped hold)\n"
    "  recover   Startup reconcile + crash-recovery scan; drive each tick.\n"
    "            --dry-run           decide but never broadcast\n"
    "            --assume-congested  as for swap\n"
    "  watch     Standalone watchtower (second-device dead-device refund guard):\n"
    "            guard every persisted swap's escrow, firing ONLY this wallet's own\n"
    "            pre-armed refunds at CSV maturity and standing down when a\n"
    "            completion wins. Never negotiates, never signs or broadcasts a\n"
    "            completion, never claims. Typically run against a data dir\n"
    "            restored from a `backup` bundle on a second device (the\n"
    "            delegation packet — see wallet::watch). Requires [node]. Exits\n"
    "            once every guarded escrow's exit confirms.\n"
    "            --poll-secs <n>     chain poll cadence (default 10)\n"
    "            --feerate <sat/vB>  silent refund-CPFP feerate override (default:\n"
    "                                live node estimate, fallback 2)\n"
    "            --assume-congested  as for swap (treat a relayed refund as below\n"
    "                                the fee floor; fires the silent refund CPFP)\n"
    "            --once              one pass then exit (cron/scripting)\n"
    "  backup <path>  Write a portable backup bundle of the wallet data dir's\n"
    "            durable files to <path>. Sealed files stay sealed; the swap\n"
    "            template sidecars / manifest ride public-by-design — the bundle\n"
    "            cannot move funds but reveals swap METADATA (treat as\n"
    "            restore-only material). Refused while the wallet is running;\n"
    "            never overwrites <path>; needs no passphrase.\n"
    "  restore   Unpack a bundle into the config's data_dir (must be fresh) and\n"
    "            verify the wallet opens. The unpack is verify-then-rename atomic:\n"
    "            a corrupt bundle leaves nothing behind. Then run `recover` to\n"
    "            re-enter any in-flight swap.\n"
    "            --from <bundle>     the file `backup` wrote (required)\n"
    "            --rescan <floor>    raise the key-index floor after opening — use\n"
    "                                when the bundle may be OLDER than the last\n"
    "                                address this wallet ever issued\n"
    "  manifest <show|ingest <file>>  The signed-params trust path (operator\n"
    "            manifests are authored/signed by the SEPARATE quorvane-manifest\n"
    "            tool; this wallet only verifies + ingests against its BUILD-TIME\n"
    "            pinned operator key — the pin is deliberately not configurable).\n"
    "            show                current version, id, params, and whether this\n"
    "                                wallet still runs the fingerprintable v0\n"
    "                                compiled baseline\n"
    "            ingest <file>       verify + apply a signed manifest envelope;\n"
    "                                refusals (bad signature, non-increasing\n"
    "                                version, invariant violation) are printed\n"
    "                                verbatim\n"
    "  discover <doctor|scan|offer|take>  The MEET plane (Task 36): find a\n"
    "            stranger over public Nostr relays, all of it through Tor.\n"
    "            TESTNET ONLY and TOR-MANDATORY — every verb below hard-refuses\n"
    "            without both, and without at least the signed quorum_q relays in\n"
    "            [discovery] relays. Manual ticket peering (`swap --make/--take`)\n"
    "            is unaffected and stays supported forever.\n"
    "            doctor              report readiness: network, relays, the\n"
    "                                signed quorum_q, Tor config, and the relay\n"
    "                                list's linkability trade. Spawns nothing.\n"
    "            scan                one scan pass over the broadcast offers;\n"
    "                                prints each offer's ref + a refusal tally\n"
    "                                --wait-secs <n>   collection budget (default 30)\n"
    "            offer               publish an offer, wait for a take, and answer\n"
    "                                it with an ephemeral onion rendezvous ticket.\n"
    "                                A taker that takes and never dials costs the\n"
    "                                offer a cooldown, not the session: this keeps\n"
    "                                serving until the budget or the TTL runs out\n"
    "                                --ttl-mins <n>    offer lifetime (default 60,\n"
    "                                                  max 1440)\n"
    "                                --wait-secs <n>   how long to keep serving this\n"
    "                                                  offer (default 600)\n"
    "                                --poll-secs <n>   relay scan cadence (default 15)\n"
    "                                --serve           (Task 38) SERVE the swap: hold\n"
    "                                                  the onion open, accept the\n"
    "                                                  taker that holds the ticket,\n"
    "                                                  and run the swap to a confirmed\n"
    "                                                  terminal. Needs [node]. Without\n"
    "                                                  it this verb settles nothing.\n"
    "            take [<offer_ref>]  take an offer (by the 64-hex ref `scan`\n"
    "                                printed; omit it only when exactly one offer\n"
    "                                is acceptable), then dial the maker's\n"
    "                                rendezvous onion over Tor and run the swap\n"
    "                                --ttl-mins / --wait-secs / --poll-secs as above\n"
    "                                --meet-only       stop at the rendezvous ticket\n"
    "                                                  and settle nothing\n"
    "            Settling verbs (`offer --serve`, `take`) also accept the swap\n"
    "            flags: --swap-poll-secs (chain cadence, default 5; --poll-secs is\n"
    "            the RELAY cadence) --block-x-delta --jitter --connect-retries\n"
    "            --feerate --assume-congested --claim-posture. Both refuse\n"
    "            --dry-run, as `swap` does.\n"
    "  quickstart  Print the zero-to-first-swap walkthrough for new testers\n"
    "            (node setup, init, faucet, onboard, swap ticket — each step\n"
    "            names the next command). Start here.\n"
    "  diag      Print a REDACTED support bundle for bug reports: build version,\n"
    "            network, tip, manifest state, coin/record summary, alarms.\n"
    "            NEVER contains the seed, mnemonic, passphrase, or RPC secrets.\n"
    "  version   Print the build version (package + git hash) and the pinned\n"
    "            manifest trust root. PRE-ALPHA, TESTNET/REGTEST ONLY.\n"
    "  serve     Localhost JSON API for Quorvane-Wallet.html (LOOPBACK ONLY, no\n"
    "            auth — any local process can drive the wallet; pre-alpha).\n"
    "            --port <n>          bind 127.0.0.1:<n> (default 3316)\n"
    "            --poll-secs / --feerate / --assume-congested / --connect-retries\n"
    "                                as for swap\n"
    "            --claim-posture <fast|balanced|private>  as for swap (default: the\n"
    "                                signed manifest's active posture)\n"
    "            --max-swaps <n>     concurrent-swap cap (default 4); a swap past\n"
    "                                the cap is a loud 409, never silently dropped\n"
    "            Endpoints: GET /status /events?since=N /swap/<sid>;\n"
    "            POST /onboard {deposit, ack_phase0, split_fee?},\n"
    "            POST /swap/begin {connect|listen},\n"
    "            POST /swap/offer {listen}  (mint a ticket; it appears in /status\n"
    "                                as offer_ticket), POST /swap/take {ticket}\n"
    "            /status lists every live swap in active_swaps (the legacy `swap`\n"
    "            field carries the first).\n"
    "\n"
    "COMMON FLAGS\n"
    "  --config <path>        config file (default ./quorvane.toml; falls back\n"
    "                         to a legacy ./tamsel.toml when only that exists)\n"
    "  --passphrase-stdin     read the passphrase as the first stdin line\n"
    "                         (scripting; default is an interactive prompt)\n"
    "  --accept-phase0        acknowledge the Phase-0 warning without a prompt\n";

// Prints a warning about the build's pinned operator key only when the manifest module returns a
// banner for it; an empty optional prints nothing. Write and flush failures are ignored, so the
// banner can never stop a command. The flush puts the banner on standard error ahead of anything
// the command prints later.
void pinned_key_check() {
  if (auto banner = quorvane::wallet::manifest::pinned_key_banner(
          quorvane::wallet::manifest::PINNED_OPERATOR_XONLY)) {
    (void)std::fwrite(banner->data(), 1, banner->size(), stderr);
    (void)std::fflush(stderr);
  }
}

// The command word is matched exactly against a fixed table, and the first row that matches runs
// with the already parsed flags. Each command checks its own positionals, as cmd_version does. A
// word the table does not hold becomes a usage failure, which main turns into exit status 2.
Done dispatch(const std::string& command, const Flags& flags) {
  using Command = Done (*)(const Flags&);
  // Built once, on the first call. Aliases are separate rows that point at the same function, so
  // `--version`, `-V` and `version` behave identically, flags included.
  static const std::pair<std::string_view, Command> kCommands[] = {
      {"init", cmd_init},         {"address", cmd_address},   {"status", cmd_status},
      {"onboard", cmd_onboard},   {"swap", cmd_swap},         {"recover", cmd_recover},
      {"watch", cmd_watch},       {"backup", cmd_backup},     {"restore", cmd_restore},
      {"manifest", cmd_manifest}, {"discover", cmd_discover}, {"quickstart", cmd_quickstart},
      {"diag", cmd_diag},         {"version", cmd_version},   {"--version", cmd_version},
      {"-V", cmd_version},        {"help", cmd_help},         {"--help", cmd_help},
      {"-h", cmd_help},           {"serve", cmd_serve},
  };
  // A plain byte comparison with no case folding or trimming: "Init" or "init " is unknown.
  for (const auto& [word, run] : kCommands)
    if (word == command) return run(flags);
  // The word is quoted back as typed. main escapes control characters in the message, so a word
  // holding a newline still prints as one line.
  return usage_fail("unknown subcommand `" + command + "`");
}

// Drops argv[0]. The std::min guards argc == 0, where both bounds become argv and the vector stays
// empty instead of starting past the end. For example, {"quorvane-cli", "swap", "--make", "h:1"}
// gives args {"swap", "--make", "h:1"}.
Done run(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // Runs before any argument check, so even a bare or mistyped invocation shows the banner.
  pinned_key_check();
  // This check must come before the subspan below: subspan(1) on an empty span is undefined, while
  // on one element it yields an empty flag list.
  if (args.empty()) return usage_fail("no subcommand");
  // Only the words after the command are parsed as flags, so the command word reaches dispatch
  // untouched and a flag spelling can never be taken for a command.
  const Flags flags = QV_USAGE_TRY(parse_flags(std::span<const std::string>(args).subspan(1)));
  return dispatch(args.front(), flags);
}

}  // namespace

// Any positional is refused; flags are accepted and ignored. The whole text is built first and
// written in one call. The trust root is the pinned key as 64 hex characters from hex32.
Done cmd_version(const Flags& flags) {
  if (!flags.positionals.empty()) return usage_fail("version takes no arguments");
  std::string text = "quorvane-cli " + version_text() + "\n";
  text += "Quorvane PRE-ALPHA — REGTEST/TESTNET ONLY, NO REAL FUNDS\n";
  text +=
      "(mainnet has no config variant by construction; external cryptographer review pending)\n";
  text += "pinned manifest trust root: " +
          quorvane::encoding::hex32(quorvane::wallet::manifest::PINNED_OPERATOR_XONLY) + "\n";
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  // Success even if the write failed: the write's result is dropped here, and main's flush and
  // error check after the command turns a lost write into a failure.
  return {};
}

// Unlike cmd_version, this ignores positionals as well as flags, so `help swap` prints the same
// full text.
Done cmd_help(const Flags&) {
  (void)std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
  return {};
}

// Always ends the process through std::exit, never by returning: status 0 on success and 2 on
// every failure, usage and I/O alike. Calling std::exit still flushes the C streams and runs
// static destructors.
[[noreturn]] void main(int argc, char** argv) {
  // A closed output pipe must surface as a failed write, not kill the process mid-command.
  quorvane::platform::ignore_sigpipe();
  // Any failure inside the command arrives here as a value; nothing is printed for it until below.
  Done result = run(argc, argv);
  // A result that never reached standard output (a closed pipe, a full disk) is no success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // Only a success is replaced, so a command's own error keeps its message and is not hidden by
    // the output failure.
    if (result) result = usage_fail(UsageError::io("could not write to standard output"));
  }
  if (!result) {
    // The message may carry a peer's or a node's text: one escaped line. The lines after it are
    // the program's own.
    const UsageError& e = result.error();
    // Only the message passes through escape_controls; it is prefixed with "error: " and ends with
    // a single newline.
    std::string text = "error: " + quorvane::encoding::escape_controls(e.message) + "\n";
    // Extra lines are appended unescaped and may span several lines; an empty `more` adds nothing.
    if (!e.more.empty()) text += e.more + "\n";
    // The pointer to help is printed after every failure, including output failures where usage
    // was not at fault.
    text += "run `quorvane-cli help` for usage\n";
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
    // Standard error is flushed just before this, so the error text is out when status 2 is
    // returned.
    std::exit(2);
  }
  std::exit(0);
}

}  // namespace quorvane_cli

// quorvane_cli::main never returns, so control never reaches the end of this function and no
// return value is produced here.
int main(int argc, char** argv) {
  quorvane_cli::main(argc, argv);
}
