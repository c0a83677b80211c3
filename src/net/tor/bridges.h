// Tor bridges and the pluggable transports that carry them: which executable in the user's
// pluggable-transport directory serves which transport name, and the arguments that tell tor.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorvane::net::tor {

// The candidate executable names for a transport name (exact case), in the order they are
// tried; empty for a name not in the table.
std::span<const std::string_view> transport_candidates(std::string_view transport);

// The transport name of a bridge line: its first white-space separated word ("" for a blank
// line).
std::string_view bridge_transport(std::string_view line);

// Nothing for no bridges. Otherwise "--UseBridges" "1", one "--ClientTransportPlugin"
// "<name> exec <path>" per distinct transport in first-seen order, then "--Bridge" <line> for
// every line as configured. Errors: no pt_dir (Validation "tor bridges: no tor.pt_dir
// configured"), a name not in the table (Validation "tor bridges: unknown pluggable transport
// ..."), no candidate file in pt_dir (Abort "tor bridges: the pluggable-transport binary ...").
Result<std::vector<std::string>> bridge_arguments(const std::vector<std::string>& bridges,
                                                  const std::optional<std::filesystem::path>& pt_dir);

}  // namespace quorvane::net::tor
