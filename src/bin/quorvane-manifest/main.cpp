// quorvane-manifest entry point: argument grammar, dispatch, usage text and exit status.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tool.h"

namespace quorvane_manifest {
namespace {

// Printed to stdout by the help command only; errors only point to it.
constexpr std::string_view kUsage =
    "quorvane-manifest — Quorvane manifest issuance (OPERATOR ops tooling; the only\n"
    "binary that touches the manifest-signing secret. TESTNET pre-alpha.)\n"
    "\n"
    "USAGE: quorvane-manifest <COMMAND> [FLAGS]\n"
    "\n"
    "COMMANDS\n"
    "  keygen    Generate the operator keypair. The secret is passphrase-SEALED to\n"
    "            <dir>/operator.key (never plaintext); the x-only pubkey goes to\n"
    "            <dir>/operator.pub and stdout — pin THAT in the wallet binary.\n"
    "            Keep the dir OUTSIDE any repo; never commit operator.key.\n"
    "            --out-dir <dir>     directory for the key files (required)\n"
    "  sign <params.toml>  Compose + validate a manifest from the params file\n"
    "            (the wallet's OWN invariants run here first — bad params fail at\n"
    "            authoring time) and sign it into its distribution envelope.\n"
    "            --key <operator.key>  the sealed signing key (required)\n"
    "            --out <file>          envelope to write (required; never overwritten)\n"
    "  compose-check <params.toml>  Validate authoring input; no key involved.\n"
    "  inspect <envelope>  Print a manifest envelope's contents (display only).\n"
    "            --root <xonly-hex>  also verify the signature against this root\n"
    "  reseal    Change the sealed key's passphrase in place (same keypair, so the\n"
    "            pinned pubkey and issued manifests are untouched).\n"
    "            --key <operator.key>  the sealed signing key (required)\n"
    "\n"
    "COMMON FLAGS\n"
    "  --passphrase-stdin  read passphrase(s) from stdin lines instead of an\n"
    "                      interactive prompt (keygen/sign: one line; reseal: the\n"
    "                      current passphrase then the new one). NEVER pass a\n"
    "                      passphrase as an argument.\n";

// argv[1] is the command. The remaining arguments are parsed before dispatch, so a bad flag fails
// even for help or an unknown command: "help --x" is refused as an unknown flag.
Done run(int argc, char** argv) {
  // Running with no arguments gives a usage error, so main exits with status 2.
  if (argc < 2) return usage_fail("no subcommand");
  const std::string command = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  const Flags flags = QV_USAGE_TRY(parse_flags(rest));
  if (command == "keygen") return cmd_keygen(flags);
  if (command == "sign") return cmd_sign(flags);
  if (command == "compose-check") return cmd_compose_check(flags);
  if (command == "inspect") return cmd_inspect(flags);
  if (command == "reseal") return cmd_reseal(flags);
  if (command == "help" || command == "--help" || command == "-h") {
    out(kUsage);
    return {};
  }
  return usage_fail("unknown subcommand `" + command + "`");
}

}  // namespace

// Every path ends in std::exit: status 2 for any error run returns, 0 otherwise.
[[noreturn]] void main(int argc, char** argv) {
  // A closed output pipe must surface as a failed write, not kill the process mid-command.
  std::signal(SIGPIPE, SIG_IGN);
  auto result = run(argc, argv);
  if (!result) {
    // stdout is flushed before the error goes to stderr, so any partial output comes before the
    // error text.
    std::string text =
        "error: " + result.error().message + "\nrun `quorvane-manifest help` for usage\n";
    (void)std::fflush(stdout);
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
    std::exit(2);
  }
  (void)std::fflush(stdout);
  std::exit(0);
}

}  // namespace quorvane_manifest

// Forwards to the tool's main, which never returns.
int main(int argc, char** argv) {
  quorvane_manifest::main(argc, argv);
}
