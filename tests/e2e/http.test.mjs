// The HTTP server of the built binary: the root chain, the health route,
// CORS, the www redirect, body limits, the request log, gzip on the admin
// files, HTTP/2 and shutdown.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';
import zlib from 'node:zlib';

import { query, serve, serveWithSuperuser, tempDir } from './harness.mjs';

const execFileP = promisify(execFile);

const securityHeaders = {
  'x-xss-protection': '1; mode=block',
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'SAMEORIGIN',
};

// One request through node:http, which lets the test set Host freely.
function request(port, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Raw bytes on one connection; resolves with everything read until the
// server closes or `untilText` was seen.
function rawExchange(port, bytes, { untilText, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    const timer = setTimeout(() => { sock.destroy(); resolve(got); }, timeoutMs);
    sock.on('data', (d) => {
      got += d.toString('latin1');
      if (untilText && got.includes(untilText)) { clearTimeout(timer); sock.destroy(); resolve(got); }
    });
    sock.on('end', () => { clearTimeout(timer); resolve(got); });
    sock.on('error', (e) => { clearTimeout(timer); if (got) resolve(got); else reject(e); });
    sock.write(bytes);
  });
}

test('health, the JSON 404 and the security headers', async (t) => {
  const s = await serve();
  t.after(() => s.cleanup());

  const health = await request(s.port, { path: '/api/health' });
  assert.equal(health.status, 200);
  assert.equal(health.body.toString(), '{"message":"API is healthy.","code":200,"data":{}}\n');
  assert.equal(health.headers['content-type'], 'application/json');
  for (const [k, v] of Object.entries(securityHeaders)) assert.equal(health.headers[k], v, k);

  const missing = await request(s.port, { path: '/nope' });
  assert.equal(missing.status, 404);
  assert.equal(missing.body.toString(), '{"data":{},"message":"The requested resource wasn\'t found.","status":404}\n');
  for (const [k, v] of Object.entries(securityHeaders)) assert.equal(missing.headers[k], v, k);

  const r = await s.stop();
  assert.equal(r.code, 0, r.stderr);
});

test('CORS preflight answers from the origins table', async (t) => {
  const s = await serve({ args: ['--origins=https://app.example.com,https://*.tenant.example'] });
  t.after(() => s.cleanup());
  const cases = [
    { origin: 'https://app.example.com', allowed: true },
    { origin: 'https://a.b.tenant.example', allowed: true },
    { origin: 'http://a.tenant.example', allowed: false },
    { origin: 'https://evil.example', allowed: false },
  ];
  for (const c of cases) {
    const res = await request(s.port, {
      method: 'OPTIONS',
      path: '/api/health',
      headers: { Origin: c.origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,x-custom' },
    });
    assert.equal(res.status, 204, c.origin);
    assert.equal(res.body.length, 0);
    if (c.allowed) {
      assert.equal(res.headers['access-control-allow-origin'], c.origin);
      assert.equal(res.headers['access-control-allow-methods'], 'GET,HEAD,PUT,PATCH,POST,DELETE');
      assert.equal(res.headers['access-control-allow-headers'], 'content-type,x-custom');
      assert.equal(res.headers['access-control-max-age'], undefined);
    } else {
      assert.equal(res.headers['access-control-allow-origin'], undefined, c.origin);
    }
    // The preflight is answered before the security headers are set.
    assert.equal(res.headers['x-frame-options'], undefined);
  }
  const simple = await request(s.port, { path: '/api/health', headers: { Origin: 'https://app.example.com' } });
  assert.equal(simple.headers['access-control-allow-origin'], 'https://app.example.com');
  assert.match(simple.headers.vary ?? '', /Origin/);
});

test('www hosts are redirected to the bare host', async (t) => {
  const s = await serve();
  t.after(() => s.cleanup());
  // The redirect list holds the host as the address names it, without a port.
  const res = await request(s.port, { path: '/a?b=1', headers: { Host: 'www.127.0.0.1' } });
  assert.equal(res.status, 307);
  assert.equal(res.headers.location, 'http://127.0.0.1/a?b=1');
  const other = await request(s.port, { path: '/api/health', headers: { Host: `www.127.0.0.1:${s.port}` } });
  assert.equal(other.status, 200, 'the port is part of the comparison');
  // An absolute-form target: only its path and query follow the bare host.
  const absolute = await rawExchange(s.port,
    'GET http://www.127.0.0.1/a?b=1 HTTP/1.1\r\nHost: www.127.0.0.1\r\nConnection: close\r\n\r\n');
  assert.match(absolute, /^HTTP\/1\.1 307 /);
  assert.equal(/\r\nlocation: ([^\r]*)\r\n/i.exec(absolute)?.[1], 'http://127.0.0.1/a?b=1', absolute);
});

test('a declared body beyond the limit is refused before it is sent', async (t) => {
  const s = await serve();
  t.after(() => s.cleanup());
  const answer = await rawExchange(
    s.port,
    'POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 33554433\r\n\r\n',
    { untilText: '}' },
  );
  assert.match(answer, /^HTTP\/1\.1 413 /);
  assert.match(answer, /"message":"Request entity too large\."/);
});

test('the request log masks a token in the URL', async (t) => {
  const s = await serve();
  t.after(() => s.cleanup());
  const res = await request(s.port, { path: '/api/health?token=s3cr3t-value&x=1', headers: { 'User-Agent': 'e2e-agent' } });
  assert.equal(res.status, 200);
  // The stop flushes the batched log writer.
  const r = await s.stop();
  assert.equal(r.code, 0, r.stderr);
  const rows = await query(path.join(s.dataDir, 'auxiliary.db'),
    "SELECT message, data FROM _logs WHERE json_extract(data, '$.type') = 'request'");
  const row = rows.find((x) => JSON.parse(x.data).userAgent === 'e2e-agent');
  assert.ok(row, JSON.stringify(rows));
  assert.equal(row.message, 'GET /api/health?token=***&x=1');
  const data = JSON.parse(row.data);
  assert.equal(data.url, '/api/health?token=***&x=1');
  assert.equal(data.status, 200);
  assert.equal(data.method, 'GET');
  assert.ok(!JSON.stringify(rows).includes('s3cr3t-value'));
});

test('admin files are served gzipped with their headers', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const ui = path.join(dir, 'ui');
  mkdirSync(path.join(ui, 'assets'), { recursive: true });
  writeFileSync(path.join(ui, 'index.html'), '<!doctype html><title>admin</title>');
  const script = 'console.log("admin");\n'.repeat(200);
  writeFileSync(path.join(ui, 'assets', 'app.js'), script);
  const s = await serve({ env: { QS_ADMIN_UI_DIR: ui } });
  t.after(() => s.cleanup());

  const entry = await request(s.port, { path: '/_/', headers: { 'Accept-Encoding': 'gzip' } });
  assert.equal(entry.status, 200);
  assert.equal(entry.headers['content-encoding'], 'gzip');
  assert.equal(zlib.gunzipSync(entry.body).toString(), '<!doctype html><title>admin</title>');
  assert.equal(entry.headers['cache-control'], undefined);
  assert.match(entry.headers['content-security-policy'], /^default-src 'self'; /);

  const asset = await request(s.port, { path: '/_/assets/app.js', headers: { 'Accept-Encoding': 'gzip' } });
  assert.equal(asset.status, 200);
  assert.equal(zlib.gunzipSync(asset.body).toString(), script);
  assert.equal(asset.headers['cache-control'], 'max-age=1209600, stale-while-revalidate=86400');

  const plain = await request(s.port, { path: '/_/assets/app.js' });
  assert.equal(plain.headers['content-encoding'], undefined);
  assert.equal(plain.body.toString(), script);

  // Byte ranges are honoured; a Range in a unit the server does not know
  // is ignored and the file goes out whole.
  const ranges = [
    { range: 'bytes=0-6', status: 206, body: script.slice(0, 7), contentRange: `bytes 0-6/${script.length}` },
    { range: 'items=0-3', status: 200, body: script, contentRange: undefined },
  ];
  for (const c of ranges) {
    const res = await request(s.port, { path: '/_/assets/app.js', headers: { Range: c.range } });
    assert.equal(res.status, c.status, c.range);
    assert.equal(res.headers['content-range'], c.contentRange, c.range);
    assert.equal(res.body.toString(), c.body, c.range);
  }

  const index = await request(s.port, { path: '/_/index.html' });
  assert.equal(index.status, 301);
  assert.equal(index.headers.location, '/_/');
});

test('HTTP/2 with prior knowledge', async (t) => {
  const s = await serve();
  t.after(() => s.cleanup());
  const { stdout } = await execFileP('curl', ['-s', '--http2-prior-knowledge', '-w', '\n%{http_version} %{http_code}', `${s.url}/api/health`]);
  assert.equal(stdout, '{"message":"API is healthy.","code":200,"data":{}}\n\n2 200');
});

test('an HTTP/2 upload that expects 100-continue is answered without waiting for the client to give up', async (t) => {
  const email = 'root@example.com';
  const password = 'root-password-123';
  const { srv, dir } = await serveWithSuperuser(t, { email, password });
  const url = `${srv.url}/api/collections/_superusers/auth-with-password`;
  const body = JSON.stringify({ identity: email, password });
  const bodyFile = path.join(dir, 'sign-in.json');
  writeFileSync(bodyFile, body);

  // curl told to wait up to 10 s for the interim answer before it sends
  // the body anyway: a server that never sends 100 keeps it that long.
  const started = Date.now();
  const { stdout } = await execFileP('curl', ['-s', '--http2-prior-knowledge', '--expect100-timeout', '10',
    '-H', 'Expect: 100-continue', '-H', 'Content-Type: application/json', '--data-binary', `@${bodyFile}`,
    '-w', '\n%{http_version} %{http_code}', url], { timeout: 30000 });
  const took = Date.now() - started;
  const cut = stdout.lastIndexOf('\n');
  assert.equal(stdout.slice(cut + 1), '2 200', stdout);
  assert.ok(JSON.parse(stdout.slice(0, cut)).token);
  assert.ok(took < 5000, `took ${took} ms`);

  // nghttp shows the interim head before the final one.
  const { stdout: trace } = await execFileP('nghttp', ['-v', '--expect-continue', '-d', bodyFile,
    '-H', 'content-type: application/json', url], { timeout: 30000 });
  const interim = trace.indexOf(':status: 100');
  assert.ok(interim > 0, trace);
  assert.ok(trace.indexOf(':status: 200') > interim, trace);
});

test('SIGTERM ends the process promptly while clients hold connections', async (t) => {
  const s = await serve();
  t.after(() => s.cleanup());
  // An idle keep-alive connection after one answered request, and a
  // request whose headers never finish.
  const idle = net.connect(s.port, '127.0.0.1');
  await new Promise((resolve) => idle.once('connect', resolve));
  idle.write('GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n');
  await new Promise((resolve) => idle.once('data', resolve));
  const slow = net.connect(s.port, '127.0.0.1');
  await new Promise((resolve) => slow.once('connect', resolve));
  slow.write('GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: ');
  idle.on('error', () => {});
  slow.on('error', () => {});

  const started = Date.now();
  const r = await s.stop('SIGTERM');
  const took = Date.now() - started;
  idle.destroy();
  slow.destroy();
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.signal, null);
  assert.ok(took < 2000, `took ${took} ms`);
});
