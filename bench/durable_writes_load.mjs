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
// Environment: ROUNDS (3) per case and binary, DURATION seconds per round
// (5), RECORDS (1000) for the PATCHes, DATA_ROOT (the temporary
// directory): where the data directories go, so the disk under test can be
// chosen (the syncs are what differs: a tmpfs makes them free);
// SERVER_CPUS (0,1) and CLIENT_CPUS (2-5): the cores of the server and of
// wrk, when taskset exists.

import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';

import { alternate, binariesFromArgs, seed, startServer, wrk, wrkScript } from './server_rounds.mjs';

const binaries = binariesFromArgs('durable_writes_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 3);
const duration = Number(process.env.DURATION ?? 5);
const records = Number(process.env.RECORDS ?? 1000);
const dataRoot = process.env.DATA_ROOT ?? tmpdir();
const noteId = (i) => `n${String(i).padStart(14, '0')}`;

async function setUp(binary) {
  const server = await startServer(binary, { dataRoot });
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
];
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
process.exit(0);
