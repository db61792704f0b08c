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
// a view of his post and a PATCH of one of his notes. Printed: p50/p99/max
// and statuses (429s among them) of each of bob's kinds, what the
// attackers were answered, and a quiet baseline. Each case and round gets
// a fresh server (pinned to SERVER_CPUS, the script to CLIENT_CPUS); rounds
// alternate between the binaries. Run against Release builds:
//
//   node bench/records_flood_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (2) per case and binary, DURATION seconds per attack
// (12), ATTACKERS ("8,16"), KINDS ("accounts,addresses"), SERVER_CPUS
// (0,1), CLIENT_CPUS (2-5).

import {
  alternate, attack, binariesFromArgs, prober, request, seed, signedInUser, sleep, startServer, summaries,
} from './server_rounds.mjs';

const binaries = binariesFromArgs('records_flood_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 2);
const duration = Number(process.env.DURATION ?? 12) * 1000;
const attackerCounts = (process.env.ATTACKERS ?? '8,16').split(',').map(Number);
const attackerKinds = (process.env.KINDS ?? 'accounts,addresses').split(',');
const bobFrom = '127.0.0.2';
const accountsFrom = '127.0.0.3';
const costly = `/api/collections/posts/records?${new URLSearchParams({
  perPage: 1, filter: "owner.posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title != 'zz'",
})}`;
const kinds = ['plain list', 'cheap filtered list', 'view', 'write'];

// A server with public users and posts, alice's 300 posts, bob's post and
// 20 notes, and `accounts` signed-in attackers.
async function setUp(binary, accounts) {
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
  const paths = [
    ['GET', '/api/collections/posts/records'],
    ['GET', `/api/collections/posts/records?${new URLSearchParams({ filter: "title = 'bob-post'" })}`],
    ['GET', `/api/collections/posts/records/${post.id}`],
    ['PATCH', (i) => `/api/collections/notes/records/${noteId(i)}`],
  ];
  const send = (kind, i) => {
    const [method, p] = paths[kind];
    return request(server.url, method, typeof p === 'function' ? p(i) : p,
      { token: bob.token, from: bobFrom, body: method === 'PATCH' ? { title: `b${i}` } : undefined })
      .then((a) => ({ ...a, kind }));
  };
  // Warm: the first requests of a connection and a statement cost more.
  for (let i = 0; i < 20; i++) await send(i % 4, i);
  return { server, send, attackers };
}

// bob's four kinds in turn, every 50 ms, for `ms`; a summary per kind.
async function bobsRequests(app, ms, prefix) {
  const bob = prober((i) => app.send(i % 4, i), { everyMs: 50, durationMs: ms });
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

console.log(`${rounds} rounds per case and binary, attacks of ${duration / 1000} s, ` +
  "bob's requests every 50 ms (each kind every 200 ms)");
for (const kind of attackerKinds) {
  for (const n of attackerCounts) await alternate(binaries, rounds, (binary) => flood(binary, kind, n));
}
process.exit(0);
