/*
 * Serializes and parses Bitcoin transactions. One routine, write_base, writes both the legacy and
 * the BIP-144 layouts, so encode, encode_without_witness, txid, wtxid and weight all share one
 * field order. Decoding goes through read_inputs, read_outputs and read_count, which bound each
 * element count by the bytes still unread. Every length passes through read_compact_size, which
 * refuses non-shortest forms and values above kMaxCompactSize. decode then checks the witness
 * flag, and it refuses any bytes after the lock time.
 */
#include "tx/transaction.h"

#include "crypto/hash.h"

namespace quorvane::tx {

size_t compact_size_len(uint64_t n) {
  // Example: 252 takes one byte, 253 takes three (FD plus two little-endian bytes), and 70000
  // takes five.
  if (n < 0xFD) return 1;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFFFF) return 5;
  return 9;
}

void write_compact_size(encoding::Writer& w, uint64_t n) {
  if (n < 0xFD) {
    w.u8(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    // Example: 300 is written FD 2C 01.
    w.u8(0xFD);
    w.u16le(static_cast<uint16_t>(n));
  } else if (n <= 0xFFFFFFFF) {
    w.u8(0xFE);
    w.u32le(static_cast<uint32_t>(n));
  } else {
    w.u8(0xFF);
    w.u64le(n);
  }
}

std::optional<uint64_t> read_compact_size(encoding::Reader& r) {
  auto first = r.u8();
  if (!first) return std::nullopt;
  uint64_t n = 0;
  // min is the smallest value the chosen prefix may carry, since anything smaller fits a shorter
  // form; FD 10 00 (16) is refused.
  uint64_t min = 0;
  if (*first < 0xFD) {
    n = *first;
  } else if (*first == 0xFD) {
    auto v = r.u16le();
    if (!v) return std::nullopt;
    n = *v;
    min = 0xFD;
  } else if (*first == 0xFE) {
    auto v = r.u32le();
    if (!v) return std::nullopt;
    n = *v;
    min = 0x10000;
  } else {
    auto v = r.u64le();
    if (!v) return std::nullopt;
    n = *v;
    min = 0x100000000ULL;
  }
  // kMaxCompactSize is below 0x100000000, so an FF prefix is refused whatever follows it.
  if (n < min || n > kMaxCompactSize) return std::nullopt;
  return n;
}

namespace {

void write_bytes(encoding::Writer& w, std::span<const uint8_t> b) {
  write_compact_size(w, b.size());
  w.bytes(b);
}

void write_base(encoding::Writer& w, const Transaction& tx, bool with_witness) {
  w.u32le(tx.version);
  if (with_witness) {
    // Marker 00 and flag 01 sit between the version and the input count.
    w.u8(0x00);
    w.u8(0x01);
  }
  write_compact_size(w, tx.inputs.size());
  for (const auto& in : tx.inputs) {
    w.bytes(in.prevout.txid);
    w.u32le(in.prevout.vout);
    write_bytes(w, in.script_sig);
    w.u32le(in.sequence);
  }
  write_compact_size(w, tx.outputs.size());
  for (const auto& out : tx.outputs) {
    w.u64le(out.value);
    write_bytes(w, out.script_pubkey);
  }
  if (with_witness) {
    // A witness stack is written for each input in input order, including an empty stack as count
    // 0, once any input has a witness.
    for (const auto& in : tx.inputs) {
      write_compact_size(w, in.witness.size());
      for (const auto& item : in.witness) write_bytes(w, item);
    }
  }
  w.u32le(tx.lock_time);
}

// Decoding failures all carry one of these texts.
Error truncated() {
  return Error::validation("transaction: truncated or malformed encoding");
}

// A count of elements each at least `min_elem` bytes long must fit in what is left; this keeps a
// forged count from reserving gigabytes.
std::optional<uint64_t> read_count(encoding::Reader& r, size_t min_elem) {
  auto n = read_compact_size(r);
  if (!n) return std::nullopt;
  // Example: with 100 bytes left and 41-byte inputs, a count above 2 is refused before anything is
  // reserved. Dividing the remainder avoids overflowing count × size.
  if (*n > r.remaining() / min_elem) return std::nullopt;
  return n;
}

std::optional<Bytes> read_bytes(encoding::Reader& r) {
  auto n = read_count(r, 1);
  if (!n) return std::nullopt;
  auto s = r.bytes(static_cast<size_t>(*n));
  if (!s) return std::nullopt;
  return Bytes(s->begin(), s->end());
}

Result<std::vector<TxIn>> read_inputs(encoding::Reader& r) {
  // 32 + 4 + 1 + 4: the smallest input.
  auto n = read_count(r, 41);
  if (!n) return fail(truncated());
  std::vector<TxIn> ins;
  ins.reserve(static_cast<size_t>(*n));
  for (uint64_t i = 0; i < *n; ++i) {
    TxIn in;
    auto txid = r.array<32>();
    auto vout = r.u32le();
    if (!txid || !vout) return fail(truncated());
    in.prevout = OutPoint{*txid, *vout};
    auto script = read_bytes(r);
    auto seq = r.u32le();
    if (!script || !seq) return fail(truncated());
    in.script_sig = std::move(*script);
    in.sequence = *seq;
    ins.push_back(std::move(in));
  }
  return ins;
}

Result<std::vector<TxOut>> read_outputs(encoding::Reader& r) {
  // 8 + 1: the smallest output.
  auto n = read_count(r, 9);
  if (!n) return fail(truncated());
  std::vector<TxOut> outs;
  outs.reserve(static_cast<size_t>(*n));
  for (uint64_t i = 0; i < *n; ++i) {
    TxOut out;
    auto value = r.u64le();
    if (!value) return fail(truncated());
    auto script = read_bytes(r);
    if (!script) return fail(truncated());
    out.value = *value;
    out.script_pubkey = std::move(*script);
    outs.push_back(std::move(out));
  }
  return outs;
}

}  // namespace

bool Transaction::has_witness() const {
  for (const auto& in : inputs)
    if (!in.witness.empty()) return true;
  return false;
}

Bytes Transaction::encode() const {
  encoding::Writer w;
  write_base(w, *this, has_witness());
  return w.take();
}

Bytes Transaction::encode_without_witness() const {
  encoding::Writer w;
  write_base(w, *this, false);
  return w.take();
}

Result<Transaction> Transaction::decode(std::span<const uint8_t> bytes) {
  encoding::Reader r(bytes);
  Transaction tx;
  auto version = r.u32le();
  if (!version) return fail(truncated());
  tx.version = *version;

  // Bitcoin Core's reading: an empty input list followed by a non-zero byte is the BIP-144
  // marker and flag; an empty input list followed by 00 is a transaction with neither inputs
  // nor outputs.
  uint8_t flags = 0;
  tx.inputs = QV_TRY(read_inputs(r));
  // With no inputs read, the next byte decides. A non-zero byte is the BIP-144 flag, and the input
  // and output lists follow it. A zero byte stands as the output count, so the outputs stay empty.
  if (tx.inputs.empty()) {
    auto f = r.u8();
    if (!f) return fail(truncated());
    flags = *f;
    if (flags != 0) {
      tx.inputs = QV_TRY(read_inputs(r));
      tx.outputs = QV_TRY(read_outputs(r));
    }
  } else {
    tx.outputs = QV_TRY(read_outputs(r));
  }
  if (flags & 1) {
    // Bit 0 announces witnesses. Clearing it leaves any other flag bits set, and those are refused
    // below as unknown optional data; flag 03 is refused this way.
    flags ^= 1;
    for (auto& in : tx.inputs) {
      // There is one witness stack per input. Each item takes at least its one length byte, which
      // bounds the item count.
      auto items = read_count(r, 1);
      if (!items) return fail(truncated());
      in.witness.reserve(static_cast<size_t>(*items));
      for (uint64_t i = 0; i < *items; ++i) {
        auto item = read_bytes(r);
        if (!item) return fail(truncated());
        in.witness.push_back(std::move(*item));
      }
    }
    // A flag whose stacks are all empty is refused: such a transaction encodes without the witness
    // section.
    if (!tx.has_witness())
      return fail(Error::validation("transaction: superfluous witness record"));
  }
  if (flags != 0) return fail(Error::validation("transaction: unknown optional data"));
  auto lock = r.u32le();
  if (!lock) return fail(truncated());
  tx.lock_time = *lock;
  // Every input byte must be consumed; extra bytes are refused, not ignored.
  if (!r.at_end())
    return fail(Error::validation("transaction: trailing bytes after the transaction"));
  return tx;
}

Txid Transaction::txid() const {
  return crypto::sha256d(encode_without_witness());
}

Txid Transaction::wtxid() const {
  return crypto::sha256d(encode());
}

uint64_t Transaction::weight() const {
  uint64_t base = encode_without_witness().size();
  // Example: a 100-byte stripped form and a 150-byte full form give 300 + 150 = 450 weight, and
  // vsize rounds 112.5 up to 113.
  uint64_t total = has_witness() ? encode().size() : base;
  return base * 3 + total;
}

uint64_t Transaction::vsize() const {
  return (weight() + 3) / 4;
}

}  // namespace quorvane::tx
