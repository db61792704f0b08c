import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { run, tempDir } from './harness.mjs';

test('superuser ips stores, refuses and clears the allow-list', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const dataDir = path.join(dir, 'qs_data');
  const data = `--dir=${dataDir}`;
  const stored = (text) => ['data.db', 'data.db-wal'].some((f) => {
    const file = path.join(dataDir, f);
    return existsSync(file) && readFileSync(file).includes(text);
  });

  let r = await run([data, 'superuser', 'ips', '127.0.0.1', '10.0.0.0/24']);
  assert.equal(r.code, 0);
  assert.equal(r.stdout, 'Successfully updated SuperuserIPs setting:\n├─ 127.0.0.1\n└─ 10.0.0.0/24\n');

  // An invalid entry stores nothing: the list saved before is still there.
  r = await run([data, 'superuser', 'ips', '127.0.0.1', 'not-an-ip']);
  assert.match(r.stderr, /^Error: /);
  assert.equal(stored('not-an-ip'), false);
  assert.equal(stored('10.0.0.0/24'), true);

  r = await run([data, 'superuser', 'ips']);
  assert.equal(r.code, 0);
  assert.equal(r.stdout, 'Successfully cleared SuperuserIPs setting!\n');
});
