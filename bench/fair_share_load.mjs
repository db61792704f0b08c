// What another user's everyday requests take while attackers run each of
// the shapes that cost the server most (not a test). Attackers come from
// ATTACKERS loopback addresses (127.0.0.11 on) as guests, or signed in
// where the attack needs it; bob, signed in and from 127.0.0.2, sends
// every 40 ms, without waiting for earlier answers, in turn: a plain list,
// a cheap filtered list, a cheap join filter (owner.name = 'bob'), a view
// of his post, a create, and a PATCH of his post under a cheap joining
// update rule. The attacks (ATTACKS, comma-separated):
//   join     one costly join list at a time per address (past its budget)
//   scan     two scans (`body ~ 'zzzq'`, no join, over 80 rows of 270 kB)
//            in flight per address
//   sort     eight sorts by an unindexed field in flight per address
//   plain    32 plain lists of 1,000 records in flight per address
//   manage   signed-in users viewing alice, whose manage rule's cost grows
//            with her 300 posts, two views in flight each
//   rule     steady creates (4 loops per address) while bob PATCHes under
//            a joining rule that reads ~90,000 rows (his kinds: that PATCH)
// Printed per attack and count: bob's p50/p99/max and statuses per kind,
// the attackers' answers, and a quiet baseline (first case). Each case and
// round gets a fresh server (pinned to SERVER_CPUS, the script to
// CLIENT_CPUS); rounds alternate between the binaries. Run against Release
// builds:
//
//   node bench/fair_share_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (2), DURATION seconds per attack (8), ATTACKERS
// ("1,8,64"), ATTACKS (all), SERVER_CPUS (0,1), CLIENT_CPUS (2-5),
// BOB_EVERY_MS (40): with many attackers each client's fair part of two
// cores is small, and a bob who sends 25 requests a second uses more than
// his, so his own requests queue behind each other; TIMELINE_MS (none):
// also print, per case, bob's answers slower than this as
// "sent-ms:kind:took-ms" from the start of his window, which tells a
// stall that all his requests of a moment share from a steady tail.

import {
  alternate, attackOnThread, binariesFromArgs, prober, request, seed, signedInUser, sleep, startServer, summaries,
} from './server_rounds.mjs';

const binaries = binariesFromArgs('fair_share_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 2);
const duration = Number(process.env.DURATION ?? 8) * 1000;
const counts = (process.env.ATTACKERS ?? '1,8,64').split(',').map(Number);
const attacks = (process.env.ATTACKS ?? 'join,scan,sort,plain,manage,rule').split(',');
const bobFrom = '127.0.0.2';
const bobEveryMs = Number(process.env.BOB_EVERY_MS ?? 40);
const timelineMs = process.env.TIMELINE_MS === undefined ? null : Number(process.env.TIMELINE_MS);
const q = (params) => `?${new URLSearchParams(params)}`;
const deep = "owner.posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title != 'zz'";

const everyday = ['plain list', 'cheap filter', 'cheap join filter', 'view', 'create', 'joined write'];

async function setUp(binary, attack, count) {
  const server = await startServer(binary);
  const owner = { name: 'owner', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 1 };
  await server.ok('PATCH', '/api/collections/users', { listRule: '', viewRule: '' });
  await server.ok('POST', '/api/collections', {
    name: 'posts', type: 'base', listRule: '', viewRule: '', createRule: '@request.auth.id != ""',
    updateRule: "owner = @request.auth.id && owner.name != ''",
    fields: [{ name: 'title', type: 'text' }, { name: 'rank', type: 'number' }, owner],
  });
  await server.ok('POST', '/api/collections', {
    name: 'events', type: 'base', createRule: '', fields: [{ name: 'title', type: 'text' }],
  });
  const alice = await signedInUser(server, 'alice');
  const bob = await signedInUser(server, 'bob');
  await seed(server, 'posts', Array.from({ length: attack === 'plain' ? 1000 : 300 },
    (_, i) => ({ title: `p${i}`, rank: (i * 7919) % 1000, owner: alice.id })));
  const post = await server.ok('POST', '/api/collections/posts/records', { title: 'bob-post', owner: bob.id });
  if (attack === 'scan' || attack === 'sort') {
    await server.ok('POST', '/api/collections', {
      name: 'pages', type: 'base', listRule: '', fields: [{ name: 'body', type: 'text', max: 300000 }],
    });
    const body = 'lorem ipsum dolor sit amet '.repeat(10000);
    for (let i = 0; i < 8; i++) await seed(server, 'pages', Array.from({ length: 10 }, (_, j) => ({ body: `${i}${j}${body}` })));
  }
  const accounts = [];
  if (attack === 'manage') {
    await server.ok('PATCH', '/api/collections/users', {
      manageRule: "@request.auth.id != '' && posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title != 'zz'",
    });
    for (let i = 0; i < count; i++) accounts.push(await signedInUser(server, `viewer${i}`));
  }
  if (attack === 'rule') {
    await server.ok('PATCH', '/api/collections/posts', {
      updateRule: "owner = @request.auth.id && @collection.posts.owner.posts_via_owner.title != 'zz'",
    });
  }
  const paths = attack === 'rule'
    ? [['PATCH', `/api/collections/posts/records/${post.id}`]]
    : [
      ['GET', `/api/collections/posts/records${q({ perPage: 5 })}`],
      ['GET', `/api/collections/posts/records${q({ filter: "title = 'bob-post'" })}`],
      ['GET', `/api/collections/posts/records${q({ filter: "owner.name = 'bob'" })}`],
      ['GET', `/api/collections/posts/records/${post.id}`],
      ['POST', '/api/collections/posts/records'],
      ['PATCH', `/api/collections/posts/records/${post.id}`],
    ];
  const send = (kind, i) => {
    const [method, p] = paths[kind];
    const body = method === 'GET' ? undefined : method === 'POST' ? { title: `b${i}`, owner: bob.id } : { title: 'bob-post' };
    return request(server.url, method, p, { token: bob.token, from: bobFrom, body }).then((a) => ({ ...a, kind }));
  };
  for (let i = 0; i < 2 * paths.length; i++) await send(i % paths.length, i);
  return { server, send, kinds: attack === 'rule' ? ['write under a 90,000-row rule'] : everyday, alice, accounts };
}

// What each attacker sends (as the attack thread's loops' requests), and how
// many at once.
function attackOf(app, attack) {
  const from = (a) => `127.0.0.${11 + (a % 200)}`;
  const get = (path) => (a) => ({ method: 'GET', path, from: from(a) });
  switch (attack) {
    case 'join':
      return { perAddress: 1, requestOf: get(`/api/collections/posts/records${q({ perPage: 1, filter: deep })}`) };
    case 'scan':
      return { perAddress: 2, requestOf: get(`/api/collections/pages/records${q({ perPage: 1, filter: "body ~ 'zzzq'" })}`) };
    case 'sort':
      return { perAddress: 8, requestOf: get(`/api/collections/pages/records${q({ perPage: 1, sort: 'body' })}`) };
    case 'plain':
      return { perAddress: 32, requestOf: get(`/api/collections/posts/records${q({ perPage: 1000 })}`) };
    case 'manage':
      return {
        perAddress: 2,
        requestOf: (a) => ({
          method: 'GET', path: `/api/collections/users/records/${app.alice.id}`, token: app.accounts[a].token, from: from(a),
        }),
      };
    case 'rule':
      return {
        perAddress: 4,
        requestOf: (a) => ({ method: 'POST', path: '/api/collections/events/records', from: from(a), body: { title: 'e' } }),
      };
    default:
      throw new Error(`no attack ${attack}`);
  }
}

async function bobsRequests(app, ms, prefix) {
  const n = app.kinds.length;
  const bob = prober((i) => app.send(i % n, i), { everyMs: bobEveryMs, durationMs: ms });
  const { answers } = await bob.done;
  if (timelineMs !== null && answers.length > 0) {
    const start = Math.min(...answers.map((a) => a.sentAt));
    const slow = answers.filter((a) => a.ms > timelineMs).sort((a, b) => a.sentAt - b.sentAt);
    console.log(`timeline ${prefix}: ${slow.map((a) => `${(a.sentAt - start).toFixed(0)}:${a.kind}:${a.ms.toFixed(0)}`).join(' ')}`);
  }
  return summaries(answers, app.kinds.map((k) => `${prefix}: bob ${k}`));
}

async function run(binary, name, count) {
  const app = await setUp(binary, name, count);
  try {
    const quiet = count === counts[0] ? await bobsRequests(app, 3000, `${name} quiet`) : {};
    const { perAddress, requestOf } = attackOf(app, name);
    const flooding = attackOnThread(app.server.url,
      Array.from({ length: perAddress * count }, (_, loop) => requestOf(Math.floor(loop / perAddress))));
    await sleep(1000);
    const prefix = `${name} from ${count}`;
    const during = await bobsRequests(app, duration, prefix);
    flooding.stop();
    return { ...quiet, ...during, [`${prefix}: attackers' answers`]: await flooding.done };
  } finally { await app.server.stop(); }
}

console.log(`${rounds} rounds per case and binary, attacks of ${duration / 1000} s, bob's requests every ${bobEveryMs} ms`);
for (const name of attacks) {
  for (const n of counts) await alternate(binaries, rounds, (binary) => run(binary, name, n));
}
process.exit(0);
