// Small builders for hand-made transactions in the chain simulation tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "chain/chain_view.h"
#include "error.h"
#include "tx/transaction.h"

namespace quorvane::chain_sim_test {

using tx::OutPoint;
using tx::Transaction;
using tx::Txid;
using tx::TxIn;
using tx::TxOut;
using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kNoLock = 0xFFFFFFFD;  // bit 31 set: no relative lock

// A txid made of one repeated byte, for outputs funded directly on the chain.
inline Txid txid_of(uint8_t tag) {
  Txid t;
  t.fill(tag);
  return t;
}

inline OutPoint op(uint8_t tag, uint32_t vout = 0) {
  return OutPoint{txid_of(tag), vout};
}

inline Bytes witness_program(uint8_t version_op, uint8_t len, uint8_t fill = 0x11) {
  Bytes s{version_op, len};
  s.insert(s.end(), len, fill);
  return s;
}
inline Bytes p2tr(uint8_t fill = 0x11) {
  return witness_program(0x51, 32, fill);
}
inline Bytes p2wsh(uint8_t fill = 0x11) {
  return witness_program(0x00, 32, fill);
}
inline Bytes p2wpkh(uint8_t fill = 0x11) {
  return witness_program(0x00, 20, fill);
}
inline Bytes p2a() {
  return {0x51, 0x02, 0x4e, 0x73};
}
inline Bytes p2sh() {
  Bytes s{0xa9, 0x14};
  s.insert(s.end(), 20, 0x22);
  s.push_back(0x87);
  return s;
}
inline Bytes p2pkh() {
  Bytes s{0x76, 0xa9, 0x14};
  s.insert(s.end(), 20, 0x33);
  s.push_back(0x88);
  s.push_back(0xac);
  return s;
}
inline Bytes null_data(size_t len) {
  Bytes s{0x6a};
  s.insert(s.end(), len, 0x44);
  return s;
}

// An input with a 64-byte key-path-like signature as its witness.
inline TxIn in(const OutPoint& prev, uint32_t sequence = kNoLock, uint8_t sig_fill = 0x5a) {
  TxIn i;
  i.prevout = prev;
  i.sequence = sequence;
  i.witness = {Bytes(64, sig_fill)};
  return i;
}

inline TxOut out(uint64_t value, Bytes spk = p2tr()) {
  return TxOut{value, std::move(spk)};
}

// The error of a result, or a marker error when it unexpectedly succeeded (so a failing
// expectation reports instead of reading an absent error).
template <class T>
Error error_of(const Result<T>& r) {
  return r ? Error::unimplemented("<operation succeeded>") : r.error();
}

inline Transaction make_tx(uint32_t version, std::vector<TxIn> ins, std::vector<TxOut> outs) {
  Transaction t;
  t.version = version;
  t.inputs = std::move(ins);
  t.outputs = std::move(outs);
  t.lock_time = 0;
  return t;
}

}  // namespace quorvane::chain_sim_test
