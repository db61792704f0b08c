// The control plane (TAVIX_CONTROL=1) end to end: its schema on a fresh
// data directory and back down, the app role beside it, public and
// invite-only sign-up with the invitation mail, password change, the
// feedback board, the billing-safe delete trigger and the fleet daemon's
// bandwidth routes.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import http from 'node:http';
import path from 'node:path';

import { freePort, json, query, run, serve, startPeer, tempDir } from './harness.mjs';

const CONTROL = { TAVIX_CONTROL: '1' };
const rootEmail = 'root@example.com';
const rootPassword = 'root-password-123';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const controlMigrations = [
  '1700000000_todos_demo', '1700000100_control_users_role', '1700000200_control_waitlist',
  '1700000300_control_ratelimits', '1700000400_control_user_fields', '1700000500_control_signup',
  '1700000600_control_signup_ratelimit', '1700000700_control_audit', '1700000800_control_user_billing',
  '1700000900_control_user_cron_quota', '1700001000_control_user_rollback_quota', '1700001100_control_user_test_env',
  '1700001200_control_federation', '1700001300_control_metrics_daily', '1700001400_control_custom_domains',
  '1700001500_control_user_custom_domains_quota', '1700001600_control_relay', '1700001700_control_user_relay_quota',
  '1700001800_control_relay_trust', '1700001900_control_user_relay_mrr', '1700002000_control_waitlist_invited',
  '1700002100_control_auth_ratelimit', '1700002200_cloud_lock_todos', '1700002300_control_billing_signup_guard',
  '1700002400_control_relay_service_auth', '1700002500_control_superuser_ip_lock',
  '1700002600_control_relay_retention_indexes', '1700002700_control_tavixd_service_auth',
  '1700002800_control_waitlist_invite_guard', '1700002900_control_tavixd_service_scopes',
  '1700003000_control_box_token_format', '1700003100_control_relay_integrity',
  '1700003200_control_stripe_subscription_state', '1700003300_control_tavixd_service_collection_id',
  '1700003400_control_relay_event_dedupe', '1700003500_control_relay_service_collection_id',
  '1700003600_control_relay_cas', '1700003700_control_password_change_ratelimit',
  '1700003800_control_relay_device_grants', '1700003900_control_relay_presence_alerts',
  '1700004000_control_billing_lifecycle', '1700004100_control_billing_hardening', '1700004200_control_mixed_app_tiers',
  '1700004300_control_bandwidth_usage', '1700004400_control_function_quotas',
  '1700004500_control_placement_tier_baseline', '1700004600_control_feedback',
  '1700004700_control_dedicated_allocations', '1700004800_control_morvane_sync',
  '1700004900_control_relay_workspace_key_enrollment', '1700005000_control_service_auth_alert_off',
  '1700005100_control_ledger_row_version',
];

const controlCollections = [
  'audit', 'bandwidth_usage', 'boxes', 'custom_domains', 'dedicated_allocations', 'feature_notifications',
  'feature_request_votes', 'feature_requests', 'metrics_daily', 'morvane_sync_versions', 'morvane_sync_workspaces',
  'placements', 'relay_device_grants', 'relay_devices', 'relay_enrollments', 'relay_events', 'relay_services',
  'relay_webhooks', 'stripe_subscriptions', 'tavixd_security_state', 'tavixd_services', 'waitlist',
];

// Every client gets its own address through the trusted proxy header
// (the loopback peer is a trusted proxy), so the per-IP limits of one test
// never reach another.
let nextIP = 1;
const clientIP = () => `203.0.113.${nextIP++ % 250 + 1}`;

async function migratedDir(t, env) {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const dataDir = path.join(tmp.dir, 'qs_data');
  const r = await run([`--dir=${dataDir}`, 'migrate', 'up'], { env });
  assert.equal(r.code, 0, r.stderr);
  return { dataDir, db: path.join(dataDir, 'data.db') };
}

const appliedNames = async (db) =>
  (await query(db, "SELECT file FROM _migrations WHERE file LIKE '17000%' ORDER BY file")).map((r) => r.file);
// The collections apart from the system ones and the app role's own managed
// ("qs_") ones.
const collectionNames = async (db) =>
  (await query(db, "SELECT name FROM _collections WHERE name NOT LIKE '\\_%' ESCAPE '\\' AND name NOT LIKE 'qs\\_%' ESCAPE '\\' ORDER BY name")).map((r) => r.name);
const settingsOf = async (db) => JSON.parse((await query(db, "SELECT value FROM _params WHERE id = 'settings'"))[0].value);
const execSQL = (db, sql) => execFileSync('sqlite3', [db, sql], { encoding: 'utf8' });
const collectionRow = async (db, name) => (await query(db, `SELECT * FROM _collections WHERE name = '${name}'`))[0];

test('a fresh control-plane directory gets the 52 migrations, its collections, rules, rate limits and settings', async (t) => {
  const { dataDir, db } = await migratedDir(t, CONTROL);
  assert.deepEqual(await appliedNames(db), controlMigrations);
  assert.deepEqual(await collectionNames(db), [...controlCollections, 'users'].sort());

  const users = await collectionRow(db, 'users');
  assert.equal(users.listRule, "id = @request.auth.id || @request.auth.role = 'admin'");
  assert.equal(users.updateRule, null);
  assert.equal(users.deleteRule, null);
  const guards = users.createRule.split(' && ');
  assert.equal(guards.length, 42);
  assert.equal(guards[0], '@request.body.role:isset = false');
  assert.equal(guards[41], '@request.body.builderTierBilling:isset = false');
  assert.equal(JSON.parse(users.options).authRule, 'verified = true');

  const waitlist = await collectionRow(db, 'waitlist');
  assert.equal(waitlist.createRule, '@request.body.invited:isset = false && @request.body.invitedAt:isset = false');
  assert.equal(waitlist.listRule, "@request.auth.role = 'admin'");
  assert.match(waitlist.indexes, /CREATE UNIQUE INDEX `idx_waitlist_email` ON `waitlist` \(email COLLATE NOCASE\)/);

  assert.equal((await collectionRow(db, 'tavixd_services')).id, 'tavixdservices1');
  assert.equal((await collectionRow(db, 'relay_services')).id, 'relayservices01');
  const relayRule = "@request.auth.collectionName = 'relay_services' && @request.auth.verified = true";
  const devices = await collectionRow(db, 'relay_devices');
  assert.equal(devices.listRule, relayRule);
  assert.equal(devices.updateRule, null);

  const settings = await settingsOf(db);
  assert.equal(settings.rateLimits.enabled, true);
  const rules = settings.rateLimits.rules.map((r) => [r.label, r.audience, r.duration, r.maxRequests]);
  // The framework's defaults stay, followed by the control plane's own.
  assert.deepEqual(rules.slice(5), [
    ['waitlist:create', '', 60, 10],
    ['users:create', '', 60, 5],
    ['users:requestVerification', '', 60, 3],
    ['users:authWithPassword', '', 60, 10],
    ['users:requestPasswordReset', '', 300, 3],
    ['relay_services:authWithPassword', '', 60, 5],
    ['tavixd_services:authWithPassword', '', 60, 5],
    ['POST /api/tavix/account/change-password', '@auth', 60, 5],
  ]);
  assert.deepEqual(rules.slice(0, 5).map((r) => r[0]),
    ['*:auth', '*:requestEmailChange', '*:create', '/api/batch', '/api/']);
  assert.deepEqual(settings.trustedProxy,
    { headers: ['X-Forwarded-For'], proxyIPs: ['127.0.0.0/8', '::1'], useLeftmostIP: false });
  assert.deepEqual(settings.superuserIPs, ['127.0.0.1', '::1', '100.64.0.0/10']);

  const triggers = await query(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'");
  assert.deepEqual(triggers.map((r) => r.name), ['tavix_billing_safe_user_delete']);
  const marker = await query(db, 'SELECT name, value FROM tavixd_security_state');
  assert.deepEqual(marker, [{ name: 'box-token-format', value: 'v3' }]);

  // The operator names a proxy; taking the migrations down removes their
  // header and keeps the proxy named.
  execSQL(db, `UPDATE _params SET value = json_set(CAST(value AS TEXT), '$.trustedProxy.proxyIPs', json('["10.0.0.5"]')) WHERE id = 'settings'`);
  const down = await run([`--dir=${dataDir}`, 'migrate', 'down', '52'], { env: CONTROL, input: 'y\n' });
  assert.equal(down.code, 0, down.stderr);
  assert.deepEqual(await appliedNames(db), []);
  assert.deepEqual((await settingsOf(db)).trustedProxy, { headers: [], proxyIPs: ['10.0.0.5'], useLeftmostIP: false });
  // The collections whose down steps keep them (the ledger, bandwidth rows,
  // Dedicated allocations and device grants) are all that is left.
  assert.deepEqual(await collectionNames(db),
    ['bandwidth_usage', 'dedicated_allocations', 'relay_device_grants', 'stripe_subscriptions', 'users']);
  assert.equal((await collectionRow(db, 'users')).createRule, null);
  assert.deepEqual(await query(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'"), []);
});

// The four collections whose down steps keep them outlive even the
// collections table on a full down; the next run takes each table over,
// rows and all, with the collection a fresh directory gets.
test('migrate down of every migration, then up and serve, bring the control plane back with the rows it kept', async (t) => {
  const kept = ['bandwidth_usage', 'dedicated_allocations', 'relay_device_grants', 'stripe_subscriptions'];
  const schemaOf = async (db) => query(db, `SELECT id, name, type, system, fields, indexes, listRule, viewRule,
    createRule, updateRule, deleteRule, options FROM _collections WHERE name IN (${kept.map((n) => `'${n}'`).join(', ')}) ORDER BY name`);
  const fresh = await schemaOf((await migratedDir(t, CONTROL)).db);

  const { dataDir, db } = await migratedDir(t, CONTROL);
  execSQL(db, `
    INSERT INTO stripe_subscriptions (id, subscriptionId, customerId, accountId, status, snapshot, lastEventCreated,
      lastEventId, pastDueSince, builderTier) VALUES ('ledgerrow000001', 'sub_1', 'cus_1', 'gone00000000001', 'past_due',
      '{"id":"sub_1"}', 1700000000, 'evt_1', 1700000100, 'grow');
    INSERT INTO relay_device_grants (id, account, phoneDeviceId, computerDeviceId, integrity)
      VALUES ('grantrow0000001', 'gone00000000001', 'phone-1', 'computer-1', 'v1:x');
    INSERT INTO bandwidth_usage (id, bucketId, boxId, owner, slug, period, bucketStart, bytes)
      VALUES ('bandwidthrow001', 'bw_1', 'box-1', 'owner1', 'shop', '2026-06', '2026-06-15 11:00:00.000Z', 4096);
    INSERT INTO dedicated_allocations (id, accountId, subscriptionId, subscriptionItemId, unitIndex, desiredState, state)
      VALUES ('allocationrow01', 'gone00000000001', 'sub_1', 'si_1', 1, 'active', 'pending');`);

  const down = await run([`--dir=${dataDir}`, 'migrate', 'down', '-1'], { env: CONTROL, input: 'y\n' });
  assert.equal(down.code, 0, down.stderr);
  assert.match(down.stdout, /^Reverted 1640988000_init$/m);
  assert.deepEqual(await query(db, "SELECT name FROM sqlite_master WHERE name = '_collections'"), []);

  const up = await run([`--dir=${dataDir}`, 'migrate', 'up'], { env: CONTROL });
  assert.equal(up.code, 0, up.stderr);
  assert.doesNotMatch(up.stderr, /Error/, up.stderr);
  assert.deepEqual(await appliedNames(db), controlMigrations);
  assert.deepEqual(await collectionNames(db), [...controlCollections, 'users'].sort());
  assert.deepEqual(await schemaOf(db), fresh, 'the collections a fresh directory has');

  const upsert = await run([`--dir=${dataDir}`, 'superuser', 'upsert', rootEmail, rootPassword], { env: CONTROL });
  assert.equal(upsert.code, 0, upsert.stderr);
  const srv = await serve({ dataDir, env: CONTROL });
  t.after(() => srv.cleanup());
  const local = { 'X-Forwarded-For': '127.0.0.1' };
  const auth = await fetch(`${srv.url}/api/collections/_superusers/auth-with-password`, {
    method: 'POST',
    headers: { ...local, 'Content-Type': 'application/json' },
    body: JSON.stringify({ identity: rootEmail, password: rootPassword }),
  });
  assert.equal(auth.status, 200, await auth.clone().text());
  const { token } = await auth.json();
  const listed = {};
  for (const name of kept) {
    const res = await fetch(`${srv.url}/api/collections/${name}/records`, { headers: { ...local, Authorization: token } });
    assert.equal(res.status, 200, await res.clone().text());
    listed[name] = (await res.json()).items.map((r) => r.id);
  }
  assert.deepEqual(listed, {
    bandwidth_usage: ['bandwidthrow001'],
    dedicated_allocations: ['allocationrow01'],
    relay_device_grants: ['grantrow0000001'],
    stripe_subscriptions: ['ledgerrow000001'],
  });
  await srv.stop();
  assert.deepEqual(
    await query(db, 'SELECT subscriptionId, status, pastDueSince, builderTier, rowVersion FROM stripe_subscriptions'),
    [{ subscriptionId: 'sub_1', status: 'past_due', pastDueSince: 1700000100, builderTier: 'grow', rowVersion: 0 }],
    'a row of an earlier build starts at version 0');
  assert.deepEqual(await query(db, 'SELECT bytes FROM bandwidth_usage'), [{ bytes: 4096 }]);
});

test('an app-role directory gets none of the control collections, and a hosted start locks the sample down', async (t) => {
  for (const value of ['true', ' 1', '0']) {
    const { db } = await migratedDir(t, { TAVIX_CONTROL: value });
    assert.deepEqual(await appliedNames(db), controlMigrations, `TAVIX_CONTROL=${JSON.stringify(value)}`);
    assert.deepEqual(await collectionNames(db), ['todos', 'users']);
  }
  const { dataDir, db } = await migratedDir(t, {});
  const todos = await collectionRow(db, 'todos');
  assert.deepEqual([todos.listRule, todos.createRule, todos.deleteRule], ['', '', '']);
  assert.deepEqual((await settingsOf(db)).superuserIPs, []);

  // First served locally, later hosted: the hosted start locks it anyway.
  const srv = await serve({ dataDir, env: { TAVIX_CLOUD: '1' } });
  t.after(() => srv.cleanup());
  await srv.stop();
  const locked = await collectionRow(db, 'todos');
  assert.deepEqual([locked.listRule, locked.viewRule, locked.createRule, locked.updateRule, locked.deleteRule],
    [null, null, null, null, null]);
  const settings = await settingsOf(db);
  assert.deepEqual(settings.superuserIPs, ['127.0.0.1', '::1']);
  assert.deepEqual(settings.trustedProxy.headers, ['X-Forwarded-For']);
});

// The sample's down step acts only where it was made, so a hosted full down
// keeps its table; a later local start takes it over with its rows.
test('the sample collection kept by a hosted full down comes back with its rows at the next local start', async (t) => {
  const { dataDir, db } = await migratedDir(t, {});
  execSQL(db, "INSERT INTO todos (id, title, done) VALUES ('todorow00000001', 'kept', 1)");
  const down = await run([`--dir=${dataDir}`, 'migrate', 'down', '-1'], { env: { TAVIX_CLOUD: '1' }, input: 'y\n' });
  assert.equal(down.code, 0, down.stderr);
  assert.match(down.stdout, /^Reverted 1640988000_init$/m);
  const up = await run([`--dir=${dataDir}`, 'migrate', 'up']);
  assert.equal(up.code, 0, up.stderr);
  assert.doesNotMatch(up.stderr, /Error/, up.stderr);
  assert.deepEqual(await collectionNames(db), ['todos', 'users']);
  const todos = await collectionRow(db, 'todos');
  assert.deepEqual([todos.listRule, todos.createRule, todos.deleteRule], ['', '', '']);
  assert.deepEqual(await query(db, 'SELECT id, title, done FROM todos'), [{ id: 'todorow00000001', title: 'kept', done: 1 }]);
});

test('a service collection made without its reserved id is moved to it, with the records that point at it', async (t) => {
  const { dataDir, db } = await migratedDir(t, CONTROL);
  // Back to before the id migrations, with the collection under an id of
  // its own and an external auth of it.
  const down = await run([`--dir=${dataDir}`, 'migrate', 'down', '20'], { env: CONTROL, input: 'y\n' });
  assert.equal(down.code, 0, down.stderr);
  execSQL(db, `UPDATE _collections SET id = 'oldtavixdcoll01' WHERE name = 'tavixd_services';
    INSERT INTO _externalAuths (id, collectionRef, recordRef, provider, providerId, created, updated)
    VALUES ('extauth00000001', 'oldtavixdcoll01', 'rec', 'google', 'g-1', '', '');`);
  const up = await run([`--dir=${dataDir}`, 'migrate', 'up'], { env: CONTROL });
  assert.equal(up.code, 0, up.stderr);
  assert.equal((await collectionRow(db, 'tavixd_services')).id, 'tavixdservices1');
  assert.deepEqual(await query(db, "SELECT collectionRef FROM _externalAuths WHERE id = 'extauth00000001'"),
    [{ collectionRef: 'tavixdservices1' }]);
  assert.equal((await appliedNames(db)).length, 52);

  // A reserved id held by another collection stops the run with its name.
  const again = await run([`--dir=${dataDir}`, 'migrate', 'down', '20'], { env: CONTROL, input: 'y\n' });
  assert.equal(again.code, 0, again.stderr);
  execSQL(db, `UPDATE _collections SET id = 'oldtavixdcoll01' WHERE name = 'tavixd_services';
    UPDATE _collections SET id = 'tavixdservices1' WHERE name = 'metrics_daily';`);
  const refused = await run([`--dir=${dataDir}`, 'migrate', 'up'], { env: CONTROL });
  assert.match(refused.stderr, /reserved tavixd_services collection id is already used by "metrics_daily"/);
  assert.equal((await appliedNames(db)).length, 32, 'the failed run applied nothing');
});

test('Google sign-in is configured from the environment at start, and saved only when it changes', async (t) => {
  const { dataDir, db } = await migratedDir(t, CONTROL);
  const google = async () => {
    const row = await collectionRow(db, 'users');
    const oauth2 = JSON.parse(row.options).oauth2;
    return { updated: row.updated, enabled: oauth2.enabled, providers: oauth2.providers.filter((p) => p.name === 'google') };
  };
  const start = async (secret) => {
    const srv = await serve({ dataDir, env: { ...CONTROL, TAVIX_CONTROL_GOOGLE_CLIENT_ID: 'cid', TAVIX_CONTROL_GOOGLE_CLIENT_SECRET: secret } });
    await srv.stop();
    srv.cleanup();
    return google();
  };
  const first = await start('secret-1');
  assert.equal(first.enabled, true);
  assert.deepEqual(first.providers.map((p) => [p.clientId, p.clientSecret]), [['cid', 'secret-1']]);
  const same = await start('secret-1');
  assert.equal(same.updated, first.updated, 'the same variables save nothing');
  const changed = await start('secret-2');
  assert.deepEqual(changed.providers.map((p) => p.clientSecret), ['secret-2']);
});

// A control-plane server with one superuser; `call` is fetch with JSON,
// each call from its own client address unless `ip` is given.
// `onEnd` takes the clean-up steps (a suite's after hook or a test's).
async function controlServer(onEnd, env = {}) {
  const tmp = tempDir();
  onEnd(tmp.cleanup);
  const dataDir = path.join(tmp.dir, 'qs_data');
  const fullEnv = { ...CONTROL, ...env };
  const upsert = await run([`--dir=${dataDir}`, 'superuser', 'upsert', rootEmail, rootPassword], { env: fullEnv });
  assert.equal(upsert.code, 0, upsert.stderr);
  const srv = await serve({ dataDir, env: fullEnv });
  onEnd(() => srv.cleanup());
  const call = async (method, p, { body, token, ip, raw } = {}) => {
    const headers = { 'X-Forwarded-For': ip ?? clientIP() };
    if (token) headers.Authorization = token;
    const init = { method, headers };
    if (raw !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = raw;
    } else if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(`${srv.url}${p}`, init);
    const text = await res.text();
    return { status: res.status, headers: res.headers, body: text === '' ? null : JSON.parse(text) };
  };
  const root = await call('POST', '/api/collections/_superusers/auth-with-password',
    { body: { identity: rootEmail, password: rootPassword }, ip: '127.0.0.1' });
  assert.equal(root.status, 200, JSON.stringify(root.body));
  const su = root.body.token;
  const asRoot = (method, p, body) => call(method, p, { body, token: su, ip: '127.0.0.1' });
  return { srv, call, asRoot, db: path.join(dataDir, 'data.db') };
}

async function signIn(call, collection, identity, password) {
  const r = await call('POST', `/api/collections/${collection}/auth-with-password`, { body: { identity, password } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.token;
}

describe('open sign-up', () => {
  let ctl;
  const ends = [];
  before(async () => { ctl = await controlServer((f) => ends.push(f)); });
  after(() => ends.reverse().forEach((f) => f()));

  // An account made by the superuser, verified so that it can sign in.
  async function account(email, extra = {}) {
    const r = await ctl.asRoot('POST', '/api/collections/users/records',
      { email, password: 'password-123', passwordConfirm: 'password-123', verified: true, ...extra });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    return { id: r.body.id, token: await signIn(ctl.call, 'users', email, 'password-123') };
  }

  test('public sign-up stores a customer with no privileges; privileged keys are refused', async () => {
    const ok = await ctl.call('POST', '/api/collections/users/records',
      { body: { email: 'pub@example.com', password: 'password-123', passwordConfirm: 'password-123', name: 'Pub' } });
    assert.equal(ok.status, 200, JSON.stringify(ok.body));
    assert.equal(ok.body.role, 'customer');
    assert.equal(ok.body.verified, false);
    assert.equal(ok.body.quotaApps, 0);
    assert.deepEqual(ok.body.appTierCapacity, {});
    for (const extra of [{ role: "customer" }, { quotaApps: 5 }, { planTier: "grow" }, { suspended: false }]) {
      const r = await ctl.call('POST', '/api/collections/users/records',
        { body: { email: `x${nextIP}@example.com`, password: 'password-123', passwordConfirm: 'password-123', ...extra } });
      assert.equal(r.status, 400, `${JSON.stringify(extra)}: ${JSON.stringify(r.body)}`);
    }
    // Not verified: no sign-in.
    const denied = await ctl.call('POST', '/api/collections/users/auth-with-password',
      { body: { identity: 'pub@example.com', password: 'password-123' } });
    assert.equal(denied.status, 403);

    const audit = await ctl.asRoot('GET', `/api/collections/audit/records?filter=${encodeURIComponent(`target="${ok.body.id}"`)}`);
    assert.deepEqual(audit.body.items.map((i) => [i.action, i.source, i.actorEmail]), [['signup', 'control', 'pub@example.com']]);
  });

  test('a superuser update of suspension, role and quota writes three audit rows in order', async () => {
    const { id } = await account('audited@example.com');
    const r = await ctl.asRoot('PATCH', `/api/collections/users/records/${id}`,
      { suspended: true, suspendedReason: 'abuse', role: 'admin', quotaApps: 2 });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    const audit = await ctl.asRoot('GET',
      `/api/collections/audit/records?sort=at&filter=${encodeURIComponent(`target="${id}" && action!="signup"`)}`);
    assert.deepEqual(audit.body.items.map((i) => [i.action, i.detail]), [
      ['account.suspend', { reason: 'abuse' }],
      ['account.role-change', { from: '', to: 'admin' }],
      ['account.quota-change', { quotaApps: 2, quotaCronsPerApp: 0, quotaDbBytes: 0, quotaFunctionConcurrency: 0,
        quotaFunctionQueueBytes: 0, quotaFunctionQueueRows: 0, quotaFunctionsPerApp: 0, quotaRollbackDepth: 0,
        quotaTestEnv: false }],
    ]);
  });

  test('password change: every refusal, the account window with Retry-After, and success', async () => {
    const { token } = await account('pw@example.com');
    const change = (body, raw) => ctl.call('POST', '/api/tavix/account/change-password', { body, raw, token });

    const anonymous = await ctl.call('POST', '/api/tavix/account/change-password', { body: {} });
    assert.equal(anonymous.status, 401);
    const tooLarge = await change(undefined, JSON.stringify({ oldPassword: 'x'.repeat(8200), newPassword: 'y' }));
    assert.deepEqual([tooLarge.status, tooLarge.body.error.code], [413, 'request-too-large']);
    for (const raw of ['{"oldPassword":"a","newPassword":"b","other":1}', '{"oldPassword":"a"} {}', '[]', 'nope']) {
      const r = await change(undefined, raw);
      assert.deepEqual([r.status, r.body.error], [400, { code: 'bad-request', message: 'could not read request' }], raw);
    }
    let r = await change({ oldPassword: '', newPassword: 'short' });
    assert.deepEqual([r.status, r.body.error.message],
      [400, 'Current password is required and must be at most 72 bytes.']);
    r = await change({ oldPassword: 'password-123', newPassword: 'x'.repeat(73) });
    assert.deepEqual([r.status, r.body.error.code], [400, 'weak-password']);

    // Five attempts in the window are processed, right or wrong.
    for (let i = 0; i < 4; i++) {
      r = await change({ oldPassword: 'wrong-password', newPassword: 'new-password-1' });
      assert.deepEqual([r.status, r.body.error.code], [400, 'wrong-password']);
    }
    r = await change({ oldPassword: 'password-123', newPassword: 'new-password-1' });
    assert.deepEqual([r.status, r.body], [200, { ok: true }]);

    // The change signed the old token out; the sixth attempt in the window
    // is refused whatever its password.
    const fresh = await signIn(ctl.call, 'users', 'pw@example.com', 'new-password-1');
    r = await ctl.call('POST', '/api/tavix/account/change-password',
      { body: { oldPassword: 'new-password-1', newPassword: 'new-password-2' }, token: fresh });
    assert.equal(r.status, 429);
    assert.equal(r.headers.get('retry-after'), '60');
    assert.deepEqual(r.body.error, { code: 'rate-limited', message: 'Too many password-change attempts; try again later.' });
  });

  test('the billing-safe delete trigger refuses to delete an account Stripe knows until it is authorised', async () => {
    const plain = await account('plain@example.com');
    assert.equal((await ctl.asRoot('DELETE', `/api/collections/users/records/${plain.id}`)).status, 204);

    const billed = await account('billed@example.com', { stripeCustomerId: 'cus_123' });
    const refused = await ctl.asRoot('DELETE', `/api/collections/users/records/${billed.id}`);
    assert.equal(refused.status, 400);
    assert.equal((await query(ctl.db, `SELECT count(*) AS n FROM users WHERE id = '${billed.id}'`))[0].n, 1);
    assert.equal((await ctl.asRoot('PATCH', `/api/collections/users/records/${billed.id}`,
      { billingDeletionAuthorization: 'del_1' })).status, 200);
    assert.equal((await ctl.asRoot('DELETE', `/api/collections/users/records/${billed.id}`)).status, 204);
  });

  test('the feedback board for a non-paying and a paying account', async () => {
    const free = await account('free@example.com');
    const board = await ctl.call('GET', '/api/tavix/feedback', { token: free.token });
    assert.deepEqual(board.body, { eligible: false, isAdmin: false, requests: [], notifications: [], unreadCount: 0 });
    const denied = await ctl.call('POST', '/api/tavix/feedback/requests',
      { token: free.token, body: { title: 'Some title', description: 'x'.repeat(30), area: 'cloud' } });
    assert.deepEqual([denied.status, denied.body.error.code], [403, 'paid-plan-required']);

    const paying = { planTier: 'launch', quotaApps: 1 };
    const alice = await account('alice@example.com', paying);
    const bob = await account('bob@example.com', paying);
    const admin = await account('admin@example.com', { role: 'admin' });
    const post = (who, p, body) => ctl.call('POST', p, { token: who.token, body });

    const created = await post(alice, '/api/tavix/feedback/requests',
      { title: '  Dark \t  mode   please ', description: 'A dark theme for the console, please.', area: 'Cloud' });
    assert.equal(created.status, 201, JSON.stringify(created.body));
    const view = created.body.request;
    assert.deepEqual([view.title, view.area, view.status, view.votes, view.voted, view.mine],
      ['Dark mode please', 'cloud', 'under_review', 1, true, true]);
    assert.deepEqual(Object.keys(view),
      ['id', 'title', 'description', 'area', 'status', 'votes', 'voted', 'mine', 'createdAt', 'updatedAt']);

    const duplicate = await post(bob, '/api/tavix/feedback/requests',
      { title: 'dark MODE please', description: 'The same idea with other letters.', area: 'cloud' });
    assert.deepEqual([duplicate.status, duplicate.body.error.code], [409, 'duplicate-request']);
    for (const [body, code] of [
      [{ title: 'abcd', description: 'x'.repeat(30), area: 'cloud' }, 'invalid-title'],
      [{ title: 'Valid title', description: 'short', area: 'cloud' }, 'invalid-description'],
      [{ title: 'Valid title', description: 'x'.repeat(30), area: 'mars' }, 'invalid-area'],
    ]) {
      const r = await post(bob, '/api/tavix/feedback/requests', body);
      assert.deepEqual([r.status, r.body.error.code], [422, code]);
    }

    const id = view.id;
    let r = await post(bob, `/api/tavix/feedback/requests/${id}/vote`);
    assert.deepEqual(r.body, { voted: true, votes: 2 });
    r = await post(bob, `/api/tavix/feedback/requests/${id}/vote`);
    assert.deepEqual(r.body, { voted: false, votes: 1 });
    await post(bob, `/api/tavix/feedback/requests/${id}/vote`);

    const notAdmin = await ctl.call('PATCH', `/api/tavix/feedback/requests/${id}`, { token: alice.token, body: { status: 'shipped' } });
    assert.deepEqual([notAdmin.status, notAdmin.body.error.code], [403, 'forbidden']);
    for (let i = 0; i < 2; i++) {
      r = await ctl.call('PATCH', `/api/tavix/feedback/requests/${id}`, { token: admin.token, body: { status: 'Shipped' } });
      assert.deepEqual([r.status, r.body], [200, { status: 'shipped' }]);
    }
    r = await post(bob, `/api/tavix/feedback/requests/${id}/vote`);
    assert.deepEqual([r.status, r.body.error.code], [409, 'voting-closed']);

    const bobBoard = await ctl.call('GET', '/api/tavix/feedback', { token: bob.token });
    assert.equal(bobBoard.body.eligible, true);
    assert.equal(bobBoard.body.unreadCount, 1);
    assert.deepEqual(bobBoard.body.notifications.map((n) => [n.requestId, n.title, n.read]), [[id, 'Dark mode please', false]]);
    assert.deepEqual(bobBoard.body.requests.map((q) => [q.id, q.votes, q.voted, q.mine]), [[id, 2, true, false]]);
    assert.equal((await post(bob, '/api/tavix/feedback/notifications/read')).status, 204);
    assert.equal((await ctl.call('GET', '/api/tavix/feedback', { token: bob.token })).body.unreadCount, 0);

    r = await ctl.call('DELETE', `/api/tavix/feedback/requests/${id}`, { token: alice.token });
    assert.deepEqual([r.status, r.body.error.code], [409, 'request-has-votes']);
    r = await ctl.call('DELETE', `/api/tavix/feedback/requests/${id}`, { token: bob.token });
    assert.deepEqual([r.status, r.body.error.code], [403, 'forbidden']);

    // Deleting the voter's account takes its vote away; the author may then
    // delete the request.
    assert.equal((await ctl.asRoot('DELETE', `/api/collections/users/records/${bob.id}`)).status, 204);
    r = await ctl.call('DELETE', `/api/tavix/feedback/requests/${id}`, { token: alice.token });
    assert.equal(r.status, 204);
    r = await post(alice, `/api/tavix/feedback/requests/${id}/vote`);
    assert.deepEqual([r.status, r.body.error.code], [404, 'request-not-found']);
  });

  describe('bandwidth through the fleet service routes', () => {
    let router;
    let worker;
    let owner;
    const hour = () => {
      const d = new Date();
      d.setUTCMinutes(0, 0, 0);
      d.setUTCHours(d.getUTCHours() - 2);
      return d.toISOString().replace('.000Z', 'Z');
    };
    const bucketId = (box, ownerId, slug, start) =>
      `bw_${createHash('sha256').update([box, ownerId, slug, start].join('\0')).digest('hex')}`;
    const bucket = (box, slug, bytes, tier = 'grow') => {
      const start = hour();
      return { bucketId: bucketId(box, owner, slug, start), owner, slug, tier, bucketStart: start, bytes };
    };

    async function identity(email, fields) {
      const r = await ctl.asRoot('POST', '/api/collections/tavixd_services/records',
        { email, password: 'service-pass-1', passwordConfirm: 'service-pass-1', verified: true, ...fields });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      return signIn(ctl.call, 'tavixd_services', email, 'service-pass-1');
    }

    before(async () => {
      router = await identity('router@fleet.test', { scope: 'router' });
      worker = await identity('worker1@fleet.test', { scope: 'worker', boxId: 'box-1' });
      owner = (await account('owner@example.com')).id;
      for (const [slug, boxId, tier] of [['shop', 'box-1', 'grow'], ['blog', 'box-2', 'launch']]) {
        const r = await ctl.asRoot('POST', '/api/collections/placements/records',
          { slug, boxId, owner, status: 'active', tier, weight: 1 });
        assert.equal(r.status, 200, JSON.stringify(r.body));
      }
    });

    const write = (token, body) => ctl.call('POST', '/api/tavix/tavixd/bandwidth/buckets', { token, body });
    const usage = (token, slug) => ctl.call('GET',
      `/api/tavix/tavixd/bandwidth/usage?owner=${owner}&slug=${slug}&period=${hour().slice(0, 7)}`, { token });

    test('a router writes buckets and reads the month back; replays never lower a count', async () => {
      let r = await write(router, { boxId: 'box-2', buckets: [bucket('box-2', 'blog', 500_000_000_000, 'launch')] });
      assert.deepEqual([r.status, r.body], [200, { accepted: 1 }]);
      r = await write(router, { boxId: 'box-1', buckets: [bucket('box-1', 'shop', 1000), bucket('box-1', 'idle', 0)] });
      assert.deepEqual([r.status, r.body], [200, { accepted: 2 }], 'a bucket of 0 bytes is skipped, not a failure');
      r = await write(router, { boxId: 'box-1', buckets: [bucket('box-1', 'shop', 10)] });
      assert.equal(r.status, 200);

      r = await usage(router, 'shop');
      assert.equal(r.status, 200, JSON.stringify(r.body));
      assert.deepEqual(r.body, {
        period: hour().slice(0, 7), billingMode: 'shadow', meter: 'origin',
        usedBytes: 500_000_001_000, includedBytes: 500_000_000_000, billableBytes: 1000, estimatedOverageCents: 1,
        overageCentsPerGb: 5,
        apps: [
          { slug: 'blog', tier: 'launch', usedBytes: 500_000_000_000, includedBytes: 100_000_000_000 },
          { slug: 'shop', tier: 'grow', usedBytes: 1000, includedBytes: 400_000_000_000 },
        ],
      });
    });

    test('refusals: bad buckets, a worker outside its box, a customer token, a disabled identity', async () => {
      const misaligned = { ...bucket('box-1', 'shop', 5), bucketStart: hour().replace(':00:00Z', ':00:01Z') };
      let r = await write(router, { boxId: 'box-1', buckets: [misaligned] });
      assert.deepEqual([r.status, r.body.error],
        [400, { code: 'invalid-bandwidth-bucket', message: 'bucketStart must be a UTC RFC3339 hour' }]);
      r = await write(router, { boxId: 'box-1', buckets: [{ ...bucket('box-1', 'shop', 5), bucketId: 'bw_x' }] });
      assert.equal(r.body.error.message, 'bucketId does not match its immutable dimensions');
      r = await write(router, { boxId: 'box-1', buckets: [] });
      assert.deepEqual([r.status, r.body.error.code], [400, 'invalid-body']);

      r = await write(worker, { buckets: [bucket('box-1', 'shop', 2000)] });
      assert.deepEqual([r.status, r.body], [200, { accepted: 1 }], 'the worker reports for its own box');
      r = await write(worker, { boxId: 'box-2', buckets: [bucket('box-2', 'blog', 5)] });
      assert.deepEqual([r.status, r.body.error],
        [403, { code: 'box-scope-forbidden', message: "worker cannot write another box's usage" }]);
      r = await write(worker, { buckets: [bucket('box-1', 'blog', 5)] });
      assert.deepEqual([r.status, r.body.error.message], [403, 'worker identity is not bound to this app']);
      r = await usage(worker, 'blog');
      assert.deepEqual([r.status, r.body.error.code], [403, 'box-scope-forbidden']);
      assert.equal((await usage(worker, 'shop')).status, 200);

      const customer = await account('nosy@example.com');
      r = await usage(customer.token, 'shop');
      assert.equal(r.status, 403);
      assert.equal(r.body.message, 'The authorized record is not allowed to perform this action.');

      const disabled = await identity('worker2@fleet.test', { scope: 'worker', boxId: 'box-2' });
      const row = (await query(ctl.db, "SELECT id FROM tavixd_services WHERE email = 'worker2@fleet.test'"))[0];
      assert.equal((await ctl.asRoot('PATCH', `/api/collections/tavixd_services/records/${row.id}`, { verified: false })).status, 200);
      r = await ctl.call('GET', '/api/tavix/tavixd/ready', { token: disabled });
      assert.deepEqual([r.status, r.body.error.code], [403, 'tavixd-service-disabled']);
      r = await ctl.call('GET', '/api/tavix/tavixd/ready', { token: router });
      assert.equal(r.status, 204);
    });
  });
  test('the feedback board takes five new requests a day from one account', async () => {
    const carol = await account('carol@example.com', { planTier: 'grow', quotaApps: -1 });
    for (let i = 1; i <= 5; i++) {
      const r = await ctl.call('POST', '/api/tavix/feedback/requests',
        { token: carol.token, body: { title: `Idea number ${i}`, description: 'Something worth building soon.', area: 'builder' } });
      assert.equal(r.status, 201, JSON.stringify(r.body));
    }
    const sixth = await ctl.call('POST', '/api/tavix/feedback/requests',
      { token: carol.token, body: { title: 'Idea number 6', description: 'Something worth building soon.', area: 'morvane' } });
    assert.deepEqual([sixth.status, sixth.body.error.code], [429, 'request-rate-limited']);
  });

  test('relay secrets: a signing secret sealed at rest and opened only for a relay identity; no device token in lists', async () => {
    const relay = await ctl.asRoot('POST', '/api/collections/relay_services/records',
      { email: 'relay@fleet.test', password: 'relay-pass-123', passwordConfirm: 'relay-pass-123', verified: true });
    assert.equal(relay.status, 200, JSON.stringify(relay.body));
    const relayToken = await signIn(ctl.call, 'relay_services', 'relay@fleet.test', 'relay-pass-123');

    const hook = await ctl.asRoot('POST', '/api/collections/relay_webhooks/records',
      { account: 'acct1', name: 'gh', provider: 'github', signingSecret: 'whsec_plain', enabled: true });
    assert.equal(hook.status, 200, JSON.stringify(hook.body));
    const stored = (await query(ctl.db, `SELECT signingSecret FROM relay_webhooks WHERE id = '${hook.body.id}'`))[0];
    assert.match(stored.signingSecret, /^enc:v1:/);
    assert.doesNotMatch(stored.signingSecret, /whsec_plain/);
    assert.match(hook.body.signingSecret, /^enc:v1:/, 'a superuser sees the sealed form');
    const opened = await ctl.call('GET', `/api/collections/relay_webhooks/records/${hook.body.id}`, { token: relayToken });
    assert.equal(opened.body.signingSecret, 'whsec_plain');

    const enrollment = await ctl.call('POST', '/api/collections/relay_enrollments/records',
      { token: relayToken, body: { account: 'acct1', status: 'pending', deviceToken: 'dt_secret' } });
    assert.equal(enrollment.status, 200, JSON.stringify(enrollment.body));
    const list = await ctl.call('GET', '/api/collections/relay_enrollments/records', { token: relayToken });
    assert.equal(list.body.items.length, 1);
    assert.equal('deviceToken' in list.body.items[0], false);
    const customer = await account('relay-customer@example.com');
    assert.equal((await ctl.call('GET', '/api/collections/relay_webhooks/records', { token: customer.token })).body.items.length, 0);
  });
});


// A loopback stand-in for Google's token and profile endpoints: any code
// is exchanged for an access token of the same text, and the profile of
// that token is the one a test put under the code.
async function startGoogleStandIn() {
  const profiles = new Map();
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const { pathname } = new URL(req.url, 'http://x');
      let status = 404;
      let answer = { error: 'not found' };
      if (req.method === 'POST' && pathname === '/token') {
        const code = new URLSearchParams(body).get('code') ?? '';
        [status, answer] = profiles.has(code)
          ? [200, { access_token: code, token_type: 'Bearer', expires_in: 3600 }]
          : [400, { error: 'invalid_grant' }];
      } else if (req.method === 'GET' && pathname === '/userinfo') {
        const token = (req.headers.authorization ?? '').replace(/^Bearer /, '');
        if (profiles.has(token)) [status, answer] = [200, profiles.get(token)];
      }
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    env: {
      TAVIX_CONTROL_GOOGLE_CLIENT_ID: 'google-client', TAVIX_CONTROL_GOOGLE_CLIENT_SECRET: 'google-secret',
      TAVIX_CONTROL_GOOGLE_AUTH_URL: `${url}/auth`, TAVIX_CONTROL_GOOGLE_TOKEN_URL: `${url}/token`,
      TAVIX_CONTROL_GOOGLE_USERINFO_URL: `${url}/userinfo`,
    },
    // The code under which the provider's user signs in.
    user(code, profile) { profiles.set(code, profile); },
    close() { server.close(); },
  };
}

describe('invite-only sign-up', () => {
  let ctl;
  let smtp;
  let google;
  const ends = [];
  after(() => ends.reverse().forEach((f) => f()));
  before(async () => {
    smtp = startPeer('smtp_peer.mjs');
    const { port } = await smtp.next((e) => e.event === 'listening');
    google = await startGoogleStandIn();
    ends.push(() => google.close());
    ctl = await controlServer((f) => ends.push(f), { TAVIX_SIGNUP_DISABLED: '1', ...google.env });
    const r = await ctl.asRoot('PATCH', '/api/settings', {
      meta: { senderName: 'Tavix', senderAddress: 'noreply@example.test' },
      smtp: { enabled: true, host: '127.0.0.1', port, tls: false },
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  });
  after(() => smtp?.stop());

  const signUp = (email) => ctl.call('POST', '/api/collections/users/records',
    { body: { email, password: 'password-123', passwordConfirm: 'password-123' } });
  const entryOf = async (email) =>
    (await query(ctl.db, `SELECT id, email, invited FROM waitlist WHERE email = '${email}' COLLATE NOCASE`))[0];

  async function eventually(fn) {
    for (let i = 0; i < 200; i++) {
      const v = await fn();
      if (v) return v;
      await sleep(25);
    }
    throw new Error('condition never held');
  }

  test('a refused sign-up is captured, invited by one mail, and redeemed by the verified account whatever the letter case', async () => {
    const refused = await signUp('Ann@Example.com');
    assert.equal(refused.status, 403);
    assert.deepEqual(refused.body, {
      data: {}, status: 403,
      message: 'Signups are invite-only right now \u2014 you\'re on the waitlist and we\'ll email your invite.',
    });
    const entry = await eventually(() => entryOf('ann@example.com'));
    assert.equal(entry.email, 'Ann@Example.com');

    const noEmail = await ctl.call('POST', '/api/collections/users/records',
      { body: { password: 'password-123', passwordConfirm: 'password-123' } });
    assert.equal(noEmail.status, 403);

    const invited = await ctl.asRoot('PATCH', `/api/collections/waitlist/records/${entry.id}`, { invited: true });
    assert.equal(invited.status, 200, JSON.stringify(invited.body));
    const mail = await smtp.next((e) => e.event === 'message' && JSON.stringify(e.envelope.rcptTo).includes('Ann@Example.com'));
    assert.equal(mail.subject, 'Your Tavix invite is ready');
    assert.match(mail.html, /Create your account/);
    // Another change of an invited entry mails nothing more.
    assert.equal((await ctl.asRoot('PATCH', `/api/collections/waitlist/records/${entry.id}`, { invitedAt: '2026-01-01 00:00:00.000Z' })).status, 200);

    // Anyone who knows the address may sign up before her. A later
    // sign-up in any spelling removes nothing: it is refused as for a
    // taken address, and the address gets a reset link that lets its
    // owner in. The first account's own link keeps working.
    const early = await signUp('ann@example.com');
    assert.equal(early.status, 200, JSON.stringify(early.body));
    assert.equal(early.body.role, 'customer');
    const earlyAsked = await ctl.call('POST', '/api/collections/users/request-verification', { body: { email: 'ann@example.com' } });
    assert.equal(earlyAsked.status, 204, JSON.stringify(earlyAsked.body));
    const earlyMail = await smtp.next((e) => e.event === 'message' && JSON.stringify(e.envelope.rcptTo).includes('ann@example.com'));
    const token = earlyMail.html.match(/confirm-verification\/([\w.-]+)/)[1];
    for (const spelling of ['ann@example.com', 'ANN@example.com', 'Ann@Example.com']) {
      const taken = await signUp(spelling);
      assert.equal(taken.status, 400, JSON.stringify(taken.body));
      assert.equal(taken.body.data.email.code, 'validation_not_unique', spelling);
    }
    const resetMail = await smtp.next((e) => e.event === 'message' && JSON.stringify(e.envelope.rcptTo).includes('ann@example.com'));
    assert.match(resetMail.html, /confirm-password-reset\//);
    assert.deepEqual(await query(ctl.db, "SELECT id, email FROM users WHERE email = 'ann@example.com' COLLATE NOCASE ORDER BY rowid"),
      [{ id: early.body.id, email: 'ann@example.com' }]);
    await sleep(300);
    assert.ok(await entryOf('ann@example.com'), 'an unverified account spends no invitation');

    // Her link still works: proving the address spends the invitation.
    const confirmed = await ctl.call('POST', '/api/collections/users/confirm-verification', { body: { token } });
    assert.equal(confirmed.status, 204, JSON.stringify(confirmed.body));
    assert.equal(await entryOf('ann@example.com'), undefined);
    assert.equal((await signUp('Ann@Example.COM')).status, 403, 'a spent invitation admits nobody');
    await sleep(300);
    const invitations = smtp.events.filter((e) => e.event === 'message' && e.subject === 'Your Tavix invite is ready');
    assert.equal(invitations.length, 1);
  });

  test('a pending account someone else made is taken over by the owner\'s password reset', async () => {
    const invited = await ctl.asRoot('POST', '/api/collections/waitlist/records', { email: 'ben@example.com', invited: true });
    assert.equal(invited.status, 200, JSON.stringify(invited.body));
    const made = await ctl.call('POST', '/api/collections/users/records',
      { body: { email: 'ben@example.com', password: 'maker-pass-1', passwordConfirm: 'maker-pass-1' } });
    assert.equal(made.status, 200, JSON.stringify(made.body));

    const asked = await ctl.call('POST', '/api/collections/users/request-password-reset', { body: { email: 'ben@example.com' } });
    assert.equal(asked.status, 204, JSON.stringify(asked.body));
    const mail = await smtp.next((e) => e.event === 'message' && JSON.stringify(e.envelope.rcptTo).includes('ben@example.com'));
    const token = mail.html.match(/confirm-password-reset\/([\w.-]+)/)[1];
    const reset = await ctl.call('POST', '/api/collections/users/confirm-password-reset',
      { body: { token, password: 'owner-pass-1', passwordConfirm: 'owner-pass-1' } });
    assert.equal(reset.status, 204, JSON.stringify(reset.body));

    const signIn = (password) => ctl.call('POST', '/api/collections/users/auth-with-password',
      { body: { identity: 'ben@example.com', password } });
    const signedIn = await signIn('owner-pass-1');
    assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
    assert.deepEqual([signedIn.body.record.id, signedIn.body.record.verified], [made.body.id, true]);
    assert.equal((await signIn('maker-pass-1')).status, 400);
    assert.equal(await entryOf('ben@example.com'), undefined, 'the reset proved the address');
  });

  test('an invitee who signs up with a password and follows the link signs in with that password', async () => {
    const email = 'eve@example.com';
    const invited = await ctl.asRoot('POST', '/api/collections/waitlist/records', { email, invited: true });
    assert.equal(invited.status, 200, JSON.stringify(invited.body));
    const made = await signUp(email);
    assert.equal(made.status, 200, JSON.stringify(made.body));
    // Anyone may have the mail sent; a mail client opens the link with no session.
    assert.equal((await ctl.call('POST', '/api/collections/users/request-verification', { body: { email } })).status, 204);
    const mail = await smtp.next((e) => e.event === 'message' && JSON.stringify(e.envelope.rcptTo).includes(email));
    const token = mail.html.match(/confirm-verification\/([\w.-]+)/)[1];
    assert.equal((await ctl.call('POST', '/api/collections/users/confirm-verification', { body: { token } })).status, 204);
    const signedIn = await ctl.call('POST', '/api/collections/users/auth-with-password',
      { body: { identity: email, password: 'password-123' } });
    assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
    assert.deepEqual([signedIn.body.record.id, signedIn.body.record.verified], [made.body.id, true]);
  });

  test('the owner of an address someone else signed up with is told it is taken and mailed a reset that lets her in', async () => {
    const email = 'cam@example.com';
    const invited = await ctl.asRoot('POST', '/api/collections/waitlist/records', { email, invited: true });
    assert.equal(invited.status, 200, JSON.stringify(invited.body));
    const made = await ctl.call('POST', '/api/collections/users/records',
      { body: { email, password: 'maker-pass-1', passwordConfirm: 'maker-pass-1' } });
    assert.equal(made.status, 200, JSON.stringify(made.body));

    const owner = await ctl.call('POST', '/api/collections/users/records',
      { body: { email, password: 'owner-pass-1', passwordConfirm: 'owner-pass-1' } });
    assert.equal(owner.status, 400, JSON.stringify(owner.body));
    assert.equal(owner.body.data.email.code, 'validation_not_unique');
    const mail = await smtp.next((e) => e.event === 'message' && JSON.stringify(e.envelope.rcptTo).includes(email));
    const token = mail.html.match(/confirm-password-reset\/([\w.-]+)/)[1];
    const reset = await ctl.call('POST', '/api/collections/users/confirm-password-reset',
      { body: { token, password: 'owner-pass-2', passwordConfirm: 'owner-pass-2' } });
    assert.equal(reset.status, 204, JSON.stringify(reset.body));

    const signIn = (password) => ctl.call('POST', '/api/collections/users/auth-with-password',
      { body: { identity: email, password } });
    const signedIn = await signIn('owner-pass-2');
    assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
    assert.deepEqual([signedIn.body.record.id, signedIn.body.record.verified], [made.body.id, true]);
    assert.equal((await signIn('maker-pass-1')).status, 400);
  });

  test('sign-ups of one address released together in any letter case make one account; the others are refused as taken', async () => {
    const email = 'dee@example.com';
    const invited = await ctl.asRoot('POST', '/api/collections/waitlist/records', { email, invited: true });
    assert.equal(invited.status, 200, JSON.stringify(invited.body));
    const spellings = Array.from({ length: 12 }, (_, i) => (i % 2 ? email : email.replace('dee', i % 4 ? 'DEE' : 'Dee')));
    const answers = await Promise.all(spellings.map((spelling) => signUp(spelling)));
    const made = answers.filter((a) => a.status === 200);
    assert.equal(made.length, 1, JSON.stringify(answers.map((a) => a.status)));
    for (const a of answers.filter((x) => x.status !== 200)) {
      assert.equal(a.status, 400, JSON.stringify(a.body));
      assert.equal(a.body.data.email.code, 'validation_not_unique');
    }
    await sleep(300);
    const stored = await query(ctl.db, `SELECT id FROM users WHERE email = '${email}' COLLATE NOCASE`);
    assert.deepEqual(stored.map((r) => r.id), [made[0].body.id]);
  });

  test('the invitee who proves the address ends the password of whoever signed up with it first', async () => {
    const email = 'vic@example.com';
    const invited = await ctl.asRoot('POST', '/api/collections/waitlist/records', { email, invited: true });
    assert.equal(invited.status, 200, JSON.stringify(invited.body));
    const signInWith = (password) => ctl.call('POST', '/api/collections/users/auth-with-password',
      { body: { identity: email, password } });
    const refresh = (token) => ctl.call('POST', '/api/collections/users/auth-refresh', { token });

    // Someone who knows the address signs up with a password of its own
    // (which opens nothing while the address is unproven) and has the
    // verification mail sent to the invitee.
    const made = await ctl.call('POST', '/api/collections/users/records',
      { body: { email, password: 'attacker-pass-1', passwordConfirm: 'attacker-pass-1' } });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    assert.equal((await signInWith('attacker-pass-1')).status, 403);
    const asked = await ctl.call('POST', '/api/collections/users/request-verification', { body: { email } });
    assert.equal(asked.status, 204);

    // The invitee follows the mail, then signs in with Google as her
    // invitation suggests.
    const mail = await smtp.next((e) => e.event === 'message' && JSON.stringify(e.envelope.rcptTo).includes(email));
    assert.match(mail.subject, /verify/i);
    const token = mail.html.match(/confirm-verification\/([\w.-]+)/)[1];
    const confirmed = await ctl.call('POST', '/api/collections/users/confirm-verification', { body: { token } });
    assert.equal(confirmed.status, 204, JSON.stringify(confirmed.body));
    assert.equal(await entryOf(email), undefined, 'the proof spent the invitation');
    assert.equal((await ctl.call('POST', '/api/collections/users/confirm-verification', { body: { token } })).status, 400,
      'the link serves once');

    google.user('vic-code', { sub: 'google-vic', name: 'Vic', email, email_verified: true });
    const methods = await ctl.call('GET', '/api/collections/users/auth-methods');
    const listed = methods.body.oauth2.providers.find((p) => p.name === 'google');
    assert.ok(listed, JSON.stringify(methods.body));
    const owner = await ctl.call('POST', '/api/collections/users/auth-with-oauth2', {
      body: { provider: 'google', code: 'vic-code', codeVerifier: listed.codeVerifier, redirectURL: 'http://127.0.0.1:9/cb' },
    });
    assert.equal(owner.status, 200, JSON.stringify(owner.body));
    assert.deepEqual([owner.body.record.id, owner.body.record.verified], [made.body.id, true]);

    // The password chosen before the proof still opens nothing.
    assert.equal((await signInWith('attacker-pass-1')).status, 400);
    assert.equal((await refresh(owner.body.token)).status, 200);
  });

  test('while sign-up is closed an address longer than 254 bytes gets the field\'s error; one that fits is still captured', async () => {
    const address = (bytes) => `${'s'.repeat(bytes - '@example.com'.length)}@example.com`;
    for (const email of [address(255), address(1_000_000)]) {
      const res = await signUp(email);
      assert.equal(res.status, 400, `${email.length} bytes`);
      assert.equal(res.body.data.email.code, 'validation_is_email', `${email.length} bytes`);
    }
    const fits = await signUp(address(254));
    assert.equal(fits.status, 403, 'a real address is refused as not invited');
    await eventually(() => entryOf(address(254)));
    assert.deepEqual(await query(ctl.db, "SELECT length(email) AS bytes FROM waitlist WHERE email LIKE 'sss%'"), [{ bytes: 254 }]);
  });

  test('a waitlist address longer than 254 bytes is refused with the field\'s error', async () => {
    const address = (bytes) => `${'w'.repeat(bytes - '@example.com'.length)}@example.com`;
    for (const email of [address(255), address(100000)]) {
      const res = await ctl.call('POST', '/api/collections/waitlist/records', { body: { email } });
      assert.equal(res.status, 400, `${email.length} bytes`);
      assert.equal(res.body.data.email.code, 'validation_is_email', `${email.length} bytes`);
    }
    const fits = await ctl.call('POST', '/api/collections/waitlist/records', { body: { email: address(254) } });
    assert.equal(fits.status, 200, JSON.stringify(fits.body));
  });

  test('a public waitlist entry cannot invite itself; a failed invitation mail leaves it not invited', async () => {
    const selfInvite = await ctl.call('POST', '/api/collections/waitlist/records', { body: { email: 'me@example.com', invited: true } });
    assert.equal(selfInvite.status, 400);
    const plain = await ctl.call('POST', '/api/collections/waitlist/records', { body: { email: 'me@example.com' } });
    assert.equal(plain.status, 200, JSON.stringify(plain.body));

    const closed = await freePort();
    assert.equal((await ctl.asRoot('PATCH', '/api/settings', { smtp: { enabled: true, host: '127.0.0.1', port: closed, tls: false } })).status, 200);
    assert.equal((await ctl.asRoot('PATCH', `/api/collections/waitlist/records/${plain.body.id}`, { invited: true })).status, 200);
    await eventually(async () => (await entryOf('me@example.com')).invited === 0);
  });
});
