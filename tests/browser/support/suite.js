// One server and one headless browser shared by the tests of a file: started
// before its first test, stopped after its last. Read them through the object
// returned (`suite.server`, `suite.browser`), which the hooks fill in.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

import { launchBrowser, tid, watch } from './browser.js';
import { ParvoxServer } from './server.js';

export function serverAndBrowser(options) {
  const suite = { server: null, browser: null };
  before(async () => {
    suite.server = new ParvoxServer(options);
    await suite.server.start();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.kill();
    suite.server?.cleanup();
  });
  return suite;
}

// Opens pages signed in as the administrator of `suite` (whose password is
// `password`): each call makes a fresh context with one page under watch,
// closed when the test `t` ends. The first call signs in through the form;
// later ones reuse its session.
export function adminPages(suite, password) {
  let state = null;
  return async function openAsAdmin(t, viewport = { width: 1366, height: 800 }) {
    const context = await suite.browser.newContext({
      baseURL: suite.server.baseUrl,
      viewport,
      ...(state ? { storageState: state } : {}),
    });
    context.setDefaultTimeout(30000);
    t.after(() => context.close());
    const page = await context.newPage();
    const seen = watch(page);
    if (!state) {
      await page.goto('/login');
      await page.fill(tid('login-username'), 'admin');
      await page.fill(tid('login-password'), password);
      await page.click(tid('login-submit'));
      await page.waitForURL('**/dashboard');
      state = await context.storageState();
    }
    return { context, page, seen };
  };
}

// No native dialog opened and no script error or policy violation seen.
export function assertQuiet(seen) {
  assert.deepEqual(seen.dialogs, [], 'no native dialog may open');
  assert.deepEqual(seen.errors, [], 'no script error and no policy violation');
}
