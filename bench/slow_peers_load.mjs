// What another client's requests take while slow peers would hold the
// server's handler threads (not a test): a client of its own address sends
// every 50 ms, without waiting for the earlier answers, in turn GET
// /api/health and a GET of a public record, while
//   - trickle: 24 raw HTTP/1.1 connections each POST a multipart create
//     with a file (Content-Length 10,000,000), its file headers, then 1,100
//     bytes every 5 s;
//   - headers: 16 connections send the headers of that create and no
//     body byte, each opened again once the server closes it;
//   - notify20, notify40: one guest sends 20 (40) creates at once into a
//     collection with an on-create notify automation, whose mail server
//     (this script's own, on loopback) answers each command 5 s late.
// The attack lasts DURATION seconds (the creates are sent at its start);
// then the slow connections are closed and the timed requests waited for,
// so a request held by the attack shows at most about that long. Each case
// and round gets a fresh server (pinned to SERVER_CPUS, the script to
// CLIENT_CPUS); rounds alternate between the binaries. Run against Release
// builds:
//
//   node bench/slow_peers_load.mjs BINARY [BINARY...]
//
// Environment: ROUNDS (2) per case and binary, DURATION seconds per attack
// (12), CASES ("quiet,trickle,headers,notify20,notify40"), SMTP_DELAY_MS
// (5000), PROBE_TIMEOUT seconds (60: a timed request unanswered by then
// counts with that time and status 0), SERVER_CPUS (0,1), CLIENT_CPUS (2-5).

import net from 'node:net';

import {
  alternate, binariesFromArgs, prober, request, sleep, startServer, summaries, summary,
} from './server_rounds.mjs';
import { slowSmtp } from '../tests/e2e/harness.mjs';

const binaries = binariesFromArgs('slow_peers_load.mjs');
const rounds = Number(process.env.ROUNDS ?? 2);
const duration = Number(process.env.DURATION ?? 12) * 1000;
const cases = (process.env.CASES ?? 'quiet,trickle,headers,notify20,notify40').split(',');
const smtpDelay = Number(process.env.SMTP_DELAY_MS ?? 5000);
const probeFrom = '127.0.0.2';
const attackFrom = '127.0.0.3';
// A timed request unanswered this long counts with this time and status 0.
const probeTimeout = Number(process.env.PROBE_TIMEOUT ?? 60) * 1000;

// `count` raw connections from the attacker's address that send `head`,
// then `chunk` every `everyMs` (if any); each opened again when the server
// closes it. stop() ends them; `opened` counts the connections made.
function slowConnections(port, count, head, chunk, everyMs) {
  let stopped = false;
  const socks = new Set();
  const stats = { opened: 0 };
  const open = () => {
    if (stopped) return;
    stats.opened++;
    const sock = net.connect({ port, host: '127.0.0.1', localAddress: attackFrom });
    socks.add(sock);
    let timer = null;
    sock.on('error', () => {});
    sock.on('data', () => {});
    sock.on('close', () => {
      socks.delete(sock);
      if (timer) clearInterval(timer);
      setTimeout(open, 50);
    });
    sock.write(head);
    if (chunk) timer = setInterval(() => sock.write(chunk), everyMs);
  };
  for (let i = 0; i < count; i++) open();
  return { stats, stop() { stopped = true; for (const s of socks) s.destroy(); } };
}

async function setUp(binary) {
  const server = await startServer(binary);
  await server.ok('POST', '/api/collections', {
    name: 'docs', type: 'base', createRule: '',
    fields: [{ name: 'file', type: 'file', maxSelect: 1, maxSize: 20 << 20 }],
  });
  await server.ok('POST', '/api/collections', {
    name: 'notes', type: 'base', listRule: '', viewRule: '', fields: [{ name: 'title', type: 'text' }],
  });
  await server.ok('POST', '/api/collections', {
    name: 'tasks', type: 'base', createRule: '',
    fields: [{ name: 'title', type: 'text' }, { name: 'owner', type: 'text' }],
  });
  await server.ok('POST', '/api/collections/qs_crons/records', {
    jobId: 'notify-create', collection: 'tasks', enabled: true, specHash: 'spec-notify', schedule: 'on-create',
    action: { actions: [{ type: 'notify', to: '{{owner}}', subject: 'New {{title}}', body: 'Hello' }] },
    compiled: { filter: '' },
  });
  const note = await server.ok('POST', '/api/collections/notes/records', { title: 'read me' });
  const send = (i) => (i % 2 === 0
    ? request(server.url, 'GET', '/api/health', { from: probeFrom, timeoutMs: probeTimeout })
    : request(server.url, 'GET', `/api/collections/notes/records/${note.id}`, { from: probeFrom, timeoutMs: probeTimeout }))
    .then((a) => ({ ...a, kind: i % 2 }));
  for (let i = 0; i < 20; i++) await send(i);
  return { server, send };
}

// The timed requests while `attack()` runs for the duration; `attack`
// gives { stop, stats }.
async function timed(app, name, attack) {
  const running = await attack();
  await sleep(300);
  const probes = prober(app.send, { everyMs: 50, durationMs: duration });
  await sleep(duration);
  running.stop();
  const { answers } = await probes.done;
  return {
    ...summaries(answers, [`${name}: health`, `${name}: record read`]),
    ...(running.stats ? { [`${name}: attack`]: { ...running.stats } } : {}),
  };
}

const boundary = 'slowboundary';
const trickleHead = 'POST /api/collections/docs/records HTTP/1.1\r\nHost: x\r\n' +
  `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: 10000000\r\n\r\n` +
  `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.bin"\r\n` +
  'Content-Type: application/octet-stream\r\n\r\n';
const headersOnly = 'POST /api/collections/docs/records HTTP/1.1\r\nHost: x\r\n' +
  `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: 10000000\r\n\r\n`;

async function notify(app, count) {
  const smtp = await slowSmtp({ delayMs: smtpDelay });
  try {
    await app.server.ok('PATCH', '/api/settings', {
      meta: { senderName: 'Bench', senderAddress: 'noreply@example.test' },
      smtp: { enabled: true, host: '127.0.0.1', port: smtp.port, tls: false },
    });
    const creates = [];
    const got = await timed(app, `notify${count}`, () => {
      for (let i = 0; i < count; i++) {
        creates.push(request(app.server.url, 'POST', '/api/collections/tasks/records',
          { body: { title: `t${i}`, owner: `o${i}@example.test` }, from: attackFrom }));
      }
      return { stop() {} };
    });
    // The creates' own answers, as far as they came within the attack and
    // the wait for the timed requests.
    const answered = await Promise.race([Promise.all(creates), sleep(1000).then(() => null)]);
    got[`notify${count}: creates`] = answered ? summary(answered) : 'not all answered by the end of the timed requests';
    got[`notify${count}: mails taken`] = smtp.messages.length;
    return got;
  } finally { smtp.close(); }
}

const runs = {
  quiet: async (app) => timed(app, 'quiet', () => ({ stop() {} })),
  trickle: async (app) => timed(app, 'trickle', () => slowConnections(app.server.port, 24, trickleHead, 'u'.repeat(1100), 5000)),
  headers: async (app) => timed(app, 'headers', () => slowConnections(app.server.port, 16, headersOnly, null, 0)),
  notify20: async (app) => notify(app, 20),
  notify40: async (app) => notify(app, 40),
};

console.log(`${rounds} rounds per case and binary, attacks of ${duration / 1000} s, timed requests every 50 ms ` +
  `(health and record read in turn), mail server replies ${smtpDelay} ms late`);
for (const c of cases) {
  await alternate(binaries, rounds, async (binary) => {
    const app = await setUp(binary);
    try { return await runs[c](app); } finally { await app.server.stop(); }
  });
}
process.exit(0);
