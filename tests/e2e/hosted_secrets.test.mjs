// A hosted process (TAVIX_CLOUD=1) keeps secrets only under the configured
// encryption key: over stored function or relay secrets it refuses to start
// without that key, and starts with it. A data directory served outside the
// fleet without a key has its secrets sealed with its key file: the hosted
// start names the one command that converts them, and after that command
// starts and serves, its functions ready and reading their secrets.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { call, declare, deployment } from './function_deploy.mjs';
import { query, run, serve, startPeer, tempDir } from './harness.mjs';
import { writeZip } from './zip.mjs';

const write = (db, sql) => execFileSync('sqlite3', [db, sql]);
const key = 'k'.repeat(32);
const withKey = (env) => ({ ...env, HOSTED_SECRETS_TEST_KEY: key });
const keyFlag = '--encryptionEnv=HOSTED_SECRETS_TEST_KEY';
// A control-plane start runs 52 migrations: on a loaded machine that takes
// more than the harness's default bound.
const bound = 120000;

// What the server's sealing makes: "enc:v1:" and the standard Base64 of a
// 12-byte nonce, the AES-256-GCM ciphertext and its tag.
function seal(secret, sealingKey) {
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', Buffer.from(sealingKey), nonce);
  const text = Buffer.concat([cipher.update(secret, 'utf8'), cipher.final()]);
  return `enc:v1:${Buffer.concat([nonce, text, cipher.getAuthTag()]).toString('base64')}`;
}

function open(sealed, sealingKey) {
  const raw = Buffer.from(sealed.slice('enc:v1:'.length), 'base64');
  const decipher = createDecipheriv('aes-256-gcm', Buffer.from(sealingKey), raw.subarray(0, 12));
  decipher.setAuthTag(raw.subarray(raw.length - 16));
  return Buffer.concat([decipher.update(raw.subarray(12, raw.length - 16)), decipher.final()]).toString('utf8');
}

// `under` places it as the fleet lays out an app (apps/<name>/qs_data).
async function dataDir(t, under = []) {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const dir = path.join(tmp.dir, ...under, 'qs_data');
  return { root: tmp.dir, dir, db: path.join(dir, 'data.db') };
}

// The moved app served in the fleet: its functions are ready, and one that
// reads the moved secret gets it, through a scripted function daemon.
async function servesItsFunctions(t, { root, dir }, env) {
  const socket = path.join(root, 'functiond.sock');
  const daemon = startPeer('function_daemon.mjs', [socket]);
  t.after(() => daemon.child.kill());
  await daemon.next((e) => e.event === 'listening');
  const bundle = 'f'.repeat(64);
  daemon.send({ plan: { [bundle]: {
    steps: [{ op: 'secrets.get', input: { name: 'API_TOKEN' } }], result: { ok: true, response: '$values' },
  } } });
  await daemon.next((e) => e.event === 'planned');

  const hosted = { ...env, TAVIX_FUNCTIOND_SOCKET: socket };
  const upsert = await run([`--dir=${dir}`, keyFlag, 'superuser', 'upsert', 'root@example.com', 'root-password-123'],
    { env: hosted, timeoutMs: bound });
  assert.equal(upsert.code, 0, upsert.stderr);
  const srv = await serve({ dataDir: dir, args: [keyFlag], env: hosted, timeoutMs: bound });
  t.after(() => srv.cleanup());
  const api = (p, init = {}) => fetch(`${srv.url}${p}`, init);
  const auth = await call(api, 'POST', '/api/collections/_superusers/auth-with-password',
    { body: { identity: 'root@example.com', password: 'root-password-123' } });
  assert.equal(auth.status, 200, auth.text);
  const { token } = auth.json;

  const reader = declare({
    id: 'reads-token', name: 'Reads the token', entry: 'functions/reads-token.ts', enabled: true,
    triggers: [{ type: 'http', methods: ['GET'], auth: 'public' }],
    capabilities: { database: { mode: 'none' }, secrets: ['API_TOKEN'], email: false }, bundleHash: bundle,
  });
  const deployed = await call(api, 'POST', '/api/tavix/functions-reconcile', { token, body: deployment([reader]) });
  assert.equal(deployed.status, 200, deployed.text);
  const ready = await call(api, 'GET', '/api/tavix/functions-readiness', { token });
  assert.deepEqual([ready.status, ready.json], [200, { ready: true }], ready.text);
  const read = await call(api, 'GET', '/api/tavix/functions/reads-token');
  assert.equal(read.status, 200, read.text);
  assert.deepEqual(read.json, ['hunter2']);
}

for (const c of [
  {
    name: 'function secrets',
    env: {},
    store: "INSERT INTO qs_function_secrets (id, name, ciphertext, fingerprint) VALUES "
      + `('aaaaaaaaaaaaaaa', 'API_TOKEN', '${seal('hunter2', key)}', '')`,
    refusal: /appfunction: function secrets are stored, but the encryption key is unavailable \(--encryptionEnv names no variable\)/,
  },
  {
    name: 'relay signing secrets',
    env: { TAVIX_CONTROL: '1' },
    store: "INSERT INTO relay_webhooks (id, account, signingSecret) VALUES "
      + `('aaaaaaaaaaaaaaa', 'acct', '${seal('relay-secret', key)}')`,
    refusal: /control: relay signing secrets are stored, but the encryption key is unavailable \(--encryptionEnv names no variable\)/,
  },
]) {
  test(`a hosted process without the encryption key refuses to start over stored ${c.name}`, async (t) => {
    const { dir, db } = await dataDir(t);
    const made = await run([`--dir=${dir}`, 'migrate', 'up'], { env: c.env, timeoutMs: bound });
    assert.equal(made.code, 0, made.stderr);
    write(db, c.store);

    const refused = await run([`--dir=${dir}`, 'migrate', 'up'],
      { env: { ...c.env, TAVIX_CLOUD: '1' }, timeoutMs: bound });
    assert.notEqual(refused.code, 0, refused.stderr);
    assert.match(refused.stderr, c.refusal);

    const keyed = await run([`--dir=${dir}`, keyFlag, 'migrate', 'up'],
      { env: withKey({ ...c.env, TAVIX_CLOUD: '1' }), timeoutMs: bound });
    assert.equal(keyed.code, 0, keyed.stderr);
  });
}

// An app's function and webhook secrets, sealed with `sealingKey`, as SQL.
const appSecretRows = (sealingKey) => [
  "INSERT INTO qs_function_secrets (id, name, ciphertext, fingerprint) VALUES "
    + `('aaaaaaaaaaaaaaa', 'API_TOKEN', '${seal('hunter2', sealingKey)}', '')`,
  "INSERT INTO qs_webhooks (id, endpointId, direction, name, enabled, provider, config, specHash, secret, "
    + "secretConfigured) VALUES ('bbbbbbbbbbbbbbb', 'gh', 'inbound', 'Pushes', 1, 'github', "
    + `'{"events":["push"],"verification":{"type":"github"},"eventId":{"header":"X-GitHub-Delivery"},`
    + `"eventType":{"header":"X-GitHub-Event"},"actions":[{"type":"function","functionId":"notify"}]}', `
    + `'${'a'.repeat(64)}', '${seal('gh-secret-0123456789', sealingKey)}', 1)`,
];
// Where those rows keep their secrets, and the secrets.
const appSecrets = [
  ['SELECT ciphertext AS s FROM qs_function_secrets', 'hunter2'],
  ['SELECT secret AS s FROM qs_webhooks', 'gh-secret-0123456789'],
];

// Data directories as a release before the conversion left them after
// serving outside the fleet without a key: every secret sealed with the
// key file the process generated, written here by SQL.
for (const c of [
  {
    name: 'an app',
    env: {},
    under: ['apps', 'shop'],
    served: servesItsFunctions,
    rows: appSecretRows,
    secrets: appSecrets,
  },
  {
    name: 'the control plane',
    env: { TAVIX_CONTROL: '1' },
    rows: (localKey) => [
      "INSERT INTO relay_webhooks (id, account, signingSecret) VALUES "
        + `('aaaaaaaaaaaaaaa', 'acct', '${seal('relay-secret', localKey)}')`,
    ],
    secrets: [['SELECT signingSecret AS s FROM relay_webhooks', 'relay-secret']],
  },
]) {
  test(`${c.name} served without a key moves into the fleet through one local start with the key`, async (t) => {
    const where = await dataDir(t, c.under);
    const { dir, db } = where;
    const made = await run([`--dir=${dir}`, 'migrate', 'up'], { env: c.env, timeoutMs: bound });
    assert.equal(made.code, 0, made.stderr);
    const localKey = 'g'.repeat(32);
    const keyFile = path.join(dir, '.tavix-secret-key');
    writeFileSync(keyFile, localKey, { mode: 0o600 });
    for (const sql of c.rows(localKey)) write(db, sql);
    const before = [];
    for (const [sql] of c.secrets) before.push((await query(db, sql))[0].s);

    const hosted = { ...c.env, TAVIX_CLOUD: '1' };
    const refused = await run([`--dir=${dir}`, keyFlag, 'migrate', 'up'], { env: withKey(hosted), timeoutMs: bound });
    assert.notEqual(refused.code, 0, refused.stderr);
    assert.match(refused.stderr,
      /sealed under another key than the configured encryption key \(HOSTED_SECRETS_TEST_KEY\)/);
    assert.ok(refused.stderr.includes(`key file ${keyFile}`), refused.stderr);
    const command = `env -u TAVIX_CLOUD ${c.env.TAVIX_CONTROL ? 'TAVIX_CONTROL=1 ' : ''}HOSTED_SECRETS_TEST_KEY=<key> `
      + `tavix-backend --dir=${dir} ${keyFlag} migrate up`;
    assert.ok(refused.stderr.includes(command), refused.stderr);
    for (const [i, [sql]] of c.secrets.entries()) assert.equal((await query(db, sql))[0].s, before[i], 'changed');

    // The command it names, run as it says.
    const converted = await run([`--dir=${dir}`, keyFlag, 'migrate', 'up'],
      { env: withKey(c.env), timeoutMs: bound });
    assert.equal(converted.code, 0, converted.stderr);
    for (const [sql, secret] of c.secrets) assert.equal(open((await query(db, sql))[0].s, key), secret);

    const started = await run([`--dir=${dir}`, keyFlag, 'migrate', 'up'], { env: withKey(hosted), timeoutMs: bound });
    assert.equal(started.code, 0, started.stderr);
    await c.served?.(t, where, withKey(hosted));
  });
}

// An app served with a key of its own (not the fleet's) has its settings,
// its collections' token secrets and its stored secrets sealed with that
// key: the move seals them all again under the fleet's key when it is given
// the key the app was served with, and without it names how.
test('an app served with a key of its own moves into the fleet with that key given', async (t) => {
  const where = await dataDir(t, ['apps', 'shop']);
  const { dir, db } = where;
  const own = 'o'.repeat(32);
  const made = await run([`--dir=${dir}`, '--encryptionEnv=OWN_APP_KEY', 'migrate', 'up'],
    { env: { OWN_APP_KEY: own }, timeoutMs: bound });
  assert.equal(made.code, 0, made.stderr);
  for (const sql of appSecretRows(own)) write(db, sql);
  const [settings] = await query(db, "SELECT value FROM _params WHERE id = 'settings'");

  const move = [`--dir=${dir}`, keyFlag, 'migrate', 'up'];
  const refused = await run(move, { env: withKey({}), timeoutMs: bound });
  assert.notEqual(refused.code, 0, refused.stderr);
  const command = 'env -u TAVIX_CLOUD TAVIX_PREVIOUS_KEY=<the key it was served with> HOSTED_SECRETS_TEST_KEY=<key> '
    + `tavix-backend --dir=${dir} ${keyFlag} migrate up`;
  assert.ok(refused.stderr.includes('give the key it was sealed with (the one the app was served with) in '
    + 'TAVIX_PREVIOUS_KEY'), refused.stderr);
  assert.ok(refused.stderr.includes(command), refused.stderr);
  assert.deepEqual(await query(db, "SELECT value FROM _params WHERE id = 'settings'"), [settings], 'changed');

  // Another key in the variable is named as such.
  const wrong = await run(move, { env: withKey({ TAVIX_PREVIOUS_KEY: 'w'.repeat(32) }), timeoutMs: bound });
  assert.notEqual(wrong.code, 0, wrong.stderr);
  assert.ok(wrong.stderr.includes('the key in TAVIX_PREVIOUS_KEY does not open it either'), wrong.stderr);

  const moved = await run(move, { env: withKey({ TAVIX_PREVIOUS_KEY: own }), timeoutMs: bound });
  assert.equal(moved.code, 0, moved.stderr);
  for (const [sql, secret] of appSecrets) assert.equal(open((await query(db, sql))[0].s, key), secret);
  const [resealed] = await query(db, "SELECT value FROM _params WHERE id = 'settings'");
  assert.match(open(`enc:v1:${resealed.value}`, key), /"meta"/);

  const hosted = { TAVIX_CLOUD: '1' };
  const started = await run(move, { env: withKey(hosted), timeoutMs: bound });
  assert.equal(started.code, 0, started.stderr);
  await servesItsFunctions(t, where, withKey(hosted));
});

// A backup made before the move holds the secrets as they were then, under
// the key file: the restored start in the fleet could not open them. The
// restore is refused at once, naming what and how to convert it, and the
// app keeps serving what it had.
test('a backup made before the move into the fleet is refused by the restore, naming the cause', async (t) => {
  const where = await dataDir(t, ['apps', 'shop']);
  const { dir, db } = where;
  const made = await run([`--dir=${dir}`, 'migrate', 'up'], { timeoutMs: bound });
  assert.equal(made.code, 0, made.stderr);
  const localKey = 'g'.repeat(32);
  writeFileSync(path.join(dir, '.tavix-secret-key'), localKey, { mode: 0o600 });
  for (const sql of appSecretRows(localKey)) write(db, sql);
  const entries = ['data.db', 'data.db-wal', '.tavix-secret-key'].filter((name) => existsSync(path.join(dir, name)))
    .map((name) => ({ name, data: readFileSync(path.join(dir, name)) }));
  const premove = writeZip(entries);

  const hosted = withKey({ TAVIX_CLOUD: '1' });
  const moved = await run([`--dir=${dir}`, keyFlag, 'migrate', 'up'], { env: withKey({}), timeoutMs: bound });
  assert.equal(moved.code, 0, moved.stderr);
  const email = 'root@example.com';
  const password = 'root-password-123';
  const upsert = await run([`--dir=${dir}`, keyFlag, 'superuser', 'upsert', email, password],
    { env: hosted, timeoutMs: bound });
  assert.equal(upsert.code, 0, upsert.stderr);
  const srv = await serve({ dataDir: dir, args: [keyFlag], env: hosted, timeoutMs: bound });
  t.after(() => srv.cleanup());
  let exited = null;
  srv.done.then((r) => { exited = r; });
  const signIn = async () => call((p, init = {}) => fetch(`${srv.url}${p}`, init), 'POST',
    '/api/collections/_superusers/auth-with-password', { body: { identity: email, password } });
  const auth = await signIn();
  assert.equal(auth.status, 200, auth.text);
  const { token } = auth.json;

  const form = new FormData();
  form.append('file', new Blob([premove], { type: 'application/zip' }), 'premove.zip');
  const uploaded = await fetch(`${srv.url}/api/backups/upload`, { method: 'POST', headers: { Authorization: token }, body: form });
  assert.equal(uploaded.status, 204, await uploaded.text());
  const before = [];
  for (const [sql] of appSecrets) before.push((await query(db, sql))[0].s);

  const res = await fetch(`${srv.url}/api/backups/premove.zip/restore`, { method: 'POST', headers: { Authorization: token } });
  const body = await res.text();
  assert.equal(res.status, 400, body);
  const { message } = JSON.parse(body);
  assert.ok(message.includes('cannot restore "premove.zip": data.db holds the function secret "API_TOKEN" sealed '
    + 'under another key than the ones this app opens it with (the key in HOSTED_SECRETS_TEST_KEY)'), message);
  assert.ok(message.includes('Convert the backup first: restore it outside the fleet'), message);

  // Nothing was swapped in, nor restarted: the same process serves the
  // same secrets, and a second restore may start.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(exited, null);
  assert.equal((await signIn()).status, 200);
  for (const [i, [sql, secret]] of appSecrets.entries()) {
    const now = (await query(db, sql))[0].s;
    assert.equal(now, before[i]);
    assert.equal(open(now, key), secret);
  }
  const again = await fetch(`${srv.url}/api/backups/premove.zip/restore`, { method: 'POST', headers: { Authorization: token } });
  assert.equal(again.status, 400, await again.text());
});
