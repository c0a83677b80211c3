// The local API writes every JSON string value with the same writer as the discovery status, so
// both escape texts alike. The writer lives with the JSON reader below the wallet layer, where
// the discovery status can reach it too.
#pragma once

#include "net/nostr/json.h"

namespace quorvane::wallet::api {

using quorvane::net::nostr::json::json_string;

}  // namespace quorvane::wallet::api
