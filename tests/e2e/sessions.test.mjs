// Page sessions of the built binary: the front end turns a bearer token
// into the session cookie, and the front proxy's verify call admits or
// refuses a private page by that cookie and the data directory's policy
// files.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, rmSync } from 'node:fs';
import path from 'node:path';

import { serveWithSuperuser, json } from './harness.mjs';

let api;
let dataDir;
let userToken;
let userId;

const verify = (headers = {}) => api('/api/tavix/session/verify', { headers, redirect: 'manual' });

before(async (t) => {
  let token;
  ({ api, token, dataDir } = await serveWithSuperuser(t));
  const email = 'visitor@example.com';
  const password = 'visitor-pass-123';
  const created = await api('/api/collections/users/records', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: token },
    body: JSON.stringify({ email, password, passwordConfirm: password }),
  });
  const createdText = await created.text();
  assert.equal(created.status, 200, createdText);
  userId = JSON.parse(createdText).id;
  const auth = await api('/api/collections/users/auth-with-password', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ identity: email, password }),
  });
  assert.equal(auth.status, 200);
  userToken = (await auth.json()).token;
});

// The cookie the browser would keep from a session answer.
async function mintCookie(headers = {}) {
  const res = await api('/api/tavix/session', {
    method: 'POST',
    headers: { Authorization: `bearer ${userToken}`, ...headers },
  });
  assert.equal(res.status, 200);
  return { res, setCookie: res.headers.get('set-cookie'), body: await json(res) };
}

test('a session round trip: mint, verify with the identity headers, clear', async () => {
  const { res, setCookie, body } = await mintCookie({ 'X-Forwarded-Proto': 'HTTPS' });
  assert.equal(res.headers.get('cache-control'), 'private, no-store');
  assert.equal(res.headers.get('cloudflare-cdn-cache-control'), 'no-store');
  assert.match(setCookie, /^__tavix_session=[^;]+; Path=\/; Expires=[^;]+; Max-Age=\d+; HttpOnly; Secure; SameSite=Lax$/);
  assert.deepEqual(body.record, { id: userId, collection: 'users' });
  assert.ok(Date.parse(body.expiresAt) > Date.now(), body.expiresAt);
  assert.match(body.expiresAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);

  const cookie = setCookie.split(';')[0];
  const ok = await verify({ Cookie: `other=1; ${cookie}`, 'X-Forwarded-Uri': '/private/report?x=1' });
  assert.equal(ok.status, 200);
  assert.equal(ok.headers.get('x-tavix-auth-id'), userId);
  assert.equal(ok.headers.get('x-tavix-auth-collection'), 'users');
  assert.equal(ok.headers.get('cache-control'), 'private, no-store');
  assert.equal(await ok.text(), '');

  const cleared = await api('/api/tavix/session', { method: 'DELETE' });
  assert.equal(cleared.status, 204);
  assert.match(cleared.headers.get('set-cookie'), /^__tavix_session=; Path=\/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax$/);
});

test('minting needs a valid auth token', async () => {
  const missing = await api('/api/tavix/session', { method: 'POST' });
  assert.equal(missing.status, 401);
  assert.deepEqual(await missing.json(), { status: 401, message: 'A bearer token is required.', data: { code: 'missing-token' } });
  const bad = await api('/api/tavix/session', { method: 'POST', headers: { Authorization: 'Bearer nope' } });
  assert.equal(bad.status, 401);
  assert.equal((await bad.json()).data.code, 'invalid-token');
  // A bare token without the scheme word works as well.
  const bare = await api('/api/tavix/session', { method: 'POST', headers: { Authorization: userToken } });
  assert.equal(bare.status, 200);
});

test('without a session: JSON 401, browser page or sign-in redirect with next', async () => {
  const plain = await verify({ 'X-Forwarded-Uri': '/private/a' });
  assert.equal(plain.status, 401);
  assert.equal(plain.headers.get('x-robots-tag'), null);
  assert.deepEqual(await plain.json(), { status: 401, message: 'Sign in to view this page.', data: { code: 'no-session' } });

  const html = { Accept: 'text/html,application/xhtml+xml' };
  const page = await verify({ ...html, 'X-Forwarded-Uri': '/private/a' });
  assert.equal(page.status, 401);
  assert.equal(page.headers.get('x-robots-tag'), 'noindex');
  assert.match(await page.text(), /Sign in required/);

  const login = path.join(dataDir, '.tavix-login');
  writeFileSync(login, '/login\n');
  try {
    const redirect = await verify({ ...html, 'X-Forwarded-Uri': '/private/orders/7?tab=items' });
    assert.equal(redirect.status, 302);
    assert.equal(redirect.headers.get('location'), '/login?next=%2Fprivate%2Forders%2F7%3Ftab%3Ditems');
    assert.equal(redirect.headers.get('x-robots-tag'), 'noindex');
    const outside = await verify({ ...html, 'X-Forwarded-Uri': '/account' });
    assert.equal(outside.headers.get('location'), '/login');
  } finally {
    rmSync(login);
  }
});

test('the audience policy file decides per page, and a broken one refuses everyone', async () => {
  const { setCookie } = await mintCookie();
  const cookie = setCookie.split(';')[0];
  const policy = path.join(dataDir, '.tavix-audiences');
  writeFileSync(policy, JSON.stringify({ audiences: { '/private/admin': { kind: 'roles', roles: ['admin'] } } }));
  try {
    assert.equal((await verify({ Cookie: cookie, 'X-Forwarded-Uri': '/private/open' })).status, 200);
    const denied = await verify({ Cookie: cookie, 'X-Forwarded-Uri': '/private/admin/' });
    assert.equal(denied.status, 403);
    assert.equal((await denied.json()).data.code, 'not-permitted');

    writeFileSync(policy, '{"audiences": ');
    const broken = await verify({ Cookie: cookie, 'X-Forwarded-Uri': '/private/open' });
    assert.equal(broken.status, 403);
    assert.equal(broken.headers.get('x-tavix-auth-id'), null);
  } finally {
    rmSync(policy);
  }
  assert.equal((await verify({ Cookie: cookie })).status, 200);
});
