// What storing a small file costs (not a test): creates of a record with
// one 4 KiB file through the record API, one at a time and 8 at once,
// against one or more built binaries (best Release builds) on the local
// storage. A stored file is synced before its rename and its directory
// after it, so this is where the syncs show. Rounds alternate between the
// binaries, so that a machine shared with other work weighs on each alike;
// the figures are the median and each round's value.
//
//   node bench/small_uploads_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (5) per case and binary, DURATION seconds per round
// (5), SIZE bytes per file (4096), SERVER_CPUS (0,1) and CLIENT_CPUS (2-5):
// the cores of the server and of this script, when taskset exists.

import { percentile, timedLoad } from './load_common.mjs';
import { alternate, binariesFromArgs, startServer } from './server_rounds.mjs';

const binaries = binariesFromArgs('small_uploads_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 5);
const duration = Number(process.env.DURATION ?? 5);
const size = Number(process.env.SIZE ?? 4096);
const content = new Uint8Array(size).fill(120);

async function setUp(binary) {
  const server = await startServer(binary);
  await server.ok('POST', '/api/collections', {
    name: 'docs', type: 'base', createRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'doc', type: 'file', maxSelect: 1, maxSize: 1048576 }],
  });
  return server;
}

async function upload(server, i) {
  const form = new FormData();
  form.append('title', `doc ${i}`);
  form.append('doc', new Blob([content]), 'doc.txt');
  const res = await fetch(`${server.url}/api/collections/docs/records`, { method: 'POST', body: form });
  await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`upload: ${res.status}`);
}

const servers = [];
try {
  for (const binary of binaries) servers.push(await setUp(binary));
  console.log(`${size}-byte files, ${rounds} rounds of ${duration}s per case and binary`);
  for (const clients of [1, 8]) {
    const name = `creates with a file, ${clients} at a time`;
    await alternate(binaries, rounds, async (binary, r, b) => {
      const { rate, latencies } = await timedLoad(clients, duration * 1000, (i) => upload(servers[b], i));
      return { [`${name}: req/s`]: rate, [`${name}: p50 ms`]: percentile(latencies, 0.5) };
    });
  }
} finally {
  for (const s of servers) await s.stop();
}
process.exit(0);
