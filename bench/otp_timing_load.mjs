// Response times of request-otp (not a test): whether an address is
// registered must not show in how long the answer takes. One request at a
// time, the three kinds taking turns: an unknown address, a registered one
// that gets a new code, and a registered one past its live-code cap (its
// newest code is handed back). Prints the median and quartiles per kind.
//
//   TAVIX_BIN=build/release/cmd/tavix-backend/tavix-backend node bench/otp_timing_load.mjs
//
// Environment: ROUNDS (200) requests per kind.

import { serveWithSuperuser, startPeer } from '../tests/e2e/harness.mjs';
import { percentile } from './load_common.mjs';

const rounds = Number(process.env.ROUNDS ?? 200);
// A registered address gets new codes up to this many live ones.
const liveCap = 10;

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

const smtp = startPeer('smtp_peer.mjs');
const { port: smtpPort } = await smtp.next((e) => e.event === 'listening');
const { srv, token } = await serveWithSuperuser(t);
const asSuperuser = { Authorization: token };

async function call(method, p, body, headers = {}) {
  const res = await fetch(`${srv.url}${p}`, {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (res.status >= 300) throw new Error(`${method} ${p}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

await call('PATCH', '/api/settings', {
  meta: { senderName: 'Bench', senderAddress: 'noreply@example.test' },
  smtp: { enabled: true, host: '127.0.0.1', port: smtpPort, tls: false },
}, asSuperuser);
await call('PATCH', '/api/collections/users', { otp: { enabled: true, duration: 3600 } }, asSuperuser);

async function createUser(email) {
  await call('POST', '/api/collections/users/records',
    { email, password: 'bench-pass-123', passwordConfirm: 'bench-pass-123' }, asSuperuser);
}

// Registered addresses that still get new codes: a fresh one every
// `liveCap` requests.
const fresh = [];
for (let i = 0; i < Math.ceil(rounds / liveCap); i++) {
  const email = `fresh${i}@example.test`;
  await createUser(email);
  fresh.push(email);
}
const capped = 'capped@example.test';
await createUser(capped);
for (let i = 0; i < liveCap; i++) await call('POST', '/api/collections/users/request-otp', { email: capped });

const kinds = {
  'unknown address': (i) => `nobody${i}@example.test`,
  'registered, new code': (i) => fresh[Math.floor(i / liveCap)],
  'registered, code reused': () => capped,
};
const times = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
const names = Object.keys(kinds);
for (let i = 0; i < rounds; i++) {
  for (let j = 0; j < names.length; j++) {
    const name = names[(i + j) % names.length];
    const start = process.hrtime.bigint();
    await call('POST', '/api/collections/users/request-otp', { email: kinds[name](i) });
    times[name].push(Number(process.hrtime.bigint() - start) / 1e6);
  }
}

for (const name of names) {
  const sorted = times[name].sort((a, b) => a - b);
  const ms = (p) => percentile(sorted, p).toFixed(2);
  console.log(`${name.padEnd(24)} median ${ms(0.5)} ms  (p25 ${ms(0.25)}, p75 ${ms(0.75)}, n ${sorted.length})`);
}

smtp.stop();
for (const fn of cleanups.reverse()) await fn();
