// App functions running for real: HTTP calls under a real Deno child that
// read and write records through the broker and read a secret (redacted in
// the history), a record trigger, a schedule's catch-up fire, retries on
// the retry schedule until the last attempt, lease recovery after the
// server is killed, fetch refusals, and the hosted path through a scripted
// function daemon with its frame faults.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { query, serve, serveWithSuperuser, startPeer, tempDir } from './harness.mjs';
import { call, declare, deployment } from './function_deploy.mjs';
import { denoBin, installBundle } from './function_runtime.mjs';

const none = { database: { mode: 'none' }, email: false };

function fn(id, bundleHash, extra = {}) {
  return declare({
    id,
    name: `Function ${id}`,
    entry: `functions/${id}.ts`,
    enabled: true,
    triggers: [{ type: 'http', methods: ['GET', 'POST'], auth: 'public' }],
    capabilities: none,
    bundleHash,
    ...extra,
  });
}

async function deploy(api, token, defs) {
  const res = await call(api, 'POST', '/api/tavix/functions-reconcile', { token, body: deployment(defs) });
  assert.equal(res.status, 200, res.text);
}

async function notesCollection(api, token) {
  const res = await call(api, 'POST', '/api/collections', {
    token,
    body: { name: 'notes', type: 'base', listRule: '', viewRule: '', createRule: '', fields: [{ name: 'title', type: 'text' }] },
  });
  assert.equal(res.status, 200, res.text);
}

// Writes to the server's database from outside, as time passing would.
function sql(dataDir, statement) {
  execFileSync('sqlite3', [path.join(dataDir, 'data.db'), `PRAGMA busy_timeout=5000; ${statement}`]);
}

async function until(what, probe, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const rows = (dataDir, where) => query(path.join(dataDir, 'data.db'),
  `SELECT * FROM qs_function_invocations WHERE ${where} ORDER BY created`);

const denoEnv = { TAVIX_DENO_BIN: denoBin, TAVIX_FUNCTIOND_SOCKET: '', TAVIX_CLOUD: '' };

test('an HTTP call under Deno reads a secret, writes and lists records, logs redacted', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const hash = installBundle(tmp.dir, `async (ctx) => {
    const key = await ctx.secret('API_KEY');
    await ctx.log('calling with ' + key, { token: key, note: 'key=' + key, n: 1 });
    const input = ctx.invoke.event.input;
    const created = await ctx.db.create('notes', { title: input.title });
    const list = await ctx.db.list('notes', { where: { field: 'title', op: 'eq', value: input.title } });
    let denied = null;
    try { await ctx.db.list('secrets_elsewhere', {}); } catch (e) { denied = e.code; }
    return { status: 201, headers: { 'X-Fn': 'yes', 'Set-Cookie': 'a=b' },
             body: { id: created.id, count: list.totalItems, keyLength: key.length, denied,
                     auth: ctx.invoke.auth, method: ctx.invoke.request.method } };
  }`);
  const whoami = installBundle(tmp.dir, `async (ctx) => ({ body: { auth: ctx.invoke.auth, headers: ctx.invoke.request.headers } })`);
  const { api, token, dataDir } = await serveWithSuperuser(t, { dir: tmp.dir, env: denoEnv });
  await notesCollection(api, token);
  await deploy(api, token, [fn('notes-http', hash, {
    capabilities: { database: { mode: 'service', collections: ['notes'] }, secrets: ['API_KEY'], email: false },
  }), fn('whoami', whoami, { triggers: [{ type: 'http', methods: ['GET'], auth: 'required' }] })]);

  const guest = await call(api, 'GET', '/api/tavix/functions/whoami');
  assert.equal(guest.status, 401);
  assert.equal(guest.json.data.code, 'authentication-required');
  const me = await api('/api/tavix/functions/whoami', { headers: { Authorization: token, 'X-Long': 'v'.repeat(5000) } });
  const who = await me.json();
  assert.equal(me.status, 200, JSON.stringify(who));
  assert.equal(who.auth.collection, '_superusers');
  assert.equal(who.auth.email, 'root@example.com');
  assert.equal(who.auth.tokenKey, undefined);
  assert.equal(who.headers.Authorization, undefined);
  assert.equal(who.headers['X-Long'].length, 4096);
  const secret = await call(api, 'POST', '/api/tavix/functions/secret', { token, body: { name: 'API_KEY', value: 's3cr3t-value' } });
  assert.ok(secret.status < 300, secret.text);

  const res = await api('/api/tavix/functions/notes-http', {
    method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer nope' },
    body: JSON.stringify({ title: 'hello' }),
  });
  const body = await res.json();
  assert.equal(res.status, 201, JSON.stringify(body));
  assert.equal(res.headers.get('x-fn'), 'yes');
  assert.equal(res.headers.get('set-cookie'), null);
  assert.equal(body.count, 1);
  assert.equal(body.keyLength, 's3cr3t-value'.length);
  assert.equal(body.denied, 'capability-denied');
  assert.equal(body.auth, null);
  assert.equal(body.method, 'POST');
  const note = await call(api, 'GET', `/api/collections/notes/records/${body.id}`);
  assert.equal(note.json.title, 'hello');

  const history = await rows(dataDir, "functionId = 'notes-http'");
  assert.equal(history.length, 1);
  assert.equal(history[0].status, 'succeeded');
  assert.equal(history[0].attempt, 1);
  assert.equal(history[0].payloadBytes, 0);
  assert.match(history[0].logs, /calling with \[REDACTED\]/);
  assert.doesNotMatch(history[0].logs, /s3cr3t-value/);
  const projection = await call(api, 'GET', '/api/tavix/functions-runtime', { token });
  assert.equal(projection.status, 200);
  assert.equal(projection.json.functions[0].secretReadiness.API_KEY, true);
  assert.equal(projection.json.usage.historyRows, 2);
  assert.equal(projection.json.usage.activeRows, 0);

  const wrongMethod = await call(api, 'DELETE', '/api/tavix/functions/notes-http');
  assert.equal(wrongMethod.status, 405);
  assert.equal(wrongMethod.json.data.code, 'method-not-allowed');
});

test('a record trigger and a schedule catch-up run their functions', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const hash = installBundle(tmp.dir, `async (ctx) => ctx.invoke.event`);
  const dir = tmp.dir;
  const dataDir = path.join(dir, 'qs_data');
  let { api, token, srv } = await serveWithSuperuser(t, { dir, env: denoEnv });
  await notesCollection(api, token);
  await deploy(api, token, [
    fn('on-note', hash, { triggers: [{ type: 'record', collection: 'notes', events: ['create', 'update'] }] }),
    fn('hourly', hash, { triggers: [{ type: 'schedule', schedule: 'hourly' }] }),
  ]);
  const created = await call(api, 'POST', '/api/collections/notes/records', { body: { title: 'first' } });
  assert.equal(created.status, 200);
  const [row] = await until('the record invocation', async () => {
    const r = await rows(dataDir, "functionId = 'on-note' AND status = 'succeeded'");
    return r.length ? r : null;
  });
  const event = JSON.parse(row.result);
  assert.equal(event.type, 'record');
  assert.equal(event.action, 'create');
  assert.equal(event.previous, null);
  assert.equal(event.record.title, 'first');
  assert.ok(event.changedFields.includes('title'));
  assert.equal(row.trigger, 'record');

  // The deploy counted the latest fire; forgetting it makes the next start
  // catch it up, once.
  assert.equal((await rows(dataDir, "functionId = 'hourly'")).length, 0);
  await srv.stop();
  sql(dataDir, "UPDATE qs_functions SET scheduleCursors = '{}' WHERE functionId = 'hourly'");
  const again = await serve({ dataDir, env: denoEnv });
  t.after(() => again.cleanup());
  const [fire] = await until('the schedule invocation', async () => {
    const r = await rows(dataDir, "functionId = 'hourly' AND status = 'succeeded'");
    return r.length ? r : null;
  });
  const fireEvent = JSON.parse(fire.result);
  assert.equal(fireEvent.type, 'schedule');
  assert.equal(fireEvent.schedule, 'hourly');
  assert.match(fireEvent.fireAt, /^\d{4}-\d\d-\d\dT\d\d:00:00Z$/);
  assert.match(fire.scheduledKey, /^hourly:[0-9a-f]{16}:/);
});

test('a failing function is retried on the schedule and dead after its last attempt', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const hash = installBundle(tmp.dir, `async (ctx) => { const e = new Error('upstream down'); e.code = 'upstream'; throw e; }`);
  const { api, token, dataDir } = await serveWithSuperuser(t, { dir: tmp.dir, env: denoEnv });
  await deploy(api, token, [fn('flaky', hash)]);
  const run = await call(api, 'POST', '/api/tavix/functions/flaky/run', { token, body: { n: 1 } });
  assert.equal(run.status, 202, run.text);
  const id = run.json.invocationId;
  const attemptDone = (n) => until(`attempt ${n}`, async () => {
    const [r] = await rows(dataDir, `invocationId = '${id}'`);
    return r && r.attempt === n && r.status !== 'running' ? r : null;
  });
  const delay = (r) => (Date.parse(r.nextAttemptAt.replace(' ', 'T')) - Date.parse(r.startedAt.replace(' ', 'T'))) / 1000;

  let r = await attemptDone(1);
  assert.equal(r.status, 'pending');
  assert.equal(r.lastErrorCode, 'upstream');
  assert.equal(r.lastError, 'upstream down');
  assert.ok(Math.abs(delay(r) - 60) < 10, `delay ${delay(r)}`);
  // Time passes: the due time moves to now.
  sql(dataDir, `UPDATE qs_function_invocations SET nextAttemptAt = '2000-01-01 00:00:00.000Z' WHERE invocationId = '${id}'`);
  r = await attemptDone(2);
  assert.equal(r.status, 'pending');
  assert.ok(Math.abs(delay(r) - 300) < 10, `delay ${delay(r)}`);
  // Six more failures later: the eighth attempt is the last.
  sql(dataDir, `UPDATE qs_function_invocations SET attempt = 7, nextAttemptAt = '2000-01-01 00:00:00.000Z' WHERE invocationId = '${id}'`);
  r = await attemptDone(8);
  assert.equal(r.status, 'dead');
  assert.equal(r.lastErrorCode, 'upstream');
  const projection = await call(api, 'GET', '/api/tavix/functions-runtime', { token });
  assert.equal(projection.json.usage.activeRows, 0);
  assert.equal(projection.json.usage.failuresLast24Hours, 1);

  // A replay of the dead row is a new pending invocation; the dead row stays.
  const replay = await call(api, 'POST', `/api/tavix/functions/invocations/${r.id}/replay`, { token });
  assert.equal(replay.status, 202, replay.text);
  const [copy] = await rows(dataDir, `invocationId = '${replay.json.invocationId}'`);
  assert.equal(copy.replayOf, id);
  const cancel = await call(api, 'POST', `/api/tavix/functions/invocations/${copy.id}/cancel`, { token });
  assert.equal(cancel.status, 204);
  const [cancelled] = await rows(dataDir, `invocationId = '${replay.json.invocationId}'`);
  assert.equal(cancelled.status, 'cancelled');
  assert.equal(cancelled.lastErrorCode, 'owner-cancelled');
});

test('after kill -9 the leases are recovered and every invocation succeeds exactly once', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const hash = installBundle(tmp.dir, `async (ctx) => {
    await ctx.sleep(1500);
    await ctx.db.create('notes', { title: ctx.invoke.invocation.id });
    return 'done';
  }`);
  const dataDir = path.join(tmp.dir, 'qs_data');
  const { api, token, srv } = await serveWithSuperuser(t, { dir: tmp.dir, env: denoEnv });
  await notesCollection(api, token);
  await deploy(api, token, [fn('slow', hash, { capabilities: { database: { mode: 'service', collections: ['notes'] }, email: false } })]);
  const ids = [];
  for (let i = 0; i < 6; i++) {
    const run = await call(api, 'POST', '/api/tavix/functions/slow/run', { token, body: { i } });
    assert.equal(run.status, 202, run.text);
    ids.push(run.json.invocationId);
  }
  await until('running invocations', async () => (await rows(dataDir, "status = 'running'")).length > 0);
  srv.child.kill('SIGKILL');
  await srv.done;
  const running = await rows(dataDir, "status = 'running'");
  assert.ok(running.length > 0);
  // The leases pass.
  sql(dataDir, "UPDATE qs_function_invocations SET leaseExpiresAt = '2000-01-01 00:00:00.000Z' WHERE status = 'running'");
  const again = await serve({ dataDir, env: denoEnv });
  t.after(() => again.cleanup());
  const done = await until('every invocation finished', async () => {
    const r = await rows(dataDir, "functionId = 'slow'");
    return r.every((x) => x.status === 'succeeded') ? r : null;
  }, 60000);
  assert.equal(done.length, ids.length);
  const notes = await query(path.join(dataDir, 'data.db'), 'SELECT title FROM notes');
  for (const id of ids) assert.equal(notes.filter((n) => n.title === id).length, 1, id);
  for (const r of done.filter((x) => running.some((y) => y.id === x.id))) {
    assert.equal(r.attempt, 2);
  }
  const [counter] = await query(path.join(dataDir, 'data.db'), 'SELECT activeRows FROM qs_function_queue_counters');
  assert.equal(counter.activeRows, 0);
});

// Refusals at dial time (loopback, private and metadata addresses after
// resolution) are covered by the broker's unit tests, which can grant
// address literals; a deployment cannot.
test('fetch refuses plain HTTP, explicit ports, user information, fragments and undeclared hosts', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const hash = installBundle(tmp.dir, `async (ctx) => {
    const out = {};
    for (const url of ['http://api.example.com/', 'https://api.example.com:443/', 'https://user@api.example.com/',
                       'https://api.example.com/#top', 'https://example.org/', 'not a url']) {
      try { await ctx.fetch(url); out[url] = 'sent'; } catch (e) { out[url] = e.code; }
    }
    return { body: out };
  }`);
  const { api, token } = await serveWithSuperuser(t, { dir: tmp.dir, env: denoEnv });
  await deploy(api, token, [fn('fetcher', hash, { capabilities: { database: { mode: 'none' }, fetch: ['api.example.com'], email: false } })]);
  const res = await call(api, 'GET', '/api/tavix/functions/fetcher');
  assert.equal(res.status, 200, res.text);
  assert.ok(res.json, res.text);
  assert.deepEqual(res.json, {
    'http://api.example.com/': 'capability-denied',
    'https://api.example.com:443/': 'capability-denied',
    'https://user@api.example.com/': 'capability-denied',
    'https://api.example.com/#top': 'capability-denied',
    'https://example.org/': 'capability-denied',
    'not a url': 'capability-denied',
  });
});

test('the hosted path runs through the function daemon and turns frame faults into outcomes', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const socket = path.join(tmp.dir, 'functiond.sock');
  const daemon = startPeer('function_daemon.mjs', [socket]);
  t.after(() => daemon.child.kill());
  await daemon.next((e) => e.event === 'listening');
  const h = (c) => c.repeat(64);
  daemon.send({ plan: {
    [h('1')]: { steps: [{ op: 'log', input: { message: 'hi' } }, { op: 'nope' }], result: { ok: true, response: '$values' } },
    [h('2')]: { fault: 'oversize' },
    [h('3')]: { fault: 'unknown-frame' },
    [h('4')]: { fault: 'malformed' },
    [h('5')]: { fault: 'silent' },
    [h('6')]: { fault: 'eof' },
    [h('7')]: { result: { error: { message: 'busy', code: 'admission-rejected' } } },
    [h('8')]: { result: { ok: true, response: { status: 201, headers: { 'x-custom': 'yes', 'Set-Cookie': 'c=d', Server: 'fn', n: 5 }, body: { a: 1 } } } },
    [h('9')]: { result: { ok: true, response: 'plain text' } },
    [h('a')]: { result: { ok: true, response: { status: 700, body: 'odd status' } } },
  } });
  await daemon.next((e) => e.event === 'planned');
  const { api, token } = await serveWithSuperuser(t, {
    dir: tmp.dir, env: { TAVIX_FUNCTIOND_SOCKET: ` ${socket} `, TAVIX_APP_SLUG: 'my-app' },
  });
  await deploy(api, token, [
    fn('ok', h('1')), fn('oversize', h('2')), fn('unknown', h('3')), fn('malformed', h('4')),
    fn('silent', h('5'), { limits: { timeoutSeconds: 1 } }), fn('eof', h('6')), fn('busy', h('7')),
    fn('shaped', h('8')), fn('text', h('9')), fn('odd', h('a')),
  ]);
  const shaped = await api('/api/tavix/functions/shaped');
  assert.equal(shaped.status, 201);
  assert.equal(shaped.headers.get('x-custom'), 'yes');
  assert.equal(shaped.headers.get('set-cookie'), null);
  assert.notEqual(shaped.headers.get('server'), 'fn');
  assert.equal(shaped.headers.get('n'), null);
  assert.match(shaped.headers.get('content-type'), /^application\/json/);
  assert.deepEqual(await shaped.json(), { a: 1 });
  const text = await api('/api/tavix/functions/text');
  assert.equal(text.status, 200);
  assert.equal(text.headers.get('content-type'), 'text/plain; charset=utf-8');
  assert.equal(await text.text(), 'plain text');
  const odd = await api('/api/tavix/functions/odd');
  assert.equal(odd.status, 200);
  assert.equal(await odd.text(), 'odd status');
  const ok = await call(api, 'GET', '/api/tavix/functions/ok?x=1');
  assert.equal(ok.status, 200, ok.text);
  assert.deepEqual(ok.json, [null, { error: { name: 'CapabilityError', message: 'Unknown capability operation.', code: 'capability-denied', permanent: true } }]);
  const invoke = daemon.events.find((e) => e.event === 'invoke' && e.frame.bundleHash === h('1')).frame;
  assert.equal(invoke.type, 'invoke-request');
  assert.equal(invoke.slug, 'my-app');
  assert.equal(invoke.timeoutSeconds, 10);
  assert.equal(invoke.memoryMiB, 128);
  assert.equal(invoke.invocation.trigger, 'http');
  assert.deepEqual(invoke.invocation.lineage, ['ok']);
  assert.equal(invoke.request.url, '/api/tavix/functions/ok?x=1');
  assert.equal(invoke.auth, null);

  for (const [id, status, code] of [
    ['oversize', 500, 'malformed-output'], ['unknown', 500, 'malformed-output'], ['malformed', 500, 'malformed-output'],
    ['silent', 500, 'timeout'], ['eof', 500, 'malformed-output'], ['busy', 429, 'admission-rejected'],
  ]) {
    const res = await call(api, 'GET', `/api/tavix/functions/${id}`);
    assert.equal(res.status, status, `${id}: ${res.text}`);
    assert.equal(res.json.data.code, code, id);
  }
});

test('a hosted app without a daemon socket answers that the dispatcher is unavailable', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  // The fleet layout keeps the fence open only under apps/<name>/qs_data.
  const appDir = path.join(tmp.dir, 'apps', 'demo');
  const { api, token } = await serveWithSuperuser(t, { dir: appDir, env: { TAVIX_CLOUD: '1', TAVIX_FUNCTIOND_SOCKET: '' , TAVIX_ENCRYPTION_KEY: 'k'.repeat(32) }, args: ['--encryptionEnv=TAVIX_ENCRYPTION_KEY'] });
  await deploy(api, token, [fn('cloud', 'c'.repeat(64))]);
  const res = await call(api, 'GET', '/api/tavix/functions/cloud');
  assert.equal(res.status, 503, res.text);
  assert.equal(res.json.data.code, 'runtime-unavailable');
  assert.equal(res.json.message, 'The isolated function dispatcher is unavailable.');
});

test('an e-mail goes out once across a retried attempt', async (t) => {
  const smtp = startPeer('smtp_peer.mjs');
  t.after(() => smtp.child.kill());
  const { port } = await smtp.next((e) => e.event === 'listening');
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const hash = installBundle(tmp.dir, `async (ctx) => {
    const sent = await ctx.call('email.send', { to: ['Ann <ann@example.test>', 7], subject: 'Grüße', text: 'plain body',
                                                html: '<p>html body</p>', replyTo: 'help@example.test' });
    if (ctx.invoke.invocation.attempt === 1) { const e = new Error('try again'); e.code = 'later'; throw e; }
    return sent;
  }`);
  const { api, token, dataDir } = await serveWithSuperuser(t, { dir: tmp.dir, env: denoEnv });
  const settings = await call(api, 'PATCH', '/api/settings', {
    token,
    body: { meta: { senderName: 'Fn App', senderAddress: 'app@example.test' }, smtp: { enabled: true, host: '127.0.0.1', port, tls: false } },
  });
  assert.equal(settings.status, 200, settings.text);
  await deploy(api, token, [fn('mailer', hash, { capabilities: { database: { mode: 'none' }, email: true } })]);
  const run = await call(api, 'POST', '/api/tavix/functions/mailer/run', { token, body: {} });
  assert.equal(run.status, 202, run.text);
  const id = run.json.invocationId;
  const mail = await smtp.next((e) => e.event === 'message');
  assert.deepEqual(mail.envelope, { mailFrom: 'app@example.test', rcptTo: ['ann@example.test'] });
  assert.equal(mail.subject, 'Grüße');
  assert.equal(mail.text.trim(), 'plain body');
  assert.equal(mail.html.trim(), '<p>html body</p>');
  assert.equal(mail.messageId, null);
  await until('the first attempt', async () => {
    const [r] = await rows(dataDir, `invocationId = '${id}'`);
    return r && r.status === 'pending' && r.attempt === 1;
  });
  sql(dataDir, `UPDATE qs_function_invocations SET nextAttemptAt = '2000-01-01 00:00:00.000Z' WHERE invocationId = '${id}'`);
  const [done] = await until('the second attempt', async () => {
    const r = await rows(dataDir, `invocationId = '${id}' AND status = 'succeeded'`);
    return r.length ? r : null;
  });
  assert.deepEqual(JSON.parse(done.result), { deduplicated: true, id: `${id}:email:0` });
  assert.equal(smtp.events.filter((e) => e.event === 'message').length, 1);
});
