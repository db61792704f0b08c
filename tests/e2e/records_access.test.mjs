// What an ordinary signed-in user can learn and cost through the record API
// and realtime, tried from outside as an attacker would: filters over paths
// that reach several rows see only the rows and addresses the user may
// list, sorts hold no row back, a client's costly filter or sort, or a
// write's rule made costly by its data, is refused within about a second
// and leaves the others' requests fast, a costly realtime filter does not
// hold a write's answer, and a write held back until its session ended
// writes nothing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { answerOf, serveWithSuperuser, succeeding } from './harness.mjs';

const peersDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'peers');
const requirePeer = createRequire(path.join(peersDir, 'package.json'));
const { EventSource } = await import(requirePeer.resolve('eventsource'));

const password = 'user-pass-123';
const costlyPath = 'notes_via_pubRef.pubRef.notes_via_pubRef.pubRef.notes_via_pubRef.title';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A server with the rules real apps write: a public directory of users
// whose addresses are hidden unless they show them, groups of users,
// public posts, and notes only their owner may list, each pointing at a
// post. alice shows her address, bob does not.
async function setUp(t) {
  const { srv, token: root } = await serveWithSuperuser(t);
  const call = async (method, p, body, token) => {
    const headers = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (token) headers.Authorization = token;
    const started = Date.now();
    const res = await fetch(`${srv.url}${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, headers: Object.fromEntries(res.headers), text, json, ms: Date.now() - started };
  };
  const ok = succeeding(call);
  await ok('PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 500, timeout: 60 } }, root);
  await ok('PATCH', '/api/collections/users', { listRule: '', viewRule: '' }, root);
  await ok('POST', '/api/collections', {
    name: 'groups', type: 'base', listRule: '', viewRule: '', createRule: "@request.auth.id != ''",
    fields: [{ name: 'name', type: 'text' },
      { name: 'members', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 10 }],
  }, root);
  const posts = await ok('POST', '/api/collections', {
    name: 'posts', type: 'base', listRule: '', viewRule: '', createRule: '', updateRule: '',
    fields: [{ name: 'title', type: 'text' }],
  }, root);
  const notes = await ok('POST', '/api/collections', {
    name: 'notes', type: 'base',
    listRule: 'owner = @request.auth.id', viewRule: 'owner = @request.auth.id',
    createRule: 'owner = @request.auth.id', deleteRule: 'owner = @request.auth.id',
    fields: [{ name: 'title', type: 'text' },
      { name: 'owner', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 1 },
      { name: 'pubRef', type: 'relation', collectionId: posts.id, maxSelect: 1 }],
  }, root);
  await ok('PATCH', '/api/collections/posts', {
    fields: [...posts.fields, { name: 'noteRef', type: 'relation', collectionId: notes.id, maxSelect: 1 }],
  }, root);

  const users = {};
  for (const [name, emailVisibility] of [['alice', true], ['bob', false]]) {
    const email = `${name}@${name[0]}.test`;
    const rec = await ok('POST', '/api/collections/users/records',
      { email, emailVisibility, password, passwordConfirm: password, name }, root);
    const auth = await ok('POST', '/api/collections/users/auth-with-password', { identity: email, password });
    users[name] = { id: rec.id, email, token: auth.token };
  }
  return { srv, call, ok, root, users };
}

const list = (collection, query) => `/api/collections/${collection}/records?${new URLSearchParams(query)}`;

test('every-value filters answer the same for every guess at a hidden address or a hidden record', async (t) => {
  const { call, ok, root, users: { alice, bob } } = await setUp(t);
  await ok('POST', '/api/collections/groups/records', { name: 'friends', members: [alice.id, bob.id] }, alice.token);
  const totals = async (collection, filters, token = alice.token) => {
    const out = [];
    for (const filter of filters) {
      const res = await call('GET', list(collection, { filter, perPage: 1 }), undefined, token);
      assert.equal(res.status, 200, `${filter}: ${res.text}`);
      out.push(res.json.totalItems);
    }
    return out;
  };

  // bob's address lies between the guesses: each one answers alike.
  const guesses = ['bob@b.tesa', 'bob@b.tess', 'bob@b.test', 'bob@b.tesu', 'bob@b.tf'];
  assert.deepEqual(await totals('groups', guesses.map((g) => `members.email <= '${g}'`)), [1, 1, 1, 1, 1]);
  assert.deepEqual(await totals('groups', guesses.map((g) => `members.email >= '${g}'`)), [0, 0, 0, 0, 0]);
  // A superuser's filter keeps its meaning.
  assert.deepEqual(await totals('groups', guesses.map((g) => `members.email <= '${g}'`), root), [0, 0, 1, 1, 1]);

  // Through a back relation: the title of bob's owner-only note, and
  // whether he has one at all, are out of reach.
  const mixed = await ok('POST', '/api/collections/posts/records', { title: 'mixed' }, root);
  const hers = await ok('POST', '/api/collections/posts/records', { title: 'hers' }, root);
  const his = await ok('POST', '/api/collections/posts/records', { title: 'his' }, root);
  const none = await ok('POST', '/api/collections/posts/records', { title: 'none' }, root);
  for (const [post, owner, title] of [[mixed, alice, 'alice-note'], [mixed, bob, 'bob-note'], [hers, alice, 'alice-note'],
    [his, bob, 'bob-note']]) {
    await ok('POST', '/api/collections/notes/records', { title, owner: owner.id, pubRef: post.id }, owner.token);
  }
  const on = (post, filter) => `id = '${post.id}' && ${filter}`;
  assert.deepEqual(await totals('posts', ['bob-nota', 'bob-note', 'bob-notf'].map((g) => on(mixed, `notes_via_pubRef.title <= '${g}'`))),
    [1, 1, 1]);
  assert.deepEqual(await totals('posts', [mixed, hers].map((p) => on(p, `notes_via_pubRef.owner != '${bob.id}'`))), [1, 1]);
  assert.deepEqual(await totals('posts', [his, none].map((p) => on(p, "notes_via_pubRef.title != 'zz'"))), [1, 1]);
  assert.deepEqual(await totals('posts', [his, none].map((p) => on(p, "notes_via_pubRef.title = 'bob-note'"))), [0, 0]);
  // bob sees his own.
  assert.deepEqual(await totals('posts', [on(his, "notes_via_pubRef.title = 'bob-note'")], bob.token), [1]);
});

test('a sort by a relation keeps every row; a sort by a multi-valued path is refused', async (t) => {
  const { call, ok, root, users: { alice, bob } } = await setUp(t);
  const ids = [];
  for (const title of ['first', 'second']) {
    const note = await ok('POST', '/api/collections/notes/records', { title: `bob ${title}`, owner: bob.id }, bob.token);
    ids.push((await ok('POST', '/api/collections/posts/records', { title, noteRef: note.id }, root)).id);
  }
  const filter = ids.map((id) => `id = '${id}'`).join(' || ');
  for (const who of [alice, bob]) {
    const sorted = await call('GET', list('posts', { filter, sort: '-noteRef.title,title' }), undefined, who.token);
    assert.equal(sorted.status, 200, sorted.text);
    assert.equal(sorted.json.totalItems, 2);
    assert.deepEqual(sorted.json.items.map((r) => r.title), who === bob ? ['second', 'first'] : ['first', 'second']);
  }
  for (const token of [alice.token, root]) {
    const refused = await call('GET', list('posts', { sort: 'notes_via_pubRef.title' }), undefined, token);
    assert.equal(refused.status, 400, refused.text);
    assert.equal(refused.json.message, 'A field that can hold several values for one record cannot be sorted by.');
  }
});

// A post that 300 of alice's notes point at: the path below walks
// 300 x 300 x 300 rows for it, far beyond any budget.
async function costlyPost(ok, root, alice) {
  const post = await ok('POST', '/api/collections/posts/records', { title: 'popular' }, root);
  const requests = Array.from({ length: 300 }, (_, i) => ({
    method: 'POST', url: '/api/collections/notes/records', body: { title: `n${i}`, owner: alice.id, pubRef: post.id },
  }));
  await ok('POST', '/api/batch', { requests }, alice.token);
  return post;
}

test('a costly filter is refused within about a second and leaves the other users fast', async (t) => {
  const { call, ok, root, users: { alice, bob } } = await setUp(t);
  await costlyPost(ok, root, alice);
  const costly = list('posts', { perPage: 1, filter: `${costlyPath} != 'zz'` });
  const tooMany = 'Too many costly lists at once, please try again later.';

  // Sixteen at once, and bob's plain list while they run. Each runs for at
  // most its budget and waits at most a second for a connection, so the
  // flood clears in about two seconds and bob's list is served meanwhile.
  const flood = async () => {
    const sent = Array.from({ length: 16 }, () => call('GET', costly, undefined, alice.token));
    await sleep(200);
    const plain = await call('GET', list('groups', {}), undefined, bob.token);
    assert.equal(plain.status, 200, plain.text);
    const answers = await Promise.all(sent);
    for (const a of answers) {
      if (a.status === 429) assert.equal(a.json.message, tooMany);
      else assert.equal(a.json.message, 'The filter or sort is too expensive to run.', a.text);
      assert.ok(a.ms < 5000, `answered after ${a.ms} ms`);
    }
    return { plain, answers };
  };
  const first = await flood();
  assert.ok(first.plain.ms < 3000, `bob's list answered after ${first.plain.ms} ms`);
  assert.ok(first.answers.some((a) => a.status === 400), 'some of the costly lists ran');

  // Alice's lists ran out of their budget: for a while she runs one at a
  // time, and the others are refused at once.
  const one = await call('GET', costly, undefined, alice.token);
  assert.equal(one.status, 400, one.text);
  assert.equal(one.json.message, 'The filter or sort is too expensive to run.');
  assert.ok(one.ms < 2000, `answered after ${one.ms} ms`);
  const second = await flood();
  assert.ok(second.plain.ms < 2000, `bob's list answered after ${second.plain.ms} ms`);
  assert.equal(second.answers.filter((a) => a.status === 400).length, 1);
  for (const a of second.answers.filter((x) => x.status === 429)) assert.ok(a.ms < 500, `refused after ${a.ms} ms`);
  // Bob is not held back by alice's lists, and alice's ordinary lists run.
  const bobs = await call('GET', list('posts', { filter: "title = 'popular'" }), undefined, bob.token);
  assert.equal(bobs.status, 200, bobs.text);
  const hers = await call('GET', list('posts', { filter: "title = 'popular'" }), undefined, alice.token);
  assert.equal(hers.status, 200, hers.text);

  // A superuser's list is held to its own limits only: its ordinary
  // filters run as before.
  const su = await call('GET', list('posts', { filter: "title = 'popular'" }), undefined, root);
  assert.equal(su.status, 200, su.text);
  assert.equal(su.json.totalItems, 1);
});

test('a write whose rule is costly to check is refused within about a second and leaves the other writes fast',
  async (t) => {
    const { call, ok, root, users: { alice, bob } } = await setUp(t);
    const post = await costlyPost(ok, root, alice);
    await ok('PATCH', '/api/collections/posts', { updateRule: `${costlyPath} ?~ @request.body.title` }, root);
    const patch = () => call('PATCH', `/api/collections/posts/records/${post.id}`, { title: 'changed' }, alice.token);

    const one = await patch();
    assert.equal(one.status, 400, one.text);
    assert.equal(one.json.message, "The request is too expensive to check against the collection's rules.");
    assert.ok(one.ms < 5000, `answered after ${one.ms} ms`);

    // A few at once, each holding the app's only writer while its rule
    // runs, and bob's create while they do.
    const flood = Array.from({ length: 3 }, patch);
    await sleep(200);
    const created = await call('POST', '/api/collections/groups/records', { name: 'bob group' }, bob.token);
    assert.equal(created.status, 200, created.text);
    const answers = await Promise.all(flood);
    assert.ok(created.ms < 8000, `bob's create answered after ${created.ms} ms`);
    for (const a of answers) assert.equal(a.status, 400, a.text);
    const stored = await ok('GET', `/api/collections/posts/records/${post.id}`, undefined, root);
    assert.equal(stored.title, 'popular');

    // A superuser's write checks no rule.
    const su = await call('PATCH', `/api/collections/posts/records/${post.id}`, { title: 'changed' }, root);
    assert.equal(su.status, 200, su.text);
  });

// Starts a request whose body goes out chunk by chunk: its headers (and
// token) reach the server now, the rest of its body when `finish` is
// called. Resolves with the answer.
function heldBack(url, method, token, body) {
  const text = JSON.stringify(body);
  const req = http.request(url, {
    method, agent: false, headers: { 'Content-Type': 'application/json', 'Transfer-Encoding': 'chunked', Authorization: token },
  });
  const answer = answerOf(req);
  req.write(text.slice(0, 2));
  return { answer, finish: () => req.end(text.slice(2)) };
}

test('a write held back until its session ended writes nothing', async (t) => {
  const { srv, call, ok, root, users: { alice } } = await setUp(t);
  await ok('PATCH', '/api/collections/posts', { updateRule: "@request.auth.id != ''" }, root);
  const post = await ok('POST', '/api/collections/posts/records', { title: 'kept' }, root);
  let current = password;
  let token = alice.token;
  const writes = [
    { name: 'an update', method: 'PATCH', path: `/api/collections/posts/records/${post.id}`, body: { title: 'late' } },
    { name: 'a create', method: 'POST', path: '/api/collections/groups/records', body: { name: 'late group' } },
  ];
  for (const [i, write] of writes.entries()) {
    const held = heldBack(`${srv.url}${write.path}`, write.method, token, write.body);
    await sleep(300);
    // The session ends: a new password renews the token key.
    const next = `${password}-${i}`;
    await ok('PATCH', `/api/collections/users/records/${alice.id}`,
      { oldPassword: current, password: next, passwordConfirm: next }, token);
    held.finish();
    const res = await held.answer;
    // The body is read whole before the route runs, so the route sees the
    // ended session from the start: refused as a guest's write.
    assert.ok(res.status >= 400 && res.status < 500, `${write.name}: ${res.status} ${res.text}`);
    current = next;
    token = (await ok('POST', '/api/collections/users/auth-with-password', { identity: alice.email, password: current })).token;
  }
  const stored = await ok('GET', `/api/collections/posts/records/${post.id}`, undefined, root);
  assert.equal(stored.title, 'kept');
  const groups = await call('GET', list('groups', { filter: "name = 'late group'" }), undefined, root);
  assert.equal(groups.json.totalItems, 0);
});

// An EventSource that collects its events by name.
function openEvents(url, names) {
  const es = new EventSource(`${url}/api/realtime`);
  const events = [];
  for (const name of ['QS_CONNECT', ...names]) {
    es.addEventListener(name, (ev) => events.push({ name, data: JSON.parse(ev.data) }));
  }
  const waitFor = async (pred, timeoutMs = 10000) => {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const found = events.find(pred);
      if (found) return found;
      if (Date.now() > until) throw new Error(`no such event; got ${JSON.stringify(events.map((e) => e.name))}`);
      await sleep(20);
    }
  };
  return { es, events, waitFor };
}

test('a costly realtime filter neither holds a write nor gets the event', async (t) => {
  const { srv, call, ok, root, users: { alice, bob } } = await setUp(t);
  const post = await costlyPost(ok, root, alice);
  const opts = (filter) => `?options=${JSON.stringify({ query: { filter } })}`;
  const costlyPosts = `posts${opts(`${costlyPath} != 'zz'`)}`;
  const costlyNotes = `notes${opts(`pubRef.${costlyPath} != 'zz'`)}`;

  const attacker = openEvents(srv.url, [costlyPosts, costlyNotes]);
  const guest = openEvents(srv.url, ['posts']);
  t.after(() => { attacker.es.close(); guest.es.close(); });
  const attackerId = (await attacker.waitFor((e) => e.name === 'QS_CONNECT')).data.clientId;
  const guestId = (await guest.waitFor((e) => e.name === 'QS_CONNECT')).data.clientId;
  let res = await call('POST', '/api/realtime', { clientId: attackerId, subscriptions: [costlyPosts, costlyNotes] },
    alice.token);
  assert.equal(res.status, 204, res.text);
  res = await call('POST', '/api/realtime', { clientId: guestId, subscriptions: ['posts'] });
  assert.equal(res.status, 204, res.text);

  const patched = await call('PATCH', `/api/collections/posts/records/${post.id}`, { title: 'patched' }, bob.token);
  assert.equal(patched.status, 200, patched.text);
  assert.ok(patched.ms < 2000, `the update answered after ${patched.ms} ms`);
  await guest.waitFor((e) => e.name === 'posts' && e.data.record.title === 'patched');

  const note = await ok('GET', list('notes', { perPage: 1 }), undefined, alice.token);
  const deleted = await call('DELETE', `/api/collections/notes/records/${note.items[0].id}`, undefined, alice.token);
  assert.equal(deleted.status, 204, deleted.text);
  assert.ok(deleted.ms < 2000, `the delete answered after ${deleted.ms} ms`);

  await sleep(500);
  assert.deepEqual(attacker.events.filter((e) => e.name !== 'QS_CONNECT'), [], 'a check that ran out sends nothing');
  // ... and ends the stream, so that the client reads again.
  await attacker.waitFor((e) => e.name === 'QS_CONNECT' && e.data.clientId !== attackerId, 15000);
  // ... and says so in the log.
  const until = Date.now() + 15000;
  let logged = [];
  while (logged.length === 0 && Date.now() < until) {
    const logs = await ok('GET', `/api/logs?${new URLSearchParams({ filter: "message ~ 'filter check ran out of time'" })}`,
      undefined, root);
    logged = logs.items;
    if (logged.length === 0) await sleep(250);
  }
  assert.ok(logged.length > 0, 'the timed-out check is logged');
});

test('ten costly realtime subscribers hold a write about a second in all, and the others still get their events', async (t) => {
  const { srv, call, ok, root, users: { alice, bob } } = await setUp(t);
  const post = await costlyPost(ok, root, alice);
  const opts = (filter) => `?options=${JSON.stringify({ query: { filter } })}`;
  // Each attacker subscribes three times to the post and once to the
  // notes, with filters of its own, so no check is shared and each one
  // runs out.
  const attackers = [];
  for (let i = 0; i < 10; i++) {
    const subs = ['posts', 'posts/*', `posts/${post.id}`].map((topic, j) => `${topic}${opts(`${costlyPath} != 'zz${i}-${j}'`)}`);
    subs.push(`notes${opts(`pubRef.${costlyPath} != 'zz${i}'`)}`);
    const events = openEvents(srv.url, subs);
    attackers.push({ ...events, subs });
  }
  const guest = openEvents(srv.url, ['posts']);
  t.after(() => { for (const a of [...attackers, guest]) a.es.close(); });
  // An attacker subscribes on each connection: a check of it that ran out
  // ends its stream, and it comes back as a client does.
  const subscribeAll = async (connection) => {
    for (const a of attackers) {
      const connected = await a.waitFor(
        (e) => e.name === 'QS_CONNECT' && a.events.filter((x) => x.name === 'QS_CONNECT').indexOf(e) === connection,
        15000);
      const res = await call('POST', '/api/realtime', { clientId: connected.data.clientId, subscriptions: a.subs },
        alice.token);
      assert.equal(res.status, 204, res.text);
    }
  };
  await subscribeAll(0);
  const guestId = (await guest.waitFor((e) => e.name === 'QS_CONNECT')).data.clientId;
  const res = await call('POST', '/api/realtime', { clientId: guestId, subscriptions: ['posts'] });
  assert.equal(res.status, 204, res.text);

  for (const [i, title] of ['first', 'second'].entries()) {
    const patched = await call('PATCH', `/api/collections/posts/records/${post.id}`, { title }, bob.token);
    assert.equal(patched.status, 200, patched.text);
    assert.ok(patched.ms < 2000, `the update answered after ${patched.ms} ms`);
    await guest.waitFor((e) => e.name === 'posts' && e.data.record.title === title);
    await subscribeAll(i + 1);
  }
  // A delete checks its subscribers inside its transaction, which holds
  // every other write of the app meanwhile.
  const note = (await ok('GET', list('notes', { perPage: 1 }), undefined, alice.token)).items[0];
  const deleted = await call('DELETE', `/api/collections/notes/records/${note.id}`, undefined, alice.token);
  assert.equal(deleted.status, 204, deleted.text);
  assert.ok(deleted.ms < 2000, `the delete answered after ${deleted.ms} ms`);

  await sleep(500);
  for (const a of attackers) assert.deepEqual(a.events.filter((e) => e.name !== 'QS_CONNECT'), []);

  // One log entry per change, counting the clients whose checks ran out.
  const until = Date.now() + 15000;
  let logged = [];
  while (logged.length < 3 && Date.now() < until) {
    const logs = await ok('GET', `/api/logs?${new URLSearchParams({ filter: "message ~ 'filter check ran out of time'", perPage: 100 })}`,
      undefined, root);
    logged = logs.items;
    if (logged.length < 3) await sleep(250);
  }
  const counts = (id) => logged.filter((l) => l.data.id === id).map((l) => [l.data.clients, l.data.subscriptions]);
  assert.deepEqual(counts(post.id), [[10, 30], [10, 30]], JSON.stringify(logged));
  assert.deepEqual(counts(note.id), [[10, 10]], JSON.stringify(logged));
});

test('a view of addresses keeps their visibility when it selects the flag', async (t) => {
  const { call, ok, root, users: { alice, bob } } = await setUp(t);
  for (const [name, query] of [['people', 'SELECT id, name, email, emailVisibility FROM users'],
    ['contacts', 'SELECT id, name, email FROM users']]) {
    await ok('POST', '/api/collections', { name, type: 'view', listRule: '', viewRule: '', viewQuery: query }, root);
  }
  const people = await ok('GET', list('people', { sort: 'name' }), undefined, alice.token);
  assert.deepEqual(people.items.map((r) => [r.name, r.email]), [['alice', alice.email], ['bob', undefined]]);
  const guess = await call('GET', list('people', { filter: `email = '${bob.email}'` }), undefined, alice.token);
  assert.equal(guess.json.totalItems, 0);
  // Without the flag the view shows every address, as the README says.
  const contacts = await ok('GET', list('contacts', { sort: 'name' }), undefined, alice.token);
  assert.deepEqual(contacts.items.map((r) => r.email), [alice.email, bob.email]);
});

// bob's own note, and a PATCH of it that answers 200: another user's
// unrelated write, timed while an attack runs.
async function bobsNote(ok, root, bob) {
  await ok('PATCH', '/api/collections/notes', { updateRule: 'owner = @request.auth.id' }, root);
  const note = await ok('POST', '/api/collections/notes/records', { title: 'bob', owner: bob.id }, bob.token);
  return async (call, title) => {
    const res = await call('PATCH', `/api/collections/notes/records/${note.id}`, { title }, bob.token);
    assert.equal(res.status, 200, res.text);
    return res.ms;
  };
}

test('costly write rules are checked outside the writer: another user\'s write stays fast', async (t) => {
  const { call, ok, root, users: { alice, bob } } = await setUp(t);
  const post = await costlyPost(ok, root, alice);
  await ok('PATCH', '/api/collections/posts', { updateRule: `${costlyPath} ?~ @request.body.title` }, root);
  const bobPatch = await bobsNote(ok, root, bob);
  const patch = () => call('PATCH', `/api/collections/posts/records/${post.id}`, { title: 'changed' }, alice.token);
  // Sixteen at once: each rule runs for its whole budget, but on a read
  // connection, so bob's write does not queue behind them for the writer
  // (before, they held it one after another: about 16 s). On a small
  // machine bob's own check may still wait for a read connection.
  const sent = Array.from({ length: 16 }, patch);
  await sleep(300);
  const ms = await bobPatch(call, 'during the flood');
  // Each check runs out of its budget; sixteen at once are past alice's
  // share of the read connections, so some may be refused as a busy
  // server instead, to be sent again.
  const answers = await Promise.all(sent);
  for (const a of answers) {
    if (a.status === 429) {
      assert.ok(a.headers['retry-after'], a.text);
      continue;
    }
    assert.equal(a.status, 400, a.text);
    assert.equal(a.json.message, "The request is too expensive to check against the collection's rules.");
  }
  assert.ok(answers.some((a) => a.status === 400), 'no check ran out of its budget');
  assert.ok(ms < 6000, `bob's write answered after ${ms} ms`);
  const stored = await ok('GET', `/api/collections/posts/records/${post.id}`, undefined, root);
  assert.equal(stored.title, 'popular');

  // A cheap rule over a row that the others change meanwhile: each
  // count+ is checked again on the row it changes, and none answered is
  // lost (forty at once from one client may pass its share of the
  // connections: those are refused 429, to be sent again).
  await ok('PATCH', '/api/collections/posts', {
    fields: [...(await ok('GET', '/api/collections/posts', undefined, root)).fields, { name: 'count', type: 'number' }],
    updateRule: "@request.auth.id != '' && count < 1000",
  }, root);
  const counter = await ok('POST', '/api/collections/posts/records', { title: 'counter' }, root);
  const bumps = await Promise.all(Array.from({ length: 40 }, () => call('PATCH',
    `/api/collections/posts/records/${counter.id}`, { 'count+': 1 }, bob.token)));
  for (const b of bumps) assert.ok(b.status === 200 || (b.status === 429 && b.headers['retry-after']), b.text);
  const answered = bumps.filter((b) => b.status === 200).length;
  assert.ok(answered >= 20, `${answered} of 40 answered`);
  assert.equal((await ok('GET', `/api/collections/posts/records/${counter.id}`, undefined, root)).count, answered);
});

test('a delete checks its realtime subscribers after its commit: another user\'s write stays fast', async (t) => {
  const { srv, call, ok, root, users: { alice, bob } } = await setUp(t);
  await costlyPost(ok, root, alice);
  const bobPatch = await bobsNote(ok, root, bob);
  const opts = (filter) => `?options=${JSON.stringify({ query: { filter } })}`;
  const costlyNotes = `notes${opts(`pubRef.${costlyPath} != 'zz'`)}`;
  // Three subscribers whose checks each run out on every note of alice's.
  const clients = [];
  for (let i = 0; i < 3; i++) clients.push(openEvents(srv.url, [costlyNotes]));
  const plain = openEvents(srv.url, ['notes']);
  t.after(() => { for (const c of [...clients, plain]) c.es.close(); });
  for (const c of [...clients, plain]) {
    const clientId = (await c.waitFor((e) => e.name === 'QS_CONNECT')).data.clientId;
    const subscriptions = c === plain ? ['notes'] : [costlyNotes];
    const res = await call('POST', '/api/realtime', { clientId, subscriptions }, alice.token);
    assert.equal(res.status, 204, res.text);
  }

  // A first delete marks the costly subscribers as such: from then on the
  // cheap one is checked first.
  const first = (await ok('GET', list('notes', { perPage: 1, filter: "title ~ 'n'" }), undefined, alice.token)).items[0];
  await ok('DELETE', `/api/collections/notes/records/${first.id}`, undefined, alice.token);
  await plain.waitFor((e) => e.name === 'notes' && e.data.record.id === first.id);
  const notes = (await ok('GET', list('notes', { perPage: 16, filter: "title ~ 'n'" }), undefined, alice.token)).items;
  const sent = notes.map((n) => call('DELETE', `/api/collections/notes/records/${n.id}`, undefined, alice.token));
  await sleep(300);
  const ms = await bobPatch(call, 'during the deletes');
  for (const d of await Promise.all(sent)) assert.equal(d.status, 204, d.text);
  // Before, each delete checked its subscribers while it held the writer
  // (about 9 s for the sixteen).
  assert.ok(ms < 3000, `bob's write answered after ${ms} ms`);

  // The deleted records still reach a subscriber whose check is cheap, as
  // they were, and only after their deletes.
  for (const n of notes) {
    const ev = await plain.waitFor((e) => e.name === 'notes' && e.data.action === 'delete' && e.data.record.id === n.id);
    assert.equal(ev.data.record.title, n.title);
  }
});

test('a cascade shares one realtime budget and holds no other write', async (t) => {
  const { srv, call, ok, root, users: { alice, bob } } = await setUp(t);
  const post = await costlyPost(ok, root, alice);
  const bobPatch = await bobsNote(ok, root, bob);
  await ok('PATCH', '/api/collections/users', { deleteRule: 'id = @request.auth.id' }, root);
  await ok('POST', '/api/collections', {
    name: 'items', type: 'base', listRule: '', viewRule: '', createRule: 'owner = @request.auth.id',
    fields: [{ name: 'title', type: 'text' },
      { name: 'owner', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 1, cascadeDelete: true },
      { name: 'post', type: 'relation', collectionId: post.collectionId, maxSelect: 1 }],
  }, root);
  const email = 'mallory@m.test';
  const mallory = await ok('POST', '/api/collections/users/records', { email, password, passwordConfirm: password }, root);
  const token = (await ok('POST', '/api/collections/users/auth-with-password', { identity: email, password })).token;
  const requests = Array.from({ length: 60 }, (_, i) => ({
    method: 'POST', url: '/api/collections/items/records', body: { title: `i${i}`, owner: mallory.id, post: post.id },
  }));
  await ok('POST', '/api/batch', { requests }, token);

  // Two subscribers whose checks run out on every item.
  const opts = (filter) => `?options=${JSON.stringify({ query: { filter } })}`;
  const costlyItems = `items${opts(`post.${costlyPath} != 'zz'`)}`;
  const clients = [openEvents(srv.url, [costlyItems]), openEvents(srv.url, [costlyItems])];
  t.after(() => { for (const c of clients) c.es.close(); });
  for (const c of clients) {
    const clientId = (await c.waitFor((e) => e.name === 'QS_CONNECT')).data.clientId;
    const res = await call('POST', '/api/realtime', { clientId, subscriptions: [costlyItems] }, alice.token);
    assert.equal(res.status, 204, res.text);
  }

  const deleted = call('DELETE', `/api/collections/users/records/${mallory.id}`, undefined, token);
  await sleep(300);
  const ms = await bobPatch(call, 'during the cascade');
  const d = await deleted;
  assert.equal(d.status, 204, d.text);
  // Before, each of the 60 items paid a budget of its own inside the
  // delete's transaction (about 24 s, for the delete and for bob).
  assert.ok(ms < 3000, `bob's write answered after ${ms} ms`);
  assert.ok(d.ms < 6000, `the delete answered after ${d.ms} ms`);
  const left = await ok('GET', list('items', { filter: `owner = '${mallory.id}'` }), undefined, root);
  assert.equal(left.totalItems, 0);
});
