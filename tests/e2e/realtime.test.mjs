// Realtime over server-sent events against the built binary: the connect
// event's bytes, subscriptions, record events under the collections'
// rules, deletes after their commit, the auth check of a subscription, a
// stream that ends with its auth (changed password, deleted record,
// expired token), shutdown, and one run in a real browser.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium, headlessBrowser, serveWithSuperuser } from './harness.mjs';

const peersDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'peers');
const requirePeer = createRequire(path.join(peersDir, 'package.json'));
const { EventSource } = await import(requirePeer.resolve('eventsource'));

// A server with a superuser, signed in; `call` is fetch with JSON.
async function setUp(t) {
  const { srv, token: root } = await serveWithSuperuser(t);
  const call = async (method, p, body, token) => {
    const headers = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (token) headers.Authorization = token;
    const res = await fetch(`${srv.url}${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, headers: res.headers, text, json };
  };
  const made = await call('POST', '/api/collections', {
    name: 'posts', type: 'base', listRule: '', viewRule: '', createRule: '', deleteRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'secret', type: 'text', hidden: true }],
  }, root);
  assert.equal(made.status, 200, made.text);
  const notes = await call('POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: '@request.auth.id != ""', viewRule: '@request.auth.id != ""',
    fields: [{ name: 'title', type: 'text' }],
  }, root);
  assert.equal(notes.status, 200, notes.text);
  return { srv, call, root };
}

// An EventSource that collects its events by name, and the times its
// streams ended (it opens a new one, with a new client id, after each).
function openEvents(url) {
  const es = new EventSource(`${url}/api/realtime`);
  const events = [];
  const ends = [];
  const waiters = [];
  const wake = () => { for (const w of [...waiters]) w(); };
  const onEvent = (name) => (ev) => {
    events.push({ name, data: JSON.parse(ev.data), id: ev.lastEventId });
    wake();
  };
  es.addEventListener('QS_CONNECT', onEvent('QS_CONNECT'));
  es.addEventListener('error', () => { ends.push(Date.now()); wake(); });
  const listen = (name) => es.addEventListener(name, onEvent(name));
  const waitUntil = (cond, what, timeoutMs) => new Promise((resolve, reject) => {
    const check = () => {
      const found = cond();
      if (found) { waiters.splice(waiters.indexOf(check), 1); clearTimeout(timer); resolve(found); }
    };
    const timer = setTimeout(() => {
      waiters.splice(waiters.indexOf(check), 1);
      reject(new Error(`${what}; got ${JSON.stringify(events.map((e) => e.name))}`));
    }, timeoutMs);
    waiters.push(check);
    check();
  });
  const waitFor = (pred, timeoutMs = 5000) => waitUntil(() => events.find(pred), 'no such event', timeoutMs);
  const streamEnded = (timeoutMs = 5000) => waitUntil(() => ends[0], 'the stream did not end', timeoutMs);
  return { es, events, listen, waitFor, streamEnded };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('the connect event, byte for byte, with its headers', async (t) => {
  const { srv } = await setUp(t);
  const got = await new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: srv.port, path: '/api/realtime', agent: false }, (res) => {
      let body = '';
      res.on('data', (d) => {
        body += d.toString('latin1');
        if (body.includes('\n\n')) { req.destroy(); resolve({ headers: res.headers, status: res.statusCode, body }); }
      });
    });
    req.on('error', reject);
  });
  assert.equal(got.status, 200);
  assert.equal(got.headers['content-type'], 'text/event-stream');
  assert.equal(got.headers['cache-control'], 'no-store');
  const m = /^id:([A-Za-z0-9]{40})\nevent:QS_CONNECT\ndata:\{"clientId":"([A-Za-z0-9]{40})"\}\n\n$/.exec(got.body);
  assert.ok(m, JSON.stringify(got.body));
  assert.equal(m[1], m[2]);
});

test('subscribers see creates their rules allow, with fields, and deletes after commit', async (t) => {
  const { srv, call, root } = await setUp(t);

  const guest = openEvents(srv.url);
  const admin = openEvents(srv.url);
  t.after(() => { guest.es.close(); admin.es.close(); });
  for (const name of ['posts', 'posts/*', 'notes', 'posts?options={"query":{"fields":"id,title"}}']) {
    guest.listen(name);
    admin.listen(name);
  }
  const guestId = (await guest.waitFor((e) => e.name === 'QS_CONNECT')).data.clientId;
  const adminId = (await admin.waitFor((e) => e.name === 'QS_CONNECT')).data.clientId;

  let res = await call('POST', '/api/realtime', { clientId: guestId, subscriptions: ['posts', 'notes', 'posts?options={"query":{"fields":"id,title"}}'] });
  assert.equal(res.status, 204, res.text);
  res = await call('POST', '/api/realtime', { clientId: adminId, subscriptions: ['posts/*', 'notes'] }, root);
  assert.equal(res.status, 204, res.text);

  // Another auth on the same client is refused.
  res = await call('POST', '/api/realtime', { clientId: adminId, subscriptions: [] });
  assert.equal(res.status, 403);
  assert.equal(res.json.message, "The current and the previous request authorization don't match.");
  res = await call('POST', '/api/realtime', { clientId: 'nobody', subscriptions: [] });
  assert.equal(res.status, 404);

  // Created by the superuser: only a superuser may set a hidden field.
  const created = await call('POST', '/api/collections/posts/records', { title: 'hello', secret: 's3' }, root);
  assert.equal(created.status, 200, created.text);
  const id = created.json.id;
  const note = await call('POST', '/api/collections/notes/records', { title: 'members only' }, root);
  assert.equal(note.status, 200, note.text);

  const g = await guest.waitFor((e) => e.name === 'posts' && e.data.action === 'create');
  assert.deepEqual(Object.keys(g.data), ['record', 'action']);
  assert.equal(g.data.record.id, id);
  assert.equal(g.data.record.secret, undefined);
  const picked = await guest.waitFor((e) => e.name.startsWith('posts?options='));
  assert.deepEqual(picked.data.record, { id, title: 'hello' });
  const a = await admin.waitFor((e) => e.name === 'posts/*' && e.data.action === 'create');
  assert.equal(a.data.record.secret, 's3', 'a superuser sees hidden fields');
  await admin.waitFor((e) => e.name === 'notes');
  await sleep(200);
  assert.equal(guest.events.filter((e) => e.name === 'notes').length, 0, 'the list rule hides notes from guests');

  const deleted = await call('DELETE', `/api/collections/posts/records/${id}`);
  assert.equal(deleted.status, 204, deleted.text);
  const d = await guest.waitFor((e) => e.name === 'posts' && e.data.action === 'delete');
  assert.equal(d.data.record.title, 'hello');
  // By the time the delete event came, the record is gone.
  const after = await call('GET', `/api/collections/posts/records/${id}`);
  assert.equal(after.status, 404);
});

test('SIGTERM ends open streams and the process exits 0 within 2 s', async (t) => {
  const { srv } = await setUp(t);
  const ended = new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: srv.port, path: '/api/realtime', agent: false }, (res) => {
      res.on('data', () => {});
      res.on('end', () => resolve('end'));
      res.on('close', () => resolve('close'));
    });
    req.on('error', () => resolve('error'));
  });
  await sleep(200);
  const start = Date.now();
  const exit = await srv.stop('SIGTERM');
  const took = Date.now() - start;
  assert.equal(exit.code, 0, exit.stderr);
  assert.ok(took < 2000, `exit took ${took} ms`);
  assert.ok(['end', 'close'].includes(await ended));
});

// setUp, plus users and a collection of diaries each only its owner sees.
async function setUpDiaries(t) {
  const base = await setUp(t);
  const { call, root } = base;
  const own = 'owner = @request.auth.id';
  const made = await call('POST', '/api/collections', {
    name: 'diaries', type: 'base', listRule: own, viewRule: own,
    fields: [{ name: 'title', type: 'text' }, { name: 'owner', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 1 }],
  }, root);
  assert.equal(made.status, 200, made.text);
  const user = async (email) => {
    const created = await call('POST', '/api/collections/users/records',
      { email, password: 'first-pass-123', passwordConfirm: 'first-pass-123', verified: true }, root);
    assert.equal(created.status, 200, created.text);
    return created.json.id;
  };
  const signIn = async (email) => {
    const res = await call('POST', '/api/collections/users/auth-with-password', { identity: email, password: 'first-pass-123' });
    assert.equal(res.status, 200, res.text);
    return res.json.token;
  };
  const diary = (owner, title) => call('POST', '/api/collections/diaries/records', { owner, title }, root);
  return { ...base, user, signIn, diary };
}

test('a client whose auth ends loses its stream, and nobody takes it over', async (t) => {
  const { srv, call, root, user, signIn, diary } = await setUpDiaries(t);
  const aliceId = await user('alice@example.com');
  const bobId = await user('bob@example.com');
  const carolId = await user('carol@example.com');
  const alice = await signIn('alice@example.com');
  const bob = await signIn('bob@example.com');
  const carol = await signIn('carol@example.com');

  // Alice's stream ends when her password changes, Bob's when his record is
  // deleted.
  const cases = [
    { who: 'alice', token: alice, end: () => call('PATCH', `/api/collections/users/records/${aliceId}`,
      { oldPassword: 'first-pass-123', password: 'second-pass-123', passwordConfirm: 'second-pass-123' }, alice) },
    { who: 'bob', token: bob, end: () => call('DELETE', `/api/collections/users/records/${bobId}`, undefined, root) },
  ];
  for (const c of cases) {
    const events = openEvents(srv.url);
    t.after(() => events.es.close());
    events.listen('diaries');
    const clientId = (await events.waitFor((e) => e.name === 'QS_CONNECT')).data.clientId;
    let res = await call('POST', '/api/realtime', { clientId, subscriptions: ['diaries'] }, c.token);
    assert.equal(res.status, 204, res.text);

    res = await c.end();
    assert.ok(res.status === 200 || res.status === 204, `${c.who}: ${res.text}`);
    await events.streamEnded();

    // The old client is gone: neither a guest from the same address nor
    // another user can attach to it.
    res = await call('POST', '/api/realtime', { clientId, subscriptions: ['diaries'] });
    assert.equal(res.status, 404, `${c.who}, as a guest: ${res.text}`);
    res = await call('POST', '/api/realtime', { clientId, subscriptions: ['diaries'] }, carol);
    assert.equal(res.status, 404, `${c.who}, as carol: ${res.text}`);

    const created = await diary(carolId, `carol's diary after ${c.who}`);
    assert.equal(created.status, 200, created.text);
    await sleep(300);
    assert.deepEqual(events.events.filter((e) => e.name === 'diaries'), [], `${c.who}: nothing reached the old stream`);
  }
});

test('a realtime client keeps its token only until the token expires', async (t) => {
  const { srv, call, root, user, signIn, diary } = await setUpDiaries(t);
  let res = await call('PATCH', '/api/collections/users', { authToken: { duration: 10 } }, root);
  assert.equal(res.status, 200, res.text);
  const aliceId = await user('alice@example.com');
  const alice = await signIn('alice@example.com');
  const expiresAt = JSON.parse(Buffer.from(alice.split('.')[1], 'base64url').toString()).exp * 1000;

  const events = openEvents(srv.url);
  t.after(() => events.es.close());
  events.listen('diaries');
  const clientId = (await events.waitFor((e) => e.name === 'QS_CONNECT')).data.clientId;
  res = await call('POST', '/api/realtime', { clientId, subscriptions: ['diaries'] }, alice);
  assert.equal(res.status, 204, res.text);

  // While the token holds, Alice's own diary reaches her.
  assert.equal((await diary(aliceId, 'before')).status, 200);
  await events.waitFor((e) => e.name === 'diaries');

  // At the token's expiry (whole seconds) the stream ends.
  const ended = await events.streamEnded(Math.max(0, expiresAt - Date.now()) + 5000);
  assert.ok(ended >= expiresAt - 1500, `the stream ended ${expiresAt - ended} ms before the token expired`);
  res = await call('POST', '/api/collections/users/auth-refresh', undefined, alice);
  assert.equal(res.status, 401, 'the token itself is spent');

  assert.equal((await diary(aliceId, 'after')).status, 200);
  await sleep(300);
  assert.deepEqual(events.events.filter((e) => e.name === 'diaries').map((e) => e.data.record.title), ['before']);
  res = await call('POST', '/api/realtime', { clientId, subscriptions: ['diaries'] });
  assert.equal(res.status, 404, res.text);
});

test('a browser page sees a record created by the test', { skip: !existsSync(chromium) && 'chromium is not installed' }, async (t) => {
  const { srv, call } = await setUp(t);

  // The page comes from a little server of the test's own: cross-origin
  // to the API, as a hosted front end is.
  const page = `<!doctype html><meta charset="utf-8"><title>rt</title><ul id="items"></ul><p id="state">init</p>
<script>
const api = new URLSearchParams(location.search).get('api');
const es = new EventSource(api + '/api/realtime');
es.addEventListener('QS_CONNECT', async (ev) => {
  const { clientId } = JSON.parse(ev.data);
  const res = await fetch(api + '/api/realtime', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ clientId, subscriptions: ['posts'] }),
  });
  document.getElementById('state').textContent = res.status === 204 ? 'subscribed' : 'failed ' + res.status;
});
es.addEventListener('posts', (ev) => {
  const { record, action } = JSON.parse(ev.data);
  const li = document.createElement('li');
  li.textContent = action + ':' + record.title;
  document.getElementById('items').appendChild(li);
});
</script>`;
  const pageServer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  await new Promise((r) => pageServer.listen(0, '127.0.0.1', r));
  t.after(() => pageServer.close());

  const browser = await headlessBrowser(t);
  const tab = await browser.newPage();
  await tab.goto(`http://127.0.0.1:${pageServer.address().port}/?api=${encodeURIComponent(srv.url)}`);
  await tab.waitForFunction(() => document.getElementById('state').textContent === 'subscribed', { timeout: 10000 });

  const created = await call('POST', '/api/collections/posts/records', { title: 'from the test' });
  assert.equal(created.status, 200, created.text);
  await tab.waitForFunction(() => document.getElementById('items').textContent.includes('create:from the test'),
    { timeout: 10000 });
});
