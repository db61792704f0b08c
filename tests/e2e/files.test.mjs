// Record files over HTTP with the built binary: upload through the record
// API, download with the stored bytes, ranges, a thumbnail, and a
// protected file fetched with a file token; then the same round trip with
// the files kept in a local S3-compatible server.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

import { json, serveWithSuperuser, startPeer, tempDir } from './harness.mjs';
import { crc32 } from './zip.mjs';

const peersDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'peers');

const email = 'admin@example.com';
const password = '1234567890';

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An 8-bit RGB PNG of a colour gradient.
function makePng(width, height) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      raw[row + 1 + x * 3] = Math.floor((x * 255) / width);
      raw[row + 2 + x * 3] = Math.floor((y * 255) / height);
      raw[row + 3 + x * 3] = 128;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function pngSize(buf) {
  assert.ok(buf.subarray(1, 4).equals(Buffer.from('PNG')), 'not a PNG');
  return [buf.readUInt32BE(16), buf.readUInt32BE(20)];
}

test('record files: download, ranges, thumbnails and protected files', async (t) => {
  const { api, token, dataDir } = await serveWithSuperuser(t, { email, password });
  const asSuperuser = { Authorization: token };

  for (const collection of [
    { name: 'docs', type: 'base', listRule: '', viewRule: '', fields: [{ name: 'file', type: 'file', maxSelect: 1 }] },
    {
      name: 'secrets', type: 'base', viewRule: "@request.auth.id != ''",
      fields: [{ name: 'file', type: 'file', maxSelect: 1, protected: true }],
    },
  ]) {
    const created = await api('/api/collections', {
      method: 'POST',
      headers: { ...asSuperuser, 'Content-Type': 'application/json' },
      body: JSON.stringify(collection),
    });
    assert.equal(created.status, 200, await created.text());
  }

  const png = makePng(200, 150);
  const upload = async (collection) => {
    const form = new FormData();
    form.append('file', new Blob([png], { type: 'image/png' }), 'picture.png');
    const res = await api(`/api/collections/${collection}/records`, { method: 'POST', headers: asSuperuser, body: form });
    assert.equal(res.status, 200);
    const record = await json(res);
    assert.match(record.file, /^picture_[a-z0-9]{10}\.png$/);
    return `/api/files/${collection}/${record.id}/${record.file}`;
  };

  const fileUrl = await upload('docs');

  const original = await api(fileUrl);
  assert.equal(original.status, 200);
  assert.equal(original.headers.get('content-type'), 'image/png');
  assert.match(original.headers.get('content-disposition'), /^inline; filename="picture_[a-z0-9]{10}\.png"; filename\*=UTF-8''/);
  assert.equal(original.headers.get('x-frame-options'), null);
  assert.ok(Buffer.from(await original.arrayBuffer()).equals(png));

  const thumb = await api(`${fileUrl}?thumb=100x100`);
  assert.equal(thumb.status, 200);
  assert.equal(thumb.headers.get('content-type'), 'image/png');
  assert.deepEqual(pngSize(Buffer.from(await thumb.arrayBuffer())), [100, 100]);

  const ranged = await api(fileUrl, { headers: { Range: 'bytes=0-9' } });
  assert.equal(ranged.status, 206);
  assert.equal(ranged.headers.get('content-range'), `bytes 0-9/${png.length}`);
  assert.ok(Buffer.from(await ranged.arrayBuffer()).equals(png.subarray(0, 10)));
  // A range unit the server does not know is ignored: the whole file.
  const otherUnit = await api(fileUrl, { headers: { Range: 'items=0-3' } });
  assert.equal(otherUnit.status, 200);
  assert.equal(otherUnit.headers.get('content-range'), null);
  assert.ok(Buffer.from(await otherUnit.arrayBuffer()).equals(png));

  const secretUrl = await upload('secrets');
  assert.equal((await api(secretUrl)).status, 404);

  const issued = await api('/api/files/token', { method: 'POST', headers: asSuperuser });
  assert.equal(issued.status, 200);
  const { token: fileToken } = await json(issued);
  assert.ok(fileToken);
  const allowed = await api(`${secretUrl}?token=${encodeURIComponent(fileToken)}`);
  assert.equal(allowed.status, 200);
  assert.ok(Buffer.from(await allowed.arrayBuffer()).equals(png));
});

// Starts the S3 test peer over `directory` with `buckets`; resolves with
// its endpoint and a stop() once it listens.
async function startS3Peer(directory, buckets) {
  const peer = startPeer('s3_peer.mjs', [directory, ...buckets], { nodeArgs: ['--openssl-legacy-provider'] });
  const { port } = await peer.next((e) => e.event === 'listening', 20000);
  return {
    endpoint: `http://127.0.0.1:${port}`,
    async stop() {
      peer.stop();
      peer.child.kill('SIGTERM');
      await peer.closed;
    },
  };
}

// Every file below `dir`, relative.
function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => !e.isDirectory())
    .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name)));
}

const s3Installed = existsSync(path.join(peersDir, 'node_modules', 's3rver', 'package.json'));

// A server signed in as a superuser beside an S3 peer holding `bucket`,
// with the settings group `group` ("s3" for record files, "backups" for
// backups) pointed at it.
async function serveOnS3(t, bucket, group) {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const bucketsDir = path.join(dir, 's3');
  mkdirSync(bucketsDir);
  const peer = await startS3Peer(bucketsDir, [bucket]);
  t.after(() => peer.stop());

  const server = await serveWithSuperuser(t, { dir, email, password });
  const asSuperuser = { Authorization: server.token };
  const asJson = { ...asSuperuser, 'Content-Type': 'application/json' };
  const s3 = {
    enabled: true, bucket, region: 'us-east-1', endpoint: peer.endpoint,
    accessKey: 'S3RVER', secret: 'S3RVER', forcePathStyle: true,
  };
  const patched = await server.api('/api/settings', {
    method: 'PATCH',
    headers: asJson,
    body: JSON.stringify(group === 'backups' ? { backups: { s3 } } : { s3 }),
  });
  assert.equal(patched.status, 200, await patched.text());
  return { ...server, bucketsDir, peer, asSuperuser, asJson };
}

test('record files kept in S3 storage', { skip: !s3Installed && 'the S3 test peer is not installed: run scripts/install-deps' }, async (t) => {
  const { api, dataDir, bucketsDir, asSuperuser, asJson } = await serveOnS3(t, 'files', 's3');

  const checked = await api('/api/settings/test/s3', { method: 'POST', headers: asJson, body: JSON.stringify({ filesystem: 'storage' }) });
  assert.equal(checked.status, 204, await checked.text());

  const created = await api('/api/collections', {
    method: 'POST',
    headers: asJson,
    body: JSON.stringify({ name: 'docs', type: 'base', listRule: '', viewRule: '', fields: [{ name: 'file', type: 'file', maxSelect: 1 }] }),
  });
  assert.equal(created.status, 200, await created.text());

  const png = makePng(200, 150);
  const form = new FormData();
  form.append('file', new Blob([png], { type: 'image/png' }), 'picture.png');
  const res = await api('/api/collections/docs/records', { method: 'POST', headers: asSuperuser, body: form });
  assert.equal(res.status, 200);
  const record = await json(res);
  const fileUrl = `/api/files/docs/${record.id}/${record.file}`;

  const original = await api(fileUrl);
  assert.equal(original.status, 200);
  assert.equal(original.headers.get('content-type'), 'image/png');
  assert.ok(Buffer.from(await original.arrayBuffer()).equals(png));

  const thumb = await api(`${fileUrl}?thumb=100x100`);
  assert.equal(thumb.status, 200);
  assert.equal(thumb.headers.get('content-type'), 'image/png');
  assert.deepEqual(pngSize(Buffer.from(await thumb.arrayBuffer())), [100, 100]);

  const ranged = await api(fileUrl, { headers: { Range: 'bytes=0-9' } });
  assert.equal(ranged.status, 206);
  assert.equal(ranged.headers.get('content-range'), `bytes 0-9/${png.length}`);
  assert.ok(Buffer.from(await ranged.arrayBuffer()).equals(png.subarray(0, 10)));

  // The original and its thumbnail sit in the bucket, nothing on the disk.
  assert.deepEqual(filesUnder(path.join(dataDir, 'storage')), []);
  const stored = filesUnder(path.join(bucketsDir, 'files')).join('\n');
  assert.ok(stored.includes(record.file), stored);
  assert.ok(stored.includes(`thumbs_${record.file}`), stored);
});

test('backups kept in S3 storage: created, listed and restored', { skip: !s3Installed && 'the S3 test peer is not installed: run scripts/install-deps' }, async (t) => {
  const { api, dataDir, bucketsDir, asSuperuser, asJson } = await serveOnS3(t, 'backups', 'backups');

  const created = await api('/api/collections', {
    method: 'POST',
    headers: asJson,
    body: JSON.stringify({ name: 'docs', type: 'base', listRule: '', viewRule: '', fields: [{ name: 'file', type: 'file', maxSelect: 1 }] }),
  });
  assert.equal(created.status, 200, await created.text());
  const png = makePng(64, 48);
  const addRecord = async () => {
    const form = new FormData();
    form.append('file', new Blob([png], { type: 'image/png' }), 'picture.png');
    const res = await api('/api/collections/docs/records', { method: 'POST', headers: asSuperuser, body: form });
    assert.equal(res.status, 200);
    return json(res);
  };
  const kept = await addRecord();

  const backup = await api('/api/backups', { method: 'POST', headers: asJson, body: JSON.stringify({ name: 'on_s3.zip' }) });
  assert.equal(backup.status, 204, await backup.text());
  const listed = await api('/api/backups', { headers: asSuperuser });
  assert.equal(listed.status, 200);
  const items = await json(listed);
  assert.deepEqual(items.map((i) => i.key), ['on_s3.zip']);
  assert.ok(items[0].size > 0);
  // The archive went to the bucket, not to the data directory.
  assert.deepEqual(filesUnder(path.join(dataDir, 'backups')), []);
  assert.ok(filesUnder(path.join(bucketsDir, 'backups')).some((f) => f.startsWith('on_s3.zip')));

  const dropped = await addRecord();
  const restore = await api('/api/backups/on_s3.zip/restore', { method: 'POST', headers: asSuperuser });
  assert.equal(restore.status, 204, await restore.text());

  // The server restarts into the restored data: the record made after the
  // backup is gone, the one before it is served with its file.
  const until = Date.now() + 60000;
  for (;;) {
    let ids = null;
    try {
      const res = await api('/api/collections/docs/records');
      if (res.ok) ids = (await res.json()).items.map((r) => r.id);
    } catch { /* restarting */ }
    if (ids && !ids.includes(dropped.id)) {
      assert.deepEqual(ids, [kept.id]);
      break;
    }
    assert.ok(Date.now() < until, `the restore did not take effect: ${JSON.stringify(ids)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const file = await api(`/api/files/docs/${kept.id}/${kept.file}`);
  assert.equal(file.status, 200);
  assert.ok(Buffer.from(await file.arrayBuffer()).equals(png));
});
