// Queues page: the list of queues with their message counts (held, in
// flight, delayed, exhausted) and settings, creating (with settings),
// purging and deleting queues, changing a queue's settings (administrators),
// redriving their exhausted messages, producing a message, and consuming
// and acknowledging the next message of a queue.
import { api, seg } from './api.js';
import { busy, byId, confirmDialog, el, every, fillTable, formatNumber, markCurrentNav, say, timeCell } from './ui.js';

markCurrentNav();

const listError = byId('queues-error');
const listStatus = byId('queues-status');
const tbody = byId('queue-table').tBodies[0];
const names = byId('queue-names');
let admin = false; // whether the signed-in account may change settings

// A queue's settings in a few words ("hold 30s · limit 5 · to dead"), or
// an empty text for a queue without any.
function duration(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '';
  for (const [unit, size] of [['h', 3600000], ['m', 60000], ['s', 1000]]) {
    if (n % size === 0) return `${n / size}${unit}`;
  }
  return `${n}ms`;
}
function settingsSummary(settings) {
  if (!settings) return '';
  const parts = [];
  if (duration(settings.hold_ms)) parts.push(`hold ${duration(settings.hold_ms)}`);
  if (Number(settings.max_deliveries) !== 3) parts.push(`limit ${formatNumber(settings.max_deliveries)}`);
  if (settings.dead_letter) parts.push(`to ${settings.dead_letter}`);
  if (duration(settings.delay_ms)) parts.push(`delay ${duration(settings.delay_ms)}`);
  return parts.join(' · ');
}
// The settings a form's four fields give, as the API reads them; empty
// fields are left out (no setting).
function settingsFrom(prefix) {
  const settings = {};
  const hold = byId(`${prefix}-hold`).value.trim();
  const max = byId(`${prefix}-max`).value.trim();
  const deadLetter = byId(`${prefix}-dead-letter`).value;
  const delay = byId(`${prefix}-delay`).value.trim();
  if (hold !== '') settings.hold = hold;
  if (max !== '') settings.max_deliveries = Number(max);
  if (deadLetter !== '') settings.dead_letter = deadLetter;
  if (delay !== '') settings.delay = delay;
  return settings;
}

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

function queueRow(queue, counts) {
  const name = String(queue.name ?? '');
  const exhausted = Number(counts?.exhausted ?? 0);
  // In flight: delivered and not acknowledged, on hold or not.
  const inFlight = counts ? Number(counts.delivered ?? 0) + Number(counts.on_hold ?? 0) : undefined;
  const purge = el('button', {
    type: 'button', class: 'small', 'data-testid': 'queue-purge',
    'aria-label': `Purge queue ${name}`,
  }, 'Purge');
  purge.addEventListener('click', () => purgeQueue(name, Number(queue.message_count ?? 0), purge));
  const redrive = el('button', {
    type: 'button', class: 'small', 'data-testid': 'queue-redrive',
    'aria-label': `Redrive the exhausted messages of queue ${name}`,
    disabled: exhausted <= 0,
  }, 'Redrive');
  redrive.addEventListener('click', () => redriveQueue(name, exhausted, redrive));
  const remove = el('button', {
    type: 'button', class: 'danger small', 'data-testid': 'queue-delete',
    'aria-label': `Delete queue ${name}`,
  }, 'Delete');
  remove.addEventListener('click', () => deleteQueue(name, remove));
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
    el('td', { class: 'name', 'data-testid': 'queue-name', 'data-label': 'Name' }, name),
    el('td', { class: 'num', 'data-testid': 'queue-count', 'data-label': 'Messages' }, formatNumber(queue.message_count)),
    el('td', { class: 'num', 'data-testid': 'queue-delivered', 'data-label': 'In flight' }, formatNumber(inFlight)),
    el('td', { class: 'num', 'data-testid': 'queue-delayed', 'data-label': 'Delayed' }, formatNumber(counts ? Number(counts.delayed ?? 0) : undefined)),
    el('td', { class: 'num', 'data-testid': 'queue-exhausted', 'data-label': 'Exhausted' }, formatNumber(counts?.exhausted)),
    el('td', { class: 'settings-summary', 'data-testid': 'queue-settings-summary', 'data-label': 'Settings' }, settingsSummary(queue.settings)),
    el('td', { 'data-label': 'Created' }, timeCell(queue.created_at)),
    el('td', { class: 'actions' }, browse, edit, redrive, purge, remove));
}

function messages(n) {
  return `${formatNumber(n)} message${n === 1 ? '' : 's'}`;
}

async function purgeQueue(name, count, button) {
  const sure = await confirmDialog(
    `Remove ${count === 1 ? 'the 1 message' : `all ${formatNumber(count)} messages`} of the queue “${name}”? The queue itself stays.`,
    'Purge');
  if (!sure) {
    button.focus();
    return;
  }
  say(listStatus, '');
  try {
    const answer = await api.del(`/api/v1/queues/${seg(name)}/messages`);
    await loadQueues();
    say(listStatus, `Queue “${name}” purged: ${messages(Number(answer?.removed ?? 0))} removed.`, 'success');
  } catch (err) {
    say(listError, `Could not purge “${name}”: ${err.message}`);
  }
}

async function redriveQueue(name, exhausted, button) {
  const sure = await confirmDialog(
    `Give the ${messages(exhausted)} of “${name}” that used up their deliveries a fresh set of deliveries?`,
    'Redrive');
  if (!sure) {
    button.focus();
    return;
  }
  say(listStatus, '');
  try {
    const answer = await api.post(`/api/v1/queues/${seg(name)}/redrive`);
    await loadQueues();
    say(listStatus, `Redrove ${messages(Number(answer?.redriven ?? 0))} of “${name}”.`, 'success');
  } catch (err) {
    say(listError, `Could not redrive “${name}”: ${err.message}`);
  }
}

async function deleteQueue(name, button) {
  const sure = await confirmDialog(`Delete the queue “${name}” and all its messages?`, 'Delete', name);
  if (!sure) {
    button.focus();
    return;
  }
  say(listStatus, '');
  try {
    await api.del(`/api/v1/queues/${seg(name)}`);
    await loadQueues();
    say(listStatus, `Queue “${name}” deleted.`, 'success');
  } catch (err) {
    say(listError, `Could not delete “${name}”: ${err.message}`);
  }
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
  const s = queue.settings ?? {};
  settingsName.value = String(queue.name ?? '');
  byId('queue-settings-hold').value = duration(s.hold_ms);
  byId('queue-settings-max').value = s.max_deliveries && Number(s.max_deliveries) !== 3 ? String(s.max_deliveries) : '';
  byId('queue-settings-dead-letter').value = String(s.dead_letter ?? '');
  byId('queue-settings-delay').value = duration(s.delay_ms);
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
    const queue = await api.put(`/api/v1/queues/${seg(name)}/settings`, settingsFrom('queue-settings'));
    await loadQueues();
    const summary = settingsSummary(queue?.settings);
    say(settingsResult, `Settings of “${name}” saved${summary ? `: ${summary}` : ' (none)'}.`, 'success');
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
