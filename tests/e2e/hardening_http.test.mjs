// The HTTP server of the built binary under hostile and unlucky clients:
// request bodies that never end their framing, slow senders, idle
// connections to the plain redirect listener, and HTTP/2 streams opened and
// reset at once.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';

import { freePort, serve, serveWithSuperuser, start, tempDir } from './harness.mjs';

// Raw bytes on one connection: resolves with what was read until the
// server closed (`closed` true) or `timeoutMs` passed.
function rawExchange(port, chunks, { timeoutMs = 10000 } = {}) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    const done = (closed) => { clearTimeout(timer); sock.destroy(); resolve({ got, closed }); };
    const timer = setTimeout(() => done(false), timeoutMs);
    sock.on('data', (d) => { got += d.toString('latin1'); });
    sock.on('end', () => done(true));
    sock.on('error', () => done(true));
    for (const c of chunks) sock.write(c);
  });
}

const statusOf = (text) => Number(text.slice(9, 12));

test('endless chunk lines and trailers are refused with 400 and the connection closed', async (t) => {
  const s = await serve();
  t.after(() => s.cleanup());
  const head = 'POST /api/collections/_superusers/auth-with-password HTTP/1.1\r\nHost: x\r\n' +
    'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n';
  const many = 'a'.repeat(200000);
  const cases = {
    'chunk size': 'f'.repeat(200000),
    'chunk extension': `1;x=${many}`,
    trailer: `2\r\n{}\r\n0\r\nX-Sum: ${many}${many}${many}${many}${many}${many}`,
  };
  for (const [name, body] of Object.entries(cases)) {
    const { got, closed } = await rawExchange(s.port, [head, body]);
    assert.equal(statusOf(got), 400, `${name}: ${got.slice(0, 200)}`);
    assert.ok(closed, name);
  }
  const health = await fetch(`${s.url}/api/health`);
  assert.equal(health.status, 200);
});

test('a last chunk cut off after an unread body leaves the server serving', async (t) => {
  const s = await serve();
  t.after(() => s.cleanup());
  const big = 'b'.repeat(100000);
  // The body is read whole before any handler runs: this one never ends,
  // and the floor on its rate answers it once a window passes without
  // enough of it (the second one: the first got the big chunk).
  const { got } = await rawExchange(s.port, [
    'T / HTTP/1.1\r\nHost:\r\nTransfer-Encoding:chunked\r\n\r\n',
    `${big.length.toString(16)}\r\n${big}\r\n0\r\n`,
  ], { timeoutMs: 30000 });
  assert.ok(got.startsWith('HTTP/1.1 '), got.slice(0, 100));
  const health = await fetch(`${s.url}/api/health`);
  assert.equal(health.status, 200);
});

test('slow senders of small bodies do not hold the handlers', async (t) => {
  const s = await serve();
  t.after(() => s.cleanup());
  // More slow uploads than the server has handler threads.
  const slow = [];
  for (let i = 0; i < 200; i++) {
    const sock = net.connect(s.port, '127.0.0.1');
    sock.on('error', () => {});
    sock.write('POST /api/collections/_superusers/auth-with-password HTTP/1.1\r\nHost: x\r\n' +
      'Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{');
    slow.push(sock);
  }
  t.after(() => { for (const sock of slow) sock.destroy(); });
  await new Promise((r) => setTimeout(r, 300));
  const res = await fetch(`${s.url}/api/health`, { signal: AbortSignal.timeout(10000) });
  assert.equal(res.status, 200);
});

test('clients that do not read a large file leave the handlers free and get it whole when they read', async (t) => {
  const { srv, api, token } = await serveWithSuperuser(t);
  const auth = { Authorization: token };
  const created = await api('/api/collections', {
    method: 'POST',
    headers: { ...auth, 'Content-Type': 'application/json' },
    body: JSON.stringify({
      name: 'downloads', type: 'base', viewRule: '',
      fields: [{ name: 'file', type: 'file', maxSelect: 1, maxSize: 8 << 20 }],
    }),
  });
  assert.equal(created.status, 200, await created.text());
  const bytes = Buffer.alloc(3 << 20);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 11)) & 0xff;
  const form = new FormData();
  form.append('file', new Blob([bytes], { type: 'application/octet-stream' }), 'big.bin');
  const uploaded = await api('/api/collections/downloads/records', { method: 'POST', headers: auth, body: form });
  const uploadedText = await uploaded.text();
  assert.equal(uploaded.status, 200, uploadedText);
  const record = JSON.parse(uploadedText);
  const target = `/api/files/downloads/${record.id}/${record.file}`;

  // More downloads than the server has handler threads, none of them read.
  const stalled = [];
  for (let i = 0; i < 200; i++) {
    const sock = net.connect(srv.port, '127.0.0.1');
    sock.on('error', () => {});
    sock.pause();
    sock.write(`GET ${target} HTTP/1.1\r\nHost: x\r\n\r\n`);
    stalled.push(sock);
  }
  t.after(() => { for (const sock of stalled) sock.destroy(); });
  await new Promise((r) => setTimeout(r, 500));
  const health = await fetch(`${srv.url}/api/health`, { signal: AbortSignal.timeout(10000) });
  assert.equal(health.status, 200);

  // One of them reads at last: the whole file, as stored.
  const reader = stalled[0];
  const got = await new Promise((resolve) => {
    const parts = [];
    let size = 0;
    reader.on('data', (d) => {
      parts.push(d);
      size += d.length;
      const all = Buffer.concat(parts);
      const end = all.indexOf('\r\n\r\n');
      if (end >= 0 && size >= end + 4 + bytes.length) resolve(all);
    });
    reader.on('close', () => resolve(Buffer.concat(parts)));
    reader.resume();
  });
  const headEnd = got.indexOf('\r\n\r\n');
  const head = got.subarray(0, headEnd + 2).toString('latin1');
  assert.equal(statusOf(head), 200, head);
  assert.match(head, new RegExp(`\r\ncontent-length: ${bytes.length}\r\n`, 'i'));
  assert.ok(got.subarray(headEnd + 4).equals(bytes), 'the downloaded bytes are the stored file');
});

test('idle connections to the redirect listener are capped and closed by its timeouts', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const httpPort = await freePort();
  const httpsPort = await freePort();
  const unused = await freePort();
  const server = start(['serve', `--dir=${path.join(tmp.dir, 'qs_data')}`, `--http=127.0.0.1:${httpPort}`,
    `--https=127.0.0.1:${httpsPort}`, 'redirect.tavix.test'], {
    env: { QS_ACME_DIRECTORY: `https://127.0.0.1:${unused}/dir` },
  });
  t.after(() => server.child.kill('SIGKILL'));
  for (let i = 0; ; i++) {
    const res = await rawExchange(httpPort, ['GET / HTTP/1.1\r\nHost: redirect.tavix.test\r\n\r\n'],
      { timeoutMs: 500 }).catch(() => ({ got: '' }));
    if (res.got.startsWith('HTTP/1.1 ')) break;
    if (i > 200) throw new Error('the redirect listener does not answer');
    await new Promise((r) => setTimeout(r, 50));
  }
  // Idle connections: the ones past the cap (of the listener, 503, or of
  // one address, 429) are refused at once, the rest closed by the header
  // timeout.
  const idle = await Promise.all(Array.from({ length: 400 }, () => rawExchange(httpPort, [], { timeoutMs: 20000 })));
  assert.ok(idle.every((r) => r.closed), 'every idle connection was closed');
  const refused = idle.filter((r) => [429, 503].includes(statusOf(r.got))).length;
  assert.ok(refused > 0 && refused < 400, `refused ${refused}`);
  // The main listener still takes connections.
  const main = await new Promise((resolve) => {
    const sock = net.connect(httpsPort, '127.0.0.1', () => { sock.destroy(); resolve(true); });
    sock.on('error', () => resolve(false));
  });
  assert.ok(main);
});

// GET /api/health from another loopback address than the other clients.
function healthFrom(port, localAddress) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/api/health', localAddress, agent: false,
      timeout: 10000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('timeout', () => req.destroy(new Error('no answer')));
    req.on('error', reject);
    req.end();
  });
}

test('a flood of reset HTTP/2 streams closes the connection, shuts its client out and spares others', async (t) => {
  const s = await serve();
  t.after(() => s.cleanup());
  const client = http2.connect(s.url);
  client.on('error', () => {});
  const closed = new Promise((resolve) => client.on('close', resolve));
  for (let i = 0; i < 2000 && !client.destroyed; i++) {
    const req = client.request({ ':method': 'POST', ':path': '/api/collections/_superusers/auth-with-password',
      'content-type': 'application/json' });
    req.on('error', () => {});
    req.close(http2.constants.NGHTTP2_CANCEL);
  }
  await closed;
  // The same address is refused for a while; another one is served.
  const again = await rawExchange(s.port, ['GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n'], { timeoutMs: 5000 });
  assert.ok(again.closed);
  assert.equal(again.got, '');
  assert.equal(await healthFrom(s.port, '127.0.0.2'), 200);
});

test('an HTTP/2 header block left incomplete is closed at the header timeout', async (t) => {
  // Covered with a forced timeout in the server's unit tests; here only
  // that an incomplete block does not stop the server from serving others.
  const s = await serve();
  t.after(() => s.cleanup());
  const preface = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
  const settings = Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0]);
  // HEADERS on stream 1 without END_HEADERS, one byte of block.
  const headers = Buffer.from([0, 0, 1, 1, 0x1, 0, 0, 0, 1, 0x82]);
  const sock = net.connect(s.port, '127.0.0.1');
  sock.on('error', () => {});
  sock.write(Buffer.concat([preface, settings, headers]));
  t.after(() => sock.destroy());
  const health = await fetch(`${s.url}/api/health`, { signal: AbortSignal.timeout(10000) });
  assert.equal(health.status, 200);
});
