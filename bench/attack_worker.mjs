// The attackers' loops of a load script, run on a thread of their own so
// that reading their answers (many megabytes a second in a flood of large
// lists) never delays the timed requests of the script's main thread.
// Each loop sends its request again as soon as it is answered (after its
// `pauseMs`); the answers' bodies are dropped but for refusals'.

import { parentPort, workerData } from 'node:worker_threads';

import { attack, request, sleep } from './server_rounds.mjs';

const { url, loops } = workerData;
const flooding = attack(loops.length, async (i, loop) => {
  const { method, path, token, from, body, pauseMs } = loops[loop];
  const answer = await request(url, method, path, { token, from, body, discard: true });
  if (pauseMs) await sleep(pauseMs);
  return answer;
});
parentPort.on('message', (m) => { if (m === 'stop') flooding.stop(); });
parentPort.postMessage(await flooding.done);
