// Load of outbound webhooks against a running server (started by
// scripts/bench-webhooks): CREATES record creates (10,000) over
// CONNECTIONS loops into a collection nobody subscribes to, one with one
// subscription and one with SUBSCRIPTIONS (100) subscriptions, to a
// loopback receiver that answers at once; prints creates/s of each, then
// the deliveries/s the receiver sees over DRAIN seconds (the send budget
// allows bursts of 100 and 10 per second after that) and the server's RSS.

import { createHash, randomBytes } from 'node:crypto';
import http from 'node:http';
import { caller, rssKB } from './load_common.mjs';

const url = process.env.BENCH_URL;
const pid = process.env.BENCH_PID;
const creates = Number(process.env.CREATES ?? 10000);
const connections = Number(process.env.CONNECTIONS ?? 64);
const subscriptions = Number(process.env.SUBSCRIPTIONS ?? 100);
const drain = Number(process.env.DRAIN ?? 10) * 1000;
const email = process.env.BENCH_EMAIL;
const password = process.env.BENCH_PASSWORD;

const rssKBOf = () => rssKB(pid);
const call = caller(url);

let received = 0;
const receiver = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => { received += 1; res.end('ok'); });
});
await new Promise((r) => receiver.listen(0, '127.0.0.1', r));
const target = `http://127.0.0.1:${receiver.address().port}/hook`;

const auth = await call('POST', '/api/collections/_superusers/auth-with-password', { identity: email, password });
const su = { Authorization: auth.token };
for (const name of ['plain', 'one', 'many']) {
  await call('POST', '/api/collections', { name, type: 'base', fields: [{ name: 'ref', type: 'text' }] }, su);
}
const out = (id, collection) => ({
  endpointId: id, direction: 'outbound', name: id, enabled: true, provider: 'standard-webhooks',
  specHash: createHash('sha256').update(id).digest('hex'), config: { collection, events: ['create'], url: target },
});
// A deploy declares at most 40 webhooks; the rows of a larger set are
// written through the record API (their secrets are sealed on the way in).
const defs = [out('one-0', 'one'), ...Array.from({ length: subscriptions }, (_, i) => out(`many-${i}`, 'many'))];
for (const d of defs) {
  await call('POST', '/api/collections/qs_webhooks/records', {
    ...d, config: JSON.stringify(d.config), secret: `whsec_${randomBytes(24).toString('base64')}`, secretConfigured: true,
  }, su);
}

async function load(name, collection) {
  let next = 0;
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: connections }, async () => {
    for (;;) {
      const i = next++;
      if (i >= creates) return;
      const res = await fetch(`${url}/api/collections/${collection}/records`, {
        method: 'POST', headers: { 'Content-Type': 'application/json', ...su }, body: JSON.stringify({ ref: `r-${i}` }),
      });
      await res.arrayBuffer();
    }
  }));
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  const rate = creates / secs;
  console.log(`${name.padEnd(28)} ${rate.toFixed(0).padStart(8)} creates/s  RSS ${rssKBOf()} kB`);
  return rate;
}

console.log(`${creates} creates per case over ${connections} connections; idle RSS ${rssKBOf()} kB`);
const plain = await load('no subscription', 'plain');
const one = await load('one subscription', 'one');
await load(`${subscriptions} subscriptions`, 'many');
console.log(`one subscription / none: ${(plain / one).toFixed(2)}x the cost of a create`);
const before = received;
await new Promise((r) => setTimeout(r, drain));
console.log(`deliveries: ${((received - before) / (drain / 1000)).toFixed(1)}/s over ${drain / 1000} s (${received} in all); RSS ${rssKBOf()} kB`);
receiver.close();
