// Behind a trusted proxy every client arrives over the proxy's own
// connections: what one client network may hold (connections, bodies on
// their way, realtime streams) is counted for the client the proxy names,
// so one client behind it past its share is refused and the others are
// served. Here the test itself is the proxy: it connects from 127.0.0.1,
// which the settings name, and says who each request is from in
// X-Forwarded-For.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';

import { serveWithSuperuser } from './harness.mjs';

// One network's share of connections, bodies and realtime streams when
// the server derives it (as here, from a generous open-file limit).
const CONNECTIONS_SHARE = 256;
const BODIES_SHARE = 64;
const STREAMS_SHARE = 64;

// An open socket and the head of the first answer it got to `request`.
function exchange(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: '127.0.0.1' });
    let text = '';
    socket.setEncoding('latin1');
    socket.on('connect', () => socket.write(request));
    socket.on('data', (d) => {
      text += d;
      const status = /^HTTP\/1\.1 (\d{3})/.exec(text);
      if (status) resolve({ socket, status: Number(status[1]) });
    });
    socket.on('error', reject);
    socket.on('close', () => resolve({ socket, status: 0 }));
    socket.setTimeout(20000, () => socket.destroy(new Error('no answer')));
  });
}

const get = (p, client, extra = '') =>
  `GET ${p} HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: ${client}\r\n${extra}\r\n`;

test('clients behind a trusted proxy each get their own share', async (t) => {
  const { srv, api, token } = await serveWithSuperuser(t);
  const set = await api('/api/settings', {
    method: 'PATCH',
    headers: { Authorization: token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ trustedProxy: { headers: ['X-Forwarded-For'], proxyIPs: ['127.0.0.1'] } }),
  });
  assert.equal(set.status, 200, await set.text());
  const sockets = [];
  t.after(() => { for (const s of sockets) s.destroy(); });

  // More connections than one network's share, each for another client,
  // all served and kept open.
  const opened = await Promise.all(Array.from({ length: CONNECTIONS_SHARE + 44 }, (_, i) =>
    exchange(srv.port, get('/api/health', `10.0.${i >> 8}.${i & 255}`))));
  for (const o of opened) sockets.push(o.socket);
  assert.deepEqual(opened.filter((o) => o.status !== 200).map((o) => o.status), []);

  // One client's bodies on their way fill its share: its next body is
  // refused, another client's is read.
  const head = (client) => 'POST /api/collections/nope/records HTTP/1.1\r\nHost: x\r\n' +
    `X-Forwarded-For: ${client}\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n`;
  // A holder keeps sending, above the server's floor on a body's rate, so
  // that its body stays on its way however long the machine takes. One
  // refused because a probe below held the last place for a moment is
  // opened again.
  const holding = new Set();
  const hold = () => new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: srv.port, localAddress: '127.0.0.1' });
    sockets.push(socket);
    socket.on('error', () => {});
    socket.on('connect', () => {
      socket.write(head('192.0.2.1') + 'x'.repeat(5000));
      holding.add(socket);
      resolve();
    });
    socket.on('data', () => {
      if (!holding.delete(socket)) return;
      socket.destroy();
      hold();
    });
  });
  for (let i = 0; i < BODIES_SHARE; i++) await hold();
  const feeder = setInterval(() => { for (const s of holding) s.write('x'.repeat(5000)); }, 2000);
  t.after(() => clearInterval(feeder));
  // The held bodies reach the server on their own connections: until all
  // of them are in, a body of the client may still find a place.
  let refusedBody;
  for (let tries = 0; tries < 400; tries++) {
    refusedBody = await exchange(srv.port, head('192.0.2.1') + 'x'.repeat(100000));
    sockets.push(refusedBody.socket);
    if (refusedBody.status === 429) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(refusedBody.status, 429);
  const otherBody = await exchange(srv.port, head('192.0.2.2') + 'x'.repeat(100000));
  sockets.push(otherBody.socket);
  assert.equal(otherBody.status, 404);
  clearInterval(feeder);
  for (const s of [...holding]) { holding.delete(s); s.destroy(); }

  // Realtime streams likewise.
  const stream = (client) => exchange(srv.port, get('/api/realtime', client, 'Accept: text/event-stream\r\n'));
  const streams = await Promise.all(Array.from({ length: STREAMS_SHARE }, () => stream('198.51.100.1')));
  for (const s of streams) sockets.push(s.socket);
  assert.deepEqual(streams.filter((s) => s.status !== 200).map((s) => s.status), []);
  const refusedStream = await stream('198.51.100.1');
  sockets.push(refusedStream.socket);
  assert.equal(refusedStream.status, 429);
  const otherStream = await stream('198.51.100.2');
  sockets.push(otherStream.socket);
  assert.equal(otherStream.status, 200);

  // Requests that name no client count for the proxy itself, and are
  // served while its clients hold their shares.
  const plain = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: srv.port, path: '/api/health', localAddress: '127.0.0.1', agent: false },
      (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
  });
  assert.equal(plain, 200);
});
