// What updates of records cost when they arrive together (not a test):
// PATCHes of distinct records and PATCHes of one record, by wrk with many
// connections, against one or more built binaries (best Release builds).
// Each binary gets a fresh data directory with one user and RECORDS notes
// that the user owns (update rule `owner = @request.auth.id`, so each
// update checks its rule with a query). Rounds alternate between the
// binaries, so that a machine shared with other work weighs on each alike;
// the figures are the median and each round's value.
//
//   node bench/record_updates_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (5) per case and binary, DURATION seconds per round
// (5), CONNECTIONS (32), RECORDS (1000), SERVER_CPUS (0,1) and CLIENT_CPUS
// (2-5): the cores of the server and of wrk, when taskset exists.

import {
  alternate, binariesFromArgs, clientCpus, seed, serverCpus, signedInUser, startServer, wrk, wrkScript,
} from './server_rounds.mjs';

const binaries = binariesFromArgs('record_updates_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 5);
const duration = Number(process.env.DURATION ?? 5);
const connections = Number(process.env.CONNECTIONS ?? 32);
const records = Number(process.env.RECORDS ?? 1000);
const noteId = (i) => `n${String(i).padStart(14, '0')}`;

// A server with the notes of one owner, and the owner's token.
async function setUp(binary) {
  const server = await startServer(binary);
  const owner = await signedInUser(server, 'owner');
  await server.ok('POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: '', viewRule: '', updateRule: 'owner = @request.auth.id',
    fields: [{ name: 'title', type: 'text' }, { name: 'body', type: 'text' }, { name: 'n', type: 'number' },
      { name: 'owner', type: 'relation', collectionId: '_qs_users_auth_', maxSelect: 1 }],
  });
  await seed(server, 'notes', Array.from({ length: records },
    (_, i) => ({ id: noteId(i), title: `note ${i}`, body: 'some body text', n: 0, owner: owner.id })));
  return { server, token: owner.token };
}

// The wrk script of a case: PATCHes of a random note of all, or of note 0.
const script = (name, spread) => wrkScript(name, `math.randomseed(os.time())
wrk.method = "PATCH"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = os.getenv("BENCH_TOKEN")
request = function()
  local i = ${spread > 1 ? `math.random(0, ${spread - 1})` : '0'}
  local path = string.format("/api/collections/notes/records/n%014d", i)
  return wrk.format(nil, path, nil, string.format('{"n":%d}', math.random(1, 1000000)))
end
`);

const cases = [
  { name: `PATCH distinct records (${records})`, lua: script('distinct', records) },
  { name: 'PATCH one record', lua: script('one', 1) },
];
const apps = [];
try {
  for (const binary of binaries) apps.push(await setUp(binary));
  console.log(`${connections} connections, ${rounds} rounds of ${duration}s per case and binary, server cores ` +
    `${serverCpus}, wrk cores ${clientCpus}`);
  for (const c of cases) {
    await alternate(binaries, rounds, (binary, r, b) => {
      const { rate, p50, p99 } = wrk(apps[b].server.url, c.lua,
        { connections, seconds: duration, env: { BENCH_TOKEN: apps[b].token } });
      return { [`${c.name}: req/s`]: rate, [`${c.name}: p50 ms`]: p50, [`${c.name}: p99 ms`]: p99 };
    });
  }
} finally {
  for (const app of apps) await app.server.stop();
}
process.exit(0);
