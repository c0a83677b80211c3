/*
 * Builds the whole text of one `discover scan` result as a single string, from the pass's offer
 * entries and the ingest's counters, so the command only has to print it. Offer lines come first,
 * then the tallies and the optional notes, each closed with a line break.
 */
#include "discover_listing.h"

#include "encoding/hex.h"
#include "saturating.h"

namespace quorvane_cli {

std::string scan_listing(const std::vector<quorvane::net::discovery::protocol::OfferEntry>& entries,
                         const quorvane::net::discovery::ingest::Ingest& ingest, uint64_t now,
                         size_t cut_short_relays) {
  using quorvane::encoding::hex32;
  std::string out;
  const auto line = [&out](const std::string& text) { out += text + "\n"; };
  size_t admitted = 0;
  for (const auto& entry : entries) {
    // Empty entries are skipped and not counted, so `admitted` can be lower than both the vector
    // size and `ingest.processed()`.
    if (!entry) continue;
    ++admitted;
    // An offer already past expiry shows 0 instead of wrapping: expiry 100 with now 130 prints
    // "expires in 0s".
    line("offer " + hex32(entry->reference) + "  expires in " +
         std::to_string(quorvane::sat_sub(entry->offer.expiry, now)) + "s  maker " +
         hex32(entry->offer.reply_key));
  }
  line(std::to_string(admitted) + " acceptable offer(s) out of " +
       std::to_string(ingest.processed()) + " scanned");
  if (const std::string summary = ingest.refusal_summary(); !summary.empty())
    line("refused: " + summary);
  if (ingest.dropped() > 0)
    line("note: " + std::to_string(ingest.dropped()) + " event(s) beyond this pass's ingest cap (" +
         std::to_string(ingest.per_pass_cap()) +
         ") were dropped unread — scan again to see the rest");
  if (cut_short_relays > 0)
    line("note: " + std::to_string(cut_short_relays) +
         " relay(s) were cut short before they had sent all they hold (named in the log) — "
         "offers they hold past what they sent went unread");
  // Printed only when at least one offer line was printed, so an empty scan ends on the counts or
  // the notes.
  if (admitted > 0) line("take one with: quorvane-cli discover take <offer_ref>");
  return out;
}

}  // namespace quorvane_cli
