// What another user's requests take while guests from several addresses
// flood a costly list (not a test): ATTACKERS guests, each from a loopback
// address of its own (127.0.0.11 on; the server tells clients apart by
// their address), each repeat one at a time
//   GET /api/collections/posts/records?perPage=1&filter=owner.posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title != 'zz'
// (alice owns 300 posts: far past any budget), while bob, signed in and
// from an address of his own, sends every 50 ms, without waiting for the
// earlier answers, in turn: a plain list of posts, a cheap filtered list
// (title = 'bob-post'), a view of his post and a PATCH of one of his notes.
// Printed: p50/p99/max and statuses (429s among them) of each of bob's
// kinds, what the attackers were answered, and a quiet baseline. Each case
// and round gets a fresh server (pinned to SERVER_CPUS, the script to
// CLIENT_CPUS); rounds alternate between the binaries. Run against Release
// builds:
//
//   node bench/read_flood_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (2) per case and binary, DURATION seconds per attack
// (12), ATTACKERS ("8,16"), SERVER_CPUS (0,1), CLIENT_CPUS (2-5).

import {
  alternate, binariesFromArgs, prober, request, seed, signedInUser, sleep, startServer, summary,
} from './server_rounds.mjs';

const binaries = binariesFromArgs('read_flood_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 2);
const duration = Number(process.env.DURATION ?? 12) * 1000;
const attackerCounts = (process.env.ATTACKERS ?? '8,16').split(',').map(Number);
const bobFrom = '127.0.0.2';
const costly = `/api/collections/posts/records?${new URLSearchParams({
  perPage: 1, filter: "owner.posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title != 'zz'",
})}`;
const kinds = ['plain list', 'cheap filtered list', 'view', 'write'];

async function setUp(binary) {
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
  return { server, send };
}

// bob's four kinds in turn, every 50 ms, for `ms`; a summary per kind.
async function bobsRequests(app, ms, prefix) {
  const bob = prober((i) => app.send(i % 4, i), { everyMs: 50, durationMs: ms });
  const { answers } = await bob.done;
  const out = {};
  for (let k = 0; k < kinds.length; k++) out[`${prefix}: bob ${kinds[k]}`] = summary(answers.filter((a) => a.kind === k));
  return out;
}

async function flood(binary, attackers) {
  const app = await setUp(binary);
  try {
    const quiet = attackers === attackerCounts[0] ? await bobsRequests(app, 3000, 'quiet') : {};
    let stopped = false;
    const statuses = {};
    const loops = Array.from({ length: attackers }, async (_, a) => {
      while (!stopped) {
        const res = await request(app.server.url, 'GET', costly, { from: `127.0.0.${11 + a}` });
        const key = res.status === 400 || res.status === 429 ? `${res.status} ${res.json?.message ?? ''}` : res.status;
        statuses[key] = (statuses[key] ?? 0) + 1;
      }
    });
    await sleep(500);
    const during = await bobsRequests(app, duration, `${attackers} addresses`);
    stopped = true;
    await Promise.all(loops);
    return { ...quiet, ...during, [`${attackers} addresses: attackers' answers`]: statuses };
  } finally { await app.server.stop(); }
}

console.log(`${rounds} rounds per case and binary, attacks of ${duration / 1000} s, bob's requests every 50 ms (each kind every 200 ms)`);
for (const n of attackerCounts) await alternate(binaries, rounds, (binary) => flood(binary, n));
process.exit(0);
