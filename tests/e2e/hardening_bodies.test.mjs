// Request bodies of the built binary from clients that send them slowly or
// not at all, over raw HTTP/1.1 connections: more of them than the server
// has handler threads, while another client's health requests are timed.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import net from 'node:net';

import { serveWithSuperuser, timedHealth } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// More connections than the handler threads of any machine these tests
// run on (four per core, at least eight).
const kSlowClients = 48;

// The slowest of health requests sent one after another for `ms`.
async function slowestHealth(port, ms) {
  const until = Date.now() + ms;
  let slowest = 0;
  while (Date.now() < until) {
    slowest = Math.max(slowest, await timedHealth(port));
    await sleep(200);
  }
  return slowest;
}

// Keeps `count` connections that send `head` and then `piece` every
// `everyMs`, each opened again when the server closes it; stop() ends them.
function slowClients(port, count, head, piece, everyMs) {
  let stopped = false;
  const socks = new Set();
  const open = () => {
    if (stopped) return;
    const sock = net.connect(port, '127.0.0.1');
    socks.add(sock);
    sock.on('error', () => {});
    sock.on('data', () => {});
    sock.on('close', () => {
      socks.delete(sock);
      clearInterval(timer);
      setTimeout(open, 50);
    });
    sock.write(head);
    const timer = piece ? setInterval(() => sock.write(piece), everyMs) : null;
  };
  for (let i = 0; i < count; i++) open();
  return () => {
    stopped = true;
    for (const sock of socks) sock.destroy();
  };
}

test('trickled and header-only HTTP/1.1 bodies hold no handler: another client is answered at once', async (t) => {
  const { srv, api, token } = await serveWithSuperuser(t);
  const created = await api('/api/collections', {
    method: 'POST',
    headers: { Authorization: token, 'Content-Type': 'application/json' },
    body: JSON.stringify({
      name: 'docs', type: 'base', createRule: '',
      fields: [{ name: 'file', type: 'file', maxSelect: 1, maxSize: 20 << 20 }],
    }),
  });
  assert.equal(created.status, 200, await created.text());

  const boundary = 'slowboundary';
  const cases = {
    'a multipart upload trickled': [
      'POST /api/collections/docs/records HTTP/1.1\r\nHost: x\r\n' +
        `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: 10000000\r\n\r\n` +
        `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.bin"\r\n` +
        'Content-Type: application/octet-stream\r\n\r\n',
      'u'.repeat(1100), 1000],
    'a JSON sign-in trickled': [
      'POST /api/collections/_superusers/auth-with-password HTTP/1.1\r\nHost: x\r\n' +
        'Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"identity":"',
      'a'.repeat(1100), 1000],
    'headers and no body': [
      'POST /api/collections/_superusers/auth-with-password HTTP/1.1\r\nHost: x\r\n' +
        'Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n',
      null, 0],
  };
  for (const [name, [head, piece, everyMs]] of Object.entries(cases)) {
    const stop = slowClients(srv.port, kSlowClients, head, piece, everyMs);
    try {
      await sleep(500);
      // Generous for a loaded machine; held handlers made it tens of seconds.
      const slowest = await slowestHealth(srv.port, 5000);
      assert.ok(slowest < 2000, `${name}: a health request took ${slowest} ms`);
    } finally {
      stop();
    }
  }

  // A whole upload still goes through: its body is read first, then served.
  const form = new FormData();
  form.append('file', new Blob([Buffer.alloc(3 << 20, 7)], { type: 'application/octet-stream' }), 'whole.bin');
  const uploaded = await api('/api/collections/docs/records', { method: 'POST', body: form });
  assert.equal(uploaded.status, 200, await uploaded.text());
});

// Keeps `sessions` HTTP/2 (prior knowledge) connections, each with a body
// declared long and trickled, a body of no declared length trickled and a
// body whose headers came and nothing after; stop() ends them.
function slowH2Clients(port, sessions) {
  const opened = [];
  const timers = [];
  for (let i = 0; i < sessions; i++) {
    const session = http2.connect(`http://127.0.0.1:${port}`);
    session.on('error', () => {});
    opened.push(session);
    const streams = [
      { 'content-type': 'application/json', 'content-length': '10000000' },
      { 'content-type': 'application/json' },
      { 'content-type': 'application/json', 'content-length': '1000000', silent: true },
    ];
    for (const { silent, ...headers } of streams) {
      const stream = session.request({ ':method': 'POST', ':path': '/api/collections/_superusers/auth-with-password',
        ...headers }, { endStream: false });
      stream.on('error', () => {});
      stream.on('data', () => {});
      if (!silent) {
        stream.write('{"identity":"' + 'a'.repeat(5000));
        timers.push(setInterval(() => stream.write('a'.repeat(5000)), 1000));
      }
    }
  }
  return () => {
    for (const timer of timers) clearInterval(timer);
    for (const session of opened) session.destroy();
  };
}

test('trickled and header-only HTTP/2 bodies hold no handler: another client is answered at once', async (t) => {
  const { srv } = await serveWithSuperuser(t);
  // Three streams each, more than the handler threads of any machine these
  // tests run on.
  const stop = slowH2Clients(srv.port, 16);
  try {
    await sleep(1000);
    // Generous for a loaded machine; held handlers made it tens of seconds.
    const slowest = await slowestHealth(srv.port, 5000);
    assert.ok(slowest < 2000, `a health request took ${slowest} ms`);
  } finally {
    stop();
  }
});

test('long honest uploads are stored while slow senders of long bodies keep sending', async (t) => {
  const { srv, api, token } = await serveWithSuperuser(t);
  const created = await api('/api/collections', {
    method: 'POST',
    headers: { Authorization: token, 'Content-Type': 'application/json' },
    body: JSON.stringify({
      name: 'big', type: 'base', createRule: '',
      fields: [{ name: 'file', type: 'file', maxSelect: 1, maxSize: 60 << 20 }],
    }),
  });
  assert.equal(created.status, 200, await created.text());
  // Long bodies within the route's limit, trickled from another address.
  const boundary = 'slowboundary';
  // More of them than the turns of bodies that stream (a quarter of the
  // handler threads).
  const stop = slowClients(srv.port, 16,
    'POST /api/collections/big/records HTTP/1.1\r\nHost: x\r\n' +
      `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: 50000000\r\n\r\n` +
      `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.bin"\r\n` +
      'Content-Type: application/octet-stream\r\n\r\n',
    'u'.repeat(5000), 1000);
  try {
    await sleep(1000);
    const upload = async (size) => {
      const form = new FormData();
      form.append('file', new Blob([Buffer.alloc(size, 7)], { type: 'application/octet-stream' }), 'honest.bin');
      return api('/api/collections/big/records', { method: 'POST', body: form });
    };
    // Before, bodies past 32 MiB streamed to a few handlers that the slow
    // senders held, and these were refused 503.
    const answers = await Promise.all([upload(40 << 20), upload(40 << 20), upload(40 << 20)]);
    for (const answer of answers) assert.equal(answer.status, 200, await answer.text());
  } finally {
    stop();
  }
});
