// What the load scripts that compare builds share: a server of a built
// binary on a fresh data directory, pinned to the server cores, with a
// signed-in superuser; HTTP calls from a chosen loopback source address
// (the server tells clients apart by their address); a prober that sends a
// request at a steady pace whatever the earlier ones take, so a stall shows
// in every request that arrives during it; a run of wrk on the client
// cores; and rounds that alternate between the binaries, so that a machine
// shared with other work weighs on each alike.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Readable } from 'node:stream';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

import { environment, freePort } from '../tests/e2e/harness.mjs';
import { percentile } from './load_common.mjs';

export const serverCpus = process.env.SERVER_CPUS ?? '0,1';
export const clientCpus = process.env.CLIENT_CPUS ?? '2-5';
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const hasTaskset = (() => { try { execFileSync('taskset', ['-V'], { stdio: 'ignore' }); return true; } catch { return false; } })();
// A command line run on `cpus` when taskset exists.
export const pinned = (cpus, cmd, args) => (hasTaskset ? ['taskset', ['-c', cpus, cmd, ...args]] : [cmd, args]);

// The load itself runs on the client cores too.
if (hasTaskset) {
  try { execFileSync('taskset', ['-apc', clientCpus, String(process.pid)], { stdio: 'ignore' }); } catch { /* stays unpinned */ }
}

const agents = new Map();
// A keep-alive agent per source address, without a bound on its sockets.
function agentFor(localAddress) {
  const key = localAddress ?? '';
  if (!agents.has(key)) {
    agents.set(key, new http.Agent({ keepAlive: true, maxSockets: Infinity, ...(localAddress ? { localAddress } : {}) }));
  }
  return agents.get(key);
}

// One request; resolves with its status (0: no answer in `timeoutMs`), text,
// JSON (or null), milliseconds, and when it was sent (`sentAt`, ms on the
// process's monotonic clock). Never rejects. With `discard` the
// answer's body is read and thrown away unless it is an error's (an
// attacker's large answers would otherwise keep this process, and the
// times it measures, busy).
export function request(url, method, p, { body, token, from, timeoutMs = 120000, headers = {}, discard = false } = {}) {
  const data = body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body));
  const started = process.hrtime.bigint();
  const ms = () => Number(process.hrtime.bigint() - started) / 1e6;
  const sentAt = Number(started) / 1e6;
  return new Promise((resolve) => {
    const req = http.request(`${url}${p}`, {
      method, agent: agentFor(from), timeout: timeoutMs,
      headers: {
        ...(data !== undefined ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}),
        ...(token ? { Authorization: token } : {}),
        ...headers,
      },
    }, (res) => {
      const chunks = [];
      const keep = !discard || res.statusCode >= 400;
      res.on('data', (c) => { if (keep) chunks.push(c); });
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        let json = null;
        try { json = text ? JSON.parse(text) : null; } catch { /* no JSON */ }
        resolve({ status: res.statusCode, text, json, ms: ms(), sentAt });
      });
      res.on('error', () => resolve({ status: 0, text: 'broken answer', json: null, ms: ms(), sentAt }));
    });
    req.on('timeout', () => req.destroy(new Error('no answer')));
    req.on('error', (e) => resolve({ status: 0, text: String(e.message), json: null, ms: ms(), sentAt }));
    req.end(data);
  });
}

// Starts `serve` of `binary` on the server cores, on a fresh data
// directory (below `dataRoot`, the system's temporary directory by
// default) or on `dataDir`, with a superuser; batch requests allowed, the request log off
// unless `keepLog` (it writes too, and would weigh on every case alike).
export async function startServer(binary, { keepLog = false, env = {}, dataRoot = tmpdir(), dataDir: given } = {}) {
  const dir = given ? null : mkdtempSync(path.join(dataRoot, 'tavix-bench-'));
  const dataDir = given ?? path.join(dir, 'qs_data');
  execFileSync(binary, [`--dir=${dataDir}`, 'superuser', 'upsert', 'bench@example.com', 'bench-pass-123'],
    { env: environment(env), stdio: 'ignore' });
  const port = await freePort();
  const [cmd, args] = pinned(serverCpus, binary, ['serve', `--dir=${dataDir}`, `--http=127.0.0.1:${port}`]);
  const child = spawn(cmd, args, { env: environment(env), stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    const res = await request(url, 'GET', '/api/health', { timeoutMs: 2000 });
    if (res.status === 200) break;
    if (i > 500 || child.exitCode !== null) throw new Error(`${binary} did not start: ${stderr}`);
    await sleep(20);
  }
  const server = { binary, url, port, pid: child.pid, child, dataDir };
  // A call that must succeed (as the superuser unless a token is given).
  server.ok = async (method, p, body, token = server.su) => {
    const res = await request(url, method, p, { body, token });
    if (res.status < 200 || res.status >= 300) throw new Error(`${method} ${p}: ${res.status} ${res.text}`);
    return res.json;
  };
  server.su = (await server.ok('POST', '/api/collections/_superusers/auth-with-password',
    { identity: 'bench@example.com', password: 'bench-pass-123' }, '')).token;
  await server.ok('PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 1000, timeout: 120 } });
  if (!keepLog) await server.ok('PATCH', '/api/settings', { logs: { maxDays: 0 } });
  // `keepData`: the data directory stays (for a server started again on it).
  server.stop = async ({ keepData = false } = {}) => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      const killer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await new Promise((r) => child.once('exit', r));
      clearTimeout(killer);
    }
    if (!keepData) rmSync(dir ?? dataDir, { recursive: true, force: true });
  };
  return server;
}

// A user of the users collection, signed in: { id, email, token }.
export async function signedInUser(server, name) {
  const email = `${name}@example.test`;
  const password = 'user-pass-123';
  const rec = await server.ok('POST', '/api/collections/users/records',
    { email, password, passwordConfirm: password, name });
  const auth = await server.ok('POST', '/api/collections/users/auth-with-password', { identity: email, password }, '');
  return { id: rec.id, email, token: auth.token };
}

// Creates `bodies` in `collection` by batch requests of 500.
export async function seed(server, collection, bodies, token = server.su) {
  for (let from = 0; from < bodies.length; from += 500) {
    const requests = bodies.slice(from, from + 500)
      .map((body) => ({ method: 'POST', url: `/api/collections/${collection}/records`, body }));
    await server.ok('POST', '/api/batch', { requests }, token);
  }
}

// A fetch for the EventSource client whose connection leaves from the
// loopback address `localAddress`.
function fetchFrom(localAddress) {
  return (url, init = {}) => new Promise((resolve, reject) => {
    const req = http.request(String(url), {
      method: init.method ?? 'GET',
      headers: Object.fromEntries(new Headers(init.headers ?? {})),
      localAddress,
      agent: false,
      signal: init.signal,
    }, (res) => {
      const headers = new Headers();
      for (const [name, value] of Object.entries(res.headers)) {
        for (const v of [value].flat()) headers.append(name, v);
      }
      resolve(new Response(Readable.toWeb(res), { status: res.statusCode, headers }));
    });
    req.on('error', reject);
    req.end();
  });
}

let eventSource = null;
// Guests subscribed over realtime to `topic` (with `filter`, when given):
// { statuses of the subscribe calls, events(): the messages received so
// far, close() }. Needs the test peers (scripts/install-deps test) for the
// EventSource client.
export async function subscribers(server, count, topic, filter) {
  if (!eventSource) {
    const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
    ({ EventSource: eventSource } = await import(
      createRequire(path.join(root, 'tests', 'peers', 'package.json')).resolve('eventsource')));
  }
  const clients = [];
  const statuses = [];
  let received = 0;
  for (let i = 0; i < count; i++) {
    // One address holds at most 64 streams: they leave from 127.0.0.2 to
    // 127.0.0.201, as many clients would.
    const from = `127.0.0.${2 + (i % 200)}`;
    const es = new eventSource(`${server.url}/api/realtime`, { fetch: fetchFrom(from) });
    const clientId = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no QS_CONNECT')), 10000);
      es.addEventListener('QS_CONNECT', (ev) => { clearTimeout(timer); resolve(JSON.parse(ev.data).clientId); });
    });
    const subscription = filter === undefined ? topic : `${topic}?options=${JSON.stringify({ query: { filter } })}`;
    es.addEventListener(subscription, () => { received++; });
    clients.push(es);
    // A stream's subscriptions are taken only from its own address.
    const res = await request(server.url, 'POST', '/api/realtime', { body: { clientId, subscriptions: [subscription] }, from });
    statuses.push(res.status);
  }
  return { statuses, events: () => received, close: () => { for (const es of clients) es.close(); } };
}

// Sends `send(i)` every `everyMs` until stop() (or `durationMs`), without
// waiting for earlier answers, at most `maxInFlight` at once (a send that
// would pass it is skipped and counted). `done` resolves once every sent
// request has been answered, with the answers ({ status, ms }).
export function prober(send, { everyMs = 100, durationMs, maxInFlight = 400 } = {}) {
  const answers = [];
  const pending = new Set();
  let i = 0;
  let skipped = 0;
  let stopped = false;
  const tick = () => {
    if (stopped) return;
    if (pending.size >= maxInFlight) { skipped++; return; }
    const p = send(i++).then((a) => { answers.push(a); pending.delete(p); });
    pending.add(p);
  };
  const timer = setInterval(tick, everyMs);
  tick();
  let stopTimer = null;
  const stop = () => { stopped = true; clearInterval(timer); if (stopTimer) clearTimeout(stopTimer); };
  if (durationMs) stopTimer = setTimeout(stop, durationMs);
  const done = (async () => {
    while (!stopped) await sleep(20);
    while (pending.size > 0) await Promise.all([...pending]);
    return { answers, skipped };
  })();
  return { stop, done };
}

// Loops of `send(i, loop)`, `loops` at once, until stop() or `limit`
// sends; `done` resolves with the count of each answer: its status, and
// for a refusal (400, 429) its message too.
export function attack(loops, send, { limit = Infinity } = {}) {
  let stopped = false;
  let next = 0;
  const answers = {};
  const done = Promise.all(Array.from({ length: loops }, async (_, loop) => {
    while (!stopped && next < limit) {
      const a = await send(next++, loop);
      const key = a.status === 400 || a.status === 429 ? `${a.status} ${a.json?.message ?? ''}` : a.status;
      answers[key] = (answers[key] ?? 0) + 1;
    }
  })).then(() => answers);
  return { stop: () => { stopped = true; }, done };
}

// The same as attack(), on a thread of its own (attack_worker.mjs): one
// loop per element of `loops`, each `{ method, path, token, from, body,
// pauseMs }`, against `url`. stop() ends the loops; `done` resolves with
// the count of each answer as attack()'s does.
export function attackOnThread(url, loops) {
  const worker = new Worker(new URL('./attack_worker.mjs', import.meta.url), { workerData: { url, loops } });
  const done = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  }).finally(() => worker.terminate());
  return { stop: () => worker.postMessage('stop'), done };
}

// p50, p99 and max (ms) and the statuses of answers.
export function summary(answers) {
  const ms = answers.map((a) => a.ms).sort((a, b) => a - b);
  const statuses = {};
  for (const a of answers) statuses[a.status] = (statuses[a.status] ?? 0) + 1;
  return { n: ms.length, p50: percentile(ms, 0.5), p99: percentile(ms, 0.99), max: ms.at(-1) ?? 0, statuses };
}

// A summary per kind of answers (each with its `kind`, an index into
// `labels`), under its label.
export const summaries = (answers, labels) =>
  Object.fromEntries(labels.map((label, k) => [label, summary(answers.filter((a) => a.kind === k))]));

let luaDir = null;
// A wrk script file of `text`, removed when the process exits.
export function wrkScript(name, text) {
  if (!luaDir) {
    luaDir = mkdtempSync(path.join(tmpdir(), 'tavix-wrk-'));
    process.on('exit', () => rmSync(luaDir, { recursive: true, force: true }));
  }
  const file = path.join(luaDir, `${name}.lua`);
  writeFileSync(file, text);
  return file;
}

// Runs wrk with `lua` against `url` on the client cores for `seconds`
// (`env` added to its environment); its rate a second and p50 and p99 in
// ms. An answer other than 2xx fails the run.
export function wrk(url, lua, { connections, seconds, env = {} }) {
  const [cmd, args] = pinned(clientCpus, 'wrk', [`-t${Math.min(connections, 4)}`, `-c${connections}`,
    `-d${seconds}s`, '--latency', '-s', lua, `${url}/`]);
  const out = execFileSync(cmd, args, { env: { ...process.env, ...env }, encoding: 'utf8' });
  if (/Non-2xx/.test(out)) throw new Error(`errors in the run:\n${out}`);
  const ms = (label) => {
    const m = new RegExp(`^\\s*${label}\\s+([\\d.]+)(us|ms|s)`, 'm').exec(out);
    return m ? Number(m[1]) * { us: 0.001, ms: 1, s: 1000 }[m[2]] : NaN;
  };
  return { rate: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? 0), p50: ms('50%'), p99: ms('99%') };
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const fmt = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toFixed(2));

// Runs `round(binary, r, b)` (`b`: the binary's index) for `rounds`
// rounds, the binaries alternating within each round; each call gives
// { label: summary or number }. Prints per label and binary the median
// over the rounds and each round's value.
export async function alternate(binaries, rounds, round) {
  const results = binaries.map(() => []);
  for (let r = 0; r < rounds; r++) {
    for (let b = 0; b < binaries.length; b++) {
      const got = await round(binaries[b], r, b);
      results[b].push(got);
      console.error(`round ${r + 1} ${binaries[b]}: ${JSON.stringify(got)}`);
    }
  }
  const labels = [...new Set(results.flat().flatMap((x) => Object.keys(x)))];
  for (const label of labels) {
    console.log(label);
    for (let b = 0; b < binaries.length; b++) {
      const got = results[b].map((x) => x[label]).filter((x) => x !== undefined);
      if (got.length === 0) continue;
      if (typeof got[0] === 'number') {
        console.log(`  ${binaries[b]}: ${fmt(median(got))} (rounds ${got.map(fmt).join(' ')})`);
        continue;
      }
      if (typeof got[0] !== 'object' || got[0].p50 === undefined) {
        console.log(`  ${binaries[b]}: rounds ${got.map((g) => JSON.stringify(g)).join(' ')}`);
        continue;
      }
      const statuses = {};
      for (const g of got) for (const [k, v] of Object.entries(g.statuses)) statuses[k] = (statuses[k] ?? 0) + v;
      console.log(`  ${binaries[b]}: p50 ${fmt(median(got.map((g) => g.p50)))} ms ` +
        `(${got.map((g) => fmt(g.p50)).join(' ')}), p99 ${fmt(median(got.map((g) => g.p99)))} ms ` +
        `(${got.map((g) => fmt(g.p99)).join(' ')}), max ${fmt(Math.max(...got.map((g) => g.max)))} ms, ` +
        `n ${got.map((g) => g.n).join('+')}, statuses ${JSON.stringify(statuses)}`);
    }
  }
  return results;
}

// The binaries named on the command line, or the usage and exit.
export function binariesFromArgs(script) {
  const binaries = process.argv.slice(2);
  if (binaries.length === 0) {
    console.error(`usage: node bench/${script} BINARY [BINARY...]`);
    process.exit(2);
  }
  return binaries;
}
