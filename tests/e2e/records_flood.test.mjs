// What several clients together may cost, tried from outside as a flood of
// attackers would: many accounts and many guest addresses sending costly
// lists leave another user's plain lists, cheap filters, views and writes
// fast (never refused), one address cannot keep dozens of lists in flight,
// an honest realtime subscriber with a filter never silently misses an
// event, and one expand cannot build an answer without bound.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import os from 'node:os';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { serveWithSuperuser, succeeding } from './harness.mjs';

const peersDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'peers');
const requirePeer = createRequire(path.join(peersDir, 'package.json'));
const { EventSource } = await import(requirePeer.resolve('eventsource'));

const password = 'user-pass-123';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const list = (collection, query) => `/api/collections/${collection}/records?${new URLSearchParams(query)}`;
// alice's 300 posts: this walks 300 x 300 x 300 rows, far beyond the budget.
const costlyFilter = "owner.posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title != 'zz'";
const tooMany = 'Too many costly lists at once, please try again later.';

// A request from a given local address (127.0.0.x are all this host's), so
// that each attacker counts as a guest of its own.
function request(url, { method = 'GET', token, body, localAddress, timeoutMs = 30000 } = {}) {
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

async function setUp(t) {
  const { srv, token: root } = await serveWithSuperuser(t);
  const call = (method, p, body, token, extra = {}) => request(`${srv.url}${p}`, { method, body, token, ...extra });
  const ok = succeeding(call);
  await ok('PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 500, timeout: 60 } }, root);
  await ok('PATCH', '/api/collections/users', { listRule: '', viewRule: '' }, root);
  await ok('POST', '/api/collections', {
    name: 'posts', type: 'base', listRule: '', viewRule: '', createRule: "@request.auth.id != ''",
    fields: [{ name: 'title', type: 'text' },
      { name: 'owner', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 1 }],
  }, root);
  await ok('POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: 'owner = @request.auth.id', viewRule: 'owner = @request.auth.id',
    fields: [{ name: 'title', type: 'text' },
      { name: 'owner', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 1 }],
  }, root);
  const signUp = async (name) => {
    const email = `${name}@example.test`;
    const rec = await ok('POST', '/api/collections/users/records',
      { email, password, passwordConfirm: password, name }, root);
    const auth = await ok('POST', '/api/collections/users/auth-with-password', { identity: email, password });
    return { id: rec.id, token: auth.token };
  };
  const alice = await signUp('alice');
  const bob = await signUp('bob');
  const requests = Array.from({ length: 300 }, (_, i) => ({
    method: 'POST', url: '/api/collections/posts/records', body: { title: `alice ${i}`, owner: alice.id },
  }));
  await ok('POST', '/api/batch', { requests }, alice.token);
  const bobPost = await ok('POST', '/api/collections/posts/records', { title: 'bob-post', owner: bob.id }, bob.token);
  return { srv, call, ok, root, alice, bob, bobPost, signUp };
}

// Attackers that each keep `inFlight` copies of `path` going, pausing a
// little after each answer, until stopped; the answers' statuses by count.
function flood(call, path, attackers, inFlight = 2) {
  let running = true;
  const statuses = {};
  const loops = [];
  for (const who of attackers) {
    for (let i = 0; i < inFlight; i++) {
      loops.push((async () => {
        while (running) {
          const res = await call('GET', path, undefined, who.token, { localAddress: who.localAddress });
          statuses[res.status] = (statuses[res.status] ?? 0) + 1;
          await sleep(50);
        }
      })());
    }
  }
  return {
    statuses,
    stop: async () => { running = false; await Promise.all(loops); },
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// bob's everyday requests, a few rounds, each answer checked: what they
// took by kind.
async function bobsRequests(call, bob, bobPost, rounds = 6) {
  const kinds = {
    'plain list': () => call('GET', list('posts', { perPage: 5 }), undefined, bob.token),
    'cheap filtered list': () => call('GET', list('posts', { filter: "title = 'bob-post'" }), undefined, bob.token),
    view: () => call('GET', `/api/collections/posts/records/${bobPost.id}`, undefined, bob.token),
    write: () => call('POST', '/api/collections/posts/records', { title: 'bob-more', owner: bob.id }, bob.token),
  };
  const took = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
  for (let round = 0; round < rounds; round++) {
    for (const [kind, send] of Object.entries(kinds)) {
      const res = await send();
      assert.equal(res.status, 200, `bob's ${kind}: ${res.status} ${res.text}`);
      took[kind].push(res.ms);
    }
    await sleep(100);
  }
  return took;
}

test('eight accounts and eight guest addresses flooding costly lists leave another user fast and never refused',
  async (t) => {
    const { call, ok, root, bob, bobPost, signUp } = await setUp(t);
    const attackers = [];
    for (let i = 0; i < 8; i++) attackers.push(await signUp(`mallory${i}`));
    for (let i = 0; i < 8; i++) attackers.push({ localAddress: `127.0.0.${i + 2}` });
    const costly = list('posts', { perPage: 1, filter: costlyFilter });
    const one = await call('GET', costly, undefined, attackers[0].token);
    assert.equal(one.status, 400, one.text);

    const attack = flood(call, costly, attackers);
    t.after(attack.stop);
    await sleep(1500);
    const took = await bobsRequests(call, bob, bobPost);
    await attack.stop();
    // Before, bob's requests waited about a second each for a connection
    // and his filtered list was refused as a costly one.
    for (const [kind, ms] of Object.entries(took)) {
      assert.ok(median(ms) < 500, `bob's ${kind} took ${ms.join(', ')} ms`);
      assert.ok(Math.max(...ms) < 2000, `bob's ${kind} took ${ms.join(', ')} ms`);
    }
    const { statuses } = attack;
    assert.ok(statuses[400] > 0, `the costly lists ran: ${JSON.stringify(statuses)}`);
    assert.deepEqual(Object.keys(statuses).filter((s) => s !== '400' && s !== '429'), [], JSON.stringify(statuses));
    // A superuser is held to none of it.
    const su = await ok('GET', list('posts', { filter: "title = 'bob-post'" }), undefined, root);
    assert.equal(su.totalItems, 1);
  });

test('one address keeps no more than a few lists in flight, however fast each one is', async (t) => {
  const { call, bob, bobPost } = await setUp(t);
  // Each list joins 300 x 300 rows: well within the budget.
  const path = list('posts', { perPage: 1, filter: "owner.posts_via_owner.title != 'zz'" });
  // Twice what one client may run at once (two per core, at least eight).
  const inFlight = 2 * Math.max(8, 2 * os.availableParallelism());
  const attack = flood(call, path, [{ localAddress: '127.0.0.7' }], inFlight);
  t.after(attack.stop);
  await sleep(1000);
  const took = await bobsRequests(call, bob, bobPost, 3);
  await attack.stop();
  const { statuses } = attack;
  assert.ok(statuses[200] > 0, JSON.stringify(statuses));
  assert.ok(statuses[429] > 0, `a client runs a few lists at once: ${JSON.stringify(statuses)}`);
  for (const [kind, ms] of Object.entries(took)) assert.ok(Math.max(...ms) < 2000, `bob's ${kind} took ${ms.join(', ')} ms`);
  const refused = await Promise.all(Array.from({ length: inFlight }, () => call('GET', path, undefined, undefined,
    { localAddress: '127.0.0.7' })));
  const quick = refused.filter((r) => r.status === 429);
  assert.ok(quick.length > 0);
  for (const r of quick) assert.equal(r.json.message, tooMany);
});

// An EventSource whose events (and reconnections) are collected by name.
function openEvents(url, names) {
  const es = new EventSource(`${url}/api/realtime`);
  const events = [];
  for (const name of ['QS_CONNECT', ...names]) {
    es.addEventListener(name, (ev) => events.push({ name, data: JSON.parse(ev.data) }));
  }
  return { es, events, connects: () => events.filter((e) => e.name === 'QS_CONNECT') };
}

test('during a flood of costly lists a realtime subscriber with a filter never silently misses an event',
  async (t) => {
    const { srv, call, ok, root, bob, signUp } = await setUp(t);
    const note = await ok('POST', '/api/collections/notes/records', { title: 'n0', owner: bob.id }, root);
    const plainTopic = `notes/${note.id}`;
    const filteredTopic = `notes/${note.id}?options=${JSON.stringify({ query: { filter: "title != ''" } })}`;
    const sub = openEvents(srv.url, [plainTopic, filteredTopic]);
    t.after(() => sub.es.close());
    // Subscribes (again after a reconnection, as a client does).
    const subscribed = [];
    const subscribe = async () => {
      for (;;) {
        const connects = sub.connects();
        if (connects.length > subscribed.length) {
          const { clientId } = connects[subscribed.length].data;
          const res = await call('POST', '/api/realtime', { clientId, subscriptions: [plainTopic, filteredTopic] },
            bob.token);
          assert.equal(res.status, 204, res.text);
          subscribed.push(clientId);
          return;
        }
        await sleep(20);
      }
    };
    await subscribe();

    const attackers = [];
    for (let i = 0; i < 8; i++) attackers.push(await signUp(`mallory${i}`));
    for (let i = 0; i < 8; i++) attackers.push({ localAddress: `127.0.0.${i + 2}` });
    const attack = flood(call, list('posts', { perPage: 1, filter: costlyFilter }), attackers);
    t.after(attack.stop);
    await sleep(1500);

    for (let i = 1; i <= 10; i++) {
      await ok('PATCH', `/api/collections/notes/records/${note.id}`, { title: `n${i}` }, root);
      await sleep(200);
      // A stream that ended: the client reconnects and subscribes again.
      if (sub.connects().length > subscribed.length) await subscribe();
    }
    await attack.stop();
    await sleep(500);
    const got = (topic) => new Set(sub.events.filter((e) => e.name === topic).map((e) => e.data.record.title));
    // A cheap filter is checked outside the share the costly lists may
    // hold: it finds a connection as a plain subscription does. Should a
    // check still not run in time (a machine short of cores), the stream
    // ends and the client reads again: it never just goes without.
    const ended = sub.connects().length > 1;
    assert.ok(got(filteredTopic).size === 10 || ended,
      `the filtered subscription got ${got(filteredTopic).size} of 10 events and its stream went on`);
    if (!ended) assert.equal(got(plainTopic).size, 10);
  });

test('a costly realtime filter that cannot be checked in time ends the stream instead of dropping the event',
  async (t) => {
    const { srv, call, ok, root, alice } = await setUp(t);
    const [post] = (await ok('GET', list('posts', { perPage: 1, filter: `owner = '${alice.id}'` }), undefined, root)).items;
    // Every value along the path must differ: it walks every row.
    const topic = `posts/${post.id}?options=${JSON.stringify({ query: { filter: costlyFilter } })}`;
    const sub = openEvents(srv.url, [topic]);
    t.after(() => sub.es.close());
    const until = Date.now() + 10000;
    while (sub.connects().length === 0 && Date.now() < until) await sleep(20);
    const { clientId } = sub.connects()[0].data;
    const res = await call('POST', '/api/realtime', { clientId, subscriptions: [topic] }, alice.token);
    assert.equal(res.status, 204, res.text);

    await ok('PATCH', `/api/collections/posts/records/${post.id}`, { title: 'changed' }, root);
    // The client learns it missed something: its stream ends and it
    // connects again.
    const reconnected = Date.now() + 15000;
    while (sub.connects().length < 2 && Date.now() < reconnected) await sleep(50);
    assert.equal(sub.connects().length, 2, 'the stream of the client whose check ran out ended');
    assert.notEqual(sub.connects()[1].data.clientId, clientId);
    assert.deepEqual(sub.events.filter((e) => e.name === topic), []);
  });

test('an expand that would attach more records than one answer may is refused at once', async (t) => {
  const { call, alice } = await setUp(t);
  const deep = 'posts_via_owner.owner.posts_via_owner.owner.posts_via_owner';
  for (const who of [alice.token, undefined]) {
    const res = await call('GET', `/api/collections/users/records/${alice.id}?expand=${deep}`, undefined, who,
      { timeoutMs: 20000 });
    assert.equal(res.status, 400, res.text.slice(0, 300));
    assert.match(res.json.message, /^The expand would attach more than 10000 related records/);
    assert.ok(res.ms < 5000, `refused after ${res.ms} ms`);
    const listed = await call('GET', list('users', { filter: `id = '${alice.id}'`, expand: deep }), undefined, who,
      { timeoutMs: 20000 });
    assert.equal(listed.status, 400, listed.text.slice(0, 300));
  }
  // A bounded one is answered as before.
  const res = await call('GET', `/api/collections/users/records/${alice.id}?expand=posts_via_owner`, undefined,
    alice.token);
  assert.equal(res.status, 200, res.text.slice(0, 300));
  assert.equal(res.json.expand.posts_via_owner.length, 300);
});
