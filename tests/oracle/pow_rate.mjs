// How fast nostr-tools mines NIP-13 proof of work, as a yardstick for our own search.
// Reads one JSON document on standard input:
//   { "pubkey": hex, "created_at": n, "kind": n, "tags": [[...]], "content": text,
//     "difficulty": n, "min_seconds": x }
// and mines that event (nostr-tools appends its own ["nonce", count, difficulty] tag, as ours is
// placed) again and again, each time one second later, until min_seconds have passed. Prints
//   { "tries": n, "seconds": x, "rounds": n, "bits": [n, ...] }
// where tries counts every hash minePow computed (its nonce counter) and bits are the leading
// zero bits of each mined id as nostr-tools counts them.
import { readFileSync } from 'node:fs';
import { minePow, getPow } from 'nostr-tools/nip13';

const input = JSON.parse(readFileSync(0, 'utf8'));
let tries = 0;
let rounds = 0;
const bits = [];
const start = process.hrtime.bigint();
let seconds = 0;
while (seconds < input.min_seconds || rounds === 0) {
  const ev = {
    pubkey: input.pubkey,
    created_at: input.created_at + rounds,
    kind: input.kind,
    tags: input.tags.map((t) => [...t]),
    content: input.content,
  };
  const mined = minePow(ev, input.difficulty, { keepCreatedAt: true });
  const nonce = mined.tags.find((t) => t[0] === 'nonce');
  tries += Number(nonce[1]);
  bits.push(getPow(mined.id));
  rounds += 1;
  seconds = Number(process.hrtime.bigint() - start) / 1e9;
}
process.stdout.write(JSON.stringify({ tries, seconds, rounds, bits }));
