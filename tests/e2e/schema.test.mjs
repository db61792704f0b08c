import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { query, run, serve, serveWithSuperuser, startPeer, tempDir } from './harness.mjs';

test('a fresh data directory gets the system collections and migrations', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const dataDir = path.join(dir, 'qs_data');
  const r = await run([`--dir=${dataDir}`, 'superuser', 'ips']);
  assert.equal(r.code, 0, r.stderr);
  const db = path.join(dataDir, 'data.db');

  // The app role's own managed collections ("qs_") have tests of their own.
  const collections = await query(db,
    "SELECT name, id FROM _collections WHERE name NOT LIKE 'qs\\_%' ESCAPE '\\' ORDER BY rowid");
  assert.deepEqual(collections.map((c) => `${c.name}|${c.id}`), [
    '_mfas|qsc_2279338944',
    '_otps|qsc_1638494021',
    '_externalAuths|qsc_2281828961',
    '_authOrigins|qsc_4275539003',
    '_superusers|qsc_3142635823',
    'users|_qs_users_auth_',
  ]);

  const migrations = await query(db, 'SELECT file, applied FROM _migrations ORDER BY file');
  assert.deepEqual(migrations.map((m) => m.file), [
    '1640988000_aux_init',
    '1640988000_init',
    '1717233556_v0.23_migrate',
    '1717233557_v0.23_migrate2',
    '1717233558_v0.23_migrate3',
    '1717233559_v0.23_migrate4',
    '1763020353_update_default_auth_alert_templates',
    '1778828400_normalize_indexes',
    '1781000000_add_email_change_rate_limit',
    '1781100000_unproven_passwords',
  ]);
  for (const m of migrations) assert.match(String(m.applied), /^\d{16}$/);

  const [users] = await query(db, "SELECT fields, indexes FROM _collections WHERE name = 'users'");
  assert.ok(users.fields.startsWith(
    '[{"autogeneratePattern":"[a-z0-9]{15}","help":"","hidden":false,"id":"text3208210256",'), users.fields);
  assert.ok(JSON.parse(users.indexes).includes(
    'CREATE UNIQUE INDEX `idx_tokenKey__qs_users_auth_` ON `users` (`tokenKey`)'), users.indexes);
});

test('superuser account commands work on _superusers', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const dataDir = path.join(dir, 'qs_data');
  const data = `--dir=${dataDir}`;
  const db = path.join(dataDir, 'data.db');

  let r = await run([data, 'superuser', 'create', 'admin@example.com', '1234567890']);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, 'Successfully created new superuser "admin@example.com"!\n');
  let [row] = await query(db, "SELECT id, password, verified FROM _superusers WHERE email = 'admin@example.com'");
  assert.match(row.id, /^[a-z0-9]{15}$/);
  assert.match(row.password, /^\$2a\$10\$/);
  assert.equal(row.verified, 1);
  const id = row.id;

  r = await run([data, 'superuser', 'upsert', 'admin@example.com', '0987654321']);
  assert.equal(r.stdout, 'Successfully saved superuser "admin@example.com"!\n');
  [row] = await query(db, "SELECT id FROM _superusers WHERE email = 'admin@example.com'");
  assert.equal(row.id, id);

  r = await run([data, 'superuser', 'create', 'admin@example.com']);
  assert.match(r.stderr, /Error: missing email and password arguments/);

  r = await run([data, 'superuser', 'update', 'nobody@example.com', '1234567890']);
  assert.match(r.stderr, /Error: superuser with email "nobody@example.com" doesn't exist/);

  r = await run([data, 'superuser', 'delete', 'nobody@example.com']);
  assert.equal(r.code, 0);
  assert.equal(r.stdout, 'superuser "nobody@example.com" is missing or already deleted\n');

  r = await run([data, 'superuser', 'otp', 'admin@example.com']);
  assert.match(r.stderr, /Error: OTP auth is not enabled for the _superusers collection/);

  // A password of "-" is read from standard input, so it never shows in
  // the process list.
  const [before] = await query(db, "SELECT password FROM _superusers WHERE email = 'admin@example.com'");
  r = await run([data, 'superuser', 'upsert', 'admin@example.com', '-'], { input: 'from-stdin-123\n' });
  assert.equal(r.code, 0, r.stderr);
  [row] = await query(db, "SELECT password FROM _superusers WHERE email = 'admin@example.com'");
  assert.match(row.password, /^\$2a\$10\$/);
  assert.notEqual(row.password, before.password);
  r = await run([data, 'superuser', 'create', 'second@example.com', '-'], { input: 'from-stdin-123\n' });
  assert.equal(r.code, 0, r.stderr);
  r = await run([data, 'superuser', 'delete', 'second@example.com']);
  assert.equal(r.stdout, 'Successfully deleted superuser "second@example.com"!\n');

  // The only superuser cannot be deleted.
  r = await run([data, 'superuser', 'delete', 'admin@example.com']);
  assert.match(r.stderr, /You can't delete the only existing superuser/);
});

// A data directory an earlier build wrote has no memory of unproven
// passwords: the next start adds the table, and a verified record's
// password stays its owner's through a code that proves the address.
test('a data directory of an earlier build gets the unproven-password table; its verified records keep their passwords', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const dataDir = path.join(dir, 'qs_data');
  const email = 'owner@example.test';
  const call = async (srv, method, p, body, headers = {}) => {
    const res = await fetch(`${srv.url}${p}`, {
      method, headers: { 'Content-Type': 'application/json', ...headers }, body: body && JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  };
  const smtp = startPeer('smtp_peer.mjs');
  t.after(() => smtp.stop());
  const { port } = await smtp.next((e) => e.event === 'listening');

  const first = await serveWithSuperuser(t, { dir, email: 'root@example.com', password: 'root-password-123' });
  const root = { Authorization: first.token };
  const made = await call(first.srv, 'POST', '/api/collections/users/records',
    { email, password: 'own-pass-1', passwordConfirm: 'own-pass-1', verified: true }, root);
  assert.equal(made.status, 200, JSON.stringify(made.body));
  assert.equal((await call(first.srv, 'PATCH', '/api/collections/users', { otp: { enabled: true } }, root)).status, 200);
  const settings = await call(first.srv, 'PATCH', '/api/settings', {
    meta: { senderName: 'Tavix', senderAddress: 'noreply@example.test' },
    smtp: { enabled: true, host: '127.0.0.1', port, tls: false },
  }, root);
  assert.equal(settings.status, 200, JSON.stringify(settings.body));
  assert.equal((await first.srv.stop()).code, 0);

  // As an earlier build left it: no table, no journal row.
  const db = path.join(dataDir, 'data.db');
  execFileSync('sqlite3', [db, "DROP TABLE _unprovenPasswords; DELETE FROM _migrations WHERE file = '1781100000_unproven_passwords';"]);

  const srv = await serve({ dataDir });
  t.after(() => srv.cleanup());
  assert.deepEqual(await query(db, "SELECT name FROM sqlite_master WHERE name = '_unprovenPasswords'"), [{ name: '_unprovenPasswords' }]);
  const { body } = await call(srv, 'POST', '/api/collections/users/request-otp', { email });
  const mail = await smtp.next((e) => e.event === 'message' && e.envelope.rcptTo.includes(email));
  await smtp.next((e) => e.event === 'close');
  const code = /<strong>([0-9]+)<\/strong>/.exec(mail.html)[1];
  let signedIn;
  for (let i = 0; i < 50; i++) {
    signedIn = await call(srv, 'POST', '/api/collections/users/auth-with-otp', { otpId: body.otpId, password: code });
    if (signedIn.status !== 400) break;
    await new Promise((r) => setTimeout(r, 100));  // the code's recipient is noted just after the mail
  }
  assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
  const withPassword = await call(srv, 'POST', '/api/collections/users/auth-with-password', { identity: email, password: 'own-pass-1' });
  assert.equal(withPassword.status, 200, JSON.stringify(withPassword.body));
});
