// What updates of records cost when they arrive together (not a test):
// PATCHes of distinct records and PATCHes of one record, by wrk with many
// connections, against one or more built binaries (best Release builds).
// Each binary gets a fresh data directory with one user and RECORDS notes
// that the user owns (update rule `owner = @request.auth.id`, so each
// update checks its rule with a query). Rounds alternate between the
// binaries, so that a machine shared with other work weighs on each alike;
// the figures are the median and the range of the rounds.
//
//   node bench/record_updates_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (5) per case and binary, DURATION seconds per round
// (5), CONNECTIONS (32), RECORDS (1000), SERVER_CPUS (0,1) and CLIENT_CPUS
// (2-5): the cores of the server and of wrk, when taskset exists.

import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { environment, freePort, tempDir } from '../tests/e2e/harness.mjs';

const rounds = Number(process.env.ROUNDS ?? 5);
const duration = Number(process.env.DURATION ?? 5);
const connections = Number(process.env.CONNECTIONS ?? 32);
const records = Number(process.env.RECORDS ?? 1000);
const serverCpus = process.env.SERVER_CPUS ?? '0,1';
const clientCpus = process.env.CLIENT_CPUS ?? '2-5';
const binaries = process.argv.slice(2);
if (binaries.length === 0) {
  console.error('usage: node bench/record_updates_load.mjs BINARY [BINARY...]');
  process.exit(2);
}
const hasTaskset = (() => { try { execFileSync('taskset', ['-V']); return true; } catch { return false; } })();
const pinned = (cpus, cmd, args) => (hasTaskset ? ['taskset', ['-c', cpus, cmd, ...args]] : [cmd, args]);

const tmp = tempDir();
const noteId = (i) => `n${String(i).padStart(14, '0')}`;

async function call(url, method, p, body, token) {
  const headers = { 'Content-Type': 'application/json', ...(token ? { Authorization: token } : {}) };
  const res = await fetch(`${url}${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (res.status >= 300) throw new Error(`${method} ${p}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Starts `serve` of the binary on a fresh directory and seeds it.
async function startServer(binary, index) {
  const dataDir = path.join(tmp.dir, `data${index}`);
  execFileSync(binary, [`--dir=${dataDir}`, 'superuser', 'upsert', 'bench@example.com', 'bench-pass-123'],
    { env: environment(), stdio: 'ignore' });
  const port = await freePort();
  const [cmd, args] = pinned(serverCpus, binary, ['serve', `--dir=${dataDir}`, `--http=127.0.0.1:${port}`]);
  const child = spawn(cmd, args, { env: environment(), stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try { if ((await fetch(`${url}/api/health`)).ok) break; } catch { /* not yet */ }
    if (i > 500) throw new Error(`${binary} did not start`);
    await new Promise((r) => setTimeout(r, 20));
  }
  const su = (await call(url, 'POST', '/api/collections/_superusers/auth-with-password',
    { identity: 'bench@example.com', password: 'bench-pass-123' })).token;
  await call(url, 'PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 1000, timeout: 120 } }, su);
  // The request log off: it writes too, and would weigh on every case alike.
  await call(url, 'PATCH', '/api/settings', { logs: { maxDays: 0 } }, su);
  const user = await call(url, 'POST', '/api/collections/users/records',
    { email: 'owner@example.com', password: 'owner-pass-123', passwordConfirm: 'owner-pass-123' }, su);
  await call(url, 'POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: '', viewRule: '', updateRule: 'owner = @request.auth.id',
    fields: [{ name: 'title', type: 'text' }, { name: 'body', type: 'text' }, { name: 'n', type: 'number' },
      { name: 'owner', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 1 }],
  }, su);
  for (let from = 0; from < records; from += 500) {
    const requests = [];
    for (let i = from; i < Math.min(records, from + 500); i++) {
      requests.push({ method: 'POST', url: '/api/collections/notes/records',
        body: { id: noteId(i), title: `note ${i}`, body: 'some body text', n: 0, owner: user.id } });
    }
    await call(url, 'POST', '/api/batch', { requests }, su);
  }
  const token = (await call(url, 'POST', '/api/collections/users/auth-with-password',
    { identity: 'owner@example.com', password: 'owner-pass-123' })).token;
  return { binary, url, child, token };
}

// The wrk script of a case: PATCHes of a random note of all, or of note 0.
function script(name, spread) {
  const file = path.join(tmp.dir, `${name}.lua`);
  writeFileSync(file, `math.randomseed(os.time())
wrk.method = "PATCH"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = os.getenv("BENCH_TOKEN")
request = function()
  local i = ${spread > 1 ? `math.random(0, ${spread - 1})` : '0'}
  local path = string.format("/api/collections/notes/records/n%014d", i)
  return wrk.format(nil, path, nil, string.format('{"n":%d}', math.random(1, 1000000)))
end
`);
  return file;
}

function wrk(server, lua) {
  const [cmd, args] = pinned(clientCpus, 'wrk',
    ['-t4', `-c${connections}`, `-d${duration}s`, '--latency', '-s', lua, `${server.url}/`]);
  const out = execFileSync(cmd, args, { env: { ...process.env, BENCH_TOKEN: server.token }, encoding: 'utf8' });
  const rate = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? 0);
  const ms = (label) => {
    const m = new RegExp(`^\\s*${label}\\s+([\\d.]+)(us|ms|s)`, 'm').exec(out);
    if (!m) return NaN;
    return Number(m[1]) * { us: 0.001, ms: 1, s: 1000 }[m[2]];
  };
  if (/Non-2xx/.test(out)) throw new Error(`errors in the run:\n${out}`);
  return { rate, p50: ms('50%'), p99: ms('99%') };
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `${Math.min(...v).toFixed(0)}-${Math.max(...v).toFixed(0)}`;

const cases = [
  { name: `PATCH distinct records (${records})`, lua: script('distinct', records) },
  { name: 'PATCH one record', lua: script('one', 1) },
];
const servers = [];
try {
  for (let i = 0; i < binaries.length; i++) servers.push(await startServer(binaries[i], i));
  console.log(`${connections} connections, ${rounds} rounds of ${duration}s per case and binary, server cores ` +
    `${serverCpus}, wrk cores ${clientCpus}`);
  for (const c of cases) {
    const results = servers.map(() => []);
    for (let r = 0; r < rounds; r++) {
      for (let s = 0; s < servers.length; s++) results[s].push(wrk(servers[s], c.lua));
    }
    console.log(c.name);
    for (let s = 0; s < servers.length; s++) {
      const rates = results[s].map((x) => x.rate);
      const p50 = results[s].map((x) => x.p50);
      const p99 = results[s].map((x) => x.p99);
      console.log(`  ${servers[s].binary}\n    ${median(rates).toFixed(0)} req/s (rounds ${spread(rates)}), ` +
        `p50 ${median(p50).toFixed(2)} ms (${p50.map((x) => x.toFixed(1)).join(' ')}), ` +
        `p99 ${median(p99).toFixed(2)} ms (${p99.map((x) => x.toFixed(1)).join(' ')})`);
    }
  }
} finally {
  for (const s of servers) s.child.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 500));
  tmp.cleanup();
}
