// Load figures of billing (not a test): signed subscription events with
// their re-read from the local Stripe peer, one account each; the same
// event delivered many times at once (exactly one ledger change expected);
// and the billing status route.
//
//   TAVIX_BIN=build/rel/cmd/tavix-backend/tavix-backend node bench/billing_load.mjs
//
// Environment: EVENTS (400) distinct accounts and events, CONCURRENCY (16)
// requests in flight, SECONDS (3) of status requests, SERVER_CPUS (0,1) the
// cores the server is pinned to when taskset exists.

import { execFileSync, spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import path from 'node:path';

import { binary, freePort, query, run, startPeer, tempDir } from '../tests/e2e/harness.mjs';

const events = Number(process.env.EVENTS ?? 400);
const concurrency = Number(process.env.CONCURRENCY ?? 16);
const seconds = Number(process.env.SECONDS ?? 3);
const cpus = process.env.SERVER_CPUS ?? '0,1';
const webhookSecret = 'whsec_bench';
const hasTaskset = (() => { try { execFileSync('taskset', ['-V']); return true; } catch { return false; } })();

const sign = (body) => {
  const t = Math.floor(Date.now() / 1000);
  return `t=${t},v1=${createHmac('sha256', webhookSecret).update(`${t}.${body}`).digest('hex')}`;
};

async function pool(n, width, fn) {
  let next = 0;
  const workers = Array.from({ length: width }, async () => {
    while (next < n) await fn(next++);
  });
  await Promise.all(workers);
}

const peer = startPeer('stripe_peer.mjs');
const { port: peerPort } = await peer.next((e) => e.event === 'listening');
const peerBase = `http://127.0.0.1:${peerPort}`;
const env = {
  ...process.env, NO_COLOR: '1', TAVIX_CONTROL: '1', STRIPE_SECRET_KEY: 'sk_test_bench', STRIPE_WEBHOOK_SECRET: webhookSecret,
  STRIPE_API_BASE: peerBase, STRIPE_PRICE_LAUNCH: 'price_launch', STRIPE_APPS_LAUNCH: '2',
};
const tmp = tempDir();
let child;
try {
  const dataDir = path.join(tmp.dir, 'qs_data');
  await run([`--dir=${dataDir}`, 'superuser', 'upsert', 'root@example.com', 'root-password-123'], { env });
  const port = await freePort();
  const args = ['serve', `--dir=${dataDir}`, `--http=127.0.0.1:${port}`];
  child = hasTaskset ? spawn('taskset', ['-c', cpus, binary, ...args], { env, stdio: 'ignore' })
    : spawn(binary, args, { env, stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  for (;;) {
    try { if ((await fetch(`${url}/api/health`)).ok) break; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 10));
  }
  // Every request its own client address (the loopback peer is a trusted
  // proxy), so the per-IP limits stay out of the figures.
  let nextClient = 0;
  const clientIP = () => { nextClient++; return `10.${(nextClient >> 16) & 255}.${(nextClient >> 8) & 255}.${nextClient & 255}`; };
  const call = (method, p, body, token, headers = {}) => fetch(`${url}${p}`, {
    // Superuser calls keep the loopback address their IP allow-list wants.
    method, headers: { 'Content-Type': 'application/json', 'X-Forwarded-For': token && token === su ? '127.0.0.1' : clientIP(), ...(token ? { Authorization: token } : {}), ...headers },
    body: typeof body === 'string' ? body : body === undefined ? undefined : JSON.stringify(body),
  }).then(async (r) => ({ status: r.status, body: await r.json().catch(() => null) }));
  let su = null;
  su = (await call('POST', '/api/collections/_superusers/auth-with-password', { identity: 'root@example.com', password: 'root-password-123' },
    undefined, { 'X-Forwarded-For': '127.0.0.1' })).body.token;

  const end = Math.floor(Date.now() / 1000) + 30 * 86400;
  const subscription = (i) => ({
    id: `sub_bench_${i}`, customer: `cus_bench_${i}`, status: 'active', cancel_at_period_end: false, current_period_end: end, metadata: {},
    items: { data: [{ id: `si_bench_${i}`, quantity: 1, current_period_end: end,
      price: { id: 'price_launch', unit_amount: 1900, currency: 'usd', recurring: { interval: 'month', interval_count: 1 } } }], has_more: false },
    latest_invoice: { id: `in_bench_${i}`, status: 'paid', paid: true },
  });
  await pool(events, 8, async (i) => {
    await call('POST', '/api/collections/users/records', { email: `b${i}@bench.test`, password: 'password-123',
      passwordConfirm: 'password-123', verified: true, stripeCustomerId: `cus_bench_${i}` }, su);
    await fetch(`${peerBase}/__test/subscriptions`, { method: 'PUT', body: JSON.stringify(subscription(i)) });
  });
  const bodies = Array.from({ length: events }, (_, i) => JSON.stringify({ id: `evt_bench_${i}`, type: 'customer.subscription.updated',
    created: Math.floor(Date.now() / 1000), data: { object: { id: `sub_bench_${i}`, customer: `cus_bench_${i}`, status: 'active' } } }));
  let failed = 0;
  let t0 = performance.now();
  await pool(events, concurrency, async (i) => {
    const r = await call('POST', '/api/tavix/billing/webhook', bodies[i], undefined, { 'Stripe-Signature': sign(bodies[i]) });
    if (r.status !== 200) {
      failed++;
      if (failed <= 2) console.log(`event ${i}: ${r.status} ${JSON.stringify(r.body)}`);
    }
  });
  let ms = performance.now() - t0;
  const [{ n }] = await query(path.join(dataDir, 'data.db'), 'SELECT COUNT(*) AS n FROM stripe_subscriptions');
  if (n !== events) console.log(`only ${n} of ${events} events wrote a ledger row`);
  console.log(`webhook events with re-read, distinct accounts: ${(events / (ms / 1000)).toFixed(0)} events/s, ` +
    `${(ms / events * concurrency).toFixed(2)} ms per event at ${concurrency} in flight, ${failed} not 200`);

  const sameBody = JSON.stringify({ ...JSON.parse(bodies[0]), id: 'evt_bench_same', created: Math.floor(Date.now() / 1000) + 5 });
  const answers = await Promise.all(Array.from({ length: 100 }, () =>
    call('POST', '/api/tavix/billing/webhook', sameBody, undefined, { 'Stripe-Signature': sign(sameBody) })));
  if (!answers.some((a) => a.status === 200)) console.log(JSON.stringify(answers[0]));
  const [row] = await query(path.join(dataDir, 'data.db'), "SELECT processedEventIds FROM stripe_subscriptions WHERE subscriptionId = 'sub_bench_0'");
  const ids = JSON.parse(row.processedEventIds);
  console.log(`same event 100 times at once: ${answers.filter((a) => a.status === 200).length} answered 200, ` +
    `${answers.filter((a) => a.status === 503).length} asked to retry, applied ${ids.filter((x) => x === 'evt_bench_same').length} time(s)`);

  const token = (await call('POST', '/api/collections/users/auth-with-password', { identity: 'b1@bench.test', password: 'password-123' })).body.token;
  let done = 0;
  let refused = 0;
  t0 = performance.now();
  const until = t0 + seconds * 1000;
  await Promise.all(Array.from({ length: 32 }, async () => {
    while (performance.now() < until) {
      const r = await fetch(`${url}/api/tavix/billing/status`, { headers: { Authorization: token, 'X-Forwarded-For': clientIP() } });
      await r.arrayBuffer();
      if (r.status === 200) done++; else refused++;
    }
  }));
  ms = performance.now() - t0;
  console.log(`billing/status: ${(done / (ms / 1000)).toFixed(0)} answers 200/s (${refused} refused)`);
} finally {
  child?.kill('SIGTERM');
  peer.stop();
  tmp.cleanup();
}
