// Little- and big-endian writers and a bounds-checked reader. The reader never reads past its
// input; every read reports truncation, and `at_end` lets a parser refuse trailing bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace quorvane::encoding {

// Appends to one growing buffer. For example, u32be(0x01020304) appends 01 02 03 04, and u32le
// appends the same value as 04 03 02 01.
class Writer {
 public:
  void u8(uint8_t v) { buf_.push_back(v); }
  void u16le(uint16_t v) { le(v, 2); }
  void u32le(uint32_t v) { le(v, 4); }
  void u64le(uint64_t v) { le(v, 8); }
  void u16be(uint16_t v) { be(v, 2); }
  void u32be(uint32_t v) { be(v, 4); }
  void u64be(uint64_t v) { be(v, 8); }
  void bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  const std::vector<uint8_t>& data() const { return buf_; }
  // After this the buffer is a moved-from vector, which is valid but has unspecified contents.
  std::vector<uint8_t> take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> buf_;
};

// Reads from a borrowed span, so the input must outlive the reader and any span that bytes()
// returns. pos_ never passes in_.size(), which keeps remaining() from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return in_[pos_++];
  }
  std::optional<uint16_t> u16le() { return le<uint16_t>(2); }
  std::optional<uint32_t> u32le() { return le<uint32_t>(4); }
  std::optional<uint64_t> u64le() { return le<uint64_t>(8); }
  std::optional<uint16_t> u16be() { return be<uint16_t>(2); }
  std::optional<uint32_t> u32be() { return be<uint32_t>(4); }
  std::optional<uint64_t> u64be() { return be<uint64_t>(8); }
  // The next n bytes as a view into the input.
  std::optional<std::span<const uint8_t>> bytes(size_t n) {
    // Every read checks remaining() before moving pos_. A failed read therefore leaves the
    // position unchanged, and the caller can report truncation.
    if (remaining() < n) return std::nullopt;
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <size_t N>
  std::optional<std::array<uint8_t, N>> array() {
    // Unlike bytes(), this copies into an owned array that no longer depends on the input.
    auto s = bytes(N);
    if (!s) return std::nullopt;
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), s->data(), N);
    return out;
  }
  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  bool at_end() const { return pos_ == in_.size(); }

 private:
  template <class T>
  std::optional<T> le(int n) {
    if (remaining() < static_cast<size_t>(n)) return std::nullopt;
    T v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<T>(static_cast<T>(in_[pos_ + i]) << (8 * i));
    pos_ += n;
    return v;
  }
  template <class T>
  std::optional<T> be(int n) {
    if (remaining() < static_cast<size_t>(n)) return std::nullopt;
    T v = 0;
    // Each step shifts the earlier bytes up. For example, the bytes 01 02 give 0x0102 through
    // u16be but 0x0201 through u16le.
    for (int i = 0; i < n; ++i) v = static_cast<T>((v << 8) | in_[pos_ + i]);
    pos_ += n;
    return v;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace quorvane::encoding
