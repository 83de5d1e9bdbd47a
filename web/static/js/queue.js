// A queue's own page (/queues/<name>): its messages by state, how many it
// moves per second, its settings (changed here by an administrator), its
// tools (purge, redrive the exhausted messages, delete) and a browser of
// its messages. Refreshed on a timer; nothing the timer redraws takes the
// focus away from where the reader put it.
import { api, seg } from './api.js';
import { messageBrowser } from './message_browser.js';
import {
  deleteQueue, duration, fillSettingsFields, purgeQueue, redriveQueue, saveSettings,
} from './queue_tools.js';
import { busy, byId, every, formatNumber, say } from './ui.js';

// How often the page reads the queue again, and with it the totals the
// rates come from.
const REFRESH_MS = 3000;
const TOTALS = ['produced', 'delivered', 'redelivered', 'acknowledged', 'exhausted'];
const COUNTS = ['held', 'pending', 'delivered', 'on_hold', 'delayed', 'exhausted'];

// The name is the rest of the path, escaped as one segment ("a%2Fb").
function nameFromPath() {
  try {
    return decodeURIComponent(window.location.pathname.replace(/^\/queues\//, ''));
  } catch {
    return null;
  }
}
const name = nameFromPath();
const path = `/api/v1/queues/${seg(name ?? '')}`;

document.querySelector('.mainnav a[href="/queues"]')?.setAttribute('aria-current', 'page');
const pageError = byId('queue-error');
const status = byId('queue-status');
const body = byId('queue-body');
const purgeButton = byId('queue-purge');
const redriveButton = byId('queue-redrive');
const deleteButton = byId('queue-delete');
let gone = false; // the queue is not there (any more): nothing left to refresh
let counts = null; // the counts shown
let previous = null; // the last reading of the totals: {at, totals}

const testid = (id) => `[data-testid="${id}"]`;
function show(id, text) {
  const node = document.querySelector(testid(id));
  if (node.textContent !== text) node.textContent = text;
}

function showMissing(title, text, kind = 'info') {
  gone = true;
  body.hidden = true;
  byId('queue-missing-title').textContent = title;
  say(byId('queue-missing-text'), text, kind);
  byId('queue-missing').hidden = false;
}

function showCounts(c) {
  counts = c ?? {};
  for (const key of COUNTS) show(`queue-count-${key}`, formatNumber(Number(counts[key] ?? 0)));
  redriveButton.disabled = Number(counts.exhausted ?? 0) <= 0;
}

function showSettings(settings) {
  const s = settings ?? {};
  show('queue-setting-hold', duration(s.hold_ms) || 'none');
  show('queue-setting-max', s.max_deliveries ? formatNumber(Number(s.max_deliveries)) : '3 (the default)');
  show('queue-setting-dead-letter', s.dead_letter ? String(s.dead_letter) : 'none');
  show('queue-setting-delay', duration(s.delay_ms) || 'none');
}
let settings = null; // the settings shown, which the form starts from

// Per-second rates from two readings of the totals since the server
// started. A total that went down (the server restarted) starts afresh.
function showRates(totals) {
  const note = byId('queue-rates-note');
  if (!totals?.counted) {
    previous = null;
    for (const key of TOTALS) show(`queue-rate-${key}`, '–');
    note.textContent = 'The server keeps figures of its own for a limited number of queues: ' +
      'this one is counted with the others, so its rates are not known.';
    return;
  }
  const now = { at: performance.now(), totals };
  if (previous) {
    const seconds = (now.at - previous.at) / 1000;
    for (const key of TOTALS) {
      const moved = Number(totals[key]) - Number(previous.totals[key]);
      const rate = seconds > 0 && moved > 0 ? moved / seconds : 0;
      show(`queue-rate-${key}`, rate.toLocaleString(undefined, { maximumFractionDigits: 1 }));
    }
  }
  previous = now;
  note.textContent = `Through this server since it started: ${TOTALS.map((key) => `${formatNumber(Number(totals[key]))} ${key}`).join(', ')}.`;
}

async function refresh() {
  if (gone) return;
  if (name === null || name === '') {
    showMissing('Queue not found', 'This address names no queue.');
    return;
  }
  try {
    const [queue, c, totals] = await Promise.all([
      api.get(path), api.get(`${path}/counts`), api.get(`${path}/totals`),
    ]);
    settings = queue?.settings ?? null;
    showSettings(settings);
    showCounts(c);
    showRates(totals);
    body.hidden = false;
    say(pageError, '');
  } catch (err) {
    if (err.status === 404) {
      showMissing('Queue not found', `There is no queue named “${name}”.`);
    } else {
      say(pageError, `Could not load the queue: ${err.message}`);
    }
    return;
  }
  await browser.load({ quiet: true });
}

const browser = messageBrowser({ queue: () => (gone ? '' : name), onChange: () => refresh() });

// The tools tell their outcome under their buttons, and refresh the page.
const tools = (button) => ({ button, status, error: pageError, done: refresh });
purgeButton.addEventListener('click', () =>
  purgeQueue(name, Number(counts?.held ?? 0), tools(purgeButton)));
redriveButton.addEventListener('click', () =>
  redriveQueue(name, Number(counts?.exhausted ?? 0), tools(redriveButton)));
deleteButton.addEventListener('click', () => deleteQueue(name, {
  button: deleteButton,
  error: pageError,
  // What is left of the page says the queue is gone.
  status: byId('queue-missing-text'),
  done: () => showMissing('Queue deleted', ''),
}));

// Settings (administrators only): the form starts from the settings shown.
const settingsEdit = byId('queue-settings-edit');
const settingsForm = byId('queue-settings-form');
const settingsResult = byId('queue-settings-result');
settingsEdit.addEventListener('toggle', () => {
  if (settingsEdit.open) fillSettingsFields('queue-settings', settings);
});
settingsForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(settingsResult, '');
  const done = busy(settingsForm);
  try {
    const told = await saveSettings('queue-settings', name);
    await refresh();
    say(settingsResult, told, 'success');
  } catch (err) {
    say(settingsResult, err.message);
  } finally {
    done();
  }
});

async function start() {
  if (name) document.title = `Parvox - Queue ${name}`;
  byId('queue-title').textContent = name || 'Queue';
  try {
    const me = await api.get('/api/v1/auth/user');
    settingsEdit.hidden = me?.role !== 'admin';
  } catch {
    settingsEdit.hidden = true;
  }
}

let again = refresh;
byId('queue-refresh').addEventListener('click', () => again());
start().then(() => { again = every(REFRESH_MS, refresh); });
