// Queues page: the list of queues with their message counts (held, in
// flight, delayed, exhausted) and settings, creating (with settings),
// purging and deleting queues, changing a queue's settings (administrators),
// redriving their exhausted messages, producing a message, and consuming
// and acknowledging the next message of a queue. Each name leads to the
// queue's own page.
import { api, seg } from './api.js';
import {
  deleteQueue, fillSettingsFields, purgeQueue, redriveQueue, saveSettings, settingsFrom, settingsSummary,
} from './queue_tools.js';
import { busy, byId, el, every, fillTable, formatNumber, markCurrentNav, say, timeCell } from './ui.js';

markCurrentNav();

const listError = byId('queues-error');
const listStatus = byId('queues-status');
const tbody = byId('queue-table').tBodies[0];
const names = byId('queue-names');
let admin = false; // whether the signed-in account may change settings

const PAGE = 50;
const search = byId('queues-search');
const sortSelect = byId('queues-sort');
const pageText = byId('queues-page');
const prev = byId('queues-prev');
const next = byId('queues-next');
let offset = 0;

// One page of queues with their counts, in one request, as the search box
// and the sort ask. Refreshed on a timer: the focused control of a row is
// focused again in the new rows, so the refresh never moves the focus.
async function loadQueues() {
  const [sort, order] = sortSelect.value.split(':');
  const query = new URLSearchParams({ view: 'summary', sort, order, offset: String(offset), limit: String(PAGE) });
  if (search.value !== '') query.set('prefix', search.value);
  try {
    const listing = await api.get(`/api/v1/queues?${query}`);
    const rows = listing?.queues ?? [];
    const total = Number(listing?.total ?? 0);
    if (rows.length === 0 && offset > 0 && total > 0) {
      offset = Math.max(0, Math.floor((total - 1) / PAGE) * PAGE);
      return loadQueues();
    }
    const focused = document.activeElement;
    const again = tbody.contains(focused)
      ? { queue: focused.closest('tr')?.dataset.queue, id: focused.dataset.testid }
      : null;
    fillTable(tbody, rows.map((r) => queueRow(r.queue ?? {}, r.counts)),
      search.value !== '' ? `No queue name starts with “${search.value}”.`
        : 'No queues yet. Create one below, or produce a message to a new name.');
    if (again?.queue !== undefined) {
      for (const row of tbody.rows) {
        if (row.dataset.queue === again.queue) row.querySelector(`[data-testid="${again.id}"]`)?.focus();
      }
    }
    names.replaceChildren(...rows.map((r) => el('option', { value: String(r.queue?.name ?? '') })));
    pageText.textContent = total === 0 ? '' :
      `${formatNumber(offset + 1)}–${formatNumber(offset + rows.length)} of ${formatNumber(total)} queue${total === 1 ? '' : 's'}`;
    prev.disabled = offset === 0;
    next.disabled = offset + rows.length >= total;
    say(listError, '');
  } catch (err) {
    say(listError, `Could not load the queues: ${err.message}`);
  }
}

// Where the tools of a row tell their outcome.
function tools(button) {
  return { button, status: listStatus, error: listError, done: loadQueues };
}

function queueRow(queue, counts) {
  const name = String(queue.name ?? '');
  const exhausted = Number(counts?.exhausted ?? 0);
  // In flight: delivered and not acknowledged, on hold or not.
  const inFlight = counts ? Number(counts.delivered ?? 0) + Number(counts.on_hold ?? 0) : undefined;
  const purge = el('button', {
    type: 'button', class: 'small', 'data-testid': 'queue-purge',
    'aria-label': `Purge queue ${name}`,
  }, 'Purge');
  purge.addEventListener('click', () => purgeQueue(name, Number(queue.message_count ?? 0), tools(purge)));
  const redrive = el('button', {
    type: 'button', class: 'small', 'data-testid': 'queue-redrive',
    'aria-label': `Redrive the exhausted messages of queue ${name}`,
    disabled: exhausted <= 0,
  }, 'Redrive');
  redrive.addEventListener('click', () => redriveQueue(name, exhausted, tools(redrive)));
  const remove = el('button', {
    type: 'button', class: 'danger small', 'data-testid': 'queue-delete',
    'aria-label': `Delete queue ${name}`,
  }, 'Delete');
  remove.addEventListener('click', () => deleteQueue(name, tools(remove)));
  let edit = null;
  if (admin) {
    edit = el('button', {
      type: 'button', class: 'small', 'data-testid': 'queue-edit-settings',
      'aria-label': `Change the settings of queue ${name}`,
    }, 'Settings');
    edit.addEventListener('click', () => editSettings(queue));
  }
  const browse = el('a', {
    class: 'button small', href: `/messages?queue=${seg(name)}`, 'data-testid': 'queue-browse',
    'aria-label': `Messages of queue ${name}`,
  }, 'Messages');
  return el('tr', { 'data-testid': 'queue-row', dataset: { queue: name } },
    // data-label names each cell where a narrow screen shows rows as cards.
    el('td', { class: 'name', 'data-testid': 'queue-name', 'data-label': 'Name' },
      el('a', { href: `/queues/${seg(name)}`, 'data-testid': 'queue-link' }, name)),
    el('td', { class: 'num', 'data-testid': 'queue-count', 'data-label': 'Messages' }, formatNumber(queue.message_count)),
    el('td', { class: 'num', 'data-testid': 'queue-delivered', 'data-label': 'In flight' }, formatNumber(inFlight)),
    el('td', { class: 'num', 'data-testid': 'queue-delayed', 'data-label': 'Delayed' }, formatNumber(counts ? Number(counts.delayed ?? 0) : undefined)),
    el('td', { class: 'num', 'data-testid': 'queue-exhausted', 'data-label': 'Exhausted' }, formatNumber(counts?.exhausted)),
    el('td', { class: 'settings-summary', 'data-testid': 'queue-settings-summary', 'data-label': 'Settings' }, settingsSummary(queue.settings)),
    el('td', { 'data-label': 'Created' }, timeCell(queue.created_at)),
    el('td', { class: 'actions' }, browse, edit, redrive, purge, remove));
}

// Create.
const createForm = byId('queue-create-form');
const createName = byId('queue-create-name');
const createResult = byId('queue-create-result');
createForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(createResult, '');
  const name = createName.value;
  if (name.trim() === '') {
    say(createResult, 'Enter a name for the queue.');
    createName.focus();
    return;
  }
  const done = busy(createForm);
  try {
    const queue = await api.post('/api/v1/queues', { name, ...settingsFrom('queue-create') });
    createName.value = '';
    for (const field of ['hold', 'max', 'dead-letter', 'delay']) byId(`queue-create-${field}`).value = '';
    await loadQueues();
    say(createResult, `Queue “${queue?.name ?? name}” created.`, 'success');
  } catch (err) {
    say(createResult, err.message);
  } finally {
    done();
    createName.focus();
  }
});

// Produce.
const produceForm = byId('produce-form');
const produceQueue = byId('produce-queue');
const produceMessage = byId('produce-message');
const produceResult = byId('produce-result');
produceForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(produceResult, '');
  if (produceQueue.value === '') {
    say(produceResult, 'Enter the queue to produce to.');
    produceQueue.focus();
    return;
  }
  if (produceMessage.value === '') {
    say(produceResult, 'Enter the message to send.');
    produceMessage.focus();
    return;
  }
  const done = busy(produceForm);
  try {
    const answer = await api.post('/api/v1/produce', { queue: produceQueue.value, message: produceMessage.value });
    produceMessage.value = '';
    // The result is told once the list shows the message and the focus is
    // back, so nothing on the page moves after it.
    await loadQueues();
    say(produceResult, `Produced ${answer?.message_id ?? 'a message'} to “${answer?.queue ?? produceQueue.value}”.`, 'success');
  } catch (err) {
    say(produceResult, err.message);
  } finally {
    done();
    produceMessage.focus();
  }
});

// Consume and acknowledge.
const consumeForm = byId('consume-form');
const consumeQueue = byId('consume-queue');
const consumeResult = byId('consume-result');
const consumed = byId('consumed-message');
const ackButton = byId('ack-button');
let current = null; // the message last handed out, until acknowledged

function showConsumed(message) {
  current = message;
  if (!message) {
    consumed.hidden = true;
    return;
  }
  const deliveries = Number(message.deliveries);
  const max = Number(message.max_deliveries);
  byId('consumed-id').textContent = String(message.id ?? '');
  byId('consumed-queue').textContent = String(message.queue ?? '');
  byId('consumed-status').replaceChildren(el('span', { class: `badge ${String(message.status ?? '')}` }, String(message.status ?? '')));
  byId('consumed-deliveries').textContent = Number.isFinite(max) && max > 0
    ? `${deliveries} of ${max}${deliveries >= max ? ' (last delivery)' : ''}`
    : String(message.deliveries ?? '');
  byId('consumed-time').replaceChildren(timeCell(message.timestamp));
  byId('consumed-content').textContent = String(message.content ?? '');
  ackButton.disabled = false;
  consumed.hidden = false;
}

consumeForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(consumeResult, '');
  if (consumeQueue.value === '') {
    say(consumeResult, 'Enter the queue to consume from.');
    consumeQueue.focus();
    return;
  }
  const done = busy(consumeForm);
  try {
    const answer = await api.get(`/api/v1/consume?queue=${encodeURIComponent(consumeQueue.value)}`);
    showConsumed(answer?.message ?? null);
    if (answer?.message) ackButton.focus();
  } catch (err) {
    showConsumed(null);
    say(consumeResult, err.message, err.status === 404 ? 'info' : 'error');
  } finally {
    done();
  }
});

ackButton.addEventListener('click', async () => {
  if (!current) return;
  const message = current;
  ackButton.disabled = true;
  say(consumeResult, '');
  try {
    await api.post('/api/v1/ack', { queue: String(message.queue ?? consumeQueue.value), message_id: String(message.id ?? '') });
    showConsumed(null);
    await loadQueues();
    consumeQueue.focus();
    say(consumeResult, `Acknowledged ${message.id}.`, 'success');
  } catch (err) {
    ackButton.disabled = false;
    say(consumeResult, err.message);
  }
});

// Settings (administrators only).
const settingsCard = byId('queue-settings');
const settingsForm = byId('queue-settings-form');
const settingsName = byId('queue-settings-name');
const settingsResult = byId('queue-settings-result');

function editSettings(queue) {
  settingsName.value = String(queue.name ?? '');
  fillSettingsFields('queue-settings', queue.settings);
  say(settingsResult, '');
  byId('queue-settings-hold').focus();
}

settingsForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(settingsResult, '');
  const name = settingsName.value;
  if (name === '') {
    say(settingsResult, 'Enter the queue whose settings to change.');
    settingsName.focus();
    return;
  }
  const done = busy(settingsForm);
  try {
    const told = await saveSettings('queue-settings', name);
    await loadQueues();
    say(settingsResult, told, 'success');
  } catch (err) {
    say(settingsResult, err.message);
  } finally {
    done();
  }
});

async function start() {
  try {
    const me = await api.get('/api/v1/auth/user');
    admin = me?.role === 'admin';
  } catch {
    admin = false;
  }
  settingsCard.hidden = !admin;
}

let refresh = loadQueues;
byId('queues-refresh').addEventListener('click', () => refresh());
byId('queues-filter').addEventListener('submit', (event) => event.preventDefault());
let typing = null;
search.addEventListener('input', () => {
  clearTimeout(typing);
  typing = setTimeout(() => { offset = 0; refresh(); }, 200);
});
sortSelect.addEventListener('change', () => { offset = 0; refresh(); });
prev.addEventListener('click', () => { offset = Math.max(0, offset - PAGE); refresh(); });
next.addEventListener('click', () => { offset += PAGE; refresh(); });
start().then(() => { refresh = every(5000, loadQueues); });
