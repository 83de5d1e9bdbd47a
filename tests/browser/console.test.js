// The web console in a real browser: headless Chromium against the real
// server binary, driven only through the pages (forms, buttons, links).
// Every page a test visits is saved as a screenshot in the output directory.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { screenshot, tid, waitForCount, waitForText, watch } from './support/browser.js';
import { outputDir } from './support/server.js';
import { serverAndBrowser } from './support/suite.js';

const ADMIN_PASSWORD = 'browser-admin-pass';
const out = outputDir();

const suite = serverAndBrowser({
  adminPassword: ADMIN_PASSWORD,
  jwtSecret: 'browser-signing-key-0123456789abcdefghijklmnop',
});

// A fresh browser context (no cookies) with one page under watch. The
// context is closed when the test ends, after checking that nothing went
// wrong in the page.
async function open(t, options = {}) {
  const context = await suite.browser.newContext({ baseURL: suite.server.baseUrl, viewport: { width: 1280, height: 800 }, ...options });
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  const seen = watch(page);
  t.after(async () => {
    await context.close();
  });
  return { context, page, seen };
}

function assertQuiet(seen) {
  assert.deepEqual(seen.dialogs, [], 'no native dialog may open');
  assert.deepEqual(seen.errors, [], 'no script error and no policy violation');
}

async function login(page, username = 'admin', password = ADMIN_PASSWORD) {
  await page.goto('/login');
  await page.fill(tid('login-username'), username);
  await page.fill(tid('login-password'), password);
  await page.click(tid('login-submit'));
  await page.waitForURL('**/dashboard');
}

// The administrator's cookie from the first sign-in through the form; later
// tests start from it (a sign-in costs a password hash, slow in a sanitizer
// build).
let adminState = null;

// A fresh context signed in as the administrator, its page on the dashboard.
async function openAsAdmin(t, options = {}) {
  const opened = await open(t, adminState ? { ...options, storageState: adminState } : options);
  if (adminState) {
    await opened.page.goto('/dashboard');
  } else {
    await login(opened.page);
    adminState = await opened.context.storageState();
  }
  return opened;
}

async function produce(page, queue, message) {
  await page.fill(tid('produce-queue'), queue);
  await page.fill(tid('produce-message'), message);
  await page.click(tid('produce-submit'));
  await waitForText(page, tid('produce-result'), (s) => s.startsWith('Produced msg-'));
}

async function consume(page, queue) {
  await page.fill(tid('consume-queue'), queue);
  await page.click(tid('consume-button'));
  await page.locator(tid('consumed-message')).waitFor({ state: 'visible' });
}

const queueRow = (name) => `${tid('queue-row')}[data-queue="${name}"]`;
const userRow = (name) => `${tid('user-row')}[data-username="${name}"]`;

async function createUser(page, username, password, role) {
  await page.goto('/config');
  await page.locator(tid('users-section')).waitFor({ state: 'visible' });
  await page.fill(tid('user-create-username'), username);
  await page.fill(tid('user-create-password'), password);
  await page.fill(tid('user-create-role'), role);
  await page.click(tid('user-create-submit'));
  await waitForText(page, tid('user-create-result'), `Account “${username}” created with role “${role}”.`);
  await page.locator(userRow(username)).waitFor();
}

test('the login form turns away a wrong password and lets the administrator in', async (t) => {
  const { context, page, seen } = await open(t);
  await page.goto('/dashboard');
  assert.equal(new URL(page.url()).pathname, '/login', 'a page without a session leads to the login form');
  assert.equal(await page.title(), 'Parvox - Login');
  await screenshot(page, out, 'login');

  await page.fill(tid('login-username'), 'admin');
  await page.fill(tid('login-password'), 'not-the-password');
  await page.click(tid('login-submit'));
  await page.locator(tid('login-error')).waitFor({ state: 'visible' });
  assert.notEqual((await page.textContent(tid('login-error'))).trim(), '');
  assert.equal(new URL(page.url()).pathname, '/login');
  await screenshot(page, out, 'login-error');

  await page.fill(tid('login-password'), ADMIN_PASSWORD);
  await page.click(tid('login-submit'));
  await page.waitForURL('**/dashboard');
  assert.equal(await page.title(), 'Parvox - Dashboard');
  adminState = await context.storageState();
  assertQuiet(seen);
});

test('the dashboard numbers follow what the queues page produces', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  const number = async (id) => Number((await page.textContent(tid(id))).replace(/\D/g, ''));
  await waitForText(page, tid('stat-messages-value'), (s) => /^\d/.test(s));
  const queuesBefore = await number('stat-queues-value');
  const messagesBefore = await number('stat-messages-value');
  assert.equal(await number('stat-nodes-value'), 1, 'the server records itself as a node');

  // The dashboard stays open in its own tab and refreshes by itself.
  const queues = await context.newPage();
  const seenQueues = watch(queues);
  await queues.goto('/queues');
  await produce(queues, 'dash-q', 'one');
  await produce(queues, 'dash-q', 'two');

  await waitForText(page, tid('stat-messages-value'), String(messagesBefore + 2));
  await waitForText(page, tid('stat-queues-value'), String(queuesBefore + 1));
  await waitForText(page, tid('stat-producers-value'), (s) => Number(s) >= 1);
  await page.locator(tid('producer-row')).first().waitFor();
  assert.match(await page.locator(tid('producer-row')).first().textContent(), /dash-q/);
  await screenshot(page, out, 'dashboard');
  assertQuiet(seen);
  assertQuiet(seenQueues);
});

test('produce, consume and acknowledge through the queues page', async (t) => {
  const { page, seen } = await openAsAdmin(t);
  await page.click(tid('nav-queues'));
  await page.waitForURL('**/queues');

  await page.fill(tid('queue-create-name'), 'orders');
  await page.click(tid('queue-create-submit'));
  await waitForText(page, tid('queue-create-result'), 'Queue “orders” created.');
  await waitForText(page, `${queueRow('orders')} ${tid('queue-count')}`, '0');

  await produce(page, 'orders', 'first order');
  await produce(page, 'orders', 'second order');
  await waitForText(page, `${queueRow('orders')} ${tid('queue-count')}`, '2');

  await consume(page, 'orders');
  assert.equal(await page.textContent(tid('consumed-content')), 'first order');
  assert.equal(await page.textContent(tid('consumed-status')), 'delivered');
  assert.equal(await page.textContent(tid('consumed-deliveries')), '1 of 3');
  const id = await page.textContent(tid('consumed-id'));
  assert.match(id, /^msg-/);
  await screenshot(page, out, 'queues-consumed');

  await page.click(tid('ack-button'));
  await waitForText(page, tid('consume-result'), `Acknowledged ${id}.`);
  assert.equal(await page.locator(tid('consumed-message')).isHidden(), true);
  await waitForText(page, `${queueRow('orders')} ${tid('queue-count')}`, '1');

  // The next consume hands out the second message, then the queue is empty.
  await consume(page, 'orders');
  assert.equal(await page.textContent(tid('consumed-content')), 'second order');
  await page.click(tid('ack-button'));
  await waitForText(page, tid('consume-result'), (s) => s.startsWith('Acknowledged msg-'));
  await waitForText(page, `${queueRow('orders')} ${tid('queue-count')}`, '0');
  await page.click(tid('consume-button'));
  await page.locator(`${tid('consume-result')}.info`).waitFor();
  assert.equal(await page.locator(tid('consumed-message')).isHidden(), true);
  await screenshot(page, out, 'queues');

  // Deleting asks first; "Cancel" keeps the queue, the confirmation removes it.
  await page.click(`${queueRow('orders')} ${tid('queue-delete')}`);
  await page.locator(tid('confirm-dialog')).waitFor();
  await screenshot(page, out, 'queues-confirm-delete', { fullPage: false });
  await page.click(tid('confirm-cancel'));
  await page.locator(tid('confirm-dialog')).waitFor({ state: 'detached' });
  assert.equal(await page.locator(queueRow('orders')).count(), 1);
  // Deleting asks for the queue's name to be typed.
  await page.click(`${queueRow('orders')} ${tid('queue-delete')}`);
  assert.equal(await page.locator(tid('confirm-ok')).isDisabled(), true);
  await page.fill(tid('confirm-typed'), 'order');
  assert.equal(await page.locator(tid('confirm-ok')).isDisabled(), true);
  await page.fill(tid('confirm-typed'), 'orders');
  await page.click(tid('confirm-ok'));
  await waitForCount(page, queueRow('orders'), 0);
  await waitForText(page, tid('queues-status'), 'Queue “orders” deleted.');
  assertQuiet(seen);
});

test('the messages page shows each message of a queue with its state', async (t) => {
  const { page, seen } = await openAsAdmin(t);
  await page.goto('/queues');
  await produce(page, 'browse-q', 'kept back');
  await produce(page, 'browse-q', 'still waiting');
  // Three deliveries without an acknowledgement use up the first message.
  for (const n of [1, 2, 3]) {
    await consume(page, 'browse-q');
    await waitForText(page, tid('consumed-deliveries'), (s) => s.startsWith(`${n} of 3`));
    assert.equal(await page.textContent(tid('consumed-content')), 'kept back');
  }

  await page.click(`${queueRow('browse-q')} ${tid('queue-browse')}`);
  await page.waitForURL('**/messages?queue=browse-q');
  await waitForCount(page, tid('message-row'), 2);
  assert.equal(await page.inputValue(tid('messages-queue')), 'browse-q');
  const rows = page.locator(tid('message-row'));
  const first = rows.nth(0);
  const second = rows.nth(1);
  assert.equal(await first.locator(tid('message-content')).textContent(), 'kept back');
  assert.equal(await first.getAttribute('data-exhausted'), 'true');
  // An exhausted message carries that badge alone.
  assert.equal(await first.locator(tid('message-status')).count(), 0);
  assert.equal(await first.locator(tid('message-exhausted')).textContent(), 'exhausted');
  assert.equal(await first.locator(tid('message-deliveries')).textContent(), '3 / 3');
  assert.equal(await second.locator(tid('message-content')).textContent(), 'still waiting');
  assert.equal(await second.getAttribute('data-exhausted'), 'false');
  assert.equal(await second.locator(tid('message-status')).textContent(), 'pending');
  assert.equal(await second.locator(tid('message-deliveries')).textContent(), '0 / 3');
  await waitForText(page, tid('messages-summary'), (s) => s.startsWith('2 messages in “browse-q”, 1 exhausted'));
  await screenshot(page, out, 'messages');

  // Choosing another queue in the list shows that queue.
  await page.selectOption(tid('messages-queue'), 'dash-q');
  await waitForText(page, tid('messages-summary'), (s) => s.startsWith('2 messages in “dash-q”'));
  assert.match(page.url(), /queue=dash-q$/);
  assertQuiet(seen);
});

test('a message holding markup is shown as text and never runs', async (t) => {
  // The page's own handling is under test here, so the browser ignores the
  // server's Content-Security-Policy (which would block inline handlers by
  // itself): nothing below may run even without it.
  const { page, seen } = await openAsAdmin(t, { bypassCSP: true });
  const strayRequests = [];
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (path.endsWith('/x')) strayRequests.push(request.url());
  });
  await page.goto('/queues');

  const queue = '<img src=x onerror=alert(9)>';
  const payloads = [
    '<img src=x onerror=alert(1)>',
    '<script>alert(2)</script>',
    '<img src=x onerror="window.__parvoxInjected = 1">',
    '<svg onload="window.__parvoxInjected = 2"></svg>',
    '"><script>window.__parvoxInjected = 3</script>',
  ];
  for (const payload of payloads) await produce(page, queue, payload);
  await consume(page, queue);
  assert.equal(await page.textContent(tid('consumed-content')), payloads[0]);
  await page.locator(queueRow(queue)).waitFor();
  assert.equal(await page.locator(`${queueRow(queue)} ${tid('queue-name')}`).textContent(), queue);
  await screenshot(page, out, 'queues-markup');

  await page.click(`${queueRow(queue)} ${tid('queue-browse')}`);
  await waitForCount(page, tid('message-row'), payloads.length);
  // Give anything that was going to fire a moment to do so.
  await page.waitForTimeout(500);
  assert.deepEqual(seen.dialogs, [], 'no alert may open');
  assert.equal(await page.evaluate(() => window.__parvoxInjected), undefined);
  assert.deepEqual(strayRequests, [], 'no image may be loaded from message text');
  const shown = await page.locator(tid('message-content')).allTextContents();
  assert.deepEqual(shown, payloads);
  assert.equal(await page.locator('main img, main script, main svg').count(), 0,
    'no element may come out of message or queue text');
  assert.equal(await page.inputValue(tid('messages-queue')), queue);
  await screenshot(page, out, 'messages-markup');

  assertQuiet(seen);
});

test('the nodes page lists the local node', async (t) => {
  const { page, seen } = await openAsAdmin(t);
  await page.click(tid('nav-nodes'));
  await page.waitForURL('**/nodes');
  await waitForCount(page, tid('node-row'), 1);
  assert.match(await page.textContent(tid('node-id')), /^node-/);
  await screenshot(page, out, 'nodes');
  assertQuiet(seen);
});

test('the pages fit a phone-sized screen, every button and cell on it', async (t) => {
  const { page, seen } = await openAsAdmin(t, { viewport: { width: 390, height: 844 } });
  for (const path of ['/dashboard', '/queues', '/messages?queue=browse-q', '/nodes', '/config']) {
    await page.goto(path);
    await page.waitForLoadState('networkidle');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `${path} is ${overflow}px wider than the screen`);
    // Buttons and cells inside a box that scrolls sideways would pass the
    // check above.
    const outside = await page.evaluate(() => [...document.querySelectorAll('button, td')]
      .filter((b) => b.offsetParent !== null)
      .map((b) => ({ text: b.textContent.trim(), box: b.getBoundingClientRect() }))
      .filter(({ box }) => box.left < 0 || box.right > document.documentElement.clientWidth)
      .map(({ text, box }) => `"${text}" at ${Math.round(box.left)}-${Math.round(box.right)}`));
    assert.deepEqual(outside, [], `${path}: buttons or cells beyond the screen`);
    await screenshot(page, out, `phone-${path.slice(1).replace(/\?.*/, '')}`);
  }
  assertQuiet(seen);
});

test('an administrator creates and deletes a user', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  await page.click(tid('nav-config'));
  await page.waitForURL('**/config');
  await waitForText(page, tid('account-username'), 'admin');
  await waitForText(page, tid('account-role'), 'admin');

  await createUser(page, 'carol', 'carol-pass-1', 'user');
  assert.match(await page.locator(`${userRow('carol')} ${tid('user-name')}`).textContent(), /^carol/);
  assert.equal(await page.inputValue(`${userRow('carol')} ${tid('user-role-input')}`), 'user');

  // The running settings, secrets masked, with what each key acts on.
  const setting = (name) => `${tid('setting-row')}[data-setting="${name}"]`;
  await waitForText(page, `${setting('security.jwt_secret')} ${tid('setting-value')}`, '***');
  assert.equal(await page.textContent(`${setting('server.enable_cors')} ${tid('setting-acts')}`), 'nothing');
  assert.equal(await page.textContent(`${setting('server.port')} ${tid('setting-acts')}`), 'the HTTP server');
  assert.equal(await page.textContent(tid('settings-source')), 'config.ini');
  assert.ok(!(await page.textContent(tid('settings-table'))).includes(ADMIN_PASSWORD));
  await screenshot(page, out, 'config-admin');

  await page.click(`${userRow('carol')} ${tid('user-delete')}`);
  await page.locator(tid('confirm-dialog')).waitFor();
  await page.click(tid('confirm-ok'));
  await waitForCount(page, userRow('carol'), 0);
  assert.equal(await page.locator(userRow('admin')).count(), 1);
  assert.equal(await page.locator(`${userRow('admin')} ${tid('user-delete')}`).isDisabled(), true,
    'the signed-in account cannot be deleted');

  // The deleted account can no longer sign in.
  const answer = await context.request.post('/api/v1/auth/login', {
    data: { username: 'carol', password: 'carol-pass-1' },
  });
  assert.equal(answer.status(), 401);
  assertQuiet(seen);
});

test('an account without the admin role is refused user management', async (t) => {
  const admin = await openAsAdmin(t);
  await createUser(admin.page, 'dave', 'dave-pass-1', 'user');
  assertQuiet(admin.seen);

  const { page, seen } = await open(t);
  await login(page, 'dave', 'dave-pass-1');
  await page.goto('/config');
  await waitForText(page, tid('account-username'), 'dave');
  await waitForText(page, tid('account-role'), 'user');
  assert.equal(await page.locator(tid('users-section')).isHidden(), true);
  assert.equal(await page.locator(tid('settings-section')).isHidden(), true);
  await screenshot(page, out, 'config-user');

  // The server itself refuses, whatever the page shows.
  const tries = await page.evaluate(async () => {
    const send = async (method, path, body) => {
      const r = await fetch(path, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: r.status, message: (await r.json()).message };
    };
    return [
      await send('GET', '/api/v1/users'),
      await send('POST', '/api/v1/users', { username: 'eve', password: 'eve-pass-1', role: 'admin' }),
      await send('PUT', '/api/v1/users/dave/role', { role: 'admin' }),
      await send('DELETE', '/api/v1/users/admin'),
    ];
  });
  for (const r of tries) assert.deepEqual(r, { status: 403, message: 'admin access required' });

  // Still a plain user, and the administrator is still there.
  await page.reload();
  await waitForText(page, tid('account-role'), 'user');
  await admin.page.reload();
  await admin.page.locator(userRow('admin')).waitFor();
  assert.equal(await admin.page.locator(userRow('eve')).count(), 0);
  assertQuiet(seen);
});

test('logging out ends the session', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  await page.goto('/config');
  await waitForText(page, tid('account-username'), 'admin');
  await page.click(tid('logout-button'));
  await page.waitForURL('**/login');
  const cookies = await context.cookies();
  assert.equal(cookies.filter((c) => c.name === 'token' && c.value !== '').length, 0);
  for (const path of ['/dashboard', '/queues', '/config']) {
    await page.goto(path);
    assert.equal(new URL(page.url()).pathname, '/login', `${path} after logout`);
  }
  assertQuiet(seen);
});

test('every page has Log out in its header', async (t) => {
  const { context, page, seen } = await openAsAdmin(t);
  await page.goto('/queues');
  await page.click(tid('nav-logout'));
  await page.waitForURL('**/login');
  const cookies = await context.cookies();
  assert.equal(cookies.filter((c) => c.name === 'token' && c.value !== '').length, 0);
  await page.goto('/messages');
  assert.equal(new URL(page.url()).pathname, '/login');
  assertQuiet(seen);
});

test('the server stops cleanly after the browser tests', async () => {
  await suite.browser.close();
  suite.browser = null;
  const exit = await suite.server.stop();
  const output = suite.server.output();
  assert.deepEqual(exit, { code: 0, signal: null }, output);
  assert.doesNotMatch(output, /Sanitizer|runtime error:/, output);
});
