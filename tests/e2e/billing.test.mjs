// Stripe billing of the control plane (TAVIX_CONTROL=1) end to end, against
// the Stripe peer of tests/peers: billing switched off, checkout with its
// refusals and its reservation, cancel and portal, signed subscription
// events that entitle an account only after a re-read from Stripe, app
// selection with its deadlines, and the reconciler over several accounts.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { query, run, serve, startPeer, tempDir } from './harness.mjs';

const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'peers', 'package.json'));
const Stripe = require('stripe');
const stripeLib = new Stripe('sk_test_unused');

const rootEmail = 'root@example.com';
const rootPassword = 'root-password-123';
const secretKey = 'sk_test_billing_e2e_secret';
const webhookSecret = 'whsec_billing_e2e_secret';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let nextIP = 1;
const clientIP = () => `198.51.100.${nextIP++ % 250 + 1}`;

const prices = {
  STRIPE_PRICE_LAUNCH: 'price_launch_month',
  STRIPE_APPS_LAUNCH: '2',
  STRIPE_CRONS_LAUNCH: '3',
  STRIPE_PRICE_GROW: 'price_grow_month',
  STRIPE_APPS_GROW: '5',
  STRIPE_RELAY_PRICE: 'price_relay_month',
  STRIPE_PRICE_DEDICATED: 'price_dedicated_month',
  STRIPE_APPS_DEDICATED: '1',
};

// Our own signer, the scheme Stripe documents: t=<unix>,v1=<hex HMAC>.
function ownSignature(body, secret = webhookSecret, t = Math.floor(Date.now() / 1000)) {
  return `t=${t},v1=${createHmac('sha256', secret).update(`${t}.${body}`).digest('hex')}`;
}

async function controlServer(onEnd, env, dataDir) {
  if (!dataDir) {
    const tmp = tempDir();
    onEnd(tmp.cleanup);
    dataDir = path.join(tmp.dir, 'qs_data');
    const upsert = await run([`--dir=${dataDir}`, 'superuser', 'upsert', rootEmail, rootPassword], { env: { TAVIX_CONTROL: '1' } });
    assert.equal(upsert.code, 0, upsert.stderr);
  }
  const srv = await serve({ dataDir, env: { TAVIX_CONTROL: '1', ...env } });
  onEnd(() => srv.cleanup());
  const call = async (method, p, { body, token, raw, headers: extra = {} } = {}) => {
    const headers = { 'X-Forwarded-For': clientIP(), ...extra };
    if (token) headers.Authorization = token;
    const init = { method, headers };
    if (raw !== undefined) {
      init.body = raw;
      headers['Content-Type'] ??= 'application/json';
    } else if (body !== undefined) {
      init.body = JSON.stringify(body);
      headers['Content-Type'] = 'application/json';
    }
    const res = await fetch(`${srv.url}${p}`, init);
    const text = await res.text();
    let parsed = null;
    try { parsed = JSON.parse(text); } catch { parsed = text; }
    return { status: res.status, body: parsed };
  };
  const root = await call('POST', '/api/collections/_superusers/auth-with-password',
    { body: { identity: rootEmail, password: rootPassword }, headers: { 'X-Forwarded-For': '127.0.0.1' } });
  assert.equal(root.status, 200, JSON.stringify(root.body));
  const asRoot = (method, p, body) => call(method, p, { body, token: root.body.token, headers: { 'X-Forwarded-For': '127.0.0.1' } });
  const account = async (email, extra = {}) => {
    const r = await asRoot('POST', '/api/collections/users/records',
      { email, password: 'password-123', passwordConfirm: 'password-123', verified: true, ...extra });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    const s = await call('POST', '/api/collections/users/auth-with-password', { body: { identity: email, password: 'password-123' } });
    assert.equal(s.status, 200, JSON.stringify(s.body));
    return { id: r.body.id, token: s.body.token };
  };
  const user = async (id) => (await asRoot('GET', `/api/collections/users/records/${id}`)).body;
  return { srv, call, asRoot, account, user, dataDir, db: path.join(dataDir, 'data.db') };
}

async function stripePeer(onEnd) {
  const peer = startPeer('stripe_peer.mjs');
  onEnd(() => peer.stop());
  const { port } = await peer.next((e) => e.event === 'listening');
  const base = `http://127.0.0.1:${port}`;
  const ctl = async (method, p, body) => {
    const res = await fetch(`${base}/__test${p}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    return res.json();
  };
  return { base, ctl };
}

const now = () => Math.floor(Date.now() / 1000);

function subscription(id, customer, { status = 'active', quantity = 1, price = 'price_launch_month', amount = 1900, extra = {} } = {}) {
  const end = now() + 30 * 86400;
  return {
    id, object: 'subscription', customer, status, cancel_at_period_end: false, current_period_end: end,
    metadata: {},
    items: { object: 'list', has_more: false, data: [{ id: `si_${id.slice(4)}`, quantity, current_period_end: end,
      price: { id: price, unit_amount: amount, currency: 'usd', recurring: { interval: 'month', interval_count: 1 } } }] },
    latest_invoice: { id: `in_${id.slice(4)}`, status: 'paid', paid: true },
    ...extra,
  };
}

function event(id, sub, { type = 'customer.subscription.updated', created = now(), object } = {}) {
  return JSON.stringify({ id, object: 'event', type, created, data: { object: object ?? { id: sub.id, customer: sub.customer, status: sub.status } } });
}

describe('billing not configured', () => {
  let ctl;
  const ends = [];
  before(async () => { ctl = await controlServer((f) => ends.push(f), {}); });
  after(() => ends.reverse().forEach((f) => f()));

  test('the status says so, Stripe routes answer 503 and the webhook refuses every signature', async () => {
    const alice = await ctl.account('off@example.com');
    const status = await ctl.call('GET', '/api/tavix/billing/status', { token: alice.token });
    assert.equal(status.status, 200, JSON.stringify(status.body));
    assert.equal(status.body.configured, false);
    assert.equal(status.body.subscriptionStatus, 'none');
    assert.equal(status.body.builderTierBilling, null);
    for (const p of ['/api/tavix/billing/checkout', '/api/tavix/billing/checkout/cancel', '/api/tavix/billing/portal']) {
      const r = await ctl.call('POST', p, { token: alice.token, body: { price: 'price_launch_month' } });
      assert.deepEqual([r.status, r.body.error.code, r.body.error.message], [503, 'billing-not-configured', "Billing isn't enabled yet."], p);
    }
    const anonymous = await ctl.call('GET', '/api/tavix/billing/status');
    assert.equal(anonymous.status, 401);
    const body = '{"id":"evt_1","type":"customer.subscription.updated"}';
    const hook = await ctl.call('POST', '/api/tavix/billing/webhook', { raw: body, headers: { 'Stripe-Signature': ownSignature(body) } });
    assert.deepEqual([hook.status, hook.body.error.code], [400, 'bad-signature']);
    const notAdmin = await ctl.call('GET', '/api/tavix/billing/reconciliation', { token: alice.token });
    assert.deepEqual([notAdmin.status, notAdmin.body.error.message], [403, 'admin only']);
  });

  test('a stored tier figure no integer holds reads as none', async () => {
    const tier = { billingState: 'ended', capacity: 1e300, monthlyCents: -1e300, cronsPerApp: 2.5e19, rollbackDepth: 3 };
    const who = await ctl.account('huge@example.com', { builderTierBilling: { launch: tier } });
    const status = await ctl.call('GET', '/api/tavix/billing/status', { token: who.token });
    assert.equal(status.status, 200, JSON.stringify(status.body));
    const { capacity, monthlyCents, cronsPerApp, rollbackDepth } = status.body.builderTierBilling.launch;
    assert.deepEqual([capacity, monthlyCents, cronsPerApp, rollbackDepth], [0, 0, 0, 3]);
  });

  test('a plain-http API origin other than loopback keeps billing off', async (t) => {
    const ends2 = [];
    t.after(() => ends2.reverse().forEach((f) => f()));
    const off = await controlServer((f) => ends2.push(f),
      { ...prices, STRIPE_SECRET_KEY: secretKey, STRIPE_WEBHOOK_SECRET: webhookSecret, STRIPE_API_BASE: 'http://stripe.example.com' });
    const a = await off.account('insecure@example.com');
    const status = await off.call('GET', '/api/tavix/billing/status', { token: a.token });
    assert.equal(status.body.configured, false);
  });

  // Each configuration below points at the loopback peer, so a request the
  // server should not make shows up there (secret key included) instead of
  // leaving the machine.
  test('while the configuration is refused a signed event reaches neither Stripe nor the ledger', async (t) => {
    const ends2 = [];
    t.after(() => ends2.reverse().forEach((f) => f()));
    const peer = await stripePeer((f) => ends2.push(f));
    const problems = [
      ['an API origin with a path', { STRIPE_API_BASE: `${peer.base}/v0` }],
      ['a price of two tiers', { STRIPE_API_BASE: peer.base, STRIPE_ARCHIVED_PRICE_GROW: 'price_launch_month' }],
      ['a tier without its app count', { STRIPE_API_BASE: peer.base, STRIPE_PRICE_SCALE: 'price_scale_month' }],
    ];
    let n = 0;
    for (const [what, env] of problems) {
      n += 1;
      const off = await controlServer((f) => ends2.push(f),
        { ...prices, ...env, STRIPE_SECRET_KEY: secretKey, STRIPE_WEBHOOK_SECRET: webhookSecret });
      const customer = `cus_refused${n}`;
      const a = await off.account(`refused${n}@example.com`, { stripeCustomerId: customer });
      const status = await off.call('GET', '/api/tavix/billing/status', { token: a.token });
      assert.equal(status.body.configured, false, what);
      const sub = subscription(`sub_refused${n}`, customer);
      await peer.ctl('PUT', '/subscriptions', sub);
      await peer.ctl('DELETE', '/requests');
      const body = event(`evt_refused${n}`, sub);
      const hook = await off.call('POST', '/api/tavix/billing/webhook', { raw: body, headers: { 'Stripe-Signature': ownSignature(body) } });
      assert.deepEqual([hook.status, hook.body?.error?.code], [400, 'bad-signature'], what);
      assert.deepEqual(await peer.ctl('GET', '/requests'), [], what);
      assert.deepEqual(await query(off.db, 'SELECT subscriptionId FROM stripe_subscriptions'), [], what);
      const account = await off.user(a.id);
      assert.deepEqual([account.planTier, account.quotaApps, account.planBillingState], ['', 0, ''], what);
    }
  });
});

describe('billing against the Stripe peer', () => {
  let ctl;
  let peer;
  const ends = [];
  before(async () => {
    peer = await stripePeer((f) => ends.push(f));
    ctl = await controlServer((f) => ends.push(f), {
      ...prices,
      STRIPE_SECRET_KEY: secretKey,
      STRIPE_WEBHOOK_SECRET: webhookSecret,
      STRIPE_API_BASE: ` ${peer.base}/ `,
      STRIPE_PORTAL_RETURN_URL: 'https://console.example.test/billing',
    });
  });
  after(() => ends.reverse().forEach((f) => f()));

  const checkout = (who, body) => ctl.call('POST', '/api/tavix/billing/checkout', { token: who.token, body });
  const webhook = (body, signature) => ctl.call('POST', '/api/tavix/billing/webhook',
    { raw: body, headers: { 'Stripe-Signature': signature ?? stripeLib.webhooks.generateTestHeaderString({ payload: body, secret: webhookSecret }) } });

  test('checkout refuses what is not offered and reuses its reservation', async () => {
    const buyer = await ctl.account('buyer@example.com');
    for (const [body, status, code, message] of [
      [{ price: 'price_unknown' }, 422, 'invalid-price', "That price isn't offered here."],
      [{ price: ' price_launch_month' }, 422, 'invalid-price', "That price isn't offered here."],
      [{ price: 'price_launch_month', quantity: 0 }, 422, 'invalid-quantity', 'Choose between 1 and 99 app slots.'],
      [{ price: 'price_launch_month', quantity: 100 }, 422, 'invalid-quantity', 'Choose between 1 and 99 app slots.'],
      [{ price: 'price_launch_month', quantity: 1.5 }, 422, 'invalid-quantity', 'App slot quantity must be a whole number.'],
      [{ price: 'price_launch_month', quantity: '2' }, 422, 'invalid-quantity', 'App slot quantity must be a whole number.'],
      [{ price: 'price_relay_month', quantity: 2 }, 422, 'invalid-quantity', 'This subscription has a fixed quantity.'],
      [{ price: 'price_launch_month', appSlug: 'shop' }, 422, 'invalid-app-selection', 'An initial app can only be selected for Dedicated.'],
    ]) {
      const r = await checkout(buyer, body);
      assert.deepEqual([r.status, r.body.error?.code, r.body.error?.message], [status, code, message], JSON.stringify(body));
    }
    const bad = await ctl.call('POST', '/api/tavix/billing/checkout', { token: buyer.token, raw: 'not json' });
    assert.deepEqual([bad.status, bad.body.error.code], [400, 'bad-request']);

    await peer.ctl('DELETE', '/requests');
    const first = await checkout(buyer, { price: 'price_launch_month', quantity: 2 });
    assert.equal(first.status, 200, JSON.stringify(first.body));
    assert.match(first.body.url, /^https:\/\/checkout\.example\.test\/c\/pay\/cs_test_/);
    const again = await checkout(buyer, { price: 'price_launch_month', quantity: 2 });
    assert.deepEqual(again, first);
    const other = await checkout(buyer, { price: 'price_grow_month' });
    assert.deepEqual([other.status, other.body.error.code, other.body.error.message],
      [409, 'checkout-conflict', 'A subscription checkout is already in progress; finish it or wait for it to expire.']);

    const account = await ctl.user(buyer.id);
    assert.match(account.stripeCustomerId, /^cus_/);
    const attempt = account.stripeCheckoutAttempt;
    assert.deepEqual([attempt.product, attempt.price, attempt.tier, attempt.quantity], ['builder', 'price_launch_month', 'launch', 2]);
    assert.equal(attempt.token.length, 32);
    assert.match(attempt.sessionId, /^cs_test_/);

    const sent = await peer.ctl('GET', '/requests');
    assert.ok(sent.length >= 4);
    for (const r of sent) {
      assert.equal(r.version, '2026-06-24.dahlia', r.path);
      assert.equal(r.authorization, `Bearer ${secretKey}`, r.path);
      if (r.method === 'POST') {
        assert.equal(r.contentType, 'application/x-www-form-urlencoded');
        assert.ok(r.path.includes('/portal') || r.idempotencyKey, r.path);
      }
    }
    const customer = sent.find((r) => r.path === '/v1/customers');
    assert.equal(customer.idempotencyKey, `tavix-customer-${buyer.id}`);
    assert.deepEqual([customer.form.email, customer.form['metadata[tavix_account_id]']], ['buyer@example.com', buyer.id]);
    const sessions = sent.filter((r) => r.path === '/v1/checkout/sessions');
    assert.equal(sessions.length, 2);
    assert.equal(sessions[0].idempotencyKey, attempt.token);
    const form = sessions[0].form;
    assert.deepEqual([form.mode, form['line_items[0][price]'], form['line_items[0][quantity]'],
      form['subscription_data[metadata][tavix_builder_tier]'], form.allow_promotion_codes, form.success_url, form.cancel_url],
    ['subscription', 'price_launch_month', '2', 'launch', 'true',
      'https://console.example.test/billing?checkout=success', 'https://console.example.test/billing?checkout=cancelled']);
    assert.match(form.integration_identifier, /^tavix_checkout_[a-z]{8}$/);
    assert.ok(sent.some((r) => r.path.startsWith('/v1/subscriptions') && r.query.includes('status=all')));

    const status = await ctl.call('GET', '/api/tavix/billing/status', { token: buyer.token });
    assert.deepEqual([status.body.configured, status.body.checkoutPending, status.body.checkoutPendingProduct, status.body.builderCheckoutPending, status.body.hasPaymentCustomer],
      [true, true, 'builder', true, true]);
    assert.deepEqual(status.body.prices.tiers, { grow: 'price_grow_month', launch: 'price_launch_month' });

    // Cancel expires the open session and drops the reservation.
    const cancelled = await ctl.call('POST', '/api/tavix/billing/checkout/cancel', { token: buyer.token });
    assert.deepEqual([cancelled.status, cancelled.body], [200, { cancelled: true }]);
    assert.equal((await ctl.user(buyer.id)).stripeCheckoutAttempt, null);
    const nothing = await ctl.call('POST', '/api/tavix/billing/checkout/cancel', { token: buyer.token });
    assert.deepEqual(nothing.body, { cancelled: false });

    const portal = await ctl.call('POST', '/api/tavix/billing/portal', { token: buyer.token });
    assert.deepEqual([portal.status, portal.body.url], [200, `https://billing.example.test/p/session/${account.stripeCustomerId}`]);
  });

  test('a failing Stripe answers 502 without the secret key in it, and the reservation stays for a retry', async () => {
    const who = await ctl.account('flaky@example.com');
    await peer.ctl('POST', '/fail', { method: 'POST', path: '/v1/checkout/sessions', status: 500, message: `upstream broke near ${secretKey}` });
    const failed = await checkout(who, { price: 'price_grow_month' });
    assert.equal(failed.status, 502);
    assert.equal(failed.body.error.code, 'stripe-error');
    assert.ok(!JSON.stringify(failed.body).includes(secretKey));
    assert.ok((await ctl.user(who.id)).stripeCheckoutAttempt);
    const retried = await checkout(who, { price: 'price_grow_month' });
    assert.equal(retried.status, 200, JSON.stringify(retried.body));
  });

  test('a signed event entitles the account only from the re-read subscription, once', async () => {
    const who = await ctl.account('subscriber@example.com');
    await ctl.call('POST', '/api/tavix/billing/portal', { token: who.token });
    const customer = (await ctl.user(who.id)).stripeCustomerId;
    const sub = subscription('sub_e2e_first', customer, { quantity: 2 });
    await peer.ctl('PUT', '/subscriptions', sub);

    const body = event('evt_e2e_first', sub);
    const r = await webhook(body);
    assert.deepEqual([r.status, r.body], [200, { received: true }]);
    let account = await ctl.user(who.id);
    assert.deepEqual([account.planTier, account.planBillingState, account.subscriptionStatus, account.quotaApps, account.quotaCronsPerApp],
      ['launch', 'active', 'active', 4, 3]);
    assert.deepEqual(account.appTierCapacity, { launch: 4 });
    assert.equal(account.builderTierBilling.launch.billingState, 'active');
    const [row] = await query(ctl.db, "SELECT * FROM stripe_subscriptions WHERE subscriptionId = 'sub_e2e_first'");
    assert.deepEqual([row.status, row.accountId, row.customerId, row.lastEventId, row.builderTier, JSON.parse(row.processedEventIds)],
      ['active', who.id, customer, 'evt_e2e_first', 'launch', ['evt_e2e_first']]);
    assert.deepEqual(JSON.parse(row.priceKinds), { price_launch_month: 'builder:launch' });

    // The same delivery again changes nothing, even though Stripe moved on.
    await peer.ctl('PUT', '/subscriptions', subscription('sub_e2e_first', customer, { quantity: 5 }));
    const again = await webhook(body, ownSignature(body));
    assert.equal(again.status, 200);
    const [same] = await query(ctl.db, "SELECT * FROM stripe_subscriptions WHERE subscriptionId = 'sub_e2e_first'");
    assert.deepEqual(same, row);
    assert.equal((await ctl.user(who.id)).quotaApps, 4);

    // An older event with a new id is ignored too.
    const older = event('evt_e2e_older', sub, { created: Number(row.lastEventCreated) - 1 });
    assert.equal((await webhook(older)).status, 200);
    assert.equal((await ctl.user(who.id)).quotaApps, 4);

    // A newer event whose payload claims a cancellation: Stripe's answer wins.
    const lying = event('evt_e2e_lying', sub, { object: { id: sub.id, customer, status: 'canceled', items: { data: [] } } });
    assert.equal((await webhook(lying)).status, 200);
    account = await ctl.user(who.id);
    assert.deepEqual([account.planBillingState, account.quotaApps], ['active', 10]);

    const status = await ctl.call('GET', '/api/tavix/billing/status', { token: who.token });
    assert.deepEqual([status.body.planTier, status.body.quotaApps, status.body.hasBuilderSubscription, status.body.builderTiers],
      ['launch', 10, true, { launch: true }]);
    assert.deepEqual(Object.keys(status.body.builderTierBilling.launch).slice(0, 3), ['subscriptionStatus', 'billingState', 'cancelAtPeriodEnd']);

    // A second Builder checkout is refused while this one lives.
    const refused = await checkout(who, { price: 'price_grow_month' });
    assert.deepEqual([refused.status, refused.body.error.code], [409, 'checkout-conflict']);

    // Stripe forgetting the subscription on a deletion event cancels it.
    await peer.ctl('DELETE', '/subscriptions/sub_e2e_first');
    const deleted = event('evt_e2e_deleted', sub, { type: 'customer.subscription.deleted' });
    assert.equal((await webhook(deleted)).status, 200);
    account = await ctl.user(who.id);
    assert.deepEqual([account.planBillingState, account.quotaApps, account.planTier], ['ended', 0, '']);
  });

  test('refused and ignored deliveries', async () => {
    const body = event('evt_e2e_nobody', subscription('sub_e2e_nobody', 'cus_nobody'));
    assert.deepEqual((await webhook(body, ownSignature(body, 'whsec_other'))).body.error.code, 'bad-signature');
    const stale = ownSignature(body, webhookSecret, now() - 301);
    assert.equal((await webhook(body, stale)).status, 400);
    assert.equal((await webhook(body)).status, 200);  // no account holds the customer
    const junk = '{"id":"evt_x","type":"customer.subscription.updated","created":"soon"}';
    assert.deepEqual((await webhook(junk)).body.error.code, 'bad-event');
    const routing = event('evt_e2e_routing', { id: 'sub_e2e_x', customer: 'not-a-customer', status: 'active' });
    assert.deepEqual((await webhook(routing)).body.error.code, 'bad-event');
    // Stripe unreachable for the re-read: retry later.
    const who = await ctl.account('retry@example.com');
    await ctl.call('POST', '/api/tavix/billing/portal', { token: who.token });
    const customer = (await ctl.user(who.id)).stripeCustomerId;
    const sub = subscription('sub_e2e_retry', customer);
    await peer.ctl('PUT', '/subscriptions', sub);
    await peer.ctl('POST', '/fail', { method: 'GET', path: '/v1/subscriptions/sub_e2e_retry', status: 500, message: 'try again' });
    const retry = await webhook(event('evt_e2e_retry', sub));
    assert.deepEqual([retry.status, retry.body.error.code], [503, 'billing-sync-failed']);
    assert.equal((await webhook(event('evt_e2e_retry', sub))).status, 200);
    assert.equal((await ctl.user(who.id)).planBillingState, 'active');
    // A price nobody configured replacing a known one: retried, and the
    // account shows the conflict meanwhile.
    const grown = subscription('sub_e2e_retry', customer);
    grown.items.data.push({ ...grown.items.data[0], id: 'si_e2e_retry_new', price: { ...grown.items.data[0].price, id: 'price_unknown' } });
    await peer.ctl('PUT', '/subscriptions', grown);
    const unknown = await webhook(event('evt_e2e_unknown', sub, { created: now() + 2 }));
    assert.deepEqual([unknown.status, unknown.body.error.code], [503, 'billing-sync-failed']);
    const account = await ctl.user(who.id);
    assert.equal(account.planBillingState, 'conflict');
    assert.equal(account.planBillingError,
      'stripe reconciliation: Stripe subscription price identity is unknown: subscription sub_e2e_retry contains an unrecognized replacement price');
  });

  test('one event delivered many times at once is applied exactly once', async () => {
    const who = await ctl.account('race@example.com');
    await ctl.call('POST', '/api/tavix/billing/portal', { token: who.token });
    const customer = (await ctl.user(who.id)).stripeCustomerId;
    const sub = subscription('sub_e2e_race', customer, { quantity: 2 });
    await peer.ctl('PUT', '/subscriptions', sub);
    const body = event('evt_e2e_race', sub);
    const answers = await Promise.all(Array.from({ length: 12 }, () => webhook(body)));
    // A delivery that lost the race to another is told to come back.
    for (const a of answers) assert.ok([200, 503].includes(a.status), JSON.stringify(a.body));
    assert.ok(answers.some((a) => a.status === 200));
    const rows = await query(ctl.db, "SELECT lastEventId, processedEventIds FROM stripe_subscriptions WHERE subscriptionId = 'sub_e2e_race'");
    assert.deepEqual(rows.map((r) => [r.lastEventId, JSON.parse(r.processedEventIds)]), [['evt_e2e_race', ['evt_e2e_race']]]);
    assert.equal((await ctl.user(who.id)).quotaApps, 4);
  });

  test('Dedicated units follow the subscription and take an assigned app', async () => {
    const who = await ctl.account('dedicated@example.com');
    await ctl.call('POST', '/api/tavix/billing/portal', { token: who.token });
    const customer = (await ctl.user(who.id)).stripeCustomerId;
    const p = await ctl.asRoot('POST', '/api/collections/placements/records',
      { slug: 'ded-app', boxId: 'box9', owner: who.id, status: 'active', tier: 'dedicated' });
    assert.equal(p.status, 200, JSON.stringify(p.body));
    const sub = subscription('sub_e2e_ded', customer, { quantity: 2, price: 'price_dedicated_month', amount: 9900 });
    await peer.ctl('PUT', '/subscriptions', sub);
    assert.equal((await webhook(event('evt_e2e_ded1', sub))).status, 200);
    const status = await ctl.call('GET', '/api/tavix/billing/dedicated', { token: who.token });
    assert.equal(status.status, 200, JSON.stringify(status.body));
    assert.deepEqual(Object.keys(status.body), ['allocations', 'configured']);
    assert.equal(status.body.configured, false);
    assert.deepEqual(status.body.allocations.map((a) => [a.state, a.desiredState, a.assignedSlug]),
      [['queued', 'active', ''], ['queued', 'active', '']]);
    const [first] = status.body.allocations;
    const assign = (id, body) => ctl.call('POST', `/api/tavix/billing/dedicated/${id}/assignment`, { token: who.token, body });
    assert.deepEqual((await assign(first.id, { slug: 'Bad_Slug' })).body.error.code, 'slug-invalid');
    assert.deepEqual((await assign('nope', { slug: 'ded-app' })).status, 404);
    assert.deepEqual((await assign(first.id, { slug: 'other-app' })).body.error.message, 'That app is not an active app on this account.');
    const assigned = await assign(first.id, { slug: ' DED-APP ' });
    assert.equal(assigned.status, 200, JSON.stringify(assigned.body));
    assert.equal(assigned.body.allocations.find((a) => a.id === first.id).assignedSlug, 'ded-app');
    const second = status.body.allocations[1];
    assert.deepEqual((await assign(second.id, { slug: 'ded-app' })).body.error.message, 'That app is already assigned to another Dedicated server.');

    // The subscription ends: the unit with an app is retained, the other goes.
    await peer.ctl('PUT', '/subscriptions', { ...sub, status: 'canceled' });
    assert.equal((await webhook(event('evt_e2e_ded2', sub, { created: now() + 1 }))).status, 200);
    const ended = await ctl.call('GET', '/api/tavix/billing/dedicated', { token: who.token });
    assert.deepEqual(ended.body.allocations.map((a) => [a.id === first.id, a.state, a.desiredState]).sort(),
      [[false, 'deprovisioning', 'ended'], [true, 'retained', 'ended']]);
  });

  test('item pages past the embedded list are fetched and counted', async () => {
    const who = await ctl.account('paged@example.com');
    await ctl.call('POST', '/api/tavix/billing/portal', { token: who.token });
    const customer = (await ctl.user(who.id)).stripeCustomerId;
    const sub = subscription('sub_e2e_paged', customer, {
      extra: { _extraItems: [{ id: 'si_paged_relay', quantity: 1, current_period_end: now() + 86400,
        price: { id: 'price_relay_month', unit_amount: 500, currency: 'usd', recurring: { interval: 'month', interval_count: 1 } } }] },
    });
    await peer.ctl('PUT', '/subscriptions', sub);
    assert.equal((await webhook(event('evt_e2e_paged', sub))).status, 200);
    const account = await ctl.user(who.id);
    assert.deepEqual([account.quotaApps, account.quotaRelay, account.relayMonthlyCents, account.relayBillingManaged], [2, 1, 500, true]);
  });

  test('app selection follows a shrinking tier and the account chooses', async () => {
    const who = await ctl.account('apps@example.com');
    await ctl.call('POST', '/api/tavix/billing/portal', { token: who.token });
    const customer = (await ctl.user(who.id)).stripeCustomerId;
    const sub = subscription('sub_e2e_apps', customer, { quantity: 2 });
    await peer.ctl('PUT', '/subscriptions', sub);
    assert.equal((await webhook(event('evt_e2e_apps1', sub))).status, 200);
    for (const slug of ['apps-one', 'apps-two', 'apps-three']) {
      const p = await ctl.asRoot('POST', '/api/collections/placements/records',
        { slug, boxId: 'box1', owner: who.id, status: 'active', tier: 'launch', billingSelected: true });
      assert.equal(p.status, 200, JSON.stringify(p.body));
      await sleep(5);
    }
    // Down to one unit (2 slots) while the subscription stays active: a
    // 7-day deadline, the two oldest apps billed.
    await peer.ctl('PUT', '/subscriptions', subscription('sub_e2e_apps', customer, { quantity: 1 }));
    assert.equal((await webhook(event('evt_e2e_apps2', sub, { created: now() + 1 }))).status, 200);
    const view = await ctl.call('GET', '/api/tavix/billing/app-selection', { token: who.token });
    assert.equal(view.status, 200, JSON.stringify(view.body));
    assert.deepEqual(view.body.tierCapacity, { launch: 2 });
    assert.deepEqual(view.body.apps.map((a) => [a.slug, a.selected]), [['apps-one', true], ['apps-two', true], ['apps-three', false]]);
    const due = Date.parse(view.body.dueAt);
    assert.ok(due > Date.now() + 6 * 86400e3 && due <= Date.now() + 7 * 86400e3 + 5000, view.body.dueAt);
    assert.equal(view.body.tierDueAt.launch, view.body.dueAt);

    const select = (slugs) => ctl.call('POST', '/api/tavix/billing/app-selection', { token: who.token, body: { slugs } });
    for (const [slugs, message] of [
      [['apps-one'], 'select exactly 2 launch app(s)'],
      [['apps-one', 'nope'], 'app "nope" is not owned by this account'],
      [['apps-one', 'apps-one'], 'App selection contains an invalid or duplicate slug.'],
      [['x'.repeat(129)], 'App selection contains an invalid or duplicate slug.'],
    ]) {
      const r = await select(slugs);
      assert.deepEqual([r.status, r.body.error.code, r.body.error.message], [422, 'invalid-app-selection', message]);
    }
    const before = Date.now() - 1000;
    const chosen = await select(['apps-one', ' apps-three ']);
    assert.equal(chosen.status, 200, JSON.stringify(chosen.body));
    assert.deepEqual(chosen.body.apps.map((a) => a.selected), [true, false, true]);
    // The answer carries the deadline just saved: now.
    const nowDue = Date.parse(chosen.body.dueAt);
    assert.ok(nowDue >= before && nowDue <= Date.now() + 1000, chosen.body.dueAt);
    const account = await ctl.user(who.id);
    assert.equal(account.appSelectionDueAt, chosen.body.dueAt);
  });
});

describe('the reconciler', () => {
  test('refreshes every account with a Stripe customer at start and reports its health', async (t) => {
    const ends = [];
    t.after(() => ends.reverse().forEach((f) => f()));
    const peer = await stripePeer((f) => ends.push(f));
    const env = { ...prices, STRIPE_SECRET_KEY: secretKey, STRIPE_WEBHOOK_SECRET: webhookSecret, STRIPE_API_BASE: peer.base };
    const first = await controlServer((f) => ends.push(f), env);
    const admin = await first.account('boss@example.com', { role: 'admin' });
    const accounts = [];
    for (const [i, quantity] of [[1, 1], [2, 3]]) {
      const customer = `cus_reconcile_${i}`;
      const a = await first.account(`r${i}@example.com`, { stripeCustomerId: customer });
      await peer.ctl('PUT', '/subscriptions', subscription(`sub_reconcile_${i}`, customer, { quantity }));
      accounts.push(a);
    }
    // One account whose Stripe state is broken fails alone.
    const broken = await first.account('broken@example.com', { stripeCustomerId: 'cus_reconcile_broken' });
    await peer.ctl('PUT', '/subscriptions', subscription('sub_reconcile_broken', 'cus_reconcile_broken', { price: 'price_not_configured' }));
    await first.srv.stop();

    const second = await controlServer((f) => ends.push(f), env, first.dataDir);
    const signedIn = await second.call('POST', '/api/collections/users/auth-with-password', { body: { identity: 'boss@example.com', password: 'password-123' } });
    let health;
    for (let i = 0; i < 200; i++) {
      health = await second.call('GET', '/api/tavix/billing/reconciliation', { token: signedIn.body.token });
      if (health.body.lastCompleted) break;
      await sleep(25);
    }
    assert.equal(health.status, 200, JSON.stringify(health.body));
    assert.deepEqual(Object.keys(health.body), ['inProgress', 'accounts', 'lastAttempt', 'lastCompleted', 'lastSuccess', 'lastError']);
    assert.deepEqual([health.body.inProgress, health.body.accounts, health.body.lastSuccess], [false, 3, '']);
    assert.match(health.body.lastError, new RegExp(`^account ${broken.id}: `));
    assert.ok(!health.body.lastError.includes('\n'));
    assert.deepEqual([(await second.user(accounts[0].id)).quotaApps, (await second.user(accounts[1].id)).quotaApps], [2, 6]);
    const [row] = await query(second.db, "SELECT lastEventCreated, lastEventId, processedEventIds FROM stripe_subscriptions WHERE subscriptionId = 'sub_reconcile_1'");
    assert.deepEqual([row.lastEventCreated, row.lastEventId, JSON.parse(row.processedEventIds)], [1, 'evt_reconcile_reconcile_1', []]);
    const failed = await second.user(broken.id);
    assert.equal(failed.planBillingState, 'conflict');
    assert.match(failed.planBillingError, /^stripe reconciliation: /);
    assert.ok(admin.id);
  });
});

describe('billing under a slow Stripe', () => {
  let ctl;
  let peer;
  const ends = [];
  const env = () => ({
    ...prices, STRIPE_SECRET_KEY: secretKey, STRIPE_WEBHOOK_SECRET: webhookSecret, STRIPE_API_BASE: peer.base,
    STRIPE_TIMEOUT_MS: '5000', TAVIX_BOX_ORIGIN_DOMAIN: 'box.test',
  });
  before(async () => {
    peer = await stripePeer((f) => ends.push(f));
    ctl = await controlServer((f) => ends.push(f), env());
  });
  after(() => ends.reverse().forEach((f) => f()));

  const webhook = (body) => ctl.call('POST', '/api/tavix/billing/webhook',
    { raw: body, headers: { 'Stripe-Signature': ownSignature(body) } });
  const invoicePaid = (id, customer) => JSON.stringify({ id, object: 'event', type: 'invoice.paid', created: now(),
    data: { object: { id: `in_${id.slice(4)}`, customer, status: 'paid', paid: true } } });
  const ledgerStatus = async (sub) =>
    (await query(ctl.db, `SELECT status FROM stripe_subscriptions WHERE subscriptionId = '${sub}'`))[0]?.status;
  const customerOf = async (who) => {
    assert.equal((await ctl.call('POST', '/api/tavix/billing/portal', { token: who.token })).status, 200);
    return (await ctl.user(who.id)).stripeCustomerId;
  };
  // Waits until the peer has been asked for `path` (the answer may still be held back).
  const asked = async (method, path) => {
    for (let i = 0; i < 400; i++) {
      if ((await peer.ctl('GET', '/requests')).some((r) => r.method === method && r.path === path)) return;
      await sleep(10);
    }
    assert.fail(`Stripe was never asked for ${method} ${path}`);
  };

  test('a late re-read of Stripe does not write its older state over a refresh made meanwhile', async () => {
    const who = await ctl.account('race@example.com');
    const customer = await customerOf(who);
    const sub = subscription('sub_slow_race', customer, { quantity: 2 });
    await peer.ctl('PUT', '/subscriptions', sub);
    assert.equal((await webhook(event('evt_slow_race_first', sub))).status, 200);
    assert.equal(await ledgerStatus('sub_slow_race'), 'active');

    // The next event's re-read is answered late, with the state Stripe had
    // when it was asked; meanwhile the subscription ends and a paid invoice
    // refreshes the account.
    await peer.ctl('DELETE', '/requests');
    await peer.ctl('POST', '/delay', { method: 'GET', path: '/v1/subscriptions/sub_slow_race', ms: 2500 });
    const late = webhook(event('evt_slow_race_late', sub, { created: now() + 1 }));
    await asked('GET', '/v1/subscriptions/sub_slow_race');
    await peer.ctl('PUT', '/subscriptions', subscription('sub_slow_race', customer, { quantity: 2, status: 'canceled' }));
    assert.equal((await webhook(invoicePaid('evt_slow_race_paid', customer))).status, 200);
    assert.equal(await ledgerStatus('sub_slow_race'), 'canceled');

    const answered = await late;
    assert.deepEqual([answered.status, answered.body.error?.code], [503, 'billing-sync-failed'], 'Stripe is asked to deliver again');
    assert.equal(await ledgerStatus('sub_slow_race'), 'canceled', 'the older read wrote nothing');
    let account = await ctl.user(who.id);
    assert.deepEqual([account.subscriptionStatus, account.appTierCapacity?.launch ?? 0], ['canceled', 0]);

    // The redelivery reads Stripe again and agrees with it.
    assert.equal((await webhook(event('evt_slow_race_late', sub, { created: now() + 1 }))).status, 200);
    assert.equal(await ledgerStatus('sub_slow_race'), 'canceled');
    account = await ctl.user(who.id);
    assert.equal(account.subscriptionStatus, 'canceled');
  });

  test('a late refresh does not write its older state over a refresh made meanwhile: it reads Stripe again', async () => {
    const who = await ctl.account('refresh-race@example.com');
    const customer = await customerOf(who);
    const sub = subscription('sub_refresh_race', customer);
    await peer.ctl('PUT', '/subscriptions', sub);
    assert.equal((await webhook(event('evt_refresh_race_first', sub))).status, 200);

    await peer.ctl('DELETE', '/requests');
    await peer.ctl('POST', '/delay', { method: 'GET', path: '/v1/subscriptions/sub_refresh_race', ms: 2500 });
    const late = webhook(invoicePaid('evt_refresh_race_late', customer));
    await asked('GET', '/v1/subscriptions/sub_refresh_race');
    await peer.ctl('PUT', '/subscriptions', subscription('sub_refresh_race', customer, { status: 'canceled' }));
    assert.equal((await webhook(invoicePaid('evt_refresh_race_paid', customer))).status, 200);
    assert.equal(await ledgerStatus('sub_refresh_race'), 'canceled');
    assert.equal((await late).status, 200);
    assert.equal(await ledgerStatus('sub_refresh_race'), 'canceled', 'the late refresh read again instead of writing what it had');
    assert.equal((await ctl.user(who.id)).subscriptionStatus, 'canceled');
  });

  test('requests waiting on a slow Stripe are few; health, a sign-in and the fleet ready route answer at once meanwhile', async (t) => {
    await ctl.asRoot('POST', '/api/collections/tavixd_services/records',
      { email: 'router@fleet.test', password: 'service-pass-1', passwordConfirm: 'service-pass-1', verified: true, scope: 'router' });
    const router = (await ctl.call('POST', '/api/collections/tavixd_services/auth-with-password',
      { body: { identity: 'router@fleet.test', password: 'service-pass-1' } })).body.token;
    const payer = await ctl.account('slow-portal@example.com');
    await customerOf(payer);
    const bystander = await ctl.account('bystander@example.com');
    await peer.ctl('POST', '/delay', { method: 'POST', path: '/v1/billing_portal', ms: 3000, times: 100 });
    const portals = Array.from({ length: 40 }, () => ctl.call('POST', '/api/tavix/billing/portal', { token: payer.token }));
    await asked('POST', '/v1/billing_portal/sessions');
    await sleep(200);

    let start = Date.now();
    const health = await ctl.call('GET', '/api/health');
    const healthMs = Date.now() - start;
    start = Date.now();
    const signIn = await ctl.call('POST', '/api/collections/users/auth-with-password',
      { body: { identity: 'bystander@example.com', password: 'password-123' } });
    const signInMs = Date.now() - start;
    start = Date.now();
    const ready = await ctl.call('GET', '/api/tavix/tavixd/ready', { token: router });
    const readyMs = Date.now() - start;
    const status = await ctl.call('GET', '/api/tavix/billing/status', { token: bystander.token });
    t.diagnostic(`while 40 portal requests met a Stripe answering 3 s late: health ${healthMs} ms, sign-in ${signInMs} ms, ready ${readyMs} ms`);
    assert.deepEqual([health.status, signIn.status, ready.status, status.status], [200, 200, 204, 200]);
    assert.ok(healthMs < 1500, `health took ${healthMs} ms while billing waited on Stripe`);
    assert.ok(signInMs < 2500, `sign-in took ${signInMs} ms while billing waited on Stripe`);
    assert.ok(readyMs < 1500, `the fleet's ready route took ${readyMs} ms while billing waited on Stripe`);

    const answers = await Promise.all(portals);
    await peer.ctl('DELETE', '/delay');
    const served = answers.filter((a) => a.status === 200);
    const busy = answers.filter((a) => a.status === 503);
    assert.equal(served.length + busy.length, answers.length, JSON.stringify(answers.map((a) => a.status)));
    assert.ok(served.length >= 1 && served.length <= 2, `one account waits on Stripe at most twice at once: ${served.length}`);
    for (const b of busy) assert.deepEqual([b.body.error.code, b.body.error.message], ['billing-busy', 'Billing is busy; retry shortly.']);
  });

  test('a checkout Stripe made but answered after the timeout is found through its reservation and cancelled', async () => {
    const who = await ctl.account('late-checkout@example.com');
    await customerOf(who);
    await peer.ctl('DELETE', '/requests');
    await peer.ctl('POST', '/delay', { method: 'POST', path: '/v1/checkout/sessions', ms: 8000 });
    const r = await ctl.call('POST', '/api/tavix/billing/checkout', { token: who.token, body: { price: 'price_launch_month' } });
    assert.deepEqual([r.status, r.body.error?.code], [502, 'stripe-error']);
    const attempt = (await ctl.user(who.id)).stripeCheckoutAttempt;
    assert.ok(attempt.token && !attempt.sessionId, 'no session was bound');

    const cancelled = await ctl.call('POST', '/api/tavix/billing/checkout/cancel', { token: who.token });
    assert.deepEqual([cancelled.status, cancelled.body], [200, { cancelled: true }]);
    assert.equal((await ctl.user(who.id)).stripeCheckoutAttempt, null);
    const sent = await peer.ctl('GET', '/requests');
    const creates = sent.filter((q) => q.method === 'POST' && q.path === '/v1/checkout/sessions');
    assert.deepEqual(creates.map((q) => q.idempotencyKey), [attempt.token, attempt.token], 'the create again under the same key');
    assert.equal(sent.filter((q) => /^\/v1\/checkout\/sessions\/cs_test_\w+\/expire$/.test(q.path)).length, 1, 'the session Stripe made is expired');
  });

  test('after 72 h without Stripe the status says since when the state could not be verified', async () => {
    const since = new Date(Date.now() - 4 * 86400_000).toISOString().replace(/\.\d+Z$/, 'Z');
    const fresh = new Date(Date.now() - 3600_000).toISOString().replace(/\.\d+Z$/, 'Z');
    const paid = { planBillingState: 'active', planTier: 'launch', subscriptionStatus: 'active', quotaApps: 2, appTierCapacity: { launch: 2 } };
    for (const [email, synced, verified] of [['unverified@example.com', since, false], ['verified@example.com', fresh, true]]) {
      const who = await ctl.account(email, { ...paid, planLastStripeSyncAt: synced });
      const status = await ctl.call('GET', '/api/tavix/billing/status', { token: who.token });
      assert.equal(status.status, 200, JSON.stringify(status.body));
      assert.deepEqual([status.body.billingVerified, status.body.billingUnverifiedSince, status.body.billingNotice],
        verified ? [true, '', ''] : [false, since, `billing state could not be verified with Stripe since ${since}`], email);
    }
  });

  test('after a restart with a slow Stripe the fleet gate opens on a pass bounded as a whole', async (t) => {
    const ends2 = [];
    t.after(() => ends2.reverse().forEach((f) => f()));
    const first = await controlServer((f) => ends2.push(f), env());
    await first.asRoot('POST', '/api/collections/tavixd_services/records',
      { email: 'router@fleet.test', password: 'service-pass-1', passwordConfirm: 'service-pass-1', verified: true, scope: 'router' });
    for (let i = 0; i < 8; i++) {
      const customer = `cus_slow_pass_${i}`;
      await first.account(`pass${i}@example.com`, { stripeCustomerId: customer });
      await peer.ctl('PUT', '/subscriptions', subscription(`sub_slow_pass_${i}`, customer));
    }
    await first.srv.stop();

    // Every read of a subscription or a list of them takes 2 s: one account
    // after another the pass would take 32 s.
    await peer.ctl('POST', '/delay', { method: 'GET', path: '/v1/subscriptions', ms: 2000, times: 1000 });
    const started = Date.now();
    const second = await controlServer((f) => ends2.push(f), env(), first.dataDir);
    const signed = await second.call('POST', '/api/collections/tavixd_services/auth-with-password',
      { body: { identity: 'router@fleet.test', password: 'service-pass-1' } });
    assert.equal(signed.status, 200, JSON.stringify(signed.body));
    let ready;
    while (Date.now() - started < 40_000) {
      ready = await second.call('GET', '/api/tavix/tavixd/ready', { token: signed.body.token });
      if (ready.status === 204) break;
      assert.equal(ready.body?.error?.code, 'billing-reconciliation-pending', JSON.stringify(ready.body));
      await sleep(100);
    }
    const openedMs = Date.now() - started;
    t.diagnostic(`the fleet gate opened ${openedMs} ms after the restart (8 accounts, every read 2 s late)`);
    await peer.ctl('DELETE', '/delay');
    assert.equal(ready.status, 204);
    assert.ok(openedMs < 20_000, `the gate opened ${openedMs} ms after the restart`);
  });
});
