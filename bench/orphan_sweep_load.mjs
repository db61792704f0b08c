// The hourly sweep of stored files that no record names, on a large local
// storage (not a test): FILES stored files in record directories of 100
// (90 named by their row, 10 not), all dated two hours back, a sidecar
// beside each as an upload leaves it. The rows and files are made with the
// server stopped (so that its own first sweep, a minute after it starts,
// finds nothing half made), then the server is started on them and the
// sweep run through its cron route. Figures: the sweep's wall time until
// the last directory's orphans are gone, the server's CPU time meanwhile,
// its resident memory at rest before and at most during the sweep, and the
// latency of another client's reads (a GET of one record every 50 ms)
// during the sweep next to those after it.
//
//   node bench/orphan_sweep_load.mjs BINARY [BINARY...]
//
// Environment: FILES (100000; a comma-separated list runs each size),
// ROUNDS (1), DATA_ROOT (the temporary directory), SERVER_CPUS (0: the
// sweep runs on one core) and CLIENT_CPUS.

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { environment, freePort } from '../tests/e2e/harness.mjs';
import { percentile, rssKB } from './load_common.mjs';
import { alternate, binariesFromArgs, pinned, request, sleep } from './server_rounds.mjs';

const binaries = binariesFromArgs('orphan_sweep_load.mjs');
const sizes = String(process.env.FILES ?? 100000).split(',').map(Number);
const rounds = Number(process.env.ROUNDS ?? 1);
const dataRoot = process.env.DATA_ROOT ?? tmpdir();
const cpus = process.env.SERVER_CPUS ?? '0';
const perDir = 100;
const namedPerDir = 90;

async function serve(binary, dataDir) {
  const port = await freePort();
  const [cmd, args] = pinned(cpus, binary, ['serve', `--dir=${dataDir}`, `--http=127.0.0.1:${port}`]);
  const child = spawn(cmd, args, { env: environment({}), stdio: ['ignore', 'ignore', 'ignore'] });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    const res = await request(url, 'GET', '/api/health', { timeoutMs: 2000 });
    if (res.status === 200) break;
    if (i > 1000 || child.exitCode !== null) throw new Error(`${binary} did not start`);
    await sleep(20);
  }
  const ok = async (method, p, body, token) => {
    const res = await request(url, method, p, { body, token });
    if (res.status < 200 || res.status >= 300) throw new Error(`${method} ${p}: ${res.status} ${res.text}`);
    return res.json;
  };
  const su = (await ok('POST', '/api/collections/_superusers/auth-with-password',
    { identity: 'bench@example.com', password: 'bench-pass-123' })).token;
  const stop = async () => {
    if (child.exitCode !== null) return;
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
  };
  return { url, pid: child.pid, ok, su, stop };
}

// The rows (through the sqlite3 shell) and the files of `files` stored
// files in a collection `docs` whose one field `files` holds up to 100.
async function makeData(binary, files) {
  const dir = mkdtempSync(path.join(dataRoot, 'tavix-sweep-'));
  const dataDir = path.join(dir, 'qs_data');
  execFileSync(binary, [`--dir=${dataDir}`, 'superuser', 'upsert', 'bench@example.com', 'bench-pass-123'],
    { env: environment({}), stdio: 'ignore' });
  const s = await serve(binary, dataDir);
  const c = await s.ok('POST', '/api/collections', {
    name: 'docs', type: 'base', viewRule: '',
    fields: [{ name: 'files', type: 'file', maxSelect: perDir, maxSize: 1 << 20 }],
  }, s.su);
  await s.ok('PATCH', '/api/settings', { logs: { maxDays: 0 } }, s.su);
  // One real upload, for the sidecar an upload leaves beside its file.
  const form = new FormData();
  form.append('files', new Blob(['x']), 'sample.txt');
  const res = await fetch(`${s.url}/api/collections/docs/records`, { method: 'POST', body: form, headers: { Authorization: s.su } });
  if (res.status !== 200) throw new Error(`upload: ${res.status} ${await res.text()}`);
  const sample = await res.json();
  await s.stop();
  const storage = path.join(dataDir, 'storage', c.id);
  const sidecar = readFileSync(path.join(storage, sample.id, `${sample.files[0]}.attrs`));

  const dirs = files / perDir;
  const sql = ['BEGIN;'];
  const made = [];
  for (let d = 0; d < dirs; d++) {
    const id = `r${String(d).padStart(14, '0')}`;
    const names = Array.from({ length: perDir }, (_, f) => `file${f}_${String(d).padStart(6, '0')}abcd.txt`);
    sql.push(`INSERT INTO docs (id, files) VALUES ('${id}', '${JSON.stringify(names.slice(0, namedPerDir))}');`);
    made.push([id, names]);
  }
  sql.push('COMMIT;');
  execFileSync('sqlite3', [path.join(dataDir, 'data.db')], { input: sql.join('\n') });
  // The files, by a short Python helper (node's fs calls cost more each).
  const list = path.join(dir, 'files.json');
  writeFileSync(list, JSON.stringify({ storage, made, sidecar: sidecar.toString('base64') }));
  execFileSync('python3', ['-c', `
import base64, json, os, sys, time
spec = json.load(open(sys.argv[1]))
side = base64.b64decode(spec['sidecar'])
old = time.time() - 7200
for rid, names in spec['made']:
    d = os.path.join(spec['storage'], rid)
    os.makedirs(d, exist_ok=True)
    for n in names:
        p = os.path.join(d, n)
        with open(p, 'wb') as f: f.write(b'x')
        with open(p + '.attrs', 'wb') as f: f.write(side)
        os.utime(p, (old, old))
`, list]);
  return { dir, dataDir, storage, last: made.at(-1) };
}

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime, in ticks of 10 ms
}

async function round(binary, files) {
  const data = await makeData(binary, files);
  const s = await serve(binary, data.dataDir);
  try {
    await sleep(300);
    const rest = rssKB(s.pid);
    const probe = async () => (await request(s.url, 'GET', `/api/collections/docs/records/${data.last[0]}`)).ms;
    const [lastId, lastNames] = data.last;
    const lastOrphan = path.join(data.storage, lastId, lastNames.at(-1));
    const cpu0 = cpuSeconds(s.pid);
    const t0 = Date.now();
    // At once: the cron's own first run comes at the next minute.
    await s.ok('POST', '/api/crons/__qsOrphanedFilesSweep__', undefined, s.su);
    let peak = rest;
    const during = [];
    const limit = t0 + 30 * 60 * 1000;
    while (existsSync(lastOrphan) && Date.now() < limit) {
      peak = Math.max(peak, rssKB(s.pid));
      during.push(await probe());
      await sleep(50);
    }
    const wall = (Date.now() - t0) / 1000;
    const cpu = cpuSeconds(s.pid) - cpu0;
    await sleep(1000);
    const idle = [];
    for (let i = 0; i < 100; i++) { idle.push(await probe()); await sleep(50); }
    idle.sort((a, b) => a - b);
    during.sort((a, b) => a - b);
    const left = readdirSync(path.join(data.storage, data.last[0])).filter((n) => !n.endsWith('.attrs')).length;
    return {
      files, wallS: wall, cpuS: cpu, restMB: +(rest / 1024).toFixed(1), peakAboveRestMB: +((peak - rest) / 1024).toFixed(1),
      idleP50ms: +percentile(idle, 0.5).toFixed(2), duringP50ms: +percentile(during, 0.5).toFixed(2),
      idleP99ms: +percentile(idle, 0.99).toFixed(2), duringP99ms: +percentile(during, 0.99).toFixed(2),
      lastDirLeft: left,
    };
  } finally {
    await s.stop();
    rmSync(data.dir, { recursive: true, force: true });
  }
}

for (const files of sizes) {
  console.log(`${files} files in ${files / perDir} record directories, server on cores ${cpus}`);
  await alternate(binaries, rounds, (binary) => round(binary, files));
}
