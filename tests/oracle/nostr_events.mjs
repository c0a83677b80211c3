// Independent check of Nostr events and NIP-44 version 2 payloads with nostr-tools.
// stdin: {"verify": [event, ...],
//         "sign": [{"secret": hex, "kind": n, "created_at": n, "tags": [[...]], "content": s}],
//         "encrypt": [{"secret": hex, "peer": hex, "plaintext": s, "nonce": hex|null}],
//         "decrypt": [{"secret": hex, "peer": hex, "payload": s}]}
// stdout: {"verify": [bool], "sign": [event], "encrypt": [payload], "decrypt": [s|null]}
import { readFileSync } from 'node:fs';
import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { hexToBytes } from '@noble/hashes/utils.js';

const input = JSON.parse(readFileSync(0, 'utf8'));
const out = { verify: [], sign: [], encrypt: [], decrypt: [] };

for (const ev of input.verify ?? []) out.verify.push(verifyEvent({ ...ev }));
for (const t of input.sign ?? []) {
  const ev = finalizeEvent(
    { kind: t.kind, created_at: t.created_at, tags: t.tags, content: t.content },
    hexToBytes(t.secret));
  out.sign.push({ id: ev.id, pubkey: ev.pubkey, created_at: ev.created_at, kind: ev.kind,
                  tags: ev.tags, content: ev.content, sig: ev.sig });
}
for (const e of input.encrypt ?? []) {
  const key = nip44.v2.utils.getConversationKey(hexToBytes(e.secret), e.peer);
  out.encrypt.push(e.nonce ? nip44.v2.encrypt(e.plaintext, key, hexToBytes(e.nonce))
                           : nip44.v2.encrypt(e.plaintext, key));
}
for (const d of input.decrypt ?? []) {
  const key = nip44.v2.utils.getConversationKey(hexToBytes(d.secret), d.peer);
  try { out.decrypt.push(nip44.v2.decrypt(d.payload, key)); } catch { out.decrypt.push(null); }
}
process.stdout.write(JSON.stringify(out));
