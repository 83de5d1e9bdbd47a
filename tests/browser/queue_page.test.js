// A queue's own page in headless Chromium against the real server: opened
// from the queues page, its counts, rates and settings, its messages page by
// page, its tools, a name holding "/", a missing queue, and the phone
// layout. Traffic goes through the API with the signed-in session; every
// control under test is driven through the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { screenshot, tid, waitForText, waitForValue } from './support/browser.js';
import { outputDir } from './support/server.js';
import { adminPages, assertQuiet, serverAndBrowser } from './support/suite.js';

const ADMIN_PASSWORD = 'queue-page-admin-pass';
const out = outputDir();

const suite = serverAndBrowser({
  adminPassword: ADMIN_PASSWORD,
  jwtSecret: 'queue-page-signing-key-0123456789abcdefghijkl',
});

const openAsAdmin = adminPages(suite, ADMIN_PASSWORD);

// Sends one API request with the context's session; answers its data.
async function call(context, method, path, data) {
  const r = await context.request.fetch(path, { method, ...(data ? { data } : {}) });
  assert.equal(r.status(), 200, `${method} ${path}: ${await r.text()}`);
  return (await r.json()).data;
}

// Produces the messages (in order), then consumes the queue `consumes` times.
async function fill(context, queue, contents, consumes = 0) {
  for (const message of contents) await call(context, 'POST', '/api/v1/produce', { queue, message });
  for (let i = 0; i < consumes; i++) {
    await call(context, 'GET', `/api/v1/consume?queue=${encodeURIComponent(queue)}`);
  }
}

const counts = async (page) => Object.fromEntries(await Promise.all(
  ['held', 'pending', 'delivered', 'on_hold', 'delayed', 'exhausted'].map(
    async (key) => [key, await page.textContent(tid(`queue-count-${key}`))])));
const contents = (page) => page.locator(tid('message-content')).allTextContents();
const rate = async (page, key) => Number((await page.textContent(tid(`queue-rate-${key}`))).replace(/,/g, ''));

// Opens a queue's page through its name's link on the queues page.
async function openFromQueues(page, name) {
  await page.goto('/queues');
  await page.fill(tid('queues-search'), name);
  await page.click(`${tid('queue-row')}[data-queue="${name}"] ${tid('queue-link')}`);
  await waitForText(page, tid('queue-title'), name);
}

test('a queue page, opened from the queues page, shows its counts and settings and walks its messages page by page', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  await call(context, 'POST', '/api/v1/queues', { name: 'page-dead' });
  await call(context, 'POST', '/api/v1/queues', { name: 'page-q', hold: '30s', max_deliveries: 5, dead_letter: 'page-dead' });
  const names = Array.from({ length: 25 }, (_, i) => `m${String(i + 1).padStart(2, '0')}`);
  await fill(context, 'page-q', names, 2);  // m01 and m02 on hold

  await openFromQueues(page, 'page-q');
  assert.equal(new URL(page.url()).pathname, '/queues/page-q');
  assert.equal(await page.title(), 'Parvox - Queue page-q');
  await waitForText(page, tid('queue-count-held'), '25');
  assert.deepEqual(await counts(page),
    { held: '25', pending: '23', delivered: '0', on_hold: '2', delayed: '0', exhausted: '0' });
  assert.equal(await page.locator(tid('queue-redrive')).isDisabled(), true, 'nothing to redrive');
  assert.deepEqual(await page.locator(`${tid('queue-settings-shown')} dd`).allTextContents(),
    ['30s', '5', 'page-dead', 'none']);

  // An administrator changes the settings from the page.
  // The form is filled on the panel's toggle event, which comes a moment
  // after the click.
  await page.click(`${tid('queue-settings-edit')} summary`);
  await waitForValue(page, tid('queue-settings-hold'), '30s');
  await page.fill(tid('queue-settings-hold'), '1m');
  await page.fill(tid('queue-settings-max'), '');
  await page.fill(tid('queue-settings-delay'), '5m');
  await page.click(tid('queue-settings-submit'));
  await waitForText(page, tid('queue-settings-result'), 'Settings of “page-q” saved: hold 1m · to page-dead · delay 5m.');
  assert.deepEqual(await page.locator(`${tid('queue-settings-shown')} dd`).allTextContents(),
    ['1m', '3', 'page-dead', '5m']);

  // The messages, ten at a time, then those on hold.
  await page.selectOption(tid('messages-page-size'), '10');
  await waitForText(page, tid('messages-page'), 'Page 1: 1–10');
  assert.deepEqual(await contents(page), names.slice(0, 10));
  await page.click(tid('messages-next'));
  await waitForText(page, tid('messages-page'), 'Page 2: 11–20');
  assert.deepEqual(await contents(page), names.slice(10, 20));
  await page.click(tid('messages-next'));
  await waitForText(page, tid('messages-page'), 'Page 3: 21–25');
  assert.deepEqual(await contents(page), names.slice(20));
  assert.equal(await page.locator(tid('messages-next')).isDisabled(), true, 'the last page');
  await page.selectOption(tid('messages-state'), 'on_hold');
  await waitForText(page, tid('messages-page'), 'Page 1: 1–2');
  assert.deepEqual(await contents(page), names.slice(0, 2));

  // A message opens in full; closing it gives the focus back to its row.
  await page.locator(`${tid('message-row')}[data-id] ${tid('message-id')}`).nth(1).click();
  await page.locator(tid('message-detail')).waitFor();
  assert.equal(await page.textContent(tid('detail-content')), 'm02');
  assert.equal(await page.textContent(tid('detail-queue')), 'page-q');
  assert.equal(await page.locator(tid('detail-redrive')).isDisabled(), true);
  await page.click(tid('detail-close'));
  await page.locator(tid('message-detail')).waitFor({ state: 'detached' });
  const focused = () => page.evaluate(() => [document.activeElement?.dataset.testid,
    document.activeElement?.closest('tr')?.querySelector('[data-testid="message-content"]')?.textContent]);
  assert.deepEqual(await focused(), ['message-id', 'm02']);

  // The timer's refresh leaves the focus where it is.
  const polls = () => page.evaluate(() => window.performance.getEntriesByType('resource')
    .filter((e) => e.name.includes('/api/v1/queues/page-q/totals')).length);
  const before = await polls();
  await page.waitForFunction((n) => window.performance.getEntriesByType('resource')
    .filter((e) => e.name.includes('/api/v1/queues/page-q/totals')).length > n + 1, before, { timeout: 15000 });
  assert.deepEqual(await focused(), ['message-id', 'm02']);
  await screenshot(page, out, 'queue-page');

  // A queue that is not there.
  await page.goto('/queues/no-such-queue');
  await waitForText(page, tid('queue-missing-text'), 'There is no queue named “no-such-queue”.');
  assert.equal(await page.locator(tid('queue-body')).isHidden(), true);
  assertQuiet(seen);
});

test('a queue named with "/": its rates after traffic, and purge, redrive and delete from its page', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  const name = 'team/jobs';
  const q = encodeURIComponent(name);
  await call(context, 'POST', '/api/v1/queues', { name });
  await openFromQueues(page, name);
  assert.equal(new URL(page.url()).pathname, '/queues/team%2Fjobs');
  await waitForText(page, tid('queue-count-held'), '0');

  // Traffic until the page has seen it between two readings: each message
  // delivered twice (the second a redelivery) and acknowledged.
  const moving = ['produced', 'delivered', 'redelivered', 'acknowledged'];
  const deadline = Date.now() + 30000;
  for (;;) {
    await call(context, 'POST', '/api/v1/produce', { queue: name, message: 'tick' });
    await call(context, 'GET', `/api/v1/consume?queue=${q}`);
    const again = await call(context, 'GET', `/api/v1/consume?queue=${q}`);
    await call(context, 'POST', '/api/v1/ack', { queue: name, message_id: again.message.id });
    const rates = await Promise.all(moving.map((key) => rate(page, key)));
    if (rates.every((r) => r > 0)) break;
    assert.ok(Date.now() < deadline, `rates never all above zero: ${rates}`);
    await page.waitForTimeout(200);
  }
  assert.equal(await rate(page, 'exhausted'), 0);
  assert.match(await page.textContent(tid('queue-rates-note')), /^Through this server since it started: \d+ produced, /);

  // Three deliveries use up the first message; the fourth goes to the second.
  await fill(context, name, ['one', 'two', 'three'], 4);
  await waitForText(page, tid('queue-count-exhausted'), '1');
  assert.deepEqual(await counts(page),
    { held: '3', pending: '1', delivered: '1', on_hold: '0', delayed: '0', exhausted: '1' });

  await page.click(tid('queue-redrive'));
  assert.equal(await page.textContent(tid('confirm-text')),
    'Give the 1 message of “team/jobs” that used up their deliveries a fresh set of deliveries?');
  await page.click(tid('confirm-ok'));
  await waitForText(page, tid('queue-status'), 'Redrove 1 message of “team/jobs”.');
  await waitForText(page, tid('queue-count-exhausted'), '0');
  assert.equal(await page.locator(tid('queue-redrive')).isDisabled(), true);

  await page.click(tid('queue-purge'));
  assert.equal(await page.textContent(tid('confirm-text')),
    'Remove all 3 messages of the queue “team/jobs”? The queue itself stays.');
  await page.click(tid('confirm-cancel'));
  await page.locator(tid('confirm-dialog')).waitFor({ state: 'detached' });
  assert.equal(await page.textContent(tid('queue-count-held')), '3');
  await page.click(tid('queue-purge'));
  await page.click(tid('confirm-ok'));
  await waitForText(page, tid('queue-status'), 'Queue “team/jobs” purged: 3 messages removed.');
  await waitForText(page, tid('queue-count-held'), '0');

  // Deleting asks for the name to be typed.
  await page.click(tid('queue-delete'));
  assert.equal(await page.locator(tid('confirm-ok')).isDisabled(), true);
  await page.fill(tid('confirm-typed'), name);
  await page.click(tid('confirm-ok'));
  await waitForText(page, tid('queue-missing-text'), 'Queue “team/jobs” deleted.');
  assert.equal(await page.locator(tid('queue-body')).isHidden(), true);
  const gone = await context.request.get(`/api/v1/queues/${q}`);
  assert.equal(gone.status(), 404);
  assertQuiet(seen);
});

test('on a phone (390 px) every action of a queue page lies inside the screen', async (t) => {
  const { context, page, seen } = await openAsAdmin(t, { width: 390, height: 844 });
  // Characters an address gives a meaning of its own travel escaped.
  const name = 'phone/orders? #1 at 100% with-a-rather-long-name-that-must-wrap';
  await fill(context, name, ['a short one', 'b'.repeat(300), 'c'], 4);

  await page.goto(`/queues/${encodeURIComponent(name)}`);
  await waitForText(page, tid('queue-title'), name);
  await waitForText(page, tid('queue-count-exhausted'), '1');
  await page.click(`${tid('queue-settings-edit')} summary`);
  await waitForText(page, tid('messages-page'), 'Page 1: 1–3');
  const outside = await page.locator('button:visible, a.button:visible, input:visible, select:visible').evaluateAll(
    (nodes) => nodes.map((n) => ({ r: n.getBoundingClientRect(), text: n.textContent || n.id }))
      .filter(({ r }) => r.left < 0 || r.right > 390).map(({ r, text }) => `${text} at ${r.left}–${r.right}`));
  assert.deepEqual(outside, []);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390, 'nothing scrolls sideways');
  await screenshot(page, out, 'phone-queue-page');
  assertQuiet(seen);
});
