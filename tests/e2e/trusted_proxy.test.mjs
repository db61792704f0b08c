// Whose address a request comes from: the control plane believes the
// forwarded client address only from the proxies its settings name. The
// clients here all connect over loopback, from 127.0.0.1 (named as the
// proxy) and from 127.0.0.2 (a neighbour on the same network, not named),
// and every user of the client address answers alike: the sign-up limit,
// the superuser IP list and the request log.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';

import { query, run, serve, tempDir } from './harness.mjs';

const CONTROL = { TAVIX_CONTROL: '1' };
const rootEmail = 'root@example.com';
const rootPassword = 'root-password-123';
const PROXY = '127.0.0.1';
const NEIGHBOUR = '127.0.0.2';

// One request from the local address `from`; JSON in and out.
function call(port, method, p, { from = PROXY, headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request({
      host: '127.0.0.1', port, method, path: p, localAddress: from,
      headers: { ...headers, ...(payload ? { 'Content-Type': 'application/json' } : {}) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('no answer')));
    req.end(payload);
  });
}

describe('forwarded client addresses on the control plane', () => {
  let srv;
  let dataDir;
  let su;
  const ends = [];
  before(async () => {
    const tmp = tempDir();
    ends.push(tmp.cleanup);
    dataDir = path.join(tmp.dir, 'qs_data');
    const upsert = await run([`--dir=${dataDir}`, 'superuser', 'upsert', rootEmail, rootPassword], { env: CONTROL });
    assert.equal(upsert.code, 0, upsert.stderr);
    srv = await serve({ dataDir, env: CONTROL, timeoutMs: 60000 });
    ends.push(() => srv.cleanup());
    const root = await call(srv.port, 'POST', '/api/collections/_superusers/auth-with-password',
      { body: { identity: rootEmail, password: rootPassword } });
    assert.equal(root.status, 200, JSON.stringify(root.body));
    su = root.body.token;

    // The operator names the proxy; the migrations' header stays.
    const named = await call(srv.port, 'PATCH', '/api/settings',
      { headers: { Authorization: su }, body: { trustedProxy: { proxyIPs: [PROXY] } } });
    assert.equal(named.status, 200, JSON.stringify(named.body));
    assert.deepEqual(named.body.trustedProxy, { headers: ['X-Forwarded-For'], proxyIPs: [PROXY], useLeftmostIP: false });
    const refused = await call(srv.port, 'PATCH', '/api/settings',
      { headers: { Authorization: su }, body: { trustedProxy: { proxyIPs: ['proxy.internal'] } } });
    assert.equal(refused.status, 400);
    assert.equal(refused.body.data.trustedProxy.proxyIPs['0'].code, 'validation_invlaid_ip_or_subnet');
  });
  after(() => ends.reverse().forEach((f) => f()));

  let n = 0;
  const signUp = (from, forwarded) => call(srv.port, 'POST', '/api/collections/users/records', {
    from,
    headers: { 'X-Forwarded-For': forwarded, 'User-Agent': 'e2e-trusted-proxy' },
    body: { email: `p${n++}@example.com`, password: 'password-123', passwordConfirm: 'password-123' },
  });

  test('a neighbour naming a new address on each sign-up is still one client to the limit', async () => {
    const statuses = [];
    for (let i = 1; i <= 8; i++) statuses.push((await signUp(NEIGHBOUR, `198.51.100.${i}`)).status);
    assert.deepEqual(statuses, [200, 200, 200, 200, 200, 429, 429, 429]);
  });

  test('through the named proxy each forwarded address is its own client, as before', async () => {
    const statuses = [];
    for (let i = 1; i <= 8; i++) statuses.push((await signUp(PROXY, `203.0.113.${i}`)).status);
    assert.deepEqual(statuses, [200, 200, 200, 200, 200, 200, 200, 200]);
    // The addresses the proxy forwarded have their own limits.
    const again = [];
    for (let i = 0; i < 6; i++) again.push((await signUp(PROXY, '203.0.113.99')).status);
    assert.deepEqual(again, [200, 200, 200, 200, 200, 429]);
  });

  test('the superuser IP list sees the neighbour, not the address it names', async () => {
    const signIn = (from, forwarded) => call(srv.port, 'POST', '/api/collections/_superusers/auth-with-password',
      { from, headers: { 'X-Forwarded-For': forwarded }, body: { identity: rootEmail, password: rootPassword } });
    assert.equal((await signIn(NEIGHBOUR, '127.0.0.1')).status, 403);
    assert.equal((await signIn(PROXY, '127.0.0.1')).status, 200);
    assert.equal((await signIn(PROXY, '198.51.100.50')).status, 403, 'the proxy forwards an outside client');

    const settings = (from, forwarded) => call(srv.port, 'GET', '/api/settings',
      { from, headers: { Authorization: su, 'X-Forwarded-For': forwarded } });
    assert.equal((await settings(NEIGHBOUR, '127.0.0.1')).status, 403);
    assert.equal((await settings(PROXY, '127.0.0.1')).status, 200);
  });

  test('the proxy\'s entry is read from the right with its port stripped; the entries the client wrote are not', async () => {
    // The proxy wrote the client's address with a port: that is the
    // client, one bucket whatever the client put before it.
    const withPort = [];
    for (let i = 1; i <= 8; i++) withPort.push((await signUp(PROXY, `198.51.100.${i}, 203.0.113.77:5678`)).status);
    assert.deepEqual(withPort, [200, 200, 200, 200, 200, 429, 429, 429]);
    // An entry that is no address ends the walk on the proxy itself.
    const unknown = [];
    for (let i = 1; i <= 6; i++) unknown.push((await signUp(PROXY, `198.51.100.${i}, unknown`)).status);
    assert.deepEqual(unknown, [200, 200, 200, 200, 200, 429]);

    const signIn = (forwarded) => call(srv.port, 'POST', '/api/collections/_superusers/auth-with-password',
      { headers: { 'X-Forwarded-For': forwarded }, body: { identity: rootEmail, password: rootPassword } });
    for (const forwarded of ['127.0.0.1, 6.6.6.6:1', '127.0.0.1, [2001:db8::9]:443', '127.0.0.1, 6.6.6.6%lo']) {
      assert.equal((await signIn(forwarded)).status, 403, forwarded);
    }
  });

  // Last: stopping the server flushes the request log.
  test('the request log names the same client addresses', async () => {
    const r = await srv.stop();
    assert.equal(r.code, 0, r.stderr);
    const rows = await query(path.join(dataDir, 'auxiliary.db'),
      "SELECT data FROM _logs WHERE json_extract(data, '$.userAgent') = 'e2e-trusted-proxy'");
    const seen = new Set(rows.map((x) => JSON.parse(x.data)).map((d) => `${d.remoteIP} ${d.userIP}`));
    assert.ok(seen.has('127.0.0.2 127.0.0.2'), [...seen].join(', '));
    assert.ok(seen.has('127.0.0.1 203.0.113.1'), [...seen].join(', '));
    assert.ok(![...seen].some((s) => s.includes('198.51.100.')), [...seen].join(', '));
  });
});
