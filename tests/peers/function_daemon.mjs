// A scripted function daemon on a Unix socket: one connection per
// execution, an "invoke-request" frame in, then what the plan for the
// frame's bundle hash says. Plans arrive as JSON lines on standard input
// ({"plan": {"<bundle hash>": {...}}}); events go out as JSON lines:
// {"event":"listening"}, {"event":"invoke","frame":…},
// {"event":"capability-result","frame":…}.
//
// A plan is either {"steps": [{"op":…,"input":…}, …], "result": {…}} (the
// result frame's fields; "$values" in it is replaced by the list of
// capability values), or {"fault": "oversize" | "unknown-frame" |
// "malformed" | "silent" | "eof"}.

import net from 'node:net';
import readline from 'node:readline';
import { rmSync } from 'node:fs';

const socketPath = process.argv[2];
const plans = {};
const emit = (ev) => process.stdout.write(JSON.stringify(ev) + '\n');

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  try {
    Object.assign(plans, JSON.parse(line).plan ?? {});
    emit({ event: 'planned' });
  } catch { /* ignored */ }
});

function frames(socket, onFrame) {
  let buf = '';
  socket.on('data', (d) => {
    buf += d;
    for (let i; (i = buf.indexOf('\n')) >= 0;) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      onFrame(JSON.parse(line));
    }
  });
}

const server = net.createServer((socket) => {
  socket.on('error', () => {});
  const send = (f) => socket.write(JSON.stringify(f) + '\n');
  let plan = null;
  let step = 0;
  const values = [];
  const advance = () => {
    if (step < (plan.steps ?? []).length) {
      const s = plan.steps[step];
      send({ type: 'capability', id: `c${step}`, op: s.op, input: s.input });
      return;
    }
    const result = JSON.parse(JSON.stringify(plan.result ?? { ok: true, response: null }));
    if (result.response === '$values') result.response = values;
    send({ type: 'result', ...result });
    socket.end();
  };
  frames(socket, (frame) => {
    if (!plan) {
      emit({ event: 'invoke', frame });
      plan = plans[frame.bundleHash] ?? { result: { ok: true, response: { echo: frame } } };
      switch (plan.fault) {
        case 'oversize': socket.end('{"type":"result","ok":true,"response":"' + 'x'.repeat(2097152) + '"}\n'); return;
        case 'unknown-frame': send({ type: 'invoke' }); return;
        case 'malformed': socket.write('{"type": "result", oops\n'); return;
        case 'silent': return;
        case 'eof': socket.end(); return;
        default: advance(); return;
      }
    }
    emit({ event: 'capability-result', frame });
    values.push(frame.ok ? (frame.value ?? null) : { error: frame.error });
    step += 1;
    advance();
  });
});

rmSync(socketPath, { force: true });
server.listen(socketPath, () => emit({ event: 'listening', path: socketPath }));
process.on('SIGTERM', () => { server.close(); process.exit(0); });
