// Runs the built server binary on fresh temporary data directories.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import readline from 'node:readline';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export const binary = process.env.TAVIX_BIN
  ? path.resolve(process.env.TAVIX_BIN)
  : path.join(root, 'build', 'test', 'cmd', 'tavix-backend', 'tavix-backend');

// A temporary directory removed again by cleanup().
export function tempDir() {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavix-e2e-'));
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// The environment of a run: no inherited data directory or recovery
// credentials, colours off, plus `extra`.
export function environment(extra = {}) {
  const env = { ...process.env, NO_COLOR: '1' };
  for (const name of ['TAVIX_QS_DATA', 'TAVIX_BACKUP_ONLY', 'TAVIX_CONTROL',
    'TAVIX_RECOVERY_SUPERUSER_EMAIL', 'TAVIX_RECOVERY_SUPERUSER_PASSWORD']) {
    delete env[name];
  }
  return { ...env, ...extra };
}

// Starts the binary (or `bin`); `done` resolves with { code, signal,
// stdout, stderr }. `input`, when given, is written to the standard input,
// which is then closed. `cpus` (a taskset list, e.g. "0,1") pins it to
// those cores, as a small machine would run it.
export function start(args, { env = {}, input, bin = binary, cpus } = {}) {
  const [command, commandArgs] = cpus ? ['taskset', ['-c', cpus, bin, ...args]] : [bin, args];
  const child = spawn(command, commandArgs, {
    env: environment(env),
    stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
  });
  if (input !== undefined) child.stdin.end(input);
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const done = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
  return { child, done };
}

// Runs the binary to its end (bounded, so a hang fails the test).
export async function run(args, options = {}) {
  const { child, done } = start(args, options);
  const timer = setTimeout(() => child.kill('SIGKILL'), options.timeoutMs ?? 30000);
  try {
    return await done;
  } finally {
    clearTimeout(timer);
  }
}

// Resolves once `file` exists, polling; rejects after `timeoutMs`.
export async function waitForFile(file, timeoutMs = 30000) {
  const until = Date.now() + timeoutMs;
  while (!existsSync(file)) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${file}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Runs one SQL statement on a database file with the sqlite3 shell and
// returns its rows as objects.
export async function query(dbFile, sql) {
  const { execFileSync } = await import('node:child_process');
  const out = execFileSync('sqlite3', ['-readonly', '-json', dbFile, sql], { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out);
}

// The JSON body of a response; a body that is not JSON fails with its
// status and text.
export async function json(res) {
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`not JSON (${res.status}): ${text}`);
  }
}

// The answer to a request made with node:http: its status, its text, and
// that text as JSON (null when it is empty or no JSON).
export function answerOf(req) {
  return new Promise((resolve, reject) => {
    req.on('error', reject);
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        let body = null;
        try { body = text === '' ? null : JSON.parse(text); } catch { /* no JSON */ }
        resolve({ status: res.statusCode, text, body });
      });
    });
  });
}

// The helper of a test for the calls that must succeed: `call(method,
// path, body, token)` resolves with an answer's { status, text, json };
// the helper fails the test on any status but 2xx and resolves with the
// JSON.
export function succeeding(call) {
  return async (method, p, body, token) => {
    const res = await call(method, p, body, token);
    assert.ok(res.status >= 200 && res.status < 300, `${method} ${p}: ${res.status} ${res.text}`);
    return res.json;
  };
}

// A free TCP port on the loopback interface.
export async function freePort() {
  const net = await import('node:net');
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts `serve` on a free loopback port with a fresh data directory (or
// `dataDir`) and resolves once the health route answers; `bin` names
// another copy of the program to run. `stop()` sends
// SIGTERM and resolves with the exit as `done` does; the directory is
// removed by `cleanup()`.
//
// The port is only free when picked: a server of a test running beside
// this one may take it first. The health route is trusted only once this
// child printed that it listens, so a test never talks to another test's
// server; a child that lost the port is started again on another one.
export async function serve({ args = [], env = {}, dataDir, timeoutMs = 30000, bin, cpus } = {}) {
  const tmp = dataDir ? null : tempDir();
  const dir = dataDir ?? path.join(tmp.dir, 'qs_data');
  const until = Date.now() + timeoutMs;
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const { child, done } = start(['serve', `--dir=${dir}`, `--http=127.0.0.1:${port}`, ...args], { env, bin, cpus });
    let stdout = '';
    child.stdout.on('data', (d) => { stdout += d; });
    const killer = setTimeout(() => child.kill('SIGKILL'), timeoutMs + 30000);
    const url = `http://127.0.0.1:${port}`;
    let exited = null;
    done.then((r) => { exited = r; });
    let answered = false;
    for (;;) {
      if (exited) break;
      if (stdout.includes('Server started at')) {
        try {
          const res = await fetch(`${url}/api/health`);
          if (res.ok) { answered = true; break; }
        } catch { /* not answering yet */ }
      }
      if (Date.now() > until) {
        child.kill('SIGKILL');
        clearTimeout(killer);
        throw new Error('serve did not answer in time');
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    if (!answered) {
      clearTimeout(killer);
      if (attempt < 5 && /address already in use/i.test(exited.stderr)) continue;
      throw new Error(`serve exited early (${exited.code}): ${exited.stderr}`);
    }
    return {
      url,
      port,
      dataDir: dir,
      child,
      done,
      async stop(signal = 'SIGTERM') {
        if (!exited) child.kill(signal);
        const r = await done;
        clearTimeout(killer);
        return r;
      },
      cleanup() {
        clearTimeout(killer);
        if (!exited) child.kill('SIGKILL');
        tmp?.cleanup();
      },
    };
  }
}

// A server with one superuser, signed in: `dir` is a temporary directory
// (made here unless given) holding the data directory `qs_data`; the
// server and a directory made here go with the test `t`. `api(path, init)`
// is fetch against the server.
export async function serveWithSuperuser(t, {
  dir, email = 'root@example.com', password = 'root-password-123', ...options
} = {}) {
  if (!dir) {
    const tmp = tempDir();
    t.after(tmp.cleanup);
    dir = tmp.dir;
  }
  const dataDir = path.join(dir, 'qs_data');
  const upsert = await run([`--dir=${dataDir}`, 'superuser', 'upsert', email, password]);
  if (upsert.code !== 0) throw new Error(`superuser upsert failed (${upsert.code}): ${upsert.stderr}`);
  const srv = await serve({ dataDir, ...options });
  t.after(() => srv.cleanup());
  const api = (p, init = {}) => fetch(`${srv.url}${p}`, init);
  const auth = await api('/api/collections/_superusers/auth-with-password', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ identity: email, password }),
  });
  if (auth.status !== 200) throw new Error(`superuser sign-in failed (${auth.status}): ${await auth.text()}`);
  const { token } = await auth.json();
  return { srv, api, token, dir, dataDir };
}

export const chromium = '/usr/bin/chromium';

// The headless browser with a profile of its own, `args` added to its
// command line; it closes with the test `t`, and its profile goes after.
export async function headlessBrowser(t, args = []) {
  const requirePeer = createRequire(path.join(root, 'tests', 'peers', 'package.json'));
  const puppeteer = (await import(requirePeer.resolve('puppeteer-core'))).default;
  const { dir: profile, cleanup } = tempDir();
  let browser;
  // The browser writes to its profile until it has closed.
  t.after(async () => {
    if (browser) await browser.close();
    cleanup();
  });
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`, ...args],
  });
  return browser;
}

// A peer of tests/peers that prints one JSON event per line; `next(pred)`
// waits for the first unseen event matching `pred`. `nodeArgs` go to node
// before the script.
export function startPeer(script, args = [], { nodeArgs = [] } = {}) {
  const child = spawn(process.execPath, [...nodeArgs, path.join(root, 'tests', 'peers', script), ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const events = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let ev;
    try {
      ev = JSON.parse(line);
    } catch {
      return;
    }
    events.push(ev);
    for (const w of [...waiters]) w();
  });
  let exited = false;
  const closed = new Promise((resolve) => {
    child.on('close', () => { exited = true; for (const w of [...waiters]) w(); resolve(); });
  });
  let seen = 0;
  return {
    child,
    events,
    closed,
    send(obj) { child.stdin.write(JSON.stringify(obj) + '\n'); },
    // Resolves with the first event after the last one taken that matches
    // `pred`; events before it are passed over.
    next(pred, timeoutMs = 15000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          for (let i = seen; i < events.length; i++) {
            if (pred(events[i])) {
              seen = i + 1;
              cleanup();
              resolve(events[i]);
              return;
            }
          }
          if (exited) { cleanup(); reject(new Error(`${script} exited`)); }
        };
        const timer = setTimeout(() => { cleanup(); reject(new Error(`${script}: no matching event in ${timeoutMs} ms`)); }, timeoutMs);
        const cleanup = () => { clearTimeout(timer); const i = waiters.indexOf(check); if (i >= 0) waiters.splice(i, 1); };
        waiters.push(check);
        check();
      });
    },
    stop() { if (!exited) child.stdin.end(); },
  };
}

// GET /api/health from another loopback address than the test's other
// clients (so their rate limits and caps are not its own); resolves with
// the milliseconds it took, rejects on any status but 200.
export function timedHealth(port, { localAddress = '127.0.0.2', timeoutMs = 90000 } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const req = http.request({ host: '127.0.0.1', port, path: '/api/health', localAddress, agent: false,
      timeout: timeoutMs }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve(Date.now() - started)
        : reject(new Error(`health answered ${res.statusCode}`))));
    });
    req.on('timeout', () => req.destroy(new Error('no answer')));
    req.on('error', reject);
    req.end();
  });
}

// An SMTP server whose every reply (the greeting too) comes `delayMs`
// late; with `silent` it accepts connections and never says a word.
// `messages` holds the recipients of each mail it took.
export function slowSmtp({ delayMs = 0, silent = false } = {}) {
  const messages = [];
  const socks = new Set();
  const server = net.createServer((sock) => {
    socks.add(sock);
    sock.on('close', () => socks.delete(sock));
    sock.on('error', () => {});
    if (silent) return;
    const say = (text) => setTimeout(() => { if (!sock.destroyed) sock.write(text); }, delayMs);
    let buffer = '';
    let inData = false;
    let rcpt = [];
    say('220 slow test server\r\n');
    sock.on('data', (d) => {
      buffer += d.toString('latin1');
      for (let eol; (eol = buffer.indexOf('\r\n')) >= 0;) {
        const line = buffer.slice(0, eol);
        buffer = buffer.slice(eol + 2);
        if (inData) {
          if (line === '.') {
            inData = false;
            messages.push(rcpt);
            say('250 queued\r\n');
          }
          continue;
        }
        const verb = line.slice(0, 4).toUpperCase();
        if (verb === 'EHLO' || verb === 'HELO') say('250 slow\r\n');
        else if (verb === 'RCPT') { rcpt.push(line.slice(8)); say('250 ok\r\n'); }
        else if (verb === 'MAIL') { rcpt = []; say('250 ok\r\n'); }
        else if (verb === 'DATA') { inData = true; say('354 go on\r\n'); }
        else if (verb === 'QUIT') { say('221 bye\r\n'); setTimeout(() => sock.end(), delayMs + 10); }
        else say('250 ok\r\n');
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      messages,
      close() {
        for (const sock of socks) sock.destroy();
        server.close();
      },
    }));
  });
}
