// What it costs that an answered write is on disk (not a test): creates
// with 1, 16 and 64 requests in flight and PATCHes of distinct records
// with 16, by wrk, against two or more built binaries (best Release
// builds, e.g. one without the group commit and one with it). Rounds
// alternate between the binaries, so that a machine shared with other work
// weighs on each alike; the figures are the median and the range of the
// rounds. perf counts the server's sync calls (fsync, fdatasync) during
// each round in the kernel, for the syncs a second of each load (it needs
// the right to read the syscall tracepoints: root, or a low
// perf_event_paranoid).
//
//   node bench/durable_writes_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (3) per case and binary, DURATION seconds per round
// (5), RECORDS (1000) for the PATCHes, DATA_ROOT (a temporary directory):
// where the data directories go, so the disk under test can be chosen (the
// syncs are what differs: a tmpfs makes them free); SERVER_CPUS (0,1) and
// CLIENT_CPUS (2-5): the cores of the server and of wrk, when taskset
// exists.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { environment, freePort } from '../tests/e2e/harness.mjs';
import { clientCpus, pinned, serverCpus } from './server_rounds.mjs';

const rounds = Number(process.env.ROUNDS ?? 3);
const duration = Number(process.env.DURATION ?? 5);
const records = Number(process.env.RECORDS ?? 1000);
const binaries = process.argv.slice(2);
if (binaries.length === 0) {
  console.error('usage: node bench/durable_writes_load.mjs BINARY [BINARY...]');
  process.exit(2);
}
const root = mkdtempSync(path.join(process.env.DATA_ROOT ?? '/tmp', 'durable-bench-'));
const noteId = (i) => `n${String(i).padStart(14, '0')}`;

async function call(url, method, p, body, token) {
  const headers = { 'Content-Type': 'application/json', ...(token ? { Authorization: token } : {}) };
  const res = await fetch(`${url}${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (res.status >= 300) throw new Error(`${method} ${p}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

async function startServer(binary, index) {
  const dataDir = path.join(root, `data${index}`);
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
  await call(url, 'POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: '', viewRule: '', createRule: '', updateRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'body', type: 'text' }, { name: 'n', type: 'number' }],
  }, su);
  for (let from = 0; from < records; from += 500) {
    const requests = [];
    for (let i = from; i < Math.min(records, from + 500); i++) {
      requests.push({ method: 'POST', url: '/api/collections/notes/records',
        body: { id: noteId(i), title: `note ${i}`, body: 'some body text', n: 0 } });
    }
    await call(url, 'POST', '/api/batch', { requests }, su);
  }
  return { binary, url, child };
}

// Counts the server's sync calls for `seconds`.
function countSyncs(server, seconds) {
  const perf = spawn('perf', ['stat', '-x,', '-e', 'syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync',
    '-p', String(server.child.pid), '--', 'sleep', String(seconds)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let out = '';
  perf.stderr.on('data', (d) => { out += d; });
  return new Promise((resolve) => perf.on('close', () => {
    resolve(out.split('\n').reduce((n, line) => n + (Number(line.split(',')[0]) || 0), 0));
  }));
}

function script(name, body) {
  const file = path.join(root, `${name}.lua`);
  writeFileSync(file, `math.randomseed(os.time())\nwrk.headers["Content-Type"] = "application/json"\n${body}\n`);
  return file;
}

const createLua = script('create', `wrk.method = "POST"
request = function()
  return wrk.format(nil, "/api/collections/notes/records", nil,
    string.format('{"title":"created","body":"some body text","n":%d}', math.random(1, 1000000)))
end`);
const patchLua = script('patch', `wrk.method = "PATCH"
request = function()
  local path = string.format("/api/collections/notes/records/n%014d", math.random(0, ${records - 1}))
  return wrk.format(nil, path, nil, string.format('{"n":%d}', math.random(1, 1000000)))
end`);

async function wrk(server, lua, connections) {
  const counted = countSyncs(server, duration);
  const [cmd, args] = pinned(clientCpus, 'wrk', [`-t${Math.min(connections, 4)}`, `-c${connections}`,
    `-d${duration}s`, '--latency', '-s', lua, `${server.url}/`]);
  const out = execFileSync(cmd, args, { encoding: 'utf8' });
  const syncs = (await counted) / duration;
  const rate = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? 0);
  const ms = (label) => {
    const m = new RegExp(`^\\s*${label}\\s+([\\d.]+)(us|ms|s)`, 'm').exec(out);
    if (!m) return NaN;
    return Number(m[1]) * { us: 0.001, ms: 1, s: 1000 }[m[2]];
  };
  if (/Non-2xx/.test(out)) throw new Error(`errors in the run:\n${out}`);
  return { rate, p50: ms('50%'), p99: ms('99%'), syncs };
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `${Math.min(...v).toFixed(0)}-${Math.max(...v).toFixed(0)}`;

const cases = [
  { name: 'creates, 1 in flight', lua: createLua, connections: 1 },
  { name: 'creates, 16 in flight', lua: createLua, connections: 16 },
  { name: 'creates, 64 in flight', lua: createLua, connections: 64 },
  { name: `PATCHes of distinct records (${records}), 16 in flight`, lua: patchLua, connections: 16 },
];
const servers = [];
try {
  for (let i = 0; i < binaries.length; i++) servers.push(await startServer(binaries[i], i));
  console.log(`${rounds} rounds of ${duration}s per case and binary, data under ${root}`);
  for (const c of cases) {
    const results = servers.map(() => []);
    for (let r = 0; r < rounds; r++) {
      for (let s = 0; s < servers.length; s++) results[s].push(await wrk(servers[s], c.lua, c.connections));
    }
    console.log(c.name);
    for (let s = 0; s < servers.length; s++) {
      const pick = (k) => results[s].map((x) => x[k]);
      console.log(`  ${servers[s].binary}\n    ${median(pick('rate')).toFixed(0)} req/s (rounds ${spread(pick('rate'))}), ` +
        `p50 ${median(pick('p50')).toFixed(2)} ms (${pick('p50').map((x) => x.toFixed(2)).join(' ')}), ` +
        `p99 ${median(pick('p99')).toFixed(2)} ms (${pick('p99').map((x) => x.toFixed(2)).join(' ')}), ` +
        `${median(pick('syncs')).toFixed(0)} syncs/s (${pick('syncs').map((x) => x.toFixed(0)).join(' ')})`);
    }
  }
} finally {
  for (const s of servers) s.child.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 1000));
  rmSync(root, { recursive: true, force: true });
}
