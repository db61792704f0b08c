// Load script (not a test): the server's resident memory while 8 clients
// upload 50 MB files at once, and 30 s after. Run against a release build:
//   TAVIX_BIN=build/release/cmd/tavix-backend/tavix-backend node bench/upload_memory.mjs

import { readFileSync } from 'node:fs';
import path from 'node:path';

import { run, serve, tempDir } from '../tests/e2e/harness.mjs';

const uploads = Number(process.env.UPLOADS ?? 8);
const sizeMB = Number(process.env.SIZE_MB ?? 50);

const rssMB = (pid) => {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Math.round(Number(line.split(/\s+/)[1]) / 1024);
};

const tmp = tempDir();
const dataDir = path.join(tmp.dir, 'qs_data');
const email = 'bench@example.com';
const password = 'bench-password-123';
await run([`--dir=${dataDir}`, 'superuser', 'upsert', email, password]);
const srv = await serve({ dataDir });
try {
  const api = (p, init = {}) => fetch(`${srv.url}${p}`, init);
  const auth = await (await api('/api/collections/_superusers/auth-with-password', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ identity: email, password }),
  })).json();
  const headers = { Authorization: auth.token };
  const created = await api('/api/collections', {
    method: 'POST',
    headers: { ...headers, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'blobs', type: 'base', fields: [{ name: 'file', type: 'file', maxSelect: 1, maxSize: (sizeMB + 10) << 20 }] }),
  });
  if (created.status !== 200) throw new Error(await created.text());

  const idle = rssMB(srv.child.pid);
  let peak = idle;
  const sampler = setInterval(() => { peak = Math.max(peak, rssMB(srv.child.pid)); }, 20);
  const content = Buffer.alloc(sizeMB << 20, 0x61);
  const results = await Promise.all(Array.from({ length: uploads }, async (_, i) => {
    const form = new FormData();
    form.append('file', new Blob([content], { type: 'application/octet-stream' }), `big${i}.bin`);
    const res = await api('/api/collections/blobs/records', { method: 'POST', headers, body: form });
    await res.text();
    return res.status;
  }));
  clearInterval(sampler);
  const after = rssMB(srv.child.pid);
  await new Promise((r) => setTimeout(r, 30000));
  console.log(JSON.stringify({ uploads, sizeMB, statuses: results, idleMB: idle, peakMB: peak, rightAfterMB: after, after30sMB: rssMB(srv.child.pid) }));
} finally {
  await srv.stop();
  srv.cleanup();
}
