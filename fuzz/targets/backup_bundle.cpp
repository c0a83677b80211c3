// Backup bundles as restore reads them. The trailer is a plain SHA-256 of the rest, so the input
// is the bundle without it and the target appends the right one: every input reaches the checks
// behind the hash. An accepted bundle names only durable files, each once, keystore.bin and
// ledger.bin among them, and its members tile the body exactly.
#include <set>

#include "crypto/hash.h"
#include "fuzz_support.h"
#include "wallet/storage/backup.h"

using namespace quorvane;
namespace backup = quorvane::wallet::backup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bundle(data, data + size);
  const auto digest = crypto::sha256(bundle);
  bundle.insert(bundle.end(), digest.begin(), digest.end());
  auto members = backup::parse_bundle(bundle);
  if (!members) return 0;
  fuzz::accepted();
  std::set<std::string> names;
  size_t body = backup::kBundleMagic.size() + 4;
  for (const auto& m : *members) {
    FUZZ_CHECK(backup::durable_backup_name(m.name));
    FUZZ_CHECK(names.insert(m.name).second);
    body += 2 + m.name.size() + 8 + m.content.size();
  }
  FUZZ_CHECK(names.contains("keystore.bin") && names.contains("ledger.bin"));
  FUZZ_CHECK(body == size);
  return 0;
}
