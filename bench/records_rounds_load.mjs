// The record workload of one app, builds side by side (not a test):
// creates with 16 in flight (a guest's under an open rule, and a signed-in
// user's under a rule that is checked), a list of 30 filtered by a text `~`, GET by id,
// a realtime fan-out, and the server's resident memory after the load and
// once it has rested.
// Each round starts every binary on a fresh data directory seeded with
// RECORDS posts and runs the cases in order; rounds alternate between the
// binaries, so that a machine shared with other work weighs on each alike;
// the figures are the median and each round's value.
//
//   node bench/records_rounds_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (3), DURATION seconds per case (8), RECORDS (10000),
// LIST_CONNECTIONS (8: one client's filtered lists at once stay within what
// the server lets one address run in parallel), CONNECTIONS (64) for GET by
// id, SUBSCRIBERS (1000) guests subscribed over realtime to the posts, which
// then get FAN_OUT_CREATES (20) creates one after another (0: no fan-out;
// it needs the test peers, scripts/install-deps test, for the EventSource
// client), REST seconds before the resting RSS (5), SERVER_CPUS (0,1) and
// CLIENT_CPUS (2-5): the cores of the server and of wrk, when taskset exists.

import { readFileSync } from 'node:fs';

import { rssKB } from './load_common.mjs';
import {
  alternate, binariesFromArgs, seed, signedInUser, sleep, startServer, subscribers, wrk, wrkScript,
} from './server_rounds.mjs';

const binaries = binariesFromArgs('records_rounds_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 3);
const duration = Number(process.env.DURATION ?? 8);
const records = Number(process.env.RECORDS ?? 10000);
const listConnections = Number(process.env.LIST_CONNECTIONS ?? 8);
const connections = Number(process.env.CONNECTIONS ?? 64);
const rest = Number(process.env.REST ?? 5);
const subscriberCount = Number(process.env.SUBSCRIBERS ?? 1000);
const fanOutCreates = Number(process.env.FAN_OUT_CREATES ?? 20);
const peakKB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
const postId = (i) => `p${String(i).padStart(14, '0')}`;

async function setUp(binary) {
  const server = await startServer(binary);
  await server.ok('POST', '/api/collections', {
    name: 'posts', type: 'base', listRule: '', viewRule: '', createRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'body', type: 'text' }, { name: 'n', type: 'number' }],
  });
  await seed(server, 'posts', Array.from({ length: records },
    (_, i) => ({ id: postId(i), title: `post ${i} alpha`, body: 'some body text of a post', n: i })));
  // The creates go to a collection of their own, so that the reads find
  // the same posts whatever rate the creates reached.
  const fields = [{ name: 'title', type: 'text' }, { name: 'body', type: 'text' }, { name: 'n', type: 'number' }];
  await server.ok('POST', '/api/collections', { name: 'drafts', type: 'base', createRule: '', fields });
  // And creates whose rule is checked: a signed-in user's.
  await server.ok('POST', '/api/collections', {
    name: 'notes', type: 'base', createRule: '@request.auth.id != ""', fields,
  });
  server.user = await signedInUser(server, 'writer');
  return server;
}

const createLua = wrkScript('create', `wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  return wrk.format(nil, "/api/collections/drafts/records", nil, '{"title":"a new post","body":"some body text of a post","n":-1}')
end
`);
const userCreateLua = wrkScript('user-create', `wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = os.getenv("BENCH_TOKEN")
request = function()
  return wrk.format(nil, "/api/collections/notes/records", nil, '{"title":"a new note","body":"some body text of a note","n":-1}')
end
`);
const getLua = wrkScript('get', `math.randomseed(os.time())
request = function()
  return wrk.format("GET", string.format("/api/collections/posts/records/p%014d", math.random(0, ${records - 1})))
end
`);
const listLua = wrkScript('list', `request = function()
  return wrk.format("GET", "/api/collections/posts/records?filter=title%20~%20%2777%27&perPage=30")
end
`);

await alternate(binaries, rounds, async (binary) => {
  const server = await setUp(binary);
  try {
    const got = {};
    const run = (label, lua, c) => {
      const { rate, p99 } = wrk(server.url, lua, { connections: c, seconds: duration, env: { BENCH_TOKEN: server.user.token } });
      got[`${label}: req/s`] = rate;
      got[`${label}: p99 ms`] = p99;
    };
    got['RSS after the seed, MB'] = rssKB(server.pid) / 1024;
    run('creates, 16 in flight', createLua, 16);
    run('creates of a signed-in user, rule checked, 16 in flight', userCreateLua, 16);
    run(`list of 30 by title ~, ${listConnections} connections`, listLua, listConnections);
    run(`GET by id, ${connections} connections`, getLua, connections);
    if (subscriberCount > 0) {
      // The fan-out: creates one after another, each waited for until
      // every subscriber has its event.
      const subs = await subscribers(server, subscriberCount, 'posts');
      const started = process.hrtime.bigint();
      for (let i = 0; i < fanOutCreates; i++) {
        await server.ok('POST', '/api/collections/posts/records', { title: 'fan-out', body: 'x', n: -2 }, '');
        const until = Date.now() + 10000;
        while (subs.events() < (i + 1) * subscriberCount && Date.now() < until) await sleep(1);
      }
      got[`fan-out to ${subscriberCount} subscribers, ms per create`] =
        Number(process.hrtime.bigint() - started) / 1e6 / fanOutCreates;
      got['fan-out events missed'] = fanOutCreates * subscriberCount - subs.events();
      got['RSS with the subscribers, MB'] = rssKB(server.pid) / 1024;
      subs.close();
      await sleep(500);
    }
    got['RSS after the load, MB'] = rssKB(server.pid) / 1024;
    got['peak RSS, MB'] = peakKB(server.pid) / 1024;
    await sleep(rest * 1000);
    got[`RSS ${rest} s after the load, MB`] = rssKB(server.pid) / 1024;
    return got;
  } finally {
    await server.stop();
  }
});
process.exit(0);
