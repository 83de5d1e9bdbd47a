// Headless Debian Chromium driven by playwright-core, plus the few waiting
// helpers the tests need (playwright-core has no assertion library).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.PARVOX_CHROMIUM ?? '/usr/bin/chromium';

// Playwright gives every launch a fresh, temporary user-data directory.
export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

// Watches a page for what must never happen: a native dialog (alert, confirm,
// prompt), an uncaught script error, or a console error (which is also where
// Chromium reports a Content-Security-Policy violation). Chromium's own
// "Failed to load resource" lines are left out: the pages meet expected
// 401, 403 and 404 answers and show them in the page.
export function watch(page) {
  const seen = { dialogs: [], errors: [] };
  page.on('dialog', (dialog) => {
    seen.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (err) => seen.errors.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource:')) seen.errors.push(`console error on ${page.url()}: ${msg.text()}`);
  });
  return seen;
}

// Waits until the text of `selector` equals `want` (a string) or satisfies it
// (a function of the text); fails with the last text seen.
export async function waitForText(page, selector, want, timeout = 30000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await page.locator(selector).first().textContent({ timeout }).catch(() => undefined);
    const ok = typeof want === 'function' ? last !== undefined && want(last) : last === want;
    if (ok) return last;
    if (Date.now() > deadline) {
      assert.fail(`${selector}: text ${JSON.stringify(last)} did not become ${typeof want === 'function' ? want.toString() : JSON.stringify(want)}`);
    }
    await page.waitForTimeout(100);
  }
}

// Waits until the value of the input `selector` equals `want`; fails with
// the last value seen.
export async function waitForValue(page, selector, want, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const last = await page.inputValue(selector, { timeout });
    if (last === want) return;
    if (Date.now() > deadline) assert.fail(`${selector}: value ${JSON.stringify(last)} did not become ${JSON.stringify(want)}`);
    await page.waitForTimeout(50);
  }
}

// Waits until `selector` matches exactly `count` elements.
export async function waitForCount(page, selector, count, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const n = await page.locator(selector).count();
    if (n === count) return;
    if (Date.now() > deadline) assert.fail(`${selector}: ${n} elements, wanted ${count}`);
    await page.waitForTimeout(100);
  }
}

export const tid = (id) => `[data-testid="${id}"]`;

// Saves a screenshot as <dir>/<name>.png: the whole page, or only the
// viewport (fullPage: false, for a modal dialog over the page).
export async function screenshot(page, dir, name, { fullPage = true } = {}) {
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage });
}
