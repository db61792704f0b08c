// Restores that never lose the app, with the built binary: a kill -9 at
// every step of a restore, archives whose databases could not start, a
// restart after the program file was replaced, the temporary files of
// interrupted writes, and clients turned away at once when the process has
// no descriptor left.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  copyFileSync, cpSync, existsSync, linkSync, mkdirSync, readFileSync, readdirSync, renameSync, utimesSync, writeFileSync,
} from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { binary, json, run, serve, serveWithSuperuser, tempDir } from './harness.mjs';
import { readZip, writeZip } from './zip.mjs';

const email = 'admin@example.com';
const password = '1234567890';

// --- an app with records that own files -----------------------------------

// Fails with the body as the message unless the answer has `status`.
async function expectStatus(res, status) {
  if (res.status !== status) assert.fail(`${res.status} instead of ${status}: ${await res.text()}`);
}

async function signIn(url) {
  const res = await fetch(`${url}/api/collections/_superusers/auth-with-password`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ identity: email, password }),
  });
  await expectStatus(res, 200);
  return (await res.json()).token;
}

async function createNotes(url, token) {
  const res = await fetch(`${url}/api/collections`, {
    method: 'POST',
    headers: { Authorization: token, 'Content-Type': 'application/json' },
    body: JSON.stringify({
      name: 'notes', type: 'base', listRule: '', viewRule: '',
      fields: [{ name: 'title', type: 'text' }, { name: 'file', type: 'file', maxSelect: 1 }],
    }),
  });
  await expectStatus(res, 200);
}

async function addNote(url, token, title) {
  const form = new FormData();
  form.append('title', title);
  form.append('file', new Blob([`the file of ${title}`], { type: 'text/plain' }), `${title}.txt`);
  const res = await fetch(`${url}/api/collections/notes/records`, {
    method: 'POST', headers: { Authorization: token }, body: form,
  });
  await expectStatus(res, 200);
  return res.json();
}

// What the app serves: each note's title with the bytes of its file, or
// null when it does not answer (yet).
async function notesOf(url) {
  try {
    const res = await fetch(`${url}/api/collections/notes/records?sort=title`);
    if (!res.ok) return { status: res.status };
    const out = [];
    for (const item of (await res.json()).items) {
      const file = await fetch(`${url}/api/files/notes/${item.id}/${item.file}`);
      out.push([item.title, file.ok ? await file.text() : `missing (${file.status})`]);
    }
    return out;
  } catch {
    return null;
  }
}

const previousNotes = [['after', 'the file of after'], ['before', 'the file of before']];
const restoredNotes = [['before', 'the file of before']];

// Polls until the notes are `want`; fails when `exited()` says the process
// is gone or after `timeoutMs`.
async function waitForNotes(url, want, exited, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  let seen = null;
  for (;;) {
    seen = await notesOf(url);
    if (JSON.stringify(seen) === JSON.stringify(want)) return;
    assert.ok(!exited(), `the server ended while the notes were ${JSON.stringify(seen)}`);
    assert.ok(Date.now() < until, `the notes did not become ${JSON.stringify(want)}: ${JSON.stringify(seen)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function createBackup(url, token, name) {
  const res = await fetch(`${url}/api/backups`, {
    method: 'POST', headers: { Authorization: token, 'Content-Type': 'application/json' }, body: JSON.stringify({ name }),
  });
  await expectStatus(res, 204);
}

async function restore(url, token, name) {
  const res = await fetch(`${url}/api/backups/${name}/restore`, { method: 'POST', headers: { Authorization: token } });
  await expectStatus(res, 204);
}

// A stopped app whose backup "point.zip" holds the note "before", and which
// holds "after" too.
async function makeTemplate(t) {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const { srv, token, dataDir } = await serveWithSuperuser(t, { dir, email, password });
  await createNotes(srv.url, token);
  await addNote(srv.url, token, 'before');
  await createBackup(srv.url, token, 'point.zip');
  await addNote(srv.url, token, 'after');
  const stopped = await srv.stop();
  assert.equal(stopped.code, 0, stopped.stderr);
  return dataDir;
}

// Runs `fn` over `items`, at most `limit` at a time.
async function inPool(items, limit, fn) {
  const queue = [...items];
  const workers = Array.from({ length: limit }, async () => {
    while (queue.length > 0) await fn(queue.shift());
  });
  await Promise.all(workers);
}

test('a restore killed at any of its steps leaves the previous or the restored app whole', { timeout: 600000 }, async (t) => {
  const template = await makeTemplate(t);
  const scratch = tempDir();
  t.after(scratch.cleanup);
  let runs = 0;
  // A copy of the template, serving, with a restore of point.zip started.
  const startRestore = async (env) => {
    const dataDir = path.join(scratch.dir, `run${runs++}`, 'qs_data');
    cpSync(template, dataDir, { recursive: true });
    const srv = await serve({ dataDir, env });
    t.after(() => srv.cleanup());
    let exited = null;
    srv.done.then((r) => { exited = r; });
    await restore(srv.url, await signIn(srv.url), 'point.zip');
    return { srv, dataDir, exited: () => exited };
  };

  // Once through without a stop, naming the steps of both processes: the
  // one that swaps and the one that starts on the restored data.
  const stepsFile = path.join(scratch.dir, 'steps');
  const dry = await startRestore({ QS_TEST_RESTORE_STEPS: stepsFile });
  await waitForNotes(dry.srv.url, restoredNotes, dry.exited);
  const done = await dry.srv.stop();
  assert.equal(done.code, 0, done.stderr);
  // The tests run against build/test, whose restore has these seams.
  assert.ok(existsSync(stepsFile), `${binary} has no restore test seams: run the tests against build/test`);
  const steps = readFileSync(stepsFile, 'utf8').trim().split('\n');
  for (const step of ['journal', 'out data.db', 'out storage', 'moved-out', 'in data.db', 'in storage', 'swapped',
    'attempt', 'started', 'committed', 'holding-removed']) {
    assert.ok(steps.includes(step), `no step ${step} in ${JSON.stringify(steps)}`);
  }

  const outcomes = {};
  await inPool(steps, 3, async (step) => {
    const run = await startRestore({ QS_TEST_RESTORE_KILL_AT: step });
    const killed = await Promise.race([run.srv.done, new Promise((r) => setTimeout(() => r(null), 60000))]);
    assert.ok(killed, `the step ${step} was never reached`);
    assert.equal(killed.signal, 'SIGKILL', `${step}: ${killed.stderr}`);
    // A plain start on what the kill left, with nothing repaired by hand.
    const again = await serve({ dataDir: run.dataDir });
    t.after(() => again.cleanup());
    const notes = await notesOf(again.url);
    assert.ok(JSON.stringify(notes) === JSON.stringify(previousNotes) || JSON.stringify(notes) === JSON.stringify(restoredNotes),
      `after a kill at ${step} the app serves ${JSON.stringify(notes)}`);
    outcomes[step] = JSON.stringify(notes) === JSON.stringify(previousNotes) ? 'previous' : 'restored';
    assert.ok(!existsSync(path.join(run.dataDir, '.qs_temp_to_delete', 'qs_restore_journal.json')), step);
    const stopped = await again.stop();
    assert.equal(stopped.code, 0, stopped.stderr);
  });
  // Until the swap is complete the previous app comes back; after it, the
  // restored one, unless the start on it began and never ended: that start
  // is not tried again (it might crash at every start).
  assert.equal(outcomes.journal, 'previous');
  assert.equal(outcomes['out data.db'], 'previous');
  assert.equal(outcomes['in data.db'], 'previous');
  assert.equal(outcomes.swapped, 'restored');
  assert.equal(outcomes.attempt, 'previous');
  assert.equal(outcomes.started, 'previous');
  assert.equal(outcomes.committed, 'restored');
  assert.equal(outcomes['holding-removed'], 'restored');
});

test('a command run while a restore stands between its check and its swap leaves the restore whole', { timeout: 180000 }, async (t) => {
  const template = await makeTemplate(t);
  const scratch = tempDir();
  t.after(scratch.cleanup);
  const dataDir = path.join(scratch.dir, 'qs_data');
  cpSync(template, dataDir, { recursive: true });
  const stepsFile = path.join(scratch.dir, 'steps');
  const release = path.join(scratch.dir, 'release');
  const srv = await serve({
    dataDir,
    env: { QS_TEST_RESTORE_STEPS: stepsFile, QS_TEST_RESTORE_HOLD_AT: 'checked', QS_TEST_RESTORE_RELEASE: release },
  });
  t.after(() => srv.cleanup());
  let exited = null;
  srv.done.then((r) => { exited = r; });
  await restore(srv.url, await signIn(srv.url), 'point.zip');
  const until = Date.now() + 60000;
  while (!(existsSync(stepsFile) && readFileSync(stepsFile, 'utf8').split('\n').includes('checked'))) {
    assert.ok(Date.now() < until && !exited, 'the restore never reached its check');
    await new Promise((r) => setTimeout(r, 50));
  }
  // A second process bootstraps on the directory while the checked
  // extraction waits for its swap.
  const upsert = await run([`--dir=${dataDir}`, 'superuser', 'upsert', 'other@example.com', '1234567890']);
  assert.equal(upsert.code, 0, upsert.stderr);
  const temp = path.join(dataDir, '.qs_temp_to_delete');
  const extracted = readdirSync(temp).filter((name) => name.startsWith('qs_restore_'));
  assert.equal(extracted.length, 1, JSON.stringify(readdirSync(temp)));
  assert.ok(existsSync(path.join(temp, extracted[0], 'data.db')), 'the extraction lost its data.db');

  writeFileSync(release, '');
  await waitForNotes(srv.url, restoredNotes, () => exited);
  await signIn(srv.url);  // the superuser of the archive
  const stopped = await srv.stop();
  assert.equal(stopped.code, 0, stopped.stderr);
});

// The backup of `url` named `name`, as bytes.
async function download(url, token, name) {
  await createBackup(url, token, name);
  const issued = await fetch(`${url}/api/files/token`, { method: 'POST', headers: { Authorization: token } });
  const { token: fileToken } = await issued.json();
  const res = await fetch(`${url}/api/backups/${name}?token=${encodeURIComponent(fileToken)}`);
  assert.equal(res.status, 200);
  return Buffer.from(await res.arrayBuffer());
}

async function uploadBackup(url, token, name, bytes) {
  const form = new FormData();
  form.append('file', new Blob([bytes], { type: 'application/zip' }), name);
  const res = await fetch(`${url}/api/backups/upload`, { method: 'POST', headers: { Authorization: token }, body: form });
  await expectStatus(res, 204);
}

test('archives whose databases could not start are refused and the app keeps serving', { timeout: 180000 }, async (t) => {
  const { srv, token } = await serveWithSuperuser(t, { email, password });
  let exited = null;
  srv.done.then((r) => { exited = r; });
  await createNotes(srv.url, token);
  await addNote(srv.url, token, 'kept');
  const good = readZip(await download(srv.url, token, 'good.zip'));

  // An app whose settings are sealed with a key this one does not have.
  const keyed = tempDir();
  t.after(keyed.cleanup);
  const keyedDir = path.join(keyed.dir, 'qs_data');
  const keyEnv = { OTHER_APP_KEY: 'k'.repeat(32) };
  const keyArgs = ['--encryptionEnv=OTHER_APP_KEY'];
  const upsert = await run([`--dir=${keyedDir}`, ...keyArgs, 'superuser', 'upsert', email, password], { env: keyEnv });
  assert.equal(upsert.code, 0, upsert.stderr);
  const other = await serve({ dataDir: keyedDir, env: keyEnv, args: keyArgs });
  t.after(() => other.cleanup());
  const sealed = await download(other.url, await signIn(other.url), 'sealed.zip');

  const without = (names) => good.filter((e) => !names.includes(e.name));
  const garbage = Buffer.alloc(8192, 'x');
  const archives = [
    ['garbage-data.zip', writeZip([...without(['data.db', 'data.db-wal', 'data.db-shm']), { name: 'data.db', data: garbage }]),
      'data.db is not an SQLite database'],
    ['garbage-aux.zip', writeZip([...without(['auxiliary.db', 'auxiliary.db-wal', 'auxiliary.db-shm']),
      { name: 'auxiliary.db', data: garbage }]), 'auxiliary.db is not an SQLite database'],
    ['dir-data.zip', writeZip([...without(['data.db', 'data.db-wal', 'data.db-shm']),
      { name: 'data.db/inside', data: Buffer.from('x') }]), 'data.db is not a regular file'],
    ['sealed.zip', sealed, 'data.db holds settings this app cannot open'],
  ];
  for (const [name, bytes, why] of archives) {
    await uploadBackup(srv.url, token, name, bytes);
    // Refused in the answer, with the cause.
    const res = await fetch(`${srv.url}/api/backups/${name}/restore`, { method: 'POST', headers: { Authorization: token } });
    await expectStatus(res, 400);
    const { message } = await res.json();
    assert.match(message, new RegExp(`^The backup cannot be restored: cannot restore "${name}": ${why}`));
    // The refusal is logged too; the process neither restarts nor stops.
    const until = Date.now() + 30000;
    let entry = null;
    while (!entry) {
      assert.ok(!exited, `the server ended after restoring ${name}: ${exited?.stderr}`);
      assert.ok(Date.now() < until, `no refusal of ${name} in the logs`);
      await new Promise((r) => setTimeout(r, 200));
      const logs = await (await fetch(`${srv.url}/api/logs?perPage=100&sort=-created`, { headers: { Authorization: token } })).json();
      entry = logs.items?.find((e) => e.message === 'Failed to restore backup' && e.data?.key === name);
    }
    assert.match(entry.data.error, new RegExp(`^cannot restore "${name}": ${why}`));
    assert.deepEqual(await notesOf(srv.url), [['kept', 'the file of kept']]);
  }
  assert.equal(exited, null);
});

test('a restore restarts the program that runs, even after its file was replaced', { timeout: 120000 }, async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  // A copy of the program of its own, which an "upgrade" then replaces.
  const program = path.join(dir, 'bin', 'tavix-backend');
  mkdirSync(path.dirname(program));
  try {
    linkSync(binary, program);
  } catch {
    copyFileSync(binary, program);
  }
  const { srv, token } = await serveWithSuperuser(t, { dir, email, password, bin: program });
  let exited = null;
  srv.done.then((r) => { exited = r; });
  await createNotes(srv.url, token);
  await addNote(srv.url, token, 'before');
  await createBackup(srv.url, token, 'point.zip');
  await addNote(srv.url, token, 'after');

  const replacement = `${program}.new`;
  writeFileSync(replacement, '#!/bin/sh\nexit 3\n', { mode: 0o755 });
  renameSync(replacement, program);
  await restore(srv.url, token, 'point.zip');
  await waitForNotes(srv.url, restoredNotes, () => exited !== null);
});

test('temporary files of interrupted writes are never listed and go at the next start', { timeout: 120000 }, async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const { srv, token, dataDir } = await serveWithSuperuser(t, { dir, email, password });
  await createNotes(srv.url, token);
  const note = await addNote(srv.url, token, 'kept');
  await createBackup(srv.url, token, 'a.zip');
  const listed = async (url) => (await json(await fetch(`${url}/api/backups`, { headers: { Authorization: token } })))
    .map((i) => i.key);

  // Writes in progress are no backups.
  const inProgress = path.join(dataDir, 'backups', 'b.zip.18a0b1c2d3e4f5a6.tmp');
  writeFileSync(inProgress, 'PK half an archive');
  // One as recent as a write under way, maybe of another process on the
  // same directory: no start removes it.
  const recent = path.join(dataDir, 'backups', 'c.zip.18a0b1c2d3e4f5a8.tmp');
  writeFileSync(recent, 'PK being written');
  assert.deepEqual(await listed(srv.url), ['a.zip']);
  assert.equal((await srv.stop()).code, 0);

  // What a kill -9 left behind: a partial archive and a partial record file.
  const recordDir = readdirSync(path.join(dataDir, 'storage'), { recursive: true, withFileTypes: true })
    .find((e) => e.isFile() && e.name === note.file);
  assert.ok(recordDir, 'the record file is stored');
  const partialBlob = path.join(recordDir.parentPath ?? recordDir.path, `${note.file}.18a0b1c2d3e4f5a7.tmp`);
  writeFileSync(partialBlob, 'half a file');
  // Left by a crash two hours ago.
  const twoHoursAgo = Date.now() / 1000 - 2 * 3600;
  for (const file of [inProgress, partialBlob]) utimesSync(file, twoHoursAgo, twoHoursAgo);
  const again = await serve({ dataDir });
  t.after(() => again.cleanup());
  assert.ok(!existsSync(inProgress), 'the partial archive outlived the start');
  assert.ok(!existsSync(partialBlob), 'the partial record file outlived the start');
  assert.ok(existsSync(recent), 'a recent temporary file was removed');
  assert.deepEqual(await listed(again.url), ['a.zip']);
  assert.deepEqual(await notesOf(again.url), [['kept', 'the file of kept']]);
});

// Sends one request on a new connection; resolves with the status, or
// 'no answer' after `waitMs`.
function askOnce(port, waitMs) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = '';
    const timer = setTimeout(() => resolve({ status: 'no answer', socket }), waitMs);
    socket.on('connect', () => socket.write('GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n'));
    socket.on('data', (d) => {
      data += d;
      const m = /^HTTP\/1\.1 (\d{3})/.exec(data);
      if (m && data.includes('\r\n\r\n')) {
        clearTimeout(timer);
        resolve({ status: Number(m[1]), socket });
      }
    });
    socket.on('error', () => { clearTimeout(timer); resolve({ status: 'error', socket }); });
  });
}

test('with few descriptors, clients past what is left are told so at once', { timeout: 60000 }, async (t) => {
  let prlimit = true;
  try {
    execFileSync('prlimit', ['--version'], { stdio: 'ignore' });
  } catch {
    prlimit = false;
  }
  if (!prlimit) {
    t.skip('prlimit is not installed');
    return;
  }
  // The program started under a limit of 64 open files, so that its
  // connection budget exceeds what the idle server leaves free.
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const wrapper = path.join(dir, 'limited');
  writeFileSync(wrapper, '#!/bin/sh\nexec prlimit --nofile=64:64 -- "$LIMITED_PROGRAM" "$@"\n', { mode: 0o755 });
  const srv = await serve({ bin: wrapper, env: { LIMITED_PROGRAM: binary } });
  t.after(() => srv.cleanup());
  // A sanitized build's dynamic-type check needs descriptors of its own (a
  // pipe) to look at memory, and with none left stops the process for a
  // fault that is none: that build runs the server's unit test of this
  // instead (an optimised build runs this one).
  if (readFileSync(`/proc/${srv.child.pid}/maps`, 'utf8').includes('libubsan')) {
    t.skip('a sanitized build cannot run out of descriptors');
    return;
  }
  const answers = await Promise.all(Array.from({ length: 60 }, () => askOnce(srv.port, 5000)));
  for (const { socket } of answers) socket.destroy();
  const statuses = answers.map((a) => a.status);
  assert.ok(statuses.every((s) => s === 200 || s === 503), JSON.stringify(statuses));
  assert.ok(statuses.includes(503), JSON.stringify(statuses));
});

test('restores asked together: one runs and answers, the others are refused at once', { timeout: 240000 }, async (t) => {
  const template = await makeTemplate(t);
  const scratch = tempDir();
  t.after(scratch.cleanup);
  const dataDir = path.join(scratch.dir, 'qs_data');
  cpSync(template, dataDir, { recursive: true });
  const srv = await serve({ dataDir });
  t.after(() => srv.cleanup());
  let exited = null;
  srv.done.then((r) => { exited = r; });
  for (let round = 0; round < 6; round++) {
    const token = await signIn(srv.url);
    const ask = () => fetch(`${srv.url}/api/backups/point.zip/restore`, { method: 'POST', headers: { Authorization: token } })
      .then(async (res) => `${res.status} ${await res.text()}`, (err) => `cut: ${err.cause?.code ?? err.message}`);
    const answers = await Promise.all([ask(), ask(), ask()]);
    answers.sort();
    assert.match(answers[0], /^204 /, `round ${round}: ${JSON.stringify(answers)}`);
    for (const refused of answers.slice(1)) {
      assert.match(refused, /^400 .*Try again later/, `round ${round}: ${JSON.stringify(answers)}`);
    }
    // Once the restored start serves (the claim goes with the process it
    // replaced), the next round may begin.
    const until = Date.now() + 60000;
    for (;;) {
      const health = await signIn(srv.url)
        .then((token) => fetch(`${srv.url}/api/health`, { headers: { Authorization: token } }))
        .then((r) => r.json(), () => null)
        .catch(() => null);
      if (health?.data?.canBackup) break;
      assert.ok(!exited, `the server ended: ${exited?.stderr}`);
      assert.ok(Date.now() < until, 'the restore never ended');
      await new Promise((r) => setTimeout(r, 100));
    }
    await waitForNotes(srv.url, restoredNotes, () => exited);
  }
  const stopped = await srv.stop();
  assert.equal(stopped.code, 0, stopped.stderr);
});

test('commands run during a backup leave its archive alone, and archives hold no log reserve', { timeout: 240000 }, async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const { srv, token, dataDir } = await serveWithSuperuser(t, { dir, email, password });
  // Enough that writing the archive takes a while: data that does not
  // compress.
  mkdirSync(path.join(dataDir, 'storage', 'bulk'), { recursive: true });
  for (let i = 0; i < 6; i++) {
    writeFileSync(path.join(dataDir, 'storage', 'bulk', `part${i}.bin`), randomBytes(5 << 20));
  }
  assert.ok(existsSync(path.join(dataDir, '.qs_logs_reserve')), 'the start made no log reserve');
  for (let round = 0; round < 3; round++) {
    let answered = null;
    const made = fetch(`${srv.url}/api/backups`, {
      method: 'POST', headers: { Authorization: token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: `during${round}.zip` }),
    }).then(async (res) => { answered = `${res.status} ${await res.text()}`; });
    // Another process starts on the data directory again and again while
    // the backup runs.
    let commands = 0;
    while (answered === null) {
      const upsert = await run([`--dir=${dataDir}`, 'superuser', 'upsert', `other${commands}@example.com`, '1234567890']);
      assert.equal(upsert.code, 0, upsert.stderr);
      commands++;
    }
    await made;
    assert.match(answered, /^204 /, `round ${round} after ${commands} commands`);
  }
  const names = readZip(await download(srv.url, token, 'checked.zip')).map((e) => e.name);
  assert.ok(names.includes('data.db'), JSON.stringify(names));
  assert.ok(!names.includes('.qs_logs_reserve'), 'the archive holds the log reserve');
});
