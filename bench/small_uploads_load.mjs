// What storing a small file costs (not a test): creates of a record with
// one 4 KiB file through the record API, one at a time and 8 at once,
// against one or more built binaries (best Release builds) on the local
// storage. A stored file is synced before its rename and its directory
// after it, so this is where the syncs show. Rounds alternate between the
// binaries, so that a machine shared with other work weighs on each alike;
// the figures are the median and the range of the rounds.
//
//   node bench/small_uploads_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (5) per case and binary, DURATION seconds per round
// (5), SIZE bytes per file (4096).

import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';

import { environment, freePort, tempDir } from '../tests/e2e/harness.mjs';

const rounds = Number(process.env.ROUNDS ?? 5);
const duration = Number(process.env.DURATION ?? 5);
const size = Number(process.env.SIZE ?? 4096);
const binaries = process.argv.slice(2);
if (binaries.length === 0) {
  console.error('usage: node bench/small_uploads_load.mjs BINARY [BINARY...]');
  process.exit(2);
}

const tmp = tempDir();
const content = new Uint8Array(size).fill(120);

async function call(url, method, p, body, token) {
  const headers = { 'Content-Type': 'application/json', ...(token ? { Authorization: token } : {}) };
  const res = await fetch(`${url}${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (res.status >= 300) throw new Error(`${method} ${p}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

async function startServer(binary, index) {
  const dataDir = path.join(tmp.dir, `data${index}`);
  execFileSync(binary, [`--dir=${dataDir}`, 'superuser', 'upsert', 'bench@example.com', 'bench-pass-123'],
    { env: environment(), stdio: 'ignore' });
  const port = await freePort();
  const child = spawn(binary, ['serve', `--dir=${dataDir}`, `--http=127.0.0.1:${port}`], { env: environment(), stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try { if ((await fetch(`${url}/api/health`)).ok) break; } catch { /* not yet */ }
    if (i > 500) throw new Error(`${binary} did not start`);
    await new Promise((r) => setTimeout(r, 20));
  }
  const token = (await call(url, 'POST', '/api/collections/_superusers/auth-with-password',
    { identity: 'bench@example.com', password: 'bench-pass-123' })).token;
  await call(url, 'PATCH', '/api/settings', { logs: { maxDays: 0 } }, token);
  await call(url, 'POST', '/api/collections', {
    name: 'docs', type: 'base', createRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'doc', type: 'file', maxSelect: 1, maxSize: 1048576 }],
  }, token);
  return { binary, url, child };
}

async function upload(server, i) {
  const form = new FormData();
  form.append('title', `doc ${i}`);
  form.append('doc', new Blob([content]), 'doc.txt');
  const res = await fetch(`${server.url}/api/collections/docs/records`, { method: 'POST', body: form });
  await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`upload: ${res.status}`);
}

// One round: `clients` loops of uploads for `duration` seconds.
async function round(server, clients) {
  const times = [];
  const end = Date.now() + duration * 1000;
  let n = 0;
  await Promise.all(Array.from({ length: clients }, async () => {
    while (Date.now() < end) {
      const start = process.hrtime.bigint();
      await upload(server, n++);
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
  }));
  times.sort((a, b) => a - b);
  return { rate: times.length / duration, p50: times[Math.floor(times.length / 2)] };
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const range = (v, d = 0) => `${Math.min(...v).toFixed(d)}-${Math.max(...v).toFixed(d)}`;

const servers = [];
try {
  for (let i = 0; i < binaries.length; i++) servers.push(await startServer(binaries[i], i));
  console.log(`${size}-byte files, ${rounds} rounds of ${duration}s per case and binary`);
  for (const clients of [1, 8]) {
    const results = servers.map(() => []);
    for (let r = 0; r < rounds; r++) {
      for (let s = 0; s < servers.length; s++) results[s].push(await round(servers[s], clients));
    }
    console.log(`creates with a file, ${clients} at a time`);
    for (let s = 0; s < servers.length; s++) {
      const rates = results[s].map((x) => x.rate);
      const p50 = results[s].map((x) => x.p50);
      console.log(`  ${servers[s].binary}\n    ${median(rates).toFixed(0)} req/s (rounds ${range(rates)}), ` +
        `p50 ${median(p50).toFixed(2)} ms (rounds ${range(p50, 2)})`);
    }
  }
} finally {
  for (const s of servers) s.child.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 500));
  tmp.cleanup();
}
