// The request log of the built binary under a client that sends nothing but
// long URLs: the log database keeps to its size budget, and setting the
// retention to 0 gives the space back within the settings request.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, statSync } from 'node:fs';
import path from 'node:path';

import { query, serveWithSuperuser } from './harness.mjs';

const budget = 1 << 20;

// The log database's size, free pages included, and its write-ahead log's.
async function logStore(dataDir) {
  const aux = path.join(dataDir, 'auxiliary.db');
  const [{ bytes }] = await query(aux, 'SELECT page_count * page_size AS bytes FROM pragma_page_count(), pragma_page_size()');
  const wal = `${aux}-wal`;
  return { bytes, file: statSync(aux).size, wal: existsSync(wal) ? statSync(wal).size : 0 };
}

async function flood(url, requests, concurrency) {
  const target = `${url}/x/${'a'.repeat(7000)}`;
  let sent = 0;
  const worker = async () => {
    while (sent < requests) {
      sent++;
      const res = await fetch(target);
      assert.equal(res.status, 404);
      await res.arrayBuffer();
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
}

test('an anonymous flood of long URLs leaves the log database within its budget', async (t) => {
  const { srv, api, token, dataDir } = await serveWithSuperuser(t);
  const asSuperuser = { authorization: token, 'content-type': 'application/json' };
  const set = await api('/api/settings', { method: 'PATCH', headers: asSuperuser, body: JSON.stringify({ logs: { maxSize: budget } }) });
  assert.equal(set.status, 200, await set.clone().text());
  assert.equal((await set.json()).logs.maxSize, budget);

  // Thirteen megabytes at the old cost of an entry, four and a half at
  // the new one.
  await flood(srv.url, 1000, 16);
  // The entries reach the store within a few seconds of the last one.
  let logged = 0;
  for (const until = Date.now() + 20000; Date.now() < until; await new Promise((r) => setTimeout(r, 250))) {
    const [{ n }] = await query(path.join(dataDir, 'auxiliary.db'), "SELECT count(*) AS n FROM _logs WHERE message LIKE 'GET /x/a%'");
    logged = n;
    if (n > 0 && (await logStore(dataDir)).bytes > budget / 2) break;
  }
  assert.ok(logged > 0, 'the requests are logged');
  // The budget is checked after each batch of up to 200 entries, here of
  // about 4.5 kB each: the file holds the budget and one batch at most.
  const store = await logStore(dataDir);
  assert.ok(store.bytes <= budget * 2, `the log database holds ${store.bytes} bytes for a budget of ${budget}`);

  const emptied = await api('/api/settings', { method: 'PATCH', headers: asSuperuser, body: JSON.stringify({ logs: { maxDays: 0 } }) });
  assert.equal(emptied.status, 200, await emptied.clone().text());
  const after = await logStore(dataDir);
  assert.ok(after.file < 256 << 10, `the file keeps ${after.file} bytes`);
  assert.equal(after.wal, 0, 'the write-ahead log is truncated');
  assert.deepEqual(await query(path.join(dataDir, 'auxiliary.db'), 'SELECT count(*) AS n FROM _logs'), [{ n: 0 }]);
});
