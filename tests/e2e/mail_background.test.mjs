// Mails that requests cause, against a mail server of the test's own that
// answers each command late, or never: the requests are answered at once
// and the mails go out afterwards, while another client's health requests
// are timed.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { serveWithSuperuser, slowSmtp, timedHealth } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function mailApp(t) {
  const { srv, api, token } = await serveWithSuperuser(t);
  const call = async (method, p, body, auth = token) => {
    const headers = {};
    if (auth) headers.Authorization = auth;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const started = Date.now();
    const res = await api(p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    return { status: res.status, text, ms: Date.now() - started };
  };
  const pointAt = async (port) => {
    const res = await call('PATCH', '/api/settings', {
      meta: { senderName: 'Tavix', senderAddress: 'noreply@example.test' },
      smtp: { enabled: true, host: '127.0.0.1', port, tls: false },
    });
    assert.equal(res.status, 200, res.text);
  };
  return { srv, call, pointAt };
}

// Sends `count` requests at once while a health request is timed; the
// slowest request and the health request's milliseconds.
async function burst(srv, count, send) {
  const health = (async () => { await sleep(300); return timedHealth(srv.port); })();
  const answers = await Promise.all(Array.from({ length: count }, (_, i) => send(i)));
  return { answers, healthMs: await health };
}

test('record creates with a notify automation are answered before their mails go out', async (t) => {
  const { srv, call, pointAt } = await mailApp(t);
  let res = await call('POST', '/api/collections', {
    name: 'tasks', type: 'base', createRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'owner', type: 'text' }],
  });
  assert.equal(res.status, 200, res.text);
  res = await call('POST', '/api/collections/qs_crons/records', {
    jobId: 'notify-create', collection: 'tasks', enabled: true, specHash: 'spec-notify', schedule: 'on-create',
    action: { actions: [{ type: 'notify', to: '{{owner}}', subject: 'New {{title}}', body: 'Hello' }] },
    compiled: { filter: '' },
  });
  assert.equal(res.status, 200, res.text);
  const create = (i) => call('POST', '/api/collections/tasks/records', { title: `t${i}`, owner: `o${i}@example.test` }, '');

  for (const server of [{ delayMs: 1000 }, { silent: true }]) {
    const name = server.silent ? 'a mail server that never answers' : 'a mail server that answers each command late';
    const smtp = await slowSmtp(server);
    t.after(() => smtp.close());
    await pointAt(smtp.port);
    for (const count of [20, 40]) {
      const { answers, healthMs } = await burst(srv, count, create);
      for (const a of answers) assert.equal(a.status, 200, `${name}: ${a.text}`);
      const slowest = Math.max(...answers.map((a) => a.ms));
      // Generous for a loaded machine; waiting on the mail server made
      // these tens of seconds.
      assert.ok(slowest < 5000, `${name}, ${count} creates: the slowest took ${slowest} ms`);
      assert.ok(healthMs < 2000, `${name}, ${count} creates: health took ${healthMs} ms`);
    }
    if (!server.silent) {
      // The mails do go out, after the answers.
      for (let i = 0; i < 200 && smtp.messages.length === 0; i++) await sleep(100);
      assert.ok(smtp.messages.length > 0, 'a notify mail arrived');
    }
  }
});

test('verification requests against a slow mail server are answered at once and mailed afterwards', async (t) => {
  const { srv, call, pointAt } = await mailApp(t);
  const smtp = await slowSmtp({ delayMs: 700 });
  t.after(() => smtp.close());
  await pointAt(smtp.port);
  const users = [];
  for (let i = 0; i < 20; i++) {
    const email = `user${i}@example.test`;
    const res = await call('POST', '/api/collections/users/records',
      { email, password: 'secret-pass-123', passwordConfirm: 'secret-pass-123' });
    assert.equal(res.status, 200, res.text);
    users.push(email);
  }
  const { answers, healthMs } = await burst(srv, users.length,
    (i) => call('POST', '/api/collections/users/request-verification', { email: users[i] }, ''));
  for (const a of answers) assert.equal(a.status, 204, a.text);
  const slowest = Math.max(...answers.map((a) => a.ms));
  assert.ok(slowest < 5000, `the slowest took ${slowest} ms`);
  assert.ok(healthMs < 2000, `health took ${healthMs} ms`);
  for (let i = 0; i < 300 && smtp.messages.length === 0; i++) await sleep(100);
  assert.ok(smtp.messages.some((rcpt) => rcpt.some((r) => users.some((u) => r.includes(u)))), 'a verification mail arrived');
});
