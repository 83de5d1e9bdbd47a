// Messages page: pick a queue and browse its messages with their status,
// deliveries and times. Messages that reached their delivery limit are marked
// "exhausted": they are no longer handed out and wait for an acknowledgement.
import { api, seg } from './api.js';
import { busy, byId, el, fillTable, markCurrentNav, say, timeCell } from './ui.js';

markCurrentNav();

const form = byId('messages-form');
const select = byId('messages-queue');
const error = byId('messages-error');
const summary = byId('messages-summary');
const tbody = byId('messages-table').tBodies[0];

function isExhausted(message) {
  const deliveries = Number(message.deliveries);
  const max = Number(message.max_deliveries);
  return message.status !== 'acknowledged' && Number.isFinite(max) && max > 0 && deliveries >= max;
}

function messageRow(message) {
  const exhausted = isExhausted(message);
  const status = String(message.status ?? '');
  const content = String(message.content ?? '');
  const statusCell = el('td', {},
    el('span', { class: `badge ${status}`, 'data-testid': 'message-status' }, status),
    exhausted ? el('span', { class: 'badge exhausted', 'data-testid': 'message-exhausted' }, 'exhausted') : null);
  return el('tr', {
    'data-testid': 'message-row',
    class: exhausted ? 'exhausted' : null,
    dataset: { id: String(message.id ?? ''), status, exhausted: String(exhausted) },
  },
    el('td', { class: 'mono', 'data-testid': 'message-id' }, String(message.id ?? '')),
    el('td', { class: 'content-cell' }, el('span', { class: 'content', 'data-testid': 'message-content', title: content }, content)),
    statusCell,
    el('td', { class: 'num', 'data-testid': 'message-deliveries' }, `${message.deliveries ?? '?'} / ${message.max_deliveries ?? '?'}`),
    el('td', {}, timeCell(message.timestamp)),
    el('td', {}, timeCell(message.last_delivered_at)));
}

async function loadMessages() {
  const queue = select.value;
  say(error, '');
  if (queue === '') {
    summary.textContent = '';
    fillTable(tbody, [], 'Choose a queue to see its messages.');
    return;
  }
  const done = busy(form);
  try {
    const messages = (await api.get(`/api/v1/queues/${seg(queue)}/messages`)) ?? [];
    fillTable(tbody, messages.map(messageRow), 'This queue holds no messages.');
    const exhausted = messages.filter(isExhausted).length;
    summary.textContent = `${messages.length} message${messages.length === 1 ? '' : 's'} in “${queue}”` +
      (exhausted ? `, ${exhausted} exhausted` : '') + ` (as of ${new Date().toLocaleTimeString()})`;
  } catch (err) {
    fillTable(tbody, [], 'No messages to show.');
    summary.textContent = '';
    say(error, `Could not load the messages of “${queue}”: ${err.message}`);
  } finally {
    done();
  }
}

async function loadQueues() {
  const wanted = new URLSearchParams(window.location.search).get('queue') ?? select.value;
  try {
    const queues = (await api.get('/api/v1/queues')) ?? [];
    const options = queues.map((q) => el('option', { value: String(q.name) }, `${q.name} (${q.message_count ?? 0})`));
    select.replaceChildren(el('option', { value: '' }, queues.length ? 'Choose a queue…' : 'No queues yet'), ...options);
    // A queue named in the address that the list does not (yet) show is
    // still offered, so a link from the queues page always works.
    if (wanted && !queues.some((q) => q.name === wanted)) {
      select.append(el('option', { value: wanted }, wanted));
    }
    select.value = wanted || '';
  } catch (err) {
    say(error, `Could not load the queues: ${err.message}`);
  }
  await loadMessages();
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  loadMessages();
});
select.addEventListener('change', () => {
  const url = new URL(window.location.href);
  if (select.value) url.searchParams.set('queue', select.value);
  else url.searchParams.delete('queue');
  window.history.replaceState(null, '', url);
  loadMessages();
});

loadQueues();
