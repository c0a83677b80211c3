// A real Nostr relay for the relay client's tests: @nostr-relay/core behind a `ws` server on
// 127.0.0.1, with an in-memory event store matched by nostr-tools' matchFilter. The relay checks
// ids and signatures itself and answers OK/EOSE/CLOSED/NOTICE in its own words.
// Prints its port on one line, then runs until standard input closes (the test ends).
// --auth <name>: NIP-42 enabled, so the relay opens every connection with an AUTH challenge.
// --ping-ms <n>: every n ms the relay pings each client and drops one that has not answered the
// previous ping (the usual `ws` heartbeat; relays commonly do this every 30 s).
// --order oldest|newest: a filter with a limit gets the oldest (or the newest) matching events by
// created_at, ties by lowest id, as relay packages answer; without it, the first stored.
// --order newest-last-stored: the newest first, and among events of one second the one stored
// last first, as other relay packages answer.
// --order last-stored: the event stored last first, whatever its date (the store read backwards).
// --max-limit <n>: a filter's limit is cut to n (a relay's own cap on one answer), as many relay
// packages do with 500.
// --refuse-limit-above <n>: a filter whose limit is above n is refused with CLOSED "invalid: limit
// is too high", as relays that check a filter rather than cut it answer.
// --fallback-limit-above <n> <m>: a filter whose limit is above n is answered as if its limit were
// m, as relays that fall back to their default limit for a limit they do not take answer.
// --live-before-eose <ms>: a subscription's EOSE goes out ms after its stored events, and the
// subscription is live meanwhile: events stored in that time reach it before its EOSE, as on
// relays that start a subscription's live feed before they have finished its stored events.
// --close-after <n>: once a subscription has had n events, the rest of them and its EOSE are
// replaced by CLOSED "error: closed after <n> events" (a relay that stops part way).
// --drop-after <n>: once a subscription has had n events, the connection is cut.
// --ignore since|until: a filter's since (or until) is not looked at when stored events are
// matched, as relays that do not take that bound answer (live events are matched in full).
// --refuse-p <hex>: a write policy, as a relay that blocks a key has: every event addressed to
// that key (its p tag) is refused with the relay's reason.
// --req-log <dir>: each subscription request's connection (counted from 1), id and the first key
// its filter names ("#p") are appended as a line to <dir>/reqs-<port>, so that a test can count
// the requests a scan pass made.
import { appendFileSync } from 'node:fs';
import common from '@nostr-relay/common';
import { NostrRelay } from '@nostr-relay/core';
import { matchFilter } from 'nostr-tools/filter';
import { WebSocketServer } from 'ws';

class MemoryRepository extends common.EventRepository {
  events = [];
  isSearchSupported() { return false; }
  ids = new Set();
  upsert(event) {
    if (this.ids.has(event.id)) return { isDuplicate: true };
    this.ids.add(event.id);
    this.events.push(event);
    return { isDuplicate: false };
  }
  find(filter) {
    const matched = { ...filter };
    if (ignored) delete matched[ignored];
    const found = this.events.filter(e => matchFilter(matched, e));
    if (order === 'oldest' || order === 'newest') {
      const sign = order === 'oldest' ? 1 : -1;
      found.sort((a, b) => sign * (a.created_at - b.created_at) || (a.id < b.id ? -1 : 1));
    } else if (order === 'last-stored') {
      found.reverse();
    } else if (order === 'newest-last-stored') {
      // The store is in the order events came; a stable sort keeps it within one second.
      found.reverse();
      found.sort((a, b) => b.created_at - a.created_at);
    }
    if (filter.limit !== undefined && filter.limit > refuseLimitAbove)
      throw new Error('invalid: limit is too high');
    const asked = filter.limit !== undefined && filter.limit > fallbackAbove ? fallbackTo
                                                                              : filter.limit;
    const limit = Math.min(asked ?? found.length, maxLimit);
    return found.slice(0, limit);
  }
  async destroy() {}
}

const orderAt = process.argv.indexOf('--order');
const order = orderAt > 0 ? process.argv[orderAt + 1] : undefined;
const ignoredAt = process.argv.indexOf('--ignore');
const ignored = ignoredAt > 0 ? process.argv[ignoredAt + 1] : undefined;
const maxLimitAt = process.argv.indexOf('--max-limit');
const maxLimit = maxLimitAt > 0 ? Number(process.argv[maxLimitAt + 1]) : Infinity;
const numberAfter = flag => {
  const at = process.argv.indexOf(flag);
  return at > 0 ? Number(process.argv[at + 1]) : Infinity;
};
const refuseLimitAbove = numberAfter('--refuse-limit-above');
const closeAfter = numberAfter('--close-after');
const dropAfter = numberAfter('--drop-after');
const fallbackAbove = numberAfter('--fallback-limit-above');
const fallbackTo = fallbackAbove === Infinity ? undefined
                 : Number(process.argv[process.argv.indexOf('--fallback-limit-above') + 2]);
const liveBeforeEose = numberAfter('--live-before-eose');
const auth = process.argv.indexOf('--auth');
const relay = new NostrRelay(new MemoryRepository(), {
  hostname: auth > 0 ? process.argv[auth + 1] : undefined,
  logLevel: common.LogLevel.ERROR,
  filterResultCacheTtl: 0,  // every REQ sees the store as it is now
});
const refuseP = process.argv.indexOf('--refuse-p');
if (refuseP > 0) {
  const blocked = process.argv[refuseP + 1];
  relay.register({
    beforeHandleEvent(event) {
      const hit = event.tags.some(t => t[0] === 'p' && t[1] === blocked);
      return hit ? { canHandle: false, message: 'blocked: this relay takes no events for that key' }
                 : { canHandle: true };
    },
  });
}
const reqLogAt = process.argv.indexOf('--req-log');
const reqLog = reqLogAt > 0 ? process.argv[reqLogAt + 1] : undefined;
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('listening', () => console.log(wss.address().port));
// Cuts each subscription's answer short after a number of events (--close-after, --drop-after).
function stopPartWay(ws) {
  const sent = new Map();  // events sent per subscription
  const send = ws.send.bind(ws);
  ws.send = (text, ...rest) => {
    const message = JSON.parse(text);
    const [type, sub] = message;
    if (type !== 'EVENT' && type !== 'EOSE') return send(text, ...rest);
    const n = sent.get(sub) ?? 0;
    if (n < Math.min(closeAfter, dropAfter)) {
      if (type === 'EVENT') sent.set(sub, n + 1);
      return send(text, ...rest);
    }
    if (dropAfter <= closeAfter) return ws.terminate();
    if (n === closeAfter) {
      sent.set(sub, n + 1);
      return send(JSON.stringify(['CLOSED', sub, `error: closed after ${closeAfter} events`]), ...rest);
    }
  };
}
// Holds each EOSE back (--live-before-eose): the relay makes the subscription live as it sends
// the EOSE, so the subscription is live while its EOSE waits.
function eoseLate(ws) {
  const send = ws.send.bind(ws);
  ws.send = (text, ...rest) => {
    if (!text.startsWith('["EOSE"')) return send(text, ...rest);
    setTimeout(() => { if (ws.readyState === ws.OPEN) send(text, ...rest); }, liveBeforeEose);
  };
}
let connections = 0;
wss.on('connection', ws => {
  ws.connection = ++connections;
  if (closeAfter !== Infinity || dropAfter !== Infinity) stopPartWay(ws);
  if (liveBeforeEose !== Infinity) eoseLate(ws);
  ws.isAlive = true;
  ws.on('pong', () => { ws.isAlive = true; });
  relay.handleConnection(ws);
  ws.on('message', async data => {
    let message;
    try { message = JSON.parse(data.toString()); } catch { message = null; }
    if (!Array.isArray(message)) return ws.send(JSON.stringify(['NOTICE', 'invalid: not an array']));
    if (reqLog && message[0] === 'REQ')
      appendFileSync(`${reqLog}/reqs-${wss.address().port}`,
                     `${ws.connection} ${message[1]} ${message[2]?.['#p']?.[0] ?? '-'}\n`);
    await relay.handleMessage(ws, message);
  });
  ws.on('close', () => relay.handleDisconnect(ws));
});
const ping = process.argv.indexOf('--ping-ms');
if (ping > 0) {
  setInterval(() => {
    for (const ws of wss.clients) {
      if (!ws.isAlive) { ws.terminate(); continue; }
      ws.isAlive = false;
      ws.ping();
    }
  }, Number(process.argv[ping + 1]));
}
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
