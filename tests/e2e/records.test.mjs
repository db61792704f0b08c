// The record API of the built binary from outside: collection rules for
// guests, users and superusers, hidden fields and e-mail visibility,
// expansion and field picking, atomic batches, multipart uploads,
// password sign-in with refresh and MFA, the collections and settings
// admin APIs, and what the request log records.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { query, run, serve, tempDir } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const adminEmail = 'admin@example.com';
const adminPassword = '1234567890';
const userPassword = 'user-pass-123';

// One request; JSON bodies are sent as JSON, FormData as multipart.
function client(url) {
  return async (method, p, { token, body, headers = {} } = {}) => {
    const h = { ...headers };
    if (token) h.Authorization = token;
    let payload = body;
    if (body !== undefined && !(body instanceof FormData)) {
      h['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
    const res = await fetch(`${url}${p}`, { method, headers: h, body: payload });
    const text = await res.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch { /* not JSON: the test sees `text` */ }
    return { status: res.status, json, text, headers: res.headers };
  };
}

function expectStatus(res, status, what) {
  assert.equal(res.status, status, `${what}: ${res.text}`);
  return res.json;
}

// The local SMTP peer; `next(pred)` resolves with the first message (seen
// or still to come) that matches.
async function smtpPeer() {
  const child = spawn(process.execPath, [path.join(root, 'tests', 'peers', 'smtp_peer.mjs')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const messages = [];
  const waiters = [];
  let resolvePort;
  const port = new Promise((r) => { resolvePort = r; });
  createInterface({ input: child.stdout }).on('line', (line) => {
    const ev = JSON.parse(line);
    if (ev.event === 'listening') resolvePort(ev.port);
    if (ev.event !== 'message') return;
    messages.push(ev);
    for (const w of [...waiters]) {
      if (w.pred(ev)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(ev);
      }
    }
  });
  return {
    port: await port,
    next(pred, timeoutMs = 15000) {
      const seen = messages.find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error('no matching mail arrived')), timeoutMs).unref();
      });
    },
    stop() { child.stdin.end(); },
  };
}

const ctx = {};

before(async () => {
  ctx.tmp = tempDir();
  ctx.dataDir = path.join(ctx.tmp.dir, 'qs_data');
  // A fresh data directory gets its superuser from the CLI.
  const created = await run([`--dir=${ctx.dataDir}`, 'superuser', 'create', adminEmail, adminPassword]);
  assert.equal(created.code, 0, created.stderr);
  ctx.smtp = await smtpPeer();
  ctx.srv = await serve({ dataDir: ctx.dataDir });
  ctx.api = client(ctx.srv.url);

  const auth = expectStatus(await ctx.api('POST', '/api/collections/_superusers/auth-with-password',
    { body: { identity: adminEmail, password: adminPassword } }), 200, 'superuser sign-in');
  assert.ok(auth.token);
  assert.equal(auth.record.email, adminEmail);
  ctx.su = auth.token;

  // Mail goes to the peer; batches are off until enabled.
  expectStatus(await ctx.api('PATCH', '/api/settings', {
    token: ctx.su,
    body: {
      meta: { senderName: 'Tavix', senderAddress: 'noreply@example.com' },
      smtp: { enabled: true, host: '127.0.0.1', port: ctx.smtp.port },
      batch: { enabled: true, maxRequests: 50 },
    },
  }), 200, 'settings for mail and batches');

  // Users see each other's records; their e-mail only as visibility says.
  expectStatus(await ctx.api('PATCH', '/api/collections/users', {
    token: ctx.su, body: { listRule: "@request.auth.id != ''", viewRule: "@request.auth.id != ''" },
  }), 200, 'users rules');
  ctx.users = {};
  for (const [name, emailVisibility] of [['ann', false], ['bob', true]]) {
    const email = `${name}@example.com`;
    const rec = expectStatus(await ctx.api('POST', '/api/collections/users/records', {
      token: ctx.su,
      body: { email, password: userPassword, passwordConfirm: userPassword, emailVisibility, name },
    }), 200, `user ${name}`);
    const signIn = expectStatus(await ctx.api('POST', '/api/collections/users/auth-with-password',
      { body: { identity: email, password: userPassword } }), 200, `${name} sign-in`);
    ctx.users[name] = { id: rec.id, email, token: signIn.token };
  }
});

after(() => {
  ctx.smtp?.stop();
  ctx.srv?.cleanup();
  ctx.tmp?.cleanup();
});

async function createCollection(body) {
  return expectStatus(await ctx.api('POST', '/api/collections', { token: ctx.su, body }), 200, `collection ${body.name}`);
}

test('a superuser creates a collection and a record; lists are paged; guests meet the rules', async () => {
  const { api, su } = ctx;
  await createCollection({
    name: 'notes', type: 'base', fields: [{ name: 'title', type: 'text', required: true }],
  });
  const rec = expectStatus(await api('POST', '/api/collections/notes/records', { token: su, body: { title: 'first' } }),
    200, 'create');
  assert.match(rec.id, /^[a-z0-9]{15}$/);
  assert.equal(rec.collectionName, 'notes');
  assert.equal(rec.title, 'first');

  const list = await api('GET', '/api/collections/notes/records', { token: su });
  expectStatus(list, 200, 'list');
  assert.deepEqual(Object.keys(list.json), ['items', 'page', 'perPage', 'totalItems', 'totalPages']);
  assert.equal(list.json.page, 1);
  assert.equal(list.json.perPage, 30);
  assert.equal(list.json.totalItems, 1);
  assert.equal(list.json.totalPages, 1);
  assert.deepEqual(list.json.items.map((r) => r.id), [rec.id]);

  // The rules are null: superusers only.
  const guest = await api('GET', '/api/collections/notes/records');
  expectStatus(guest, 403, 'guest list');
  assert.equal(guest.json.message, 'Only superusers can perform this action.');

  // A field rule broken: 400 with the error under the field's key.
  const broken = await api('POST', '/api/collections/notes/records', { token: su, body: { title: '' } });
  expectStatus(broken, 400, 'create without a title');
  assert.equal(broken.json.message, 'Failed to create record.');
  assert.equal(broken.json.data.title.code, 'validation_required');
});

test('the rule matrix: null, empty and expression rules for guests, users and superusers', async () => {
  const { api, su } = ctx;
  const rules = { null: null, empty: '', expr: "@request.auth.collectionName = 'users'" };
  for (const [kind, rule] of Object.entries(rules)) {
    await createCollection({
      name: `m_${kind}`, type: 'base', fields: [{ name: 'title', type: 'text' }],
      listRule: rule, viewRule: rule, createRule: rule, updateRule: rule, deleteRule: rule,
    });
  }
  const ok = { list: [200, 'all'], view: 200, create: 200, update: 200, delete: 204 };
  const superusersOnly = { list: 403, view: 403, create: 403, update: 403, delete: 403 };
  // list: the status, and for 200 whether the seeded records show ('all')
  // or the rule filters them out ('none').
  const matrix = [
    ['null', 'guest', superusersOnly],
    ['null', 'user', superusersOnly],
    ['null', 'superuser', ok],
    ['empty', 'guest', ok],
    ['empty', 'user', ok],
    ['empty', 'superuser', ok],
    ['expr', 'guest', { list: [200, 'none'], view: 404, create: 400, update: 404, delete: 404 }],
    ['expr', 'user', ok],
    ['expr', 'superuser', ok],
  ];
  const tokens = { guest: undefined, user: ctx.users.ann.token, superuser: su };
  for (const [kind, actor, want] of matrix) {
    const where = `${kind} rule, ${actor}`;
    const base = `/api/collections/m_${kind}/records`;
    const token = tokens[actor];
    const seed = async () => expectStatus(await api('POST', base, { token: su, body: { title: 'seed' } }), 200, 'seed').id;
    const target = await seed();

    const [listStatus, shown] = Array.isArray(want.list) ? want.list : [want.list];
    const list = await api('GET', `${base}?filter=${encodeURIComponent(`id='${target}'`)}`, { token });
    assert.equal(list.status, listStatus, `${where}: list: ${list.text}`);
    if (listStatus === 200) assert.equal(list.json.items.length, shown === 'all' ? 1 : 0, `${where}: listed`);

    const view = await api('GET', `${base}/${target}`, { token });
    assert.equal(view.status, want.view, `${where}: view: ${view.text}`);
    if (want.view === 200) assert.equal(view.json.id, target);

    const create = await api('POST', base, { token, body: { title: `by ${actor}` } });
    assert.equal(create.status, want.create, `${where}: create: ${create.text}`);

    const update = await api('PATCH', `${base}/${target}`, { token, body: { title: 'changed' } });
    assert.equal(update.status, want.update, `${where}: update: ${update.text}`);
    const stored = await api('GET', `${base}/${target}`, { token: su });
    assert.equal(stored.json.title, want.update === 200 ? 'changed' : 'seed', `${where}: stored title`);

    const del = await api('DELETE', `${base}/${target}`, { token });
    assert.equal(del.status, want.delete, `${where}: delete: ${del.text}`);
    const after = await api('GET', `${base}/${target}`, { token: su });
    assert.equal(after.status, want.delete === 204 ? 404 : 200, `${where}: still there after delete`);
  }
});

test('hidden fields, e-mail visibility and the filters only superusers may use', async () => {
  const { api, su, users } = ctx;
  await createCollection({
    name: 'profiles', type: 'base', listRule: '', viewRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'secret', type: 'text', hidden: true }],
  });
  const rec = expectStatus(await api('POST', '/api/collections/profiles/records',
    { token: su, body: { title: 'p', secret: 's1' } }), 200, 'create');
  assert.equal(rec.secret, 's1', 'superusers see hidden fields');
  const forGuest = expectStatus(await api('GET', `/api/collections/profiles/records/${rec.id}`), 200, 'guest view');
  assert.equal(forGuest.title, 'p');
  assert.equal('secret' in forGuest, false);

  // A hidden field in a client's filter or sort is refused, never widened
  // or ignored; superusers may use it.
  const cases = [
    { q: `filter=${encodeURIComponent("secret='s1'")}`, token: undefined, status: 400 },
    { q: 'sort=secret', token: users.ann.token, status: 400 },
    { q: `filter=${encodeURIComponent("secret='s1'")}`, token: su, status: 200, items: 1 },
    { q: `filter=${encodeURIComponent("@request.auth.id=''")}`, token: undefined, status: 403,
      message: 'Only superusers can filter by @request.' },
    { q: `sort=${encodeURIComponent('@collection.users.email')}`, token: users.ann.token, status: 403,
      message: 'Only superusers can filter by @collection.' },
  ];
  for (const c of cases) {
    const res = await api('GET', `/api/collections/profiles/records?${c.q}`, { token: c.token });
    assert.equal(res.status, c.status, `${c.q}: ${res.text}`);
    if (c.items !== undefined) assert.equal(res.json.items.length, c.items, c.q);
    if (c.message) assert.equal(res.json.message, c.message);
  }

  // E-mail: the owner and superusers always see it; others only when the
  // record shows it.
  const visible = [
    { viewer: 'ann', record: 'ann', shown: true },
    { viewer: 'bob', record: 'ann', shown: false },
    { viewer: 'ann', record: 'bob', shown: true },
    { viewer: 'superuser', record: 'ann', shown: true },
  ];
  for (const v of visible) {
    const token = v.viewer === 'superuser' ? su : users[v.viewer].token;
    const got = expectStatus(await api('GET', `/api/collections/users/records/${users[v.record].id}`, { token }),
      200, `${v.viewer} views ${v.record}`);
    assert.equal(got.email, v.shown ? users[v.record].email : undefined, `${v.viewer} views ${v.record}`);
    assert.equal('password' in got || 'tokenKey' in got, false);
  }
  const listed = expectStatus(await api('GET', '/api/collections/users/records?sort=name',
    { token: users.bob.token }), 200, 'bob lists users');
  assert.deepEqual(listed.items.map((r) => [r.name, r.email]), [['ann', undefined], ['bob', users.bob.email]]);
});

test('expand over two levels under each collection\'s view rule, and fields with excerpt', async () => {
  const { api, su, users } = ctx;
  const authors = await createCollection({
    name: 'authors', type: 'base', listRule: "@request.auth.id != ''", viewRule: "@request.auth.id != ''",
    fields: [{ name: 'name', type: 'text' }],
  });
  const posts = await createCollection({
    name: 'posts', type: 'base', listRule: '', viewRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'author', type: 'relation', collectionId: authors.id, maxSelect: 1 }],
  });
  await createCollection({
    name: 'comments', type: 'base', listRule: '', viewRule: '',
    fields: [{ name: 'body', type: 'editor' }, { name: 'post', type: 'relation', collectionId: posts.id, maxSelect: 1 }],
  });
  const author = expectStatus(await api('POST', '/api/collections/authors/records', { token: su, body: { name: 'Ada' } }), 200, 'author');
  const post = expectStatus(await api('POST', '/api/collections/posts/records',
    { token: su, body: { title: 'Hello', author: author.id } }), 200, 'post');
  const comment = expectStatus(await api('POST', '/api/collections/comments/records',
    { token: su, body: { body: '<p>Hello <b>wide</b> world of records</p>', post: post.id } }), 200, 'comment');

  const url = `/api/collections/comments/records/${comment.id}?expand=post.author`;
  const full = expectStatus(await api('GET', url, { token: users.ann.token }), 200, 'user expands');
  assert.equal(full.expand.post.id, post.id);
  assert.equal(full.expand.post.expand.author.name, 'Ada');

  // The authors' view rule keeps the second level from a guest.
  const guest = expectStatus(await api('GET', url), 200, 'guest expands');
  assert.equal(guest.expand.post.id, post.id);
  assert.equal(guest.expand.post.expand?.author, undefined);

  const fields = 'id,body:excerpt(10,true),expand.post.title,expand.post.expand.author.name';
  const picked = expectStatus(await api('GET', `${url}&fields=${encodeURIComponent(fields)}`,
    { token: users.ann.token }), 200, 'fields');
  assert.deepEqual(picked, {
    body: 'Hello wide...',
    expand: { post: { expand: { author: { name: 'Ada' } }, title: 'Hello' } },
    id: comment.id,
  });
  // On lists the fields pick from each item.
  const list = expectStatus(await api('GET',
    `/api/collections/comments/records?expand=post.author&fields=${encodeURIComponent('id,expand.post.expand.author.name')}`,
    { token: users.ann.token }), 200, 'list fields');
  assert.deepEqual(list.items, [{ expand: { post: { expand: { author: { name: 'Ada' } } } }, id: comment.id }]);
});

test('a batch commits all of its requests or none', async () => {
  const { api, su } = ctx;
  const create = (title) => ({ method: 'POST', url: '/api/collections/notes/records', body: { title } });

  const good = await api('POST', '/api/batch', { token: su, body: { requests: [create('b-ok-1'), create('b-ok-2')] } });
  expectStatus(good, 200, 'good batch');
  assert.deepEqual(good.json.map((r) => [r.status, r.body.title]), [[200, 'b-ok-1'], [200, 'b-ok-2']]);

  const bad = await api('POST', '/api/batch',
    { token: su, body: { requests: [create('b-bad-1'), create('b-bad-2'), create('')] } });
  expectStatus(bad, 400, 'failing batch');
  assert.equal(bad.json.message, 'Batch transaction failed.');
  const failed = bad.json.data.requests['2'];
  assert.equal(failed.code, 'batch_request_failed');
  assert.equal(failed.response.status, 400);
  assert.equal(failed.response.data.title.code, 'validation_required');
  assert.deepEqual(Object.keys(bad.json.data.requests), ['2']);

  const left = expectStatus(await api('GET',
    `/api/collections/notes/records?filter=${encodeURIComponent("title~'b-'")}&sort=title`, { token: su }), 200, 'list');
  assert.deepEqual(left.items.map((r) => r.title), ['b-ok-1', 'b-ok-2'], 'nothing of the failed batch exists');

  // Each sub-request runs inside the previous one's save: a large batch
  // nests deeply and must neither overflow the stack nor be cut short.
  expectStatus(await api('PATCH', '/api/settings', { token: su, body: { batch: { maxRequests: 1000, timeout: 120 } } }),
    200, 'raise the batch limit');
  const many = Array.from({ length: 1000 }, (_, i) => create(`bulk-${i}`));
  const bulk = await api('POST', '/api/batch', { token: su, body: { requests: many } });
  expectStatus(bulk, 200, 'a batch of 1000');
  assert.equal(bulk.json.length, 1000);
  assert.equal(bulk.json[999].body.title, 'bulk-999');
  const tooMany = await api('POST', '/api/batch', { token: su, body: { requests: [...many, create('one more')] } });
  expectStatus(tooMany, 400, 'beyond the limit');
  assert.equal(tooMany.json.data.requests.code, 'validation_length_too_long');
  const count = expectStatus(await api('GET',
    `/api/collections/notes/records?perPage=1&filter=${encodeURIComponent("title~'bulk-'")}`, { token: su }), 200, 'count');
  assert.equal(count.totalItems, 1000);
  expectStatus(await api('PATCH', '/api/settings', { token: su, body: { batch: { maxRequests: 50, timeout: 3 } } }),
    200, 'restore the batch limit');
});

test('a batch sub-request cannot choose its own client address', async () => {
  const { api } = ctx;
  await createCollection({
    name: 'iplog', type: 'base', createRule: "@request.headers.x_forwarded_for != '6.6.6.6'",
    listRule: '', fields: [{ name: 'title', type: 'text' }],
  });
  const direct = await api('POST', '/api/collections/iplog/records',
    { body: { title: 'direct' }, headers: { 'X-Forwarded-For': '6.6.6.6' } });
  expectStatus(direct, 400, 'the rule sees a request\'s own header');

  const batch = await api('POST', '/api/batch', {
    body: {
      requests: [{
        method: 'POST', url: '/api/collections/iplog/records', body: { title: 'sub' },
        headers: { 'X-Forwarded-For': '6.6.6.6' },
      }],
    },
  });
  expectStatus(batch, 200, 'the sub-request keeps the outer request\'s (absent) header');
  assert.equal(batch.json[0].status, 200);
  const list = expectStatus(await api('GET', '/api/collections/iplog/records'), 200, 'list');
  assert.deepEqual(list.items.map((r) => r.title), ['sub']);
});

test('a multipart create stores two files', async () => {
  const { api, su } = ctx;
  await createCollection({
    name: 'albums', type: 'base', viewRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'photos', type: 'file', maxSelect: 2 }],
  });
  const one = Buffer.from('first file bytes\n');
  const two = Buffer.from([0, 1, 2, 3, 250, 251, 252, 253]);
  const form = new FormData();
  form.append('title', 'holiday');
  form.append('photos', new Blob([one], { type: 'text/plain' }), 'one.txt');
  form.append('photos', new Blob([two], { type: 'application/octet-stream' }), 'two.bin');
  const rec = expectStatus(await api('POST', '/api/collections/albums/records', { token: su, body: form }), 200, 'upload');
  assert.equal(rec.title, 'holiday');
  assert.equal(rec.photos.length, 2);
  assert.match(rec.photos[0], /^one_[a-z0-9]{10}\.txt$/);
  assert.match(rec.photos[1], /^two_[a-z0-9]{10}\.bin$/);
  for (const [name, bytes] of [[rec.photos[0], one], [rec.photos[1], two]]) {
    const res = await fetch(`${ctx.srv.url}/api/files/albums/${rec.id}/${name}`);
    assert.equal(res.status, 200, name);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(bytes), name);
  }
});

test('password sign-in, refresh, a wrong password, and MFA with password and OTP', async () => {
  const { api, su, users, smtp } = ctx;
  const signIn = (identity, password, mfaId) => api('POST',
    `/api/collections/users/auth-with-password`, { body: { identity, password, ...(mfaId ? { mfaId } : {}) } });

  const auth = expectStatus(await signIn(users.bob.email, userPassword), 200, 'sign-in');
  assert.equal(auth.record.id, users.bob.id);
  assert.equal(auth.record.email, users.bob.email);
  assert.equal('password' in auth.record, false);

  const refreshed = expectStatus(await api('POST', '/api/collections/users/auth-refresh', { token: auth.token }),
    200, 'refresh');
  assert.equal(refreshed.record.id, users.bob.id);
  assert.ok(refreshed.token);
  expectStatus(await api('POST', '/api/collections/users/auth-refresh'), 401, 'refresh without a token');

  for (const [identity, password] of [[users.bob.email, 'wrong-password'], ['nobody@example.com', userPassword]]) {
    const wrong = await signIn(identity, password);
    expectStatus(wrong, 400, `sign-in as ${identity}`);
    assert.equal(wrong.json.message, 'Failed to authenticate.');
  }

  // With MFA the password is only the first factor.
  expectStatus(await api('PATCH', '/api/collections/users',
    { token: su, body: { mfa: { enabled: true }, otp: { enabled: true } } }), 200, 'enable MFA and OTP');
  const first = await signIn(users.bob.email, userPassword);
  expectStatus(first, 401, 'first factor');
  assert.deepEqual(Object.keys(first.json), ['mfaId']);
  const { mfaId } = first.json;
  assert.ok(mfaId);

  const otp = expectStatus(await api('POST', '/api/collections/users/request-otp', { body: { email: users.bob.email } }),
    200, 'request OTP');
  assert.ok(otp.otpId);
  const mail = await smtp.next((m) => m.envelope.rcptTo.includes(users.bob.email) && /<strong>[^<]+<\/strong>/.test(m.html ?? ''));
  const code = /<strong>([^<]+)<\/strong>/.exec(mail.html)[1];

  const wrongCode = await api('POST', '/api/collections/users/auth-with-otp',
    { body: { otpId: otp.otpId, password: `${code}x`, mfaId } });
  expectStatus(wrongCode, 400, 'wrong code');
  const second = expectStatus(await api('POST', '/api/collections/users/auth-with-otp',
    { body: { otpId: otp.otpId, password: code, mfaId } }), 200, 'second factor');
  assert.equal(second.record.id, users.bob.id);
  assert.ok(second.token);
  const me = expectStatus(await api('POST', '/api/collections/users/auth-refresh', { token: second.token }), 200,
    'the MFA token works');
  assert.equal(me.record.id, users.bob.id);

  expectStatus(await api('PATCH', '/api/collections/users',
    { token: su, body: { mfa: { enabled: false }, otp: { enabled: false } } }), 200, 'disable MFA');
});

test('a collection is created, renamed and deleted over the API', async () => {
  const { api, su } = ctx;
  const created = await createCollection({
    name: 'tmp_things', type: 'base', listRule: '', fields: [{ name: 'label', type: 'text' }],
  });
  expectStatus(await api('POST', '/api/collections/tmp_things/records', { token: su, body: { label: 'kept' } }),
    200, 'record');

  const renamed = expectStatus(await api('PATCH', '/api/collections/tmp_things',
    { token: su, body: { name: 'tmp_renamed' } }), 200, 'rename');
  assert.equal(renamed.id, created.id);
  assert.equal(renamed.name, 'tmp_renamed');
  expectStatus(await api('GET', '/api/collections/tmp_things', { token: su }), 404, 'the old name');
  const list = expectStatus(await api('GET', '/api/collections/tmp_renamed/records'), 200, 'records keep');
  assert.deepEqual(list.items.map((r) => r.label), ['kept']);

  expectStatus(await api('DELETE', `/api/collections/${created.id}`, { token: su }), 204, 'delete');
  expectStatus(await api('GET', '/api/collections/tmp_renamed', { token: su }), 404, 'gone');
  expectStatus(await api('GET', '/api/collections/tmp_renamed/records'), 404, 'records gone');
  const tables = await query(path.join(ctx.dataDir, 'data.db'),
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'tmp_%'");
  assert.deepEqual(tables, []);
});

test('a settings patch is seen by a second process; secrets are never shown', async (t) => {
  const { api, su } = ctx;
  const secret = 'smtp-secret-value-42';
  const patched = expectStatus(await api('PATCH', '/api/settings',
    { token: su, body: { meta: { appName: 'X' }, smtp: { username: 'mailer', password: secret } } }), 200, 'patch');
  assert.equal(patched.meta.appName, 'X');

  const shown = await api('GET', '/api/settings', { token: su });
  expectStatus(shown, 200, 'get');
  assert.equal(shown.json.meta.appName, 'X');
  assert.equal(shown.json.smtp.username, 'mailer');
  assert.ok(!shown.text.includes(secret), 'the SMTP password is masked');
  expectStatus(await api('GET', '/api/settings', { token: ctx.users.ann.token }), 403, 'a user reads settings');
  expectStatus(await api('GET', '/api/settings'), 401, 'a guest reads settings');

  const second = await serve({ dataDir: ctx.dataDir });
  t.after(() => second.cleanup());
  const other = client(second.url);
  const seen = expectStatus(await other('GET', '/api/settings', { token: su }), 200, 'second process');
  assert.equal(seen.meta.appName, 'X');
  assert.ok(!JSON.stringify(seen).includes(secret));
  const r = await second.stop();
  assert.equal(r.code, 0, r.stderr);
});

// Last: it stops the shared server to flush the request log.
test('the request log records the status the client received', async () => {
  const { api } = ctx;
  const refused = await api('GET', `/api/collections/profiles/records?filter=${encodeURIComponent("secret='logged'")}`,
    { headers: { 'User-Agent': 'e2e-records-log' } });
  expectStatus(refused, 400, 'hidden field filter');
  const missing = await api('GET', '/api/collections/nosuch/records', { headers: { 'User-Agent': 'e2e-records-log' } });
  expectStatus(missing, 404, 'unknown collection');

  const r = await ctx.srv.stop();
  assert.equal(r.code, 0, r.stderr);
  const rows = await query(path.join(ctx.dataDir, 'auxiliary.db'),
    "SELECT data FROM _logs WHERE json_extract(data, '$.userAgent') = 'e2e-records-log'");
  const statuses = rows.map((x) => JSON.parse(x.data)).map((d) => [d.url.split('?')[0], d.status]).sort();
  assert.deepEqual(statuses, [['/api/collections/nosuch/records', 404], ['/api/collections/profiles/records', 400]]);
});
