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

// `cpus`: the cores the server is pinned to (all when not given).
async function setUp(t, cpus) {
  const { srv, token: root } = await serveWithSuperuser(t, { cpus });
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

// The attackers below are shapes that no rule of shape held: whatever
// their statements are, they take what they took from their own share,
// and another user's everyday requests find the rest. The server runs as
// on a small machine: two cores, so four read connections and eight
// handler threads.
const smallMachine = os.availableParallelism() >= 4 ? '2,3' : undefined;

// bob's requests of one kind, each answer kept: statuses and times.
async function timed(send, rounds = 8) {
  const answers = [];
  for (let i = 0; i < rounds; i++) {
    answers.push(await send());
    await sleep(50);
  }
  return { statuses: answers.map((a) => a.status), ms: answers.map((a) => a.ms) };
}

test('a guest running one costly join list at a time leaves others their cheap join lists and joined writes',
  async (t) => {
    const { call, ok, root, bob, bobPost } = await setUp(t, smallMachine);
    await ok('PATCH', '/api/collections/posts', { updateRule: "owner = @request.auth.id && owner.name != ''" }, root);
    const guests = [{ localAddress: '127.0.0.2' }, { localAddress: '127.0.0.3' }];
    const attack = flood(call, list('posts', { perPage: 1, filter: costlyFilter }), guests, 1);
    t.after(attack.stop);
    await sleep(1500);
    // Before, the share of costly work was one for all, first come first
    // served: these waited about a second each, and the writes got 429.
    const lists = await timed(() => call('GET', list('posts', { filter: "owner.name = 'bob'" }), undefined, bob.token));
    const writes = await timed(() => call('PATCH', `/api/collections/posts/records/${bobPost.id}`,
      { title: 'bob-post' }, bob.token));
    await attack.stop();
    assert.deepEqual([...new Set(lists.statuses)], [200], JSON.stringify(lists));
    assert.deepEqual([...new Set(writes.statuses)], [200], JSON.stringify(writes));
    assert.ok(median(lists.ms) < 300, `bob's cheap join lists took ${lists.ms.join(', ')} ms`);
    assert.ok(median(writes.ms) < 300, `bob's joined writes took ${writes.ms.join(', ')} ms`);
    assert.ok(attack.statuses[400] > 0, JSON.stringify(attack.statuses));
  });

test("a costly manage rule stays within the client's budget and hides the e-mail when it runs out", async (t) => {
  const { call, ok, root, alice, bob, bobPost, signUp } = await setUp(t, smallMachine);
  // Its cost grows with the viewed user's own posts: alice's 300 walk
  // 300 x 300 x 300 rows.
  await ok('PATCH', '/api/collections/users', {
    manageRule: "@request.auth.id != '' && posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title != 'zz'",
  }, root);
  const viewers = [];
  for (let i = 0; i < 4; i++) viewers.push(await signUp(`viewer${i}`));
  const view = (who) => call('GET', `/api/collections/users/records/${alice.id}`, undefined, who.token,
    { timeoutMs: 60000 });
  // Before, each view ran the rule to its end: many seconds. (Tried by
  // another user than bob: the time it holds is his use, and bob's lists
  // below are to be timed as those of a user who used little.)
  const alone = await view(await signUp('judge'));
  assert.equal(alone.status, 200, alone.text);
  assert.equal(alone.json.email, undefined, 'the rule could not say yes in time: the e-mail stays hidden');
  assert.ok(alone.ms < 3000, `the view took ${alone.ms} ms`);
  // Four at once leave another user's requests fast.
  let viewing = true;
  const loops = viewers.map(async (who) => {
    while (viewing) assert.equal((await view(who)).status, 200);
  });
  await sleep(500);
  const others = await timed(() => call('GET', list('posts', { perPage: 5 }), undefined, bob.token));
  const views = await timed(() => call('GET', `/api/collections/posts/records/${bobPost.id}`, undefined, bob.token));
  viewing = false;
  await Promise.all(loops);
  assert.deepEqual([...new Set([...others.statuses, ...views.statuses])], [200]);
  assert.ok(median(others.ms) < 300 && median(views.ms) < 300,
    `bob's lists took ${others.ms.join(', ')} ms, his views ${views.ms.join(', ')} ms`);
  // A record the requester manages by a cheap rule still shows it.
  await ok('PATCH', '/api/collections/users', { manageRule: '@request.auth.id = id' }, root);
  const own = await ok('GET', `/api/collections/users/records/${bob.id}`, undefined, bob.token);
  assert.equal(own.email, 'bob@example.test');
});

test('under a steady load of other writes, a write whose joining rule takes a while is answered', async (t) => {
  const { call, ok, root, bob, bobPost } = await setUp(t, smallMachine);
  // The rule walks every post and each owner's posts (about 90,000 rows):
  // far more than a cheap check, well within the budget.
  await ok('PATCH', '/api/collections/posts', {
    updateRule: "owner = @request.auth.id && @collection.posts.owner.posts_via_owner.title != 'zz'",
  }, root);
  await ok('POST', '/api/collections', {
    name: 'events', type: 'base', createRule: '', fields: [{ name: 'title', type: 'text' }],
  }, root);
  const alone = await call('PATCH', `/api/collections/posts/records/${bobPost.id}`, { title: 'b0' }, bob.token);
  assert.equal(alone.status, 200, alone.text);
  let writing = true;
  const loops = [2, 3, 4, 5].map(async (n) => {
    while (writing) {
      await call('POST', '/api/collections/events/records', { title: 'e' }, undefined,
        { localAddress: `127.0.0.${n}` });
    }
  });
  await sleep(300);
  // Before, the check counted as moved by any write at all: its last try
  // ran inside the writer with 50 ms and was answered 400 as too expensive.
  const writes = await timed(() => call('PATCH', `/api/collections/posts/records/${bobPost.id}`,
    { title: 'b1' }, bob.token), 20);
  writing = false;
  await Promise.all(loops);
  const answered = writes.statuses.filter((s) => s === 200).length;
  assert.ok(answered >= 19, `${answered} of 20 answered 200: ${writes.statuses.join(', ')} (alone ${alone.ms} ms)`);
  assert.ok(!writes.statuses.includes(400), writes.statuses.join(', '));
});

// Plain lists of a thousand records are mostly the handlers' own work (the
// answer is written out on the same cores): on two cores the handler
// threads, which still take requests first come, decide what bob waits,
// so that case runs on the machine's cores.
for (const [name, cpus] of [['scans without joins', smallMachine], ['plain lists of many records', undefined]]) {
test(`${name} take only their own share of the read connections`, async (t) => {
  const { call, ok, root, bob, bobPost } = await setUp(t, cpus);
  await ok('POST', '/api/collections', {
    name: 'pages', type: 'base', listRule: '', viewRule: '', createRule: '',
    fields: [{ name: 'body', type: 'text', max: 300000 }],
  }, root);
  const body = 'lorem ipsum dolor sit amet '.repeat(10000);
  for (let i = 0; i < 8; i++) {
    const requests = Array.from({ length: 10 }, () => ({
      method: 'POST', url: '/api/collections/pages/records', body: { body },
    }));
    await ok('POST', '/api/batch', { requests }, root);
  }
  const scan = list('pages', { perPage: 1, filter: "body ~ 'zzzq'" });
  const plain = list('posts', { perPage: 1000 });
  const alone = await call('GET', scan, undefined, undefined, { localAddress: '127.0.0.2' });
  assert.equal(alone.status, 200, alone.text);
  const cases = {
    'scans without joins':
      ['8 addresses scanning', scan, Array.from({ length: 8 }, (_, i) => ({ localAddress: `127.0.0.${i + 2}` })), 2],
    'plain lists of many records': ['one address with 32 plain lists', plain, [{ localAddress: '127.0.0.20' }], 32],
  };
  {
    const [label, path, attackers, inFlight] = cases[name];
    const attack = flood(call, path, attackers, inFlight);
    await sleep(1000);
    const lists = await timed(() => call('GET', list('posts', { perPage: 5 }), undefined, bob.token));
    const views = await timed(() => call('GET', `/api/collections/posts/records/${bobPost.id}`, undefined, bob.token));
    await attack.stop();
    assert.deepEqual([...new Set([...lists.statuses, ...views.statuses])], [200],
      `${label}: ${JSON.stringify([lists, views])}`);
    // Before, bob's requests waited behind the attackers' in the pool's
    // one line (a few times one scan).
    assert.ok(median(lists.ms) < Math.max(150, alone.ms / 2) && median(views.ms) < Math.max(150, alone.ms / 2),
      `${label}: bob's lists took ${lists.ms.join(', ')} ms, views ${views.ms.join(', ')} ms (one scan ${alone.ms} ms)`);
    assert.ok(attack.statuses[200] > 0, `${label}: ${JSON.stringify(attack.statuses)}`);
  }
});
}

test('guests sending batches of creates leave another user his writes', async (t) => {
  const { call, ok, root, bob } = await setUp(t, smallMachine);
  await ok('POST', '/api/collections', {
    name: 'events', type: 'base', createRule: '', fields: [{ name: 'title', type: 'text' }],
  }, root);
  const batch = { requests: Array.from({ length: 50 }, (_, i) => ({
    method: 'POST', url: '/api/collections/events/records', body: { title: `b${i}` },
  })) };
  const alone = await call('POST', '/api/batch', batch, undefined, { localAddress: '127.0.0.2' });
  assert.equal(alone.status, 200, alone.text);
  let sending = true;
  const loops = [2, 3, 4, 5].map(async (n) => {
    while (sending) await call('POST', '/api/batch', batch, undefined, { localAddress: `127.0.0.${n}` });
  });
  await sleep(500);
  const writes = await timed(() => call('POST', '/api/collections/posts/records', { title: 'bob-more', owner: bob.id },
    bob.token), 20);
  sending = false;
  await Promise.all(loops);
  assert.deepEqual([...new Set(writes.statuses)], [200]);
  // Before, each of bob's writes waited for the batches queued before it
  // (three, four batches); now for the one the writer holds at most.
  assert.ok(median(writes.ms) < Math.max(50, 1.5 * alone.ms),
    `bob's writes took ${writes.ms.join(', ')} ms (one batch alone ${alone.ms} ms)`);
});

test('guests sending the largest batches the owner allows give way to another user\'s writes', async (t) => {
  const { call, ok, root, bob } = await setUp(t, smallMachine);
  await ok('PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 1000, timeout: 60 } }, root);
  await ok('POST', '/api/collections', {
    name: 'events', type: 'base', createRule: '', fields: [{ name: 'title', type: 'text' }],
  }, root);
  const batch = { requests: Array.from({ length: 1000 }, (_, i) => ({
    method: 'POST', url: '/api/collections/events/records', body: { title: `b${i}` },
  })) };
  // On a quiet server the owner's largest batch is never refused.
  const alone = await call('POST', '/api/batch', batch, undefined, { localAddress: '127.0.0.2' });
  assert.equal(alone.status, 200, alone.text);
  let sending = true;
  const answers = {};
  const loops = [2, 3, 4].map(async (n) => {
    while (sending) {
      const res = await call('POST', '/api/batch', batch, undefined, { localAddress: `127.0.0.${n}` });
      answers[res.status] = (answers[res.status] ?? 0) + 1;
      if (res.status === 429) assert.equal(res.headers['retry-after'], '1');
    }
  });
  await sleep(500);
  const writes = await timed(() => call('POST', '/api/collections/posts/records', { title: 'bob-more', owner: bob.id },
    bob.token), 12);
  sending = false;
  await Promise.all(loops);
  assert.deepEqual([...new Set(writes.statuses)], [200], JSON.stringify(writes));
  // Before, each of bob's writes waited for the whole batch holding the
  // writer (about as long as one batch alone); now a batch gives way to
  // him once it held the writer for its budget.
  assert.ok(median(writes.ms) < Math.max(150, alone.ms / 4),
    `bob's writes took ${writes.ms.join(', ')} ms (one batch alone ${alone.ms} ms); the guests: ${JSON.stringify(answers)}`);
});
