// A hosted process (TAVIX_CLOUD=1) keeps secrets only under the configured
// encryption key: over stored function or relay secrets it refuses to start
// without that key, and starts with it.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { run, tempDir } from './harness.mjs';

const write = (db, sql) => execFileSync('sqlite3', [db, sql]);
const key = 'k'.repeat(32);
const withKey = (env) => ({ ...env, HOSTED_SECRETS_TEST_KEY: key });

async function dataDir(t) {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const dir = path.join(tmp.dir, 'qs_data');
  return { dir, db: path.join(dir, 'data.db') };
}

for (const c of [
  {
    name: 'function secrets',
    env: {},
    store: "INSERT INTO qs_function_secrets (id, name, ciphertext, fingerprint) VALUES "
      + "('aaaaaaaaaaaaaaa', 'API_TOKEN', 'enc:v1:AAAA', '')",
    refusal: /appfunction: function secrets are stored, but the encryption key is unavailable \(--encryptionEnv names no variable\)/,
  },
  {
    name: 'relay signing secrets',
    env: { TAVIX_CONTROL: '1' },
    store: "INSERT INTO relay_webhooks (id, account, signingSecret) VALUES ('aaaaaaaaaaaaaaa', 'acct', 'enc:v1:AAAA')",
    refusal: /control: relay signing secrets are stored, but the encryption key is unavailable \(--encryptionEnv names no variable\)/,
  },
]) {
  test(`a hosted process without the encryption key refuses to start over stored ${c.name}`, async (t) => {
    const { dir, db } = await dataDir(t);
    const made = await run([`--dir=${dir}`, 'migrate', 'up'], { env: c.env });
    assert.equal(made.code, 0, made.stderr);
    write(db, c.store);

    const refused = await run([`--dir=${dir}`, 'migrate', 'up'], { env: { ...c.env, TAVIX_CLOUD: '1' } });
    assert.notEqual(refused.code, 0, refused.stderr);
    assert.match(refused.stderr, c.refusal);

    const keyed = await run([`--dir=${dir}`, '--encryptionEnv=HOSTED_SECRETS_TEST_KEY', 'migrate', 'up'],
      { env: withKey({ ...c.env, TAVIX_CLOUD: '1' }) });
    assert.equal(keyed.code, 0, keyed.stderr);
  });
}
