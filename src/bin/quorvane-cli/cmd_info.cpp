// The read-mostly commands: address, status, diag, manifest and quickstart, and the two reports
// (status, manifest) that init and restore print as well. Reports go to standard output in one
// write each; progress and verdict lines go through log().
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/policy.h"
#include "chain/scan_memory.h"
#include "cli.h"
#include "commands.h"
#include "encoding/hex.h"
#include "encoding/utf8.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "tx/address.h"
#include "tx/script.h"
#include "tx/transaction.h"
#include "wallet/recovery/possession_rebuild.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/recovery/sidecar_adoption.h"
#include "wallet/runtime.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/manifest_store.h"
#include "wallet/storage/store.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/swap/fee_weather.h"

namespace quorvane_cli {

namespace {


namespace fs = std::filesystem;
namespace config = quorvane::wallet::config;
namespace ledger = quorvane::wallet::ledger;
namespace manifest = quorvane::wallet::manifest;
namespace store = quorvane::wallet::store;
using quorvane::encoding::hex32;
using quorvane::wallet::runtime::Wallet;

// Writes a finished report to standard output at once, so a report is never interleaved with
// log lines written meanwhile.
void emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One line of a listing. Some carry outside text (the node's own error message): escaped, it
// stays on its line.
void line(std::string& out, std::string_view text) {
  out += quorvane::encoding::escape_controls(text);
  out += '\n';
}

// 2026-03-01 07:05Z.
std::string utc_minutes(uint64_t unix_secs) {
  const auto t = quorvane::platform::utc_minute(unix_secs);
  if (!t) return std::to_string(unix_secs);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02dZ", t->year, t->month, t->day, t->hour,
                t->minute);
  return buf;
}

// The transactions of the wallet's swaps' pre-armed refunds: a coin one of them paid us shows as
// a refund.
std::set<quorvane::tx::Txid> refund_txids(const Wallet& w) {
  std::set<quorvane::tx::Txid> out;
  if (const auto listing = w.engine.store().list())
    for (const auto& r : listing->records)
      if (const auto txid = quorvane::wallet::recovery_driver::refund_txid(r)) out.insert(*txid);
  return out;
}

std::string coin_line(const ledger::CoinRecord& c, bool delay_note, uint64_t now,
                      const std::set<quorvane::tx::Txid>& refunds) {
  char amount[32];
  std::snprintf(amount, sizeof amount, "%12llu", static_cast<unsigned long long>(c.value_sats));
  std::string s = "  ";
  s += amount;
  s += " sats  ";
  s += ledger::shown_class(c, refunds.contains(c.txid));
  s += '/';
  s += ledger::to_string(c.state);
  s += "  ";
  s += c.outpoint().to_string();
  const bool delayed = c.coin_class == ledger::CoinClass::PreEncumbrance &&
                       c.state == ledger::CoinState::Unspent &&
                       (c.onboarding_secs != 0 || c.maturity_height != 0);
  if (delay_note && delayed) {
    const std::string when = utc_minutes(c.onboarding_secs);
    const std::string height = std::to_string(c.maturity_height);
    if (now < c.onboarding_secs)
      s += "  [onboarding delay: matures ~" + when + " & height ≥ " + height + "]";
    else
      s += "  [onboarding delay elapsed ~" + when + "; leasable once the tip reaches " + height +
           "]";
  }
  return s;
}

std::string network_text(const config::WalletConfig& c) {
  return std::string(config::network_name(c.network));
}

const manifest::SignedManifest& active_manifest(const Wallet& w) {
  return w.engine.manifests().active();
}

// The discovery gate as diag shows it: network and relay count only; Tor is judged by
// `discover doctor`, which may start it.
std::string discovery_gate(const config::WalletConfig& c, uint16_t quorum_q) {
  if (auto refusal = discovery_config_refusal(c, quorum_q))
    return "discovery gate: REFUSED — " + std::string(quorvane::net::discovery::message(*refusal));
  return "discovery gate: network + relays ok; Tor decides the rest (run `discover doctor`)";
}

void tor_lines(std::string& out, const config::WalletConfig& c) {
  const auto& tor = c.tor;
  if (tor.mode != config::TorMode::External) {
    line(out, "tor:          off — discovery unavailable (settlement + manual peering unaffected)");
    return;
  }
  const std::string exe = tor.exe_path ? tor.exe_path->string() : "unset";
  const bool exe_present = tor.exe_path && quorvane::platform::regular_file_at(*tor.exe_path);
  line(out, "tor:          external, socks " + std::to_string(tor.socks_port) + " control " +
                std::to_string(tor.control_port) + " (exe " + exe + ": " +
                (exe_present ? "present" : "MISSING") + ")");
  const fs::path data = tor.data_dir ? *tor.data_dir : c.data_dir / "tor";
  line(out, "tor data dir: " + data.string());
  if (tor.bridges.empty()) {
    line(out, "tor bridges:  none (direct Tor)");
    return;
  }
  std::set<std::string> transports;
  for (const auto& b : tor.bridges) transports.insert(b.substr(0, b.find(' ')));
  std::string names;
  for (const auto& t : transports) names += (names.empty() ? "" : ", ") + t;
  line(out,
       "tor bridges:  " + std::to_string(tor.bridges.size()) + " line(s), transports: " + names);
  if (!tor.pt_dir) {
    line(out, "tor pt dir:   UNSET (bridges cannot start)");
  } else {
    const bool present = quorvane::platform::directory_at(*tor.pt_dir);
    line(out,
         "tor pt dir:   " + tor.pt_dir->string() + " (" + (present ? "present" : "MISSING") + ")");
  }
}

void node_lines(std::string& out, const config::WalletConfig& c) {
  if (!c.node) {
    line(out, "node:         none configured");
    return;
  }
  const bool password = std::holds_alternative<config::UserPassword>(c.node->auth);
  line(out, "node:         " + c.node->rpc_url +
                " (auth: " + (password ? "user/pass (redacted)" : "cookie file") + ")");
  auto view = chain_view(c);
  if (!view) {
    line(out, "tip height:   node unreachable (" + view.error().message + ")");
    return;
  }
  // A report changes nothing, so another chain is a line of it: no tip of that chain is shown.
  const quorvane::chain::ChainCheck check = (*view)->check_chain();
  if (check.kind == quorvane::chain::ChainCheck::Kind::Other) {
    line(out, "node chain:   REFUSED — " + check.detail);
    return;
  }
  line(out, "tip height:   " + std::to_string((*view)->tip_height()));
  if (auto err = (*view)->last_rpc_error()) line(out, "node error:   " + *err);
}

// What `status` found when it read the chain, all of it held in memory (the wallet is opened so
// that nothing in its data directory changes), or why the node was not asked.
struct ChainReading {
  bool asked = false;
  bool complete = false;  // every request was answered
  uint32_t tip = 0;
  std::string not_asked;                       // why the node was not asked (or stopped answering)
  std::optional<uint32_t> last_pass;           // the latest block the wallet's files name
  std::map<store::SwapId, uint32_t> reopened;  // settling block left the best chain: height
  std::map<store::SwapId, std::string> unproven;  // kept exits the node could not vouch for
  std::map<quorvane::tx::OutPoint, ledger::CoinState> was;  // coins the chain moved: last pass's
  // Coins a swap's exit paid us that no pass has registered yet, by swap.
  std::map<store::SwapId, quorvane::tx::OutPoint> unregistered;
};

// The latest block the wallet's files name: the scan memory's highest block (the tip of the last
// pass that read spends), the kept exits and the coins' confirmation heights.
std::optional<uint32_t> last_pass_height(const Wallet& w) {
  uint32_t best = wallet_seen(w).height;
  const quorvane::chain::ScanMemory scans(
      w.config.data_dir / quorvane::chain::ScanMemory::kFileName, false);
  if (const auto top = scans.highest()) best = std::max(best, top->height);
  if (best == 0) return std::nullopt;
  return best;
}

// A view of the node for `status`, which reads the chain only from a node that has caught up with
// the wallet, as every pass does.
Res<std::unique_ptr<quorvane::chain::BitcoinCoreChainView>> status_view(const Wallet& w) {
  auto view = chain_view(w.config);
  if (!view) return view;
  // The scan memory is only read: status writes nothing.
  (*view)->remember_scans(std::make_unique<quorvane::chain::ScanMemory>(
      w.config.data_dir / quorvane::chain::ScanMemory::kFileName, false));
  require_caught_up(**view, w);
  return view;
}

// Reads what the chain holds of the wallet's kept exits and coins, as a pass reads it (the kept
// exits with one request for all, the coins' spends together) and changes what the wallet holds
// in memory only. Nothing is sent.
ChainReading read_chain(Wallet& w) {
  namespace chain = quorvane::chain;
  ChainReading out;
  out.last_pass = last_pass_height(w);
  auto view = status_view(w);
  if (!view) {
    out.not_asked = view.error().message;
    return out;
  }
  const chain::ChainCheck check = (*view)->check_chain();
  if (check.kind != chain::ChainCheck::Kind::Matches) {
    out.not_asked = check.kind == chain::ChainCheck::Kind::Other
                        ? check.detail
                        : "it did not answer: " + check.detail;
    return out;
  }
  // One pass: the node is asked each thing once, and a node that stops answering is asked no more.
  (*view)->begin_pass();
  const chain::ChainView& node = **view;
  const uint64_t unanswered = node.unanswered_requests();
  out.tip = node.tip_height();
  if (node.unanswered_requests() != unanswered) {
    out.not_asked = "it did not answer: " + chain::node_unanswered(node).message();
    return out;
  }
  out.asked = true;
  std::map<quorvane::tx::OutPoint, ledger::CoinState> before;
  for (const auto& c : w.engine.ledger().coins()) before[c.outpoint()] = c.state;
  if (auto listing = w.engine.store().list()) {
    const auto exits = quorvane::wallet::recovery_driver::RecoveryDriver::check_settled_exits(
        w.engine.store(), listing->records, node);
    for (const auto& e : exits.reopened) out.reopened[e.id] = e.height;
    for (const auto& [id, error] : exits.unproven) out.unproven[id] = error.display();
    // What a swap's exit paid us counts as a pass would register it (in memory here).
    const quorvane::wallet::runner::StepContext quiet{
        w.engine, node, [](std::string) {}, w.config.data_dir, {}};
    for (const auto& r : listing->records) {
      if (out.unproven.contains(r.swap_session_id)) continue;
      const size_t held = w.engine.ledger().coins().size();
      quorvane::wallet::runner::register_exit_output(quiet, r.swap_session_id);
      if (w.engine.ledger().coins().size() > held)
        out.unregistered[r.swap_session_id] = w.engine.ledger().coins().back().outpoint();
    }
  }
  // The steps of a pass that bring the ledger to the chain, in a pass's order; each fails alone
  // on a silent node and leaves its coins as they were.
  (void)w.engine.reconcile_with_chain(node);
  (void)w.engine.units_follow_chain(node);
  (void)w.engine.coins_follow_chain(node);
  for (const auto& c : w.engine.ledger().coins())
    if (const auto it = before.find(c.outpoint()); it != before.end() && it->second != c.state)
      out.was[c.outpoint()] = it->second;
  out.complete = node.unanswered_requests() == unanswered;
  if (!out.complete) out.not_asked = chain::node_unanswered(node).message();
  return out;
}

std::string chain_line(const ChainReading& r) {
  const std::string last =
      r.last_pass ? "the latest block it recorded being height " + std::to_string(*r.last_pass)
                  : "at a height it did not record";
  if (!r.asked)
    return "chain:    the node was not asked (" + r.not_asked +
           "): coins and swaps are listed as the last pass left them, " + last;
  if (!r.complete)
    return "chain:    read from the node now (tip " + std::to_string(r.tip) +
           "), but it stopped answering (" + r.not_asked +
           "): what it did not answer is listed as the last pass left it, " + last +
           "; nothing is written";
  return "chain:    read from the node now (tip " + std::to_string(r.tip) +
         "): coins and swaps as its best chain and mempool hold them; nothing is written";
}

// The wording of a swap-record listing; status and diag each have their own.
struct SwapListingWords {
  std::string_view failed;      // before the store error's display text
  std::string_view none;        // the line for an empty store; empty: the heading with (0)
  std::string_view heading;     // followed by " (<count>):"
  std::string_view unreadable;  // before the path of an unreadable record
};

// The coin our completion of `r` paid us, when the ledger holds it confirmed (our completion
// rebuilt from the sidecar with the record's signature): unspent or spent since, never one whose
// transaction is off the chain or only in the mempool. Reads no chain.
std::optional<ledger::CoinRecord> completion_coin(const Wallet& w, const store::SwapRecord& r) {
  if (!r.completion || r.completion->size() != 64 || !r.their_escrow) return std::nullopt;
  const auto bytes = quorvane::wallet::runner::recovered_completion_bytes(
      w.engine.store(), w.config.data_dir, r.swap_session_id,
      std::span<const uint8_t, 64>(r.completion->data(), 64));
  if (!bytes || !*bytes) return std::nullopt;
  const auto t = quorvane::tx::Transaction::decode(**bytes);
  if (!t) return std::nullopt;
  for (uint32_t i = 0; i < t->outputs.size(); ++i)
    if (const ledger::CoinRecord* c = w.engine.ledger().find({t->txid(), i});
        c && (c->state == ledger::CoinState::Unspent || c->state == ledger::CoinState::Spent))
      return *c;
  return std::nullopt;
}

// What the node shows of records that no pass has ended yet: a swap of which nothing can come
// back (RecoveryDriver::lost_swap, the counterparty's Setup asked of the node where the record
// lacks it), or one whose completion is blocked while the counterparty's took our escrow
// (RecoveryDriver::completion_blocked), each with why. Asked only of records where it can stand,
// and only of a node on the wallet's chain that answers every request: nothing otherwise.
struct ChainEnd {
  bool lost = false;
  std::string why;
};
std::map<store::SwapId, ChainEnd> chain_ends(const Wallet& w,
                                             const std::vector<store::SwapRecord>& rs) {
  using quorvane::wallet::recovery_driver::RecoveryDriver;
  namespace chain = quorvane::chain;
  std::map<store::SwapId, ChainEnd> out;
  const auto may_be_lost = [](const store::SwapRecord& r) {
    return !r.settled_exit && r.our_escrow && r.their_escrow &&
           r.phase != store::SwapPhase::Signing;
  };
  const auto may_be_blocked = [](const store::SwapRecord& r) {
    return (r.phase == store::SwapPhase::Completing || r.phase == store::SwapPhase::Completed) &&
           !r.settled_exit && r.their_setup_tx;
  };
  if (!w.config.node || std::ranges::none_of(rs, may_be_lost)) return out;
  auto view = status_view(w);
  if (!view || (*view)->check_chain().kind != chain::ChainCheck::Kind::Matches) return out;
  const chain::ChainView& node = **view;
  const uint64_t unanswered = node.unanswered_requests();
  for (const auto& r : rs) {
    if (!may_be_lost(r)) continue;
    store::SwapRecord known = r;
    if (!known.their_setup_tx)
      known.their_setup_tx = RecoveryDriver::their_setup_from_chain(r, node);
    const auto lost = RecoveryDriver::lost_swap(w.engine.store(), known, node);
    const auto blocked =
        lost || !may_be_blocked(r) ? std::nullopt : RecoveryDriver::completion_blocked(r, node);
    const auto input_in_block = [&](const quorvane::tx::OutPoint& op) {
      return node.spend_status(op).tag == chain::SpendStatus::Tag::Confirmed;
    };
    const bool in_block = blocked && blocked->spender && input_in_block(blocked->input);
    if (node.unanswered_requests() != unanswered) return {};
    namespace qtx = quorvane::tx;
    if (lost) {
      out[r.swap_session_id] = {
          true,
          "our escrow was taken by " + qtx::txid_hex(lost->swept_by) + " and their escrow " +
              (lost->their_input
                   ? "can never confirm: its Setup's input " + lost->their_input->to_string() +
                         " was spent by " + qtx::txid_hex(lost->taken_by) + " in a block"
                   : "by " + qtx::txid_hex(lost->taken_by) + ", not by our completion") +
              "; the next `recover` or `watch` ends the record so"};
    } else if (blocked) {
      out[r.swap_session_id] = {
          false, "its input " + blocked->input.to_string() +
                     (blocked->spender ? " is spent by " + qtx::txid_hex(*blocked->spender) +
                                             (in_block ? " in a block" : " in the mempool")
                                       : std::string(" comes from a transaction in neither the "
                                                     "chain nor the mempool"))};
    }
  }
  return out;
}

// One line per swap record (session id and phase), the unreadable records, then the store-open
// alarms. A store that cannot be listed is a line of the report, never a failure. `ask_node`:
// records no pass has ended are checked against the node for a loss or a blocked completion
// (chain_ends), and so are those that may owe their escrow; `reading` is what status found on
// the chain.
void swap_record_lines(std::string& out, const Wallet& w, const SwapListingWords& words,
                       bool ask_node = false, const ChainReading* reading = nullptr) {
  auto listing = w.engine.store().list();
  // A swap whose secret may be out waits with one escrow owed: the node tells which (asked once,
  // and only when a record may owe).
  std::optional<Res<std::unique_ptr<quorvane::chain::BitcoinCoreChainView>>> node;
  const auto owed = [&](const store::SwapRecord& r) -> std::string {
    namespace backstop = quorvane::wallet::backstop_driver;
    if (!ask_node || r.settled_exit || !r.completion || !r.our_escrow) return {};
    if (!node) node = status_view(w);
    if (!*node) return " — whether our escrow is owed: the node cannot be asked";
    const auto& view = ***node;
    const uint64_t unanswered = view.unanswered_requests();
    const bool is_owed =
        view.spend_status(*r.our_escrow).tag != quorvane::chain::SpendStatus::Tag::Confirmed &&
        backstop::our_escrow_owed(r, view);
    if (view.unanswered_requests() != unanswered)
      return " — whether our escrow is owed: the node did not answer";
    return is_owed ? " — waiting: " + std::string(backstop::owed_text(r)) : std::string();
  };
  // Swaps with no record whose Setup may be on the wire: only their recovery sidecar knows them
  // until `recover` asks the chain. One whose sidecar does not load stays listed with its alarm
  // whatever its unit reads: nothing else in the wallet remembers that swap.
  const auto found = quorvane::wallet::sidecar_adoption::unrecorded_sidecars(w.engine);
  std::vector<const quorvane::wallet::sidecar_adoption::UnrecordedSidecar*> unrecorded, foreign;
  if (found)
    for (const auto& u : *found) (u.foreign ? foreign : unrecorded).push_back(&u);
  // Swaps known only from the secret learner's possession record: nothing guards them until
  // `recover` or `watch` rebuilds their record from it and the chain. One its sidecar lists
  // already is listed once.
  auto orphaned = quorvane::wallet::possession_rebuild::orphaned_possessions(w.engine.store());
  if (orphaned)
    std::erase_if(*orphaned, [&](const auto& o) {
      return std::ranges::any_of(unrecorded, [&](const auto* u) { return u->id == o.id; });
    });
  const size_t orphans = orphaned ? orphaned->size() : 0;
  if (!listing) {
    line(out, std::string(words.failed) + listing.error().display());
  } else {
    const size_t n = listing->records.size() + unrecorded.size() + orphans;
    if (n == 0 && !words.none.empty()) {
      line(out, words.none);
    } else {
      line(out, std::string(words.heading) + " (" + std::to_string(n) + "):");
      const auto ends =
          ask_node ? chain_ends(w, listing->records) : std::map<store::SwapId, ChainEnd>();
      for (const auto& r : listing->records) {
        std::string text =
            "  " + hex32(r.swap_session_id) + "  " + std::string(store::to_string(r.phase));
        // A Completed record is written once our completion is signed; the swap is complete only
        // once a pass saw the chain hold it (the exit it keeps, dropped when its block leaves the
        // chain).
        // A swap whose exit registered a coin just now (in memory) is complete by the chain.
        const bool unregistered = reading && reading->unregistered.contains(r.swap_session_id);
        if (r.phase == store::SwapPhase::Completed && !r.settled_exit && !unregistered)
          text = "  " + hex32(r.swap_session_id) +
                 "  Completing (our completion is not confirmed in the best chain; `recover` or "
                 "`watch` sends it again)";
        // Nothing comes back while it stands, but the record stays open: a reorganisation may
        // still bring their Setup's input back.
        if (const auto e = ends.find(r.swap_session_id); e != ends.end() && e->second.lost)
          text = "  " + hex32(r.swap_session_id) +
                 "  Lost (nothing of this swap can come back: " + e->second.why + ")";
        else if (e != ends.end())
          text = "  " + hex32(r.swap_session_id) +
                 "  Blocked (the counterparty's completion took our escrow and their Setup cannot "
                 "come back now: " +
                 e->second.why + "; nothing of this swap comes back while that stands)";
        if (store::ended_lost(r)) {
          const auto& exit = *r.settled_exit;
          const std::string what = exit.escrow == r.our_escrow     ? "our escrow"
                                   : exit.escrow == r.their_escrow ? "their escrow"
                                   : "their Setup's input " + exit.escrow.to_string();
          text = "  " + hex32(r.swap_session_id) + "  Lost (nothing of this swap can come back: " +
                 what + " was taken by " + quorvane::tx::txid_hex(exit.spender) + ")";
        }
        // A swap that ended before its Setup could confirm: its unit went to another transaction.
        // Our completion may still have taken their escrow (it is public once it went out): the
        // ledger holds its coin then, and the line says both ends.
        else if (r.settled_exit && r.settled_exit->escrow != r.our_escrow &&
                 r.settled_exit->escrow != r.their_escrow) {
          const auto& exit = *r.settled_exit;
          if (const auto took = completion_coin(w, r)) {
            const ledger::CoinRecord* back = w.engine.ledger().find({exit.spender, 0});
            text += " (our completion " + quorvane::tx::txid_hex(took->txid) +
                    " took their escrow " + r.their_escrow->to_string() + ", " +
                    std::to_string(took->value_sats) + " sats, and our unit " +
                    exit.escrow.to_string() +
                    (back && back->parent == exit.escrow
                         ? " came back: our spend-back " + quorvane::tx::txid_hex(exit.spender) +
                               ", " + std::to_string(back->value_sats) + " sats"
                         : " went to " + quorvane::tx::txid_hex(exit.spender)) +
                    ")";
          } else {
            text += " (its Setup never confirmed: unit " + exit.escrow.to_string() +
                    " spent by " + quorvane::tx::txid_hex(exit.spender) + ")";
          }
        }
        if (reading) {
          if (const auto it = reading->unregistered.find(r.swap_session_id);
              it != reading->unregistered.end())
            text += " — the coin it paid us, " + it->second.to_string() +
                    ", is not registered yet (the next `recover` or `watch` registers it)";
          if (const auto it = reading->reopened.find(r.swap_session_id);
              it != reading->reopened.end())
            text += " — the block at height " + std::to_string(it->second) +
                    " that settled it left the best chain";
          if (const auto it = reading->unproven.find(r.swap_session_id);
              it != reading->unproven.end())
            text += " — its kept exit is not checked against the chain (" + it->second + ")";
        }
        line(out, text + owed(r));
      }
      for (const auto* u : unrecorded) {
        if (u->artifacts) {
          line(out, "  " + hex32(u->id) +
                        "  no record — known from its recovery sidecar; its Setup may be on the "
                        "wire (run `recover`)");
        } else {
          line(out, "  " + hex32(u->id) +
                        "  no record — ALARM: its recovery sidecar does not load (" +
                        u->unreadable +
                        "); its escrow may be on the chain and nothing here can guard it — "
                        "restore the sidecar from a backup bundle");
        }
      }
      for (size_t i = 0; i < orphans; ++i) {
        const auto& o = (*orphaned)[i];
        const std::string head = "  " + hex32(o.id) + "  no record — ALARM: possession record " +
                                 o.path.string() + " has no swap record";
        if (o.unusable.empty()) {
          line(out, head + "; its escrow is not guarded until `recover` rebuilds the swap from it");
        } else {
          line(out, head + " and cannot be used (" + o.unusable +
                        "); its swap cannot be rebuilt — restore the record from a backup bundle");
        }
      }
    }
    for (const auto& path : listing->unreadable)
      line(out, std::string(words.unreadable) + path.string());
  }
  if (!found) line(out, "ALARM: recovery sidecars could not be read: " + found.error().display());
  if (!orphaned)
    line(out, "ALARM: possession records could not be read: " + orphaned.error().display());
  for (const auto* u : foreign)
    line(out, "ALARM: recovery sidecar " + hex32(u->id) +
                  " is not of this wallet's swaps (its unit is not in our ledger and its "
                  "destination is not our key) — never adopted");
  for (const auto& a : w.engine.recovery_actions()) line(out, "ALARM (store open): " + a.debug());
}

Res<std::vector<uint8_t>> read_envelope(const std::string& path) {
  const auto size = quorvane::platform::size_at(path);
  if (!size)
    return usage_fail("manifest file " + path +
                      " unreadable: " + quorvane::platform::errno_text(size.error()));
  if (*size != manifest::kEnvelopeSize)
    return usage_fail("not a manifest envelope: expected exactly " +
                      std::to_string(manifest::kEnvelopeSize) + " bytes, found " +
                      std::to_string(*size));
  auto read = quorvane::platform::read_file(path);
  if (read.outcome != quorvane::platform::ReadOutcome::Ok)
    return usage_fail(UsageError::io(read.outcome == quorvane::platform::ReadOutcome::Absent
                                         ? quorvane::platform::errno_text(ENOENT)
                                         : read.detail));
  // The file may have changed between the look-up and the read.
  if (read.bytes.size() != manifest::kEnvelopeSize)
    return usage_fail("not a manifest envelope: expected exactly " +
                      std::to_string(manifest::kEnvelopeSize) + " bytes, found " +
                      std::to_string(read.bytes.size()));
  return std::move(read.bytes);
}

constexpr std::string_view kQuickstart =
    R"(Quorvane quickstart — zero to your first swap (PRE-ALPHA)
==========================================================

READ THIS FIRST — the two realities every tester must know up front:
 * TESTNET/REGTEST ONLY, NO REAL FUNDS. This software has not had its
   external cryptographer review. Phase-0 warning: treat every coin in this
   wallet as expendable test money, because it is.
 * ~HALF of swap attempts refuse at the role/CSV guard and close through
   REFUNDS. That is BY DESIGN pre-alpha (the fix is cryptographer-gated).
   Your funds come back at the refund timelock (~24-36h on testnet) — a
   refunded swap is the system working, not a bug. Just retry.

STEP 0 — a Bitcoin node (once)
   Install Bitcoin Core 28+ and run it on testnet4 (or regtest for a purely
   local rehearsal): bitcoind -testnet4 -server=1
   Wait for sync. Details + config: the README, section "The node".

STEP 1 — create your wallet
   quorvane-cli init --network testnet --data-dir <where wallet data lives>
   This writes quorvane.toml next to you, prompts for a NEW passphrase,
   shows your 24-word recovery mnemonic ONCE (write it down, retype it),
   and shows the Phase-0 warning (type ACCEPT).
   Then EDIT quorvane.toml: uncomment [node] and point it at your bitcoind
   (rpc_url + rpc_user/rpc_password, or rpc_cookie_file).
   next: quorvane-cli address

STEP 2 — get a deposit address
   quorvane-cli address
   next: send testnet coins to it (STEP 3)

STEP 3 — get testnet coins (faucet)
   Send at least 0.011 tBTC (1,100,000 sats) to your deposit address —
   enough for one swap unit (0.01) + fee margin + the CPFP reserve. Any
   testnet4 faucet works (search: "bitcoin testnet4 faucet"; e.g. the
   faucets that public testnet4 block explorers run at the time of writing).
   Wait for 1 confirmation, note the funding txid and output index.
   next: quorvane-cli onboard <txid:vout>

STEP 4 — onboard the deposit
   quorvane-cli onboard <txid:vout>
   This splits your deposit into swap-ready units + the fee reserve, then
   anchors the privacy delay: coins become swappable after a randomized
   24-72h decorrelation delay (testnet keeps real delays; regtest
   fast-forwards the wall clock). Check readiness anytime with:
   quorvane-cli status

STEP 5 — swap with a partner (the ticket flow)
   One of you MAKES the offer (binds a port, prints a one-line ticket):
     quorvane-cli swap --make <your-reachable-host:port>
   Send the printed qvt1... ticket line to your partner, who TAKES it:
     quorvane-cli swap --take <ticket>
   Both wallets negotiate, fund, and settle automatically. Leave both
   running until you see SWAP COMPLETED (or a refund resolution — see the
   refund reality above; retry after a refund).

STEP 6 — optional but recommended: the second-device safety net
   quorvane-cli backup <bundle-file>          (on this device)
   quorvane-cli restore --from <bundle-file>  (on a second device/dir)
   quorvane-cli watch                         (on that second device)
   The watchtower fires your pre-armed refund even if this device dies
   mid-swap. Full story: the README, section "A second device".

If anything breaks: quorvane-cli diag   (redacted support bundle), then file
a report as the README, section "Reporting a problem" says. Full guide: the
README.
)";

// What the reserve, and with it the other free coins a push may take, can pay for one child
// pushing a completion or a refund: its fee and the rate it lifts such a transaction by, within
// the ceiling of the active parameters (what such a transaction brings back to us, `tier`, less
// its dust).
std::string reserve_line(const quorvane::wallet::ledger::Ledger& ledger, uint64_t tier) {
  namespace rb = quorvane::wallet::refund_bump;
  // Refunds and completions pay us `tier` to a key-path (P2TR) output of ours.
  const uint64_t ceiling = rb::push_ceiling(tier, quorvane::chain::policy::DUST_P2WSH_P2TR);
  using quorvane::wallet::ledger::CoinClass;
  std::vector<uint64_t> reserve;
  std::vector<uint64_t> all;
  for (const auto& c : ledger.bump_candidates(true)) {
    if (c.coin_class == CoinClass::Reserve) reserve.push_back(c.value_sats);
    all.push_back(c.value_sats);
  }
  const auto lift = [](const rb::ChildCapacity& cap) {
    return std::to_string(cap.fee) + " sats (" + std::to_string(cap.coins) +
           " coin(s)), lifting a completion or a refund (" +
           std::to_string(quorvane::wallet::fee_weather::kSettlementVbytes) + " vB) by up to " +
           std::to_string(cap.fee / (quorvane::wallet::fee_weather::kSettlementVbytes +
                                     rb::child_vbytes(std::max<size_t>(cap.coins, 1)))) +
           " sat/vB";
  };
  const auto from_reserve = rb::child_capacity(reserve, ceiling);
  const auto from_all = rb::child_capacity(all, ceiling);
  if (all.empty()) return "reserve:  NONE (backstop inert)";
  uint64_t held = 0;
  for (const uint64_t v : reserve) held += v;
  std::string text = reserve.empty() ? "reserve:  NONE; a push's child can pay " + lift(from_all) +
                                           " from the other free coins"
                                     : "reserve:  " + std::to_string(reserve.size()) +
                                           " coin(s), " + std::to_string(held) +
                                           " sats: a push's child can pay " + lift(from_reserve);
  if (!reserve.empty() && from_all.fee > from_reserve.fee)
    text += "; with the other free coins " + lift(from_all);
  const uint64_t most = from_all.fee / (quorvane::wallet::fee_weather::kSettlementVbytes +
                                        rb::child_vbytes(std::max<size_t>(from_all.coins, 1)));
  if (most == 0) return text + " (backstop inert: too little to push anything)";
  return text + " (backstop armed)";
}

}  // namespace

namespace {

void status_report(Wallet& w, const ChainReading* reading) {
  const auto& m = active_manifest(w);
  const auto& p = m.params;
  std::string out;
  line(out, "network:  " + network_text(w.config));
  line(out, "data dir: " + w.config.data_dir.string());
  const uint64_t unit = p.unit_sats().value_or(0);  // the active set is validated
  const uint64_t escrow = p.escrow_sats().value_or(0);
  line(out, "params:   tier D " + std::to_string(p.tier_d_sats) + " sats | escrow " +
                std::to_string(escrow) + " sats | pre-encumbrance unit " + std::to_string(unit) +
                " sats");
  if (m.version != 0)
    line(out, "manifest: v" + std::to_string(m.version) + " (id " + hex32(m.id()) + ")");
  else
    line(out,
         "manifest: v0 compiled baseline (PROVISIONAL — a fingerprintable anonymity partition; "
         "see `manifest show`)");
  if (reading) line(out, chain_line(*reading));

  const auto& coins = w.engine.ledger().coins();
  if (coins.empty()) {
    line(out, "coins:    none — get an address (`address`) and onboard a deposit");
  } else {
    const uint64_t now = quorvane::platform::unix_seconds();
    const auto refunds = refund_txids(w);
    line(out, "coins (" + std::to_string(coins.size()) + "):");
    for (const auto& c : coins) {
      std::string text = coin_line(c, true, now, refunds);
      if (reading) {
        if (const auto it = reading->was.find(c.outpoint()); it != reading->was.end())
          text += "  [the last pass left it " + std::string(ledger::to_string(it->second)) + "]";
        if (std::ranges::any_of(reading->unregistered,
                                [&](const auto& u) { return u.second == c.outpoint(); }))
          text += "  [not in the wallet's files yet: the next `recover` or `watch` registers it]";
      }
      line(out, text);
    }
  }
  line(out, reserve_line(w.engine.ledger(), p.tier_d_sats));
  swap_record_lines(out, w,
                    {.failed = "ALARM: could not enumerate the swap store: ",
                     .none = "swaps:    none",
                     .heading = "swaps",
                     .unreadable = "ALARM: unreadable swap record "},
                    /*ask_node=*/true, reading);
  emit(out);
}

}  // namespace

void print_status(Wallet& w) {
  status_report(w, nullptr);
}

void print_manifest_state(Wallet& w) {
  const auto& m = active_manifest(w);
  const auto& p = m.params;
  std::string out;
  line(out, "manifest version: " + std::to_string(m.version));
  line(out, "id:               " + hex32(m.id()));
  line(out, "version floor:    " + std::to_string(w.engine.manifests().floor()) +
                " (persisted; ingest requires a strictly higher version)");
  line(out, "params:");
  line(out, "  tier_d_sats:             " + std::to_string(p.tier_d_sats));
  line(out, "  delta_fee_sats:          " + std::to_string(p.delta_fee_sats));
  line(out, "  anchor_sats:             " + std::to_string(p.anchor_sats));
  line(out, "  setup_fee_sats:          " + std::to_string(p.setup_fee_sats));
  line(out, "  cpfp_reserve_sats:       " + std::to_string(p.cpfp_reserve_sats));
  line(out, "  delta_early:             " + std::to_string(p.delta_early));
  line(out, "  margin:                  " + std::to_string(p.margin));
  line(out, "  delta_buffer:            " + std::to_string(p.delta_buffer));
  line(out, "  claim_confirm_allowance: " + std::to_string(p.claim_confirm_allowance));
  line(out, "  cofunding_window:        " + std::to_string(p.cofunding_window));
  line(out, "  onboarding_delay_hours:  " + std::to_string(p.onboarding_delay_hours_lo) + ".." +
                std::to_string(p.onboarding_delay_hours_hi));
  line(out, "active posture:   " + std::string(manifest::posture_name(m.posture)));
  line(out, "cofunding jitter: " + std::to_string(m.cofunding_jitter_max));
  line(out, "quorum q:         " + std::to_string(m.quorum_q));
  if (m.version == 0)
    line(out,
         "WARNING: running the version-0 COMPILED BASELINE — v0 wallets form their own small, "
         "fingerprintable anonymity partition. Ingest the operator's current signed manifest "
         "before swapping: quorvane-cli manifest ingest <file>");
  emit(out);
}

Done cmd_address(const Flags& flags) {
  const auto wallet = QV_USAGE_TRY(open_ready(flags));
  const auto [index, spk] = QV_USAGE_TRY(wallet->engine.issue_deposit_address());
  if (!quorvane::tx::is_p2tr(spk)) return usage_fail("derived spk is not addressable");
  quorvane::tx::XOnly key;
  std::copy(spk.begin() + 2, spk.end(), key.begin());
  const std::string_view hrp = wallet->config.network == config::Network::Testnet ? "tb" : "bcrt";
  auto address = quorvane::tx::p2tr_address(hrp, key);
  if (!address) return usage_fail("derived spk is not addressable");
  std::string out;
  line(out, "deposit address (key index " + std::to_string(index) + "): " + *address);
  line(out,
       "after it CONFIRMS: quorvane-cli onboard <txid:vout> --key-index " + std::to_string(index));
  emit(out);
  return {};
}

Done cmd_status(const Flags& flags) {
  // The report reads the chain as a pass does, and whatever that reading moves stays in memory:
  // status writes nothing in the data directory. A wallet without a node has never had a pass:
  // its report is its files, as ever.
  const auto wallet = QV_USAGE_TRY(open_ready(flags, quorvane::wallet::WriteMode::DryRun));
  if (!wallet->config.node) {
    status_report(*wallet, nullptr);
    return {};
  }
  const ChainReading reading = read_chain(*wallet);
  status_report(*wallet, &reading);
  return {};
}

Done cmd_diag(const Flags& flags) {
  if (!flags.positionals.empty()) return usage_fail("diag takes no arguments");
  const auto wallet = QV_USAGE_TRY(open_ready(flags));
  const Wallet& w = *wallet;
  const auto& c = w.config;
  const auto& m = active_manifest(w);
  std::string out;
  line(out, "=== quorvane diag (redacted support bundle) ===");
  line(out, "version:      quorvane-cli " + version_text());
  line(out, "trust root:   " + hex32(manifest::PINNED_OPERATOR_XONLY));
  line(out, "network:      " + network_text(c));
  line(out, "data dir:     " + c.data_dir.string());
  node_lines(out, c);
  line(out, "manifest:     v" + std::to_string(m.version) + " (id " + hex32(m.id()) + ", floor " +
                std::to_string(w.engine.manifests().floor()) +
                ", provisional: " + (m.version == 0 ? "true" : "false") + ")");
  tor_lines(out, c);
  line(out, "discovery:    " + std::to_string(c.discovery_relays.size()) +
                " relay(s) configured, signed quorum_q " + std::to_string(m.quorum_q));
  for (const auto& r : c.discovery_relays) line(out, "  relay:      " + r);
  line(out, discovery_gate(c, m.quorum_q));
  line(out, "manifest open report: " + manifest::debug_string(w.engine.manifest_report()));
  const auto posture = w.engine.claim_posture_override.value_or(m.posture);
  line(out, "claim posture: " + std::string(manifest::posture_name(posture)));
  const auto& coins = w.engine.ledger().coins();
  line(out, "coins (" + std::to_string(coins.size()) + "):");
  const auto refunds = refund_txids(w);
  for (const auto& coin : coins) line(out, coin_line(coin, false, 0, refunds));
  line(out, w.engine.ledger().has_leasable_reserve(1) ? "reserve:      leasable"
                                                      : "reserve:      NONE (backstop inert)");
  swap_record_lines(out, w,
                    {.failed = "swap records: store enumeration failed: ",
                     .none = "",
                     .heading = "swap records",
                     .unreadable = "  ALARM unreadable record: "});
  line(out, "=== end diag — paste this whole block into your bug report ===");
  line(out, "(also note your Bitcoin Core version and re-run the failing command");
  line(out, " with its full stderr captured; see the README, section \"Reporting a problem\")");
  emit(out);
  return {};
}

Done cmd_manifest(const Flags& flags) {
  const auto& args = flags.positionals;
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "show") {
    if (args.size() > 1) return usage_fail("manifest show takes no further arguments");
    const auto wallet = QV_USAGE_TRY(open_ready(flags));
    print_manifest_state(*wallet);
    return {};
  }
  if (verb != "ingest")
    return usage_fail("manifest needs a verb: `manifest show` or `manifest ingest <file>`");
  if (args.size() != 2)
    return usage_fail("manifest ingest takes exactly one argument: the envelope file");
  // The envelope is checked before the passphrase is asked: a wrong file costs no key derivation.
  const std::vector<uint8_t> envelope = QV_USAGE_TRY(read_envelope(args[1]));
  const auto wallet = QV_USAGE_TRY(open_ready(flags));
  auto& manifests = wallet->engine.manifests();
  const manifest::SignedManifest before = manifests.active();
  auto ingested = manifests.ingest(envelope, *pinned_root());
  if (!ingested)
    return usage_fail("manifest REFUSED: " + ingested.error().display() + " (wallet still on v" +
                      std::to_string(manifests.active().version) + ", version floor " +
                      std::to_string(manifests.floor()) + ")");
  if (*ingested == before) {
    log("manifest v" + std::to_string(ingested->version) +
        " is already current — idempotent re-ingest, no change");
    return {};
  }
  log("manifest v" + std::to_string(ingested->version) + " ACCEPTED (was v" +
      std::to_string(before.version) + ") — persisted; every future open runs it");
  print_manifest_state(*wallet);
  return {};
}

Done cmd_quickstart(const Flags& flags) {
  if (!flags.positionals.empty()) return usage_fail("quickstart takes no arguments");
  emit(std::string(kQuickstart));
  return {};
}

}  // namespace quorvane_cli
