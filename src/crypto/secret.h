// Move-only holders for secret bytes (seeds, keys, nonces, passphrases). They wipe their memory
// with OPENSSL_cleanse when destroyed or overwritten by a move, and never print their contents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

namespace quorvane::crypto {

// Overwrites the bytes with zeros in a way the optimiser cannot drop.
void wipe(void* data, size_t len);
inline void wipe(std::span<uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }

// A fixed-size secret.
template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> src) { std::copy(src.begin(), src.end(), bytes_.begin()); }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& o) noexcept : bytes_(o.bytes_) { wipe(o.bytes_.data(), N); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      wipe(o.bytes_.data(), N);
    }
    return *this;
  }
  ~SecretArray() { wipe(bytes_.data(), N); }

  // An explicit copy, for the few places that must hold the secret twice.
  SecretArray clone() const { return SecretArray(std::span<const uint8_t, N>(bytes_)); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  // Constant-time comparison.
  bool equals(std::span<const uint8_t, N> other) const {
    uint8_t acc = 0;
    for (size_t i = 0; i < N; ++i) acc |= static_cast<uint8_t>(bytes_[i] ^ other[i]);
    return acc == 0;
  }

 private:
  std::array<uint8_t, N> bytes_;
};

template <size_t N>
std::ostream& operator<<(std::ostream& os, const SecretArray<N>&) {
  return os << "<redacted>";
}

// A secret of any length (passphrases, mnemonics, plaintexts of sealed files).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> src) : bytes_(src.begin(), src.end()) {}
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      clear();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  SecretBytes clone() const { return SecretBytes(std::span<const uint8_t>(bytes_)); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  // Appending may reallocate: the old buffer is wiped first.
  void append(std::span<const uint8_t> more);
  void push_back(uint8_t b) { append(std::span<const uint8_t>(&b, 1)); }
  // Wipes and empties.
  void clear();

 private:
  std::vector<uint8_t> bytes_;
};

inline std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << "<redacted>"; }

}  // namespace quorvane::crypto
