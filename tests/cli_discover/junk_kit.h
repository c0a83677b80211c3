// What a stranger stores on the relays of the `discover` tests, straight over loopback: wraps
// without proof of work (junk that costs nothing), wraps whose key is written in upper-case hex,
// events past this wallet's caps or with members nested deeper than its reader takes; and the
// genuine offers and takes the tests hide among them, as a scanner on these relays sees them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_discover/disc_wallet.h"
#include "net/discovery/protocol/offer_take.h"
#include "net/discovery/protocol/scan.h"
#include "net/nostr/event.h"
#include "net/nostr/relay_connection.h"

namespace quorvane::cli_discover_test::junk_kit {

using net::discovery::protocol::Bytes32;
using net::nostr::event::Event;
using net::nostr::relay::RelayConnection;

// A scan context of the tests' wallets (testnet, the baseline manifest's parameters) at now.
net::discovery::protocol::ScanContext context_now();

// The stranger's own connections to the relays, straight over loopback.
std::vector<RelayConnection> straight_to(const RelaySet& relays);

// The offer named `ref` as a scanner on these relays admits it.
std::optional<net::discovery::protocol::ScannedOffer> offer_on(const RelaySet& relays,
                                                               const std::string& ref);

// When the wrap `wrap_id` to `recipient` on these relays was dated (its created_at).
std::optional<uint64_t> dated(const RelaySet& relays, const Bytes32& recipient,
                              const Bytes32& wrap_id);

// A maker's `discover offer` with `args` (after "discover offer"), its offer as a scanner on these
// relays admits it, and the date its wrap carries; each step asserted.
struct ServedOffer {
  std::unique_ptr<CliSession> offer;
  std::string ref;
  Bytes32 maker_key{};  // the offer's reply key: takes are sealed to it
  uint64_t offered_at = 0;
};
void serve_offer(const RelaySet& relays, const DiscWallet& maker,
                 const std::vector<std::string>& args, ServedOffer& out);

// `n` signed wraps to `recipient`, the k-th dated `created_at` + k * `step`, each sealing a
// correctly signed take (or offer) for the other network, with no proof of work: what a stranger
// makes in no time.
std::vector<Event> junk(const Bytes32& recipient, bool offers, uint64_t created_at, size_t n,
                        int64_t step = 0);

// One such wrap with the 20 bits of proof of work every wrap carries, its key written in
// upper-case hex, as its text: its id is the hash of its fields as written, its signature
// genuine. Relays take it as the event it is.
std::string upper_case_copy(const Bytes32& recipient, bool offers, uint64_t created_at);

// A signed kind-4444 event to `recipient` without proof of work, dated `created_at`, that this
// wallet's reader used to refuse, as its text: with 33 tags, or with a member of its own nested
// deeper than the reader's cap (`nested`). Honest relays store and serve both as written.
std::string free_text(const Bytes32& recipient, uint64_t created_at, bool nested);

// A signed kind-4444 event to `recipient` without proof of work, dated `created_at`, whose text is
// exactly `bytes` long (its content filled up to that): a relay that takes events that size stores
// and serves it as written.
std::string sized_free_text(const Bytes32& recipient, uint64_t created_at, size_t bytes);

// A signed kind-4444 event to `recipient` without proof of work, dated `created_at`, whose content
// is no text but a JSON object of `members` members ("aaa":10,"aab":10,…, nine bytes each, at
// most 17,576), signed over that object as written: a relay that checks no field's type (the test
// relay's core) stores and serves it.
std::string object_content_text(const Bytes32& recipient, uint64_t created_at, size_t members);

// Every event to every relay; each relay takes each one.
void flood(std::vector<RelayConnection>& conns, const std::vector<Event>& evs);
// Every event text to every relay, as it stands; each relay takes each one.
void flood_texts(std::vector<RelayConnection>& conns, const std::vector<std::string>& texts);

// A good offer of a wallet on these relays (the tests' parameters, testnet), its wrap dated
// `created_at`, and its reference in hex as `discover scan` lists it.
struct CraftedOffer {
  Event wrap;
  std::string ref;
};
CraftedOffer genuine_offer(uint64_t created_at);

// A maker offering with its take scans `scan_secs` apart (the first as it prints the offer), and a
// genuine take at a second just behind, followed on every relay by `junk_count` takes without
// proof of work dated at that very second: all stored before the maker's second scan, which
// `scan_secs` must leave room for (the storing and the take's proof of work).
struct TakeBehindJunk {
  std::unique_ptr<CliSession> offer;
  std::optional<net::discovery::protocol::TakerTake> genuine;
  std::chrono::steady_clock::duration stored_after{};  // since the maker's first take scan
};
void land_take_behind_junk(const RelaySet& relays, const DiscWallet& maker, size_t junk_count,
                           uint64_t scan_secs, TakeBehindJunk& out);

// The requests each scan pass made of the relay on `port` (started with --req-log `dir`) for
// the key `to`, in the order the passes began, whichever connection made them: a pass's pages are
// its subscription id with "-p<n>" appended.
std::vector<size_t> requests_per_pass(const std::filesystem::path& dir, uint16_t port,
                                      const Bytes32& to);

// "a/b/c": the requests the last pass for `to` made of each relay (each started with --req-log
// `dir`); "-" for a relay that had none.
std::string last_pass_requests(const std::filesystem::path& dir, const RelaySet& relays,
                               const Bytes32& to);

}  // namespace quorvane::cli_discover_test::junk_kit
