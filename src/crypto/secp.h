// The process's one secp256k1 context, created and randomized on first use (thread-safe static).
// libsecp256k1 allows concurrent use of a context for everything except randomization, which
// happens once here.
#pragma once

#include <secp256k1.h>

namespace quorvane::crypto {

const secp256k1_context* secp_context();

}  // namespace quorvane::crypto
