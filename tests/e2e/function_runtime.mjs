// Function bundles of the tests' own: a small runtime prelude that speaks
// the frame protocol on standard input and output (one invoke frame in,
// capability frames answered in order, one result frame out) around a
// handler given as source text, installed where a local run looks for it.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { sha256 } from './function_deploy.mjs';

const prelude = `
const enc = new TextEncoder();
const dec = new TextDecoder();
const reader = Deno.stdin.readable.getReader();
let buf = '';
async function nextFrame() {
  for (;;) {
    const i = buf.indexOf('\\n');
    if (i >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      return JSON.parse(line);
    }
    const { value, done } = await reader.read();
    if (done) throw new Error('host closed the stream');
    buf += dec.decode(value, { stream: true });
  }
}
async function send(frame) {
  let bytes = enc.encode(JSON.stringify(frame) + '\\n');
  while (bytes.length) bytes = bytes.subarray(await Deno.stdout.write(bytes));
}
let seq = 0;
async function call(op, input) {
  const id = String(++seq);
  await send({ type: 'capability', id, op, input });
  const r = await nextFrame();
  if (!r.ok) {
    const e = new Error(r.error.message);
    e.code = r.error.code;
    e.permanent = !!r.error.permanent;
    throw e;
  }
  return r.value;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const invoke = await nextFrame();
const ctx = {
  invoke, call, sleep,
  log: (message, fields) => call('log', { level: 'info', message, fields }),
  secret: (name) => call('secrets.get', { name }),
  db: {
    list: (collection, options) => call('db.list', { collection, options }),
    get: (collection, id) => call('db.get', { collection, id }),
    create: (collection, values) => call('db.create', { collection, values }),
    update: (collection, id, values) => call('db.update', { collection, id, values }),
    delete: (collection, id) => call('db.delete', { collection, id }),
    atomic: (operations, options) => call('db.atomic', { operations, options }),
  },
  fetch: (input, init) => call('fetch', { input, init }),
};
try {
  const response = await (HANDLER)(ctx);
  await send({ type: 'result', ok: true, response });
} catch (e) {
  await send({ type: 'result', error: { name: e.name, message: String(e.message), stack: e.stack ?? '',
    code: e.code ?? '', permanent: !!e.permanent, retryAfterSeconds: e.retryAfterSeconds ?? 0 } });
}
Deno.exit(0);
`;

// The bundle text of an async handler `(ctx) => …` given as source.
export function bundleSource(handler) {
  return prelude.replace('HANDLER', handler);
}

// Writes the bundle beside the data directory (the release layout a local
// run reads) and returns its hash.
export function installBundle(appDir, handler) {
  const text = bundleSource(handler);
  const hash = sha256(text);
  const dir = path.join(appDir, 'current', 'functions', 'bundles');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, `${hash}.mjs`), text);
  return hash;
}

// The Deno executable the tests run functions with.
export const denoBin = process.env.TAVIX_DENO_BIN
  ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', 'peers', 'node_modules', '@deno',
    'linux-x64-glibc', 'deno');
