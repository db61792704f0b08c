import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { query, run, serve, tempDir } from './harness.mjs';

// A project directory: the data directory, with "migrations" (C++) and
// "qs_migrations" (JavaScript) written beside it.
function project(t) {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  return { dir, data: `--dir=${path.join(dir, 'qs_data')}` };
}

test('migrate create writes the blank template after asking', async (t) => {
  const { dir, data } = project(t);

  let r = await run([data, 'migrate', 'create'], { input: 'y\n' });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^Error: missing migration file name\n$/);
  assert.equal(existsSync(path.join(dir, 'migrations')), false);

  r = await run([data, 'migrate', 'create', 'add_posts'], { input: 'n\n' });
  assert.equal(r.code, 0);
  assert.equal(r.stdout, 'The command has been cancelled\n');
  assert.equal(existsSync(path.join(dir, 'migrations')), false);

  r = await run([data, 'migrate', 'create', 'AddPosts'], { input: 'y\n' });
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stderr, /Do you really want to create migration ".*\/migrations\/\d+_add_posts\.cpp"\? \(y\/N\) /);
  const [file] = readdirSync(path.join(dir, 'migrations'));
  assert.match(file, /^\d+_add_posts\.cpp$/);
  const full = path.join(dir, 'migrations', file);
  assert.equal(r.stdout, `Successfully created file "${full}"\n`);
  const text = readFileSync(full, 'utf8');
  assert.match(text, /#include "framework\/migrations\/migrations\.h"/);
  assert.match(text, /namespace migrations \{/);
  assert.match(text, /\t\t\/\/ add up queries\.\.\.\n\n\t\treturn qs::ok\(\);/);
  assert.match(text, /\t\t\/\/ add down queries\.\.\.\n\n\t\treturn qs::ok\(\);/);

  r = await run([data, 'migrate', 'create', 'add_posts', '--lang=js'], { input: 'yes\n' });
  assert.equal(r.code, 0, r.stderr);
  const [jsFile] = readdirSync(path.join(dir, 'qs_migrations'));
  assert.match(jsFile, /^\d+_add_posts\.js$/);
  assert.equal(readFileSync(path.join(dir, 'qs_migrations', jsFile), 'utf8'),
    '/// <reference path="../qs_data/types.d.ts" />\nmigrate((app) => {\n  // add up queries...\n'
    + '}, (app) => {\n  // add down queries...\n})\n');
});

test('migrate collections writes a snapshot in both languages', async (t) => {
  const { dir, data } = project(t);
  for (const [lang, folder, ext] of [['cpp', 'migrations', 'cpp'], ['js', 'qs_migrations', 'js']]) {
    const r = await run([data, 'migrate', 'collections', 'ignored', `--lang=${lang}`], { input: 'y\n' });
    assert.equal(r.code, 0, r.stderr);
    const files = readdirSync(path.join(dir, folder));
    assert.equal(files.length, 1);
    assert.match(files[0], new RegExp(`^\\d+_collections_snapshot\\.${ext}$`));
    const text = readFileSync(path.join(dir, folder, files[0]), 'utf8');
    assert.match(text, /"name": "_superusers"/);
    assert.match(text, /"name": "users"/);
    assert.doesNotMatch(text, /"created":/);
    // No secret value (a field may be named "secret").
    assert.doesNotMatch(text, /"secret":/);
    if (ext === 'js') assert.match(text, /return app\.importCollections\(snapshot, false\);/);
    else assert.match(text, /return app\.ImportCollectionsByMarshaledJSON\(jsonData, false\);/);
  }
});

test('migrate up, down and unknown words', async (t) => {
  const { dir, data } = project(t);
  const dataDir = path.join(dir, 'qs_data');
  // The first run applies the product's own migrations (registered in
  // every process, acting by role); nothing is left for the second.
  let r = await run([data, 'migrate']);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /^(Applied 17\d{8}_\w+\n){52}$/);
  r = await run([data, 'migrate', 'up']);
  assert.equal(r.stdout, 'No new migrations to apply.\n');

  r = await run([data, 'migrate', 'down', '1'], { input: 'n\n' });
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stderr, /Do you really want to revert the last 1 applied migration\(s\)\?/);
  assert.equal(r.stdout, 'The command has been cancelled\n');

  // A confirmed revert of the latest migration (a product migration, the
  // last to be applied); `migrate up` applies it again.
  r = await run([data, 'migrate', 'down'], { input: 'y\n' });
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /^Reverted \d+_\w+\n$/);
  const reverted = r.stdout.slice('Reverted '.length).trim();
  const journal = await query(path.join(dataDir, 'data.db'), `SELECT file FROM _migrations WHERE file = '${reverted}'`);
  assert.deepEqual(journal, []);
  r = await run([data, 'migrate', 'up']);
  assert.equal(r.stdout, `Applied ${reverted}\n`);
  assert.equal((await query(path.join(dataDir, 'data.db'), `SELECT file FROM _migrations WHERE file = '${reverted}'`)).length, 1);

  r = await run([data, 'migrate', 'frobnicate']);
  assert.equal(r.code, 1);
  assert.equal(r.stderr, 'Error: unsupported command: "frobnicate"\n');

  r = await run([data, 'migrate', 'history-sync']);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, 'The _migrations table was synced with the available migrations.\n');
});

// Reverting every migration drops the system tables, the collections table
// among them, but not the record tables of the app's own collections
// (functions, webhooks, crons): the next start takes them over again with
// their rows.
test('migrate down of every migration leaves a directory that starts again', async (t) => {
  const { dir, data } = project(t);
  const dataDir = path.join(dir, 'qs_data');
  const db = path.join(dataDir, 'data.db');
  let r = await run([data, 'migrate']);
  assert.equal(r.code, 0, r.stderr);
  execFileSync('sqlite3', [db, "INSERT INTO qs_crons (id, jobId, collection, schedule) VALUES ('cronrow00000001', 'nightly', 'posts', '0 3 * * *')"]);

  r = await run([data, 'migrate', 'down', '-1'], { input: 'y\n' });
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /^Reverted 1640988000_init$/m);
  assert.deepEqual(await query(db, "SELECT name FROM sqlite_master WHERE name = '_collections'"), []);

  for (const args of [['migrate', 'up'], ['superuser', 'upsert', 'admin@example.com', 'S3cret-pass!']]) {
    r = await run([data, ...args]);
    assert.equal(r.code, 0, r.stderr);
    assert.doesNotMatch(r.stderr, /Error/, `${args.join(' ')}: ${r.stderr}`);
  }
  assert.equal(r.stdout, 'Successfully saved superuser "admin@example.com"!\n');
  assert.equal(
    (await run([data, 'migrate', 'up'])).stdout, 'No new migrations to apply.\n');

  const server = await serve({ dataDir });
  t.after(() => server.cleanup());
  const auth = await fetch(`${server.url}/api/collections/_superusers/auth-with-password`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ identity: 'admin@example.com', password: 'S3cret-pass!' }),
  });
  assert.equal(auth.status, 200, await auth.clone().text());
  await server.stop();

  assert.deepEqual(await query(db, "SELECT jobId, schedule FROM qs_crons"), [{ jobId: 'nightly', schedule: '0 3 * * *' }]);
  const adopted = await query(db, "SELECT name FROM _collections WHERE name IN ('qs_crons', 'qs_functions', 'qs_webhooks') ORDER BY name");
  assert.deepEqual(adopted.map((x) => x.name), ['qs_crons', 'qs_functions', 'qs_webhooks']);
});

// An older-schema data directory written with the sqlite3 shell. The
// administrator's password hash is taken from a superuser that the binary
// itself created, so the fixture holds no hand-made hash.
test('an older data directory boots into the current schema', async (t) => {
  const { dir } = tempDir();
  t.after(() => execFileSync('rm', ['-rf', dir]));
  const email = 'admin@old.example.com';
  const password = 'old-password-123';

  const donor = path.join(dir, 'donor');
  let r = await run([`--dir=${donor}`, 'superuser', 'upsert', email, password]);
  assert.equal(r.code, 0, r.stderr);
  const [{ password: hash }] = await query(path.join(donor, 'data.db'), 'SELECT password FROM _superusers');

  const oldDir = path.join(dir, 'qs_data');
  mkdirSync(oldDir);
  const settings = JSON.stringify({
    meta: { appName: 'Old App', appUrl: 'https://old.example.com/', senderName: 'Old Support', senderAddress: 'support@old.example.com' },
    adminAuthToken: { secret: 'old-admin-secret-0123456789-0123456789-0123456789', duration: 1209600 },
  });
  const q = (s) => `'${s.replaceAll("'", "''")}'`;
  const sql = [
    'CREATE TABLE _migrations (file VARCHAR(255) PRIMARY KEY NOT NULL, applied INTEGER NOT NULL);',
    "INSERT INTO _migrations VALUES ('1640988000_init', 1);",
    "CREATE TABLE _params (id TEXT PRIMARY KEY NOT NULL, key TEXT UNIQUE NOT NULL, value JSON DEFAULT NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL);",
    `INSERT INTO _params (id, key, value) VALUES ('p1', 'settings', ${q(settings)});`,
    "CREATE TABLE _admins (id TEXT PRIMARY KEY NOT NULL, avatar INTEGER DEFAULT 0 NOT NULL, email TEXT UNIQUE NOT NULL, tokenKey TEXT UNIQUE NOT NULL, passwordHash TEXT NOT NULL, lastResetSentAt TEXT DEFAULT '' NOT NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL);",
    `INSERT INTO _admins (id, email, tokenKey, passwordHash) VALUES ('adm000000000001', ${q(email)}, 'admin-token-key-0123456789-0123456789', ${q(hash)});`,
    "CREATE TABLE _collections (id TEXT PRIMARY KEY NOT NULL, system BOOLEAN DEFAULT FALSE NOT NULL, type TEXT DEFAULT 'base' NOT NULL, name TEXT UNIQUE NOT NULL, schema JSON DEFAULT '[]' NOT NULL, indexes JSON DEFAULT '[]' NOT NULL, listRule TEXT DEFAULT NULL, viewRule TEXT DEFAULT NULL, createRule TEXT DEFAULT NULL, updateRule TEXT DEFAULT NULL, deleteRule TEXT DEFAULT NULL, options JSON DEFAULT '{}' NOT NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL);",
    `INSERT INTO _collections (id, type, name, schema, listRule) VALUES ('old_posts_0001', 'base', 'posts', ${q(JSON.stringify([
      { id: 'f_title', name: 'title', type: 'text', system: false, required: false, presentable: false, options: { min: null, max: null, pattern: '' } },
    ]))}, '@request.data.title != ''''');`,
    "CREATE TABLE posts (id TEXT PRIMARY KEY NOT NULL, title TEXT DEFAULT '' NOT NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL);",
    "CREATE TABLE _externalAuths (id TEXT PRIMARY KEY NOT NULL, collectionId TEXT NOT NULL, recordId TEXT NOT NULL, provider TEXT NOT NULL, providerId TEXT NOT NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL);",
  ].join('\n');
  execFileSync('sqlite3', [path.join(oldDir, 'data.db')], { input: sql });

  const server = await serve({ dataDir: oldDir });
  t.after(() => server.cleanup());

  const res = await fetch(`${server.url}/api/collections/_superusers/auth-with-password`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ identity: email, password }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  const auth = await res.json();
  assert.equal(auth.record.email, email);
  assert.equal(auth.record.id, 'adm000000000001');

  const posts = await fetch(`${server.url}/api/collections/posts`, {
    headers: { authorization: auth.token },
  });
  assert.equal(posts.status, 200);
  const collection = await posts.json();
  assert.equal(collection.listRule, "@request.body.title != ''");
  assert.deepEqual(collection.fields.map((f) => f.name), ['id', 'title', 'created', 'updated']);

  await server.stop();
  const tables = await query(path.join(oldDir, 'data.db'),
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('_admins', '_params_old', '_mfas', '_otps', '_authOrigins') ORDER BY name");
  assert.deepEqual(tables.map((x) => x.name), ['_authOrigins', '_mfas', '_otps']);
});
