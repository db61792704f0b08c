// A server whose mails go to a local SMTP peer, and what the tests of the
// flows that mail a code or a link share: JSON calls, records of the
// `users` collection, and the mails the peer received.

import assert from 'node:assert/strict';

import { serveWithSuperuser, startPeer } from './harness.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Long enough for a mail sent after the answer to arrive, short enough to
// keep the run quick.
export const quietMs = 1500;

// The JSON body of a response, or null for an empty one (a 204).
async function json(res) {
  const text = await res.text();
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`not JSON (${res.status}): ${text}`);
  }
}

// Starts the SMTP peer and a server with one superuser whose settings send
// mail through the peer, then applies `usersPatch` to the `users`
// collection. Both go with the suite (the hook's `t`).
export async function startMailApp(t, { email, password, meta = {}, usersPatch } = {}) {
  const smtp = startPeer('smtp_peer.mjs');
  t.after(() => smtp.stop());
  const listening = await smtp.next((e) => e.event === 'listening');
  const { srv, token } = await serveWithSuperuser(t, { email, password });
  const asSuperuser = { Authorization: token };

  async function call(method, p, body, headers = {}) {
    const init = { method, headers: { ...headers } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(`${srv.url}${p}`, init);
    return { status: res.status, body: await json(res) };
  }
  const users = (route, body, headers) => call('POST', `/api/collections/users/${route}`, body, headers);
  async function createUser(address, pass, extra = {}) {
    const res = await call('POST', '/api/collections/users/records',
      { email: address, password: pass, passwordConfirm: pass, ...extra }, asSuperuser);
    assert.equal(res.status, 200, JSON.stringify(res.body));
    return res.body;
  }
  const signIn = (identity, pass) => users('auth-with-password', { identity, password: pass });

  // Mails the SMTP peer received for `address`, in arrival order.
  const mailsTo = (address) =>
    smtp.events.filter((e) => e.event === 'message' && e.envelope.rcptTo.includes(address));
  // The next mail for `address`, once its connection has closed and a
  // moment beyond, so that what the server does after a send (the OTP's
  // recipient) is done too.
  async function nextMailTo(address) {
    const mail = await smtp.next((e) => e.event === 'message' && e.envelope.rcptTo.includes(address));
    await smtp.next((e) => e.event === 'close');
    await sleep(300);
    return mail;
  }

  const settings = await call('PATCH', '/api/settings', {
    meta: { senderName: 'Tavix', senderAddress: 'noreply@example.test', ...meta },
    smtp: { enabled: true, host: '127.0.0.1', port: listening.port, tls: false },
  }, asSuperuser);
  assert.equal(settings.status, 200, JSON.stringify(settings.body));
  assert.equal(settings.body.smtp.enabled, true);
  if (usersPatch) {
    const collection = await call('PATCH', '/api/collections/users', usersPatch, asSuperuser);
    assert.equal(collection.status, 200, JSON.stringify(collection.body));
  }

  return { srv, smtp, asSuperuser, call, users, createUser, signIn, mailsTo, nextMailTo };
}
