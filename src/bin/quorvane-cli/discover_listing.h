// The result of one `discover scan` as standard output shows it. Kept apart from the command so
// that the whole listing, whatever a pass ran into, can be checked without relays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/discovery/ingest.h"
#include "net/discovery/protocol/scan.h"

namespace quorvane_cli {

// One line per admitted offer, in relay order ("offer <ref>  expires in <s>s  maker <key>",
// the expiry counted from `now` and floored at 0); the counts; the refusal summary when any;
// the note on events dropped beyond the per-pass cap when any; the note on relays cut short by a
// bound of the pass (`cut_short_relays`) when any; the hint to take one when an offer was
// admitted.
// Every line ends with a line break.
std::string scan_listing(const std::vector<quorvane::net::discovery::protocol::OfferEntry>& entries,
                         const quorvane::net::discovery::ingest::Ingest& ingest, uint64_t now,
                         size_t cut_short_relays = 0);

}  // namespace quorvane_cli
