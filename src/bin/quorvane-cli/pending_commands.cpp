// Commands whose bodies are not built yet: each fails with the library's Unimplemented error
// through the normal error path ("not yet implemented in scaffold: <command>").
#include "commands.h"

namespace quorvane_cli {
namespace {

Done unbuilt(const char* command) {
  return usage_fail(quorvane::Error::unimplemented(command));
}

}  // namespace

// ---- discovery ----

Done cmd_discover(const Flags&) {
  return unbuilt("discover");
}

}  // namespace quorvane_cli
