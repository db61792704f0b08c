// Realtime under unlucky and hostile clients: connects that are over
// before they start, events far larger than a stream's queue, and
// subscription texts that try to write events of their own.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';

import { serveWithSuperuser } from './harness.mjs';

// POSTs `body` as JSON; the answer's status, text and JSON (null for none).
async function post(srv, p, body, token) {
  const headers = { 'Content-Type': 'application/json', ...(token ? { Authorization: token } : {}) };
  const res = await fetch(`${srv.url}${p}`, { method: 'POST', headers, body: JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, text, json: text ? JSON.parse(text) : null };
}

// A raw event stream: its bytes as they come, and the client id of its
// connect event.
function openStream(port) {
  let body = '';
  const waiters = [];
  const req = http.get({ host: '127.0.0.1', port, path: '/api/realtime', agent: false }, (res) => {
    res.setEncoding('utf8');
    res.on('data', (d) => {
      body += d;
      for (const w of [...waiters]) w();
    });
  });
  req.on('error', () => {});
  const waitFor = (pred, timeoutMs = 15000) => new Promise((resolve, reject) => {
    const check = () => {
      const found = pred(body);
      if (found) { waiters.splice(waiters.indexOf(check), 1); clearTimeout(timer); resolve(found); }
    };
    const timer = setTimeout(() => {
      waiters.splice(waiters.indexOf(check), 1);
      reject(new Error(`not in the stream; got ${body.length} bytes: ${body.slice(0, 300)}`));
    }, timeoutMs);
    waiters.push(check);
    check();
  });
  const clientId = () => waitFor((b) => /data:\{"clientId":"([A-Za-z0-9]{40})"\}/.exec(b)?.[1]);
  return { req, waitFor, clientId, all: () => body };
}

// fetch that gives up after `ms` instead of waiting for ever.
async function fetchWithin(url, ms) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  try {
    return await fetch(url, { signal: controller.signal });
  } finally {
    clearTimeout(timer);
  }
}

test('1,000 realtime connects that close at once leave every worker serving', async (t) => {
  const { srv } = await serveWithSuperuser(t);
  await Promise.all(Array.from({ length: 1000 }, () => new Promise((resolve) => {
    const socket = net.connect(srv.port, '127.0.0.1', () => {
      socket.end('GET /api/realtime HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', () => socket.destroy());
    });
    socket.on('close', resolve);
    socket.on('error', resolve);
  })));
  // A frozen worker pool would leave this unanswered.
  for (let i = 0; i < 20; i++) {
    const res = await fetchWithin(`${srv.url}/api/health`, 5000);
    assert.equal(res.status, 200);
    await res.text();
  }
  const exit = await srv.stop();
  assert.equal(exit.code, 0, exit.stderr);
});

test('a record with a 1 MiB field reaches its subscribers whole', async (t) => {
  const { srv, token } = await serveWithSuperuser(t);
  const made = await post(srv, '/api/collections', {
    name: 'docs', type: 'base', listRule: '', viewRule: '', createRule: '',
    fields: [{ name: 'body', type: 'json', maxSize: 4 << 20 }],
  }, token);
  assert.equal(made.status, 200, made.text);

  const streams = [openStream(srv.port), openStream(srv.port)];
  t.after(() => { for (const s of streams) s.req.destroy(); });
  for (const s of streams) {
    const id = await s.clientId();
    const res = await post(srv, '/api/realtime', { clientId: id, subscriptions: ['docs'] });
    assert.equal(res.status, 204, res.text);
  }
  const big = 'x'.repeat(1 << 20);
  const created = await post(srv, '/api/collections/docs/records', { body: big });
  assert.equal(created.status, 200, created.text.slice(0, 300));
  for (const s of streams) {
    const line = await s.waitFor((b) => {
      const at = b.indexOf('event:docs\ndata:');
      const end = at < 0 ? -1 : b.indexOf('\n\n', at);
      return end < 0 ? null : b.slice(at + 'event:docs\ndata:'.length, end);
    });
    const data = JSON.parse(line);
    assert.equal(data.action, 'create');
    assert.equal(data.record.id, created.json.id);
    assert.equal(data.record.body, big);
  }
});

test('subscriptions holding a line break or another control character are refused', async (t) => {
  const { srv } = await serveWithSuperuser(t);
  const stream = openStream(srv.port);
  t.after(() => stream.req.destroy());
  const clientId = await stream.clientId();

  const forged = 'posts/abc?x\nevent: forged\ndata: {"record":{"id":"abc"},"action":"create"}\n';
  for (const sub of [forged, 'posts\n', 'posts\r', 'posts\u0000', 'posts\u007f']) {
    const res = await post(srv, '/api/realtime', { clientId, subscriptions: ['posts', sub] });
    assert.equal(res.status, 400, JSON.stringify(sub));
    assert.equal(res.json.message, 'Something went wrong while processing your request.');
    assert.equal(res.json.data.subscriptions['1'].code, 'validation_match_invalid', res.text);
  }

  // The same through a multipart body.
  const form = new FormData();
  form.append('clientId', clientId);
  form.append('subscriptions', 'posts\n');
  const res = await fetch(`${srv.url}/api/realtime`, { method: 'POST', body: form });
  assert.equal(res.status, 400, await res.text());

  // A plain subscription is still taken.
  const okRes = await post(srv, '/api/realtime', { clientId, subscriptions: ['posts', 'posts/abc?options={"query":{"filter":"a = 1"}}'] });
  assert.equal(okRes.status, 204, okRes.text);
});
