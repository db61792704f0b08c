// Load script (not a test): a normal request's latency while 200 clients
// upload small bodies at one byte per second, and the server's memory
// after 200 connections that send a chunk-size line without end. Run
// against a release build:
//   TAVIX_BIN=build/release/cmd/tavix-backend/tavix-backend node bench/slow_clients.mjs

import { readFileSync } from 'node:fs';
import net from 'node:net';

import { serve } from '../tests/e2e/harness.mjs';

const rssKB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')
  .find((l) => l.startsWith('VmRSS:')).split(/\s+/)[1]);

async function healthLatencies(url, n = 50) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    const res = await fetch(`${url}/api/health`);
    await res.text();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return { p50: +times[n >> 1].toFixed(2), p90: +times[Math.floor(n * 0.9)].toFixed(2), max: +times[n - 1].toFixed(2) };
}

const srv = await serve();
try {
  const unloaded = await healthLatencies(srv.url);
  const slow = [];
  for (let i = 0; i < 200; i++) {
    const sock = net.connect(srv.port, '127.0.0.1');
    sock.on('error', () => {});
    sock.write('POST /api/collections/_superusers/auth-with-password HTTP/1.1\r\nHost: x\r\n' +
      'Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n');
    slow.push(sock);
  }
  const trickle = setInterval(() => { for (const s of slow) s.write('{'); }, 1000);
  await new Promise((r) => setTimeout(r, 3000));
  const loaded = await healthLatencies(srv.url);
  clearInterval(trickle);
  for (const s of slow) s.destroy();

  const before = rssKB(srv.child.pid);
  await Promise.all(Array.from({ length: 200 }, () => new Promise((resolve) => {
    const sock = net.connect(srv.port, '127.0.0.1');
    let got = '';
    sock.on('data', (d) => { got += d; });
    sock.on('close', () => resolve(got.slice(0, 12)));
    sock.on('error', () => {});
    sock.write('POST /api/collections/_superusers/auth-with-password HTTP/1.1\r\nHost: x\r\n' +
      'Transfer-Encoding: chunked\r\n\r\n');
    sock.write('f'.repeat(1 << 20));
  })));
  const after = rssKB(srv.child.pid);
  console.log(JSON.stringify({ unloaded, withSlowUploads: loaded, endlessChunkLines: { connections: 200, rssGrowthKB: after - before } }));
} finally {
  await srv.stop();
  srv.cleanup();
}
