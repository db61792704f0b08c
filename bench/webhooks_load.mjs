// Load of the inbound webhook route against a running server (started by
// scripts/bench-webhooks): record API creates as the baseline, then signed
// deliveries with one insert action, then the same deliveries again
// (duplicates), each for DURATION seconds over CONNECTIONS concurrent
// loops; then the reconcile of 40 declarations. Prints requests/s, the
// 99th percentile latency and the server's resident memory after each case.

import { createHash, createHmac } from 'node:crypto';
import { caller, percentile, rssKB, stateHash, timedLoad } from './load_common.mjs';

const url = process.env.BENCH_URL;
const pid = process.env.BENCH_PID;
const duration = Number(process.env.DURATION ?? 10) * 1000;
const connections = Number(process.env.CONNECTIONS ?? 64);
const email = process.env.BENCH_EMAIL;
const password = process.env.BENCH_PASSWORD;
const secret = 'bench-secret-0123456789abcdef';

const rssKBOf = () => rssKB(pid);
const call = caller(url);

function endpoint(id) {
  return {
    endpointId: id,
    direction: 'inbound',
    name: `Endpoint ${id}`,
    enabled: true,
    provider: 'hmac-sha256',
    specHash: createHash('sha256').update(id).digest('hex'),
    config: {
      events: ['order.created'],
      verification: { type: 'hmac-sha256', header: 'X-Signature', encoding: 'hex' },
      eventId: { path: '/id' },
      eventType: { path: '/type' },
      actions: [{ type: 'insert', collection: 'orders', values: [{ field: 'ref', from: '/ref' }] }],
    },
  };
}

// Runs `send(i)` in `connections` loops for the duration.
async function load(name, send) {
  const { rate, latencies } = await timedLoad(connections, duration, send);
  const p99 = percentile(latencies, 0.99);
  console.log(`${name.padEnd(24)} ${rate.toFixed(0).padStart(8)} req/s  p99 ${p99.toFixed(2).padStart(7)} ms  RSS ${rssKBOf()} kB`);
  return rate;
}

const auth = await call('POST', '/api/collections/_superusers/auth-with-password', { identity: email, password });
const su = { Authorization: auth.token };
await call('POST', '/api/collections', {
  name: 'orders', type: 'base', fields: [{ name: 'ref', type: 'text' }],
}, su);
const one = [endpoint('bench')];
await call('POST', '/api/tavix/webhooks-reconcile', { definitions: one, stateHash: stateHash(one) }, su);
await call('POST', '/api/tavix/webhooks/secret', { endpointId: 'bench', secret }, su);

const signed = (i) => {
  const body = JSON.stringify({ type: 'order.created', id: `evt-${i}`, ref: `r-${i}` });
  return { body, sig: createHmac('sha256', secret).update(body).digest('hex') };
};
const deliver = async ({ body, sig }) => {
  const res = await fetch(`${url}/api/tavix/webhooks/bench`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Signature': sig }, body,
  });
  await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`delivery: ${res.status}`);
};

console.log(`${connections} connections, ${duration / 1000} s per case; idle RSS ${rssKBOf()} kB`);
const creates = await load('record API create', async (i) => {
  const res = await fetch(`${url}/api/collections/orders/records`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', ...su }, body: JSON.stringify({ ref: `c-${i}` }),
  });
  await res.arrayBuffer();
});
const firsts = await load('signed delivery (new)', (i) => deliver(signed(i)));
const duplicate = signed(0);
const dups = await load('signed delivery (dup)', () => deliver(duplicate));
console.log(`deliveries / creates: ${(firsts / creates).toFixed(2)}; duplicates / deliveries: ${(dups / firsts).toFixed(2)}`);

const forty = Array.from({ length: 40 }, (_, i) => endpoint(`e${i}`));
const times = [];
for (let round = 0; round < 10; round++) {
  const defs = round % 2 ? forty : forty.map((d) => ({ ...d, name: `${d.name} again` }));
  const start = process.hrtime.bigint();
  await call('POST', '/api/tavix/webhooks-reconcile', { definitions: defs, stateHash: stateHash(defs) }, su);
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
}
console.log(`reconcile of 40 declarations: first (creates) ${times[0].toFixed(1)} ms, then median ${[...times.slice(1)].sort((a, b) => a - b)[4].toFixed(1)} ms`);
