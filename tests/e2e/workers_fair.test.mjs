// The handler threads and the password hashes shared between clients, tried
// from outside on a small machine: one address flooding cheap plain lists,
// or four guests signing up at once, leave another client his plain lists,
// views, health checks and writes about as fast as on a quiet server, and
// never refused.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import os from 'node:os';

import { serveWithSuperuser, succeeding } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const smallMachine = os.availableParallelism() >= 4 ? '2,3' : undefined;
const password = 'user-pass-123';

// A request from a given local address (127.0.0.x are all this host's),
// each on a connection of its own: each address is a client of its own.
function request(url, { method = 'GET', token, body, localAddress, timeoutMs = 60000 } = {}) {
  const headers = {};
  if (token) headers.Authorization = token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, localAddress, agent: false, timeout: timeoutMs });
    req.on('timeout', () => req.destroy(new Error(`no answer in ${timeoutMs} ms`)));
    req.on('error', reject);
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', reject);
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        let json = null;
        try { json = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, text, json, ms: Date.now() - started });
      });
    });
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// An attacker's request: its answer is read and thrown away (parsing
// hundreds of kilobytes a time would slow this process, and with it the
// times it measures of the other client).
function flooding(url, localAddress) {
  return new Promise((resolve) => {
    const req = http.request(url, { localAddress, agent: false, timeout: 60000 });
    req.on('timeout', () => req.destroy(new Error('no answer')));
    req.on('error', () => resolve({ status: 0 }));
    req.on('response', (res) => {
      res.resume();
      res.on('error', () => resolve({ status: 0 }));
      res.on('end', () => resolve({ status: res.statusCode, retryAfter: res.headers['retry-after'] }));
    });
    req.end();
  });
}

async function setUp(t) {
  const { srv, token: root } = await serveWithSuperuser(t, { cpus: smallMachine });
  const call = (method, p, body, token, extra = {}) => request(`${srv.url}${p}`, { method, body, token, ...extra });
  const ok = succeeding(call);
  await ok('PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 500, timeout: 60 } }, root);
  await ok('POST', '/api/collections', {
    name: 'posts', type: 'base', listRule: '', viewRule: '', createRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'body', type: 'text' }],
  }, root);
  const post = await ok('POST', '/api/collections/posts/records', { title: 'bob-post' }, root);
  return { srv, call, ok, root, post };
}

// Another client's everyday requests from 127.0.0.1, each answer kept:
// statuses and times by kind.
async function othersRequests(call, kinds, rounds = 10) {
  const seen = Object.fromEntries(Object.keys(kinds).map((k) => [k, { statuses: [], ms: [] }]));
  for (let round = 0; round < rounds; round++) {
    for (const [kind, send] of Object.entries(kinds)) {
      const res = await send();
      seen[kind].statuses.push(res.status);
      seen[kind].ms.push(res.ms);
    }
    await sleep(30);
  }
  return seen;
}

// Each kind answered 200 every time, and its median during the attack
// within `factor` times its quiet median (or `floorMs`). The quiet times
// are taken before and after the attack, the slower median of the two
// counting: the machine may be busier at one time than the other.
function assertUnhurt(before, during, after, factor, floorMs, label) {
  for (const kind of Object.keys(before)) {
    assert.deepEqual([...new Set(during[kind].statuses)], [200], `${label}: ${kind}: ${during[kind].statuses}`);
    const quiet = Math.max(median(before[kind].ms), median(after[kind].ms));
    assert.ok(median(during[kind].ms) < Math.max(floorMs, factor * quiet),
      `${label}: another client's ${kind} took ${during[kind].ms.join(', ')} ms (quiet ${before[kind].ms.join(', ')} ` +
      `ms before, ${after[kind].ms.join(', ')} ms after)`);
  }
}

test("one address flooding plain lists leaves another client's requests fast and never refused", async (t) => {
  const { srv, call, ok, root, post } = await setUp(t);
  const body = 'lorem ipsum '.repeat(40);
  for (let b = 0; b < 2; b++) {
    const requests = Array.from({ length: 500 }, (_, i) => ({
      method: 'POST', url: '/api/collections/posts/records', body: { title: `p${b}-${i}`, body },
    }));
    await ok('POST', '/api/batch', { requests }, root);
  }
  const kinds = {
    'plain list': () => call('GET', '/api/collections/posts/records?perPage=5'),
    view: () => call('GET', `/api/collections/posts/records/${post.id}`),
    health: () => call('GET', '/api/health'),
  };
  const quiet = await othersRequests(call, kinds);
  const attacker = '127.0.0.20';
  const statuses = {};
  let running = true;
  const loops = Array.from({ length: 32 }, async () => {
    while (running) {
      const res = await flooding(`${srv.url}/api/collections/posts/records?perPage=1000`, attacker);
      statuses[res.status] = (statuses[res.status] ?? 0) + 1;
      if (res.status === 429) assert.equal(res.retryAfter, '1');
    }
  });
  t.after(async () => { running = false; await Promise.all(loops); });
  await sleep(1500);
  const during = await othersRequests(call, kinds);
  running = false;
  await Promise.all(loops);
  const after = await othersRequests(call, kinds);
  // Before, every request waited behind the attacker's queued lists in the
  // workers' one line: hundreds of milliseconds each.
  assertUnhurt(quiet, during, after, 5, 30, '32 plain lists in flight from one address');
  assert.ok(statuses[200] > 0, `the attacker's own lists are served: ${JSON.stringify(statuses)}`);
  assert.deepEqual(Object.keys(statuses).filter((s) => s !== '200' && s !== '429'), [], JSON.stringify(statuses));
});

test("four guests signing up at once leave another client's writes and views fast", async (t) => {
  const { call, ok, post } = await setUp(t);
  const kinds = {
    write: () => call('POST', '/api/collections/posts/records', { title: 'bob-more' }),
    view: () => call('GET', `/api/collections/posts/records/${post.id}`),
    'plain list': () => call('GET', '/api/collections/posts/records?perPage=5'),
    health: () => call('GET', '/api/health'),
  };
  const quiet = await othersRequests(call, kinds, 16);
  let running = true;
  let signedUp = 0;
  const loops = [2, 3, 4, 5].map(async (n) => {
    for (let i = 0; running; i++) {
      const email = `guest${n}-${i}@example.test`;
      const res = await call('POST', '/api/collections/users/records', { email, password, passwordConfirm: password },
        undefined, { localAddress: `127.0.0.${n}` });
      assert.equal(res.status, 200, res.text);
      signedUp++;
    }
  });
  t.after(async () => { running = false; await Promise.all(loops); });
  await sleep(500);
  const during = await othersRequests(call, kinds, 16);
  running = false;
  await Promise.all(loops);
  const after = await othersRequests(call, kinds, 16);
  // Before, the four hashes took both cores and the other client's
  // requests waited for one.
  assertUnhurt(quiet, during, after, 2, 8, 'four guests signing up');
  assert.ok(signedUp >= 4, `the guests signed up ${signedUp} times`);
  // What a guest set is theirs: the first one signs in with it.
  const auth = await ok('POST', '/api/collections/users/auth-with-password',
    { identity: 'guest2-0@example.test', password });
  assert.ok(auth.token);
});
