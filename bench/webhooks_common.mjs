// What the webhook load scripts share: the server's resident memory, a
// JSON call that fails on an error answer, and a deploy's state hash.

import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

export function rssKB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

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
