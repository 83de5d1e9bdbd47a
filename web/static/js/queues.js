// Queues page: the list of queues with their message counts (held, in
// flight, exhausted), creating, purging and deleting queues, redriving their
// exhausted messages, producing a message, and consuming and acknowledging
// the next message of a queue.
import { api, seg } from './api.js';
import { busy, byId, confirmDialog, el, fillTable, formatNumber, markCurrentNav, say, timeCell } from './ui.js';

markCurrentNav();

const listError = byId('queues-error');
const listStatus = byId('queues-status');
const tbody = byId('queue-table').tBodies[0];
const names = byId('queue-names');

async function loadQueues() {
  try {
    const queues = (await api.get('/api/v1/queues')) ?? [];
    // Each queue's counts by state, asked for beside the listing; a queue
    // whose counts cannot be had shows dashes.
    const counts = await Promise.all(queues.map((q) =>
      api.get(`/api/v1/queues/${seg(String(q.name ?? ''))}/counts`).catch(() => null)));
    fillTable(tbody, queues.map((q, i) => queueRow(q, counts[i])), 'No queues yet. Create one below, or produce a message to a new name.');
    names.replaceChildren(...queues.map((q) => el('option', { value: String(q.name) })));
    say(listError, '');
  } catch (err) {
    say(listError, `Could not load the queues: ${err.message}`);
  }
}

function queueRow(queue, counts) {
  const name = String(queue.name ?? '');
  const exhausted = Number(counts?.exhausted ?? 0);
  const purge = el('button', {
    type: 'button', class: 'small', 'data-testid': 'queue-purge',
    'aria-label': `Purge queue ${name}`,
  }, 'Purge');
  purge.addEventListener('click', () => purgeQueue(name, purge));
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
  const browse = el('a', {
    class: 'button small', href: `/messages?queue=${seg(name)}`, 'data-testid': 'queue-browse',
    'aria-label': `Messages of queue ${name}`,
  }, 'Messages');
  return el('tr', { 'data-testid': 'queue-row', dataset: { queue: name } },
    el('td', { class: 'name', 'data-testid': 'queue-name' }, name),
    el('td', { class: 'num', 'data-testid': 'queue-count' }, formatNumber(queue.message_count)),
    el('td', { class: 'num', 'data-testid': 'queue-delivered' }, formatNumber(counts?.delivered)),
    el('td', { class: 'num', 'data-testid': 'queue-exhausted' }, formatNumber(counts?.exhausted)),
    el('td', {}, timeCell(queue.created_at)),
    el('td', { class: 'actions' }, browse, redrive, purge, remove));
}

function messages(n) {
  return `${formatNumber(n)} message${n === 1 ? '' : 's'}`;
}

async function purgeQueue(name, button) {
  const sure = await confirmDialog(`Remove every message of the queue “${name}”? The queue itself stays.`, 'Purge');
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
  const sure = await confirmDialog(`Delete the queue “${name}” and all its messages?`);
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
    const queue = await api.post('/api/v1/queues', { name });
    createName.value = '';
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

byId('queues-refresh').addEventListener('click', loadQueues);
loadQueues();
