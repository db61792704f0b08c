// Load of running functions against servers started by
// scripts/bench-functions: HTTP-triggered calls through the scripted
// function daemon (which answers at once) and through local Deno, QUEUED
// invocations enqueued and drained through the daemon with the
// concurrency quota at 8, and record creates with and without a
// record-trigger function. Prints calls/s, p50/p99 and the server's
// resident memory after each case.

import { percentile, rssKB, timedLoad } from './load_common.mjs';
import { call as deployCall, declare, deployment } from '../tests/e2e/function_deploy.mjs';
import { installBundle } from '../tests/e2e/function_runtime.mjs';

const duration = Number(process.env.DURATION ?? 10) * 1000;
const connections = Number(process.env.CONNECTIONS ?? 64);
const queued = Number(process.env.QUEUED ?? 10000);
const email = process.env.BENCH_EMAIL;
const password = process.env.BENCH_PASSWORD;
const servers = { daemon: { url: process.env.DAEMON_URL, pid: process.env.DAEMON_PID },
  deno: { url: process.env.DENO_URL, pid: process.env.DENO_PID, appDir: process.env.DENO_APP_DIR } };



async function load(name, pid, send, conns = connections) {
  const { rate, latencies } = await timedLoad(conns, duration, send);
  console.log(`${name.padEnd(30)} ${rate.toFixed(0).padStart(7)} /s  p50 ${percentile(latencies, 0.5).toFixed(2).padStart(7)} ms` +
    `  p99 ${percentile(latencies, 0.99).toFixed(2).padStart(7)} ms  RSS ${rssKB(pid)} kB`);
  return rate;
}

async function signIn(url) {
  const api = (p, init = {}) => fetch(`${url}${p}`, init);
  const auth = await deployCall(api, 'POST', '/api/collections/_superusers/auth-with-password', { body: { identity: email, password } });
  return { api, token: auth.json.token };
}

async function ok(res, what) {
  if (res.status >= 300) throw new Error(`${what}: ${res.status} ${res.text}`);
  return res;
}

function fn(id, bundleHash, extra = {}) {
  return declare({
    id, name: id, entry: `functions/${id}.ts`, enabled: true,
    triggers: [{ type: 'http', methods: ['GET', 'POST'], auth: 'public' }],
    capabilities: { database: { mode: 'none' }, email: false }, bundleHash, ...extra,
  });
}

const quota = { functionsPerApp: 50, concurrency: 8, queueRows: 100000, queueBytes: 1073741824, historyRows: 200000, historyBytes: 2147483648 };
const get = (url, path) => fetch(`${url}${path}`).then(async (r) => { await r.arrayBuffer(); if (r.status !== 200) throw new Error(`${path}: ${r.status}`); });

// Through the daemon.
{
  const { url, pid } = servers.daemon;
  const { api, token } = await signIn(url);
  await ok(await deployCall(api, 'POST', '/api/collections', { token, body: { name: 'items', type: 'base', fields: [{ name: 'title', type: 'text' }] } }), 'collection');
  await ok(await deployCall(api, 'POST', '/api/collections', { token, body: { name: 'watched', type: 'base', fields: [{ name: 'title', type: 'text' }] } }), 'collection');
  const defs = [fn('echo', 'e'.repeat(64)), fn('queued', 'f'.repeat(64)),
    fn('on-watched', 'd'.repeat(64), { triggers: [{ type: 'record', collection: 'watched', events: ['create'] }] })];
  await ok(await deployCall(api, 'POST', '/api/tavix/functions-reconcile', { token, body: deployment(defs) }), 'deploy');
  await ok(await deployCall(api, 'POST', '/api/tavix/functions-quota', { token, body: quota }), 'quota');
  console.log(`${connections} connections, ${duration / 1000} s per case; daemon server idle RSS ${rssKB(pid)} kB`);
  await load('HTTP call through the daemon', pid, () => get(url, '/api/tavix/functions/echo'));
  const su = { 'Content-Type': 'application/json', Authorization: token };
  const create = (collection) => async (i) => {
    const res = await fetch(`${url}/api/collections/${collection}/records`, { method: 'POST', headers: su, body: JSON.stringify({ title: `t${i}` }) });
    await res.arrayBuffer();
  };
  const plain = await load('create without a trigger', pid, create('items'));
  const triggered = await load('create with a record trigger', pid, create('watched'));
  console.log(`create with trigger / without: ${(plain / triggered).toFixed(2)}x the cost`);

  // Let the record-triggered invocations drain before the queue case.
  const usage = async () => (await deployCall(api, 'GET', '/api/tavix/functions-runtime', { token })).json.usage;
  while ((await usage()).activeRows > 0) await new Promise((r) => setTimeout(r, 200));
  // Enqueued over 16 connections while the loop drains them, so the rate
  // is a floor of the drain rate alone.
  const before = rssKB(pid);
  let peak = before;
  let n = 0;
  const start = Date.now();
  await Promise.all(Array.from({ length: 16 }, async () => {
    while (n < queued) {
      n++;
      await ok(await deployCall(api, 'POST', '/api/tavix/functions/queued/run', { token, body: { n } }), 'run');
      if (n % 500 === 0) peak = Math.max(peak, rssKB(pid));
    }
  }));
  while ((await usage()).activeRows > 0) {
    peak = Math.max(peak, rssKB(pid));
    await new Promise((r) => setTimeout(r, 100));
  }
  const seconds = (Date.now() - start) / 1000;
  console.log(`${queued} queued invocations through the daemon: ${(queued / seconds).toFixed(0)} /s enqueued and drained;` +
    ` RSS ${before} kB before, peak ${peak} kB (+${((peak - before) / 1024).toFixed(1)} MB)`);
}

// Through local Deno.
{
  const { url, pid, appDir } = servers.deno;
  const { api, token } = await signIn(url);
  const hash = installBundle(appDir, 'async () => "ok"');
  await ok(await deployCall(api, 'POST', '/api/tavix/functions-reconcile', { token, body: deployment([fn('deno-echo', hash)]) }), 'deploy');
  await ok(await deployCall(api, 'POST', '/api/tavix/functions-quota', { token, body: quota }), 'quota');
  // One call at a time: the time to answer, beside a bare deno run.
  await load('HTTP call through Deno', pid, () => get(url, '/api/tavix/functions/deno-echo'), 1);
}
