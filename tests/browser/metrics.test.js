// The dashboard's live chart of messages per second, in a real browser
// against the real server: traffic made over the API moves the chart and the
// rates beside it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { screenshot, tid, waitForText } from './support/browser.js';
import { outputDir } from './support/server.js';
import { adminPages, serverAndBrowser } from './support/suite.js';

const ADMIN_PASSWORD = 'browser-metrics-pass';
const out = outputDir();

const suite = serverAndBrowser({
  adminPassword: ADMIN_PASSWORD,
  jwtSecret: 'browser-metrics-key-0123456789abcdefghijklmnop',
});
const openAsAdmin = adminPages(suite, ADMIN_PASSWORD);

// Talks to the API as a program would, with a bearer token.
async function apiClient() {
  const login = await fetch(`${suite.server.baseUrl}/api/v1/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: ADMIN_PASSWORD }),
  });
  assert.equal(login.status, 200);
  const { data } = await login.json();
  const call = async (method, path, body) => {
    const r = await fetch(`${suite.server.baseUrl}${path}`, {
      method,
      headers: { Authorization: `Bearer ${data.token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, body: await r.json().catch(() => null) };
  };
  return call;
}

const lastRate = async (page, key) =>
  Number(await page.getAttribute(tid(`rate-line-${key}`), 'data-last'));

test('the rate chart moves with the messages produced, delivered and acknowledged', async (t) => {
  const { page, seen } = await openAsAdmin(t, { width: 1280, height: 900 });
  if (!page.url().endsWith('/dashboard')) await page.goto('/dashboard');

  // Two quiet readings draw a flat line at zero.
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="rate-chart"]').dataset.samples) >= 1);
  assert.equal(await lastRate(page, 'produced'), 0);
  assert.equal(await page.textContent(tid('rate-produced')), '0.0');

  // Traffic until the page has seen all three rates rise: each round
  // produces, consumes and acknowledges a few messages.
  const call = await apiClient();
  let moving = false;
  for (let round = 0; round < 150 && !moving; round++) {
    for (let i = 0; i < 5; i++) {
      const produced = await call('POST', '/api/v1/produce', { queue: 'rates', message: `m${round}-${i}` });
      assert.equal(produced.status, 200);
      const consumed = await call('GET', '/api/v1/consume?queue=rates');
      assert.equal(consumed.status, 200);
      const acked = await call('POST', '/api/v1/ack', { queue: 'rates', message_id: consumed.body.data.message.id });
      assert.equal(acked.status, 200);
    }
    const rates = await Promise.all(['produced', 'delivered', 'acknowledged'].map((k) => lastRate(page, k)));
    moving = rates.every((r) => r > 0);
    if (!moving) await page.waitForTimeout(200);
  }
  assert.ok(moving, 'the chart shows every rate above zero');
  await waitForText(page, tid('rate-produced'), (s) => Number(s) > 0);
  await waitForText(page, tid('rate-acknowledged'), (s) => Number(s) > 0);
  // The lines left the zero line: their last points sit higher than the first.
  const heights = await page.$eval(tid('rate-line-produced'), (line) =>
    line.getAttribute('points').trim().split(' ').map((p) => Number(p.split(',')[1])));
  assert.ok(heights.length >= 2);
  assert.ok(Math.min(...heights) < heights[0], `the produced line rose: ${heights.join(' ')}`);
  await screenshot(page, out, 'dashboard-rates');

  // Once the traffic stops, the rates fall back to zero.
  await waitForText(page, tid('rate-produced'), '0.0');
  assert.deepEqual(seen.dialogs, []);
  assert.deepEqual(seen.errors, [], 'no script error and no policy violation');
});

// The history lives in the server: a dashboard opened again draws the whole
// of it from its first answer, with the messages by state beside it.
test('a revisit of the dashboard draws the history at once, with the totals by state', async (t) => {
  const call = await apiClient();
  // One message pending and one in flight, and one that used its only delivery.
  assert.equal((await call('POST', '/api/v1/queues', { name: 'hist-once', max_deliveries: 1 })).status, 200);
  assert.equal((await call('POST', '/api/v1/produce', { queue: 'hist-once', message: 'once' })).status, 200);
  assert.equal((await call('GET', '/api/v1/consume?queue=hist-once')).status, 200);
  for (const m of ['first', 'second']) {
    assert.equal((await call('POST', '/api/v1/produce', { queue: 'hist', message: m })).status, 200);
  }
  assert.equal((await call('GET', '/api/v1/consume?queue=hist')).status, 200);

  // Wait until the server's history has sampled these states.
  let held = 0;
  for (const deadline = Date.now() + 30000; ; await new Promise((r) => setTimeout(r, 250))) {
    const { status, body } = await call('GET', '/api/v1/stats/history');
    assert.equal(status, 200);
    const samples = body.data.samples;
    const states = samples.at(-1)?.states;
    if (states && states.pending === 1 && states.in_flight === 1 && states.exhausted === 1) {
      held = samples.length;
      break;
    }
    assert.ok(Date.now() < deadline, `the history never showed the states: ${JSON.stringify(states)}`);
  }
  assert.ok(held >= 2);

  const { page, seen } = await openAsAdmin(t, { width: 1280, height: 900 });
  if (!page.url().endsWith('/dashboard')) await page.goto('/dashboard');
  await page.goto('/nodes');

  // Back on the dashboard, only its first request for the history is let
  // through: whatever it shows came from that one answer.
  let asked = 0;
  await page.route('**/api/v1/stats/history**', (route) => (++asked === 1 ? route.continue() : route.abort()));
  await page.goto('/dashboard');
  await page.waitForFunction(
    (n) => Number(document.querySelector('[data-testid="rate-chart"]').dataset.samples) >= n, held);
  assert.equal(asked, 1);
  for (const key of ['produced', 'delivered', 'redelivered', 'acknowledged', 'exhausted']) {
    const points = await page.getAttribute(tid(`rate-line-${key}`), 'points');
    assert.ok(points.trim().split(' ').length >= held, `${key}: ${points}`);
  }
  assert.equal(await page.textContent(tid('stat-pending-value')), '1');
  assert.equal(await page.textContent(tid('stat-in-flight-value')), '1');
  assert.equal(await page.textContent(tid('stat-exhausted-value')), '1');
  await screenshot(page, out, 'dashboard-history');
  assert.deepEqual(seen.dialogs, []);
  assert.deepEqual(seen.errors, [], 'no script error and no policy violation');
});
