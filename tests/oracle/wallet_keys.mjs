// Independent check of wallet key material: BIP-39 seed, BIP-32 hardened path m/3316'/p'/i',
// the platform key (HKDF-SHA256) and BIP-341 key-path signatures without auxiliary randomness.
// stdin: {"mnemonic": "...", "derive": [[purpose, index], ...], "sighash": "<hex32>"}
// stdout: {"seed": hex, "platform_key": hex, "keys": [{"seckey", "xonly", "sig"}]}
import { readFileSync } from 'node:fs';
import { mnemonicToSeedSync } from '@scure/bip39';
import { HDKey } from '@scure/bip32';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { schnorr, secp256k1 } from '@noble/curves/secp256k1.js';

const input = JSON.parse(readFileSync(0, 'utf8'));
const seed = mnemonicToSeedSync(input.mnemonic, '');
const root = HDKey.fromMasterSeed(seed);
const platformKey = hkdf(sha256, seed, utf8ToBytes('morvel-keystore-v1'), utf8ToBytes('platform-key'), 32);
const N = secp256k1.Point.CURVE().n;
const tagged = (tag, msg) => { const t = sha256(utf8ToBytes(tag)); return sha256(concatBytes(t, t, msg)); };
const toBig = (b) => BigInt('0x' + bytesToHex(b));
const toBytes = (n) => hexToBytes(n.toString(16).padStart(64, '0'));
const sighash = hexToBytes(input.sighash);

const keys = input.derive.map(([purpose, index]) => {
  const k = root.derive(`m/3316'/${purpose}'/${index}'`);
  const sk = k.privateKey;
  const P = secp256k1.Point.BASE.multiply(toBig(sk));
  const xonly = toBytes(P.x);
  const d = P.y % 2n === 0n ? toBig(sk) : N - toBig(sk);
  const t = toBig(tagged('TapTweak', xonly));
  const tweaked = toBytes((d + t) % N);
  const sig = schnorr.sign(sighash, tweaked, new Uint8Array(32));
  return { seckey: bytesToHex(sk), xonly: bytesToHex(xonly), sig: bytesToHex(sig) };
});
process.stdout.write(JSON.stringify({ seed: bytesToHex(seed), platform_key: bytesToHex(platformKey), keys }));
