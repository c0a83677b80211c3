/*
 * Builds the BIP-341 signature message field by field into one Writer and hashes it with the
 * TapSighash tag. The key-path and script-path shorthands fix the hash type to SIGHASH_DEFAULT and
 * leave out the annex. All inputs are checked before any byte is written.
 */
#include "tx/sighash.h"

#include "crypto/hash.h"
#include "encoding/bytes.h"

namespace quorvane::tx {

namespace {

bool valid_hash_type(uint8_t t) {
  // Accepts 0x00 and the six values ALL, NONE and SINGLE with or without ANYONECANPAY; 0x80 alone
  // and 0x84 are refused.
  return t == SIGHASH_DEFAULT || (t >= 0x01 && t <= 0x03) || (t >= 0x81 && t <= 0x83);
}

void write_script(encoding::Writer& w, std::span<const uint8_t> script) {
  write_compact_size(w, script.size());
  w.bytes(script);
}

void write_output(encoding::Writer& w, const TxOut& out) {
  w.u64le(out.value);
  write_script(w, out.script_pubkey);
}

}  // namespace

Result<Bytes> taproot_sigmsg(const Transaction& tx, size_t input_index,
                             std::span<const TxOut> prevouts, uint8_t hash_type,
                             const std::optional<ScriptPathInfo>& script_path,
                             const std::optional<Bytes>& annex) {
  if (input_index >= tx.inputs.size())
    return fail(Error::validation("sighash: input index out of range"));
  if (prevouts.size() != tx.inputs.size())
    return fail(Error::validation("sighash: previous outputs do not match the inputs"));
  if (!valid_hash_type(hash_type)) return fail(Error::validation("sighash: invalid hash type"));
  if (annex && (annex->empty() || (*annex)[0] != 0x50))
    return fail(Error::validation("sighash: annex must start with 0x50"));

  // SIGHASH_DEFAULT signs all outputs like ALL; otherwise the low two bits pick the output mode,
  // so 0x83 gives SINGLE with ANYONECANPAY.
  const uint8_t output_type = hash_type == SIGHASH_DEFAULT ? SIGHASH_ALL : (hash_type & 0x03);
  const bool anyone_can_pay = (hash_type & SIGHASH_ANYONECANPAY) != 0;
  // SINGLE commits to the output with the input's own index, so input 2 of a transaction with two
  // outputs is refused.
  if (output_type == SIGHASH_SINGLE && input_index >= tx.outputs.size())
    return fail(Error::validation("sighash: SIGHASH_SINGLE without a matching output"));

  encoding::Writer m;
  m.u8(0x00);  // epoch
  m.u8(hash_type);
  m.u32le(tx.version);
  m.u32le(tx.lock_time);

  // Without ANYONECANPAY the message commits to every input's outpoint, amount, scriptPubKey and
  // sequence, each as one SHA-256 over all inputs in order; this is why prevouts must cover every
  // input.
  if (!anyone_can_pay) {
    crypto::Sha256 prevouts_h, amounts_h, spks_h, sequences_h;
    for (size_t i = 0; i < tx.inputs.size(); ++i) {
      encoding::Writer op;
      op.bytes(tx.inputs[i].prevout.txid);
      op.u32le(tx.inputs[i].prevout.vout);
      prevouts_h.update(op.data());
      encoding::Writer amt;
      amt.u64le(prevouts[i].value);
      amounts_h.update(amt.data());
      encoding::Writer spk;
      write_script(spk, prevouts[i].script_pubkey);
      spks_h.update(spk.data());
      encoding::Writer seq;
      seq.u32le(tx.inputs[i].sequence);
      sequences_h.update(seq.data());
    }
    m.bytes(prevouts_h.finish());
    m.bytes(amounts_h.finish());
    m.bytes(spks_h.finish());
    m.bytes(sequences_h.finish());
  }
  if (output_type == SIGHASH_ALL) {
    encoding::Writer outs;
    for (const auto& o : tx.outputs) write_output(outs, o);
    m.bytes(crypto::sha256(outs.data()));
  }

  const uint8_t ext_flag = script_path ? 1 : 0;
  // The spend type byte: 0 for a key path, 1 for a key path with annex, 2 for a script path, 3 for
  // a script path with annex.
  m.u8(static_cast<uint8_t>(ext_flag * 2 + (annex ? 1 : 0)));

  // With ANYONECANPAY only this input's outpoint, spent output and sequence go in; otherwise only
  // its index.
  if (anyone_can_pay) {
    const auto& in = tx.inputs[input_index];
    m.bytes(in.prevout.txid);
    m.u32le(in.prevout.vout);
    write_output(m, prevouts[input_index]);
    m.u32le(in.sequence);
  } else {
    m.u32le(static_cast<uint32_t>(input_index));
  }
  if (annex) {
    encoding::Writer a;
    write_script(a, *annex);
    m.bytes(crypto::sha256(a.data()));
  }
  // The annex hash comes before the single-output hash, following the BIP-341 field order.
  if (output_type == SIGHASH_SINGLE) {
    encoding::Writer o;
    write_output(o, tx.outputs[input_index]);
    m.bytes(crypto::sha256(o.data()));
  }
  // The script-path extension is appended last, so a key-path message ends before it.
  if (script_path) {
    m.bytes(script_path->leaf_hash);
    m.u8(0x00);  // key version
    m.u32le(script_path->codesep_pos);
  }
  return m.take();
}

Result<Hash32> taproot_sighash(const Transaction& tx, size_t input_index,
                               std::span<const TxOut> prevouts, uint8_t hash_type,
                               const std::optional<ScriptPathInfo>& script_path,
                               const std::optional<Bytes>& annex) {
  Bytes msg = QV_TRY(taproot_sigmsg(tx, input_index, prevouts, hash_type, script_path, annex));
  return crypto::tagged_hash("TapSighash", msg);
}

Result<Hash32> key_spend_sighash(const Transaction& tx, size_t input_index,
                                 std::span<const TxOut> prevouts) {
  return taproot_sighash(tx, input_index, prevouts, SIGHASH_DEFAULT);
}

Result<Hash32> script_spend_sighash(const Transaction& tx, size_t input_index,
                                    std::span<const TxOut> prevouts, const Hash32& leaf_hash) {
  // The leaf hash passed in must be that of the leaf being spent, because the signature commits to
  // it.
  return taproot_sighash(tx, input_index, prevouts, SIGHASH_DEFAULT,
                         ScriptPathInfo{leaf_hash, 0xFFFFFFFF});
}

}  // namespace quorvane::tx
