// A small deploy client of the tests' own: the content (specHash) and state
// hashes that a deployment tool computes, and a JSON call helper.

import { createHash } from 'node:crypto';

export const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

// Compact JSON as the server hashes it: <, > and & as they are, U+2028 and
// U+2029 escaped, unpaired surrogates as U+FFFD (JSON.stringify already
// writes control characters as lower-case \u00xx and \b \f \n \r \t).
function hashJSON(value) {
  return JSON.stringify(value, (_key, v) => (typeof v === 'string' ? v.toWellFormed() : v))
    .replace(/\u2028/g, '\\u2028')
    .replace(/\u2029/g, '\\u2029');
}

const list = (items) => (items === undefined ? null : items);

function triggerShape(t) {
  const out = { type: t.type };
  if (t.methods?.length) out.methods = t.methods;
  if (t.auth) out.auth = t.auth;
  if (t.collection) out.collection = t.collection;
  if (t.events?.length) out.events = t.events;
  if (t.schedule) out.schedule = t.schedule;
  if (t.jitterMinutes) out.jitterMinutes = t.jitterMinutes;
  return out;
}

export function specHash(d) {
  const limits = {};
  if (d.limits?.timeoutSeconds) limits.timeoutSeconds = d.limits.timeoutSeconds;
  if (d.limits?.memoryMiB) limits.memoryMiB = d.limits.memoryMiB;
  const caps = d.capabilities;
  return sha256(hashJSON({
    id: d.id,
    name: d.name,
    entry: d.entry,
    enabled: d.enabled,
    triggers: d.triggers === undefined ? null : d.triggers.map(triggerShape),
    capabilities: {
      database: { mode: caps.database.mode, collections: list(caps.database.collections) },
      secrets: list(caps.secrets),
      fetch: list(caps.fetch),
      email: caps.email,
      functions: list(caps.functions),
    },
    limits,
  }));
}

export function stateHash(defs) {
  const lines = defs.map((d) => [d.id, d.name, d.entry, d.specHash, d.bundleHash, d.enabled ? '1' : '0'].join('\0'));
  lines.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return sha256(lines.join('\n'));
}

export function declare(d) {
  return { ...d, specHash: specHash(d) };
}

export function deployment(defs, extra = {}) {
  return { stateHash: stateHash(defs), definitions: defs, ...extra };
}


export async function call(api, method, p, { token, body, raw } = {}) {
  const headers = {};
  if (token) headers.Authorization = token;
  let payload;
  if (raw !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = raw;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  const res = await api(p, { method, headers, body: payload });
  const text = await res.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch { /* the test sees `text` */ }
  return { status: res.status, json, text };
}
