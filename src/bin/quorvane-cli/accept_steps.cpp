/*
 * Defines serve_accept_steps, which returns an AcceptSteps value-initialized from empty braces.
 */
#include "http_server.h"

namespace quorvane_cli {

AcceptSteps serve_accept_steps() { return {}; }

}  // namespace quorvane_cli
