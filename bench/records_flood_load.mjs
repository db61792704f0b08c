// What another user's requests take while many clients flood a costly list
// (not a test): ATTACKERS clients, either signed-in accounts (all from one
// address, 127.0.0.3) or guests each from a loopback address of its own
// (127.0.0.11 on; the server tells guests apart by their address), each
// keep two of
//   GET /api/collections/posts/records?perPage=1&filter=owner.posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title != 'zz'
// in flight (alice owns 300 posts: far past any budget; 50 ms between an
// answer and the next), while bob, signed in and from an address of his
// own, sends every 50 ms, without waiting for the earlier answers, in
// turn: a plain list of posts, a cheap filtered list (title = 'bob-post'),
// a view of his post, a PATCH of one of his notes and a health check.
// Printed: p50/p99/max and statuses (429s among them) of each of bob's
// kinds, what the attackers were answered (and how many 200s a second),
// and a quiet baseline. Each case and round gets a fresh server (pinned to
// SERVER_CPUS, the script to CLIENT_CPUS); rounds alternate between the
// binaries. Run against Release builds:
//
//   node bench/records_flood_load.mjs BINARY [BINARY...]
//
// Besides the costly lists ("costly"), ATTACKS may name floods of cheap
// work from ADDRESSES guest addresses (127.0.0.11 on) each:
// - "plainlists": plain lists of 1,000 small records (no filter, no sort),
//   32 in flight from one address, 4 from each of more, no pause;
// - "slowreaders": 400 connections in all asking for a 2.5 MB list of
//   1,000 records and then not reading it, each let go after 2-5 s and
//   opened again;
// - "signups": guests signing up (a password hash each), 4 at once from
//   one address, one from each of more.
//
// Environment: ROUNDS (2) per case and binary, DURATION seconds per attack
// (12), ATTACKS ("costly"), ATTACKERS ("8,16") and KINDS
// ("accounts,addresses") of the costly lists, ADDRESSES ("1,8,64") of the
// other attacks, SERVER_CPUS (0,1), CLIENT_CPUS (2-5).

import net from 'node:net';

import {
  alternate, attack, binariesFromArgs, prober, request, seed, signedInUser, sleep, startServer, summaries,
} from './server_rounds.mjs';

const binaries = binariesFromArgs('records_flood_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 2);
const duration = Number(process.env.DURATION ?? 12) * 1000;
const attackerCounts = (process.env.ATTACKERS ?? '8,16').split(',').map(Number);
const attackerKinds = (process.env.KINDS ?? 'accounts,addresses').split(',');
const attacks = (process.env.ATTACKS ?? 'costly').split(',');
const addressCounts = (process.env.ADDRESSES ?? '1,8,64').split(',').map(Number);
const bobFrom = '127.0.0.2';
const accountsFrom = '127.0.0.3';
const costly = `/api/collections/posts/records?${new URLSearchParams({
  perPage: 1, filter: "owner.posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title != 'zz'",
})}`;
const kinds = ['plain list', 'cheap filtered list', 'view', 'write', 'health'];

// A server with public users and posts, alice's 300 posts, bob's post and
// 20 notes, and `accounts` signed-in attackers; with `pages`, 1,000 small
// items and 1,000 pages of 2.5 KB for the cheap floods.
async function setUp(binary, accounts, pages = false) {
  const server = await startServer(binary);
  const owner = { name: 'owner', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 1 };
  await server.ok('PATCH', '/api/collections/users', { listRule: '', viewRule: '' });
  await server.ok('POST', '/api/collections', {
    name: 'posts', type: 'base', listRule: '', viewRule: '', fields: [{ name: 'title', type: 'text' }, owner],
  });
  const mine = 'owner = @request.auth.id';
  await server.ok('POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: mine, viewRule: mine, updateRule: mine,
    fields: [{ name: 'title', type: 'text' }, owner],
  });
  const alice = await signedInUser(server, 'alice');
  const bob = await signedInUser(server, 'bob');
  const attackers = [];
  for (let i = 0; i < accounts; i++) attackers.push(await signedInUser(server, `mallory${i}`));
  await seed(server, 'posts', Array.from({ length: 300 }, (_, i) => ({ title: `p${i}`, owner: alice.id })));
  const post = await server.ok('POST', '/api/collections/posts/records', { title: 'bob-post', owner: bob.id });
  const noteId = (i) => `n${String(i % 20).padStart(14, '0')}`;
  await seed(server, 'notes', Array.from({ length: 20 }, (_, i) => ({ id: noteId(i), title: `n${i}`, owner: bob.id })));
  if (pages) {
    for (const [name, size] of [['items', 80], ['pages', 2500]]) {
      await server.ok('POST', '/api/collections', {
        name, type: 'base', listRule: '', viewRule: '', fields: [{ name: 'body', type: 'text', max: 10000 }],
      });
      await seed(server, name, Array.from({ length: 1000 }, (_, i) => ({ body: `${i} `.padEnd(size, 'x') })));
    }
  }
  const paths = [
    ['GET', '/api/collections/posts/records'],
    ['GET', `/api/collections/posts/records?${new URLSearchParams({ filter: "title = 'bob-post'" })}`],
    ['GET', `/api/collections/posts/records/${post.id}`],
    ['PATCH', (i) => `/api/collections/notes/records/${noteId(i)}`],
    ['GET', '/api/health'],
  ];
  const send = (kind, i) => {
    const [method, p] = paths[kind];
    return request(server.url, method, typeof p === 'function' ? p(i) : p,
      { token: bob.token, from: bobFrom, body: method === 'PATCH' ? { title: `b${i}` } : undefined })
      .then((a) => ({ ...a, kind }));
  };
  // Warm: the first requests of a connection and a statement cost more.
  for (let i = 0; i < 20; i++) await send(i % kinds.length, i);
  return { server, send, attackers };
}

// bob's kinds in turn, every 50 ms, for `ms`; a summary per kind.
async function bobsRequests(app, ms, prefix) {
  const bob = prober((i) => app.send(i % kinds.length, i), { everyMs: 50, durationMs: ms });
  return summaries((await bob.done).answers, kinds.map((k) => `${prefix}: bob ${k}`));
}

async function flood(binary, kind, count) {
  const app = await setUp(binary, kind === 'accounts' ? count : 0);
  try {
    const first = kind === attackerKinds[0] && count === attackerCounts[0];
    const quiet = first ? await bobsRequests(app, 3000, 'quiet') : {};
    const attackers = kind === 'accounts'
      ? app.attackers.map(({ token }) => ({ token, from: accountsFrom }))
      : Array.from({ length: count }, (_, a) => ({ from: `127.0.0.${11 + a}` }));
    // Two loops of each attacker.
    const flooding = attack(2 * attackers.length, (i, loop) =>
      request(app.server.url, 'GET', costly, attackers[loop >> 1]).then(async (a) => { await sleep(50); return a; }));
    await sleep(500);
    const prefix = `${count} ${kind}`;
    const during = await bobsRequests(app, duration, prefix);
    flooding.stop();
    return { ...quiet, ...during, [`${prefix}: attackers' answers`]: await flooding.done };
  } finally { await app.server.stop(); }
}

// A connection from `from` that asks for `p` and reads nothing of the
// answer but its first bytes; destroyed after `holdMs`. Resolves with the
// answer's status (0: none came).
function slowReader(url, p, from, holdMs) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve) => {
    let status = 0;
    const socket = net.connect({ host: hostname, port: Number(port), localAddress: from });
    const timer = setTimeout(() => socket.destroy(), holdMs);
    socket.on('connect', () => socket.write(`GET ${p} HTTP/1.1\r\nHost: ${hostname}\r\n\r\n`));
    socket.once('data', (chunk) => {
      status = Number(/^HTTP\/1\.1 (\d+)/.exec(chunk.toString('latin1'))?.[1] ?? 0);
      socket.pause();
    });
    socket.on('error', () => {});
    socket.on('close', () => { clearTimeout(timer); resolve({ status, json: null }); });
  });
}

// One attack of cheap work from `count` addresses (see the top).
function cheapFlood(app, what, count) {
  const from = (loop, perAddress) => ({ from: `127.0.0.${11 + Math.floor(loop / perAddress)}` });
  if (what === 'plainlists') {
    const per = count === 1 ? 32 : 4;
    return attack(per * count, (i, loop) =>
      request(app.server.url, 'GET', '/api/collections/items/records?perPage=1000', { ...from(loop, per), discard: true }));
  }
  if (what === 'slowreaders') {
    const per = Math.ceil(400 / count);
    return attack(per * count, (i, loop) => slowReader(app.server.url, '/api/collections/pages/records?perPage=1000',
      from(loop, per).from, 2000 + Math.floor(Math.random() * 3000)));
  }
  const per = count === 1 ? 4 : 1;
  return attack(per * count, (i, loop) => request(app.server.url, 'POST', '/api/collections/users/records', {
    ...from(loop, per), body: { email: `guest${i}@example.test`, password: 'guest-pass-123', passwordConfirm: 'guest-pass-123' },
  }));
}

async function cheap(binary, what, count) {
  const app = await setUp(binary, 0, true);
  try {
    const quiet = count === addressCounts[0] ? await bobsRequests(app, 3000, `${what} quiet`) : {};
    const flooding = cheapFlood(app, what, count);
    await sleep(500);
    const prefix = `${what} from ${count}`;
    const during = await bobsRequests(app, duration, prefix);
    flooding.stop();
    const answers = await flooding.done;
    return { ...quiet, ...during, [`${prefix}: attackers' answers`]: answers,
      [`${prefix}: attackers' 200s a second`]: (answers[200] ?? 0) / ((duration + 500) / 1000) };
  } finally { await app.server.stop(); }
}

console.log(`${rounds} rounds per case and binary, attacks of ${duration / 1000} s, ` +
  `bob's requests every 50 ms (each kind every ${50 * kinds.length} ms)`);
for (const what of attacks) {
  if (what === 'costly') {
    for (const kind of attackerKinds) {
      for (const n of attackerCounts) await alternate(binaries, rounds, (binary) => flood(binary, kind, n));
    }
    continue;
  }
  for (const n of addressCounts) await alternate(binaries, rounds, (binary) => cheap(binary, what, n));
}
process.exit(0);
