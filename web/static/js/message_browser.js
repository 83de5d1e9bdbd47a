// The browser of one queue's messages, on the messages page and on a
// queue's own page: one page at a time (however large the queue, only the
// page shown is fetched), all of them or those of one state, each message
// opening in a dialog with its whole content, a copy button and, when it
// is exhausted, a redrive. Messages that reached their delivery limit are
// marked "exhausted": they are no longer handed out and wait for an
// acknowledgement.
//
// The page holds the controls under fixed ids: the form "messages-form"
// with "messages-state" and "messages-page-size", the table
// "messages-table", "messages-error", "messages-summary" and the pager
// ("messages-first", "messages-prev", "messages-next", "messages-page").
import { api, seg } from './api.js';
import { busy, byId, el, fillTable, formatNumber, say, timeCell } from './ui.js';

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

function plural(n, word) {
  return `${formatNumber(n)} ${word}${n === 1 ? '' : 's'}`;
}

// queue(): the queue to browse ('' for none). onChange(): called after the
// browser changed a message (a redrive from the dialog).
export function messageBrowser({ queue, onChange = null }) {
  const form = byId('messages-form');
  const stateSelect = byId('messages-state');
  const sizeSelect = byId('messages-page-size');
  const error = byId('messages-error');
  const summary = byId('messages-summary');
  const tbody = byId('messages-table').tBodies[0];
  const firstButton = byId('messages-first');
  const prevButton = byId('messages-prev');
  const nextButton = byId('messages-next');
  const pageLabel = byId('messages-page');

  // Where each page seen so far starts: the `after` of page n is starts[n]
  // ("": the head). `next` is where the page after the current one starts,
  // or null when the current one is the last.
  let starts = [''];
  let next = null;
  // What the table shows, so that a refresh that finds the same page
  // leaves it (and the focus in it) alone.
  let shown = null;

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

  // The identifier's button in the row of message `id` as shown now.
  function buttonOf(id) {
    for (const row of tbody.rows) {
      if (row.dataset.id === id) return row.querySelector('[data-testid="message-id"]');
    }
    return null;
  }

  // The message's identifier as a button that opens its detail.
  function openButton(message) {
    const id = String(message.id ?? '');
    const button = el('button', {
      type: 'button', class: 'link mono', 'data-testid': 'message-id', 'aria-label': `Details of message ${id}`,
    }, id);
    button.addEventListener('click', () => showDetail(message));
    return button;
  }

  // Every field of one message in a dialog: the whole content with a copy
  // button, its delivery history, where it came from; an exhausted message
  // can be redriven from here.
  function showDetail(message) {
    const fact = (label, value, testid) => [el('dt', {}, label), el('dd', { 'data-testid': testid }, value)];
    const id = String(message.id ?? '');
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
      ...fact('ID', id, 'detail-id'),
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
      // The row may have been drawn again meanwhile: its button as it is now.
      buttonOf(id)?.focus();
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
        const name = String(message.queue ?? '');
        const answer = await api.post(`/api/v1/queues/${seg(name)}/redrive`, { message_ids: [id] });
        const n = Number(answer?.redriven ?? 0);
        say(result, n === 1 ? 'Redriven: it has a fresh set of deliveries.' : 'Not redriven: it is no longer exhausted.',
          n === 1 ? 'success' : 'info');
        await load();
        await onChange?.();
      } catch (err) {
        redrive.disabled = false;
        say(result, err.message);
      }
    });
    document.body.append(dialog);
    dialog.showModal();
    close.focus();
  }

  function showPager(count) {
    const page = starts.length;
    const size = Number(sizeSelect.value);
    const from = (page - 1) * size + 1;
    pageLabel.textContent = count > 0
      ? `Page ${page}: ${formatNumber(from)}–${formatNumber(from + count - 1)}`
      : (page > 1 ? `Page ${page}: no more messages` : '');
    firstButton.disabled = page <= 1;
    prevButton.disabled = page <= 1;
    nextButton.disabled = next === null;
  }

  // Shows the page that starts after starts[starts.length - 1]. A quiet
  // load (the page's timer) leaves the controls as they are while it runs,
  // so the focus stays where the reader put it.
  async function load({ quiet = false } = {}) {
    const name = queue();
    if (!quiet) say(error, '');
    if (name === '') {
      summary.textContent = '';
      starts = [''];
      next = null;
      shown = null;
      showPager(0);
      fillTable(tbody, [], 'Choose a queue to see its messages.');
      return;
    }
    // No second page is asked for while one is on its way.
    if (!quiet) for (const button of [firstButton, prevButton, nextButton]) button.disabled = true;
    const state = stateSelect.value;
    const query = new URLSearchParams({ limit: sizeSelect.value, after: starts[starts.length - 1] });
    if (state) query.set('state', state);
    const done = quiet ? () => {} : busy(form);
    try {
      const [page, counts] = await Promise.all([
        api.get(`/api/v1/queues/${seg(name)}/messages?${query}`),
        api.get(`/api/v1/queues/${seg(name)}/counts`),
      ]);
      const messages = Array.isArray(page?.messages) ? page.messages : [];
      next = typeof page?.next_after === 'string' ? page.next_after : null;
      const empty = state ? `No ${state.replace('_', ' ')} messages${starts.length > 1 ? ' beyond this point' : ' in this queue'}.`
        : (starts.length > 1 ? 'No more messages.' : 'This queue holds no messages.');
      // Badges of waiting messages change with the clock alone.
      const same = JSON.stringify([name, query.toString(), messages]);
      if (!quiet || same !== shown || messages.some((m) => waiting(m) !== '')) {
        // The focused control of a row is focused again in the new rows.
        const focused = document.activeElement;
        const again = tbody.contains(focused) ? focused.closest('tr')?.dataset.id : undefined;
        fillTable(tbody, messages.map(messageRow), empty);
        shown = same;
        if (again !== undefined) buttonOf(again)?.focus();
      }
      const held = Number(counts?.held ?? 0);
      const exhausted = Number(counts?.exhausted ?? 0);
      summary.textContent = `${plural(held, 'message')} in “${name}”` +
        (exhausted ? `, ${formatNumber(exhausted)} exhausted` : '') +
        (state && state !== 'exhausted' ? `, ${formatNumber(Number(counts?.[state] ?? 0))} ${state.replace('_', ' ')}` : '') +
        ` (as of ${new Date().toLocaleTimeString()})`;
      showPager(messages.length);
      if (quiet) say(error, '');
    } catch (err) {
      fillTable(tbody, [], 'No messages to show.');
      shown = null;
      summary.textContent = '';
      next = null;
      showPager(0);
      say(error, `Could not load the messages of “${name}”: ${err.message}`);
    } finally {
      done();
    }
  }

  // Back to the first page (another queue, state or page size).
  function restart() {
    starts = [''];
    next = null;
    return load();
  }

  // "Show" fetches the current page afresh.
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    load();
  });
  stateSelect.addEventListener('change', restart);
  sizeSelect.addEventListener('change', restart);
  firstButton.addEventListener('click', restart);
  prevButton.addEventListener('click', () => {
    if (starts.length > 1) starts.pop();
    load();
  });
  nextButton.addEventListener('click', () => {
    if (next === null) return;
    starts.push(next);
    load();
  });
  return { load, restart };
}
