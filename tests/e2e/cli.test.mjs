import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, openSync, readSync, closeSync } from 'node:fs';
import path from 'node:path';

import { freePort, run, start, tempDir, waitForFile } from './harness.mjs';

// Bytes 18 and 19 of an SQLite file are 2 in WAL mode.
function isWal(file) {
  const fd = openSync(file, 'r');
  try {
    const header = Buffer.alloc(20);
    readSync(fd, header, 0, 20, 0);
    return header[18] === 2 && header[19] === 2;
  } finally {
    closeSync(fd);
  }
}

test('help and version requests do not touch the data directory', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const data = path.join(dir, 'qs_data');
  for (const args of [['--help'], ['-h'], ['serve', '--help'], [`--dir=${data}`, '-h']]) {
    const r = await run(args, { env: { TAVIX_QS_DATA: data } });
    assert.equal(r.code, 0, args.join(' '));
    assert.match(r.stdout, /serve/, args.join(' '));
  }
  for (const args of [['-v'], ['--version']]) {
    const r = await run(args, { env: { TAVIX_QS_DATA: data } });
    assert.equal(r.code, 0);
    assert.equal(r.stdout, 'tavix-backend version (untracked)\n');
  }
  assert.equal(existsSync(data), false);
});

test('an unknown command is reported without bootstrapping and exits 1', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const data = path.join(dir, 'qs_data');
  const r = await run(['frobnicate', `--dir=${data}`]);
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^Error: unknown command "frobnicate" for "tavix-backend"/);
  assert.equal(existsSync(data), false);
});

test('a bare call bootstraps the data directory, prints help and exits 0', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const data = path.join(dir, 'qs_data');
  const r = await run([`--dir=${data}`]);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /tavix-backend CLI/);
  for (const name of ['data.db', 'auxiliary.db']) {
    const db = path.join(data, name);
    assert.ok(existsSync(db), name);
    assert.ok(isWal(db), `${name} is in WAL mode`);
  }
});

test('TAVIX_QS_DATA is the default data directory', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const data = path.join(dir, 'from-env');
  const r = await run(['help'], { env: { TAVIX_QS_DATA: data } });
  assert.equal(r.code, 0, r.stderr);
  assert.ok(existsSync(path.join(data, 'data.db')), 'the hidden help command bootstraps');
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`serve runs until ${signal}, then closes the databases and exits 0`, async (t) => {
    const { dir, cleanup } = tempDir();
    t.after(cleanup);
    const data = path.join(dir, 'qs_data');
    const port = await freePort();
    const { child, done } = start(['serve', `--dir=${data}`, `--http=127.0.0.1:${port}`]);
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    t.after(() => clearTimeout(timer));
    // The write-ahead log exists while the database is open.
    await waitForFile(path.join(data, 'data.db-wal'));
    await new Promise((r) => setTimeout(r, 200));
    child.kill(signal);
    const r = await done;
    assert.equal(r.signal, null, `ended by the program, not by ${signal}`);
    assert.equal(r.code, 0, r.stderr);
    assert.doesNotMatch(r.stderr, /Error/);
    assert.equal(existsSync(path.join(data, 'data.db-wal')), false, 'the terminate hooks closed the database');
    assert.ok(isWal(path.join(data, 'data.db')));
  });
}

test('a command that fails and a serve that cannot listen exit 1, a stopped serve 0', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const data = path.join(dir, 'qs_data');
  const refused = await run([`--dir=${data}`, 'superuser', 'upsert', 'not-an-email', '1234567890']);
  assert.equal(refused.code, 1, refused.stderr);
  assert.match(refused.stderr, /Error: /);

  // The port is taken by a listener of this test.
  const net = await import('node:net');
  const taken = net.createServer();
  await new Promise((r) => taken.listen(0, '127.0.0.1', r));
  t.after(() => taken.close());
  const busy = await run(['serve', `--dir=${data}`, `--http=127.0.0.1:${taken.address().port}`]);
  assert.equal(busy.code, 1, busy.stderr);

  const port = await freePort();
  const served = start(['serve', `--dir=${data}`, `--http=127.0.0.1:${port}`]);
  let out = '';
  served.child.stdout.on('data', (d) => { out += d; });
  const until = Date.now() + 30000;
  while (!out.includes('Server started at')) {
    assert.ok(Date.now() < until, 'serve did not start');
    await new Promise((r) => setTimeout(r, 20));
  }
  served.child.kill('SIGTERM');
  assert.equal((await served.done).code, 0);
});

test('serve rejects an unknown flag without usage text', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const r = await run(['serve', '--bogus', `--dir=${path.join(dir, 'qs_data')}`]);
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^Error: /);
  assert.doesNotMatch(r.stderr, /Usage/);
});

test('the recovery form fails before touching any database', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const data = path.join(dir, 'qs_data');
  const isRoot = process.getuid?.() === 0;
  const cases = [
    {
      args: ['host-loss-superuser-upsert', `--dir=${data}`],
      env: { TAVIX_RECOVERY_SUPERUSER_EMAIL: 'a@example.com' },
      message: isRoot ? 'host-loss recovery superuser environment is incomplete'
        : 'host-loss-superuser-upsert must run as root',
    },
    {
      args: ['host-loss-superuser-upsert', `--dir=${data}`, 'extra'],
      env: {},
      message: isRoot ? 'host-loss-superuser-upsert requires exactly --dir=<qs_data>'
        : 'host-loss-superuser-upsert must run as root',
    },
  ];
  for (const c of cases) {
    const r = await run(c.args, { env: c.env });
    assert.equal(r.code, 1);
    // The standard logger's line: local date and time, then the message.
    assert.match(r.stderr, new RegExp(`^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ${c.message.replace(/[<>]/g, '.')}\\n$`));
  }
  assert.equal(existsSync(data), false);
});
