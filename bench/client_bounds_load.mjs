// What another client's requests take, and the server's resident memory,
// while one address holds connections, bodies and answers (not a test).
// Cases, each on a fresh server pinned to SERVER_CPUS, the binaries
// alternating per round:
//   h2 slow bodies: 4 HTTP/2 (prior knowledge) connections from 127.0.0.3,
//     each with two POSTs declaring 10 MB, one of no declared length (all
//     sending 5,000 bytes every 2 s) and one that sends headers only;
//   h2 zero window: 8 HTTP/2 connections from 127.0.0.3 with a receive
//     window of 0, 200 streams each, every one a GET of a 2.5 MB public
//     list (the answers can never be sent);
//   uploads: one 50 MB upload alone, then 8 at once (statuses and time).
// Meanwhile another client (127.0.0.2) sends GET /api/health every 50 ms.
// Printed: its p50/p99/max and statuses, the server's RSS growth in MiB.
//
//   node bench/client_bounds_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (2), DURATION seconds per attack (8), CASES
// ("h2 slow bodies,h2 zero window,uploads"), SERVER_CPUS (0,1).

import http2 from 'node:http2';

import { rssKB } from './load_common.mjs';
import { alternate, binariesFromArgs, prober, request, seed, sleep, startServer, summary } from './server_rounds.mjs';

const binaries = binariesFromArgs('client_bounds_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 2);
const duration = Number(process.env.DURATION ?? 8) * 1000;
const cases = (process.env.CASES ?? 'h2 slow bodies,h2 zero window,uploads').split(',');
const otherFrom = '127.0.0.2';
const attackerFrom = '127.0.0.3';

function h2Sessions(server, count, settings = {}) {
  const sessions = [];
  for (let i = 0; i < count; i++) {
    const s = http2.connect(server.url, { localAddress: attackerFrom, settings });
    s.on('error', () => {});
    sessions.push(s);
  }
  return sessions;
}

async function withHealthProbe(server, attackFor) {
  const before = rssKB(server.pid);
  const probe = prober(async () => {
    const started = Date.now();
    const res = await request(server.url, 'GET', '/api/health', { from: otherFrom, timeoutMs: 60000 });
    return { status: res.status, ms: Date.now() - started };
  }, { everyMs: 50, durationMs: duration });
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKB(server.pid)); }, 200);
  await attackFor(duration);
  const { answers } = await probe.done;
  clearInterval(sampler);
  return { health: summary(answers), 'rss growth MiB': (peak - before) / 1024 };
}

async function slowBodies(server) {
  const sessions = h2Sessions(server, 4);
  const timers = [];
  for (const s of sessions) {
    const heads = [{ 'content-length': '10000000' }, { 'content-length': '10000000' }, {},
      { 'content-length': '1000000', silent: true }];
    for (const { silent, ...head } of heads) {
      const st = s.request({ ':method': 'POST', ':path': '/api/collections/_superusers/auth-with-password',
        'content-type': 'application/json', ...head }, { endStream: false });
      st.on('error', () => {});
      if (silent) continue;
      st.write('{"identity":"' + 'a'.repeat(5000));
      timers.push(setInterval(() => st.write('a'.repeat(5000)), 2000));
    }
  }
  return () => {
    for (const t of timers) clearInterval(t);
    for (const s of sessions) s.destroy();
  };
}

async function zeroWindow(server) {
  const sessions = h2Sessions(server, 8, { initialWindowSize: 0 });
  for (const s of sessions) {
    for (let i = 0; i < 200; i++) {
      const st = s.request({ ':path': '/api/collections/pub/records?perPage=500' });
      st.on('error', () => {});
      st.pause();
    }
  }
  return () => { for (const s of sessions) s.destroy(); };
}

async function prepare(server, which) {
  if (which === 'h2 zero window') {
    await server.ok('POST', '/api/collections', { name: 'pub', type: 'base', listRule: '', viewRule: '',
      fields: [{ name: 'text', type: 'text', max: 6000 }] });
    await seed(server, 'pub', Array.from({ length: 500 }, () => ({ text: 'x'.repeat(5000) })));
  }
  if (which === 'uploads') {
    await server.ok('POST', '/api/collections', { name: 'docs', type: 'base', createRule: '',
      fields: [{ name: 'file', type: 'file', maxSelect: 1, maxSize: 60 << 20 }] });
  }
}

async function uploads(server) {
  const one = async () => {
    const form = new FormData();
    form.append('file', new Blob([Buffer.alloc(50 << 20, 7)], { type: 'application/octet-stream' }), 'u.bin');
    const res = await fetch(`${server.url}/api/collections/docs/records`, { method: 'POST', body: form })
      .catch((e) => ({ status: `error ${e.cause?.code ?? e.message}` }));
    return res.status;
  };
  let started = Date.now();
  const alone = await one();
  const aloneMs = Date.now() - started;
  started = Date.now();
  const eight = await Promise.all(Array.from({ length: 8 }, one));
  const eightMs = Date.now() - started;
  const stored = eight.filter((s) => s === 200).length;
  return { 'one 50 MB upload MB/s': alone === 200 ? 50 / (aloneMs / 1000) : 0, 'of 8 at once stored': stored,
    '8 at once MB/s': (stored * 50) / (eightMs / 1000) };
}

await alternate(binaries, rounds, async (binary) => {
  const out = {};
  for (const which of cases) {
    const server = await startServer(binary);
    try {
      await prepare(server, which);
      if (which === 'uploads') {
        Object.assign(out, await uploads(server));
        continue;
      }
      const start = which === 'h2 slow bodies' ? slowBodies : zeroWindow;
      const got = await withHealthProbe(server, async (ms) => {
        const stop = await start(server);
        await sleep(ms);
        stop();
      });
      out[`${which}: health`] = got.health;
      out[`${which}: rss growth MiB`] = got['rss growth MiB'];
      out[`${which}: server alive`] = server.child.exitCode === null ? 1 : 0;
    } finally {
      await server.stop();
    }
  }
  return out;
});
