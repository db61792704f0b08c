// Record files over HTTP with the built binary: upload through the record
// API, download with the stored bytes, ranges, a thumbnail, and a
// protected file fetched with a file token.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import zlib from 'node:zlib';

import { run, serve, tempDir } from './harness.mjs';

const email = 'admin@example.com';
const password = '1234567890';

// CRC-32 as PNG chunks carry it.
function crc32(buf) {
  let crc = 0xffffffff;
  for (const byte of buf) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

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

async function json(res) {
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`not JSON (${res.status}): ${text}`);
  }
}

test('record files: download, ranges, thumbnails and protected files', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const dataDir = path.join(dir, 'qs_data');

  const upsert = await run([`--dir=${dataDir}`, 'superuser', 'upsert', email, password]);
  assert.equal(upsert.code, 0, upsert.stderr);

  const srv = await serve({ dataDir });
  t.after(() => srv.cleanup());
  const api = (p, init = {}) => fetch(`${srv.url}${p}`, init);

  const auth = await api('/api/collections/_superusers/auth-with-password', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ identity: email, password }),
  });
  assert.equal(auth.status, 200);
  const { token } = await json(auth);
  assert.ok(token);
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
