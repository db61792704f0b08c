// App functions from outside: the managed collections of a fresh app, a
// deployment reconciled with content and state hashes computed here by a small
// deploy client of our own, its refusals, the runtime quota, sealed secrets
// (checked in the database files), the superuser guard on every management
// route, queue admission through run-now, and the maintenance fence of a
// data directory in the fleet layout.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { query, serve, serveWithSuperuser, tempDir } from './harness.mjs';
import { call, declare, deployment, sha256, specHash, stateHash } from './function_deploy.mjs';

const emptyStateHash = sha256('');
const bundleA = 'a'.repeat(64);
const bundleB = 'b'.repeat(64);

const reportFn = declare({
  id: 'send-report',
  name: 'Send <report> & more\u2028',
  entry: 'functions/report.ts',
  enabled: true,
  triggers: [{ type: 'http', methods: ['GET'], auth: 'public' }, { type: 'schedule', schedule: 'daily', jitterMinutes: 7 }],
  capabilities: { database: { mode: 'service', collections: [] }, secrets: ['API_KEY'], fetch: ['api.example.com'], email: true },
  limits: { timeoutSeconds: 30 },
  bundleHash: bundleA,
});
const helperFn = declare({
  id: 'helper',
  name: 'Helper',
  entry: 'functions/helper.ts',
  enabled: true,
  capabilities: { database: { mode: 'none' }, email: false, functions: ['send-report'] },
  bundleHash: bundleB,
});

// --- helpers ----------------------------------------------------------------


function expectRefusal(res, status, code, message, what) {
  assert.equal(res.status, status, `${what}: ${res.text}`);
  assert.deepEqual(res.json, { status, message, data: { code } }, what);
}

const managementRoutes = [
  ['GET', '/api/tavix/functions-state'],
  ['GET', '/api/tavix/functions-readiness'],
  ['POST', '/api/tavix/functions-reconcile'],
  ['POST', '/api/tavix/functions-quota'],
  ['POST', '/api/tavix/functions/secret'],
  ['GET', '/api/tavix/functions-live-bundles'],
  ['POST', '/api/tavix/functions/send-report/run'],
];

// --- tests ------------------------------------------------------------------

test('a fresh app has the function collections and the empty state', async (t) => {
  const { api, token, dataDir } = await serveWithSuperuser(t);
  const rows = await query(path.join(dataDir, 'data.db'),
    "SELECT name, system, listRule FROM _collections WHERE name LIKE 'qs\\_function%' ESCAPE '\\' ORDER BY name");
  assert.deepEqual(rows.map((r) => r.name), ['qs_function_atomic_keys', 'qs_function_effects', 'qs_function_invocations',
    'qs_function_queue_counters', 'qs_function_secrets', 'qs_functions']);
  for (const r of rows) {
    assert.equal(r.system, 1);
    assert.equal(r.listRule, null);
  }
  const state = await call(api, 'GET', '/api/tavix/functions-state', { token });
  assert.equal(state.status, 200, state.text);
  assert.deepEqual(state.json, { stateHash: emptyStateHash, definitions: [] });
  const ready = await call(api, 'GET', '/api/tavix/functions-readiness', { token });
  assert.deepEqual([ready.status, ready.json], [200, { ready: true }]);
});

test('a deployment is reconciled, read back, refused when wrong, and guarded', async (t) => {
  // No dispatcher listens at that socket: the queued run fails to reach one
  // and waits for its retry, so it stays active.
  const { api, token, dataDir } = await serveWithSuperuser(t, { env: { TAVIX_FUNCTIOND_SOCKET: '/nonexistent/functiond.sock' } });
  const defs = [reportFn, helperFn];
  const deployed = await call(api, 'POST', '/api/tavix/functions-reconcile', { token, body: deployment(defs) });
  assert.equal(deployed.status, 200, deployed.text);
  const hash = stateHash(defs);
  assert.deepEqual(deployed.json, { stateHash: hash });

  const state = await call(api, 'GET', '/api/tavix/functions-state', { token });
  assert.equal(state.status, 200, state.text);
  assert.equal(state.json.stateHash, hash);
  assert.deepEqual(state.json.definitions.map((d) => d.id), ['helper', 'send-report']);
  for (const d of state.json.definitions) {
    assert.match(d.recordId, /^[a-z0-9]{15}$/);
    assert.equal(d.stateHash, hash);
    assert.equal(d.generation, 1);
  }
  const stored = state.json.definitions[1];
  assert.equal(stored.name, reportFn.name);
  assert.deepEqual(stored.triggers, reportFn.triggers);
  assert.deepEqual(stored.capabilities, { ...reportFn.capabilities, functions: null });
  assert.equal(specHash(stored), reportFn.specHash);
  // The hash of the stored deployment is the client's once more.
  assert.equal(stateHash(state.json.definitions), hash);

  // Deploying the same state again changes no generation.
  const again = await call(api, 'POST', '/api/tavix/functions-reconcile', { token, body: deployment(state.json.definitions) });
  assert.equal(again.status, 200, again.text);
  const after = await call(api, 'GET', '/api/tavix/functions-state', { token });
  assert.deepEqual(after.json, state.json);

  const refusals = [
    ['unknown key in a trigger', JSON.stringify(deployment([{ ...reportFn, triggers: [{ type: 'http', methods: ['GET'], auth: 'public', verb: 1 }] }])),
      400, 'bad-reconcile', 'Function state is malformed.'],
    ['not JSON', '{"stateHash":', 400, 'bad-reconcile', 'Function state is malformed.'],
    ['two values', `${JSON.stringify(deployment(defs))} {}`, 400, 'bad-reconcile', 'Function state is invalid.'],
    ['too many', JSON.stringify(deployment(Array.from({ length: 51 }, (_, i) => declare({ ...helperFn, id: `f${i}`, capabilities: { database: { mode: 'none' }, email: false } })))),
      400, 'bad-reconcile', 'Function state is invalid.'],
    ['quota below the count', JSON.stringify(deployment(defs, { runtimeQuota: { functionsPerApp: 1, concurrency: 1, queueRows: 10, queueBytes: 1000, historyRows: 10, historyBytes: 1000 } })),
      422, 'quota-invalid', 'Function runtime quota is invalid.'],
    ['content hash of other content', JSON.stringify(deployment([{ ...helperFn, name: 'Renamed', capabilities: { database: { mode: 'none' }, email: false } }])),
      422, 'invalid-function', 'A function declaration is invalid.'],
    ['grant of a missing function', JSON.stringify(deployment([helperFn])),
      422, 'invalid-function-graph', 'Function calls must target enabled declarations and cannot contain cycles.'],
    ['state hash mismatch', JSON.stringify({ ...deployment(defs), stateHash: 'f'.repeat(64) }),
      400, 'state-hash-mismatch', 'Function state hash does not match.'],
    ['over 2 MiB', JSON.stringify({ ...deployment(defs), padding: 'x'.repeat(2 * 1024 * 1024) }),
      413, 'reconcile-too-large', 'Function state exceeds 2 MiB.'],
  ];
  for (const [what, raw, status, code, message] of refusals) {
    expectRefusal(await call(api, 'POST', '/api/tavix/functions-reconcile', { token, raw }), status, code, message, what);
  }
  // Nothing of a refused deployment was kept.
  assert.deepEqual((await call(api, 'GET', '/api/tavix/functions-state', { token })).json, state.json);

  // Quota: not below the deployed count; within range it is taken.
  const quota = { functionsPerApp: 1, concurrency: 2, queueRows: 10, queueBytes: 100000, historyRows: 10, historyBytes: 100000 };
  expectRefusal(await call(api, 'POST', '/api/tavix/functions-quota', { token, body: quota }), 409, 'quota-requires-deploy',
    'Deploy fewer functions before lowering this quota.', 'quota below the count');
  expectRefusal(await call(api, 'POST', '/api/tavix/functions-quota', { token, body: { ...quota, functionsPerApp: 2, concurrency: 9 } }),
    422, 'quota-invalid', 'Function runtime quota is invalid.', 'concurrency 9');
  assert.equal((await call(api, 'POST', '/api/tavix/functions-quota', { token, body: { ...quota, functionsPerApp: 2 } })).status, 204);
  const [counter] = await query(path.join(dataDir, 'data.db'), 'SELECT limitFunctions, limitConcurrency FROM qs_function_queue_counters');
  assert.deepEqual(counter, { limitFunctions: 2, limitConcurrency: 2 });

  // Run now admits one invocation; its bundle is live until it finishes.
  const runNow = await call(api, 'POST', '/api/tavix/functions/send-report/run', { token, body: { hello: 'world' } });
  assert.equal(runNow.status, 202, runNow.text);
  assert.match(runNow.json.invocationId, /^fn_[0-9a-f]{32}$/);
  const live = await call(api, 'GET', '/api/tavix/functions-live-bundles', { token });
  assert.deepEqual(live.json, { bundleHashes: [bundleA] });
  const [queued] = await query(path.join(dataDir, 'data.db'), 'SELECT trigger, status, lineage, payload FROM qs_function_invocations');
  assert.ok(['pending', 'running'].includes(queued.status), queued.status);
  delete queued.status;
  assert.deepEqual(queued, {
    trigger: 'function',
    lineage: '{"functions":["send-report"],"depth":1}',
    payload: '{"event":{"input":{"hello":"world"},"sourceFunctionId":"owner-run-now","type":"function"}}',
  });

  // The public call: the HTTP trigger decides the method.
  expectRefusal(await call(api, 'POST', '/api/tavix/functions/send-report'), 405, 'method-not-allowed',
    'Method is not enabled for this function.', 'POST to a GET function');
  expectRefusal(await call(api, 'GET', '/api/tavix/functions/nope'), 404, 'not-found', 'No such enabled function.', 'unknown function');

  // An empty deployment removes every function.
  const emptied = await call(api, 'POST', '/api/tavix/functions-reconcile', { token, body: deployment([]) });
  assert.deepEqual([emptied.status, emptied.json], [200, { stateHash: emptyStateHash }]);
  const [cancelled] = await query(path.join(dataDir, 'data.db'), 'SELECT status, lastErrorCode FROM qs_function_invocations');
  assert.deepEqual(cancelled, { status: 'cancelled', lastErrorCode: 'function-removed' });
});

test('management routes are for superusers only', async (t) => {
  const { api } = await serveWithSuperuser(t);
  const created = await call(api, 'POST', '/api/collections/users/records',
    { body: { email: 'guest@example.com', password: 'guest-pass-123', passwordConfirm: 'guest-pass-123' } });
  assert.equal(created.status, 200, created.text);
  const signIn = await call(api, 'POST', '/api/collections/users/auth-with-password',
    { body: { identity: 'guest@example.com', password: 'guest-pass-123' } });
  assert.equal(signIn.status, 200, signIn.text);
  for (const [method, p] of managementRoutes) {
    const body = method === 'GET' ? undefined : {};
    const anonymous = await call(api, method, p, { body });
    assert.equal(anonymous.status, 401, `${method} ${p} without a token: ${anonymous.text}`);
    const user = await call(api, method, p, { token: signIn.json.token, body });
    assert.equal(user.status, 403, `${method} ${p} as a user: ${user.text}`);
    assert.equal(user.json.message, 'The authorized record is not allowed to perform this action.');
  }
});

test('secrets are declared, bounded and stored sealed', async (t) => {
  const { api, token, dataDir } = await serveWithSuperuser(t);
  assert.equal((await call(api, 'POST', '/api/tavix/functions-reconcile', { token, body: deployment([reportFn]) })).status, 200);
  const value = 'super-secret-value-31337';
  const secret = (name, v) => call(api, 'POST', '/api/tavix/functions/secret', { token, body: { name, value: v } });

  expectRefusal(await secret('api-key', value), 400, 'bad-request', 'A valid secret name is required.', 'bad name');
  expectRefusal(await secret('OTHER_KEY', value), 422, 'secret-undeclared', 'Secret is not declared by a deployed function.', 'undeclared');
  expectRefusal(await secret('API_KEY', 'x'.repeat(16385)), 413, 'secret-too-large', 'Secret exceeds 16 KiB.', 'oversized');
  assert.equal((await secret('API_KEY', 'x'.repeat(16384))).status, 204);
  assert.equal((await secret('API_KEY', value)).status, 204);
  assert.equal((await secret('NEVER_SET', '')).status, 204);

  const rows = await query(path.join(dataDir, 'data.db'), 'SELECT name, ciphertext, fingerprint FROM qs_function_secrets');
  assert.equal(rows.length, 1);
  assert.equal(rows[0].name, 'API_KEY');
  assert.match(rows[0].ciphertext, /^enc:v1:[A-Za-z0-9+/]+=*$/);
  assert.match(rows[0].fingerprint, /^[0-9a-f]{64}$/);
  // Sealed with the data directory's own key: no key was configured.
  assert.equal(statSync(path.join(dataDir, '.tavix-secret-key')).mode & 0o777, 0o600);
  const ready = await call(api, 'GET', '/api/tavix/functions-readiness', { token });
  assert.deepEqual([ready.status, ready.json], [200, { ready: true }]);
  // The value is in no database file and in no answer.
  for (const file of ['data.db', 'data.db-wal', 'auxiliary.db', 'auxiliary.db-wal']) {
    const p = path.join(dataDir, file);
    if (existsSync(p)) assert.equal(readFileSync(p).includes(value), false, `${file} holds the value`);
  }
  const state = await call(api, 'GET', '/api/tavix/functions-state', { token });
  assert.equal(state.text.includes(value), false);

  // An empty value deletes the stored secret.
  assert.equal((await secret('API_KEY', '')).status, 204);
  assert.deepEqual(await query(path.join(dataDir, 'data.db'), 'SELECT name FROM qs_function_secrets'), []);
});

test('a fleet data directory with a maintenance marker pauses function calls', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const appDir = path.join(tmp.dir, 'fleet', 'apps', 'shop');
  mkdirSync(appDir, { recursive: true });
  const marker = path.join(tmp.dir, 'fleet', 'caddy', 'maint', 'shop.maint');
  const { api, token } = await serveWithSuperuser(t, { dir: appDir });
  assert.equal((await call(api, 'POST', '/api/tavix/functions-reconcile', { token, body: deployment([reportFn]) })).status, 200);

  const unpaused = await call(api, 'GET', '/api/tavix/functions/send-report');
  expectRefusal(unpaused, 500, 'bundle-unavailable', 'Function bundle is unavailable.', 'no bundle installed');
  mkdirSync(path.dirname(marker), { recursive: true });
  writeFileSync(marker, '');
  expectRefusal(await call(api, 'GET', '/api/tavix/functions/send-report'), 503, 'functions-paused',
    'Functions are temporarily paused.', 'marker present');
  rmSync(marker);
  expectRefusal(await call(api, 'GET', '/api/tavix/functions/send-report'), 500, 'bundle-unavailable',
    'Function bundle is unavailable.', 'marker gone');
});

test('functions exist only in app processes that are not backup-only', async () => {
  for (const [env, present] of [[{ TAVIX_BACKUP_ONLY: '1' }, false], [{ TAVIX_BACKUP_ONLY: 'true' }, true]]) {
    const srv = await serve({ env });
    try {
      const rows = await query(path.join(srv.dataDir, 'data.db'), "SELECT name FROM _collections WHERE name = 'qs_functions'");
      assert.equal(rows.length, present ? 1 : 0, JSON.stringify(env));
      // Without the routes the catch-all answers; with them the guard.
      const res = await fetch(`${srv.url}/api/tavix/functions-state`);
      assert.equal(res.status, present ? 401 : 404, JSON.stringify(env));
    } finally {
      srv.cleanup();
    }
  }
});
