// Signed manifests: the 169-byte envelope against the modeled operator key, and the bare body.
// The body has one form per manifest.
#include "fuzz_support.h"
#include "wallet/storage/manifest.h"

using namespace quorvane;
namespace manifest = quorvane::wallet::manifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  auto body_matches = [&](const manifest::SignedManifest& m) {
    const auto body = m.body_bytes();
    return in.size() >= body.size() && std::equal(body.begin(), body.end(), in.begin());
  };
  if (auto m = manifest::SignedManifest::from_body(in)) {
    FUZZ_CHECK(body_matches(*m));
    FUZZ_CHECK(manifest::check_manifest(*m).has_value());
  }
  auto inspected = manifest::inspect_envelope(in);
  if (inspected) FUZZ_CHECK(body_matches(*inspected));
  if (inspected || manifest::SignedManifest::from_body(in)) fuzz::accepted();
  const manifest::ModeledTrustRoot root;
  if (auto m = manifest::verify_manifest(in, root)) {
    FUZZ_CHECK(inspected.has_value() && *inspected == *m);
  }
  return 0;
}
