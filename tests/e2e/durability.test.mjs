// The built binary over a failing and over a slow disk (its own test file
// layer, set up from the environment): a failed sync of the data
// database's log is the server's failure, answered 500, with the uploads
// of the write it covered kept, and no later write is answered until the
// server starts again; writes waiting for a slow sync take no worker
// another client's request needs.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { serve, serveWithSuperuser, tempDir, timedHealth } from './harness.mjs';

const storageFault = 'The server failed to read or write its storage.';

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => !e.isDirectory())
    .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name)));
}

async function waitGone(file, timeoutMs = 30000) {
  const until = Date.now() + timeoutMs;
  while (existsSync(file)) {
    if (Date.now() > until) throw new Error(`${file} was not taken`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

function jsonCall(api, token) {
  return async (method, p, body) => {
    const res = await api(p, {
      method,
      headers: { ...(token ? { Authorization: token } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    return { status: res.status, json: text ? JSON.parse(text) : null };
  };
}

function addNote(api, title, file) {
  const form = new FormData();
  form.append('title', title);
  if (file) form.append('file', new Blob([Buffer.from(file)]), 'f.txt');
  return api('/api/collections/notes/records', { method: 'POST', body: form });
}

test('a failed sync of the log is the server\'s failure, keeps the uploads it covered and stops the writes', { timeout: 180000 }, async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const trigger = path.join(tmp.dir, 'fail-next-log-sync');
  const env = { QS_TEST_FAIL_LOG_SYNC_WHEN: trigger };
  const { srv, token, dataDir } = await serveWithSuperuser(t, { dir: tmp.dir, env });
  let server = srv;
  t.after(() => server.cleanup());
  let stderr = '';
  const call = () => jsonCall((p, init) => fetch(`${server.url}${p}`, init), token);
  const watch = () => server.child.stderr.on('data', (d) => { stderr += d; });
  watch();
  const su = call();
  assert.equal((await su('POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: '', viewRule: '', createRule: '', updateRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'file', type: 'file', maxSelect: 1 }],
  })).status, 200);
  const settings = await su('PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 10, timeout: 10 } });
  assert.equal(settings.status, 200, JSON.stringify(settings.json));
  const guest = (p, init) => fetch(`${server.url}${p}`, init);
  const first = await addNote(guest, 'before', 'kept');
  assert.equal(first.status, 200, await first.text());

  // The upload whose commit the failed sync covered.
  writeFileSync(trigger, '');
  await waitGone(trigger);
  const covered = await addNote(guest, 'covered', 'the covered upload');
  const coveredBody = await covered.json();
  assert.equal(covered.status, 500, JSON.stringify(coveredBody));
  assert.equal(coveredBody.message, storageFault);

  // Reads go on: the row is there and its file with it.
  const list = await su('GET', '/api/collections/notes/records?perPage=100');
  assert.equal(list.status, 200);
  const row = list.json.items.find((r) => r.title === 'covered');
  assert.ok(row, JSON.stringify(list.json.items));
  const files = filesUnder(path.join(dataDir, 'storage'));
  assert.ok(files.some((f) => f.includes(row.id) && f.endsWith(row.file)), files.join('\n'));
  // The server says it is not healthy, so that whoever watches it starts
  // it again.
  const health = await fetch(`${server.url}/api/health`);
  const healthBody = await health.json();
  assert.equal(health.status, 500, JSON.stringify(healthBody));
  assert.equal(healthBody.message, storageFault);

  // No later write is answered as stored.
  const later = await addNote(guest, 'later');
  assert.equal(later.status, 500, await later.text());
  const update = await su('PATCH', `/api/collections/notes/records/${row.id}`, { title: 'changed' });
  assert.equal(update.status, 500, JSON.stringify(update.json));
  const batch = await su('POST', '/api/batch', {
    requests: [{ method: 'POST', url: '/api/collections/notes/records', body: { title: 'b1' } }],
  });
  assert.equal(batch.status, 500, JSON.stringify(batch.json));
  assert.match(stderr, /a sync of its write-ahead log failed/);

  // Started again, SQLite recovers from what the disk holds and writes
  // are answered again.
  await server.stop();
  server = await serve({ dataDir });
  const titles = (await jsonCall((p, init) => fetch(`${server.url}${p}`, init), token)('GET',
    '/api/collections/notes/records?perPage=100')).json.items.map((r) => r.title);
  assert.ok(titles.includes('before'), titles.join(','));
  const written = await addNote((p, init) => fetch(`${server.url}${p}`, init), 'after the restart');
  assert.equal(written.status, 200, await written.text());
});

test('a batch whose commit a failed sync covers is the server\'s failure, its rows committed', { timeout: 180000 }, async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const trigger = path.join(tmp.dir, 'fail-next-log-sync');
  const { srv, token } = await serveWithSuperuser(t, { dir: tmp.dir, env: { QS_TEST_FAIL_LOG_SYNC_WHEN: trigger } });
  let stderr = '';
  srv.child.stderr.on('data', (d) => { stderr += d; });
  const su = jsonCall((p, init) => fetch(`${srv.url}${p}`, init), token);
  assert.equal((await su('POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: '', viewRule: '', createRule: '', fields: [{ name: 'title', type: 'text' }],
  })).status, 200);
  assert.equal((await su('PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 10, timeout: 10 } })).status, 200);
  assert.equal((await su('POST', '/api/collections/notes/records', { title: 'before' })).status, 200);
  writeFileSync(trigger, '');
  await waitGone(trigger);
  const coveredBatch = await su('POST', '/api/batch', {
    requests: ['b1', 'b2'].map((title) => ({ method: 'POST', url: '/api/collections/notes/records', body: { title } })),
  });
  assert.equal(coveredBatch.status, 500, `${JSON.stringify(coveredBatch.json)}\n${stderr}`);
  assert.equal(coveredBatch.json.message, storageFault);
  // Its rows are committed: a client that retries would make them twice
  // if the answer said the batch failed on its input.
  const titles = (await su('GET', '/api/collections/notes/records?perPage=100')).json.items.map((r) => r.title);
  assert.deepEqual(titles.filter((x) => x !== 'before').sort(), ['b1', 'b2']);
});

// One create on its own connection from `localAddress`; resolves with its
// status and when it was answered.
function createFrom(port, localAddress, title) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ title });
    const req = http.request({
      host: '127.0.0.1', port, path: '/api/collections/notes/records', method: 'POST', localAddress, agent: false,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) }, timeout: 120000,
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, at: Date.now() }));
    });
    req.on('timeout', () => req.destroy(new Error('no answer')));
    req.on('error', reject);
    req.end(body);
  });
}

test('writes waiting for a slow sync hold no worker another client needs', { timeout: 180000 }, async (t) => {
  const syncMs = 2000;
  const { srv, token } = await serveWithSuperuser(t, { env: { QS_TEST_SLOW_LOG_SYNC_MS: String(syncMs) } });
  const su = jsonCall((p, init) => fetch(`${srv.url}${p}`, init), token);
  assert.equal((await su('POST', '/api/collections', {
    name: 'notes', type: 'base', createRule: '', fields: [{ name: 'title', type: 'text' }],
  })).status, 200);

  // More writers than the server has workers (four a core, at least
  // eight), from several addresses.
  const workers = Math.max(8, 4 * os.availableParallelism());
  const writers = workers + 32;
  const writes = Array.from({ length: writers }, (_, i) => createFrom(srv.port, `127.0.0.${3 + (i % 8)}`, `w${i}`));
  await new Promise((r) => setTimeout(r, syncMs / 4));
  const healthMs = await timedHealth(srv.port);
  const healthAt = Date.now();
  const answers = await Promise.all(writes);
  assert.deepEqual(answers.filter((a) => a.status !== 200), []);
  assert.ok(answers.some((a) => a.at > healthAt), 'the health check came after every write was answered');
  assert.ok(healthMs < syncMs / 2, `health took ${healthMs} ms while the writes waited for a ${syncMs} ms sync`);
});
