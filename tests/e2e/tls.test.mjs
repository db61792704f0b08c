// TLS with a certificate issued on demand by a local test authority
// (Debian's pebble, on loopback): HTTP/2 and HTTP/1.1 over TLS, and the plain
// listener sending browsers to HTTPS.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { freePort, start, tempDir } from './harness.mjs';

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

test('a certificate from the authority serves HTTP/2 and HTTP/1.1 over TLS', {
  skip: existsSync(pebble) ? false : 'pebble is not installed (scripts/install-deps)',
}, async () => {
  const tmp = tempDir();
  const authority = await startAuthority(tmp.dir);
  const httpPort = await freePort();
  const httpsPort = await freePort();
  const server = start(['serve', `--dir=${path.join(tmp.dir, 'qs_data')}`, `--http=127.0.0.1:${httpPort}`,
    `--https=127.0.0.1:${httpsPort}`, host], {
    env: { QS_ACME_DIRECTORY: authority.directory, QS_ACME_CA_BUNDLE: authority.cert },
  });
  try {
    await listening(httpsPort);
    await listening(httpPort);
    // The authority's root signs the chain it issued; it is made at its start.
    const root = path.join(tmp.dir, 'root.pem');
    await execFileP('curl', ['-sk', '-o', root, `https://127.0.0.1:${authority.management}/roots/0`]);

    const tls = ['-s', '--max-time', '60', '--cacert', root, '--resolve', `${host}:${httpsPort}:127.0.0.1`,
      '-w', '\n%{http_version} %{http_code}'];
    const url = `https://${host}:${httpsPort}/api/health`;
    const cases = [
      { flag: '--http2', version: '2' },
      { flag: '--http1.1', version: '1.1' },
    ];
    for (const { flag, version } of cases) {
      const { stdout } = await execFileP('curl', [...tls, flag, url]);
      const cut = stdout.lastIndexOf('\n');
      const [body, status] = [stdout.slice(0, cut), stdout.slice(cut + 1)];
      assert.equal(status, `${version} 200`, `${flag}: ${JSON.stringify(stdout)}`);
      assert.deepEqual(JSON.parse(body), { message: 'API is healthy.', code: 200, data: {} });
    }

    // A name outside the host list gets no certificate, so no handshake.
    await assert.rejects(execFileP('curl', ['-s', '--max-time', '20', '--cacert', root,
      '--resolve', `other.tavix.test:${httpsPort}:127.0.0.1`, `https://other.tavix.test:${httpsPort}/api/health`]));

    const { stdout: redirect } = await execFileP('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{redirect_url}',
      '-H', `Host: ${host}`, `http://127.0.0.1:${httpPort}/api/health`]);
    const [code, location] = redirect.split(' ');
    assert.equal(code, '302');
    assert.ok(location.startsWith(`https://${host}`), location);
  } finally {
    server.child.kill('SIGTERM');
    const exit = await server.done;
    authority.child.kill('SIGKILL');
    tmp.cleanup();
    assert.equal(exit.code, 0, exit.stderr);
  }
});
