// Untrusted input of the record API from outside: a sort cannot place an
// e-mail address its owner keeps hidden, JSON reads alike in every body
// form (deep nesting, numbers exactly as written), numbers beyond a
// double are refused with the field's validation error, e-mail addresses
// are bounded wherever one is taken, and an integer beyond its range says
// so.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { serveWithSuperuser } from './harness.mjs';

const password = 'user-pass-123';

async function call(api, method, p, { token, json, raw, form } = {}) {
  const headers = {};
  if (token) headers.Authorization = token;
  let body;
  if (json !== undefined || raw !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = raw ?? JSON.stringify(json);
  } else if (form) {
    body = new FormData();
    for (const [k, v] of Object.entries(form)) body.append(k, v);
  }
  const res = await api(p, { method, headers, body });
  const text = await res.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch { /* not JSON */ }
  return { status: res.status, json: parsed, text };
}

function ok(res, what) {
  assert.equal(res.status, 200, `${what}: ${res.text}`);
  return res.json;
}

test('a sort by e-mail treats hidden addresses as null for everyone but superusers and the owner', async (t) => {
  const { api, token: su } = await serveWithSuperuser(t);
  ok(await call(api, 'PATCH', '/api/collections/users', {
    token: su, json: { listRule: "@request.auth.id != ''" },
  }), 'users list rule');

  // The viewer owns two visible addresses around the victim's hidden one.
  const users = {};
  for (const [name, email, emailVisibility] of [
    ['a', 'a@example.com', true], ['victim', 'm@example.com', false], ['z', 'z@example.com', true],
  ]) {
    const rec = ok(await call(api, 'POST', '/api/collections/users/records', {
      token: su, json: { email, emailVisibility, name, password, passwordConfirm: password },
    }), `user ${name}`);
    const signIn = ok(await call(api, 'POST', '/api/collections/users/auth-with-password', {
      json: { identity: email, password },
    }), `${name} sign-in`);
    users[name] = { id: rec.id, token: signIn.token };
  }
  const order = async (token, sort) => {
    const list = ok(await call(api, 'GET', `/api/collections/users/records?sort=${encodeURIComponent(sort)}`, { token }),
      `list sorted by ${sort}`);
    return list.items.map((r) => r.name);
  };

  assert.deepEqual(await order(users.a.token, 'email'), ['victim', 'a', 'z']);
  assert.deepEqual(await order(users.a.token, '-email'), ['z', 'a', 'victim']);
  assert.deepEqual(await order(users.a.token, 'email:lower'), ['victim', 'a', 'z']);
  // The filter keeps refusing to match it, as before.
  const filtered = ok(await call(api, 'GET', `/api/collections/users/records?filter=${encodeURIComponent("email < 'n'")}`,
    { token: users.a.token }), 'filter by e-mail');
  assert.deepEqual(filtered.items.map((r) => r.name), ['a']);
  // The owner and superusers see the real order.
  assert.deepEqual(await order(users.victim.token, 'email'), ['a', 'victim', 'z']);
  assert.deepEqual(await order(su, 'email'), ['a', 'victim', 'z']);
});

test('JSON reads alike in every body form: deep nesting, exact numbers, out-of-range numbers refused', async (t) => {
  const { api, token: su } = await serveWithSuperuser(t);
  ok(await call(api, 'POST', '/api/collections', {
    token: su,
    json: {
      name: 'docs', type: 'base',
      fields: [{ name: 'data', type: 'json' }, { name: 'n', type: 'number' }],
      listRule: '', viewRule: '', createRule: '',
    },
  }), 'collection docs');
  const base = '/api/collections/docs/records';
  const depthOf = (v) => {
    let depth = 0;
    while (Array.isArray(v)) {
      depth += 1;
      [v] = v;
    }
    return depth;
  };

  const deep = '['.repeat(1000) + ']'.repeat(1000);
  for (const [what, init] of [
    ['json body', { raw: `{"data":${deep}}` }],
    ['multipart field', { form: { data: deep } }],
    ['multipart @jsonPayload', { form: { '@jsonPayload': `{"data":${deep}}` } }],
  ]) {
    const rec = ok(await call(api, 'POST', base, init), `deep JSON as ${what}`);
    assert.equal(depthOf(rec.data), 1000, what);
    const again = ok(await call(api, 'GET', `${base}/${rec.id}`), `read back (${what})`);
    assert.equal(depthOf(again.data), 1000, what);
  }

  // Numbers read back as the very numbers that were sent.
  for (const text of ['20333333333333333641', '2.061333333333333e+73', '1.2345678901234567e300']) {
    const rec = ok(await call(api, 'POST', base, { raw: `{"data":{"":${text}},"n":${text}}` }), `number ${text}`);
    const again = ok(await call(api, 'GET', `${base}/${rec.id}`), `read back ${text}`);
    assert.equal(again.data[''], Number(text), text);
    assert.equal(again.n, Number(text), text);
  }

  // Beyond the depth the database's JSON functions read, and beyond a
  // double: refused, never stored as text, null or 0.
  const tooDeep = '['.repeat(2001) + ']'.repeat(2001);
  for (const [what, init, field, code] of [
    ['json field too deep, multipart', { form: { data: tooDeep } }, 'data', 'validation_invalid_json'],
    ['json field, multipart', { form: { data: '1e400' } }, 'data', 'validation_invalid_json'],
    ['json field, nested', { form: { data: '{"a":[-1e400]}' } }, 'data', 'validation_invalid_json'],
    ['number field, multipart', { form: { n: '1e400' } }, 'n', 'validation_not_a_number'],
    ['number field, JSON text', { json: { n: '-1e400' } }, 'n', 'validation_not_a_number'],
  ]) {
    const res = await call(api, 'POST', base, init);
    assert.equal(res.status, 400, `${what}: ${res.text}`);
    assert.equal(res.json.data[field]?.code, code, `${what}: ${res.text}`);
  }
  for (const raw of ['{"data":1e400}', `{"data":${tooDeep}}`]) {
    const body = await call(api, 'POST', base, { raw });
    assert.equal(body.status, 400, body.text);
  }
  const list = ok(await call(api, 'GET', `${base}?perPage=100`), 'list');
  assert.equal(list.totalItems, 6, 'nothing refused was stored');
});

test('an e-mail address longer than 254 bytes is refused wherever one is taken', async (t) => {
  const { api, token: su } = await serveWithSuperuser(t);
  ok(await call(api, 'PATCH', '/api/collections/users', { token: su, json: { otp: { enabled: true } } }), 'otp on');
  const address = (bytes) => `${'a'.repeat(bytes - '@example.com'.length)}@example.com`;
  const longest = address(254);
  const tooLong = address(255);
  const huge = address(100000);

  const signUp = (email) => call(api, 'POST', '/api/collections/users/records',
    { json: { email, password, passwordConfirm: password } });
  const user = ok(await signUp(longest), 'a 254-byte address');
  for (const email of [tooLong, huge]) {
    const res = await signUp(email);
    assert.equal(res.status, 400, res.text.slice(0, 200));
    assert.equal(res.json.data.email.code, 'validation_is_email', `${email.length} bytes`);
  }

  const { token } = ok(await call(api, 'POST', '/api/collections/users/auth-with-password',
    { json: { identity: longest, password } }), 'sign in with the longest address');
  for (const [route, body, field, auth] of [
    ['request-otp', { email: tooLong }, 'email'],
    ['request-password-reset', { email: tooLong }, 'email'],
    ['request-verification', { email: tooLong }, 'email'],
    ['request-email-change', { newEmail: tooLong }, 'newEmail', token],
  ]) {
    const res = await call(api, 'POST', `/api/collections/users/${route}`, { token: auth, json: body });
    assert.equal(res.status, 400, `${route}: ${res.text.slice(0, 200)}`);
    assert.equal(res.json.data[field]?.code, 'validation_is_email', `${route}: ${res.text.slice(0, 200)}`);
  }
  assert.equal((await call(api, 'POST', '/api/collections/users/request-verification',
    { json: { email: longest } })).status, 204, 'the longest address is one');
  const list = ok(await call(api, 'GET', '/api/collections/users/records', { token: su }), 'list');
  assert.deepEqual(list.items.map((u) => u.id), [user.id], 'nothing refused was stored');
});

test('an integer beyond the 64-bit range is refused as out of range, a fraction as a decimal', async (t) => {
  const { api, token: su } = await serveWithSuperuser(t);
  ok(await call(api, 'POST', '/api/collections', {
    token: su,
    json: { name: 'quotas', type: 'base', fields: [{ name: 'apps', type: 'number', onlyInt: true }], createRule: '' },
  }), 'collection quotas');
  for (const [raw, message] of [
    ['{"apps":1e20}', 'The number is out of the integer range.'],
    ['{"apps":-9223372036854775809000}', 'The number is out of the integer range.'],
    ['{"apps":2.5}', 'Decimal numbers are not allowed.'],
  ]) {
    const res = await call(api, 'POST', '/api/collections/quotas/records', { raw });
    assert.equal(res.status, 400, `${raw}: ${res.text}`);
    assert.deepEqual(res.json.data.apps, { code: 'validation_only_int_constraint', message }, raw);
  }
  ok(await call(api, 'POST', '/api/collections/quotas/records', { raw: '{"apps":9007199254740993}' }), 'a large integer');
});
