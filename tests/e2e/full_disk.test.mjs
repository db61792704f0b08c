// The built binary on a small file system of the test's own (a tmpfs,
// mounted when the test runs as root): a full disk is answered as the
// server's fault, a restore that fails on it says so, and the log the
// disk filled can still be emptied.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, rmSync, statfsSync, writeSync } from 'node:fs';
import path from 'node:path';

import { query, serveWithSuperuser, tempDir } from './harness.mjs';

// A tmpfs of `mib` MiB, unmounted after the test; null where mounting is
// not allowed.
function smallDisk(t, mib) {
  const { dir, cleanup } = tempDir();
  const mnt = path.join(dir, 'disk');
  mkdirSync(mnt);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${mib}m`, 'tmpfs', mnt], { stdio: 'ignore' });
  } catch {
    cleanup();
    return null;
  }
  t.after(() => {
    try { execFileSync('umount', ['-l', mnt], { stdio: 'ignore' }); } catch { /* already gone */ }
    cleanup();
  });
  return mnt;
}

// Writes `file` until the disk has no room left; returns a function that
// removes it again.
function fillDisk(file) {
  const fd = openSync(file, 'w');
  for (const size of [1 << 20, 64 << 10, 4 << 10, 512]) {
    const chunk = Buffer.alloc(size, 1);
    try {
      for (;;) writeSync(fd, chunk);
    } catch (err) {
      if (err.code !== 'ENOSPC') throw err;
    }
  }
  closeSync(fd);
  return () => rmSync(file, { force: true });
}

const freeBytes = (dir) => { const s = statfsSync(dir); return s.bavail * s.bsize; };

async function createNotes(api, token) {
  const res = await api('/api/collections', {
    method: 'POST',
    headers: { Authorization: token, 'Content-Type': 'application/json' },
    body: JSON.stringify({
      name: 'notes', type: 'base', listRule: '', viewRule: '', createRule: '',
      fields: [{ name: 'title', type: 'text', max: 2000000 }, { name: 'file', type: 'file', maxSelect: 1, maxSize: 5 << 20 }],
    }),
  });
  assert.equal(res.status, 200, await res.text());
}

function addNote(api, title, fileBytes = 0) {
  const form = new FormData();
  form.append('title', title);
  if (fileBytes > 0) form.append('file', new Blob([Buffer.alloc(fileBytes, 7)]), 'f.bin');
  return api('/api/collections/notes/records', { method: 'POST', body: form });
}

test('a full disk is answered 507 and a restore that fails on it is reported', { timeout: 120000 }, async (t) => {
  const disk = smallDisk(t, 48);
  if (!disk) return t.skip('mounting a tmpfs is not allowed here');
  const { srv, api, token } = await serveWithSuperuser(t, { dir: disk });
  let stderr = '';
  srv.child.stderr.on('data', (d) => { stderr += d; });
  await createNotes(api, token);
  const made = await api('/api/backups', {
    method: 'POST', headers: { Authorization: token, 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'point.zip' }),
  });
  assert.equal(made.status, 204, await made.text());

  const unfill = fillDisk(path.join(disk, 'filler'));
  // A record with a file and one with a long text: neither has room.
  for (const [title, bytes] of [['with a file', 1 << 20], ['x'.repeat(1500000), 0]]) {
    const res = await addNote(api, title, bytes);
    const body = await res.text();
    assert.equal(res.status, 507, body);
    assert.match(body, /disk is full/);
  }

  // A backup has no room either: the server's fault, as for every write.
  const noRoom = await api('/api/backups', {
    method: 'POST', headers: { Authorization: token, 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'full.zip' }),
  });
  const noRoomBody = await noRoom.text();
  assert.equal(noRoom.status, 507, noRoomBody);
  assert.match(noRoomBody, /disk is full/);

  // Refused before anything is touched, as the server's own lack of room.
  const restored = await api('/api/backups/point.zip/restore', { method: 'POST', headers: { Authorization: token } });
  assert.equal(restored.status, 507, await restored.text());
  let failure = null;
  for (const until = Date.now() + 30000; !failure && Date.now() < until;) {
    await new Promise((r) => setTimeout(r, 200));
    const health = await (await api('/api/health', { headers: { Authorization: token } })).json();
    failure = health.data.lastRestoreFailure ?? null;
  }
  assert.ok(failure, 'the health answer never told of the failed restore');
  assert.equal(failure.name, 'point.zip');
  assert.match(failure.error, /no space left on device|disk is full|bytes are free/i);
  assert.match(stderr, /\[RestoreBackup\] The restore of "point\.zip" failed/);

  unfill();
  assert.equal((await addNote(api, 'after')).status, 200);
});

test('the log that filled the disk is emptied and gives its room back', { timeout: 120000 }, async (t) => {
  const disk = smallDisk(t, 40);
  if (!disk) return t.skip('mounting a tmpfs is not allowed here');
  const { srv, api, token, dataDir } = await serveWithSuperuser(t, { dir: disk });
  let stderr = '';
  srv.child.stderr.on('data', (d) => { stderr += d; });
  const asSuperuser = { Authorization: token, 'Content-Type': 'application/json' };
  await createNotes(api, token);
  // The log store fills the disk, as a flood of requests would.
  const aux = path.join(dataDir, 'auxiliary.db');
  // Statements of 1000 entries each, until the disk refuses one.
  const insert = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
    + "INSERT INTO _logs (id, level, message, data, created) SELECT lower(hex(randomblob(8))), 0, 'GET /flood', "
    + "json_object('filler', hex(randomblob(1000))), strftime('%Y-%m-%d %H:%M:%fZ') FROM n;\n";
  try {
    execFileSync('sqlite3', [aux], { input: insert.repeat(60), stdio: ['pipe', 'ignore', 'ignore'] });
  } catch { /* the disk is full */ }
  const [{ n: logged }] = await query(aux, 'SELECT count(*) AS n FROM _logs');
  assert.ok(logged >= 5000, `only ${logged} entries went in`);
  fillDisk(path.join(disk, 'filler'));
  assert.equal((await addNote(api, 'x'.repeat(1500000))).status, 507);

  const emptied = await api('/api/settings', { method: 'PATCH', headers: asSuperuser, body: JSON.stringify({ logs: { maxDays: 0 } }) });
  assert.equal(emptied.status, 200, `${await emptied.text()}\n${stderr}`);
  assert.deepEqual(await query(aux, 'SELECT count(*) AS n FROM _logs'), [{ n: 0 }]);
  assert.ok(freeBytes(disk) > 16 << 20, `only ${freeBytes(disk)} bytes are free after the purge`);
  assert.equal((await addNote(api, 'after')).status, 200);
});

test('on a disk something else filled, the settings save that cleans the logs up keeps the room of the reserve', { timeout: 120000 }, async (t) => {
  const disk = smallDisk(t, 40);
  if (!disk) return t.skip('mounting a tmpfs is not allowed here');
  const { api, token, dataDir } = await serveWithSuperuser(t, { dir: disk });
  assert.ok(existsSync(path.join(dataDir, '.qs_logs_reserve')), 'the start made no log reserve');
  fillDisk(path.join(disk, 'filler'));
  const saved = await api('/api/settings', {
    method: 'PATCH', headers: { Authorization: token, 'Content-Type': 'application/json' }, body: JSON.stringify({ logs: { maxDays: 3 } }),
  });
  assert.equal(saved.status, 200, await saved.text());
  // Made again only once there is room for it and as much again.
  assert.ok(!existsSync(path.join(dataDir, '.qs_logs_reserve')), 'the reserve took its room back at once');
});
