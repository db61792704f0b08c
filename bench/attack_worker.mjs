// The attackers' loops of a load script, run on a thread of their own so
// that reading their answers (many megabytes a second in a flood of large
// lists) never delays the timed requests of the script's main thread.
// Each loop sends its request again as soon as it is answered; the body
// of an answer is read and dropped, parsed only for a refusal's message.

import http from 'node:http';
import { parentPort, workerData } from 'node:worker_threads';

const { url, loops } = workerData;
const agents = new Map();
function agentFor(from) {
  if (!agents.has(from)) {
    agents.set(from, new http.Agent({ keepAlive: true, maxSockets: Infinity, ...(from ? { localAddress: from } : {}) }));
  }
  return agents.get(from);
}

function send({ method, path, token, from, body }) {
  const data = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve) => {
    const req = http.request(`${url}${path}`, {
      method, agent: agentFor(from ?? ''), timeout: 120000,
      headers: {
        ...(data !== undefined ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}),
        ...(token ? { Authorization: token } : {}),
      },
    }, (res) => {
      const refusal = res.statusCode === 400 || res.statusCode === 429;
      const chunks = [];
      res.on('data', (c) => { if (refusal) chunks.push(c); });
      res.on('end', () => {
        let key = res.statusCode;
        if (refusal) {
          try { key = `${res.statusCode} ${JSON.parse(Buffer.concat(chunks).toString()).message}`; } catch { /* kept */ }
        }
        resolve(key);
      });
      res.on('error', () => resolve(0));
    });
    req.on('timeout', () => req.destroy(new Error('no answer')));
    req.on('error', () => resolve(0));
    req.end(data);
  });
}

let stopped = false;
const answers = {};
parentPort.on('message', (m) => { if (m === 'stop') stopped = true; });
await Promise.all(loops.map(async (sent) => {
  while (!stopped) {
    const key = await send(sent);
    answers[key] = (answers[key] ?? 0) + 1;
    if (sent.pauseMs) await new Promise((r) => setTimeout(r, sent.pauseMs));
  }
}));
parentPort.postMessage(answers);
