// What the load scripts share: the server's resident memory, a timed load
// of concurrent loops with its latencies, a JSON call that fails on an error
// answer, and a webhook deploy's state hash.

import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

export function rssKB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

// Runs `send(i)` in `connections` loops for `durationMs`; gives the rate per
// second and the latencies in ms, sorted.
export async function timedLoad(connections, durationMs, send) {
  const latencies = [];
  let next = 0;
  const until = Date.now() + durationMs;
  await Promise.all(Array.from({ length: connections }, async () => {
    while (Date.now() < until) {
      const i = next++;
      const start = process.hrtime.bigint();
      await send(i);
      latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
  }));
  latencies.sort((a, b) => a - b);
  return { rate: latencies.length / (durationMs / 1000), latencies };
}

// The p-quantile of sorted values (0 when there are none).
export const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] ?? 0;

export function caller(url) {
  return async (method, path, body, headers = {}) => {
    const res = await fetch(`${url}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json', ...headers },
      body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
    });
    const text = await res.text();
    if (res.status >= 300) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
}

export function stateHash(defs) {
  const lines = defs.map((d) => [d.endpointId, d.direction, d.name, d.provider, d.specHash, d.enabled ? '1' : '0']
    .join('\0')).sort();
  return createHash('sha256').update(lines.join('\n')).digest('hex');
}
