// Load script (not a test): a normal HTTP/1.1 client's health latency
// (from 127.0.0.2) while another client (127.0.0.1) opens and resets
// HTTP/2 streams in a loop, reconnecting whenever it is closed. Run
// against a release build:
//   TAVIX_BIN=build/release/cmd/tavix-backend/tavix-backend node bench/rapid_reset.mjs

import http from 'node:http';
import http2 from 'node:http2';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { serve } from '../tests/e2e/harness.mjs';

function health(port) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const req = http.request({ host: '127.0.0.1', port, path: '/api/health', localAddress: '127.0.0.2', agent: false,
      timeout: 5000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(performance.now() - t0));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(Infinity));
    req.end();
  });
}

async function latencies(port, ms) {
  const times = [];
  const until = Date.now() + ms;
  while (Date.now() < until) times.push(await health(port));
  times.sort((a, b) => a - b);
  const at = (q) => +times[Math.min(times.length - 1, Math.floor(times.length * q))].toFixed(2);
  return { n: times.length, p50: at(0.5), p90: at(0.9), unanswered: times.filter((t) => t === Infinity).length };
}

// Opens and resets streams until killed; prints what it did.
async function flood(url) {
  let connections = 0;
  let resets = 0;
  let stop = false;
  process.on('SIGTERM', () => {
    stop = true;
    process.stdout.write(JSON.stringify({ connections, resets }));
    process.exit(0);
  });
  while (!stop) {
    await new Promise((resolve) => {
      const client = http2.connect(url);
      connections++;
      client.on('error', () => {});
      client.on('close', resolve);
      client.on('connect', async () => {
        for (let i = 0; i < 5000 && !client.destroyed; i++) {
          const req = client.request({ ':method': 'POST', ':path': '/api/collections/_superusers/auth-with-password',
            'content-type': 'application/json' });
          req.on('error', () => {});
          req.close(http2.constants.NGHTTP2_CANCEL);
          resets++;
          if (i % 50 === 49) await new Promise((r) => setImmediate(r));
        }
      });
    });
  }
}

if (process.argv[2] === 'flood') {
  await flood(process.argv[3]);
  process.exit(0);
}

const srv = await serve();
try {
  const unloaded = await latencies(srv.port, 3000);
  // The flooder runs in its own process, so that its work does not slow
  // the measuring client's event loop.
  const flooder = spawn(process.execPath, [fileURLToPath(import.meta.url), 'flood', srv.url], { stdio: ['ignore', 'pipe', 'inherit'] });
  let report = '';
  flooder.stdout.on('data', (d) => { report += d; });
  await new Promise((r) => setTimeout(r, 500));
  const loaded = await latencies(srv.port, 10000);
  flooder.kill('SIGTERM');
  await new Promise((r) => flooder.on('close', r));
  const { connections, resets } = JSON.parse(report || '{}');
  console.log(JSON.stringify({ unloaded, duringRapidReset: loaded, flooderConnections: connections, flooderResets: resets }));
} finally {
  await srv.stop();
  srv.cleanup();
}
