// A simulated fleet against a running control-plane server (started by
// scripts/bench-fleet): one router and WORKERS workers (one per box) that
// poll the records gateway for their apps, while the router reserves and
// then commits or releases slots for APPS apps over CONNECTIONS loops.
// Prints gateway reads/s, slot operations/s, their p99 latencies and the
// server's resident memory; then races CONNECTIONS reserves of one slug
// for different boxes, and checks at the end that no slug is held twice,
// that every committed app is active and every released one gone, and that
// no reservation lease is left over.

import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';

const url = process.env.BENCH_URL;
const pid = process.env.BENCH_PID;
const db = process.env.BENCH_DB;
const workers = Number(process.env.WORKERS ?? 100);
const apps = Number(process.env.APPS ?? 1000);
const connections = Number(process.env.CONNECTIONS ?? 64);
const email = process.env.BENCH_EMAIL;
const password = process.env.BENCH_PASSWORD;
const servicePassword = 'bench-service-pass-1';

const rssKB = () => Number((/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8')) ?? [0, 0])[1]);
const sql = (statement) => execFileSync('sqlite3', [db, statement], { encoding: 'utf8' }).trim();

async function call(method, path, { body, token, ip = '127.0.0.1' } = {}) {
  const headers = { 'Content-Type': 'application/json', 'X-Forwarded-For': ip };
  if (token) headers.Authorization = token;
  const res = await fetch(`${url}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

async function must(method, path, options) {
  const r = await call(method, path, options);
  if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body;
}

const p99 = (latencies) => {
  const sorted = [...latencies].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))] : 0;
};

// Runs the tasks over `n` loops; returns the latencies in ms.
async function pool(tasks, n) {
  const latencies = [];
  let next = 0;
  await Promise.all(Array.from({ length: n }, async () => {
    while (next < tasks.length) {
      const task = tasks[next++];
      const t0 = performance.now();
      await task();
      latencies.push(performance.now() - t0);
    }
  }));
  return latencies;
}

const su = (await must('POST', '/api/collections/_superusers/auth-with-password', { body: { identity: email, password } })).token;
const asRoot = (method, path, body) => must(method, path, { body, token: su });
// Each identity signs in from its own address: sign-in is rate-limited per
// client address.
let signIns = 0;
const identity = async (mail, fields) => {
  const n = signIns++;
  await asRoot('POST', '/api/collections/tavixd_services/records',
    { email: mail, password: servicePassword, passwordConfirm: servicePassword, verified: true, ...fields });
  return (await must('POST', '/api/collections/tavixd_services/auth-with-password',
    { body: { identity: mail, password: servicePassword }, ip: `10.9.${n >> 8}.${n & 255}` })).token;
};

// The per-address limits would cap one router at 30 requests/s; this
// measures the fleet API, not the limiter.
await asRoot('PATCH', '/api/settings', { rateLimits: { enabled: false } });
console.log(`setting up ${workers} workers and ${apps} apps`);
const router = await identity('router@bench.test', { scope: 'router' });
const workerTokens = [];
for (let i = 0; i < workers; i++) workerTokens.push(await identity(`worker${i}@bench.test`, { scope: 'worker', boxId: `box-${i}` }));
const owners = [];
for (let i = 0; i < Math.ceil(apps / 50); i++) {
  owners.push((await asRoot('POST', '/api/collections/users/records', {
    email: `owner${i}@bench.test`, password: 'password-123', passwordConfirm: 'password-123', verified: true, quotaApps: 60,
  })).id);
}
// One live app per box for the workers to read.
for (let i = 0; i < workers; i++) {
  await asRoot('POST', '/api/collections/placements/records',
    { slug: `live-${i}`, boxId: `box-${i}`, owner: owners[i % owners.length], status: 'active', tier: 'launch', weight: 1 });
}

let polling = true;
const reads = [];
let readErrors = 0;
const pollers = workerTokens.map(async (token, i) => {
  const path = `/api/tavix/tavixd/collections/placements/records?filter=${encodeURIComponent(`slug = "live-${i}"`)}`;
  while (polling) {
    const t0 = performance.now();
    const r = await call('GET', path, { token, ip: `10.1.${i >> 8}.${i & 255}` });
    reads.push(performance.now() - t0);
    if (r.status !== 200 || r.body.totalItems !== 1) readErrors++;
  }
});

const tokens = new Map();
let slotErrors = 0;
let firstSlotError = null;
const slotError = (r) => {
  slotErrors++;
  firstSlotError ??= `${r.status} ${JSON.stringify(r.body)}`;
};
const started = performance.now();
const reserveTasks = Array.from({ length: apps }, (_, i) => async () => {
  const r = await call('POST', '/api/tavix/tavixd/app-slots/reserve', { token: router, body: {
    slug: `app-${i}`, boxId: `box-${i % workers}`, owner: owners[i % owners.length], tier: 'launch', weight: 1, quotaApps: 60,
  } });
  if (r.status !== 200 || !r.body.created) slotError(r);
  else tokens.set(i, r.body.reservationToken);
});
const reserveLatencies = await pool(reserveTasks, connections);
const finishTasks = Array.from({ length: apps }, (_, i) => async () => {
  const op = i % 2 === 0 ? 'commit' : 'release';
  const r = await call('POST', `/api/tavix/tavixd/app-slots/${op}`, { token: router, body: { slug: `app-${i}`, token: tokens.get(i) } });
  if (r.status !== 204) slotError(r);
});
const finishLatencies = await pool(finishTasks, connections);
const slotSeconds = (performance.now() - started) / 1000;
polling = false;
await Promise.all(pollers);
const readSeconds = (performance.now() - started) / 1000;

console.log(`gateway reads: ${(reads.length / readSeconds).toFixed(0)}/s, p99 ${p99(reads).toFixed(1)} ms, errors ${readErrors}`);
console.log(`slot operations: ${((2 * apps) / slotSeconds).toFixed(0)}/s, reserve p99 ${p99(reserveLatencies).toFixed(1)} ms, ` +
  `commit/release p99 ${p99(finishLatencies).toFixed(1)} ms, errors ${slotErrors}`);
console.log(`server RSS: ${(rssKB() / 1024).toFixed(1)} MiB`);

// Concurrent routers racing for one slug on different boxes.
const race = await Promise.all(Array.from({ length: connections }, (_, i) => call('POST', '/api/tavix/tavixd/app-slots/reserve', {
  token: router, body: { slug: 'contested', boxId: `box-${i % workers}`, owner: owners[0], tier: 'launch', weight: 1, quotaApps: 60 },
})));
const winners = race.filter((r) => r.status === 200 && r.body.created).length;

const problems = [];
if (winners !== 1) problems.push(`${winners} reservations won the contested slug`);
if (sql("SELECT count(*) FROM (SELECT slug FROM placements GROUP BY slug HAVING count(*) > 1)") !== '0') problems.push('a slug is held twice');
if (sql("SELECT count(*) FROM placements WHERE slug LIKE 'app-%' AND status = 'active'") !== String(Math.ceil(apps / 2))) {
  problems.push('not every committed app is active');
}
if (sql("SELECT count(*) FROM placements WHERE slug LIKE 'app-%' AND status != 'active'") !== '0') {
  problems.push('a released or unfinished slot is left');
}
if (sql("SELECT count(*) FROM placements WHERE slug LIKE 'app-%' AND reservationToken != ''") !== '0') {
  problems.push('a lease is left on a committed slot');
}
if (slotErrors || readErrors) problems.push(`${slotErrors} slot and ${readErrors} read errors (first: ${firstSlotError})`);
if (process.env.BENCH_READ_FILE) {
  // One worker's read, for a load tool that the client side does not cap.
  const path = `/api/tavix/tavixd/collections/placements/records?filter=${encodeURIComponent('slug = "live-0"')}`;
  writeFileSync(process.env.BENCH_READ_FILE, `${workerTokens[0]}\n${path}\n`);
}
console.log(problems.length ? `INCONSISTENT: ${problems.join('; ')}` : 'consistent: every slot held once, every lease accounted for');
process.exit(problems.length ? 1 : 0);
