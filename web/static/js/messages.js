// Messages page: pick a queue and browse its messages with their status,
// deliveries and times, one page at a time (however large the queue, only the
// page shown is fetched), all of them or those of one state. Messages that
// reached their delivery limit are marked "exhausted": they are no longer
// handed out and wait for an acknowledgement.
import { api, seg } from './api.js';
import { busy, byId, el, fillTable, formatNumber, markCurrentNav, say, timeCell } from './ui.js';

markCurrentNav();

const form = byId('messages-form');
const select = byId('messages-queue');
const stateSelect = byId('messages-state');
const sizeSelect = byId('messages-page-size');
const error = byId('messages-error');
const summary = byId('messages-summary');
const tbody = byId('messages-table').tBodies[0];
const firstButton = byId('messages-first');
const prevButton = byId('messages-prev');
const nextButton = byId('messages-next');
const pageLabel = byId('messages-page');

// Where each page seen so far starts: the `after` of page n is starts[n] ("":
// the head). `next` is where the page after the current one starts, or null
// when the current one is the last.
let starts = [''];
let next = null;

function isExhausted(message) {
  const deliveries = Number(message.deliveries);
  const max = Number(message.max_deliveries);
  return message.status !== 'acknowledged' && Number.isFinite(max) && max > 0 && deliveries >= max;
}

// "on hold" or "delayed" while the message waits for its available_at.
function waiting(message) {
  const at = Date.parse(String(message.available_at ?? ''));
  if (!Number.isFinite(at) || at <= Date.now()) return '';
  return message.status === 'delivered' ? 'on hold' : 'delayed';
}

function messageRow(message) {
  const exhausted = isExhausted(message);
  const status = String(message.status ?? '');
  const content = String(message.content ?? '');
  const wait = waiting(message);
  // An exhausted message shows that badge alone: its status says nothing
  // more a reader needs.
  const statusCell = el('td', { 'data-label': 'Status' },
    exhausted ? null : el('span', { class: `badge ${status}`, 'data-testid': 'message-status' }, status),
    wait ? el('span', {
      class: 'badge waiting', 'data-testid': 'message-waiting',
      title: `until ${new Date(Date.parse(message.available_at)).toLocaleString()}`,
    }, wait) : null,
    exhausted ? el('span', { class: 'badge exhausted', 'data-testid': 'message-exhausted' }, 'exhausted') : null,
    message.origin_queue ? el('span', { class: 'badge', 'data-testid': 'message-origin' }, `from ${message.origin_queue}`) : null);
  return el('tr', {
    'data-testid': 'message-row',
    class: exhausted ? 'exhausted' : null,
    dataset: { id: String(message.id ?? ''), status, exhausted: String(exhausted) },
  },
    el('td', { class: 'mono', 'data-label': 'ID' }, openButton(message)),
    el('td', { class: 'content-cell', 'data-label': 'Content' }, el('span', { class: 'content', 'data-testid': 'message-content', title: content }, content)),
    statusCell,
    el('td', { class: 'num', 'data-testid': 'message-deliveries', 'data-label': 'Deliveries' }, `${message.deliveries ?? '?'} / ${message.max_deliveries ?? '?'}`),
    el('td', { 'data-label': 'Produced' }, timeCell(message.timestamp)),
    el('td', { 'data-label': 'Last delivered' }, timeCell(message.last_delivered_at)));
}

// The message's identifier as a button that opens its detail.
function openButton(message) {
  const id = String(message.id ?? '');
  const button = el('button', {
    type: 'button', class: 'link mono', 'data-testid': 'message-id', 'aria-label': `Details of message ${id}`,
  }, id);
  button.addEventListener('click', () => showDetail(message, button));
  return button;
}

// Every field of one message in a dialog: the whole content with a copy
// button, its delivery history, where it came from; an exhausted message
// can be redriven from here.
function showDetail(message, opener) {
  const fact = (label, value, testid) => [el('dt', {}, label), el('dd', { 'data-testid': testid }, value)];
  const content = String(message.content ?? '');
  const copy = el('button', { type: 'button', 'data-testid': 'detail-copy' }, 'Copy content');
  const result = el('p', { class: 'result', role: 'status', 'data-testid': 'detail-result', hidden: true });
  const redrive = el('button', {
    type: 'button', 'data-testid': 'detail-redrive', disabled: !isExhausted(message),
  }, 'Redrive');
  const close = el('button', { type: 'button', class: 'primary', 'data-testid': 'detail-close' }, 'Close');
  const body = el('pre', { class: 'content full', 'data-testid': 'detail-content', tabindex: '0' }, content);
  const dialog = el('dialog', {
    class: 'detail', 'data-testid': 'message-detail', 'aria-labelledby': 'detail-title',
  },
  el('h2', { id: 'detail-title' }, 'Message'),
  el('dl', { class: 'facts' },
    ...fact('ID', String(message.id ?? ''), 'detail-id'),
    ...fact('Queue', String(message.queue ?? ''), 'detail-queue'),
    ...fact('Status', String(message.status ?? ''), 'detail-status'),
    ...fact('Deliveries', `${message.deliveries ?? '?'} of ${message.max_deliveries ?? '?'}`, 'detail-deliveries'),
    ...fact('Produced', timeCell(message.timestamp), 'detail-produced'),
    ...fact('Last delivered', timeCell(message.last_delivered_at), 'detail-last-delivered'),
    ...(message.available_at ? fact('Held or delayed until', timeCell(message.available_at), 'detail-available') : []),
    ...(message.expire_at ? fact('Expires', timeCell(message.expire_at), 'detail-expires') : []),
    ...(message.origin_queue
      ? fact('Dead-lettered from', `${message.origin_queue} after ${message.origin_deliveries ?? '?'} deliveries`, 'detail-origin')
      : [])),
  body, result,
  el('div', { class: 'actions' }, copy, redrive, close));
  const finish = () => {
    if (dialog.open) dialog.close();
    dialog.remove();
    opener.focus();
  };
  close.addEventListener('click', finish);
  dialog.addEventListener('close', finish);
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(content);
      say(result, 'Content copied.', 'success');
    } catch {
      // No clipboard (an insecure page, a refused permission): the content
      // is selected for the reader to copy.
      const range = document.createRange();
      range.selectNodeContents(body);
      window.getSelection()?.removeAllRanges();
      window.getSelection()?.addRange(range);
      say(result, 'Content selected: copy it with the keyboard.', 'info');
    }
  });
  redrive.addEventListener('click', async () => {
    redrive.disabled = true;
    try {
      const queue = String(message.queue ?? '');
      const answer = await api.post(`/api/v1/queues/${seg(queue)}/redrive`, { message_ids: [String(message.id ?? '')] });
      const n = Number(answer?.redriven ?? 0);
      say(result, n === 1 ? 'Redriven: it has a fresh set of deliveries.' : 'Not redriven: it is no longer exhausted.',
        n === 1 ? 'success' : 'info');
      await loadMessages();
    } catch (err) {
      redrive.disabled = false;
      say(result, err.message);
    }
  });
  document.body.append(dialog);
  dialog.showModal();
  close.focus();
}

function plural(n, word) {
  return `${formatNumber(n)} ${word}${n === 1 ? '' : 's'}`;
}

function showPager(shown) {
  const page = starts.length;
  const size = Number(sizeSelect.value);
  const from = (page - 1) * size + 1;
  pageLabel.textContent = shown > 0
    ? `Page ${page}: ${formatNumber(from)}–${formatNumber(from + shown - 1)}`
    : (page > 1 ? `Page ${page}: no more messages` : '');
  firstButton.disabled = page <= 1;
  prevButton.disabled = page <= 1;
  nextButton.disabled = next === null;
}

// Shows the page that starts after starts[starts.length - 1].
async function loadMessages() {
  const queue = select.value;
  say(error, '');
  if (queue === '') {
    summary.textContent = '';
    starts = [''];
    next = null;
    showPager(0);
    fillTable(tbody, [], 'Choose a queue to see its messages.');
    return;
  }
  // No second page is asked for while one is on its way.
  for (const button of [firstButton, prevButton, nextButton]) button.disabled = true;
  const state = stateSelect.value;
  const query = new URLSearchParams({ limit: sizeSelect.value, after: starts[starts.length - 1] });
  if (state) query.set('state', state);
  const done = busy(form);
  try {
    const [page, counts] = await Promise.all([
      api.get(`/api/v1/queues/${seg(queue)}/messages?${query}`),
      api.get(`/api/v1/queues/${seg(queue)}/counts`),
    ]);
    const messages = Array.isArray(page?.messages) ? page.messages : [];
    next = typeof page?.next_after === 'string' ? page.next_after : null;
    const empty = state ? `No ${state.replace('_', ' ')} messages${starts.length > 1 ? ' beyond this point' : ' in this queue'}.`
      : (starts.length > 1 ? 'No more messages.' : 'This queue holds no messages.');
    fillTable(tbody, messages.map(messageRow), empty);
    const held = Number(counts?.held ?? 0);
    const exhausted = Number(counts?.exhausted ?? 0);
    summary.textContent = `${plural(held, 'message')} in “${queue}”` +
      (exhausted ? `, ${formatNumber(exhausted)} exhausted` : '') +
      (state && state !== 'exhausted' ? `, ${formatNumber(Number(counts?.[state] ?? 0))} ${state.replace('_', ' ')}` : '') +
      ` (as of ${new Date().toLocaleTimeString()})`;
    showPager(messages.length);
  } catch (err) {
    fillTable(tbody, [], 'No messages to show.');
    summary.textContent = '';
    next = null;
    showPager(0);
    say(error, `Could not load the messages of “${queue}”: ${err.message}`);
  } finally {
    done();
  }
}

// Back to the first page (another queue, state or page size).
function restart() {
  starts = [''];
  next = null;
  return loadMessages();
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

// "Show" fetches the current page afresh.
form.addEventListener('submit', (event) => {
  event.preventDefault();
  loadMessages();
});
select.addEventListener('change', () => {
  const url = new URL(window.location.href);
  if (select.value) url.searchParams.set('queue', select.value);
  else url.searchParams.delete('queue');
  window.history.replaceState(null, '', url);
  restart();
});
stateSelect.addEventListener('change', restart);
sizeSelect.addEventListener('change', restart);
firstButton.addEventListener('click', restart);
prevButton.addEventListener('click', () => {
  if (starts.length > 1) starts.pop();
  loadMessages();
});
nextButton.addEventListener('click', () => {
  if (next === null) return;
  starts.push(next);
  loadMessages();
});

loadQueues();
