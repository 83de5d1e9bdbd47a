// The queue tools of the web console in headless Chromium against the real
// server: the counts by state, redrive and purge on the queues page, and the
// messages page walking a queue page by page, filtered by state. Queues are
// filled through the API with the signed-in session; every control under
// test is driven through the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { screenshot, tid, waitForCount, waitForText } from './support/browser.js';
import { outputDir } from './support/server.js';
import { adminPages, assertQuiet, serverAndBrowser } from './support/suite.js';

const ADMIN_PASSWORD = 'tools-admin-pass';
const out = outputDir();

const suite = serverAndBrowser({
  adminPassword: ADMIN_PASSWORD,
  jwtSecret: 'tools-signing-key-0123456789abcdefghijklmnopq',
});

const openAsAdmin = adminPages(suite, ADMIN_PASSWORD);

// Produces the messages (in order) and then consumes the queue `consumes`
// times, through the API with the context's session.
async function fill(context, queue, contents, consumes = 0) {
  for (const message of contents) {
    const r = await context.request.post('/api/v1/produce', { data: { queue, message } });
    assert.equal(r.status(), 200, await r.text());
  }
  for (let i = 0; i < consumes; i++) {
    const r = await context.request.get(`/api/v1/consume?queue=${encodeURIComponent(queue)}`);
    assert.equal(r.status(), 200, await r.text());
  }
}

const queueRow = (name) => `${tid('queue-row')}[data-queue="${name}"]`;
const cell = (name, id) => `${queueRow(name)} ${tid(id)}`;
const contents = (page) => page.locator(tid('message-content')).allTextContents();

test('the queues page counts messages by state, and redrives and purges only once confirmed', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  // Three deliveries use up the first message; the fourth goes to the second.
  await fill(context, 'tools-q', ['one', 'two', 'three'], 4);

  await page.goto('/queues');
  await waitForText(page, cell('tools-q', 'queue-count'), '3');
  assert.equal(await page.textContent(cell('tools-q', 'queue-delivered')), '1');
  assert.equal(await page.textContent(cell('tools-q', 'queue-exhausted')), '1');
  await screenshot(page, out, 'queue-tools-counts');

  // Redrive: "Cancel" changes nothing; the confirmation redrives.
  await page.click(cell('tools-q', 'queue-redrive'));
  await page.locator(tid('confirm-dialog')).waitFor();
  assert.match(await page.textContent(tid('confirm-text')), /1 message of “tools-q”/);
  await screenshot(page, out, 'queue-tools-confirm-redrive', { fullPage: false });
  await page.click(tid('confirm-cancel'));
  await page.locator(tid('confirm-dialog')).waitFor({ state: 'detached' });
  await page.click(tid('queues-refresh'));
  await waitForText(page, cell('tools-q', 'queue-exhausted'), '1');
  await page.click(cell('tools-q', 'queue-redrive'));
  await page.click(tid('confirm-ok'));
  await waitForText(page, tid('queues-status'), 'Redrove 1 message of “tools-q”.');
  await waitForText(page, cell('tools-q', 'queue-exhausted'), '0');
  assert.equal(await page.locator(cell('tools-q', 'queue-redrive')).isDisabled(), true,
    'nothing left to redrive');
  // The redriven message is handed out again, first.
  await page.fill(tid('consume-queue'), 'tools-q');
  await page.click(tid('consume-button'));
  await waitForText(page, tid('consumed-content'), 'one');
  assert.equal(await page.textContent(tid('consumed-deliveries')), '1 of 3');

  // Purge: "Cancel" keeps the messages; the confirmation removes them and
  // keeps the queue.
  await page.click(cell('tools-q', 'queue-purge'));
  await page.locator(tid('confirm-dialog')).waitFor();
  assert.match(await page.textContent(tid('confirm-text')), /all 3 messages of the queue “tools-q”/);
  await page.click(tid('confirm-cancel'));
  await page.locator(tid('confirm-dialog')).waitFor({ state: 'detached' });
  assert.equal(await page.textContent(cell('tools-q', 'queue-count')), '3');
  await page.click(cell('tools-q', 'queue-purge'));
  await page.click(tid('confirm-ok'));
  await waitForText(page, tid('queues-status'), 'Queue “tools-q” purged: 3 messages removed.');
  await waitForText(page, cell('tools-q', 'queue-count'), '0');
  assert.equal(await page.textContent(cell('tools-q', 'queue-delivered')), '0');
  assert.equal(await page.locator(queueRow('tools-q')).count(), 1, 'the queue stays');
  await screenshot(page, out, 'queue-tools-purged');
  assertQuiet(seen);
});

test('the messages page walks a queue page by page and filters it by state', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  const names = Array.from({ length: 25 }, (_, i) => `m${String(i + 1).padStart(2, '0')}`);
  await fill(context, 'paged-q', names, 4);  // m01 used up, m02 delivered once

  // Every listing the page asks for is one page, never the whole queue.
  const listings = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === '/api/v1/queues/paged-q/messages') listings.push(url.searchParams);
  });

  await page.goto('/messages?queue=paged-q');
  await waitForText(page, tid('messages-summary'), (s) => s.startsWith('25 messages in “paged-q”, 1 exhausted'));
  await page.selectOption(tid('messages-page-size'), '10');
  await waitForText(page, tid('messages-page'), 'Page 1: 1–10');
  assert.deepEqual(await contents(page), names.slice(0, 10));
  assert.equal(await page.locator(tid('messages-prev')).isDisabled(), true);
  assert.equal(await page.locator(tid('message-row')).first().getAttribute('data-exhausted'), 'true');

  await page.click(tid('messages-next'));
  await waitForText(page, tid('messages-page'), 'Page 2: 11–20');
  assert.deepEqual(await contents(page), names.slice(10, 20));
  await page.click(tid('messages-next'));
  await waitForText(page, tid('messages-page'), 'Page 3: 21–25');
  assert.deepEqual(await contents(page), names.slice(20));
  assert.equal(await page.locator(tid('messages-next')).isDisabled(), true, 'the last page');
  await screenshot(page, out, 'messages-paged');
  await page.click(tid('messages-prev'));
  await waitForText(page, tid('messages-page'), 'Page 2: 11–20');
  assert.deepEqual(await contents(page), names.slice(10, 20));
  await page.click(tid('messages-first'));
  await waitForText(page, tid('messages-page'), 'Page 1: 1–10');

  // Filters, each from its first page.
  const filters = [
    { state: 'exhausted', pages: [names.slice(0, 1)] },
    { state: 'delivered', pages: [names.slice(1, 2)] },
    { state: 'pending', pages: [names.slice(2, 12), names.slice(12, 22), names.slice(22)] },
  ];
  for (const { state, pages } of filters) {
    await page.selectOption(tid('messages-state'), state);
    for (const [n, want] of pages.entries()) {
      if (n > 0) await page.click(tid('messages-next'));
      // Rows and pager change together, once the page has come.
      await waitForText(page, tid('message-content'), want[0]);
      assert.match(await page.textContent(tid('messages-page')), new RegExp(`^Page ${n + 1}: `));
      await waitForCount(page, tid('message-row'), want.length);
      assert.deepEqual(await contents(page), want, `${state}, page ${n + 1}`);
      const statuses = await page.locator(tid('message-row')).evaluateAll(
        (rows) => rows.map((row) => (row.dataset.exhausted === 'true' ? 'exhausted' : row.dataset.status)));
      assert.deepEqual(statuses, want.map(() => state));
    }
    assert.equal(await page.locator(tid('messages-next')).isDisabled(), true, `${state}: the last page`);
  }
  await waitForText(page, tid('messages-summary'), (s) => s.includes(', 23 pending'));
  await screenshot(page, out, 'messages-filtered');

  assert.ok(listings.length >= 8);
  for (const params of listings) {
    assert.ok(['10', '50'].includes(params.get('limit')), `a listing without a page size: ${params}`);
  }
  assertQuiet(seen);
});

test('queue settings: made with the form, listed, changed by an administrator; held and delayed messages counted and filtered', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  await page.goto('/queues');
  await page.locator(tid('queue-settings')).waitFor();  // shown to an administrator

  await page.fill(tid('queue-create-name'), 'set-dead');
  await page.click(tid('queue-create-submit'));
  await waitForText(page, tid('queue-create-result'), 'Queue “set-dead” created.');
  await waitForText(page, cell('set-dead', 'queue-settings-summary'), '');
  await page.click('.settings-fields summary');
  await page.fill(tid('queue-create-name'), 'set-q');
  await page.fill(tid('queue-create-hold'), '30s');
  await page.fill(tid('queue-create-max'), '5');
  await page.fill(tid('queue-create-dead-letter'), 'set-dead');
  await page.click(tid('queue-create-submit'));
  await waitForText(page, tid('queue-create-result'), 'Queue “set-q” created.');
  await waitForText(page, cell('set-q', 'queue-settings-summary'), 'hold 30s · limit 5 · to set-dead');
  // A refusal is shown, and makes nothing.
  await page.fill(tid('queue-create-name'), 'set-bad');
  await page.fill(tid('queue-create-hold'), '13h');
  await page.click(tid('queue-create-submit'));
  await waitForText(page, tid('queue-create-result'), 'invalid hold: whole milliseconds from 0s to 12h');
  assert.equal(await page.locator(queueRow('set-bad')).count(), 0);

  // One message delayed, one delivered and held by the queue's hold.
  for (const data of [{ queue: 'set-q', message: 'later', delay: '1h' }, { queue: 'set-q', message: 'now' }]) {
    const r = await context.request.post('/api/v1/produce', { data });
    assert.equal(r.status(), 200, await r.text());
  }
  const consumed = await context.request.get('/api/v1/consume?queue=set-q');
  assert.equal(consumed.status(), 200, await consumed.text());
  await page.click(tid('queues-refresh'));
  await waitForText(page, cell('set-q', 'queue-delivered'), '1');
  assert.equal(await page.textContent(cell('set-q', 'queue-delayed')), '1');
  await screenshot(page, out, 'queue-settings-listed');

  // Changed through the settings form, which the row's button fills.
  await page.click(cell('set-q', 'queue-edit-settings'));
  assert.equal(await page.inputValue(tid('queue-settings-hold')), '30s');
  assert.equal(await page.inputValue(tid('queue-settings-max')), '5');
  await page.fill(tid('queue-settings-hold'), '1m');
  await page.fill(tid('queue-settings-max'), '');
  await page.click(tid('queue-settings-submit'));
  await waitForText(page, tid('queue-settings-result'), 'Settings of “set-q” saved: hold 1m · to set-dead.');
  await waitForText(page, cell('set-q', 'queue-settings-summary'), 'hold 1m · to set-dead');

  // The messages page filters held and delayed messages.
  await page.goto('/messages?queue=set-q');
  await page.selectOption(tid('messages-state'), 'on_hold');
  await waitForText(page, tid('message-content'), 'now');
  assert.equal(await page.textContent(tid('message-waiting')), 'on hold');
  await page.selectOption(tid('messages-state'), 'delayed');
  await waitForText(page, tid('message-content'), 'later');
  assert.equal(await page.textContent(tid('message-waiting')), 'delayed');
  await waitForText(page, tid('messages-summary'), (s) => s.includes(', 1 delayed'));
  assertQuiet(seen);
});

test('the queues page lists many queues with one request a page, searched, sorted and paged, and its refresh keeps the focus', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  // 120 queues; bulk-007 is the deepest, bulk-042 has one in flight.
  for (let i = 0; i < 120; i++) {
    const name = `bulk-${String(i).padStart(3, '0')}`;
    const r = await context.request.post('/api/v1/queues', { data: { name } });
    assert.equal(r.status(), 200, await r.text());
  }
  await fill(context, 'bulk-007', ['a', 'b', 'c']);
  await fill(context, 'bulk-042', ['x'], 1);

  const asked = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/api/v1/queues')) asked.push(url.pathname + url.search);
  });
  await page.goto('/queues');
  await page.fill(tid('queues-search'), 'bulk-');
  await waitForText(page, tid('queues-page'), '1–50 of 120 queues');
  assert.equal(await page.textContent(`${tid('queue-row')} ${tid('queue-name')}`), 'bulk-000');
  await page.click(tid('queues-next'));
  await waitForText(page, tid('queues-page'), '51–100 of 120 queues');
  await page.click(tid('queues-next'));
  await waitForText(page, tid('queues-page'), '101–120 of 120 queues');
  assert.equal(await page.locator(tid('queues-next')).isDisabled(), true);

  await page.fill(tid('queues-search'), 'bulk-04');
  await waitForText(page, tid('queues-page'), '1–10 of 10 queues');
  await page.selectOption(tid('queues-sort'), 'in_flight:desc');
  await waitForText(page, `${tid('queue-row')} ${tid('queue-name')}`, 'bulk-042');
  await page.fill(tid('queues-search'), 'bulk-');
  await page.selectOption(tid('queues-sort'), 'depth:desc');
  await waitForText(page, `${tid('queue-row')} ${tid('queue-name')}`, 'bulk-007');
  assert.equal(await page.textContent(cell('bulk-007', 'queue-count')), '3');
  await page.fill(tid('queues-search'), 'nothing-like-it');
  await waitForText(page, tid('empty-row'), 'No queue name starts with “nothing-like-it”.');
  await screenshot(page, out, 'queues-searched');

  // Every listing was one request; no queue's counts were asked one by one.
  assert.ok(asked.length > 0);
  for (const target of asked) {
    assert.ok(target.startsWith('/api/v1/queues?'), `a request beside the listing: ${target}`);
    assert.match(target, /view=summary/);
  }

  // The timer's refresh puts the focus back where it was.
  await page.fill(tid('queues-search'), 'bulk-042');
  await waitForText(page, tid('queues-page'), '1–1 of 1 queue');
  await page.focus(cell('bulk-042', 'queue-purge'));
  const before = asked.length;
  await page.waitForFunction((n) => window.performance.getEntriesByType('resource')
    .filter((e) => e.name.includes('/api/v1/queues?')).length > n, before, { timeout: 15000 });
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'queue-purge');
  assert.equal(await page.evaluate(() => document.activeElement?.closest('tr')?.dataset.queue), 'bulk-042');
  assertQuiet(seen);
});

test('on a phone (390 px) every queue row and message row fits the screen, buttons included', async (t) => {
  const { context, page, seen } = await openAsAdmin(t, { width: 390, height: 844 });
  await fill(context, 'phone-orders-with-a-rather-long-name', ['a short one', 'b'.repeat(300)], 4);
  await fill(context, 'phone-q', ['x']);

  const inside = async (locator, what) => {
    for (const box of await locator.evaluateAll((nodes) => nodes.map((n) => {
      const r = n.getBoundingClientRect();
      return { left: r.left, right: r.right, width: r.width, text: n.textContent };
    }))) {
      assert.ok(box.left >= 0 && box.right <= 390, `${what} "${box.text}" lies at ${box.left}–${box.right}`);
    }
  };
  await page.goto('/queues');
  await page.fill(tid('queues-search'), 'phone-');
  await waitForText(page, tid('queues-page'), '1–2 of 2 queues');
  for (const id of ['queue-browse', 'queue-edit-settings', 'queue-redrive', 'queue-purge', 'queue-delete',
    'queue-name', 'queue-count', 'queue-exhausted']) {
    await inside(page.locator(`${tid('queue-row')} ${tid(id)}`), id);
  }
  // A name breaks at most where it must: its cell is wider than a few letters.
  const nameWidth = await page.locator(cell('phone-q', 'queue-name')).evaluate((n) => n.getBoundingClientRect().width);
  assert.ok(nameWidth > 200, `the name cell is ${nameWidth} px wide`);
  await screenshot(page, out, 'phone-queues');

  await page.goto('/messages?queue=phone-orders-with-a-rather-long-name');
  await waitForCount(page, tid('message-row'), 2);
  for (const id of ['message-id', 'message-exhausted', 'message-status', 'message-deliveries']) {
    await inside(page.locator(`${tid('message-row')} ${tid(id)}`), id);
  }
  assert.ok(await page.locator(tid('message-deliveries')).first().isVisible());
  await screenshot(page, out, 'phone-messages');
  assertQuiet(seen);
});

test('a message opens in full from the messages page, and an exhausted one is redriven from there', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  const long = `first line\n${'0123456789'.repeat(120)}\nlast line`;
  await fill(context, 'detail-q', [long, 'second'], 4);  // the first used up, the second delivered once

  await page.goto('/messages?queue=detail-q');
  await waitForCount(page, tid('message-row'), 2);
  await page.locator(tid('message-id')).first().click();
  await page.locator(tid('message-detail')).waitFor();
  assert.equal(await page.textContent(tid('detail-content')), long, 'the whole content');
  assert.equal(await page.textContent(tid('detail-deliveries')), '3 of 3');
  assert.equal(await page.textContent(tid('detail-queue')), 'detail-q');
  await page.click(tid('detail-copy'));
  await waitForText(page, tid('detail-result'), (s) => s === 'Content copied.' || s.startsWith('Content selected'));
  await screenshot(page, out, 'message-detail', { fullPage: false });
  await page.click(tid('detail-redrive'));
  await waitForText(page, tid('detail-result'), 'Redriven: it has a fresh set of deliveries.');
  await page.click(tid('detail-close'));
  await page.locator(tid('message-detail')).waitFor({ state: 'detached' });
  await waitForText(page, tid('messages-summary'), (s) => s.startsWith('2 messages in “detail-q”') && !s.includes('exhausted'));

  // The one delivered once is not exhausted: nothing to redrive.
  await page.locator(tid('message-id')).nth(1).click();
  assert.equal(await page.locator(tid('detail-redrive')).isDisabled(), true);
  await page.keyboard.press('Escape');
  await page.locator(tid('message-detail')).waitFor({ state: 'detached' });
  assertQuiet(seen);
});
