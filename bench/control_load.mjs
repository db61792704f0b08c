// Load figures of the control plane (not a test): `migrate up` of a fresh
// directory, the first health answer of `serve` on an existing one, the
// bandwidth ingest rate in batched reports of 128 buckets, and the usage
// summary of one app's month.
//
//   TAVIX_BIN=build/release/cmd/tavix-backend/tavix-backend node bench/control_load.mjs
//
// Environment: REPORTS (200) reports to send, CONCURRENCY (8) reports in
// flight, SERVER_CPUS (0,1) the cores the server is pinned to when taskset
// exists.

import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import path from 'node:path';

import { binary, freePort, run, tempDir } from '../tests/e2e/harness.mjs';

const reports = Number(process.env.REPORTS ?? 200);
const concurrency = Number(process.env.CONCURRENCY ?? 8);
const cpus = process.env.SERVER_CPUS ?? '0,1';
const env = { ...process.env, TAVIX_CONTROL: '1', NO_COLOR: '1' };
const hasTaskset = (() => { try { execFileSync('taskset', ['-V']); return true; } catch { return false; } })();

async function startServer(dataDir) {
  const port = await freePort();
  const args = ['serve', `--dir=${dataDir}`, `--http=127.0.0.1:${port}`];
  const t0 = performance.now();
  const child = hasTaskset ? spawn('taskset', ['-c', cpus, binary, ...args], { env, stdio: 'ignore' })
    : spawn(binary, args, { env, stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  for (;;) {
    try {
      if ((await fetch(`${url}/api/health`)).ok) break;
    } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 2));
  }
  return { url, child, startMs: performance.now() - t0 };
}

const post = (url, p, body, token) => fetch(`${url}${p}`, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: token } : {}) },
  body: JSON.stringify(body),
}).then(async (r) => ({ status: r.status, body: await r.json().catch(() => null) }));

const tmp = tempDir();
try {
  const dataDir = path.join(tmp.dir, 'qs_data');
  let t0 = performance.now();
  const up = await run([`--dir=${dataDir}`, 'migrate', 'up'], { env });
  if (up.code !== 0) throw new Error(up.stderr);
  console.log(`migrate up (fresh control-plane directory): ${(performance.now() - t0).toFixed(0)} ms`);
  await run([`--dir=${dataDir}`, 'superuser', 'upsert', 'root@example.com', 'root-password-123'], { env });

  const srv = await startServer(dataDir);
  console.log(`serve on an existing directory, first health answer: ${srv.startMs.toFixed(0)} ms after start`);
  const su = (await post(srv.url, '/api/collections/_superusers/auth-with-password',
    { identity: 'root@example.com', password: 'root-password-123' })).body.token;
  await post(srv.url, '/api/collections/tavixd_services/records',
    { email: 'router@bench.test', password: 'bench-pass-1', passwordConfirm: 'bench-pass-1', verified: true, scope: 'router' }, su);
  const router = (await post(srv.url, '/api/collections/tavixd_services/auth-with-password',
    { identity: 'router@bench.test', password: 'bench-pass-1' })).body.token;
  await post(srv.url, '/api/collections/placements/records',
    { slug: 'app0', boxId: 'box-1', owner: 'owner1', status: 'active', tier: 'grow', weight: 1 }, su);

  // Distinct hours going back from now, 128 per report, over 64 apps.
  const base = new Date();
  base.setUTCMinutes(0, 0, 0);
  const bucket = (i) => {
    const slug = `app${i % 64}`;
    const start = new Date(base.getTime() - (Math.floor(i / 64) + 1) * 3600_000).toISOString().replace('.000Z', 'Z');
    const bucketId = `bw_${createHash('sha256').update(['box-1', 'owner1', slug, start].join('\0')).digest('hex')}`;
    return { bucketId, owner: 'owner1', slug, tier: 'grow', bucketStart: start, bytes: 1000 + i };
  };
  let next = 0;
  let sent = 0;
  t0 = performance.now();
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (next < reports) {
      const r = next++;
      const buckets = Array.from({ length: 128 }, (_, k) => bucket(r * 128 + k));
      const res = await post(srv.url, '/api/tavix/tavixd/bandwidth/buckets', { boxId: 'box-1', buckets }, router);
      if (res.status !== 200) throw new Error(`report ${r}: ${res.status} ${JSON.stringify(res.body)}`);
      sent += 128;
    }
  }));
  const seconds = (performance.now() - t0) / 1000;
  console.log(`bandwidth ingest: ${sent} buckets in ${seconds.toFixed(2)} s = ${(sent / seconds).toFixed(0)} buckets/s`);

  const period = base.toISOString().slice(0, 7);
  const times = [];
  for (let i = 0; i < 200; i++) {
    const s = performance.now();
    const res = await fetch(`${srv.url}/api/tavix/tavixd/bandwidth/usage?owner=owner1&slug=app0&period=${period}`,
      { headers: { Authorization: router } });
    await res.text();
    times.push(performance.now() - s);
  }
  times.sort((a, b) => a - b);
  console.log(`usage summary of a month (round trip): p50 ${times[100].toFixed(2)} ms, p99 ${times[198].toFixed(2)} ms`);
  srv.child.kill('SIGTERM');
} finally {
  tmp.cleanup();
}
