// The fleet service API end to end, driven by a scripted fleet client of
// our own: a router and two workers (verified tavixd_services records) and
// a relay identity (a relay_services record), against the real binary in
// the control role. App slots with their leases and quota, the records
// gateway as the router and as a worker, a tier change, the relay
// compare-and-swap, the custom-domain count and the box-token marker.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';

import { run, serve, startPeer, tempDir } from './harness.mjs';

const CONTROL = { TAVIX_CONTROL: '1', TAVIX_BOX_ORIGIN_DOMAIN: 'box.test' };
const rootEmail = 'root@example.com';
const rootPassword = 'root-password-123';
const servicePassword = 'service-pass-1';

let nextIP = 1;
const clientIP = () => `198.51.100.${nextIP++ % 250 + 1}`;

// One control-plane server and the fleet's identities on it.
// `env` is added to the control role's; with `dataDir` an existing
// directory is served again and no identities are made.
async function fleet(ends, { env = {}, dataDir } = {}) {
  const fresh = !dataDir;
  if (fresh) {
    const tmp = tempDir();
    ends.push(tmp.cleanup);
    dataDir = path.join(tmp.dir, 'qs_data');
    const upsert = await run([`--dir=${dataDir}`, 'superuser', 'upsert', rootEmail, rootPassword], { env: CONTROL });
    assert.equal(upsert.code, 0, upsert.stderr);
  }
  const srv = await serve({ dataDir, env: { ...CONTROL, ...env } });
  ends.push(() => srv.cleanup());
  srv.done.then((r) => { if (process.env.FLEET_DEBUG) console.error('SERVER EXIT', r.code, r.stderr.slice(-4000)); });
  // Superusers sign in only from the local host; everybody else gets an
  // address of their own, so per-IP limits never meet.
  const call = async (method, p, { body, token, raw, ip } = {}) => {
    const headers = { 'X-Forwarded-For': ip ?? clientIP() };
    if (token) headers.Authorization = token;
    const init = { method, headers };
    if (raw !== undefined || body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = raw ?? JSON.stringify(body);
    }
    const res = await fetch(`${srv.url}${p}`, init);
    const text = await res.text();
    return { status: res.status, body: text === '' ? null : JSON.parse(text) };
  };
  const signIn = async (collection, identity, password, ip) => {
    const r = await call('POST', `/api/collections/${collection}/auth-with-password`, { body: { identity, password }, ip });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    return r.body.token;
  };
  const su = await signIn('_superusers', rootEmail, rootPassword, '127.0.0.1');
  const asRoot = async (method, p, body) => {
    const r = await call(method, p, { body, token: su, ip: '127.0.0.1' });
    assert.ok(r.status < 300, `${method} ${p}: ${r.status} ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const identity = async (collection, email, fields) => {
    await asRoot('POST', `/api/collections/${collection}/records`,
      { email, password: servicePassword, passwordConfirm: servicePassword, verified: true, ...fields });
    return signIn(collection, email, servicePassword);
  };
  const db = path.join(dataDir, 'data.db');
  const none = async () => null;
  const ident = fresh ? identity : none;
  return {
    srv, dataDir, call, asRoot, db, signIn,
    sql: (statement) => execFileSync('sqlite3', [db, statement], { encoding: 'utf8' }),
    router: await ident('tavixd_services', 'router@fleet.test', { scope: 'router' }),
    worker1: await ident('tavixd_services', 'worker1@fleet.test', { scope: 'worker', boxId: 'box-1' }),
    worker2: await ident('tavixd_services', 'worker2@fleet.test', { scope: 'worker', boxId: 'box-2' }),
    relay: await ident('relay_services', 'relay@fleet.test', {}),
    account: async (email, extra = {}) => (await asRoot('POST', '/api/collections/users/records',
      { email, password: 'password-123', passwordConfirm: 'password-123', verified: true, ...extra })).id,
  };
}

const codeOf = (r) => [r.status, r.body?.error?.code, r.body?.error?.message];

describe('the fleet service API', () => {
  let f;
  const ends = [];
  before(async () => { f = await fleet(ends); });
  after(() => ends.reverse().forEach((end) => end()));

  const slots = (op, body, token = f.router) => f.call('POST', `/api/tavix/tavixd/app-slots/${op}`, { body, token });
  const gateway = (method, p, { body, raw, token = f.router } = {}) =>
    f.call(method, `/api/tavix/tavixd/collections/${p}`, { body, raw, token });

  test('ready answers both scopes; the router-only routes refuse a worker', async () => {
    assert.equal((await f.call('GET', '/api/tavix/tavixd/ready', { token: f.router })).status, 204);
    assert.equal((await f.call('GET', '/api/tavix/tavixd/ready', { token: f.worker1 })).status, 204);
    assert.deepEqual(codeOf(await slots('reserve', { slug: 'x', boxId: 'box-1', tier: 'launch', weight: 1 }, f.worker1)),
      [403, 'scope-forbidden', 'only the fleet router can reserve production app slots']);
    assert.deepEqual(codeOf(await f.call('GET', '/api/tavix/tavixd/box-token-format', { token: f.worker1 })),
      [403, 'scope-forbidden', 'box token format is router-only']);
  });

  test('a router reserves, confirms and releases app slots', async () => {
    const owner = await f.account('slots@example.com', { quotaApps: 3 });
    const reserve = { slug: 'shop', boxId: 'box-1', owner, tier: 'Launch', weight: 1, quotaApps: 3 };
    let r = await slots('reserve', reserve);
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.deepEqual(Object.keys(r.body), ['created', 'placement', 'reservationToken']);
    assert.equal(r.body.created, true);
    assert.match(r.body.reservationToken, /^[A-Za-z0-9_-]{32}$/);
    assert.equal(r.body.placement.status, 'reserved');
    assert.equal(r.body.placement.tier, 'launch');
    const token = r.body.reservationToken;

    r = await slots('reserve', reserve);
    assert.deepEqual([r.body.created, r.body.reservationToken], [false, token], 'a live lease is handed out again');
    assert.deepEqual(codeOf(await slots('reserve', { ...reserve, tier: 'grow' })),
      [409, 'app-slot-reservation-failed', 'an in-flight app-slot reservation uses a different tier']);
    assert.deepEqual(codeOf(await slots('commit', { slug: 'shop', token: 'wrong' })),
      [409, 'app-slot-commit-failed', 'reservation token no longer owns this app slot']);
    assert.equal((await slots('commit', { slug: ' shop ', token: ` ${token} ` })).status, 204);
    assert.equal((await slots('commit', { slug: 'shop', token: 'anything' })).status, 204, 'a repeated commit');
    assert.equal(f.sql("SELECT status || '|' || reservationToken FROM placements WHERE slug = 'shop'").trim(), 'active|');

    r = await slots('reserve', { ...reserve, slug: '  blog  ' });
    assert.equal(r.status, 200);
    assert.equal(r.body.placement.slug, 'blog', 'the slug is trimmed, so release finds the slot');
    assert.equal((await slots('release', { slug: 'blog', token: r.body.reservationToken })).status, 204);
    assert.equal(f.sql("SELECT count(*) FROM placements WHERE slug = 'blog'").trim(), '0');
    assert.equal((await slots('release', { slug: 'blog', token: 'gone' })).status, 204, 'releasing nothing is done');
    assert.deepEqual(codeOf(await slots('commit', { slug: 'blog', token: 'gone' })),
      [404, 'app-slot-not-found', 'no such app-slot reservation']);
    assert.deepEqual(codeOf(await slots('reserve', { slug: 'x', boxId: 'box-1', tier: 'launch', weight: 0 })),
      [400, 'invalid-body', 'slug, boxId, owner, tier, weight, and quotaApps are required']);

    assert.equal((await slots('retire', { slug: 'shop' })).status, 204);
    assert.equal((await slots('retire', { slug: 'shop' })).status, 204, 'retiring again is done');
    assert.deepEqual(codeOf(await slots('reserve', reserve)),
      [409, 'app-slot-reservation-failed', 'slug is permanently retired']);
    assert.deepEqual(codeOf(await slots('reserve', { ...reserve, slug: 'SHOP' })),
      [409, 'app-slot-reservation-failed', 'slug is permanently retired'], 'nor in another letter case');
  });

  test('slugs are one app whatever their letter case, and slots stored in two cases keep theirs', async () => {
    const one = await f.account('case-one@example.com', { quotaApps: 3 });
    const two = await f.account('case-two@example.com', { quotaApps: 3 });
    const base = { boxId: 'box-1', tier: 'launch', weight: 1, quotaApps: 3 };
    const r = await slots('reserve', { ...base, owner: one, slug: 'CaseApp' });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.deepEqual(codeOf(await slots('reserve', { ...base, owner: two, slug: 'caseapp' })),
      [409, 'app-slot-reservation-failed', 'slug is already allocated to another account']);
    assert.equal((await slots('commit', { slug: 'CASEAPP', token: r.body.reservationToken })).status, 204);
    assert.equal(f.sql("SELECT count(*) || '|' || status FROM placements WHERE lower(slug) = 'caseapp'").trim(), '1|active');

    // An earlier build let two tenants take two spellings: each keeps its own.
    for (const [slug, owner] of [['Twice', one], ['twice', two]]) {
      await f.asRoot('POST', '/api/collections/placements/records',
        { slug, boxId: 'box-1', owner, status: 'active', tier: 'launch', weight: 1, reservationToken: '' });
    }
    assert.equal((await slots('retire', { slug: 'twice' })).status, 204);
    assert.equal(f.sql("SELECT group_concat(slug || ':' || status, ',') FROM (SELECT * FROM placements WHERE lower(slug) = 'twice' ORDER BY slug)").trim(),
      'Twice:active,twice:retired');
  });

  test('a quota refusal carries its detail and writes nothing', async () => {
    const owner = await f.account('quota@example.com', { quotaApps: 1 });
    const base = { boxId: 'box-1', owner, tier: 'launch', weight: 1, quotaApps: 1 };
    assert.equal((await slots('reserve', { ...base, slug: 'quota-a' })).status, 200);
    const r = await slots('reserve', { ...base, slug: 'quota-b' });
    assert.equal(r.status, 403);
    assert.deepEqual(r.body, { error: {
      code: 'quota-apps-exceeded', detail: { current: 1, limit: 1, tier: 'launch' },
      message: 'launch app limit reached (1 of 1)',
    } });
    assert.equal(f.sql("SELECT count(*) FROM placements WHERE slug = 'quota-b'").trim(), '0');
    assert.deepEqual(codeOf(await slots('reserve', { ...base, slug: 'quota-c', tier: 'grow' })),
      [409, 'app-slot-reservation-failed', 'tier "grow" is not available to this account']);
  });

  test('a refusal for want of capacity that Stripe could not verify for 72 h names that cause', async () => {
    const since = new Date(Date.now() - 4 * 86400_000).toISOString().replace(/\.\d+Z$/, 'Z');
    const owner = await f.account('unverified@example.com', {
      planBillingState: 'active', planTier: 'launch', quotaApps: 2, appTierCapacity: { launch: 2 }, planLastStripeSyncAt: since,
    });
    const r = await slots('reserve', { slug: 'unverified-app', boxId: 'box-1', owner, tier: 'launch', weight: 1, quotaApps: 2 });
    assert.deepEqual(r.body, { error: {
      code: 'quota-apps-exceeded', detail: { billingUnverifiedSince: since, current: 0, limit: 0, tier: 'launch' },
      message: `launch app limit reached (0 of 0): billing state could not be verified with Stripe since ${since}`,
    } });

    // Reserved while Stripe was verified, committed once it no longer is.
    const synced = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    f.sql(`UPDATE users SET planLastStripeSyncAt = '${synced}' WHERE id = '${owner}'`);
    const reserved = await slots('reserve', { slug: 'unverified-app', boxId: 'box-1', owner, tier: 'launch', weight: 1, quotaApps: 2 });
    assert.equal(reserved.status, 200, JSON.stringify(reserved.body));
    f.sql(`UPDATE users SET planLastStripeSyncAt = '${since}' WHERE id = '${owner}'`);
    assert.deepEqual(codeOf(await slots('commit', { slug: 'unverified-app', token: reserved.body.reservationToken })),
      [409, 'app-slot-commit-failed',
        `app-slot owner no longer has active billing coverage for this tier: billing state could not be verified with Stripe since ${since}`]);
  });

  test('an expired lease cannot commit, is swept by the worker and frees its quota', async () => {
    const owner = await f.account('lease@example.com', { quotaApps: 1 });
    const base = { boxId: 'box-2', owner, tier: 'launch', weight: 1, quotaApps: 1 };
    const first = await slots('reserve', { ...base, slug: 'lease-a' });
    assert.equal(first.status, 200);
    assert.equal((await slots('reserve', { ...base, slug: 'lease-b' })).status, 403, 'the live lease holds the quota');
    f.sql("UPDATE placements SET reservationExpiresAt = '2020-01-01T00:00:00Z' WHERE slug = 'lease-a'");

    assert.deepEqual(codeOf(await slots('commit', { slug: 'lease-a', token: first.body.reservationToken })),
      [409, 'app-slot-commit-failed', 'app-slot reservation expired before commit']);
    assert.deepEqual(codeOf(await slots('abortable', { boxId: 'box-1' }, f.worker2)),
      [403, 'box-scope-forbidden', 'worker identity cannot sweep another box']);
    let r = await slots('abortable', {}, f.worker2);
    assert.equal(r.status, 200);
    assert.deepEqual(r.body.items.map((p) => [p.slug, p.status]), [['lease-a', 'aborting']]);
    assert.deepEqual(codeOf(await slots('reserve', { ...base, slug: 'lease-a' })),
      [409, 'app-slot-reservation-failed', 'slug has invalid placement status']);
    assert.deepEqual(codeOf(await slots('finalize-abort', { slug: 'lease-a', token: first.body.reservationToken, boxId: 'box-1' }, f.worker2)),
      [400, 'invalid-body', "worker identity cannot abort another box's app slot"]);
    assert.equal((await slots('finalize-abort', { slug: 'lease-a', token: first.body.reservationToken }, f.worker2)).status, 204);

    r = await slots('reserve', { ...base, slug: 'lease-b' });
    assert.equal(r.status, 200, 'the slot returned to the quota');
    assert.notEqual(r.body.reservationToken, first.body.reservationToken);
    // A worker begins clean-up of its own box's reservation.
    r = await slots('begin-abort', { slug: 'lease-b', token: r.body.reservationToken, owner }, f.worker2);
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(r.body.placement.status, 'aborting');
  });

  describe('a worker and the records gateway', () => {
    let owner;
    let stranger;
    before(async () => {
      owner = await f.account('placed@example.com', { quotaApps: 5 });
      stranger = await f.account('stranger@example.com');
      for (const [slug, boxId] of [['own-app', 'box-1'], ['other-app', 'box-2']]) {
        await f.asRoot('POST', '/api/collections/placements/records',
          { slug, boxId, owner, status: 'active', tier: 'launch', weight: 1, reservationToken: '' });
      }
    });

    test('a worker reads its own box placements and owner, and is refused another box', async () => {
      let r = await gateway('GET', 'placements/records?filter=' + encodeURIComponent('slug = "own-app"'), { token: f.worker1 });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      assert.deepEqual(Object.keys(r.body), ['items', 'page', 'perPage', 'totalItems', 'totalPages']);
      assert.equal(r.body.totalItems, 1);
      assert.deepEqual(Object.keys(r.body.items[0]),
        ['billingSelected', 'boxId', 'created', 'id', 'owner', 'slug', 'status', 'tier', 'weight']);
      assert.deepEqual(codeOf(await gateway('GET', 'placements/records?filter=' + encodeURIComponent('slug = "other-app"'), { token: f.worker1 })),
        [403, 'box-scope-forbidden', 'worker identity is not bound to this app']);
      assert.deepEqual(codeOf(await gateway('GET', 'placements/records', { token: f.worker1 })),
        [403, 'box-scope-forbidden', 'worker reads require an app slug']);
      assert.deepEqual(codeOf(await gateway('GET', 'users/records', { token: f.worker1 })),
        [403, 'box-scope-forbidden', 'workers cannot enumerate users']);
      assert.deepEqual(codeOf(await gateway('GET', 'boxes/records', { token: f.worker1 })),
        [403, 'scope-forbidden', 'this tavixd service role cannot perform that operation']);
      r = await gateway('GET', `users/records/${owner}`, { token: f.worker1 });
      assert.equal(r.status, 200);
      assert.equal(Object.keys(r.body).length, 12);
      assert.equal(r.body.email, undefined, 'a worker never sees the e-mail');
      assert.deepEqual(codeOf(await gateway('GET', `users/records/${stranger}`, { token: f.worker1 })),
        [403, 'box-scope-forbidden', 'worker identity is not bound to this owner']);
    });

    test('the router lists with the policy query rules', async () => {
      let r = await gateway('GET', 'boxes/records');
      assert.deepEqual([r.status, r.body.perPage, r.body.totalPages, r.body.items], [200, 500, 0, []]);
      assert.deepEqual(codeOf(await gateway('GET', 'boxes/records?perPage=501')),
        [400, 'invalid-query', 'perPage must be between 1 and 500']);
      assert.deepEqual(codeOf(await gateway('GET', 'boxes/records?page=2')),
        [400, 'invalid-query', 'query parameter "page" is not allowed']);
      assert.deepEqual(codeOf(await gateway('GET', 'users/records?sort=created')),
        [400, 'invalid-query', 'sort "created" is not allowed']);
      assert.deepEqual(codeOf(await gateway('GET', 'audit/records?filter=' + encodeURIComponent('at = "2024-01-01"'))),
        [400, 'invalid-query', 'filter term is not allowed']);
      r = await gateway('GET', 'audit/records?sort=-at&filter=' + encodeURIComponent('at >= "2024-01-01"'));
      assert.equal(r.status, 200);
      r = await gateway('GET', 'placements/records?perPage=1&filter=' + encodeURIComponent('slug = "own-app"'));
      assert.equal(r.body.items[0].reservationToken, '', 'the router sees the lease fields');
      assert.deepEqual(codeOf(await gateway('GET', 'tavixd_services/records')),
        [403, 'collection-forbidden', 'collection is not available to tavixd']);
    });

    test('gateway writes: boxes, placements, users and audit', async () => {
      const box = { name: 'box-7', apiURL: 'https://api.box7.example', publicIP: '203.0.113.7',
        originHost: 'origin-box-7.box.test', token: 'v3:' + 'k'.repeat(40), capacityUnits: 10, status: 'active' };
      assert.deepEqual(codeOf(await gateway('POST', 'boxes/records', { body: { ...box, publicIP: '10.0.0.1' } })),
        [400, 'invalid-body', 'publicIP: must be a public global-unicast address']);
      let r = await gateway('POST', 'boxes/records', { body: box });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      assert.deepEqual(codeOf(await gateway('PATCH', `boxes/records/${r.body.id}`, { raw: '{"capacityUnits": 10.0}' })),
        [400, 'invalid-body', 'box capacityUnits must be an integer']);
      assert.equal((await gateway('PATCH', `boxes/records/${r.body.id}`, { body: { capacityUnits: 12 } })).body.capacityUnits, 12);
      assert.deepEqual(codeOf(await gateway('PATCH', `boxes/records/${r.body.id}`, { raw: '{}' })),
        [400, 'invalid-body', 'request body must not be empty']);
      assert.deepEqual(codeOf(await gateway('PATCH', `boxes/records/${r.body.id}`, { raw: '{"status":"down"} {"status":"down"}' })),
        [400, 'invalid-body', 'request body must contain one JSON object']);
      assert.deepEqual(codeOf(await gateway('PATCH', `boxes/records/${r.body.id}`, { body: { name: 'box-8' } })),
        [400, 'invalid-body', 'field "name" is not allowed']);

      const placement = JSON.parse(JSON.stringify((await gateway('GET', 'placements/records?filter=' + encodeURIComponent('slug = "own-app"'))).body.items[0]));
      assert.deepEqual(codeOf(await gateway('PATCH', `placements/records/${placement.id}`, { body: { boxId: 'box-9' } })),
        [409, 'invalid-placement-transition', 'an active placement cannot change boxes before entering migration']);
      assert.equal((await gateway('PATCH', `placements/records/${placement.id}`, { body: { status: 'migrating' } })).status, 200);
      assert.deepEqual(codeOf(await gateway('PATCH', `placements/records/${placement.id}`, { body: { status: 'active' } })),
        [409, 'invalid-placement-transition', 'a migrating placement may only commit an active box target']);
      r = await gateway('PATCH', `placements/records/${placement.id}`, { body: { status: 'active', boxId: 'box-1' } });
      assert.deepEqual([r.status, r.body.status], [200, 'active']);
      // The commit repeated (its answer lost, or a second router finishing
      // the same move) answers as the success it was; another box does not.
      r = await gateway('PATCH', `placements/records/${placement.id}`, { body: { status: 'active', boxId: 'box-1' } });
      assert.deepEqual([r.status, r.body.status, r.body.boxId], [200, 'active', 'box-1']);
      assert.deepEqual(codeOf(await gateway('PATCH', `placements/records/${placement.id}`, { body: { status: 'active', boxId: 'box-2' } })),
        [409, 'invalid-placement-transition', 'an active placement cannot change boxes before entering migration']);
      assert.deepEqual(codeOf(await gateway('POST', 'placements/records', { body: { slug: 'x' } })),
        [403, 'operation-forbidden', 'create is not allowed']);

      assert.deepEqual(codeOf(await gateway('POST', 'users/records', { body: { email: 'new@example.com', role: 'admin', password: 'password-123', passwordConfirm: 'password-123', verified: true } })),
        [400, 'invalid-body', 'customer role, email, matching passwords, and verified=true are required']);
      r = await gateway('POST', 'users/records', { body: { email: 'new@example.com', role: 'customer', password: 'password-123', passwordConfirm: 'password-123', verified: true } });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      r = await gateway('PATCH', `users/records/${r.body.id}`, { body: { suspended: true, suspendedReason: 'abuse' } });
      assert.deepEqual([r.status, r.body.suspended], [200, true]);
      const audit = f.sql(`SELECT action FROM audit WHERE target = '${r.body.id}' ORDER BY action`).trim().split('\n');
      assert.ok(audit.includes('account.suspend'), `the account audit ran through the request hook: ${audit}`);
      assert.deepEqual(codeOf(await gateway('DELETE', `users/records/${r.body.id}`)),
        [403, 'operation-forbidden', 'delete is not allowed']);
      const admin = await f.account('operator@example.com', { role: 'admin' });
      assert.deepEqual(codeOf(await gateway('PATCH', `users/records/${admin}`, { body: { name: 'x' } })),
        [403, 'operator-protected', 'control admins cannot be changed by tavixd']);
      assert.deepEqual(codeOf(await gateway('POST', 'audit/records', { body: { source: 'router', action: 'x' } })),
        [400, 'invalid-body', 'audit source must be tavixd']);
      assert.equal((await gateway('POST', 'audit/records', { body: { source: 'tavixd', action: 'box.drain' } })).status, 200);
    });

    test('a tier change is leased, re-reserved with the same token and committed', async () => {
      const tiered = await f.account('tiered@example.com', { appTierCapacity: { launch: 2, grow: 1 } });
      const base = { slug: 'tiered-app', boxId: 'box-1', owner: tiered, weight: 1, quotaApps: 0 };
      let r = await slots('reserve', { ...base, tier: 'launch' });
      assert.equal((await slots('commit', { slug: 'tiered-app', token: r.body.reservationToken })).status, 204);
      r = await slots('reserve', { ...base, tier: 'grow', weight: 2 });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      assert.deepEqual([r.body.created, r.body.placement.tier, r.body.placement.pendingTier], [true, 'launch', 'grow']);
      const token = r.body.reservationToken;
      r = await slots('reserve', { ...base, tier: 'grow', weight: 2 });
      assert.deepEqual([r.body.created, r.body.reservationToken], [false, token]);
      assert.deepEqual(codeOf(await slots('reserve', { ...base, tier: 'grow', weight: 3 })),
        [409, 'app-slot-reservation-failed', 'an in-flight app tier change uses a different destination']);
      assert.deepEqual(codeOf(await slots('commit-tier-change', { slug: 'tiered-app', tier: 'grow', token: 'stale' })),
        [409, 'tier-change-commit-failed', 'tier-change token no longer owns this app slot']);
      assert.equal((await slots('commit-tier-change', { slug: 'tiered-app', tier: 'GROW', token })).status, 204);
      r = await gateway('GET', 'placements/records?filter=' + encodeURIComponent('slug = "tiered-app"'));
      const slot = r.body.items[0];
      assert.deepEqual([slot.tier, slot.weight, slot.pendingTier, slot.tierChangeToken], ['grow', 2, '', '']);
      // Repeated after it succeeded: the success it was, and nothing moves.
      assert.equal((await slots('commit-tier-change', { slug: 'tiered-app', tier: 'grow', token })).status, 204);
      assert.deepEqual(codeOf(await slots('commit-tier-change', { slug: 'tiered-app', tier: 'launch', token })),
        [409, 'tier-change-commit-failed', 'tier-change token no longer owns this app slot']);
      r = await gateway('GET', 'placements/records?filter=' + encodeURIComponent('slug = "tiered-app"'));
      assert.deepEqual([r.body.items[0].tier, r.body.items[0].weight], ['grow', 2]);
      assert.equal((await slots('abort-tier-change', { slug: 'tiered-app', token: 'none' })).status, 204, 'nothing in flight');
    });

    test('the custom-domain count and its worker check', async () => {
      for (const [domain, status] of [['a.example', 'active'], ['b.example', 'pending'], ['c.example', 'failed']]) {
        await f.asRoot('POST', '/api/collections/custom_domains/records', { domain, slug: 'own-app', owner, status });
      }
      const quota = (q, token = f.router) => f.call('GET', `/api/tavix/tavixd/custom-domains/quota?${q}`, { token });
      assert.deepEqual([(await quota(`owner=${owner}`)).body], [{ count: 2 }]);
      assert.deepEqual((await quota(`owner=${stranger}`)).body, { count: 0 });
      assert.deepEqual(codeOf(await quota('slug=x')), [400, 'invalid-query', 'owner and slug are required']);
      assert.deepEqual(codeOf(await quota(`owner=${owner}`, f.worker1)), [400, 'invalid-query', 'owner and slug are required']);
      assert.equal((await quota(`owner=${owner}&slug=own-app`, f.worker1)).body.count, 2);
      assert.deepEqual(codeOf(await quota(`owner=${owner}&slug=own-app`, f.worker2)),
        [403, 'box-scope-forbidden', 'worker identity is not bound to this app']);
    });

    test('a worker writes the custom domains of its own apps only', async () => {
      const domains = (method, p, body, token = f.worker1) => gateway(method, `custom_domains/records${p}`, { body, token });
      assert.deepEqual(codeOf(await domains('POST', '', { domain: 'w.example', slug: 'own-app' })),
        [400, 'invalid-body', 'worker domain writes require slug and owner']);
      assert.deepEqual(codeOf(await domains('POST', '', { domain: 'w.example', slug: 'other-app', owner })),
        [403, 'box-scope-forbidden', 'worker identity is not bound to this app']);
      const created = await domains('POST', '', { domain: 'w.example', slug: 'own-app', owner, status: 'pending' });
      assert.equal(created.status, 200, JSON.stringify(created.body));
      let r = await domains('PATCH', `/${created.body.id}`, { status: 'active', lastError: '' });
      assert.deepEqual([r.status, r.body.status], [200, 'active']);
      assert.deepEqual(codeOf(await domains('PATCH', `/${created.body.id}`, { status: 'failed' }, f.worker2)),
        [403, 'box-scope-forbidden', 'worker identity is not bound to this app']);
      r = await domains('GET', `/${created.body.id}`);
      assert.equal(r.body.domain, 'w.example');
      assert.equal((await domains('DELETE', `/${created.body.id}`)).status, 204);
      assert.deepEqual(codeOf(await domains('DELETE', `/${created.body.id}`)), [404, 'record-not-found', 'record not found']);
    });

    test('the box-token marker promotes only when every token is v3', async () => {
      const format = async () => (await f.call('GET', '/api/tavix/tavixd/box-token-format', { token: f.router })).body;
      const promote = () => f.call('POST', '/api/tavix/tavixd/box-token-format/promote', { token: f.router });
      f.sql(`INSERT INTO boxes (id, name, apiURL, token, status) VALUES ('legacybox000001', 'box-99', 'https://x.example', 'old-token', 'down')`);
      f.sql(`UPDATE tavixd_security_state SET value = 'legacy' WHERE name = 'box-token-format'`);
      assert.deepEqual(codeOf(await promote()),
        [409, 'legacy-box-token', 'every nonempty box token must be v3 before promotion']);
      assert.deepEqual(await format(), { format: 'legacy' });
      f.sql(`UPDATE boxes SET token = 'v3:new' WHERE id = 'legacybox000001'`);
      assert.equal((await promote()).status, 204);
      assert.deepEqual(await format(), { format: 'v3' });
    });
  });

  test('a Dedicated server is reserved and released, with its worker identity', async () => {
    const account = await f.account('dedicated@example.com');
    const unit = (n, fields) => f.asRoot('POST', '/api/collections/dedicated_allocations/records', {
      accountId: account, subscriptionId: 'sub_1', subscriptionItemId: 'si_1', unitIndex: n, desiredState: 'active', ...fields,
    });
    const dedicated = (op, body, token = f.router) => f.call('POST', `/api/tavix/tavixd/dedicated/${op}`, { body, token });
    assert.deepEqual(codeOf(await dedicated('reserve', { accountId: account, slug: 'ded-app' }, f.worker1)),
      [403, 'scope-forbidden', 'only the fleet router can reconcile Dedicated capacity']);
    await unit(1, { state: 'provisioning' });
    assert.deepEqual(codeOf(await dedicated('reserve', { accountId: account, slug: 'ded-app' })),
      [409, 'dedicated-unavailable', 'No available Dedicated server is ready for this account.']);
    await f.asRoot('POST', '/api/collections/boxes/records', { id: 'dedicatedbox001', name: 'box-42', apiURL: 'https://b42.example', status: 'down' });
    const ready = await unit(2, { state: 'ready', boxId: 'dedicatedbox001' });
    let r = await dedicated('reserve', { accountId: ` ${account} `, slug: ' Ded-App ' });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.deepEqual([r.body.id, r.body.state, r.body.assignedSlug, r.body.boxId], [ready.id, 'assigning', 'ded-app', 'dedicatedbox001']);
    assert.equal(Object.keys(r.body).length, 14);
    assert.deepEqual(codeOf(await dedicated('reserve', { accountId: account, slug: 'bad-' })),
      [400, 'invalid-body', 'accountId and a valid slug are required']);

    await f.asRoot('POST', '/api/collections/placements/records', { slug: 'ded-app', boxId: 'dedicatedbox001', owner: account, status: 'active', tier: 'dedicated', weight: 1 });
    assert.deepEqual(codeOf(await dedicated('release', { accountId: account, slug: 'ded-app' })),
      [409, 'dedicated-release-failed', 'Dedicated capacity cannot be released while its app placement exists.']);
    f.sql("UPDATE placements SET status = 'retired' WHERE slug = 'ded-app'");
    assert.equal((await dedicated('release', { accountId: account, slug: 'ded-app' })).status, 204);
    assert.equal(f.sql(`SELECT state || '|' || assignedSlug FROM dedicated_allocations WHERE id = '${ready.id}'`).trim(), 'ready|');
    assert.equal((await dedicated('release', { accountId: account, slug: 'ded-app' })).status, 204, 'nothing held: done');

    const email = 'tavixd-worker-dedicatedbox001@services.tavix.dev';
    const password = 'p'.repeat(40);
    assert.deepEqual(codeOf(await dedicated('worker-identity', { boxId: 'dedicatedbox001', email, password: 'short' })),
      [400, 'invalid-worker-identity', 'Dedicated worker identity is invalid']);
    assert.deepEqual(codeOf(await dedicated('worker-identity', { boxId: 'nobox0000000001', email: 'tavixd-worker-nobox0000000001@services.tavix.dev', password })),
      [404, 'box-not-found', 'Dedicated box does not exist']);
    assert.equal((await dedicated('worker-identity', { boxId: 'dedicatedbox001', email: email.toUpperCase(), password })).status, 204);
    const signed = await f.call('POST', '/api/collections/tavixd_services/auth-with-password', { body: { identity: email, password } });
    assert.equal(signed.status, 200, 'the worker of the Dedicated box signs in');
    assert.equal((await f.call('GET', '/api/tavix/tavixd/ready', { token: signed.body.token })).status, 204);
    assert.equal((await dedicated('remove-worker-identity', { boxId: 'dedicatedbox001' })).status, 204);
    assert.equal(f.sql(`SELECT count(*) FROM tavixd_services WHERE email = '${email}'`).trim(), '0');
    assert.equal((await dedicated('remove-worker-identity', { boxId: 'dedicatedbox001' })).status, 204, 'none left: done');
  });

  test('billing-safe deletion holds, checks and deletes only a clean account', async () => {
    const del = (id, token = f.router) => f.call('POST', `/api/tavix/tavixd/users/${id}/delete`, { token });
    const holdOf = (id) => f.sql(`SELECT billingDeletionAttempt FROM users WHERE id = '${id}'`).trim();
    assert.deepEqual(codeOf(await del('nosuchaccount01')), [404, 'builder-not-found', 'no such builder']);
    const admin = await f.account('admin-delete@example.com', { role: 'admin' });
    assert.deepEqual(codeOf(await del(admin)), [403, 'operator-protected', 'control admins cannot be deleted by tavixd']);

    const clean = await f.account('clean-delete@example.com');
    assert.deepEqual(codeOf(await del(clean, f.worker1)), [403, 'scope-forbidden', 'only the fleet router can delete accounts']);
    assert.equal((await del(clean)).status, 204);
    assert.equal(f.sql(`SELECT count(*) FROM users WHERE id = '${clean}'`).trim(), '0');

    const placed = await f.account('placed-delete@example.com');
    await f.asRoot('POST', '/api/collections/placements/records', { slug: 'del-live', boxId: 'box-1', owner: placed, status: 'active', tier: 'launch', weight: 1 });
    await f.asRoot('POST', '/api/collections/placements/records', { slug: 'del-old', boxId: 'box-1', owner: placed, status: 'retired', tier: 'launch', weight: 1 });
    assert.deepEqual(codeOf(await del(placed)),
      [409, 'builder-has-apps', 'delete or reassign all app placements before deleting this builder']);
    assert.ok(['', 'null'].includes(holdOf(placed)), 'the refusal gave the hold back');
    f.sql("UPDATE placements SET status = 'retired' WHERE slug = 'del-live'");
    assert.equal((await del(placed)).status, 204, 'with only retired slots the account goes');

    const subscribed = await f.account('sub-delete@example.com');
    await f.asRoot('POST', '/api/collections/stripe_subscriptions/records', { subscriptionId: 'sub_del', customerId: 'cus_del',
      accountId: subscribed, status: 'active', snapshot: { id: 'sub_del' }, lastEventCreated: 1, lastEventId: 'evt_1' });
    assert.deepEqual(codeOf(await del(subscribed)),
      [409, 'builder-has-subscription', 'cancel all Stripe subscriptions before deleting this builder']);

    const checkout = await f.account('checkout-delete@example.com', { stripeCheckoutAttempt: { token: 't', pendingUntil: '2020-01-01T00:00:00Z' } });
    assert.deepEqual(codeOf(await del(checkout)),
      [409, 'builder-checkout-active', 'finish or expire the active Stripe Checkout before deleting this builder']);

    const known = await f.account('stripe-delete@example.com', { stripeCustomerId: 'cus_known' });
    assert.deepEqual(codeOf(await del(known)),
      [503, 'billing-deletion-unavailable', 'Stripe billing must be configured before deleting this account']);
    assert.ok(['', 'null'].includes(holdOf(known)));
    f.sql(`UPDATE users SET billingDeletionAttempt = '{"token":"other","pendingUntil":"2099-01-01T00:00:00Z"}' WHERE id = '${known}'`);
    assert.deepEqual(codeOf(await del(known)), [409, 'builder-deletion-active', 'this builder is already being deleted']);
  });

  test('a waitlist invite through the gateway sends the invite mail', async (t) => {
    const smtp = startPeer('smtp_peer.mjs');
    t.after(() => smtp.stop());
    const { port } = await smtp.next((e) => e.event === 'listening');
    await f.asRoot('PATCH', '/api/settings', {
      meta: { senderName: 'Tavix', senderAddress: 'noreply@example.test' },
      smtp: { enabled: true, host: '127.0.0.1', port, tls: false },
    });
    const entry = await f.asRoot('POST', '/api/collections/waitlist/records', { email: 'waiting@example.com' });
    const r = await gateway('PATCH', `waitlist/records/${entry.id}`, { body: { invited: true } });
    assert.deepEqual([r.status, r.body.invited], [200, true]);
    const mail = await smtp.next((e) => e.event === 'message' && JSON.stringify(e.envelope.rcptTo).includes('waiting@example.com'));
    assert.equal(mail.subject, 'Your Tavix invite is ready');
  });

  test('relay compare-and-swap refuses a stale write', async () => {
    const account = await f.account('relay-owner@example.com', { quotaRelay: 2, role: 'customer' });
    const device = await f.asRoot('POST', '/api/collections/relay_devices/records',
      { account, deviceId: 'dev-1', kind: 'computer', status: 'trusted', integrity: 'tag-1' });
    const cas = (body, collection = 'relay_devices', token = f.relay) =>
      f.call('PATCH', `/api/tavix/relay/cas/${collection}/${device.id}`, { body, token });
    assert.equal((await f.call('GET', '/api/tavix/relay/ready', { token: f.relay })).status, 204);
    assert.equal((await cas({ expectedIntegrity: 'tag-1', fields: { status: 'revoked', integrity: 'tag-2' } })).status, 204);
    assert.deepEqual(codeOf(await cas({ expectedIntegrity: 'tag-1', fields: { status: 'trusted', integrity: 'tag-3' } })),
      [409, 'relay-state-changed', 'relay state changed']);
    assert.equal(f.sql(`SELECT status || '|' || integrity FROM relay_devices WHERE id = '${device.id}'`).trim(), 'revoked|tag-2');
    assert.deepEqual(codeOf(await cas({ expectedIntegrity: 'tag-2', fields: { integrity: 'tag-2' } })),
      [400, 'bad-cas-request', 'a new relay integrity tag is required']);
    assert.deepEqual(codeOf(await cas({ expectedIntegrity: 'tag-2', fields: { updated: 'x', integrity: 'tag-4' } })),
      [400, 'bad-cas-field', 'relay field is not mutable']);
    assert.deepEqual(codeOf(await cas({ expectedIntegrity: 'tag-2', fields: { integrity: 'tag-4' } }, 'users')),
      [404, 'relay-record-not-found', 'relay record not found']);
    let r = await f.call('POST', '/api/tavix/relay/accounts/status', { body: { ids: [account, account, 'unknown000000000'] }, token: f.relay });
    assert.deepEqual(r.body, { accounts: [{ id: account, quotaRelay: 2, role: 'customer', suspended: false }] });
    r = await f.call('PUT', `/api/tavix/relay/devices/${device.id}/presence-alerts`, { body: { enabled: true }, token: f.relay });
    assert.deepEqual(codeOf(r), [404, 'relay-device-not-found', 'trusted computer not found'], 'the device is revoked now');
    assert.equal((await f.call('POST', `/api/tavix/relay/devices/${device.id}/touch`, { token: f.relay })).status, 204);
    assert.equal((await f.call('GET', '/api/tavix/relay/ready', { token: f.router })).status, 403, 'a fleet token is not a relay identity');
  });
});

describe('the fleet service API with Stripe billing configured', () => {
  const stripeEnv = (base) => ({
    STRIPE_SECRET_KEY: 'sk_test_fleet_e2e_secret', STRIPE_WEBHOOK_SECRET: 'whsec_fleet_e2e_secret', STRIPE_API_BASE: base,
    STRIPE_PRICE_LAUNCH: 'price_launch_month', STRIPE_APPS_LAUNCH: '2',
    STRIPE_PRICE_DEDICATED: 'price_dedicated_month', STRIPE_APPS_DEDICATED: '1',
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  test('every route answers 503 until the reconciler has finished a run', async (t) => {
    const ends = [];
    t.after(() => ends.reverse().forEach((end) => end()));
    // A Stripe that accepts connections and never answers keeps the first
    // reconciliation of the restarted server running.
    const sockets = new Set();
    const silent = net.createServer((socket) => sockets.add(socket));
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    ends.push(() => { sockets.forEach((s) => s.destroy()); silent.close(); });
    const env = stripeEnv(`http://127.0.0.1:${silent.address().port}`);
    const first = await fleet(ends, { env });
    await first.account('known@example.com', { stripeCustomerId: 'cus_fleet_pending' });
    await first.srv.stop();

    const second = await fleet(ends, { env, dataDir: first.dataDir });
    const router = await second.signIn('tavixd_services', 'router@fleet.test', servicePassword);
    for (const p of ['ready', 'box-token-format', 'collections/boxes/records']) {
      assert.deepEqual(codeOf(await second.call('GET', `/api/tavix/tavixd/${p}`, { token: router })),
        [503, 'billing-reconciliation-pending', 'authoritative Stripe reconciliation has not completed'], p);
    }
    assert.deepEqual(codeOf(await second.call('POST', '/api/tavix/tavixd/app-slots/reserve',
      { token: router, body: { slug: 'gated', boxId: 'box-1', tier: 'launch', weight: 1 } })).slice(0, 2),
      [503, 'billing-reconciliation-pending']);
    assert.equal(second.sql("SELECT count(*) FROM placements WHERE slug = 'gated'"), '0\n');
  });

  test('billing-safe deletion re-reads the account at the loopback Stripe', async (t) => {
    const ends = [];
    t.after(() => ends.reverse().forEach((end) => end()));
    const peer = startPeer('stripe_peer.mjs');
    ends.push(() => peer.stop());
    const { port } = await peer.next((e) => e.event === 'listening');
    const base = `http://127.0.0.1:${port}`;
    const stripe = async (method, p, body) =>
      (await fetch(`${base}/__test${p}`, { method, body: body === undefined ? undefined : JSON.stringify(body) })).json();
    const g = await fleet(ends, { env: stripeEnv(base) });
    for (let i = 0; i < 200 && (await g.call('GET', '/api/tavix/tavixd/ready', { token: g.router })).status !== 204; i++) await sleep(25);
    assert.equal((await g.call('GET', '/api/tavix/tavixd/ready', { token: g.router })).status, 204, 'the first run opened the gate');

    const end = Math.floor(Date.now() / 1000) + 30 * 86400;
    const subscription = (id, customer, status, price = 'price_launch_month', metadata = {}) => ({
      id, object: 'subscription', customer, status, cancel_at_period_end: false, current_period_end: end, metadata,
      items: { object: 'list', has_more: false, data: [{ id: `si_${id}`, quantity: 1, current_period_end: end,
        price: { id: price, unit_amount: 1900, currency: 'usd', recurring: { interval: 'month', interval_count: 1 } } }] },
      latest_invoice: { id: `in_${id}`, status: 'paid', paid: true },
    });
    const del = (id) => g.call('POST', `/api/tavix/tavixd/users/${id}/delete`, { token: g.router });

    const live = await g.account('live-sub@example.com', { stripeCustomerId: 'cus_fleet_live' });
    await stripe('PUT', '/subscriptions', subscription('sub_fleet_live', 'cus_fleet_live', 'active'));
    assert.deepEqual(codeOf(await del(live)),
      [409, 'builder-has-subscription', 'cancel all Stripe subscriptions before deleting this builder']);
    assert.equal(g.sql(`SELECT status FROM stripe_subscriptions WHERE subscriptionId = 'sub_fleet_live'`), 'active\n',
      'the re-read wrote the ledger');

    await stripe('PUT', '/subscriptions', subscription('sub_fleet_live', 'cus_fleet_live', 'canceled'));
    assert.equal((await del(live)).status, 204, 'canceled at Stripe: the account goes');

    // A Dedicated unit whose initial app slug another server already holds
    // is created without it; the re-read does not fail over it.
    const ded = await g.account('ded-sub@example.com', { stripeCustomerId: 'cus_fleet_ded' });
    await g.asRoot('POST', '/api/collections/placements/records',
      { slug: 'ded-held', boxId: 'box-1', owner: ded, status: 'active', tier: 'dedicated', weight: 1 });
    await g.asRoot('POST', '/api/collections/dedicated_allocations/records', { accountId: ded, subscriptionId: 'sub_old',
      subscriptionItemId: 'si_old', unitIndex: 1, desiredState: 'active', state: 'assigned', assignedSlug: 'ded-held' });
    await stripe('PUT', '/subscriptions', subscription('sub_fleet_ded', 'cus_fleet_ded', 'active', 'price_dedicated_month',
      { tavix_initial_app_slug: 'ded-held' }));
    assert.deepEqual(codeOf(await del(ded)).slice(0, 2), [409, 'builder-has-subscription']);
    assert.equal(g.sql("SELECT state || '|' || assignedSlug FROM dedicated_allocations WHERE subscriptionItemId = 'si_sub_fleet_ded'"),
      'queued|\n');

    const broken = await g.account('broken-sub@example.com', { stripeCustomerId: 'cus_fleet_broken' });
    await stripe('POST', '/fail', { method: 'GET', path: '/v1/subscriptions', status: 500, message: 'stripe is down' });
    assert.deepEqual(codeOf(await del(broken)),
      [503, 'billing-deletion-failed', 'Stripe subscriptions could not be verified']);
    assert.match(g.sql(`SELECT planBillingError FROM users WHERE id = '${broken}'`), /^stripe reconciliation: /);
  });
});
