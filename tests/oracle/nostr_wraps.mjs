// Independent check of discovery wraps (kind-4444 events carrying NIP-44 v2 content and NIP-13
// proof of work) with nostr-tools.
// stdin: {"open":  [{"event": event, "secret": recipient secret hex}],
//         "build": [{"secret": hex, "recipient": hex, "created_at": n, "expiration": text,
//                    "difficulty": n, "payload": hex} | {..., "text": plaintext}]}
// stdout: {"open":  [{"valid": bool, "pow": n, "bytes": hex|null, "toolsAgrees": bool}],
//          "build": [event]}
// open: verifyEvent, getPow, and the content opened twice: by nostr-tools' nip44.v2.decrypt
// (which checks MAC and padding but returns text) and, for the exact bytes of a binary payload,
// by nostr-tools' conversation key with the NIP-44 v2 steps over @noble primitives; toolsAgrees
// says the two openings give the same text.
// build: nostr-tools mines the event with minePow (which appends ["nonce", n, difficulty] after
// the p and expiration tags) and signs it with finalizeEvent. Its content is nostr-tools' own
// nip44.v2.encrypt of "text", or the binary "payload" sealed over @noble primitives.
import { readFileSync } from 'node:fs';
import { finalizeEvent, verifyEvent, getPublicKey } from 'nostr-tools/pure';
import { minePow, getPow } from 'nostr-tools/nip13';
import * as nip44 from 'nostr-tools/nip44';
import { chacha20 } from '@noble/ciphers/chacha.js';
import { expand } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, randomBytes, concatBytes } from '@noble/hashes/utils.js';
import { base64 } from '@scure/base';

const input = JSON.parse(readFileSync(0, 'utf8'));
const out = { open: [], build: [] };

function messageKeys(conversationKey, nonce) {
  const k = expand(sha256, conversationKey, nonce, 76);
  return { chacha: k.subarray(0, 32), iv: k.subarray(32, 44), mac: k.subarray(44, 76) };
}

function openBytes(payload, conversationKey) {
  const data = base64.decode(payload);
  const nonce = data.subarray(1, 33);
  const ct = data.subarray(33, data.length - 32);
  const tag = data.subarray(data.length - 32);
  const k = messageKeys(conversationKey, nonce);
  const want = hmac(sha256, k.mac, concatBytes(nonce, ct));
  if (data[0] !== 2 || bytesToHex(want) !== bytesToHex(tag)) return null;
  const padded = chacha20(k.chacha, k.iv, ct);
  const n = (padded[0] << 8) | padded[1];
  if (padded.length !== 2 + nip44.v2.utils.calcPaddedLen(n)) return null;
  return padded.subarray(2, 2 + n);
}

function sealBytes(bytes, conversationKey) {
  const nonce = randomBytes(32);
  const k = messageKeys(conversationKey, nonce);
  const padded = new Uint8Array(2 + nip44.v2.utils.calcPaddedLen(bytes.length));
  padded[0] = bytes.length >> 8;
  padded[1] = bytes.length & 0xff;
  padded.set(bytes, 2);
  const ct = chacha20(k.chacha, k.iv, padded);
  const tag = hmac(sha256, k.mac, concatBytes(nonce, ct));
  return base64.encode(concatBytes(new Uint8Array([2]), nonce, ct, tag));
}

for (const o of input.open ?? []) {
  const ev = o.event;
  const key = nip44.v2.utils.getConversationKey(hexToBytes(o.secret), ev.pubkey);
  let bytes = null;
  let toolsAgrees = false;
  try {
    bytes = openBytes(ev.content, key);
    const text = nip44.v2.decrypt(ev.content, key);
    toolsAgrees = bytes !== null && text === new TextDecoder().decode(bytes);
  } catch {
    toolsAgrees = false;
  }
  out.open.push({ valid: verifyEvent({ ...ev }), pow: getPow(ev.id),
                  bytes: bytes === null ? null : bytesToHex(bytes), toolsAgrees });
}

for (const b of input.build ?? []) {
  const secret = hexToBytes(b.secret);
  const key = nip44.v2.utils.getConversationKey(secret, b.recipient);
  const content = b.text !== undefined ? nip44.v2.encrypt(b.text, key)
                                       : sealBytes(hexToBytes(b.payload), key);
  const draft = { kind: 4444, created_at: b.created_at, pubkey: getPublicKey(secret),
                  tags: [['p', b.recipient], ['expiration', b.expiration]], content };
  const mined = minePow(draft, b.difficulty, { keepCreatedAt: true });
  const ev = finalizeEvent({ kind: mined.kind, created_at: mined.created_at, tags: mined.tags,
                             content: mined.content }, secret);
  out.build.push({ id: ev.id, pubkey: ev.pubkey, created_at: ev.created_at, kind: ev.kind,
                   tags: ev.tags, content: ev.content, sig: ev.sig });
}
process.stdout.write(JSON.stringify(out));
