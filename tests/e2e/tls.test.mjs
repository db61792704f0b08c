// TLS with a certificate issued on demand by a local test authority
// (Debian's pebble, on loopback): HTTP/2 and HTTP/1.1 over TLS, the plain
// listener sending browsers to HTTPS, and the suites a handshake may agree.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium, freePort, headlessBrowser, start, tempDir } from './harness.mjs';

const execFileP = promisify(execFile);
const pebble = '/usr/bin/pebble';
const host = 'tls.tavix.test';

async function listening(port, timeoutMs = 20000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > until) throw new Error(`nothing listens on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// pebble on free loopback ports with its own listener certificate; every
// challenge counts as answered, the responders have their own unit tests.
async function startAuthority(dir) {
  const cert = path.join(dir, 'authority-cert.pem');
  const key = path.join(dir, 'authority-key.pem');
  await execFileP('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1']);
  const port = await freePort();
  const management = await freePort();
  const config = path.join(dir, 'pebble.json');
  writeFileSync(config, JSON.stringify({
    pebble: {
      listenAddress: `127.0.0.1:${port}`, managementListenAddress: `127.0.0.1:${management}`,
      certificate: cert, privateKey: key, httpPort: await freePort(), tlsPort: await freePort(),
      ocspResponderURL: '', externalAccountBindingRequired: false,
    },
  }));
  const child = spawn(pebble, ['-config', config], {
    env: { ...process.env, PEBBLE_VA_ALWAYS_VALID: '1', PEBBLE_VA_NOSLEEP: '1' },
    stdio: 'ignore',
  });
  await listening(port);
  await listening(management);
  return { child, cert, directory: `https://127.0.0.1:${port}/dir`, management };
}

const skipWithoutAuthority = existsSync(pebble) ? false : 'pebble is not installed (scripts/install-deps)';

// The server on HTTPS (and the plain listener), its certificate from the
// authority; both stop with the test, and the server must exit cleanly.
async function serveTls(t) {
  const tmp = tempDir();
  const authority = await startAuthority(tmp.dir);
  const httpPort = await freePort();
  const httpsPort = await freePort();
  const server = start(['serve', `--dir=${path.join(tmp.dir, 'qs_data')}`, `--http=127.0.0.1:${httpPort}`,
    `--https=127.0.0.1:${httpsPort}`, host], {
    env: { QS_ACME_DIRECTORY: authority.directory, QS_ACME_CA_BUNDLE: authority.cert },
  });
  t.after(async () => {
    server.child.kill('SIGTERM');
    const exit = await server.done;
    authority.child.kill('SIGKILL');
    tmp.cleanup();
    assert.equal(exit.code, 0, exit.stderr);
  });
  await listening(httpsPort);
  await listening(httpPort);
  // The authority's root signs the chain it issued; it is made at its start.
  const root = path.join(tmp.dir, 'root.pem');
  await execFileP('curl', ['-sk', '-o', root, `https://127.0.0.1:${authority.management}/roots/0`]);
  return { httpPort, httpsPort, root };
}

// A curl request over TLS to the server: the body and "<version> <status>".
async function curlTls({ httpsPort, root }, args, urlPath = '/api/health') {
  const { stdout } = await execFileP('curl', ['-s', '--max-time', '60', '--cacert', root,
    '--resolve', `${host}:${httpsPort}:127.0.0.1`, '-w', '\n%{http_version} %{http_code}', ...args,
    `https://${host}:${httpsPort}${urlPath}`]);
  const cut = stdout.lastIndexOf('\n');
  return { body: stdout.slice(0, cut), status: stdout.slice(cut + 1) };
}

test('a certificate from the authority serves HTTP/2 and HTTP/1.1 over TLS', { skip: skipWithoutAuthority }, async (t) => {
  const srv = await serveTls(t);
  const cases = [
    { flag: '--http2', version: '2' },
    { flag: '--http1.1', version: '1.1' },
  ];
  for (const { flag, version } of cases) {
    const { body, status } = await curlTls(srv, [flag]);
    assert.equal(status, `${version} 200`, `${flag}: ${JSON.stringify(body)}`);
    assert.deepEqual(JSON.parse(body), { message: 'API is healthy.', code: 200, data: {} });
  }

  // A name outside the host list gets no certificate, so no handshake.
  await assert.rejects(execFileP('curl', ['-s', '--max-time', '20', '--cacert', srv.root,
    '--resolve', `other.tavix.test:${srv.httpsPort}:127.0.0.1`, `https://other.tavix.test:${srv.httpsPort}/api/health`]));

  const { stdout: redirect } = await execFileP('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{redirect_url}',
    '-H', `Host: ${host}`, `http://127.0.0.1:${srv.httpPort}/api/health`]);
  const [code, location] = redirect.split(' ');
  assert.equal(code, '302');
  assert.ok(location.startsWith(`https://${host}`), location);
});

// One handshake by the openssl client; whether it was agreed and on what.
async function handshake(port, args) {
  const run = execFileP('openssl', ['s_client', '-brief', '-connect', `127.0.0.1:${port}`, '-servername', host, ...args],
    { timeout: 20000 });
  run.child.stdin.end();
  try {
    const { stdout, stderr } = await run;
    const text = stdout + stderr;
    return { agreed: true, version: /Protocol version: (\S+)/.exec(text)?.[1], suite: /Ciphersuite: (\S+)/.exec(text)?.[1] };
  } catch {
    return { agreed: false };
  }
}

test('TLS 1.2 agrees only forward-secret AEAD suites; TLS 1.3 and a browser still connect', {
  skip: skipWithoutAuthority,
}, async (t) => {
  const srv = await serveTls(t);
  // The first request has the certificate issued.
  assert.equal((await curlTls(srv, ['--http2'])).status, '2 200');

  // The authority's certificate holds a P-256 key: the ECDSA suites.
  const cases = [
    { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES256-GCM-SHA384'], agreed: true },
    { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES128-GCM-SHA256'], agreed: true },
    { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-CHACHA20-POLY1305'], agreed: true },
    { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES128-SHA'], agreed: false },
    { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES256-SHA384'], agreed: false },
    { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES128-CCM8'], agreed: false },
    { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES256-CCM'], agreed: false },
    { args: ['-tls1_3', '-ciphersuites', 'TLS_AES_128_GCM_SHA256'], agreed: true },
    { args: ['-tls1_3', '-ciphersuites', 'TLS_CHACHA20_POLY1305_SHA256'], agreed: true },
  ];
  for (const c of cases) {
    const got = await handshake(srv.httpsPort, c.args);
    const label = c.args.join(' ');
    assert.equal(got.agreed, c.agreed, label);
    if (!c.agreed) continue;
    assert.equal(got.version, c.args[0] === '-tls1_3' ? 'TLSv1.3' : 'TLSv1.2', label);
    assert.equal(got.suite, c.args[2], label);
  }
  // Clients limited to TLS 1.2 with their own default offer still connect.
  assert.equal((await curlTls(srv, ['--http2', '--tls-max', '1.2'])).status, '2 200');

  // The headless browser loads a page over HTTP/2, with its own offer and
  // limited to TLS 1.2. It knows nothing of the test authority, so the
  // certificate check is waived (the handshake and its suites are the same).
  if (!existsSync(chromium)) return t.diagnostic('chromium is not installed');
  const browsers = [
    { flags: [], protocol: 'TLS 1.3' },
    { flags: ['--ssl-version-max=tls1.2'], protocol: 'TLS 1.2' },
  ];
  for (const { flags, protocol } of browsers) {
    const browser = await headlessBrowser(t,
      ['--ignore-certificate-errors', `--host-resolver-rules=MAP ${host} 127.0.0.1`, ...flags]);
    const tab = await browser.newPage();
    const cdp = await tab.target().createCDPSession();
    await cdp.send('Network.enable');
    let security;
    cdp.on('Network.responseReceived', (e) => { security ??= e.response.securityDetails; });
    const res = await tab.goto(`https://${host}:${srv.httpsPort}/api/health`);
    assert.equal(res.status(), 200, protocol);
    assert.deepEqual(JSON.parse(await res.text()), { message: 'API is healthy.', code: 200, data: {} });
    assert.equal(await tab.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol), 'h2');
    assert.equal(security?.protocol, protocol, JSON.stringify(security));
    assert.match(security.cipher, /GCM|CHACHA20_POLY1305/, JSON.stringify(security));
  }
});
