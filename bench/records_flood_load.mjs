// What another user's requests take while many clients flood costly lists
// (not a test): against one or more built binaries (best Release builds),
// ATTACKERS accounts or guest addresses (127.0.0.x) each keep two costly
// lists in flight (a filter joining 300 x 300 x 300 rows, far past the
// budget), and bob's plain list, cheap filtered list, view and create run
// one after another meanwhile; their p50 and p99, whether any was refused,
// and what the attackers were answered. Rounds alternate between the
// binaries, so that a machine shared with other work weighs on each alike.
//
//   node bench/records_flood_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (3) per case and binary, DURATION seconds of bob's
// requests per round (5), ATTACKERS ("8,16"), KINDS ("accounts,addresses"),
// SERVER_CPUS (0,1): the cores of the server, when taskset exists.

import { execFileSync, spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';

import { environment, freePort, tempDir } from '../tests/e2e/harness.mjs';
import { percentile } from './load_common.mjs';

const rounds = Number(process.env.ROUNDS ?? 3);
const duration = Number(process.env.DURATION ?? 5);
const attackerCounts = (process.env.ATTACKERS ?? '8,16').split(',').map(Number);
const kinds = (process.env.KINDS ?? 'accounts,addresses').split(',');
const serverCpus = process.env.SERVER_CPUS ?? '0,1';
const binaries = process.argv.slice(2);
if (binaries.length === 0) {
  console.error('usage: node bench/records_flood_load.mjs BINARY [BINARY...]');
  process.exit(2);
}
const hasTaskset = (() => { try { execFileSync('taskset', ['-V']); return true; } catch { return false; } })();
const pinned = (cpus, cmd, args) => (hasTaskset ? ['taskset', ['-c', cpus, cmd, ...args]] : [cmd, args]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tmp = tempDir();
const password = 'bench-pass-123';
const costly = `/api/collections/posts/records?${new URLSearchParams({
  perPage: 1, filter: "owner.posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title != 'zz'",
})}`;

function request(url, { method = 'GET', token, body, localAddress } = {}) {
  const headers = {};
  if (token) headers.Authorization = token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, localAddress, agent: false });
    req.on('error', reject);
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        resolve({ status: res.statusCode, json: text ? JSON.parse(text) : null });
      });
    });
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function startServer(binary, index) {
  const dataDir = path.join(tmp.dir, `data${index}`);
  execFileSync(binary, [`--dir=${dataDir}`, 'superuser', 'upsert', 'bench@example.com', password],
    { env: environment(), stdio: 'ignore' });
  const port = await freePort();
  const [cmd, args] = pinned(serverCpus, binary, ['serve', `--dir=${dataDir}`, `--http=127.0.0.1:${port}`]);
  const child = spawn(cmd, args, { env: environment(), stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try { if ((await fetch(`${url}/api/health`)).ok) break; } catch { /* not yet */ }
    if (i > 500) throw new Error(`${binary} did not start`);
    await sleep(20);
  }
  const ok = async (method, p, body, token) => {
    const res = await request(`${url}${p}`, { method, body, token });
    if (res.status >= 300) throw new Error(`${method} ${p}: ${res.status} ${JSON.stringify(res.json)}`);
    return res.json;
  };
  const root = (await ok('POST', '/api/collections/_superusers/auth-with-password',
    { identity: 'bench@example.com', password })).token;
  await ok('PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 500, timeout: 60 } }, root);
  await ok('PATCH', '/api/collections/users', { listRule: '', viewRule: '' }, root);
  await ok('POST', '/api/collections', {
    name: 'posts', type: 'base', listRule: '', viewRule: '', createRule: "@request.auth.id != ''",
    fields: [{ name: 'title', type: 'text' },
      { name: 'owner', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 1 }],
  }, root);
  const signUp = async (name) => {
    const email = `${name}@example.test`;
    const rec = await ok('POST', '/api/collections/users/records', { email, password, passwordConfirm: password, name },
      root);
    return { id: rec.id, token: (await ok('POST', '/api/collections/users/auth-with-password', { identity: email, password })).token };
  };
  const alice = await signUp('alice');
  const bob = await signUp('bob');
  const requests = Array.from({ length: 300 }, (_, i) => ({
    method: 'POST', url: '/api/collections/posts/records', body: { title: `alice ${i}`, owner: alice.id },
  }));
  await ok('POST', '/api/batch', { requests }, alice.token);
  const bobPost = await ok('POST', '/api/collections/posts/records', { title: 'bob-post', owner: bob.id }, bob.token);
  const accounts = [];
  for (let i = 0; i < Math.max(...attackerCounts); i++) accounts.push(await signUp(`mallory${i}`));
  return { child, url, bob, bobPost, accounts };
}

async function measure(server, kind, count) {
  const attackers = kind === 'accounts'
    ? server.accounts.slice(0, count)
    : Array.from({ length: count }, (_, i) => ({ localAddress: `127.0.0.${i + 2}` }));
  let running = true;
  const answered = {};
  const loops = attackers.flatMap((who) => [0, 1].map(async () => {
    while (running) {
      const res = await request(`${server.url}${costly}`, { token: who.token, localAddress: who.localAddress });
      answered[res.status] = (answered[res.status] ?? 0) + 1;
      await sleep(50);
    }
  }));
  await sleep(1500);
  const { bob, bobPost, url } = server;
  const sends = {
    'plain list': () => request(`${url}/api/collections/posts/records?perPage=5`, { token: bob.token }),
    'cheap filter': () => request(`${url}/api/collections/posts/records?filter=${encodeURIComponent("title = 'bob-post'")}`,
      { token: bob.token }),
    view: () => request(`${url}/api/collections/posts/records/${bobPost.id}`, { token: bob.token }),
    write: () => request(`${url}/api/collections/posts/records`,
      { method: 'POST', token: bob.token, body: { title: 'more', owner: bob.id } }),
  };
  const took = Object.fromEntries(Object.keys(sends).map((k) => [k, []]));
  const refused = Object.fromEntries(Object.keys(sends).map((k) => [k, 0]));
  const until = Date.now() + duration * 1000;
  while (Date.now() < until) {
    for (const [name, send] of Object.entries(sends)) {
      const start = process.hrtime.bigint();
      const res = await send();
      took[name].push(Number(process.hrtime.bigint() - start) / 1e6);
      if (res.status !== 200) refused[name]++;
    }
  }
  running = false;
  await Promise.all(loops);
  for (const v of Object.values(took)) v.sort((a, b) => a - b);
  return { took, refused, answered };
}

const servers = [];
for (const [i, binary] of binaries.entries()) servers.push(await startServer(binary, i));
const results = {};
for (let round = 0; round < rounds; round++) {
  for (const kind of kinds) {
    for (const count of attackerCounts) {
      for (const [i, server] of servers.entries()) {
        const r = await measure(server, kind, count);
        const key = `${binaries[i]}|${count} ${kind}`;
        (results[key] ??= []).push(r);
      }
    }
  }
}
for (const server of servers) server.child.kill('SIGTERM');
tmp.cleanup();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log('binary | attackers | request | p50 ms | p99 ms | refused | attackers answered');
for (const [key, rs] of Object.entries(results)) {
  const [binary, attackers] = key.split('|');
  for (const name of Object.keys(rs[0].took)) {
    const p50 = median(rs.map((r) => percentile(r.took[name], 0.5))).toFixed(1);
    const p99 = median(rs.map((r) => percentile(r.took[name], 0.99))).toFixed(1);
    const refusedTotal = rs.reduce((n, r) => n + r.refused[name], 0);
    const answered = JSON.stringify(rs[rs.length - 1].answered);
    console.log(`${path.basename(path.dirname(path.dirname(path.dirname(binary))))} | ${attackers} | ${name} | ${p50} | ${p99} | ${refusedTotal} | ${answered}`);
  }
}
