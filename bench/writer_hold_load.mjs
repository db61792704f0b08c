// How long another user's unrelated write takes while one client makes the
// server's writes costly (not a test): bob PATCHes his own notes every
// 100 ms, without waiting for the earlier answers, while
//   - quiet: nothing else runs;
//   - rule: alice keeps 16 PATCHes of her own `locks` rows in flight, whose
//     update rule walks her 300 posts three times over
//     (owner.posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title);
//   - deletes: alice deletes her own posts 16 at a time while 3 guests
//     are subscribed to the posts over realtime with a filter that costly;
//   - cascade: an account owning 60 items (whose owner relation cascades)
//     deletes itself while 2 guests are subscribed to the items with a
//     filter as costly (user.posts_via_owner... from alice); bob's writes are timed until the delete is answered;
//   - batch50x1, batch50x8, batch50x64, batch1000x1, batch1000x8,
//     batch1000x64: guests from 1, 8 or 64 addresses, each sending batches
//     of 50 or 1,000 creates (no rule) one after another (the owner allows
//     1,000 a batch).
// Each case and round gets a fresh server (pinned to SERVER_CPUS, the
// script to CLIENT_CPUS); rounds alternate between the binaries. Printed:
// bob's p50/p99/max and statuses, the attacker's answers, the delete's
// time. Run against Release builds:
//
//   node bench/writer_hold_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (2) per case and binary, DURATION seconds of each
// attack (12), CASES ("quiet,rule,deletes,cascade"; the batch cases are
// named one by one), DELETABLE (10000)
// posts alice may delete, SERVER_CPUS (0,1), CLIENT_CPUS (2-5). Needs the test peers (scripts/install-deps test) for
// the EventSource client.

import {
  alternate, attack, binariesFromArgs, prober, request, seed, signedInUser, sleep, startServer, subscribers, summary,
} from './server_rounds.mjs';

const binaries = binariesFromArgs('writer_hold_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 2);
const duration = Number(process.env.DURATION ?? 12) * 1000;
const cases = (process.env.CASES ?? 'quiet,rule,deletes,cascade').split(',');
const costlyPath = 'owner.posts_via_owner.owner.posts_via_owner.owner.posts_via_owner.title';
const bobFrom = '127.0.0.2';
const aliceFrom = '127.0.0.3';
// Enough posts to delete that the deletes last the whole attack.
const deletable = Number(process.env.DELETABLE ?? 10000);

// A server with public users and posts, alice's 300 posts (and `extra`
// more she may delete), her 16 locks, bob's 20 notes, and mallory's 60
// items that go with her account (each naming alice too, where the costly
// realtime filter of the items starts).
async function setUp(binary, extra = 0) {
  const server = await startServer(binary);
  const relation = (name, collectionId, more = {}) => ({ name, type: 'relation', collectionId, maxSelect: 1, ...more });
  await server.ok('PATCH', '/api/collections/users', { listRule: '', viewRule: '', deleteRule: 'id = @request.auth.id' });
  await server.ok('POST', '/api/collections', {
    name: 'posts', type: 'base', listRule: '', viewRule: '', deleteRule: 'owner = @request.auth.id',
    fields: [{ name: 'title', type: 'text' }, relation('owner', '_qs_users_auth_')],
  });
  const mine = 'owner = @request.auth.id';
  await server.ok('POST', '/api/collections', {
    name: 'locks', type: 'base', listRule: mine, viewRule: mine,
    updateRule: `owner = @request.auth.id && ${costlyPath} != 'locked'`,
    fields: [{ name: 'title', type: 'text' }, relation('owner', '_qs_users_auth_')],
  });
  await server.ok('POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: mine, viewRule: mine, updateRule: mine,
    fields: [{ name: 'title', type: 'text' }, relation('owner', '_qs_users_auth_')],
  });
  await server.ok('POST', '/api/collections', {
    name: 'events', type: 'base', createRule: '', fields: [{ name: 'title', type: 'text' }],
  });
  await server.ok('PATCH', '/api/settings', { batch: { enabled: true, maxRequests: 1000 } });
  await server.ok('POST', '/api/collections', {
    name: 'items', type: 'base', listRule: '', viewRule: '',
    fields: [{ name: 'title', type: 'text' }, relation('owner', '_qs_users_auth_', { cascadeDelete: true }),
      relation('user', '_qs_users_auth_')],
  });
  const alice = await signedInUser(server, 'alice');
  const bob = await signedInUser(server, 'bob');
  const mallory = await signedInUser(server, 'mallory');
  const id = (prefix, i) => `${prefix}${String(i).padStart(14, '0')}`;
  await seed(server, 'posts', Array.from({ length: 300 + extra }, (_, i) => ({ id: id('p', i), title: `p${i}`, owner: alice.id })));
  await seed(server, 'locks', Array.from({ length: 16 }, (_, i) => ({ id: id('l', i), title: `l${i}`, owner: alice.id })));
  await seed(server, 'notes', Array.from({ length: 20 }, (_, i) => ({ id: id('n', i), title: `n${i}`, owner: bob.id })));
  await seed(server, 'items', Array.from({ length: 60 }, (_, i) => ({ title: `i${i}`, owner: mallory.id, user: alice.id })));
  const bobPatch = (i) => request(server.url, 'PATCH', `/api/collections/notes/records/${id('n', i % 20)}`,
    { body: { title: `b${i}` }, token: bob.token, from: bobFrom });
  // Warm: the first requests of a connection and a statement cost more.
  for (let i = 0; i < 20; i++) await bobPatch(i);
  return {
    server, alice, bob, mallory, bobPatch,
    lockId: (i) => id('l', i), deletableId: (i) => id('p', 300 + i),
  };
}

// bob's writes while `attack` runs for the duration (or until it ends).
// `seconds`: how long bob's writes were timed (shorter when the attack
// ran out of what to do).
async function timedDuring(app, start) {
  const running = start();
  await sleep(300);
  const bob = prober(app.bobPatch, { everyMs: 100 });
  const started = Date.now();
  const until = started + duration;
  while (Date.now() < until && !running.ended?.()) await sleep(50);
  bob.stop();
  const seconds = (Date.now() - started) / 1000;
  running.stop();
  const [probes, attacker] = await Promise.all([bob.done, running.done]);
  return { bob: summary(probes.answers), attacker, seconds };
}

const runs = {
  async quiet(binary) {
    const app = await setUp(binary);
    try {
      const bob = prober(app.bobPatch, { everyMs: 100, durationMs: Math.min(duration, 5000) });
      return { 'quiet: bob PATCH': summary((await bob.done).answers) };
    } finally { await app.server.stop(); }
  },
  async rule(binary) {
    const app = await setUp(binary);
    try {
      const { bob, attacker } = await timedDuring(app, () => attack(16, (i, loop) => request(app.server.url, 'PATCH',
        `/api/collections/locks/records/${app.lockId(loop)}`, { body: { title: `t${i}` }, token: app.alice.token, from: aliceFrom })));
      return { 'rule: bob PATCH': bob, 'rule: alice answers': attacker };
    } finally { await app.server.stop(); }
  },
  async deletes(binary) {
    const app = await setUp(binary, deletable);
    const subs = await subscribers(app.server, 3, 'posts', `${costlyPath} != 'zz'`);
    try {
      let deleted = 0;
      const { bob, attacker, seconds } = await timedDuring(app, () => {
        const a = attack(16, (i) => request(app.server.url, 'DELETE', `/api/collections/posts/records/${app.deletableId(i)}`,
          { token: app.alice.token, from: aliceFrom }).then((r) => { deleted++; return r; }), { limit: deletable });
        return { ...a, ended: () => deleted >= deletable };
      });
      return { 'deletes: bob PATCH': bob, 'deletes: alice answers': attacker, 'deletes: subscribe statuses': subs.statuses.join(' '),
        'deletes: deletes answered': deleted, 'deletes: seconds timed': seconds };
    } finally { subs.close(); await app.server.stop(); }
  },
  async cascade(binary) {
    const app = await setUp(binary);
    const subs = await subscribers(app.server, 2, 'items', `user.${costlyPath.slice('owner.'.length)} != 'zz'`);
    try {
      const deleting = request(app.server.url, 'DELETE', `/api/collections/users/records/${app.mallory.id}`,
        { token: app.mallory.token, from: aliceFrom });
      await sleep(300);
      const bob = prober(app.bobPatch, { everyMs: 100 });
      const deleted = await deleting;
      await sleep(500);
      bob.stop();
      const left = await app.server.ok('GET', `/api/collections/items/records?filter=${encodeURIComponent(`owner = '${app.mallory.id}'`)}`);
      return { 'cascade: bob PATCH': summary((await bob.done).answers), 'cascade: delete ms': deleted.ms,
        'cascade: delete status': deleted.status, 'cascade: items left': left.totalItems,
        'cascade: subscribe statuses': subs.statuses.join(' ') };
    } finally { subs.close(); await app.server.stop(); }
  },
};

// Guests from `addresses` addresses (127.0.1.x), one batch of `size`
// creates in flight from each.
function batchCase(size, addresses) {
  return async (binary) => {
    const app = await setUp(binary);
    const batch = { requests: Array.from({ length: size }, (_, i) => ({
      method: 'POST', url: '/api/collections/events/records', body: { title: `e${i}` },
    })) };
    try {
      const label = `batch ${size} x ${addresses}`;
      let created = 0;
      const { bob, attacker, seconds } = await timedDuring(app, () => attack(addresses, (i, loop) =>
        request(app.server.url, 'POST', '/api/batch', { body: batch, from: `127.0.1.${loop + 1}` })
          .then((r) => { if (r.status === 200) created += size; return r; })));
      return { [`${label}: bob PATCH`]: bob, [`${label}: guests' answers`]: attacker,
        [`${label}: records created a second`]: Math.round(created / seconds) };
    } finally { await app.server.stop(); }
  };
}
for (const size of [50, 1000]) {
  for (const addresses of [1, 8, 64]) runs[`batch${size}x${addresses}`] = batchCase(size, addresses);
}

console.log(`${rounds} rounds per case and binary, attacks of ${duration / 1000} s, bob's PATCH every 100 ms`);
for (const c of cases) await alternate(binaries, rounds, (binary) => runs[c](binary));
process.exit(0);
