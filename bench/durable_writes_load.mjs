// What it costs that an answered write is on disk (not a test): creates
// with 1, 16 and 64 requests in flight and PATCHes of distinct records
// with 16, by wrk, against two or more built binaries (best Release
// builds, e.g. one without the group commit and one with it). Rounds
// alternate between the binaries, so that a machine shared with other work
// weighs on each alike; the figures are the median and each round's value.
// perf counts the server's sync calls (fsync, fdatasync) during each round
// in the kernel, for the syncs a second of each load (it needs the right
// to read the syscall tracepoints: root, or a low perf_event_paranoid).
//
//   node bench/durable_writes_load.mjs BINARY [BINARY...]
//
// With SLOW_SYNC_MS set, one more case: every sync of the data database's
// log slowed by that much (the server's test file layer, which a binary
// without it ignores), 64 writers creating records while another client
// asks for the health route and a record every 100 ms: their p50/p99.
//
// Environment: ROUNDS (3) per case and binary, DURATION seconds per round
// (5), RECORDS (1000) for the PATCHes, DATA_ROOT (the temporary
// directory): where the data directories go, so the disk under test can be
// chosen (the syncs are what differs: a tmpfs makes them free);
// SERVER_CPUS (0,1) and CLIENT_CPUS (2-5): the cores of the server and of
// wrk, when taskset exists.

import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';

import { alternate, attack, binariesFromArgs, prober, request, seed, startServer, summary, wrk, wrkScript }
  from './server_rounds.mjs';

const binaries = binariesFromArgs('durable_writes_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 3);
const duration = Number(process.env.DURATION ?? 5);
const records = Number(process.env.RECORDS ?? 1000);
const dataRoot = process.env.DATA_ROOT ?? tmpdir();
const slowSyncMs = Number(process.env.SLOW_SYNC_MS ?? 0);
const noteId = (i) => `n${String(i).padStart(14, '0')}`;

async function setUp(binary, env = {}) {
  const server = await startServer(binary, { dataRoot, env });
  await server.ok('POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: '', viewRule: '', createRule: '', updateRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'body', type: 'text' }, { name: 'n', type: 'number' }],
  });
  await seed(server, 'notes', Array.from({ length: records },
    (_, i) => ({ id: noteId(i), title: `note ${i}`, body: 'some body text', n: 0 })));
  return server;
}

// Counts the server's sync calls for `seconds`.
function countSyncs(server, seconds) {
  const perf = spawn('perf', ['stat', '-x,', '-e', 'syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync',
    '-p', String(server.pid), '--', 'sleep', String(seconds)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let out = '';
  perf.stderr.on('data', (d) => { out += d; });
  return new Promise((resolve) => perf.on('close', () => {
    resolve(out.split('\n').reduce((n, line) => n + (Number(line.split(',')[0]) || 0), 0));
  }));
}

const lua = (name, body) => wrkScript(name, `math.randomseed(os.time())
wrk.headers["Content-Type"] = "application/json"
${body}
`);
const createLua = lua('create', `wrk.method = "POST"
request = function()
  return wrk.format(nil, "/api/collections/notes/records", nil,
    string.format('{"title":"created","body":"some body text","n":%d}', math.random(1, 1000000)))
end`);
const patchLua = lua('patch', `wrk.method = "PATCH"
request = function()
  local path = string.format("/api/collections/notes/records/n%014d", math.random(0, ${records - 1}))
  return wrk.format(nil, path, nil, string.format('{"n":%d}', math.random(1, 1000000)))
end`);

const cases = [
  { name: 'creates, 1 in flight', lua: createLua, connections: 1 },
  { name: 'creates, 16 in flight', lua: createLua, connections: 16 },
  { name: 'creates, 64 in flight', lua: createLua, connections: 64 },
  { name: `PATCHes of distinct records (${records}), 16 in flight`, lua: patchLua, connections: 16 },
  { name: `PATCHes of distinct records (${records}), 64 in flight`, lua: patchLua, connections: 64 },
];

// 64 writers on a slow disk, another client's reads timed meanwhile.
async function slowDiskRound(binary) {
  // Set up on a fast disk, then started again on the same data with the
  // slow one (each of the set-up's writes would wait a slow sync).
  const fast = await setUp(binary);
  await fast.stop({ keepData: true });
  const server = await startServer(binary, { dataDir: fast.dataDir, env: { QS_TEST_SLOW_LOG_SYNC_MS: String(slowSyncMs) } });
  try {
    const writers = attack(64, (i) => request(server.url, 'POST', '/api/collections/notes/records',
      { body: { title: `slow ${i}`, body: 'x', n: i }, from: '127.0.0.3' }));
    const health = prober(async () => {
      const t0 = Date.now();
      const r = await request(server.url, 'GET', '/api/health', { from: '127.0.0.2' });
      return { status: r.status, ms: Date.now() - t0 };
    }, { durationMs: duration * 1000 });
    const reads = prober(async (i) => {
      const t0 = Date.now();
      const r = await request(server.url, 'GET', `/api/collections/notes/records/${noteId(i % records)}`, { from: '127.0.0.4' });
      return { status: r.status, ms: Date.now() - t0 };
    }, { durationMs: duration * 1000 });
    const [h, g] = [await health.done, await reads.done];
    writers.stop();
    const w = await writers.done;
    const hs = summary(h.answers);
    const gs = summary(g.answers);
    return { 'slow disk: health p50 ms': hs.p50, 'slow disk: health p99 ms': hs.p99, 'slow disk: GET p99 ms': gs.p99,
      'slow disk: creates answered': w[200] ?? 0 };
  } finally {
    await server.stop();
  }
}
const servers = [];
try {
  for (const binary of binaries) servers.push(await setUp(binary));
  console.log(`${rounds} rounds of ${duration}s per case and binary, data under ${dataRoot}`);
  for (const c of cases) {
    await alternate(binaries, rounds, async (binary, r, b) => {
      const counted = countSyncs(servers[b], duration);
      const { rate, p50, p99 } = wrk(servers[b].url, c.lua, { connections: c.connections, seconds: duration });
      return { [`${c.name}: req/s`]: rate, [`${c.name}: p50 ms`]: p50, [`${c.name}: p99 ms`]: p99,
        [`${c.name}: syncs/s`]: (await counted) / duration };
    });
  }
} finally {
  for (const s of servers) await s.stop();
}
if (slowSyncMs > 0) {
  console.log(`syncs of the log slowed to ${slowSyncMs} ms`);
  await alternate(binaries, rounds, (binary) => slowDiskRound(binary));
}
process.exit(0);
