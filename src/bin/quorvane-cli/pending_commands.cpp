// Commands whose bodies are not built yet: each fails with the library's Unimplemented error
// through the normal error path ("not yet implemented in scaffold: <command>").
#include "commands.h"

namespace quorvane_cli {
namespace {

Done unbuilt(const char* command) {
  return usage_fail(quorvane::Error::unimplemented(command));
}

}  // namespace

// ---- swapping, onboarding, recovery, watchtower, discovery, loopback API ----

Done cmd_onboard(const Flags&) {
  return unbuilt("onboard");
}
Done cmd_swap(const Flags&) {
  return unbuilt("swap");
}
Done cmd_recover(const Flags&) {
  return unbuilt("recover");
}
Done cmd_watch(const Flags&) {
  return unbuilt("watch");
}
Done cmd_discover(const Flags&) {
  return unbuilt("discover");
}
Done cmd_serve(const Flags&) {
  return unbuilt("serve");
}

}  // namespace quorvane_cli
