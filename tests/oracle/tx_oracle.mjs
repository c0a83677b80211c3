// Independent check of our transactions with @scure/btc-signer (and @noble/curves for BIP-340).
// Reads one JSON document on standard input:
//   { "escrows":   [ { "internal": hex, "leaf": hex } ],
//     "txs":       [ { "tx": hex, "prevouts": [ { "script": hex, "amount": "decimal" } ],
//                      "input": n, "leaf": hex | null, "sigKey": hex } ],
//     "addresses": [ { "hrp": "tb" | "bcrt", "address": text } ] }
// and prints the oracle's view of each item as JSON:
//   escrows:   { script, outputKey, controlBlock, tb, bcrt }
//   txs:       { txid, wtxid, vsize, weight, reencoded, sighash, sigValid, scriptPathValid }
//   addresses: { script } or { error }
import { readFileSync } from 'node:fs';
import * as btc from '@scure/btc-signer';
import { schnorr } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const networks = {
  tb: btc.TEST_NETWORK,
  bcrt: { bech32: 'bcrt', pubKeyHash: 0x6f, scriptHash: 0xc4, wif: 0xef },
};

const input = JSON.parse(readFileSync(0, 'utf8'));

function escrowView(e) {
  const leaf = bytes(e.leaf);
  const view = {};
  for (const hrp of ['tb', 'bcrt']) {
    const p = btc.p2tr(bytes(e.internal), { script: leaf, leafVersion: 0xc0 }, networks[hrp], true);
    view[hrp] = p.address;
    view.script = hex(p.script);
    view.outputKey = hex(p.tweakedPubkey);
    view.controlBlock = hex(btc.TaprootControlBlock.encode(p.tapLeafScript[0][0]));
  }
  return view;
}

function txView(c) {
  const raw = bytes(c.tx);
  const tx = btc.Transaction.fromRaw(raw, {
    allowUnknownOutputs: true,
    allowUnknownInputs: true,
    allowUnknownVersion: true,
    disableScriptCheck: true,
  });
  const scripts = c.prevouts.map((p) => bytes(p.script));
  const amounts = c.prevouts.map((p) => BigInt(p.amount));
  const leaf = c.leaf ? bytes(c.leaf) : undefined;
  const sighash = tx.preimageWitnessV1(c.input, scripts, btc.SigHash.DEFAULT, amounts, -1, leaf, 0xc0);
  const witness = tx.getInput(c.input).finalScriptWitness || [];
  const sig = witness[0];
  const sigValid = !!sig && sig.length === 64 && schnorr.verify(sig, sighash, bytes(c.sigKey));
  let scriptPathValid = null;
  if (leaf) {
    // The witness must carry the leaf and a control block that commits the spent output to it.
    const cb = btc.TaprootControlBlock.decode(witness[2]);
    const p = btc.p2tr(cb.internalKey, { script: witness[1], leafVersion: cb.version & 0xfe },
                       btc.TEST_NETWORK, true);
    scriptPathValid = witness.length === 3 && hex(witness[1]) === c.leaf &&
      hex(p.script) === c.prevouts[c.input].script &&
      hex(btc.TaprootControlBlock.encode(p.tapLeafScript[0][0])) === hex(witness[2]);
  }
  const full = tx.toBytes(true, true);
  // btc-signer counts an input without scriptSig and witness (the Pay-to-Anchor spend of a CPFP
  // child) as unfinalized and will not size it; weigh its own serializations instead.
  const weight = tx.isFinal ? tx.weight : tx.toBytes(true, false).length * 3 + full.length;
  return {
    txid: tx.id,
    wtxid: hex(sha256(sha256(full)).reverse()),
    vsize: Math.ceil(weight / 4),
    weight,
    reencoded: hex(full) === c.tx,
    sighash: hex(sighash),
    sigValid,
    scriptPathValid,
  };
}

function addressView(a) {
  try {
    const decoded = btc.Address(networks[a.hrp]).decode(a.address);
    if (decoded.type !== 'tr') return { error: `not taproot: ${decoded.type}` };
    return { script: hex(btc.OutScript.encode(decoded)) };
  } catch (e) {
    return { error: String(e.message || e) };
  }
}

const out = {
  escrows: (input.escrows || []).map(escrowView),
  txs: (input.txs || []).map(txView),
  addresses: (input.addresses || []).map(addressView),
};
process.stdout.write(JSON.stringify(out));
