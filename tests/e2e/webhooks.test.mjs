// App webhooks from outside: endpoints declared by a deploy's reconcile,
// signed deliveries applied exactly once, refusals that leave nothing
// behind, configured replies, and secrets that never leave the process in
// clear (answers, log rows and the database checked with the sqlite3 CLI).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, createHmac } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { query, run, serve, serveWithSuperuser, tempDir } from './harness.mjs';

const githubSecret = 'gh-secret-0123456789-abcdef';
const paySecret = 'pay-secret-9876543210-zyxwvu';
const specA = 'a'.repeat(64);
const specB = 'b'.repeat(64);

// The state hash a deploy computes over its declarations.
function stateHash(defs) {
  const lines = defs.map((d) => [d.endpointId, d.direction, d.name, d.provider, d.specHash, d.enabled ? '1' : '0']
    .join('\0'));
  lines.sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
  return createHash('sha256').update(lines.join('\n')).digest('hex');
}

function snapshotHash(defs) {
  const lines = defs.map((d) => [d.endpointId, d.recordId ?? '', d.direction, d.name, d.provider, d.specHash,
    d.enabled ? '1' : '0', d.secretConfigured ? '1' : '0', d.sealedSecret ?? ''].join('\0'));
  lines.sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
  return createHash('sha256').update(lines.join('\n')).digest('hex');
}

const insertOrder = {
  type: 'insert',
  collection: 'orders',
  values: [{ field: 'ref', from: '/ref' }, { field: 'status', value: 'new' }],
};

const declarations = [
  {
    endpointId: 'gh',
    direction: 'inbound',
    name: 'Code pushes',
    enabled: true,
    provider: 'github',
    specHash: specA,
    config: {
      events: ['push'],
      verification: { type: 'github' },
      eventId: { header: 'X-GitHub-Delivery' },
      eventType: { header: 'X-GitHub-Event' },
      actions: [insertOrder],
    },
  },
  {
    endpointId: 'pay',
    direction: 'inbound',
    name: 'Payments',
    enabled: true,
    provider: 'hmac-sha256',
    specHash: specB,
    config: {
      events: ['order.paid'],
      verification: { type: 'hmac-sha256', header: 'X-Pay-Signature', prefix: 'sha256=', encoding: 'hex' },
      eventId: { path: '/id' },
      eventType: { path: '/type' },
      actions: [{
        type: 'upsert',
        collection: 'orders',
        match: { field: 'ref', from: '/data/ref' },
        values: [{ field: 'status', value: 'paid' }, { field: 'amount', from: '/data/amount' }],
      }],
      responses: [{
        when: { path: '/type', equals: 'url_verification' },
        status: 200,
        contentType: 'application/json',
        body: { from: '/challenge' },
      }],
    },
  },
  {
    endpointId: 'twostep',
    direction: 'inbound',
    name: 'Insert, then a function',
    enabled: true,
    provider: 'hmac-sha256',
    specHash: specA,
    config: {
      events: ['order.created'],
      verification: { type: 'hmac-sha256', header: 'X-Pay-Signature', prefix: 'sha256=', encoding: 'hex' },
      eventId: { path: '/id' },
      eventType: { path: '/type' },
      actions: [insertOrder, { type: 'function', functionId: 'notify' }],
    },
  },
];

function sign(secret, body) {
  return createHmac('sha256', secret).update(body).digest('hex');
}

// Calls the server of `ctx` (as its superuser unless `auth` is false):
// the status, the body as JSON when it is JSON, and its text.
function callerOf(ctx) {
  return async (method, p, body, { auth = true, headers = {} } = {}) => {
    const h = { ...headers };
    if (auth) h.Authorization = ctx.token;
    let payload = body;
    if (body !== undefined && typeof body !== 'string') {
      h['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
    const res = await ctx.api(p, { method, headers: h, body: payload });
    const text = await res.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch { /* plain text */ }
    return { status: res.status, json, text };
  };
}

async function setup(t) {
  // The data directory lies in a folder named like an app, so the app has
  // an id of its own in webhook chains.
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const dir = path.join(tmp.dir, 'shop');
  mkdirSync(dir);
  const ctx = await serveWithSuperuser(t, { dir });
  const call = callerOf(ctx);
  const created = await call('POST', '/api/collections', {
    name: 'orders',
    type: 'base',
    fields: [{ name: 'ref', type: 'text' }, { name: 'status', type: 'text' }, { name: 'amount', type: 'number' }],
  });
  assert.equal(created.status, 200, created.text);
  const db = path.join(ctx.dataDir, 'data.db');
  return { ...ctx, call, db };
}

function reconcileBody(defs) {
  return { definitions: defs, stateHash: stateHash(defs) };
}

test('inbound webhooks end to end', async (t) => {
  const s = await setup(t);
  const answers = [];
  const record = (res) => { answers.push(res.text); return res; };
  const deliver = (id, body, headers = {}) => s.call('POST', `/api/tavix/webhooks/${id}`, body,
    { auth: false, headers: { 'Content-Type': 'application/json', ...headers } }).then(record);
  const github = (body, delivery = 'd-1') => deliver('gh', body, {
    'X-Hub-Signature-256': `sha256=${sign(githubSecret, body)}`,
    'X-GitHub-Delivery': delivery,
    'X-GitHub-Event': 'push',
  });
  const pay = (id, payload) => {
    const body = typeof payload === 'string' ? payload : JSON.stringify(payload);
    return deliver(id, body, { 'X-Pay-Signature': `sha256=${sign(paySecret, body)}` });
  };
  const orders = async () => query(s.db, 'SELECT ref, status, amount FROM orders ORDER BY ref');
  const receipts = async () => (await query(s.db, 'SELECT COUNT(*) AS n FROM qs_webhook_events'))[0].n;

  await t.test('a deploy declares the endpoints', async () => {
    const res = record(await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody(declarations)));
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json.changes, [
      { id: 'gh', status: 'created' }, { id: 'pay', status: 'created' }, { id: 'twostep', status: 'created' }]);
    assert.equal(res.json.stateHash, stateHash(declarations));
    assert.equal(res.json.snapshotHash, '');
  });

  await t.test('reconcile refuses what it cannot serve', async () => {
    const authTarget = structuredClone(declarations[0]);
    authTarget.config.actions[0].collection = 'users';
    let res = await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody([authTarget]));
    assert.equal(res.status, 422);
    assert.equal(res.json.error.message, 'gh: auth collection "users" cannot be mutated by inbound webhooks');
    res = await s.call('POST', '/api/tavix/webhooks-reconcile', { ...reconcileBody(declarations), extra: 1 });
    assert.equal(res.status, 400);
    assert.equal(res.json.error.message, 'Webhook desired state is malformed.');
    res = await s.call('POST', '/api/tavix/webhooks-reconcile', `${JSON.stringify(reconcileBody(declarations))} {}`);
    assert.equal(res.json.error.message, 'Webhook desired state must contain one JSON object.');
    res = await s.call('POST', '/api/tavix/webhooks-reconcile', { definitions: declarations, stateHash: specA });
    assert.equal(res.json.error.code, 'state-hash-mismatch');
    res = await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody(declarations), { auth: false });
    assert.equal(res.status, 401);
  });

  await t.test('an endpoint without a secret is unavailable', async () => {
    const res = await github('{"ref":"r-0"}');
    assert.equal(res.status, 503);
    assert.equal(res.json.error.code, 'secret-not-configured');
  });

  await t.test('secrets are set by a superuser', async () => {
    let res = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: 'gh', secret: 'short' });
    assert.equal(res.status, 400);
    assert.equal(res.json.error.message, 'webhook secrets must contain at least 16 bytes');
    res = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: 'nope', secret: githubSecret });
    assert.equal(res.status, 404);
    for (const [endpointId, secret] of [['gh', githubSecret], ['pay', paySecret], ['twostep', paySecret]]) {
      res = record(await s.call('POST', '/api/tavix/webhooks/secret', { endpointId, secret }));
      assert.equal(res.status, 204, res.text);
    }
  });

  await t.test('a signed delivery creates a record', async () => {
    const res = await github('{"ref":"r-1"}');
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json, { received: true, handled: true, duplicate: false, affected: 1 });
    assert.deepEqual(await orders(), [{ ref: 'r-1', status: 'new', amount: 0 }]);
    const [row] = await query(s.db, "SELECT lastStatus, lastEventType FROM qs_webhooks WHERE endpointId = 'gh'");
    assert.deepEqual(row, { lastStatus: 'succeeded', lastEventType: 'push' });
  });

  await t.test('the same delivery again is a duplicate and writes nothing', async () => {
    const before = await receipts();
    const res = await github('{"ref":"r-1"}');
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, { received: true, handled: true, duplicate: true, affected: 0 });
    assert.equal((await orders()).length, 1);
    assert.equal(await receipts(), before);
    const [row] = await query(s.db, "SELECT lastStatus FROM qs_webhooks WHERE endpointId = 'gh'");
    assert.equal(row.lastStatus, 'duplicate');
  });

  await t.test('a bad signature is refused and leaves no receipt', async () => {
    const before = await receipts();
    const body = '{"ref":"r-2"}';
    const res = await deliver('gh', body, {
      'X-Hub-Signature-256': `sha256=${sign('not-the-secret-at-all', body)}`,
      'X-GitHub-Delivery': 'd-2',
      'X-GitHub-Event': 'push',
    });
    assert.equal(res.status, 400);
    assert.deepEqual(res.json, { error: { code: 'bad-signature', message: 'Webhook signature verification failed.' } });
    assert.equal(await receipts(), before);
    assert.equal((await orders()).length, 1);
  });

  await t.test('unknown and malformed endpoint ids answer 404', async () => {
    for (const id of ['missing', 'Upper', 'x'.repeat(65)]) {
      const miss = await deliver(id, '{}');
      assert.equal(miss.status, 404);
      assert.equal(miss.json.error.code, 'not-found');
    }
  });

  await t.test('the body limit is 1 MiB', async () => {
    const prefix = '{"type":"order.paid","id":"big","data":{"ref":"r-big","amount":1},"pad":"';
    const exact = `${prefix}${'x'.repeat(1048576 - prefix.length - 2)}"}`;
    assert.equal(Buffer.byteLength(exact), 1048576);
    let res = await pay('pay', exact);
    assert.equal(res.status, 200, res.text);
    res = await pay('pay', `${exact} `);
    assert.equal(res.status, 413);
    assert.equal(res.json.error.code, 'body-too-large');
  });

  await t.test('an upsert updates the matched record', async () => {
    const res = await pay('pay', { type: 'order.paid', id: 'evt-1', data: { ref: 'r-1', amount: 42 } });
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.affected, 1);
    const rows = await orders();
    assert.deepEqual(rows.find((r) => r.ref === 'r-1'), { ref: 'r-1', status: 'paid', amount: 42 });
  });

  await t.test('lineage refusals', async () => {
    const hops = (n) => Array.from({ length: n }, (_, i) => `app-${i}`);
    const cases = [
      [hops(7), 200, null],
      [hops(8), 409, 'Webhook delivery exceeded the managed hop limit.'],
      [hops(9), 400, 'Webhook lineage is malformed.'],
      [['other', 'shop'], 409, 'Webhook delivery cycle detected.'],
      [['Upper'], 400, 'Webhook lineage is malformed.'],
      [['same', 'same'], 400, 'Webhook lineage is malformed.'],
    ];
    for (const [lineage, status, message] of cases) {
      const res = await pay('pay', {
        type: 'order.seen', id: `lin-${lineage.length}-${lineage[0]}`, _tavix: { webhookLineage: lineage },
      });
      assert.equal(res.status, status, `${lineage}: ${res.text}`);
      if (message) assert.equal(res.json.error.message, message);
    }
  });

  await t.test('a configured reply answers a verification request', async () => {
    const before = await receipts();
    const res = await pay('pay', { type: 'url_verification', challenge: { token: 'c-123' } });
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json, { token: 'c-123' });
    assert.equal(await receipts(), before);
  });

  await t.test('a type outside the allowlist is received but not handled', async () => {
    const res = await pay('pay', { type: 'order.refunded', id: 'evt-9', data: { ref: 'r-9' } });
    assert.deepEqual(res.json, { received: true, handled: false, duplicate: false, affected: 0 });
    assert.equal((await orders()).some((r) => r.ref === 'r-9'), false);
  });

  await t.test('a failing second action rolls back the first', async () => {
    const before = await receipts();
    const res = await pay('twostep', { type: 'order.created', id: 'evt-2', ref: 'r-rollback' });
    assert.equal(res.status, 503);
    assert.deepEqual(res.json, { error: { code: 'apply-failed', message: 'Webhook could not be applied; retry later.' } });
    assert.equal((await orders()).some((r) => r.ref === 'r-rollback'), false);
    assert.equal(await receipts(), before);
    const [row] = await query(s.db, "SELECT lastStatus, lastError FROM qs_webhooks WHERE endpointId = 'twostep'");
    assert.equal(row.lastStatus, 'failed');
    assert.match(row.lastError, /^webhook function "notify" is not deployed: /);
  });

  let state;
  await t.test('the same state again is unchanged', async () => {
    let res = record(await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody(declarations)));
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json.changes.map((c) => c.status), ['unchanged', 'unchanged', 'unchanged']);
    res = record(await s.call('GET', '/api/tavix/webhooks-state'));
    assert.equal(res.status, 200);
    state = res.json;
    assert.equal(state.stateHash, stateHash(declarations));
    assert.equal(state.snapshotHash, snapshotHash(state.definitions));
    for (const d of state.definitions) {
      assert.equal(d.secretConfigured, true);
      assert.match(d.sealedSecret, /^enc:v1:/);
      assert.match(d.recordId, /^[a-z0-9]{15}$/);
    }
    // The snapshot posted back as it came changes nothing.
    res = record(await s.call('POST', '/api/tavix/webhooks-reconcile', {
      definitions: state.definitions, stateHash: state.stateHash, snapshotHash: state.snapshotHash,
    }));
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json.changes.map((c) => c.status), ['unchanged', 'unchanged', 'unchanged']);
    // Secrets survive an artifact: the endpoint still verifies.
    const again = await github('{"ref":"r-3"}', 'd-3');
    assert.equal(again.json.handled, true);
  });

  await t.test('removed endpoints keep their receipts and counters', async () => {
    const receiptRows = () => query(s.db,
      'SELECT endpointId, COUNT(*) AS n FROM qs_webhook_events GROUP BY endpointId ORDER BY endpointId');
    const counterRows = () => query(s.db,
      'SELECT scopeKey, receiptCount, receiptBytes FROM qs_webhook_receipt_counters ORDER BY scopeKey');
    const [receiptsBefore, countersBefore] = [await receiptRows(), await counterRows()];
    assert.ok(receiptsBefore.some((r) => r.endpointId === 'pay'));
    let res = await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody([declarations[0]]));
    assert.deepEqual(res.json.changes.map((c) => `${c.id}:${c.status}`).sort(),
      ['gh:unchanged', 'pay:removed', 'twostep:removed']);
    assert.deepEqual(await receiptRows(), receiptsBefore);
    assert.deepEqual(await counterRows(), countersBefore);
    // Declared again with its secret, the endpoint still knows what it applied.
    res = await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody(declarations));
    assert.equal(res.status, 200, res.text);
    for (const endpointId of ['pay', 'twostep']) {
      res = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId, secret: paySecret });
      assert.equal(res.status, 204, res.text);
    }
    res = await pay('pay', { type: 'order.paid', id: 'evt-1', data: { ref: 'r-1', amount: 42 } });
    assert.deepEqual(res.json, { received: true, handled: true, duplicate: true, affected: 0 });
    assert.deepEqual(await receiptRows(), receiptsBefore);
  });

  await t.test('finalize retires deliveries of generations that are gone', async () => {
    execFileSync('sqlite3', [s.db, `INSERT INTO qs_webhook_deliveries (id, deliveryId, subscriptionId,
      subscriptionRecordId, subscriptionSpecHash, eventId, eventType, sourceCollection, sourceRecordId, action, url,
      payload, payloadBytes, status, attempts) VALUES ('retiredrow00001', 'del_1', 'gone', 'goneid000000001',
      '${specA}', 'evt_1', 'orders.created', 'orders', 'r1', 'create', 'https://example.com/hook', '{}', 2,
      'pending', 0)`]);
    const res = record(await s.call('POST', '/api/tavix/webhooks-finalize'));
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json, { finalized: true });
    const [row] = await query(s.db, "SELECT status, lastError FROM qs_webhook_deliveries WHERE id = 'retiredrow00001'");
    assert.deepEqual(row, { status: 'dead', lastError: 'Subscription generation was retired.' });
  });

  await t.test('no secret leaves the process in clear', async () => {
    // Superusers see the stored rows, their secrets in the sealed form only.
    const listed = record(await s.call('GET', '/api/collections/qs_webhooks/records'));
    assert.equal(listed.status, 200);
    for (const item of listed.json.items) assert.match(item.secret, /^(enc:v1:.+)?$/);
    // A secret a superuser writes into a row is sealed on the way in.
    const gh = listed.json.items.find((i) => i.endpointId === 'gh');
    const edited = record(await s.call('PATCH', `/api/collections/qs_webhooks/records/${gh.id}`,
      { secret: githubSecret }));
    assert.equal(edited.status, 200, edited.text);
    assert.match(edited.json.secret, /^enc:v1:/);
    const again = await github('{"ref":"r-4"}', 'd-4');
    assert.equal(again.json.handled, true);
    for (const secret of [githubSecret, paySecret]) {
      for (const text of answers) assert.equal(text.includes(secret), false, 'an answer holds a secret');
      assert.equal(JSON.stringify(state).includes(secret), false);
      const [{ n }] = await query(s.db, `SELECT COUNT(*) AS n FROM qs_webhooks WHERE secret LIKE '%${secret}%'
        OR secretFingerprint LIKE '%${secret}%' OR config LIKE '%${secret}%'`);
      assert.equal(n, 0);
      const aux = path.join(s.dataDir, 'auxiliary.db');
      const [{ logs }] = await query(aux, `SELECT COUNT(*) AS logs FROM _logs WHERE data LIKE '%${secret}%'
        OR message LIKE '%${secret}%'`);
      assert.equal(logs, 0);
      for (const file of readdirSync(s.dataDir)) {
        if (!file.endsWith('.db') && !file.endsWith('-wal')) continue;
        assert.equal(readFileSync(path.join(s.dataDir, file)).includes(secret), false, `${file} holds a secret`);
      }
    }
    const stored = await query(s.db, 'SELECT secret FROM qs_webhooks');
    for (const { secret } of stored) assert.match(secret, /^enc:v1:/);
  });

  await t.test('a replaced secret is never set again, so nothing it verified applies twice', async () => {
    const refusal = { error: { code: 'invalid-secret',
      message: 'choose a new secret: the receipts of this one were released' } };
    let res = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: 'gh', secret: `${githubSecret}-next` });
    assert.equal(res.status, 204, res.text);
    // An operator restoring the earlier secret, through the route or a
    // rollback to a snapshot taken before the change.
    res = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: 'gh', secret: githubSecret });
    assert.equal(res.status, 400, res.text);
    assert.deepEqual(res.json, refusal);
    res = await s.call('POST', '/api/tavix/webhooks-reconcile', {
      definitions: state.definitions, stateHash: state.stateHash, snapshotHash: state.snapshotHash,
    });
    assert.equal(res.status, 422, res.text);
    assert.deepEqual(res.json, { error: { code: 'invalid-webhook', message: `gh: ${refusal.error.message}` } });
    const edited = await s.call('PATCH', `/api/collections/qs_webhooks/records/${state.definitions
      .find((d) => d.endpointId === 'gh').recordId}`, { secret: githubSecret });
    assert.notEqual(edited.status, 200, edited.text);
    // The first delivery does not verify under the secret that is set.
    const replayed = await github('{"ref":"r-1"}');
    assert.equal(replayed.status, 400, replayed.text);
    assert.equal((await orders()).filter((r) => r.ref === 'r-1').length, 1);
    // Nor does an edit carry it back by turning the row outbound and then
    // inbound again.
    const row = `/api/collections/qs_webhooks/records/${state.definitions.find((d) => d.endpointId === 'gh').recordId}`;
    const outbound = await s.call('PATCH', row, { direction: 'outbound', secret: githubSecret });
    assert.equal(outbound.status, 200, outbound.text);
    const inbound = await s.call('PATCH', row, { direction: 'inbound' });
    assert.notEqual(inbound.status, 200, inbound.text);
    assert.deepEqual(await query(s.db, "SELECT direction FROM qs_webhooks WHERE endpointId = 'gh'"),
      [{ direction: 'outbound' }]);
  });
});

function write(dbFile, sql) {
  execFileSync('sqlite3', [dbFile, sql]);
}

test('older stored secrets are sealed at start', async (t) => {
  const s = await setup(t);
  let res = await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody([declarations[0]]));
  assert.equal(res.status, 200, res.text);
  await s.srv.stop();
  const legacy = 'legacy-plain-secret-0123456789';
  write(s.db, `UPDATE qs_webhooks SET secret = '${legacy}', secretConfigured = 1, secretFingerprint = ''`);

  // A hosted process without a key refuses to start over a plain secret.
  const hosted = await run([`--dir=${s.dataDir}`, 'superuser', 'upsert', 'x@example.com', 'password-12345'],
    { env: { TAVIX_CLOUD: '1' } });
  assert.notEqual(hosted.code, 0);
  assert.match(hosted.stderr,
    /appwebhook: migrate webhook secrets: webhook secrets are stored, but the encryption key is unavailable/);

  // With a configured key the row is resealed and still verifies.
  const key = 'k'.repeat(32);
  const srv = await serve({ dataDir: s.dataDir, args: ['--encryptionEnv=WEBHOOK_TEST_KEY'],
    env: { WEBHOOK_TEST_KEY: key } });
  t.after(() => srv.cleanup());
  const [row] = await query(s.db, 'SELECT secret, secretFingerprint FROM qs_webhooks');
  assert.match(row.secret, /^enc:v1:/);
  assert.match(row.secretFingerprint, /^[0-9a-f]{64}$/);
  assert.equal(row.secret.includes(legacy), false);
  const body = '{"ref":"r-legacy"}';
  res = await fetch(`${srv.url}/api/tavix/webhooks/gh`, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      'X-Hub-Signature-256': `sha256=${sign(legacy, body)}`,
      'X-GitHub-Delivery': 'd-legacy',
      'X-GitHub-Event': 'push',
    },
    body,
  });
  assert.equal(res.status, 200, await res.text());
});

test('an endpoint an earlier release stored with null beside a pointer applies after the upgrade', async (t) => {
  const s = await setup(t);
  // What the earlier release accepted: a null value beside each pointer.
  const older = structuredClone(declarations[1]);
  older.config.actions[0].values[1].value = null;
  older.config.responses[0].body.value = null;
  let res = await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody([declarations[1]]));
  assert.equal(res.status, 200, res.text);
  res = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: 'pay', secret: paySecret });
  assert.equal(res.status, 204, res.text);
  await s.srv.stop();
  // The rows as the earlier release kept them: the declaration it accepted,
  // and one that no release can load.
  const quoted = (v) => JSON.stringify(v).replaceAll("'", "''");
  write(s.db, `UPDATE qs_webhooks SET config = '${quoted(older.config)}' WHERE endpointId = 'pay'`);
  write(s.db, `INSERT INTO qs_webhooks (id, endpointId, direction, name, enabled, provider, config, specHash)
    VALUES ('brokenendpoint1', 'broken', 'inbound', 'Broken', 1, 'hmac-sha256', '{"events":[],"actions":[]}',
    '${specA}')`);

  const srv = await serve({ dataDir: s.dataDir });
  t.after(() => srv.cleanup());
  const pay = (payload) => {
    const body = JSON.stringify(payload);
    return fetch(`${srv.url}/api/tavix/webhooks/pay`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Pay-Signature': `sha256=${sign(paySecret, body)}` },
      body,
    });
  };
  res = await pay({ type: 'order.paid', id: 'evt-older', data: { ref: 'r-older', amount: 7 } });
  assert.equal(res.status, 200, await res.text());
  assert.deepEqual(await query(s.db, "SELECT ref, status, amount FROM orders WHERE ref = 'r-older'"),
    [{ ref: 'r-older', status: 'paid', amount: 7 }]);
  res = await pay({ type: 'url_verification', challenge: { token: 'c-older' } });
  assert.deepEqual(await res.json(), { token: 'c-older' });

  // The same declaration deploys again as it was stored.
  const auth = await fetch(`${srv.url}/api/collections/_superusers/auth-with-password`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ identity: 'root@example.com', password: 'root-password-123' }),
  });
  const { token } = await auth.json();
  res = await fetch(`${srv.url}/api/tavix/webhooks-reconcile`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: token },
    body: JSON.stringify(reconcileBody([older])),
  });
  assert.equal(res.status, 200, await res.text());

  // The start named the endpoint that does not load.
  const stopped = await srv.stop();
  assert.equal(stopped.code, 0, stopped.stderr);
  const logged = await query(path.join(s.dataDir, 'auxiliary.db'),
    "SELECT message, data FROM _logs WHERE message LIKE 'appwebhook: stored endpoint cannot be loaded%'");
  assert.equal(logged.length, 1, JSON.stringify(logged));
  assert.equal(JSON.parse(logged[0].data).endpointId, 'broken');
  assert.match(JSON.parse(logged[0].data).err, /provider\/verification mismatch/);
});

test('a hosted process outside the fleet layout holds deliveries back', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const srv = await serve({ dataDir: path.join(tmp.dir, 'qs_data'), args: ['--encryptionEnv=WEBHOOK_TEST_KEY'],
    env: { TAVIX_CLOUD: '1', WEBHOOK_TEST_KEY: 'k'.repeat(32) } });
  t.after(() => srv.cleanup());
  const res = await fetch(`${srv.url}/api/tavix/webhooks/gh`, { method: 'POST', body: '{}' });
  assert.equal(res.status, 503);
  assert.equal((await res.json()).error.code, 'migration-in-progress');
});

test('backup-only processes have no webhook routes or collections', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const srv = await serve({ dataDir: path.join(tmp.dir, 'qs_data'), env: { TAVIX_BACKUP_ONLY: '1' } });
  t.after(() => srv.cleanup());
  const res = await fetch(`${srv.url}/api/tavix/webhooks/gh`, { method: 'POST', body: '{}' });
  assert.equal(res.status, 404);
  const body = await res.json();
  assert.equal(body.error, undefined);  // the framework's own form
  const rows = await query(path.join(srv.dataDir, 'data.db'), "SELECT name FROM _collections WHERE name LIKE 'qs_%'");
  assert.deepEqual(rows, []);
});

// The stripe package's own test signer, an independent check of that scheme.
const peerRequire = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'peers', 'package.json'));
const stripePackage = peerRequire('stripe');

const schemeSecret = 'scheme-secret-0123456789-abcdef';
const swKey = Buffer.from('standard-webhooks-key-material!!');
const swSecret = `whsec_${swKey.toString('base64')}`;
const appURL = 'http://localhost:8090';  // the default application URL
const now = () => String(Math.floor(Date.now() / 1000));
const hmac = (alg, key, data, enc = 'hex') => createHmac(alg, key).update(data).digest(enc);
const mark = (ref) => [{ type: 'insert', collection: 'orders', values: [{ field: 'ref', value: ref }] }];
const fromBody = { eventId: { path: '/id' }, eventType: { path: '/type' } };

// One endpoint configuration per scheme, each signed here from the scheme's
// public definition.
// name -> [verification and sources, secret, signer(body, key, id) -> { body, headers }]
const schemes = {
  hmac: [{
    verification: {
      type: 'hmac', header: 'X-Sig', encoding: 'base64', algorithm: 'sha1',
      signingString: [{ header: 'X-Time' }, { literal: '.' }, { body: true }],
      timestamp: { part: { header: 'X-Time' }, maxAgeSeconds: 300 },
    },
    ...fromBody,
  }, schemeSecret, (body, key) => {
    const ts = now();
    return { body, headers: { 'X-Time': ts, 'X-Sig': hmac('sha1', key, `${ts}.${body}`, 'base64') } };
  }],
  'hmac-sha256': [{
    verification: { type: 'hmac-sha256', header: 'X-Sig', prefix: 'v=', encoding: 'hex' }, ...fromBody,
  }, schemeSecret, (body, key) => ({ body, headers: { 'X-Sig': `v=${hmac('sha256', key, body)}` } })],
  github: [{
    verification: { type: 'github' }, eventId: { header: 'X-GitHub-Delivery' }, eventType: { header: 'X-GitHub-Event' },
  }, schemeSecret, (body, key, id) => ({
    body,
    headers: {
      'X-Hub-Signature-256': `sha256=${hmac('sha256', key, body)}`, 'X-GitHub-Delivery': id, 'X-GitHub-Event': 'e',
    },
  })],
  stripe: [{ verification: { type: 'stripe' }, ...fromBody }, schemeSecret, (body, key) => {
    const ts = now();
    return { body, headers: { 'Stripe-Signature': `t=${ts},v1=${hmac('sha256', key, `${ts}.${body}`)}` } };
  }],
  slack: [{ verification: { type: 'slack' }, ...fromBody }, schemeSecret, (body, key) => {
    const ts = now();
    return {
      body,
      headers: { 'X-Slack-Request-Timestamp': ts, 'X-Slack-Signature': `v0=${hmac('sha256', key, `v0:${ts}:${body}`)}` },
    };
  }],
  square: [{ verification: { type: 'square' }, eventId: { path: '/event_id' }, eventType: { path: '/type' } }, schemeSecret,
    (body, key) => ({
      body,
      headers: { 'X-Square-HmacSha256-Signature': hmac('sha256', key, `${appURL}/api/tavix/webhooks/square${body}`,
        'base64') },
    })],
  twilio: [{ verification: { type: 'twilio' }, eventId: { bodySha256: true }, eventType: { value: 'e' } }, schemeSecret,
    (_body, key, id) => {
      const params = { CallSid: id, From: '+15550001111', To: '+15550002222' };
      const signed = Object.keys(params).sort().map((k) => `${k}${params[k]}`).join('');
      return {
        body: new URLSearchParams(params).toString(),
        headers: {
          'Content-Type': 'application/x-www-form-urlencoded',
          'X-Twilio-Signature': hmac('sha1', key, `${appURL}/api/tavix/webhooks/twilio${signed}`, 'base64'),
        },
      };
    }],
  shopify: [{
    verification: { type: 'shopify' }, eventId: { header: 'X-Shopify-Webhook-Id' },
    eventType: { header: 'X-Shopify-Topic' },
  }, schemeSecret, (body, key, id) => ({
    body,
    headers: {
      'X-Shopify-Hmac-Sha256': hmac('sha256', key, body, 'base64'), 'X-Shopify-Webhook-Id': id, 'X-Shopify-Topic': 'e',
    },
  })],
  mailgun: [{ verification: { type: 'mailgun' }, eventId: { path: '/signature/token' }, eventType: { path: '/type' } },
    schemeSecret, (_body, key, id) => {
      const ts = now();
      return {
        body: JSON.stringify({ type: 'e', signature: { timestamp: Number(ts), token: id, signature: hmac('sha256', key, `${ts}${id}`) } }),
        headers: {},
      };
    }],
  'standard-webhooks': [{
    verification: { type: 'standard-webhooks' }, eventId: { header: 'webhook-id' }, eventType: { path: '/type' },
  }, swSecret, (body, key, id) => {
    const ts = now();
    const k = key === swSecret ? swKey : Buffer.from(key);
    return {
      body,
      headers: {
        'webhook-id': id, 'webhook-timestamp': ts,
        'webhook-signature': `v1,${hmac('sha256', k, `${id}.${ts}.${body}`, 'base64')}`,
      },
    };
  }],
  bearer: [{ verification: { type: 'bearer', header: 'Authorization', prefix: 'Bearer ' }, ...fromBody }, schemeSecret,
    (body, key) => ({ body, headers: { Authorization: `Bearer ${key}` } })],
};


// One endpoint per scheme, each signed here from the scheme's public
// definition: a correct delivery is applied, a wrong one refused.
test('every scheme accepts its signature and refuses a wrong one', async (t) => {
  const s = await setup(t);
  const defs = Object.entries(schemes).map(([provider, [config]]) => ({
    endpointId: provider.replace('hmac-sha256', 'hmacsha'),
    direction: 'inbound',
    name: provider,
    enabled: true,
    provider,
    specHash: createHash('sha256').update(provider).digest('hex'),
    config: { events: ['e'], ...config, actions: mark(provider) },
  }));
  let res = await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody(defs));
  assert.equal(res.status, 200, res.text);
  for (const d of defs) {
    res = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: d.endpointId, secret: schemes[d.provider][1] });
    assert.equal(res.status, 204, `${d.provider}: ${res.text}`);
  }
  for (const d of defs) {
    const [, key, signer] = schemes[d.provider];
    const send = (signedWith, id) => {
      const msg = signer(JSON.stringify({ id, event_id: id, type: 'e' }), signedWith, id);
      return s.call('POST', `/api/tavix/webhooks/${d.endpointId}`, msg.body, {
        auth: false, headers: { 'Content-Type': 'application/json', ...msg.headers },
      });
    };
    const good = await send(key, `${d.endpointId}-1`);
    assert.equal(good.status, 200, `${d.provider}: ${good.text}`);
    assert.deepEqual(good.json, { received: true, handled: true, duplicate: false, affected: 1 }, d.provider);
    const wrongKey = d.provider === 'standard-webhooks' ? `whsec_${Buffer.from('another-key-material-here!!!!').toString('base64')}`
      : 'wrong-secret-0123456789-abcdef';
    const bad = await send(wrongKey, `${d.endpointId}-2`);
    assert.equal(bad.status, 400, `${d.provider}: ${bad.text}`);
    assert.equal(bad.json.error.code, 'bad-signature', d.provider);
  }
  const rows = await query(s.db, 'SELECT ref FROM orders ORDER BY ref');
  assert.deepEqual(rows.map((r) => r.ref), Object.keys(schemes).sort());
  {
    const payload = JSON.stringify({ id: 'stripe-pkg-1', type: 'e' });
    const header = stripePackage.webhooks.generateTestHeaderString({ payload, secret: schemeSecret });
    const signed = await s.call('POST', '/api/tavix/webhooks/stripe', payload, {
      auth: false, headers: { 'Content-Type': 'application/json', 'Stripe-Signature': header },
    });
    assert.equal(signed.status, 200, `stripe package signer: ${signed.text}`);
    assert.equal(signed.json.affected, 1);
    const forged = stripePackage.webhooks.generateTestHeaderString({ payload, secret: 'another-secret' });
    const refused = await s.call('POST', '/api/tavix/webhooks/stripe', payload, {
      auth: false, headers: { 'Content-Type': 'application/json', 'Stripe-Signature': forged },
    });
    assert.equal(refused.status, 400, refused.text);
  }
  // The bearer token travels in a header: it is not logged either.
  for (const file of readdirSync(s.dataDir)) {
    if (!file.endsWith('.db') && !file.endsWith('-wal')) continue;
    const bytes = readFileSync(path.join(s.dataDir, file));
    for (const needle of [schemeSecret, swSecret]) assert.equal(bytes.includes(needle), false, `${file} holds a secret`);
  }
});

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

// The schemes whose signature binds a time, each with what names an event
// in its receipt's key, read from the delivery as the declaration reads it.
const timestamped = {
  hmac: (msg, config) => (config.eventId.bodySha256 ? sha256(msg.body)
    : `${sha256(msg.body)}\0${JSON.parse(msg.body).id}`),
  stripe: (msg) => JSON.parse(msg.body).id,
  slack: (msg) => JSON.parse(msg.body).id,
  'standard-webhooks': (msg) => msg.headers['webhook-id'],
  mailgun: (msg) => {
    const { timestamp, token } = JSON.parse(msg.body).signature;
    return sha256(`${timestamp}${token}`);
  },
};

// A sender delivers again whenever an answer is lost, and anyone holding a
// captured request may send it again: neither applies an event twice, after
// a redeploy or after an upgrade from receipts the previous build stored.
test('a timestamped event is applied once across redeploys and an upgrade', async (t) => {
  let s = await setup(t);
  const configOf = (provider, spec) => {
    const config = { events: ['e'], ...schemes[provider][0], actions: mark(provider) };
    // The second declaration reads the event another way.
    if (provider === 'hmac' && spec === 'two') config.eventId = { bodySha256: true };
    return config;
  };
  const specOf = (provider, spec) => sha256(`${provider}:${spec}`);
  const declare = async (spec) => {
    const defs = Object.keys(timestamped).map((provider) => ({
      endpointId: provider, direction: 'inbound', name: provider, enabled: true, provider,
      specHash: specOf(provider, spec), config: configOf(provider, spec),
    }));
    const res = await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody(defs));
    assert.equal(res.status, 200, res.text);
  };
  const signed = (provider, id) => {
    const [, key, signer] = schemes[provider];
    return signer(JSON.stringify({ id, event_id: id, type: 'e' }), key, id);
  };
  const deliver = async (step, msgs, duplicate) => {
    for (const [provider, msg] of Object.entries(msgs)) {
      const res = await s.call('POST', `/api/tavix/webhooks/${provider}`, msg.body, {
        auth: false, headers: { 'Content-Type': 'application/json', ...msg.headers },
      });
      assert.equal(res.status, 200, `${provider}, ${step}: ${res.text}`);
      assert.equal(res.json.duplicate, duplicate, `${provider}, ${step}`);
    }
  };
  // Each retry is signed again with a fresh timestamp; a mailgun event is
  // named by its signed timestamp and token, so only its replay is one.
  const resigned = (id) => Object.fromEntries(Object.keys(timestamped).filter((p) => p !== 'mailgun')
    .map((p) => [p, signed(p, `${p}-${id}`)]));
  const nextSecond = () => new Promise((r) => { setTimeout(r, 1100); });

  await declare('one');
  for (const provider of Object.keys(timestamped)) {
    const res = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: provider, secret: schemes[provider][1] });
    assert.equal(res.status, 204, res.text);
  }
  const first = Object.fromEntries(Object.keys(timestamped).map((p) => [p, signed(p, `${p}-1`)]));
  await deliver('first', first, false);
  await deliver('again', first, true);
  await declare('two');
  await deliver('replayed after a redeploy', first, true);
  await nextSecond();
  await deliver('re-signed after a redeploy', resigned(1), true);

  // Receipts as the previous build stored them: the key also held the
  // provider and the declaration's specHash, and no earlier declaration
  // was kept.
  const second = Object.fromEntries(Object.keys(timestamped).map((p) => [p, signed(p, `${p}-2`)]));
  await deliver('a second event', second, false);
  await s.srv.stop();
  for (const [provider, msg] of Object.entries(second)) {
    const named = timestamped[provider](msg, configOf(provider, 'two'));
    const key = sha256([provider, provider, specOf(provider, 'two'), named].join('\0'));
    write(s.db, `UPDATE qs_webhook_events SET eventKey = '${key}' WHERE endpointId = '${provider}' AND eventId = `
      + `'${provider}-2'`);
  }
  // That build had no past declarations: their collection is made by the
  // upgrade, after every endpoint.
  write(s.db, 'DELETE FROM qs_webhook_past_declarations');
  write(s.db, "UPDATE _collections SET created = strftime('%Y-%m-%d %H:%M:%fZ', 'now') "
    + "WHERE name = 'qs_webhook_past_declarations'");
  const ctx = await serveWithSuperuser(t, { dir: s.dir });
  s = { ...s, ...ctx, call: callerOf(ctx) };
  await deliver('replayed after the upgrade', second, true);
  await declare('three');
  await deliver('replayed after the upgrade and a redeploy', second, true);
  await nextSecond();
  await deliver('re-signed after the upgrade and a redeploy', resigned(2), true);

  const rows = await query(s.db, 'SELECT ref, COUNT(*) AS n FROM orders GROUP BY ref ORDER BY ref');
  assert.deepEqual(rows, Object.keys(timestamped).sort().map((ref) => ({ ref, n: 2 })));
});

test('an event received before its event id moved stays a duplicate after any number of later redeploys', async (t) => {
  const s = await setup(t);
  const kinds = ['slack', 'hmac', 'bearer'];
  // `pointer` is where the event id is read; `spec` stands for everything
  // else a redeploy may change.
  const declare = async (pointer, spec) => {
    const defs = kinds.map((provider) => ({
      endpointId: provider, direction: 'inbound', name: provider, enabled: true, provider,
      specHash: sha256(`${provider}:${spec}`),
      config: { events: ['e'], ...schemes[provider][0], eventId: { path: pointer }, actions: mark(provider) },
    }));
    const res = await s.call('POST', '/api/tavix/webhooks-reconcile', reconcileBody(defs));
    assert.equal(res.status, 200, res.text);
  };
  const deliver = async (step, duplicate) => {
    for (const provider of kinds) {
      const [, key, signer] = schemes[provider];
      const id = `${provider}-evt-c`;
      const msg = signer(JSON.stringify({ id, alt: `${id}-alt`, type: 'e' }), key, id);
      const res = await s.call('POST', `/api/tavix/webhooks/${provider}`, msg.body, {
        auth: false, headers: { 'Content-Type': 'application/json', ...msg.headers },
      });
      assert.equal(res.status, 200, `${provider}, ${step}: ${res.text}`);
      assert.equal(res.json.duplicate, duplicate, `${provider}, ${step}`);
    }
  };
  await declare('/id', 0);
  for (const provider of kinds) {
    const res = await s.call('POST', '/api/tavix/webhooks/secret', { endpointId: provider, secret: schemes[provider][1] });
    assert.equal(res.status, 204, res.text);
  }
  await deliver('first', false);
  await declare('/alt', 1);
  await deliver('a retry after the event id moved', true);
  for (let spec = 2; spec <= 10; spec++) await declare('/alt', spec);
  await deliver('a retry after nine more redeploys', true);
  const rows = await query(s.db, 'SELECT ref, COUNT(*) AS n FROM orders GROUP BY ref ORDER BY ref');
  assert.deepEqual(rows, [...kinds].sort().map((ref) => ({ ref, n: 1 })));
});
