// A local Stripe API for the billing tests.
//
//   node stripe_peer.mjs
//
// Customers are served by stripe-stateful-mock (a stateful Stripe API
// server, started here in-process on its own loopback port); this front
// serves on another loopback port what the mock has no routes for (Checkout
// sessions, billing-portal sessions) and what the tests script
// (subscriptions with the state each test needs, item paging, failures),
// and forwards everything else to the mock. Every API request is recorded
// with its headers. Prints {"event":"listening","port":N} once; stops when
// its standard input closes.
//
// Test control routes (JSON):
//   PUT    /__test/subscriptions          a subscription object to serve;
//          "_extraItems": [...] are served by /v1/subscription_items after
//          the embedded items (which then say has_more)
//   DELETE /__test/subscriptions/{id}     answer 404 for it from now on
//   POST   /__test/fail                   {"method","path","status","message","times"}
//   POST   /__test/delay                  {"method","path","ms","times"}: the
//          next `times` (default 1) matching requests are answered `ms`
//          late, with the answer as it was when the request arrived
//   PATCH  /__test/sessions/{id}          {"status": "..."}
//   GET    /__test/requests               the recorded requests; DELETE clears

import http from 'node:http';
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';

const require = createRequire(import.meta.url);
const mock = require('stripe-stateful-mock');

process.env.LOG_LEVEL = process.env.LOG_LEVEL ?? 'silent';

const subscriptions = new Map();
const sessions = new Map();
const sessionsByKey = new Map();
const failures = [];
const delays = [];
let requests = [];

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function notFound(res, what) {
  send(res, 404, { error: { type: 'invalid_request_error', code: 'resource_missing', message: `No such ${what}` } });
}

function randomId(prefix, seed) {
  const h = createHash('sha256').update(seed ?? `${Math.random()}${Date.now()}`).digest('hex');
  return `${prefix}${h.slice(0, 24)}`;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function scriptedFailure(method, path) {
  const i = failures.findIndex((f) => f.method === method && path.startsWith(f.path) && f.times > 0);
  if (i < 0) return null;
  const f = failures[i];
  f.times -= 1;
  return f;
}

function scriptedDelay(method, path) {
  const i = delays.findIndex((d) => d.method === method && path.startsWith(d.path) && d.times > 0);
  if (i < 0) return null;
  delays[i].times -= 1;
  return delays[i];
}

// Holds the answer back: it is made now and sent `ms` later (a client that
// gave up meanwhile finds nothing).
function answerLate(res, ms) {
  const writeHead = res.writeHead.bind(res);
  const end = res.end.bind(res);
  let head = [200];
  res.writeHead = (...args) => { head = args; return res; };
  res.end = (...args) => {
    setTimeout(() => { if (!res.destroyed) { writeHead(...head); end(...args); } }, ms);
    return res;
  };
}

function embedded(sub) {
  const { _extraItems, ...rest } = sub;
  return { ...rest, items: { object: 'list', data: sub.items.data, has_more: (_extraItems ?? []).length > 0 } };
}

function itemsPage(sub, startingAfter, limit) {
  const all = [...sub.items.data, ...(sub._extraItems ?? [])];
  const at = all.findIndex((i) => i.id === startingAfter);
  const page = all.slice(at + 1, at + 1 + limit);
  return { object: 'list', data: page, has_more: at + 1 + limit < all.length };
}

function forward(mockPort, req, res, body) {
  const headers = { ...req.headers, 'content-length': Buffer.byteLength(body) };
  const out = http.request({ host: '127.0.0.1', port: mockPort, method: req.method, path: req.url, headers }, (r) => {
    res.writeHead(r.statusCode, r.headers);
    r.pipe(res);
  });
  out.end(body);
}

async function control(req, res, url) {
  const body = await readBody(req);
  const data = body ? JSON.parse(body) : {};
  const parts = url.pathname.split('/').filter(Boolean);
  if (parts[1] === 'subscriptions' && req.method === 'PUT') {
    subscriptions.set(data.id, data);
    return send(res, 200, data);
  }
  if (parts[1] === 'subscriptions' && req.method === 'DELETE') {
    subscriptions.set(parts[2], null);
    return send(res, 200, {});
  }
  if (parts[1] === 'fail') {
    failures.push({ times: 1, ...data });
    return send(res, 200, {});
  }
  if (parts[1] === 'delay' && req.method === 'DELETE') {
    delays.length = 0;
    return send(res, 200, {});
  }
  if (parts[1] === 'delay') {
    delays.push({ times: 1, ...data });
    return send(res, 200, {});
  }
  if (parts[1] === 'sessions' && req.method === 'PATCH') {
    const s = sessions.get(parts[2]);
    if (!s) return notFound(res, 'session');
    Object.assign(s, data);
    return send(res, 200, s);
  }
  if (parts[1] === 'requests') {
    if (req.method === 'DELETE') requests = [];
    return send(res, 200, requests);
  }
  return notFound(res, 'control route');
}

async function api(mockPort, req, res, url) {
  const body = await readBody(req);
  const form = new URLSearchParams(body);
  requests.push({
    method: req.method,
    path: url.pathname,
    query: url.search,
    version: req.headers['stripe-version'] ?? null,
    idempotencyKey: req.headers['idempotency-key'] ?? null,
    authorization: req.headers.authorization ?? null,
    contentType: req.headers['content-type'] ?? null,
    form: Object.fromEntries(form),
    body,
  });
  const delay = scriptedDelay(req.method, url.pathname);
  if (delay) answerLate(res, delay.ms);
  const failure = scriptedFailure(req.method, url.pathname);
  if (failure) return send(res, failure.status, { error: { type: 'api_error', message: failure.message } });
  const parts = url.pathname.split('/').filter(Boolean);

  if (parts[1] === 'checkout' && parts[2] === 'sessions') {
    if (req.method === 'POST' && parts.length === 3) {
      const key = req.headers['idempotency-key'];
      if (key && sessionsByKey.has(key)) return send(res, 200, sessionsByKey.get(key));
      const id = randomId('cs_test_', key);
      const session = { id, object: 'checkout.session', url: `https://checkout.example.test/c/pay/${id}`,
        status: 'open', payment_status: 'unpaid', params: Object.fromEntries(form) };
      sessions.set(id, session);
      if (key) sessionsByKey.set(key, session);
      return send(res, 200, session);
    }
    const s = sessions.get(parts[3]);
    if (!s) return notFound(res, `checkout.session: '${parts[3]}'`);
    if (req.method === 'POST' && parts[4] === 'expire') {
      if (s.status !== 'open') return send(res, 400, { error: { message: 'Only open sessions can be expired.' } });
      s.status = 'expired';
    }
    return send(res, 200, s);
  }
  if (parts[1] === 'billing_portal' && req.method === 'POST') {
    return send(res, 200, { id: randomId('bps_'), url: `https://billing.example.test/p/session/${form.get('customer')}` });
  }
  if (parts[1] === 'subscriptions' && parts.length === 3 && req.method === 'GET') {
    const sub = subscriptions.get(parts[2]);
    if (sub === undefined) return forward(mockPort, req, res, body);
    if (sub === null) return notFound(res, `subscription: '${parts[2]}'`);
    return send(res, 200, embedded(sub));
  }
  if (parts[1] === 'subscriptions' && parts.length === 2 && req.method === 'GET') {
    const customer = url.searchParams.get('customer');
    const mine = [...subscriptions.values()].filter((s) => s && s.customer === customer).map((s) => ({ id: s.id }));
    const after = url.searchParams.get('starting_after');
    const start = after ? mine.findIndex((s) => s.id === after) + 1 : 0;
    const limit = Number(url.searchParams.get('limit') ?? 10);
    return send(res, 200, { object: 'list', data: mine.slice(start, start + limit), has_more: start + limit < mine.length });
  }
  if (parts[1] === 'subscription_items' && req.method === 'GET') {
    const sub = subscriptions.get(url.searchParams.get('subscription'));
    if (!sub) return notFound(res, 'subscription');
    return send(res, 200, itemsPage(sub, url.searchParams.get('starting_after'), Number(url.searchParams.get('limit'))));
  }
  return forward(mockPort, req, res, body);
}

const mockApp = mock.createExpressApp();
const mockServer = mockApp.listen(0, '127.0.0.1', () => {
  const mockPort = mockServer.address().port;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const handle = url.pathname.startsWith('/__test/') ? control(req, res, url) : api(mockPort, req, res, url);
    handle.catch((err) => send(res, 500, { error: { message: String(err) } }));
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ event: 'listening', port: server.address().port }) + '\n');
  });
  const stop = () => { server.close(); mockServer.close(); process.exit(0); };
  process.stdin.on('end', stop);
  process.stdin.resume();
  process.on('SIGTERM', stop);
});
