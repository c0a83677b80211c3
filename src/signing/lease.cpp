/*
 * Holds a per-swap signing lease as an exclusively created file, which is deleted when the last
 * handle is destroyed. acquire resolves the default directory and defers to acquire_in. acquire_in
 * names the file by the hex of the swap id, so two acquisitions for one swap collide on one path.
 */
#include "signing/lease.h"

#include <system_error>

#include "encoding/hex.h"
#include "platform/fs.h"

namespace quorvane::signing {

Result<std::filesystem::path> SingleSignerLease::default_dir() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(Error::abort("cannot create lease directory"));
  return tmp / "morvel-leases";
}

Result<LeaseHandle> SingleSignerLease::acquire_in(const std::filesystem::path& dir,
                                                  const std::array<uint8_t, 32>& swap_id) {
  if (!platform::ensure_dir(dir)) return fail(Error::abort("cannot create lease directory"));
  auto path = dir / encoding::to_hex(swap_id);
  // Exclusive creation makes the lease single-owner: a second acquire for the same swap, from this
  // or another process, gets AlreadyExists.
  auto created = platform::create_exclusive(path, {});
  switch (created.outcome) {
    case platform::CreateOutcome::Created:
      break;
    case platform::CreateOutcome::AlreadyExists:
      return fail(Error::nonce_invariant(
          "signing lease already held for this swap (INV-3); refusing to sign"));
    case platform::CreateOutcome::Failed:
      return fail(Error::abort("lease acquisition failed"));
  }
  // Uses new because the constructor is private, and std::make_shared cannot reach it.
  return LeaseHandle(new SingleSignerLease(std::move(path), swap_id));
}

Result<LeaseHandle> SingleSignerLease::acquire(const std::array<uint8_t, 32>& swap_id) {
  auto dir = QV_TRY(default_dir());
  return acquire_in(dir, swap_id);
}

SingleSignerLease::~SingleSignerLease() {
  platform::remove_quietly(path_);
}

}  // namespace quorvane::signing
