// The sign-in flows of the built binary against real peers: one-time
// passwords, verification, password reset and e-mail change through a
// local SMTP server, and OAuth2 with the `oidc` provider pointed at a local
// OpenID provider that also plays the browser.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import { startPeer } from './harness.mjs';
import { quietMs, sleep, startMailApp } from './mail_app.mjs';

const adminEmail = 'admin@example.com';
const adminPassword = '1234567890';
const otpLength = 6;
// The peer never receives a request on it: the browser stops at the
// redirect and reports the code.
const redirectURL = 'http://127.0.0.1:9/callback';
// Provider names and the peer's clients: id_tokens signed RS256 (client
// credentials by Basic authentication), ES256 (credentials as form fields
// only) and EdDSA.
const oidcProviders = [['oidc', 'rs-client'], ['oidc2', 'es-client'], ['oidc3', 'ed-client']];

// The server and its calls, with the mails its SMTP peer received (mail_app.mjs).
let srv;
let call;
let users;
let createUser;
let signIn;
let mailsTo;
let nextMailTo;
let oidc;
let issuer;
let asSuperuser;
let fake;
let fakeURL;

// The profiles of the Google stand-in, by the code that signs them in.
const googleProfiles = new Map();

// A loopback stand-in for providers whose profile is plain JSON: a token
// endpoint that accepts any code ("/refused/token" refuses every one), a
// GitHub-style profile with its e-mail list, and a profile that carries an
// address the provider never checked.
function startFakeProvider() {
  const routes = {
    'POST /token': [200, { access_token: 'fake-access', token_type: 'Bearer', expires_in: 3600 }],
    'POST /refused/token': [400, { error: 'invalid_grant', error_description: 'the code is not valid' }],
    'GET /github/user': [200, { id: 4242, login: 'octo', name: 'Octo Cat', avatar_url: '' }],
    'GET /github/user/emails': [200, [
      { email: 'octo-old@example.test', verified: false, primary: true },
      { email: 'octo@example.test', verified: true, primary: true },
    ]],
    'GET /facebook/me': [200, { id: 'fb-1', name: 'Eff', email: 'face@example.test' }],
  };
  const server = http.createServer((req, res) => {
    let text = '';
    req.on('data', (chunk) => { text += chunk; });
    req.on('end', () => {
      const key = `${req.method} ${new URL(req.url, 'http://x').pathname}`;
      let route = routes[key];
      // Google-style: the code is the access token, whose profile a test
      // put into googleProfiles.
      if (key === 'POST /google/token') {
        const code = new URLSearchParams(text).get('code') ?? '';
        route = [200, { access_token: code, token_type: 'Bearer', expires_in: 3600 }];
      } else if (key === 'GET /google/userinfo') {
        const profile = googleProfiles.get((req.headers.authorization ?? '').replace(/^Bearer /, ''));
        if (profile) route = [200, profile];
      }
      const [status, body] = route ?? [404, { error: 'not found' }];
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The token of a mailed link to `/_/#/auth/<action>/<token>`.
function linkToken(mail, action) {
  const m = new RegExp(`/_/#/auth/${action}/([A-Za-z0-9_.-]+)`).exec(mail.html ?? '');
  assert.ok(m, `no ${action} link in: ${mail.html}`);
  return m[1];
}

// The server and its directory go with the suite (the hook's `t`).
before(async (t) => {
  oidc = startPeer('oidc_peer.mjs', ['--redirect', redirectURL]);
  ({ issuer } = await oidc.next((e) => e.event === 'listening'));

  fake = await startFakeProvider();
  fakeURL = `http://127.0.0.1:${fake.address().port}`;

  ({ srv, asSuperuser, call, users, createUser, signIn, mailsTo, nextMailTo } = await startMailApp(t, {
    email: adminEmail, password: adminPassword, meta: { appURL: 'http://app.example.test' },
  }));

  const collection = await call('PATCH', '/api/collections/users', {
    otp: { enabled: true, length: otpLength, duration: 300 },
    oauth2: {
      enabled: true,
      // No avatar download: the peer's picture lives on a host that does
      // not exist here.
      mappedFields: { name: 'name', avatarURL: '' },
      // One provider name per signing algorithm of the peer's clients.
      providers: oidcProviders.map(([name, client]) => ({
        name,
        clientId: client,
        clientSecret: `${client}-secret`,
        authURL: `${issuer}/auth`,
        tokenURL: `${issuer}/token`,
        // Empty: the profile comes from the id_token, checked with the
        // provider's keys.
        userInfoURL: '',
        pkce: true,
        extra: { jwksURL: `${issuer}/jwks`, issuers: [issuer] },
      })).concat([
        { name: 'github', userInfoURL: `${fakeURL}/github/user`, tokenURL: `${fakeURL}/token` },
        { name: 'facebook', userInfoURL: `${fakeURL}/facebook/me`, tokenURL: `${fakeURL}/token` },
        { name: 'gitlab', userInfoURL: `${fakeURL}/gitlab/user`, tokenURL: `${fakeURL}/refused/token` },
        { name: 'google', userInfoURL: `${fakeURL}/google/userinfo`, tokenURL: `${fakeURL}/google/token` },
      ].map((p) => ({ ...p, clientId: `${p.name}-client`, clientSecret: `${p.name}-secret`, authURL: `${fakeURL}/auth` }))),
    },
  }, asSuperuser);
  assert.equal(collection.status, 200, JSON.stringify(collection.body));
  assert.equal(collection.body.otp.enabled, true);
  assert.equal(collection.body.otp.length, otpLength);
  assert.ok(collection.body.otp.emailTemplate.body.includes('{OTP}'), 'the OTP template survived the partial update');
});

after(async () => {
  fake?.close();
  oidc?.stop();
});

test('request-otp: an unknown address gets an id and no mail, a user gets a code that signs in once', async () => {
  const idPattern = /^[a-z0-9]{15}$/;

  const unknown = await users('request-otp', { email: 'nobody@example.test' });
  assert.equal(unknown.status, 200, JSON.stringify(unknown.body));
  assert.match(unknown.body.otpId, idPattern);

  const email = 'otp-user@example.test';
  await createUser(email, 'otp-user-pass-1');
  const known = await users('request-otp', { email });
  assert.equal(known.status, 200, JSON.stringify(known.body));
  assert.match(known.body.otpId, idPattern);
  assert.deepEqual(Object.keys(known.body), ['otpId']);

  const mail = await nextMailTo(email);
  const code = /<strong>([^<]*)<\/strong>/.exec(mail.html ?? '')?.[1];
  assert.ok(code !== undefined, `no code in: ${mail.html}`);
  assert.match(code, new RegExp(`^[0-9]{${otpLength}}$`));
  assert.ok(mail.text.includes(code));
  assert.deepEqual(mail.from, [{ name: 'Tavix', address: 'noreply@example.test' }], 'the sender of the settings');

  await sleep(quietMs);
  assert.equal(mailsTo('nobody@example.test').length, 0, 'no mail for the unknown address');

  // A wrong code for the real id, then a real code under the unknown id.
  const wrongCode = String((Number(code[0]) + 1) % 10) + code.slice(1);
  for (const body of [{ otpId: known.body.otpId, password: wrongCode }, { otpId: unknown.body.otpId, password: code }]) {
    const refused = await users('auth-with-otp', body);
    assert.equal(refused.status, 400, JSON.stringify(refused.body));
  }

  const first = await users('auth-with-otp', { otpId: known.body.otpId, password: code });
  assert.equal(first.status, 200, JSON.stringify(first.body));
  assert.ok(first.body.token);
  assert.equal(first.body.record.email, email);
  assert.equal(first.body.record.verified, true, 'a code received by mail proves the address');

  const second = await users('auth-with-otp', { otpId: known.body.otpId, password: code });
  assert.equal(second.status, 400, JSON.stringify(second.body));
});

test('auth-with-otp: wrong guesses use up the attempts, after which even the right code is refused', async () => {
  const email = 'otp-guesser@example.test';
  await createUser(email, 'otp-guesser-pass-1');
  const { body } = await users('request-otp', { email });
  const code = /<strong>([0-9]+)<\/strong>/.exec((await nextMailTo(email)).html)[1];
  const wrong = code.split('').map((d) => String((Number(d) + 1) % 10)).join('');
  for (let i = 0; i < 5; i++) {
    const refused = await users('auth-with-otp', { otpId: body.otpId, password: wrong });
    assert.equal(refused.status, 400, `guess ${i + 1}: ${JSON.stringify(refused.body)}`);
  }
  const limited = await users('auth-with-otp', { otpId: body.otpId, password: code });
  assert.equal(limited.status, 429, JSON.stringify(limited.body));
  assert.equal(limited.body.message, 'Too many attempts, please try again later with a new OTP.');
});

test('verification: the mailed token verifies once, and a second request within the guard sends nothing', async () => {
  const email = 'verify-me@example.test';
  const user = await createUser(email, 'verify-me-pass-1');
  assert.equal(user.verified, false);

  assert.equal((await users('request-verification', { email })).status, 204);
  const mail = await nextMailTo(email);
  const token = linkToken(mail, 'confirm-verification');
  assert.ok(mail.html.includes(`http://app.example.test/_/#/auth/confirm-verification/${token}`), 'the link starts with appURL');

  // Unknown addresses answer the same and send nothing.
  assert.equal((await users('request-verification', { email: 'ghost@example.test' })).status, 204);
  assert.equal((await users('request-verification', { email })).status, 204);
  await sleep(quietMs);
  assert.equal(mailsTo(email).length, 1, 'the resend guard held the second mail');
  assert.equal(mailsTo('ghost@example.test').length, 0);

  for (const bad of ['', 'not-a-token']) {
    assert.equal((await users('confirm-verification', { token: bad })).status, 400);
  }
  assert.equal((await users('confirm-verification', { token })).status, 204);
  const viewed = await call('GET', `/api/collections/users/records/${user.id}`, undefined, asSuperuser);
  assert.equal(viewed.body.verified, true);

  // Verified now: a further request mails nothing.
  assert.equal((await users('request-verification', { email })).status, 204);
  await sleep(quietMs);
  assert.equal(mailsTo(email).length, 1);
});

test('password reset: the mailed token sets the password and every earlier token is refused after', async () => {
  const email = 'reset-me@example.test';
  const oldPassword = 'reset-me-pass-1';
  const newPassword = 'reset-me-pass-2';
  await createUser(email, oldPassword);

  const before = await signIn(email, oldPassword);
  assert.equal(before.status, 200);
  const oldAuth = { Authorization: before.body.token };
  assert.equal((await users('auth-refresh', undefined, oldAuth)).status, 200);

  // An earlier token of another kind: the verification link.
  assert.equal((await users('request-verification', { email })).status, 204);
  const verificationToken = linkToken(await nextMailTo(email), 'confirm-verification');

  assert.equal((await users('request-password-reset', { email })).status, 204);
  const resetMail = await nextMailTo(email);
  const resetToken = linkToken(resetMail, 'confirm-password-reset');
  assert.match(resetMail.subject, /reset/i);

  // Within the guard a second request sends no second mail.
  assert.equal((await users('request-password-reset', { email })).status, 204);
  assert.equal((await users('request-password-reset', { email: 'ghost@example.test' })).status, 204);
  await sleep(quietMs);
  assert.equal(mailsTo(email).length, 2, 'one verification and one reset mail');

  const mismatch = await users('confirm-password-reset', { token: resetToken, password: newPassword, passwordConfirm: 'other-pass-99' });
  assert.equal(mismatch.status, 400);
  assert.ok(mismatch.body.data.passwordConfirm, JSON.stringify(mismatch.body));

  const confirmed = await users('confirm-password-reset', { token: resetToken, password: newPassword, passwordConfirm: newPassword });
  assert.equal(confirmed.status, 204, JSON.stringify(confirmed.body));

  assert.equal((await signIn(email, oldPassword)).status, 400);
  const fresh = await signIn(email, newPassword);
  assert.equal(fresh.status, 200);
  assert.equal(fresh.body.record.verified, true, 'a reset through the mailed link proves the address');

  assert.equal((await users('auth-refresh', undefined, oldAuth)).status, 401, 'the auth token from before the reset');
  const again = await users('confirm-password-reset', { token: resetToken, password: 'reset-me-pass-3', passwordConfirm: 'reset-me-pass-3' });
  assert.equal(again.status, 400, 'the reset token itself');
  assert.equal((await users('confirm-verification', { token: verificationToken })).status, 400, 'the verification token from before');
  assert.equal((await users('auth-refresh', undefined, { Authorization: fresh.body.token })).status, 200);
});

test('e-mail change: the new address gets the link, signs in after confirming, the old one no more', async () => {
  const oldEmail = 'change-me@example.test';
  const newEmail = 'changed@example.test';
  const password = 'change-me-pass-1';
  await createUser(oldEmail, password, { verified: true });
  const session = await signIn(oldEmail, password);
  assert.equal(session.status, 200);
  const auth = { Authorization: session.body.token };

  assert.equal((await users('request-email-change', { newEmail })).status, 401, 'needs a signed-in record');
  const taken = await users('request-email-change', { newEmail: 'otp-user@example.test' }, auth);
  assert.equal(taken.status, 400, 'an address another user has');
  assert.ok(taken.body.data.newEmail, JSON.stringify(taken.body));

  assert.equal((await users('request-email-change', { newEmail }, auth)).status, 204);
  const mail = await nextMailTo(newEmail);
  const token = linkToken(mail, 'confirm-email-change');
  assert.equal(mailsTo(oldEmail).length, 0, 'the link goes to the new address only');

  const wrong = await users('confirm-email-change', { token, password: 'not-the-password' });
  assert.equal(wrong.status, 400);
  assert.ok(wrong.body.data.password, JSON.stringify(wrong.body));

  assert.equal((await users('confirm-email-change', { token, password })).status, 204);
  assert.equal((await signIn(oldEmail, password)).status, 400);
  const signedIn = await signIn(newEmail, password);
  assert.equal(signedIn.status, 200);
  assert.equal(signedIn.body.record.email, newEmail);
  assert.equal(signedIn.body.record.verified, true);
  assert.equal((await users('auth-refresh', undefined, auth)).status, 401, 'the session from before the change');
  assert.equal((await users('confirm-email-change', { token, password })).status, 400, 'the link works once');
});

test('oauth2 with the oidc provider: auth-methods, the code flow, a new verified record', async () => {
  const methods = await call('GET', '/api/collections/users/auth-methods');
  assert.equal(methods.status, 200, JSON.stringify(methods.body));
  assert.equal(methods.body.oauth2.enabled, true);
  assert.equal(methods.body.otp.enabled, true);
  const provider = methods.body.oauth2.providers.find((p) => p.name === 'oidc');
  assert.ok(provider, JSON.stringify(methods.body.oauth2));
  for (const key of ['state', 'codeVerifier', 'codeChallenge', 'authURL']) {
    assert.equal(typeof provider[key], 'string', key);
    assert.notEqual(provider[key], '', key);
  }
  assert.equal(provider.codeChallengeMethod, 'S256');
  assert.ok(provider.authURL.startsWith(`${issuer}/auth?`), provider.authURL);
  assert.ok(provider.authURL.endsWith('redirect_uri='), provider.authURL);
  const query = new URL(provider.authURL).searchParams;
  assert.equal(query.get('client_id'), 'rs-client');
  assert.equal(query.get('state'), provider.state);
  assert.equal(query.get('code_challenge'), provider.codeChallenge);
  assert.equal(query.get('code_challenge_method'), 'S256');
  assert.equal(query.get('response_type'), 'code');

  oidc.send({ authorize: provider.authURL + encodeURIComponent(redirectURL) });
  const ev = await oidc.next((e) => e.event === 'code' || e.event === 'error');
  assert.equal(ev.event, 'code', ev.message);
  assert.equal(ev.state, provider.state);

  const signedIn = await users('auth-with-oauth2', {
    provider: 'oidc', code: ev.code, codeVerifier: provider.codeVerifier, redirectURL,
  });
  assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
  assert.ok(signedIn.body.token);
  assert.equal(signedIn.body.record.email, 'alice@example.com');
  assert.equal(signedIn.body.record.verified, true);
  assert.equal(signedIn.body.record.name, 'Alice Example');
  assert.equal(signedIn.body.meta.isNew, true);
  assert.equal(signedIn.body.meta.id, 'alice');
  assert.equal(signedIn.body.meta.email, 'alice@example.com');

  // The code is spent: the provider refuses it a second time.
  const replay = await users('auth-with-oauth2', {
    provider: 'oidc', code: ev.code, codeVerifier: provider.codeVerifier, redirectURL,
  });
  assert.equal(replay.status, 400, JSON.stringify(replay.body));

  // The same identity through the same provider again signs in to the
  // same record; through the two other provider names it has no link yet,
  // and the verified address links the existing record.
  for (const [name, client] of oidcProviders) {
    const listed = (await call('GET', '/api/collections/users/auth-methods')).body.oauth2.providers.find((p) => p.name === name);
    assert.ok(listed, name);
    assert.notEqual(listed.state, provider.state, 'a fresh state for every listing');
    assert.equal(new URL(listed.authURL).searchParams.get('client_id'), client);
    oidc.send({ authorize: listed.authURL + encodeURIComponent(redirectURL) });
    const code = await oidc.next((e) => e.event === 'code' || e.event === 'error');
    assert.equal(code.event, 'code', code.message);
    const returning = await users('auth-with-oauth2', {
      provider: name, code: code.code, codeVerifier: listed.codeVerifier, redirectURL,
    });
    assert.equal(returning.status, 200, `${name}: ${JSON.stringify(returning.body)}`);
    assert.equal(returning.body.meta.isNew, false, name);
    assert.equal(returning.body.record.id, signedIn.body.record.id, name);
  }

  const filter = encodeURIComponent(`recordRef='${signedIn.body.record.id}'`);
  const links = await call('GET', `/api/collections/_externalAuths/records?filter=${filter}`, undefined, asSuperuser);
  assert.equal(links.status, 200, JSON.stringify(links.body));
  assert.deepEqual(links.body.items.map((l) => `${l.provider}:${l.providerId}`).sort(),
    oidcProviders.map(([name]) => `${name}:alice`).sort());
});

test('oauth2 by e-mail match: a verified address links the record, one taken as given is refused', async () => {
  const octo = await createUser('octo@example.test', 'octo-pass-1');
  const face = await createUser('face@example.test', 'face-pass-1');

  const providers = (await call('GET', '/api/collections/users/auth-methods')).body.oauth2.providers;
  const signIn = (name) => {
    const listed = providers.find((p) => p.name === name);
    assert.ok(listed, name);
    return users('auth-with-oauth2', { provider: name, code: 'any-code', codeVerifier: listed.codeVerifier, redirectURL });
  };
  const linksOf = async (provider) => {
    const filter = encodeURIComponent(`provider='${provider}'`);
    const res = await call('GET', `/api/collections/_externalAuths/records?filter=${filter}`, undefined, asSuperuser);
    assert.equal(res.status, 200, JSON.stringify(res.body));
    return res.body.items;
  };

  const linked = await signIn('github');
  assert.equal(linked.status, 200, JSON.stringify(linked.body));
  assert.equal(linked.body.record.id, octo.id, 'the verified primary address of the list matched');
  assert.equal(linked.body.record.verified, true);
  assert.equal(linked.body.meta.isNew, false);
  assert.equal(linked.body.meta.id, '4242');
  assert.deepEqual((await linksOf('github')).map((l) => [l.recordRef, l.providerId]), [[octo.id, '4242']]);

  const refused = await signIn('facebook');
  assert.equal(refused.status, 400, JSON.stringify(refused.body));
  assert.equal(refused.body.message, 'Failed to authenticate.');
  assert.deepEqual(await linksOf('facebook'), [], 'nothing linked');
  const faceNow = await call('GET', `/api/collections/users/records/${face.id}`, undefined, asSuperuser);
  assert.equal(faceNow.body.verified, false);

  const noToken = await signIn('gitlab');
  assert.equal(noToken.status, 400, JSON.stringify(noToken.body));
  assert.equal(noToken.body.message, 'Failed to fetch OAuth2 token.');
  assert.deepEqual(await linksOf('gitlab'), []);
});

// Signs in with the Google stand-in as `profile` (an address it vouches
// for), with extra query parameters.
async function signInWithGoogle(code, profile, query = '') {
  googleProfiles.set(code, { sub: `google-${code}`, name: code, email_verified: true, ...profile });
  const listed = (await call('GET', '/api/collections/users/auth-methods')).body.oauth2.providers.find((p) => p.name === 'google');
  assert.ok(listed);
  return call('POST', `/api/collections/users/auth-with-oauth2${query}`,
    { provider: 'google', code, codeVerifier: listed.codeVerifier, redirectURL });
}

// Someone who knows an address signs up with it and a password of its
// own, and signs in; the record and that session.
async function signUpAs(email, password) {
  const made = await call('POST', '/api/collections/users/records', { email, password, passwordConfirm: password });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const session = await signIn(email, password);
  assert.equal(session.status, 200, JSON.stringify(session.body));
  return { record: made.body, token: session.body.token };
}

const refresh = (token) => users('auth-refresh', undefined, { Authorization: token });

test('proof of the address by the verification mail ends a password set before, as a provider sign-in then shows', async () => {
  const email = 'proven-by-link@example.test';
  const attacker = await signUpAs(email, 'attacker-pass-1');
  assert.equal((await users('request-verification', { email })).status, 204);

  const token = linkToken(await nextMailTo(email), 'confirm-verification');
  assert.equal((await users('confirm-verification', { token })).status, 204);
  assert.equal((await users('confirm-verification', { token })).status, 400, 'the link serves once');

  const owner = await signInWithGoogle('owner-by-link', { email });
  assert.equal(owner.status, 200, JSON.stringify(owner.body));
  assert.deepEqual([owner.body.record.id, owner.body.record.verified], [attacker.record.id, true]);

  assert.equal((await signIn(email, 'attacker-pass-1')).status, 400, 'the password from before the proof');
  assert.equal((await refresh(attacker.token)).status, 401, 'the session from before the proof');
  assert.equal((await refresh(owner.body.token)).status, 200);
});

test('the owner who confirms signed in with the password keeps it; the sessions from before the proof end all the same', async () => {
  const email = 'keeps-password@example.test';
  const self = await signUpAs(email, 'own-pass-1');
  assert.equal((await users('request-verification', { email })).status, 204);
  const token = linkToken(await nextMailTo(email), 'confirm-verification');
  assert.equal((await users('confirm-verification', { token }, { Authorization: self.token })).status, 204);

  assert.equal((await refresh(self.token)).status, 401);
  const again = await signIn(email, 'own-pass-1');
  assert.equal(again.status, 200, JSON.stringify(again.body));
  assert.equal(again.body.record.verified, true);
});

test('proof of the address by a mailed code ends a password set before, whatever the MFA rule', async () => {
  // A second factor only for proven addresses: the unproven account opens
  // with its password alone.
  const mfa = await call('PATCH', '/api/collections/users', { mfa: { enabled: true, rule: 'verified = true' } }, asSuperuser);
  assert.equal(mfa.status, 200, JSON.stringify(mfa.body));
  try {
    const email = 'proven-by-code@example.test';
    const attacker = await signUpAs(email, 'attacker-pass-1');

    const { body } = await users('request-otp', { email });
    const code = /<strong>([0-9]+)<\/strong>/.exec((await nextMailTo(email)).html)[1];
    const first = await users('auth-with-otp', { otpId: body.otpId, password: code });
    assert.equal(first.status, 401, JSON.stringify(first.body));
    assert.ok(first.body.mfaId, 'proven now, the address asks for a second factor');

    assert.equal((await refresh(attacker.token)).status, 401, 'the session from before the proof');
    // Nothing is replaced before the sign-in completes, but the password
    // alone no longer opens the proven address: it is a first factor now.
    const alone = await signIn(email, 'attacker-pass-1');
    assert.equal(alone.status, 401, JSON.stringify(alone.body));

    const owner = await signInWithGoogle('owner-by-code', { email }, `?mfaId=${first.body.mfaId}`);
    assert.equal(owner.status, 200, JSON.stringify(owner.body));
    assert.deepEqual([owner.body.record.id, owner.body.record.verified], [attacker.record.id, true]);
    assert.equal((await signIn(email, 'attacker-pass-1')).status, 400, 'the password from before the proof');
  } finally {
    const off = await call('PATCH', '/api/collections/users', { mfa: { enabled: false, rule: '' } }, asSuperuser);
    assert.equal(off.status, 200, JSON.stringify(off.body));
  }
});

// The code mailed to an address, read from its mail.
async function mailedCode(email) {
  const { body } = await users('request-otp', { email });
  const code = /<strong>([0-9]+)<\/strong>/.exec((await nextMailTo(email)).html)[1];
  return { otpId: body.otpId, password: code };
}

// The verification link mailed to an address, as a stranger (no session)
// has it sent and a mail client opens it.
async function followVerificationLink(email) {
  assert.equal((await users('request-verification', { email })).status, 204);
  const token = linkToken(await nextMailTo(email), 'confirm-verification');
  assert.equal((await users('confirm-verification', { token })).status, 204);
}

test('the verification link keeps the owner\'s password and ends the sessions from before it', async () => {
  const email = 'keeps-own-password@example.test';
  const self = await signUpAs(email, 'own-pass-1');
  await followVerificationLink(email);

  assert.equal((await refresh(self.token)).status, 401, 'the session from before the proof');
  const again = await signIn(email, 'own-pass-1');
  assert.equal(again.status, 200, JSON.stringify(again.body));
  assert.equal(again.body.record.verified, true);
});

test('after the link, a code or a provider ends a password set before the proof; one reset after it stays', async () => {
  for (const [i, proveBy] of ['code', 'provider'].entries()) {
    const email = `ended-after-link-${i}@example.test`;
    const maker = await signUpAs(email, 'maker-pass-1');
    await followVerificationLink(email);
    assert.equal((await signIn(email, 'maker-pass-1')).status, 200, 'the link ended nothing');

    const owner = proveBy === 'code'
      ? await users('auth-with-otp', await mailedCode(email))
      : await signInWithGoogle(`owner-after-link-${i}`, { email });
    assert.equal(owner.status, 200, JSON.stringify(owner.body));
    assert.equal(owner.body.record.id, maker.record.id);
    assert.equal((await signIn(email, 'maker-pass-1')).status, 400, `${proveBy}: the password from before the proof`);
    assert.equal((await refresh(owner.body.token)).status, 200);
  }

  // A password reset after the proof is the owner's: a later code keeps it.
  const email = 'reset-after-link@example.test';
  await signUpAs(email, 'maker-pass-1');
  await followVerificationLink(email);
  assert.equal((await users('request-password-reset', { email })).status, 204);
  const token = linkToken(await nextMailTo(email), 'confirm-password-reset');
  const reset = await users('confirm-password-reset', { token, password: 'owner-pass-1', passwordConfirm: 'owner-pass-1' });
  assert.equal(reset.status, 204, JSON.stringify(reset.body));
  assert.equal((await users('auth-with-otp', await mailedCode(email))).status, 200);
  assert.equal((await signIn(email, 'owner-pass-1')).status, 200, 'the password reset after the proof');
});

test('a provider the holder of a password set before the proof linked goes with that password', async () => {
  const email = 'linked-by-maker@example.test';
  const maker = await signUpAs(email, 'maker-pass-1');
  await followVerificationLink(email);
  const session = await signIn(email, 'maker-pass-1');
  assert.equal(session.status, 200, JSON.stringify(session.body));
  // Signed in, the maker links a provider account of its own.
  googleProfiles.set('maker-own', { sub: 'google-maker-own', name: 'maker', email: 'maker@elsewhere.test', email_verified: true });
  const listed = (await call('GET', '/api/collections/users/auth-methods')).body.oauth2.providers.find((p) => p.name === 'google');
  const linked = await call('POST', '/api/collections/users/auth-with-oauth2',
    { provider: 'google', code: 'maker-own', codeVerifier: listed.codeVerifier, redirectURL }, { Authorization: session.body.token });
  assert.equal(linked.status, 200, JSON.stringify(linked.body));
  assert.equal(linked.body.record.id, maker.record.id);

  // The owner proves the address with a code: the password and the link
  // made with it both end.
  const owner = await users('auth-with-otp', await mailedCode(email));
  assert.equal(owner.status, 200, JSON.stringify(owner.body));
  assert.equal((await signIn(email, 'maker-pass-1')).status, 400);
  const again = await signInWithGoogle('maker-own', { sub: 'google-maker-own', email: 'maker@elsewhere.test' });
  assert.equal(again.status, 200, JSON.stringify(again.body));
  assert.notEqual(again.body.record.id, maker.record.id, 'the maker\'s provider no longer opens the owner\'s record');
});

test('an e-mail change asked for again after the link is confirmed with the password kept', async () => {
  const email = 'changes-after-link@example.test';
  const newEmail = 'changed-after-link@example.test';
  const self = await signUpAs(email, 'own-pass-1');
  const early = await users('request-email-change', { newEmail }, { Authorization: self.token });
  assert.equal(early.status, 204, JSON.stringify(early.body));
  const earlyToken = linkToken(await nextMailTo(newEmail), 'confirm-email-change');
  await followVerificationLink(email);
  // The link ends the sessions from before it and what they asked for (a
  // change asked by someone else's session would move the account away);
  // the owner signs in with the password it kept and asks again.
  const stale = await users('confirm-email-change', { token: earlyToken, password: 'own-pass-1' });
  assert.equal(stale.status, 400, JSON.stringify(stale.body));
  assert.equal(stale.body.data.token.code, 'validation_invalid_token', JSON.stringify(stale.body));
  const session = await signIn(email, 'own-pass-1');
  assert.equal(session.status, 200, JSON.stringify(session.body));
  const asked = await users('request-email-change', { newEmail }, { Authorization: session.body.token });
  assert.equal(asked.status, 204, JSON.stringify(asked.body));
  const token = linkToken(await nextMailTo(newEmail), 'confirm-email-change');
  const confirmed = await users('confirm-email-change', { token, password: 'own-pass-1' });
  assert.equal(confirmed.status, 204, JSON.stringify(confirmed.body));
  // Shown with the new address's token, the password is the owner's: a
  // code to the new address keeps it.
  assert.equal((await users('auth-with-otp', await mailedCode(newEmail))).status, 200);
  assert.equal((await signIn(newEmail, 'own-pass-1')).status, 200);
});

test('with MFA, a code as first factor and the owner\'s password as second complete, and the password stays', async () => {
  const mfa = await call('PATCH', '/api/collections/users', { mfa: { enabled: true, rule: '' } }, asSuperuser);
  assert.equal(mfa.status, 200, JSON.stringify(mfa.body));
  try {
    const email = 'code-then-password@example.test';
    const made = await call('POST', '/api/collections/users/records', { email, password: 'own-pass-1', passwordConfirm: 'own-pass-1' });
    assert.equal(made.status, 200, JSON.stringify(made.body));

    const first = await users('auth-with-otp', await mailedCode(email));
    assert.equal(first.status, 401, JSON.stringify(first.body));
    const second = await users(`auth-with-password?mfaId=${first.body.mfaId}`, { identity: email, password: 'own-pass-1' });
    assert.equal(second.status, 200, JSON.stringify(second.body));
    assert.deepEqual([second.body.record.id, second.body.record.verified], [made.body.id, true]);

    // Shown with the proof, the password is the owner's: a later code and
    // provider as the two factors keep it.
    const code = await users('auth-with-otp', await mailedCode(email));
    assert.equal(code.status, 401, JSON.stringify(code.body));
    const provider = await signInWithGoogle('code-then-password', { email }, `?mfaId=${code.body.mfaId}`);
    assert.equal(provider.status, 200, JSON.stringify(provider.body));
    const again = await signIn(email, 'own-pass-1');
    assert.equal(again.status, 401, JSON.stringify(again.body));
    assert.ok(again.body.mfaId, 'the password still passes as a factor');
  } finally {
    const off = await call('PATCH', '/api/collections/users', { mfa: { enabled: false, rule: '' } }, asSuperuser);
    assert.equal(off.status, 200, JSON.stringify(off.body));
  }
});

test('a provider sign-in the auth rule refuses stores neither an account nor a link', async () => {
  const rule = await call('PATCH', '/api/collections/users', { authRule: 'name != "refused"' }, asSuperuser);
  assert.equal(rule.status, 200, JSON.stringify(rule.body));
  try {
    const email = 'refused-by-rule@example.test';
    for (const createData of [undefined, { email: email.toUpperCase() }]) {
      googleProfiles.set('refused', { sub: 'google-refused', name: 'refused', email, email_verified: true });
      const listed = (await call('GET', '/api/collections/users/auth-methods')).body.oauth2.providers.find((p) => p.name === 'google');
      const res = await call('POST', '/api/collections/users/auth-with-oauth2',
        { provider: 'google', code: 'refused', codeVerifier: listed.codeVerifier, redirectURL, createData });
      assert.equal(res.status, 403, JSON.stringify(res.body));
      assert.equal(res.body.message, 'The request doesn\'t satisfy the collection requirements to authenticate.');
      const filter = encodeURIComponent(`email='${email}' || email='${email.toUpperCase()}'`);
      const accounts = await call('GET', `/api/collections/users/records?filter=${filter}`, undefined, asSuperuser);
      assert.deepEqual(accounts.body.items, [], JSON.stringify(createData));
      const links = await call('GET', `/api/collections/_externalAuths/records?filter=${encodeURIComponent("providerId='google-refused'")}`,
        undefined, asSuperuser);
      assert.deepEqual(links.body.items, []);
    }
  } finally {
    assert.equal((await call('PATCH', '/api/collections/users', { authRule: '' }, asSuperuser)).status, 200);
  }
});

// Last, so that a sanitizer report of any request above fails the run.
test('the server stops cleanly', async () => {
  const r = await srv.stop();
  assert.equal(r.code, 0, r.stderr);
  assert.doesNotMatch(r.stderr, /AddressSanitizer|runtime error|LeakSanitizer/);
});
