// Outbound webhooks from outside: record changes reach a receiver of our
// own on loopback, signed and checked by the receiver's own verifier
// written from the standard webhook signing scheme; retries, Retry-After,
// one delivery in flight per subscription, rolled-back writes,
// subscriptions that capture nothing, retired rows, replay, a hosted
// server's destination rules, and a kill -9 mid-delivery. Rows are read
// with the sqlite3 CLI and through the record API; retry times are
// asserted on the rows, and a retry is brought forward by moving its row's
// due time through the record API.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createHash, createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { query, serve, serveWithSuperuser, tempDir } from './harness.mjs';

const spec = (c) => c.repeat(64);

function stateHash(defs) {
  const lines = defs.map((d) => [d.endpointId, d.direction, d.name, d.provider, d.specHash, d.enabled ? '1' : '0']
    .join('\0'));
  lines.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return createHash('sha256').update(lines.join('\n')).digest('hex');
}

function newSecret() {
  return `whsec_${randomBytes(24).toString('base64')}`;
}

// The receiver's own check of a delivery: the signed content is
// "<webhook-id>.<webhook-timestamp>.<body>", the MAC HMAC-SHA256 keyed with
// the Base64-decoded secret after its prefix, sent as "v1,<Base64>" (a
// space-separated list may carry several).
function verifySignature(secret, headers, body) {
  const id = headers['webhook-id'];
  const ts = headers['webhook-timestamp'];
  const sigs = headers['webhook-signature'];
  if (!id || !ts || !sigs) return false;
  if (!/^\d+$/.test(ts) || Math.abs(Date.now() / 1000 - Number(ts)) > 300) return false;
  const key = Buffer.from(secret.slice('whsec_'.length), 'base64');
  const expected = createHmac('sha256', key).update(`${id}.${ts}.${body}`).digest();
  return sigs.split(' ').some((s) => {
    const [version, value] = s.split(',');
    if (version !== 'v1' || !value) return false;
    const got = Buffer.from(value, 'base64');
    return got.length === expected.length && timingSafeEqual(got, expected);
  });
}

// A loopback receiver: `behave[path]` decides each answer ({status,
// headers, delayMs, hang}); every request is recorded with its verdict,
// and the most requests open at once is kept per path.
async function startReceiver(secrets) {
  const received = [];
  const behave = {};
  const active = {};
  const maxActive = {};
  const hanging = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      const p = req.url;
      const entry = { path: p, headers: req.headers, body, at: Date.now() };
      entry.verified = verifySignature(secrets[p] ?? '', req.headers, body);
      received.push(entry);
      const b = (typeof behave[p] === 'function' ? behave[p](entry) : behave[p]) ?? { status: 200 };
      if (b.hang) {
        hanging.push(res);
        return;
      }
      active[p] = (active[p] ?? 0) + 1;
      maxActive[p] = Math.max(maxActive[p] ?? 0, active[p]);
      if (b.delayMs) await new Promise((r) => setTimeout(r, b.delayMs));
      active[p] -= 1;
      res.writeHead(b.status ?? 200, { 'Content-Type': 'text/plain', ...(b.headers ?? {}) });
      res.end(b.body ?? 'ok');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: (p) => `http://127.0.0.1:${port}${p}`,
    received,
    behave,
    maxActive: (p) => maxActive[p] ?? 0,
    on: (p) => received.filter((r) => r.path === p),
    close: () => {
      for (const res of hanging) res.destroy();
      server.closeAllConnections?.();
      return new Promise((r) => server.close(r));
    },
  };
}

async function until(what, fn, timeoutMs = 20000) {
  const stop = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > stop) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function client(api, token) {
  return async (method, p, body, { auth = true, signal } = {}) => {
    const headers = {};
    if (auth) headers.Authorization = token;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await api(p, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal,
    });
    const text = await res.text();
    let json = null;
    try { json = text ? JSON.parse(text) : null; } catch { /* text */ }
    return { status: res.status, json, text };
  };
}

function outbound(endpointId, collection, url, { events = ['create'], enabled = true, specChar = 'a' } = {}) {
  return {
    endpointId,
    direction: 'outbound',
    name: `Out ${endpointId}`,
    enabled,
    provider: 'standard-webhooks',
    specHash: spec(specChar),
    config: { collection, events, url },
  };
}

const reconcile = (call, defs, opts) => call('POST', '/api/tavix/webhooks-reconcile',
  { definitions: defs, stateHash: stateHash(defs) }, opts);

const rowsOf = (db, sub) => query(db,
  `SELECT id, deliveryId, eventId, status, attempts, nextAttemptAt, lastAttemptAt, lastError, responseStatus,
   replayOf, payload, sourceRecordId FROM qs_webhook_deliveries WHERE subscriptionId = '${sub}' ORDER BY created, id`);

const ms = (dateText) => Date.parse(dateText.replace(' ', 'T'));

// A server whose data directory lies under a folder named like an app, so
// deliveries carry a source app id.
async function setup(t, collections) {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const dir = path.join(tmp.dir, 'shop');
  mkdirSync(dir);
  const ctx = await serveWithSuperuser(t, { dir });
  const call = client(ctx.api, ctx.token);
  for (const name of collections) {
    const res = await call('POST', '/api/collections', {
      name, type: 'base', fields: [{ name: 'ref', type: 'text', presentable: false }],
      indexes: [`CREATE UNIQUE INDEX idx_${name}_ref ON ${name} (ref)`],
    });
    assert.equal(res.status, 200, res.text);
  }
  return { ...ctx, call, db: path.join(ctx.dataDir, 'data.db') };
}

test('outbound webhooks end to end', async (t) => {
  const secrets = {};
  const rx = await startReceiver(secrets);
  t.after(rx.close);
  const s = await setup(t, ['orders', 'tickets', 'alerts', 'jobs', 'notes', 'memos', 'links']);
  const create = (collection, ref) => s.call('POST', `/api/collections/${collection}/records`, { ref });

  const defs = [
    outbound('orders-out', 'orders', rx.url('/ok'), { events: ['create', 'update'] }),
    outbound('tickets-out', 'tickets', rx.url('/fail')),
    outbound('alerts-out', 'alerts', rx.url('/later')),
    outbound('jobs-out', 'jobs', rx.url('/slow')),
    outbound('notes-out', 'notes', rx.url('/held')),
    outbound('off-out', 'notes', rx.url('/off'), { enabled: false }),
    outbound('memos-out', 'memos', rx.url('/memo')),
    outbound('links-out', 'links', rx.url('/moved')),
  ];
  await t.test('subscriptions are declared and given secrets', async () => {
    const res = await reconcile(s.call, defs);
    assert.equal(res.status, 200, res.text);
    for (const [id, p] of [['orders-out', '/ok'], ['tickets-out', '/fail'], ['alerts-out', '/later'],
      ['jobs-out', '/slow'], ['memos-out', '/memo'], ['links-out', '/moved']]) {
      secrets[p] = newSecret();
      const r = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: id, secret: secrets[p] });
      assert.equal(r.status, 204, r.text);
    }
  });

  await t.test('a create is delivered signed with the documented headers and body', async () => {
    const created = await create('orders', 'o-1');
    assert.equal(created.status, 200, created.text);
    const [req] = await until('the delivery', () => rx.on('/ok').length && rx.on('/ok'));
    assert.equal(req.verified, true);
    assert.equal(req.headers['content-type'], 'application/json');
    assert.equal(req.headers['user-agent'], 'Tavix-Webhooks/1.0');
    assert.match(req.headers['webhook-id'], /^evt_[0-9a-f]{32}$/);
    assert.match(req.headers['webhook-timestamp'], /^\d+$/);
    assert.match(req.headers['webhook-signature'], /^v1,[A-Za-z0-9+/]+=*$/);
    assert.equal(req.headers['x-tavix-webhook-source'], 'shop');
    const body = JSON.parse(req.body);
    assert.deepEqual(Object.keys(body), ['_tavix', 'data', 'id', 'timestamp', 'type']);
    assert.equal(body.id, req.headers['webhook-id']);
    assert.equal(body.type, 'orders.created');
    assert.deepEqual(body._tavix, { webhookLineage: ['shop'] });
    assert.match(body.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$/);
    assert.deepEqual(Object.keys(body.data), ['action', 'collection', 'record']);
    assert.equal(body.data.action, 'create');
    assert.equal(body.data.record.id, created.json.id);
    assert.equal(body.data.record.ref, 'o-1');
    // The body is compact with sorted keys, exactly as signed.
    assert.equal(req.body, JSON.stringify(body));

    const rows = await until('a finished row', async () => {
      const r = await rowsOf(s.db, 'orders-out');
      return r.length === 1 && r[0].status === 'succeeded' && r;
    });
    assert.equal(rows[0].eventId, body.id);
    assert.match(rows[0].deliveryId, /^del_[0-9a-f]{32}$/);
    assert.equal(rows[0].attempts, 1);
    assert.equal(rows[0].responseStatus, 200);
    // Rows and counters are visible to a superuser through the record API.
    const viaApi = await s.call('GET', `/api/collections/qs_webhook_deliveries/records/${rows[0].id}`);
    assert.equal(viaApi.status, 200, viaApi.text);
    assert.equal(viaApi.json.status, 'succeeded');
    const counters = await s.call('GET', '/api/collections/qs_webhook_delivery_counters/records?perPage=50');
    assert.equal(counters.status, 200, counters.text);
    assert.ok(counters.json.items.length >= 1);
  });

  await t.test('an update carries the previous record and the changed fields', async () => {
    const [order] = await query(s.db, "SELECT id FROM orders WHERE ref = 'o-1'");
    const res = await s.call('PATCH', `/api/collections/orders/records/${order.id}`, { ref: 'o-1b' });
    assert.equal(res.status, 200, res.text);
    const req = await until('the update', () => rx.on('/ok').find((r) => JSON.parse(r.body).type === 'orders.updated'));
    assert.equal(req.verified, true);
    const { data } = JSON.parse(req.body);
    assert.equal(data.previous.ref, 'o-1');
    assert.equal(data.record.ref, 'o-1b');
    assert.ok(data.changedFields.includes('ref'));
    assert.deepEqual(data.changedFields, [...data.changedFields].sort());
  });

  let deadTicket;
  await t.test('a failed delivery is retried at its scheduled time and dies after the last attempt', async () => {
    rx.behave['/fail'] = { status: 503 };
    assert.equal((await create('tickets', 't-1')).status, 200);
    let [row] = await until('a retrying row', async () => {
      const r = await rowsOf(s.db, 'tickets-out');
      return r.length === 1 && r[0].status === 'retrying' && r;
    });
    assert.equal(row.attempts, 1);
    assert.equal(row.responseStatus, 503);
    assert.equal(row.lastError, 'Destination returned HTTP 503.');
    const delay = ms(row.nextAttemptAt) - ms(row.lastAttemptAt);
    assert.ok(delay >= 59000 && delay <= 65000, `first retry after about a minute, got ${delay} ms`);
    const [hook] = await query(s.db, "SELECT lastStatus, lastError FROM qs_webhooks WHERE endpointId = 'tickets-out'");
    assert.deepEqual(hook, { lastStatus: 'retrying', lastError: 'Destination returned HTTP 503.' });

    // The scheduled time brought forward: the row is sent again, with the
    // same webhook-id.
    const due = async (attempts) => {
      const r = await s.call('PATCH', `/api/collections/qs_webhook_deliveries/records/${row.id}`,
        { nextAttemptAt: '2020-01-01 00:00:00.000Z', attempts });
      assert.equal(r.status, 200, r.text);
    };
    await due(1);
    [row] = await until('the second attempt', async () => {
      const r = await rowsOf(s.db, 'tickets-out');
      return r[0].attempts === 2 && r[0].status === 'retrying' && r;
    });
    const second = ms(row.nextAttemptAt) - ms(row.lastAttemptAt);
    assert.ok(second >= 299000 && second <= 305000, `second retry after five minutes, got ${second} ms`);
    const sent = rx.on('/fail');
    assert.equal(sent.length, 2);
    assert.equal(sent[0].headers['webhook-id'], sent[1].headers['webhook-id']);
    assert.ok(sent.every((r) => r.verified));

    // Seven attempts made: the eighth is the last.
    await due(7);
    [row] = await until('a dead row', async () => {
      const r = await rowsOf(s.db, 'tickets-out');
      return r[0].status === 'dead' && r;
    });
    assert.equal(row.attempts, 8);
    assert.equal(row.nextAttemptAt, '');
    deadTicket = row;
  });

  await t.test('Retry-After is honoured', async () => {
    rx.behave['/later'] = { status: 503, headers: { 'Retry-After': '7200' } };
    assert.equal((await create('alerts', 'a-1')).status, 200);
    const [row] = await until('a retrying row', async () => {
      const r = await rowsOf(s.db, 'alerts-out');
      return r.length === 1 && r[0].status === 'retrying' && r;
    });
    const delay = ms(row.nextAttemptAt) - ms(row.lastAttemptAt);
    assert.ok(delay >= 7199000 && delay <= 7205000, `retry after two hours, got ${delay} ms`);
  });

  await t.test('a redirect is not followed and counts as a failure', async () => {
    rx.behave['/moved'] = { status: 301, headers: { Location: rx.url('/ok') } };
    const okBefore = rx.on('/ok').length;
    assert.equal((await create('links', 'l-1')).status, 200);
    const [row] = await until('a retrying row', async () => {
      const r = await rowsOf(s.db, 'links-out');
      return r.length === 1 && r[0].status === 'retrying' && r;
    });
    assert.equal(row.responseStatus, 0);
    assert.equal(row.lastError, 'destination request failed: webhook redirects are not followed');
    assert.equal(rx.on('/ok').length, okBefore);
  });

  await t.test('one delivery is in flight per subscription', async () => {
    rx.behave['/slow'] = { status: 200, delayMs: 400 };
    for (const ref of ['j-1', 'j-2', 'j-3']) assert.equal((await create('jobs', ref)).status, 200);
    await until('three deliveries', () => rx.on('/slow').length === 3, 30000);
    assert.equal(rx.maxActive('/slow'), 1);
    const refs = rx.on('/slow').map((r) => JSON.parse(r.body).data.record.ref);
    assert.deepEqual(refs, ['j-1', 'j-2', 'j-3']);
    const rows = await until('finished rows', async () => {
      const r = await rowsOf(s.db, 'jobs-out');
      return r.every((x) => x.status === 'succeeded') && r;
    });
    assert.equal(rows.length, 3);
  });

  await t.test('a record write that rolls back leaves no delivery', async () => {
    const settings = await s.call('PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 10 } });
    assert.equal(settings.status, 200, settings.text);
    const before = (await rowsOf(s.db, 'orders-out')).length;
    const res = await s.call('POST', '/api/batch', {
      requests: [
        { method: 'POST', url: '/api/collections/orders/records', body: { ref: 'rb-1' } },
        { method: 'POST', url: '/api/collections/orders/records', body: { ref: 'o-1b' } },
      ],
    });
    assert.equal(res.status, 400, res.text);
    assert.deepEqual(await query(s.db, "SELECT id FROM orders WHERE ref = 'rb-1'"), []);
    const rows = await rowsOf(s.db, 'orders-out');
    assert.equal(rows.length, before);
    assert.ok(rows.every((r) => !r.payload.includes('rb-1')));
  });

  await t.test('a subscription without a secret, or a disabled one, captures nothing until it can deliver', async () => {
    assert.equal((await create('notes', 'n-1')).status, 200);
    assert.deepEqual(await rowsOf(s.db, 'notes-out'), []);
    assert.deepEqual(await rowsOf(s.db, 'off-out'), []);
    assert.deepEqual(await query(s.db,
      "SELECT scopeKey FROM qs_webhook_delivery_counters WHERE scopeKey IN ('subscription:notes-out', 'subscription:off-out')"), []);
    secrets['/held'] = newSecret();
    const r = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: 'notes-out', secret: secrets['/held'] });
    assert.equal(r.status, 204, r.text);
    assert.equal((await create('notes', 'n-2')).status, 200);
    const [req] = await until('the next event', () => rx.on('/held').length && rx.on('/held'));
    assert.equal(req.verified, true);
    assert.equal(JSON.parse(req.body).data.record.ref, 'n-2');
    const [row] = await rowsOf(s.db, 'notes-out');
    assert.equal(req.headers['webhook-id'], row.eventId);
    assert.equal(rx.on('/off').length, 0);
  });

  await t.test('replay of a dead delivery', async () => {
    rx.behave['/fail'] = { status: 200 };
    let res = await s.call('POST', `/api/tavix/webhooks/deliveries/${deadTicket.id}/replay`);
    assert.equal(res.status, 202, res.text);
    assert.deepEqual(Object.keys(res.json), ['deliveryId', 'id']);
    const replayed = await until('the replayed row', async () => {
      const r = (await rowsOf(s.db, 'tickets-out')).find((x) => x.id === res.json.id);
      return r && r.status === 'succeeded' && r;
    });
    assert.equal(replayed.replayOf, deadTicket.deliveryId);
    assert.notEqual(replayed.eventId, deadTicket.eventId);
    const last = rx.on('/fail').at(-1);
    assert.equal(last.verified, true);
    assert.equal(last.headers['webhook-id'], replayed.eventId);
    const [old] = (await rowsOf(s.db, 'tickets-out')).filter((x) => x.id === deadTicket.id);
    assert.equal(old.status, 'dead');

    const [retrying] = await rowsOf(s.db, 'alerts-out');
    res = await s.call('POST', `/api/tavix/webhooks/deliveries/${retrying.id}/replay`);
    assert.equal(res.status, 422);
    assert.deepEqual(res.json, { error: { code: 'replay-failed', message: 'only terminal deliveries can be replayed' } });
    res = await s.call('POST', '/api/tavix/webhooks/deliveries/nosuchrow123456/replay');
    assert.equal(res.status, 404);
    assert.equal(res.json.error.code, 'not-found');
    res = await s.call('POST', `/api/tavix/webhooks/deliveries/${deadTicket.id}/replay`, undefined, { auth: false });
    assert.equal(res.status, 401);
  });

  await t.test('a reconcile that removes a subscription with queued rows retires them without a deadlock', async () => {
    // memos-out has queued rows: its receiver asks for an hour's wait.
    rx.behave['/memo'] = { status: 503, headers: { 'Retry-After': '3600' } };
    for (const ref of ['m-1', 'm-2']) assert.equal((await create('memos', ref)).status, 200);
    await until('queued memo rows', async () => (await rowsOf(s.db, 'memos-out')).some((r) => r.status === 'retrying'));
    const kept = defs.filter((d) => d.endpointId !== 'memos-out');
    const res = await reconcile(s.call, kept, { signal: AbortSignal.timeout(15000) });
    assert.equal(res.status, 200, res.text);
    const rows = await rowsOf(s.db, 'memos-out');
    assert.equal(rows.length, 2);
    for (const r of rows) {
      assert.equal(r.status, 'dead');
      assert.equal(r.lastError, 'Subscription generation was retired.');
    }
    const fin = await s.call('POST', '/api/tavix/webhooks-finalize', undefined, { signal: AbortSignal.timeout(15000) });
    assert.equal(fin.status, 200, fin.text);
    assert.deepEqual(fin.json, { finalized: true });
    // The counters follow: no active row is left for the retired scope.
    const [counter] = await query(s.db,
      "SELECT activeCount FROM qs_webhook_delivery_counters WHERE scopeKey = 'subscription:memos-out'");
    assert.equal(counter.activeCount, 0);
  });
});

test('serve starts with retired rows and retires them', async (t) => {
  const secrets = {};
  const rx = await startReceiver(secrets);
  t.after(rx.close);
  // The receiver asks for an hour's wait: the row stays queued.
  rx.behave['/held'] = { status: 503, headers: { 'Retry-After': '3600' } };
  const s = await setup(t, ['notes']);
  const defs = [outbound('notes-out', 'notes', rx.url('/held'))];
  assert.equal((await reconcile(s.call, defs)).status, 200);
  secrets['/held'] = newSecret();
  const r = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: 'notes-out', secret: secrets['/held'] });
  assert.equal(r.status, 204, r.text);
  assert.equal((await s.call('POST', '/api/collections/notes/records', { ref: 'n-1' })).status, 200);
  await until('a queued row', async () => (await rowsOf(s.db, 'notes-out')).some((x) => x.status === 'retrying'));
  await s.srv.stop();
  // The declaration goes away while the server is down.
  const { execFileSync } = await import('node:child_process');
  execFileSync('sqlite3', [s.db, "DELETE FROM qs_webhooks WHERE endpointId = 'notes-out'"]);
  const again = await serve({ dataDir: s.dataDir, timeoutMs: 15000 });
  t.after(() => again.cleanup());
  const [row] = await rowsOf(s.db, 'notes-out');
  assert.equal(row.status, 'dead');
  assert.equal(row.lastError, 'Subscription generation was retired.');
});

test('kill -9 mid-delivery: the row is sent again with the same webhook-id', async (t) => {
  const secrets = {};
  const rx = await startReceiver(secrets);
  t.after(rx.close);
  const s = await setup(t, ['orders']);
  secrets['/hang'] = newSecret();
  assert.equal((await reconcile(s.call, [outbound('orders-out', 'orders', rx.url('/hang'))])).status, 200);
  assert.equal((await s.call('POST', '/api/tavix/webhooks/secret',
    { endpointId: 'orders-out', secret: secrets['/hang'] })).status, 204);
  let first = true;
  rx.behave['/hang'] = () => {
    if (first) {
      first = false;
      return { hang: true };
    }
    return { status: 200 };
  };
  for (const ref of ['k-1', 'k-2']) {
    assert.equal((await s.call('POST', '/api/collections/orders/records', { ref })).status, 200);
  }
  await until('the first attempt', () => rx.on('/hang').length >= 1);
  const [inFlight] = (await rowsOf(s.db, 'orders-out')).filter((r) => r.status === 'delivering');
  assert.ok(inFlight, 'a row is in flight');
  s.srv.child.kill('SIGKILL');
  await s.srv.done;

  const again = await serve({ dataDir: s.dataDir });
  t.after(() => again.cleanup());
  const rows = await until('every row terminal', async () => {
    const r = await rowsOf(s.db, 'orders-out');
    return r.length === 2 && r.every((x) => x.status === 'succeeded' || x.status === 'dead') && r;
  }, 30000);
  assert.ok(rows.every((r) => r.status === 'succeeded'), 'none is lost');
  const resent = rx.on('/hang').filter((r) => r.headers['webhook-id'] === inFlight.eventId);
  assert.ok(resent.length >= 2, 'the interrupted delivery is sent again with its webhook-id');
  assert.ok(rx.on('/hang').every((r) => r.verified));
});

test('a hosted server refuses loopback and private destinations', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const dir = path.join(tmp.dir, 'apps', 'shop');
  mkdirSync(dir, { recursive: true });
  const ctx = await serveWithSuperuser(t, {
    dir, args: ['--encryptionEnv=WEBHOOK_TEST_KEY'], env: { TAVIX_CLOUD: '1', WEBHOOK_TEST_KEY: 'k'.repeat(32) },
  });
  const call = client(ctx.api, ctx.token);
  const made = await call('POST', '/api/collections', { name: 'orders', type: 'base', fields: [{ name: 'ref', type: 'text' }] });
  assert.equal(made.status, 200, made.text);
  const cases = [
    ['http://127.0.0.1:9/x', 'HTTP destinations are allowed only on loopback in local development'],
    ['http://localhost/x', 'HTTP destinations are allowed only on loopback in local development'],
    ['https://localhost/x', 'cloud destinations cannot use loopback addresses'],
    ['https://127.0.0.1/x', 'cloud destinations cannot use loopback addresses'],
    ['https://[::1]/x', 'cloud destinations cannot use loopback addresses'],
    ['http://10.0.0.1/x', 'HTTP destinations are allowed only on loopback in local development'],
  ];
  for (const [url, message] of cases) {
    const res = await reconcile(call, [outbound('orders-out', 'orders', url)]);
    assert.equal(res.status, 422, `${url}: ${res.text}`);
    assert.equal(res.json.error.message, `orders-out: ${message}`);
  }
  // A private address passes validation but never gets a connection: the
  // dialer's guard refuses the address before any socket is opened, and
  // the row waits for a retry.
  const res = await reconcile(call, [outbound('orders-out', 'orders', 'https://10.0.0.1/x')]);
  assert.equal(res.status, 200, res.text);
  const set = await call('POST', '/api/tavix/webhooks/secret', { endpointId: 'orders-out', secret: newSecret() });
  assert.equal(set.status, 204, set.text);
  assert.equal((await call('POST', '/api/collections/orders/records', { ref: 'h-1' })).status, 200);
  const db = path.join(ctx.dataDir, 'data.db');
  const [row] = await until('a refused attempt', async () => {
    const r = await rowsOf(db, 'orders-out');
    return r.length === 1 && r[0].status === 'retrying' && r;
  });
  assert.equal(row.lastError, 'destination request failed: destination resolves only to a private or unsafe address');
  assert.equal(row.responseStatus, 0);
});
