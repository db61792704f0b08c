// Administration over HTTP with the built binary: backups (create, list,
// download with a superuser's file token, delete, name checks), the logs
// and crons routes, and the SQL console.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { json, serve, serveWithSuperuser } from './harness.mjs';
import { readZip } from './zip.mjs';

const email = 'admin@example.com';
const password = '1234567890';

test('backups: create, list, download with a file token, delete', async (t) => {
  const { srv, api, token, dataDir } = await serveWithSuperuser(t, { email, password });
  const asSuperuser = { Authorization: token, 'Content-Type': 'application/json' };

  assert.deepEqual(await json(await api('/api/backups', { headers: asSuperuser })), []);
  assert.equal((await api('/api/backups')).status, 401);

  const created = await api('/api/backups', { method: 'POST', headers: asSuperuser, body: '{"name":"e2e.zip"}' });
  assert.equal(created.status, 204);
  const refused = await api('/api/backups', { method: 'POST', headers: asSuperuser, body: '{"name":"Bad Name.zip"}' });
  assert.equal(refused.status, 400);
  assert.equal((await json(refused)).data.name.code, 'validation_match_invalid');

  const listed = await json(await api('/api/backups', { headers: asSuperuser }));
  assert.equal(listed.length, 1);
  assert.deepEqual(Object.keys(listed[0]), ['modified', 'key', 'size']);
  assert.equal(listed[0].key, 'e2e.zip');
  assert.ok(listed[0].size > 0);

  assert.equal((await api('/api/backups/e2e.zip')).status, 403);
  assert.equal((await api(`/api/backups/e2e.zip?token=${encodeURIComponent(token)}`)).status, 403);
  const issued = await api('/api/files/token', { method: 'POST', headers: asSuperuser });
  assert.equal(issued.status, 200);
  const { token: fileToken } = await json(issued);
  const download = await api(`/api/backups/e2e.zip?token=${encodeURIComponent(fileToken)}`);
  assert.equal(download.status, 200);
  const archive = Buffer.from(await download.arrayBuffer());
  assert.equal(archive.length, listed[0].size);
  assert.ok(readZip(archive).some((e) => e.name === 'data.db'));

  // Names that could leave the backups directory are refused.
  const traversal = await api('/api/backups/..%2Fdata.db', { method: 'DELETE', headers: asSuperuser });
  assert.notEqual(traversal.status, 204);
  assert.equal((await api('/api/backups/e2e.zip', { method: 'DELETE', headers: asSuperuser })).status, 204);
  assert.deepEqual(await json(await api('/api/backups', { headers: asSuperuser })), []);

  // The file token of the download is masked in the request log. The log
  // is written in batches: a stop flushes it, and a second server on the
  // same data directory lists it.
  const stopped = await srv.stop();
  assert.equal(stopped.code, 0, stopped.stderr);
  const again = await serve({ dataDir });
  t.after(() => again.cleanup());
  const logs = await json(await fetch(`${again.url}/api/logs?perPage=200`, { headers: asSuperuser }));
  assert.ok(logs.items.some((entry) => entry.data?.url?.startsWith('/api/backups/e2e.zip?')),
    `the download is not in the request log: ${JSON.stringify(logs.items.map((entry) => entry.data?.url))}`);
  for (const entry of logs.items) {
    assert.ok(!JSON.stringify(entry).includes(fileToken), 'file token logged in clear');
  }
});

test('crons and the SQL console', async (t) => {
  const { api, token } = await serveWithSuperuser(t, { email, password });
  const asSuperuser = { Authorization: token, 'Content-Type': 'application/json' };

  const crons = await json(await api('/api/crons', { headers: asSuperuser }));
  assert.ok(Array.isArray(crons));
  for (const job of crons) assert.deepEqual(Object.keys(job), ['id', 'expression']);
  const missing = await api('/api/crons/nope', { method: 'POST', headers: asSuperuser });
  assert.equal(missing.status, 404);

  const sql = (query, headers = asSuperuser) =>
    api('/api/sql', { method: 'POST', headers, body: JSON.stringify({ query }) });

  const read = await json(await sql('select 1 as one'));
  assert.deepEqual(read.columns, [{ name: 'one', type: '', nullable: false }]);
  assert.deepEqual(read.rows, [['1']]);

  // A write is refused to anyone but a superuser, and changes nothing.
  const guest = await sql('create table intruder (a)', { 'Content-Type': 'application/json' });
  assert.equal(guest.status, 401);
  const created = await json(await sql('create table visitor (a)'));
  assert.equal(created.affectedRows, 0);
  assert.deepEqual(created.columns, []);
  const tables = await json(await sql("select name from sqlite_master where name in ('intruder', 'visitor')"));
  assert.deepEqual(tables.rows, [['visitor']]);

  const empty = await sql('   ');
  assert.equal(empty.status, 400);
  assert.match((await json(empty)).message, /empty query\.$/);
});

test('backups: a restore answers first, then the process restarts into the archive', async (t) => {
  const { api, token } = await serveWithSuperuser(t, { email, password });
  const asSuperuser = { Authorization: token, 'Content-Type': 'application/json' };
  const sql = (query) => api('/api/sql', { method: 'POST', headers: asSuperuser, body: JSON.stringify({ query }) });

  assert.equal((await json(await sql('create table before_backup (a)'))).affectedRows, 0);
  const created = await api('/api/backups', { method: 'POST', headers: asSuperuser, body: '{"name":"point.zip"}' });
  assert.equal(created.status, 204);
  await sql('create table after_backup (a)');

  const missing = await api('/api/backups/nope.zip/restore', { method: 'POST', headers: asSuperuser });
  assert.equal(missing.status, 400);
  const restore = await api('/api/backups/point.zip/restore', { method: 'POST', headers: asSuperuser });
  assert.equal(restore.status, 204);

  const lookup = "select name from sqlite_master where name in ('before_backup', 'after_backup') order by name";
  const until = Date.now() + 60000;
  for (;;) {
    let rows = null;
    try {
      const res = await sql(lookup);
      if (res.ok) rows = (await res.json()).rows;
    } catch { /* restarting */ }
    if (rows && rows.length === 1) {
      assert.deepEqual(rows, [['before_backup']]);
      break;
    }
    assert.ok(Date.now() < until, `the restore did not take effect: ${JSON.stringify(rows)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  // The archive it came from is still there.
  const listed = await json(await api('/api/backups', { headers: asSuperuser }));
  assert.deepEqual(listed.map((i) => i.key), ['point.zip']);
});
