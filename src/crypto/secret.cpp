#include "crypto/secret.h"

#include <algorithm>
#include <functional>

#include <openssl/crypto.h>

namespace quorvane::crypto {

void wipe(void* data, size_t len) {
  if (data != nullptr && len != 0) OPENSSL_cleanse(data, len);
}

void SecretBytes::append(std::span<const uint8_t> more) {
  if (more.empty()) return;
  const size_t needed = bytes_.size() + more.size();
  // A span into our own buffer must not be read from a vector that is being appended to.
  std::less<const uint8_t*> lt;
  const bool aliases = !lt(more.data(), bytes_.data()) &&
                       lt(more.data(), bytes_.data() + bytes_.capacity());
  if (needed <= bytes_.capacity() && !aliases) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return;
  }
  // Grow by hand so the old buffer is wiped before the vector releases it.
  std::vector<uint8_t> grown;
  grown.reserve(std::max(needed, bytes_.capacity() * 2));
  grown.insert(grown.end(), bytes_.begin(), bytes_.end());
  grown.insert(grown.end(), more.begin(), more.end());
  clear();
  bytes_ = std::move(grown);
}

void SecretBytes::clear() {
  // Wipe the whole allocation, not only the live bytes: earlier contents may linger past size().
  if (bytes_.capacity() != 0) {
    bytes_.resize(bytes_.capacity());
    wipe(bytes_.data(), bytes_.size());
  }
  bytes_.clear();
}

}  // namespace quorvane::crypto
