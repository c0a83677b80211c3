// The single-signer lease: at most one process at a time signs for a given swap.
//
// The lease is an empty file named after the swap id (64 lower-case hex digits), created
// exclusively in the lease directory. Both signing sessions of a swap share one handle; when the
// last handle goes, the file is removed. A file left behind by a crashed process keeps refusing
// new signers for that swap until someone removes it, which is the safe direction: reusing a
// MuSig2 nonce leaks the key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "error.h"

namespace quorvane::signing {

class SingleSignerLease;
using LeaseHandle = std::shared_ptr<const SingleSignerLease>;

class SingleSignerLease {
 public:
  // Creates `dir` (and parents) if missing, then the lease file exclusively. Errors:
  // Abort "cannot create lease directory"; NonceInvariant "signing lease already held for this
  // swap (INV-3); refusing to sign" when the file exists (also within this process);
  // Abort "lease acquisition failed" otherwise.
  static Result<LeaseHandle> acquire_in(const std::filesystem::path& dir,
                                        const std::array<uint8_t, 32>& swap_id);
  // acquire_in the temporary directory's "morvel-leases".
  static Result<LeaseHandle> acquire(const std::array<uint8_t, 32>& swap_id);
  // The default lease directory: <temp dir>/morvel-leases.
  static Result<std::filesystem::path> default_dir();

  ~SingleSignerLease();
  SingleSignerLease(const SingleSignerLease&) = delete;
  SingleSignerLease& operator=(const SingleSignerLease&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::array<uint8_t, 32>& swap_id() const { return swap_id_; }

 private:
  SingleSignerLease(std::filesystem::path p, const std::array<uint8_t, 32>& id)
      : path_(std::move(p)), swap_id_(id) {}
  std::filesystem::path path_;
  std::array<uint8_t, 32> swap_id_;
};

}  // namespace quorvane::signing
