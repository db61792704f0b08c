// The flows that mail a code or a link, and the sign-ins that use one up,
// under requests that arrive together: a one-time code or an MFA session
// serves one sign-in, a record holds at most ten live codes, the resend
// guards send one mail per record, and sign-ins from one new device send
// one new-device alert, counted at a local SMTP server.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import { answerOf } from './harness.mjs';
import { quietMs, sleep, startMailApp } from './mail_app.mjs';

const otpLength = 6;

let srv;
let smtp;
let call;
let users;
let createUser;
let signIn;
let nextMailTo;
let asSuperuser;

before(async (t) => {
  ({ srv, smtp, asSuperuser, call, users, createUser, signIn, nextMailTo } = await startMailApp(t, {
    usersPatch: { otp: { enabled: true, length: otpLength, duration: 300 } },
  }));
});

// Sends the requests so that they overlap: each goes on a connection of
// its own one byte short of its body, which the server must wait for, and
// once every one is written the last bytes go out together. The answers,
// in order.
async function together(requests) {
  const pending = requests.map(({ path: p, body, headers = {} }) => {
    const payload = Buffer.from(JSON.stringify(body));
    const req = http.request(`${srv.url}${p}`, {
      method: 'POST',
      agent: false,
      headers: { 'Content-Type': 'application/json', 'Content-Length': payload.length, ...headers },
    });
    const answer = answerOf(req);
    const written = new Promise((resolve) => req.write(payload.subarray(0, payload.length - 1), resolve));
    return { req, last: payload.subarray(payload.length - 1), answer, written };
  });
  await Promise.all(pending.map((r) => r.written));
  for (const r of pending) r.req.end(r.last);
  return Promise.all(pending.map((r) => r.answer));
}

const countOf = (answers, status) => answers.filter((a) => a.status === status).length;
const mailsEndingIn = (suffix) =>
  smtp.events.filter((e) => e.event === 'message' && e.envelope.rcptTo.some((a) => a.endsWith(suffix)));
// The mail counts for addresses ending in each of `suffixes`, once each
// got at least `atLeast` (or a generous wait ran out) and a quiet moment
// passed for any more.
async function settledMailCounts(suffixes, atLeast = 1) {
  const short = () => suffixes.some((s) => mailsEndingIn(s).length < atLeast);
  for (let waited = 0; short() && waited < 15000; waited += 50) await sleep(50);
  await sleep(quietMs);
  return suffixes.map((s) => mailsEndingIn(s).length);
}
const codeIn = (mail) => /<strong>([0-9]+)<\/strong>/.exec(mail.html ?? '')?.[1];

test('parallel sign-ins with one code or one MFA session: one signs in, the others are refused', async () => {
  const mfaUsers = await call('POST', '/api/collections', {
    name: 'mfa_users', type: 'auth', otp: { enabled: true, length: otpLength }, mfa: { enabled: true },
  }, asSuperuser);
  assert.equal(mfaUsers.status, 200, JSON.stringify(mfaUsers.body));
  const parallel = 5;
  const flows = [
    {
      name: 'one code',
      collection: 'users',
      refusal: 'Invalid or expired OTP.',
      async prepare(email) {
        const { body } = await users('request-otp', { email });
        const code = codeIn(await nextMailTo(email));
        return () => ({ path: '/api/collections/users/auth-with-otp', body: { otpId: body.otpId, password: code } });
      },
    },
    {
      name: 'one MFA session completed by password sign-ins',
      collection: 'mfa_users',
      refusal: 'Invalid or expired MFA session.',
      // Proven already: a code that proved the address would end the
      // password that is to complete the session.
      fields: { verified: true },
      async prepare(email, password) {
        const requested = await call('POST', '/api/collections/mfa_users/request-otp', { email });
        const code = codeIn(await nextMailTo(email));
        const first = await call('POST', '/api/collections/mfa_users/auth-with-otp',
          { otpId: requested.body.otpId, password: code });
        assert.equal(first.status, 401, JSON.stringify(first.body));
        return () => ({
          path: `/api/collections/mfa_users/auth-with-password?mfaId=${first.body.mfaId}`,
          body: { identity: email, password },
        });
      },
    },
  ];
  for (const flow of flows) {
    const email = `racer-${flow.collection}@example.test`;
    const password = 'racer-pass-1';
    const created = await call('POST', `/api/collections/${flow.collection}/records`,
      { email, password, passwordConfirm: password, ...flow.fields }, asSuperuser);
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const request = await flow.prepare(email, password);

    const answers = await together(Array.from({ length: parallel }, request));
    assert.equal(countOf(answers, 200), 1, `${flow.name}: ${JSON.stringify(answers)}`);
    for (const a of answers.filter((x) => x.status !== 200)) {
      assert.equal(a.status, 400, `${flow.name}: ${JSON.stringify(a.body)}`);
      assert.equal(a.body.message, flow.refusal, flow.name);
    }
    const token = answers.find((a) => a.status === 200).body.token;
    const refreshed = await call('POST', `/api/collections/${flow.collection}/auth-refresh`, undefined,
      { Authorization: token });
    assert.equal(refreshed.status, 200, `${flow.name}: the token works`);
  }
});

test('request-otp in parallel: ten live codes and ten mails, the rest hand back the newest', async () => {
  const email = 'otp-burst@example.test';
  await createUser(email, 'otp-burst-pass-1');
  const answers = await together(Array.from({ length: 20 }, () => ({
    path: '/api/collections/users/request-otp', body: { email },
  })));
  assert.equal(countOf(answers, 200), 20, JSON.stringify(answers));
  assert.equal(new Set(answers.map((a) => a.body.otpId)).size, 10, 'ten codes issued');
  assert.deepEqual(await settledMailCounts([email], 10), [10], 'a mail for each code issued, no more');
});

test('the resend guards hold under bursts: one mail per record, parallel or back to back', async () => {
  const flows = [
    { name: 'verification', route: 'request-verification', heldBack: 204, body: (email) => ({ email }) },
    { name: 'password reset', route: 'request-password-reset', heldBack: 204, body: (email) => ({ email }) },
    // A new address every time: the guard is the record's, whatever the
    // address the request names.
    {
      name: 'e-mail change', route: 'request-email-change', heldBack: 429, signedIn: true,
      body: (email, i) => ({ newEmail: `moved${i}-${email}` }),
    },
  ];
  const bursts = [
    { name: 'parallel', send: (requests) => together(requests) },
    {
      name: 'back to back',
      async send(requests) {
        const answers = [];
        for (const r of requests) answers.push(await call('POST', r.path, r.body, r.headers));
        return answers;
      },
    },
  ];
  // Every burst first, then one wait for the mails of them all.
  const sent = [];
  for (const burst of bursts) {
    for (const flow of flows) {
      const label = `${flow.name}, ${burst.name}`;
      const email = `guard-${flow.route}-${burst.name.replaceAll(' ', '-')}@example.test`;
      const password = 'guard-pass-1';
      await createUser(email, password);
      const headers = flow.signedIn ? { Authorization: (await signIn(email, password)).body.token } : {};
      const answers = await burst.send(Array.from({ length: 20 }, (_, i) => ({
        path: `/api/collections/users/${flow.route}`, body: flow.body(email, i), headers,
      })));
      assert.equal(countOf(answers, 204), flow.heldBack === 204 ? 20 : 1, `${label}: ${JSON.stringify(answers)}`);
      for (const a of answers.filter((x) => x.status !== 204)) assert.equal(a.status, flow.heldBack, label);
      sent.push({ label, email });
    }
  }
  const counts = await settledMailCounts(sent.map((s) => s.email));
  assert.deepEqual(Object.fromEntries(sent.map((s, i) => [s.label, counts[i]])),
    Object.fromEntries(sent.map((s) => [s.label, 1])), 'one mail per record');
});

test('parallel sign-ins from one new device send one alert', async () => {
  const email = 'alert-burst@example.test';
  const password = 'alert-pass-1';
  await createUser(email, password);
  const signInFrom = (device) => ({
    path: '/api/collections/users/auth-with-password', body: { identity: email, password },
    headers: { 'User-Agent': device },
  });
  // The first device is no news.
  const [first] = await together([signInFrom('known-device/1.0')]);
  assert.equal(first.status, 200, JSON.stringify(first.body));
  const answers = await together(Array.from({ length: 5 }, () => signInFrom('new-device/1.0')));
  assert.equal(countOf(answers, 200), 5, JSON.stringify(answers));
  assert.deepEqual(await settledMailCounts([email]), [1], 'one alert for the new device');
});

// Last, so that a sanitizer report of any request above fails the run.
test('the server stops cleanly', async () => {
  const r = await srv.stop();
  assert.equal(r.code, 0, r.stderr);
  assert.doesNotMatch(r.stderr, /AddressSanitizer|runtime error|LeakSanitizer/);
});
