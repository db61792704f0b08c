// Realtime under churn, against the built binary (TAVIX_BIN, best a
// Release build). Not part of the test command.
//
//   node bench/realtime_churn.mjs churn [rounds=50] [clients=2000] [logs|nologs]
//     rounds of clients that connect, subscribe and disconnect; prints the
//     server's RSS after each round. "nologs" turns the request log off
//     first, so that the growing log database (and SQLite's page cache of
//     it) does not count. SKIP_SUBSCRIBE=1 leaves the subscribing out;
//     CHURN_HOLD=<ms> keeps the server up that long after the last round
//     (to attach a heap profiler).
//   node bench/realtime_churn.mjs connect-close [connects=1000]
//     connects that close at once, then the latency of a normal request
//     and the time SIGTERM takes to end the process.

import http from 'node:http';
import net from 'node:net';
import { readFileSync } from 'node:fs';

import path from 'node:path';

import { run, serve, tempDir } from '../tests/e2e/harness.mjs';

const agents = new Map();
const agentFrom = (localAddress) => {
  if (!agents.has(localAddress)) agents.set(localAddress, new http.Agent({ keepAlive: true, maxSockets: 4, localAddress }));
  return agents.get(localAddress);
};

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// One client address holds at most 64 realtime streams and 256
// connections: the i-th client leaves from one of 127.0.0.2 to
// 127.0.0.201, as many clients would.
const fromAddress = (i) => `127.0.0.${2 + (i % 200)}`;

// Opens a stream and resolves with its request and client id.
function connect(port, i) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/api/realtime', agent: false,
      localAddress: fromAddress(i) }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        body += d;
        const m = /"clientId":"([A-Za-z0-9]{40})"/.exec(body);
        if (m) resolve({ req, id: m[1] });
      });
    });
    req.on('error', reject);
  });
}

// From the stream's own address: the server takes a stream's
// subscriptions from no other.
function subscribe(port, id, i) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ clientId: id, subscriptions: ['posts', 'posts/*'] });
    const req = http.request({
      host: '127.0.0.1', port, path: '/api/realtime', method: 'POST', agent: agentFrom(fromAddress(i)),
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 204 ? resolve() : reject(new Error(`subscribe: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function inBatches(n, size, fn) {
  const out = [];
  for (let i = 0; i < n; i += size) {
    out.push(...await Promise.all(Array.from({ length: Math.min(size, n - i) }, (_, j) => fn(i + j))));
  }
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A server whose request log is off.
async function serveWithoutLogs() {
  const tmp = tempDir();
  const dataDir = path.join(tmp.dir, 'qs_data');
  const email = 'bench@example.com';
  const password = 'bench-password-123';
  await run([`--dir=${dataDir}`, 'superuser', 'upsert', email, password]);
  const srv = await serve({ dataDir });
  const auth = await fetch(`${srv.url}/api/collections/_superusers/auth-with-password`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ identity: email, password }),
  });
  const { token } = await auth.json();
  const res = await fetch(`${srv.url}/api/settings`, {
    method: 'PATCH', headers: { 'Content-Type': 'application/json', Authorization: token },
    body: JSON.stringify({ logs: { maxDays: 0 } }),
  });
  if (res.status !== 200) throw new Error(`settings: ${res.status} ${await res.text()}`);
  return { ...srv, cleanup: () => { srv.cleanup(); tmp.cleanup(); } };
}

async function churn(rounds, clients, logs) {
  const srv = logs === 'nologs' ? await serveWithoutLogs() : await serve();
  try {
    const pid = srv.child.pid;
    console.log(`idle RSS ${rssKiB(pid)} KiB`);
    for (let round = 1; round <= rounds; round++) {
      const streams = await inBatches(clients, 200, (i) => connect(srv.port, i));
      if (!process.env.SKIP_SUBSCRIBE) await inBatches(clients, 200, (i) => subscribe(srv.port, streams[i].id, i));
      for (const s of streams) s.req.destroy();
      await sleep(500);
      console.log(`round ${round}: RSS ${rssKiB(pid)} KiB`);
    }
    if (process.env.CHURN_HOLD) await sleep(Number(process.env.CHURN_HOLD));
  } finally {
    await srv.stop();
    srv.cleanup();
  }
}

async function connectClose(connects) {
  const srv = await serve();
  try {
    await Promise.all(Array.from({ length: connects }, (_, i) => new Promise((resolve) => {
      const socket = net.connect({ port: srv.port, host: '127.0.0.1', localAddress: fromAddress(i) }, () => {
        socket.end('GET /api/realtime HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', () => socket.destroy());
      });
      socket.on('close', resolve);
      socket.on('error', resolve);
    })));
    const times = [];
    for (let i = 0; i < 20; i++) {
      const t0 = performance.now();
      const res = await fetch(`${srv.url}/api/health`);
      await res.text();
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    console.log(`health after ${connects} closed connects: first ${times[0].toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms`);
    const t0 = performance.now();
    const exit = await srv.stop();
    console.log(`SIGTERM: exit ${exit.code} after ${(performance.now() - t0).toFixed(0)} ms`);
  } finally {
    srv.cleanup();
  }
}

const [mode = 'churn', a, b] = process.argv.slice(2);
if (mode === 'churn') await churn(Number(a ?? 50), Number(b ?? 2000), process.argv[5] ?? 'logs');
else await connectClose(Number(a ?? 1000));
for (const pool of agents.values()) pool.destroy();
