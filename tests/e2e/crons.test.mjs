// App cron automations of the built binary: jobs declared as `qs_crons`
// rows through the record API, run at once through the run-now route
// (transitions, notify mails through a local SMTP server), and record
// automations after a create.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { serveWithSuperuser, startPeer, query, tempDir } from './harness.mjs';

let call;
let smtp;
let dataDir;

const mailTo = (address) => smtp.next((e) => e.event === 'message' && e.envelope.rcptTo.includes(address));

before(async (t) => {
  smtp = startPeer('smtp_peer.mjs');
  const { port } = await smtp.next((e) => e.event === 'listening');
  let api;
  let token;
  ({ api, token, dataDir } = await serveWithSuperuser(t));
  call = async (method, p, body, auth = token) => {
    const headers = {};
    if (auth) headers.Authorization = auth;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await api(p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    return { status: res.status, body: text === '' ? null : JSON.parse(text), text };
  };
  const ok = (res, what) => assert.equal(res.status, 200, `${what}: ${res.text}`);
  ok(await call('PATCH', '/api/settings', {
    meta: { senderName: 'Tavix Jobs', senderAddress: 'jobs@example.test' },
    smtp: { enabled: true, host: '127.0.0.1', port, tls: false },
  }), 'settings');
  ok(await call('POST', '/api/collections', {
    name: 'tasks',
    type: 'base',
    fields: [
      { name: 'title', type: 'text' },
      { name: 'owner', type: 'text' },
      { name: 'status', type: 'select', values: ['open', 'done'], maxSelect: 1 },
    ],
  }), 'collection');
});

after(() => smtp?.stop());

async function job(row) {
  const res = await call('POST', '/api/collections/qs_crons/records', {
    collection: 'tasks', enabled: true, specHash: `spec-${row.jobId}`, ...row,
  });
  assert.equal(res.status, 200, res.text);
  return res.body;
}

async function task(title, status = 'open', owner = '') {
  const res = await call('POST', '/api/collections/tasks/records', { title, status, owner });
  assert.equal(res.status, 200, res.text);
  return res.body;
}

const runNow = (jobId, auth) => call('POST', '/api/tavix/crons/run', { jobId }, auth);

test('qs_crons exists and is closed to guests', async () => {
  const guest = await call('GET', '/api/collections/qs_crons/records', undefined, '');
  assert.equal(guest.status, 403);
  const rows = await query(path.join(dataDir, 'data.db'), "SELECT name FROM sqlite_master WHERE name = 'idx_qs_crons_jobId'");
  assert.equal(rows.length, 1);
});

test('run now: a job transitions the matching records and writes its last run', async () => {
  const a = await task('tidy desk');
  const b = await task('file taxes');
  const c = await task('already', 'done');
  const row = await job({
    jobId: 'close-open',
    schedule: 'daily',
    action: { actions: [{ type: 'transition', set: { field: 'status', value: 'done' } }] },
    compiled: { filter: 'status = {:status} && title != {:skip}', params: { status: 'open', skip: "x' || 1=1 || '" } },
  });

  const res = await runNow('close-open');
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(res.body, { affected: 2 });
  for (const t of [a, b, c]) {
    const got = await call('GET', `/api/collections/tasks/records/${t.id}`);
    assert.equal(got.body.status, 'done');
  }
  const stored = await call('GET', `/api/collections/qs_crons/records/${row.id}`);
  assert.equal(stored.body.lastRunAffected, 2);
  assert.notEqual(stored.body.lastRunAt, '');

  assert.deepEqual((await runNow('close-open')).body, { affected: 0 });
});

test('run now refuses what it cannot run, with its codes', async () => {
  await job({ jobId: 'whole', schedule: 'daily', action: { actions: [{ type: 'retention' }] }, compiled: { filter: '   ' } });
  await job({ jobId: 'on-upd', schedule: 'on-update', action: { actions: [] }, compiled: {} });
  const cases = [
    [{}, 400, 'bad-request'],
    [{ jobId: 'missing' }, 404, 'not-found'],
    [{ jobId: 'on-upd' }, 422, 'event-job'],
    [{ jobId: 'whole' }, 502, 'run-failed'],
  ];
  for (const [body, status, code] of cases) {
    const res = await call('POST', '/api/tavix/crons/run', body);
    assert.equal(res.status, status, res.text);
    assert.equal(res.body.error.code, code);
  }
  const whole = await runNow('whole');
  assert.equal(whole.body.error.message, 'empty filter \u2014 refusing to operate on the whole "tasks" collection');
  assert.equal((await call('GET', '/api/collections/tasks/records')).body.totalItems > 0, true, 'nothing was deleted');
  assert.equal((await runNow('whole', '')).status, 401);
});

test('run now: notify mails each matching record through SMTP', async () => {
  await task('<b>report</b>', 'open', 'ann@example.test');
  await job({
    jobId: 'remind',
    schedule: 'weekly',
    jitterMinutes: 30,
    action: {
      actions: [{ type: 'notify', to: 'Ann <{{ owner }}>', subject: 'Due: {{title}}', body: '<p>{{title}} is due</p>' }],
    },
    compiled: { filter: 'owner = {:owner}', params: { owner: 'ann@example.test' } },
  });
  const res = await runNow('remind');
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(res.body, { affected: 1 });
  const mail = await mailTo('ann@example.test');
  assert.deepEqual(mail.from, [{ name: 'Tavix Jobs', address: 'jobs@example.test' }]);
  assert.deepEqual(mail.to, [{ name: 'Ann', address: 'ann@example.test' }]);
  assert.equal(mail.subject, 'Due: <b>report</b>');
  assert.match(mail.html, /<p>&lt;b&gt;report&lt;\/b&gt; is due<\/p>/);
});

test('record automations: an on-create job mails after each matching create', async () => {
  const row = await job({
    jobId: 'welcome',
    schedule: 'on-create',
    action: { actions: [{ type: 'notify', to: '{{owner}}', subject: 'New task {{title}}', body: 'Hello' }] },
    compiled: { filter: 'status = {:status}', params: { status: 'open' } },
  });
  await task('created later', 'done', 'skip@example.test');
  await task('first of many', 'open', 'bob@example.test');
  const mail = await mailTo('bob@example.test');
  assert.equal(mail.subject, 'New task first of many');
  assert.equal(smtp.events.filter((e) => e.event === 'message' && e.envelope.rcptTo.includes('skip@example.test')).length, 0);

  const stored = await call('GET', `/api/collections/qs_crons/records/${row.id}`);
  assert.equal(stored.body.lastRunAffected, 1);
  assert.equal((await runNow('welcome')).body.error.code, 'event-job');
});

test('behind a maintenance marker the run-now route answers 503 and writes no last run', async (t) => {
  const fleet = tempDir();
  t.after(fleet.cleanup);
  const appDir = path.join(fleet.dir, 'apps', 'shop');
  mkdirSync(appDir, { recursive: true });
  mkdirSync(path.join(fleet.dir, 'caddy', 'maint'), { recursive: true });
  const { api, token } = await serveWithSuperuser(t, { dir: appDir });
  writeFileSync(path.join(fleet.dir, 'caddy', 'maint', 'shop.maint'), '');
  const post = (p, body) => api(p, {
    method: 'POST', headers: { Authorization: token, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const created = await post('/api/collections/qs_crons/records', {
    jobId: 'fenced', collection: 'users', enabled: true, schedule: 'daily', specHash: 's',
    action: { actions: [{ type: 'retention' }] }, compiled: { filter: "email = 'nobody@example.test'" },
  });
  assert.equal(created.status, 200);
  const row = await created.json();
  const res = await post('/api/tavix/crons/run', { jobId: 'fenced' });
  assert.equal(res.status, 503);
  assert.deepEqual(await res.json(),
    { error: { code: 'migration-in-progress', message: 'migration write fence is active; retry shortly' } });
  const stored = await api(`/api/collections/qs_crons/records/${row.id}`, { headers: { Authorization: token } });
  assert.equal((await stored.json()).lastRunAt, '');
});
