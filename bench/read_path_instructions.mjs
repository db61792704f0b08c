// Instructions per request of the read path, builds side by side (not a
// test): each binary's `serve` runs under callgrind with instrumentation
// off; for each case the counters are zeroed, switched on for COUNT
// requests (after a warm-up; lists one at a time), switched off and dumped, and the total of
// the dump divided by the requests. Instruction counts do not move with
// the other work of a shared machine, unlike rates.
// Cases: health and GET by id with the request log on and off, GET with
// an expanded relation, a list of 30 by a text `~` (with and without its
// total), and a list of 30 sorted by an indexed field (with and without).
// The log's batch inserts run on its own thread inside the window: COUNT
// is a multiple of the log's batch, and the window waits for the last.
//
//   node bench/read_path_instructions.mjs BINARY [BINARY...]
//
// Environment: COUNT (2000) requests per cheap case, LIST_COUNT (200) per
// list, RECORDS (10000), OUT (a temporary directory) for the dumps, which
// callgrind_annotate reads.

import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { request, seed, sleep, startServer } from './server_rounds.mjs';

const binaries = process.argv.slice(2);
if (binaries.length === 0) {
  console.error('usage: node bench/read_path_instructions.mjs BINARY [BINARY...]');
  process.exit(2);
}
const count = Number(process.env.COUNT ?? 2000);
const listCount = Number(process.env.LIST_COUNT ?? 200);
const records = Number(process.env.RECORDS ?? 10000);
const out = process.env.OUT ?? mkdtempSync(path.join(tmpdir(), 'tavix-callgrind-'));
const itemId = (i) => `b${String(i).padStart(14, '0')}`;
const author = 'a00000000000001';

// `serve` of the binary under callgrind; its other commands as they are.
function wrapped(binary, b) {
  const file = path.join(out, `serve-${b}.sh`);
  writeFileSync(file, `#!/bin/sh
case " $* " in
  *" serve "*) exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=${out}/cg-${b}.%p "${binary}" "$@" ;;
  *) exec "${binary}" "$@" ;;
esac
`);
  chmodSync(file, 0o755);
  return file;
}

const control = (pid, ...args) => execFileSync('callgrind_control', [...args, String(pid)], { encoding: 'utf8' });

// The instructions of the last dump named `label`.
function dumpTotal(b, label) {
  const files = readdirSync(out).filter((f) => f.startsWith(`cg-${b}.`));
  for (const f of files.sort().reverse()) {
    const text = readFileSync(path.join(out, f), 'utf8');
    if (!text.includes(`desc: Trigger: dump ${label}\n`)) continue;
    const m = /^totals:\s+(\d+)/m.exec(text);
    if (m) return Number(m[1]);
  }
  return NaN;
}

async function run(server, paths, n, inFlight = 4) {
  let next = 0;
  const one = async () => {
    while (next < n) {
      const p = paths(next++);
      const res = await request(server.url, 'GET', p);
      if (res.status !== 200) throw new Error(`GET ${p}: ${res.status} ${res.text}`);
    }
  };
  await Promise.all(Array.from({ length: inFlight }, one));
}

const results = [];
for (let b = 0; b < binaries.length; b++) {
  const server = await startServer(wrapped(binaries[b], b), { keepLog: true });
  const got = {};
  try {
    await server.ok('POST', '/api/collections', {
      id: 'bench_authors01', name: 'authors', type: 'base', listRule: '', viewRule: '',
      fields: [{ name: 'name', type: 'text' }],
    });
    await server.ok('POST', '/api/collections', {
      name: 'items', type: 'base', listRule: '', viewRule: '', createRule: '',
      fields: [{ name: 'title', type: 'text' }, { name: 'n', type: 'number' }, { name: 'body', type: 'text' },
        { name: 'author', type: 'relation', collectionId: 'bench_authors01', maxSelect: 1 }],
      indexes: ['CREATE INDEX idx_items_n ON items (n)'],
    });
    await server.ok('POST', '/api/collections/authors/records', { id: author, name: 'Ada' });
    await seed(server, 'items', Array.from({ length: records },
      (_, i) => ({ id: itemId(i + 1), title: `item ${i + 1} alpha`, n: i + 1, body: 'some body text', author })));
    const get = (q = '') => (i) => `/api/collections/items/records/${itemId(1 + ((i * 7919) % records))}${q}`;
    const list = (q) => () => `/api/collections/items/records?${q}`;
    const sorted = `filter=n%20%3E%3D%20${records / 2}&sort=-n&perPage=30`;
    const text = "filter=title%20~%20%2777%27&perPage=30";
    const cases = [
      ['health, log on', () => '/api/health', count],
      ['GET by id, log on', get(), count],
      ['logs off', null],
      ['health, log off', () => '/api/health', count],
      ['GET by id, log off', get(), count],
      ['GET by id, expand=author', get('?expand=author'), count],
      ['list 30 by title ~', list(text), listCount],
      ['list 30 by title ~, skipTotal', list(`${text}&skipTotal=1`), listCount],
      ['list 30 sorted by n', list(sorted), listCount],
      ['list 30 sorted by n, skipTotal', list(`${sorted}&skipTotal=1`), listCount],
    ];
    for (const [label, paths, n] of cases) {
      if (!paths) {
        await server.ok('PATCH', '/api/settings', { logs: { maxDays: 0 } });
        continue;
      }
      // Lists one at a time: under callgrind a list outlasts the client
      // search budget, and the server then runs one list of a client at
      // a time, refusing the others (429).
      const inFlight = label.startsWith('list') ? 1 : 4;
      await run(server, paths, Math.max(50, n / 10), inFlight);
      await sleep(3500);  // the warm-up's log entries flushed
      control(server.pid, '-z');
      control(server.pid, '-i', 'on');
      await run(server, paths, n, inFlight);
      if (label.includes('log on')) await sleep(3500);
      control(server.pid, '-i', 'off');
      const tag = label.replace(/[^a-z0-9]+/gi, '_');
      control(server.pid, '-d', tag);
      await sleep(300);
      got[label] = dumpTotal(b, tag) / n;
    }
  } finally {
    await server.stop();
  }
  results.push(got);
  console.error(`${binaries[b]}: ${JSON.stringify(got)}`);
}
console.log(`dumps in ${out}`);
for (const label of Object.keys(results[0])) {
  console.log(`${label}: ${results.map((r) => Math.round(r[label]).toLocaleString('en')).join(' -> ')}`);
}
process.exit(0);
