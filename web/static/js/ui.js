// Small DOM helpers shared by the pages. Everything that comes from the server
// is put into the page as text (textContent, text nodes, attribute values via
// setAttribute), never as HTML, so a message holding markup is shown, not run.

// el('td', {class: 'num', text: '3'}, child, 'text', ...) builds one element.
// Props: class, text, dataset (object), on<event> (listener), hidden/disabled
// (booleans), anything else becomes an attribute. Children may be nodes or
// strings (added as text nodes); null and undefined are skipped.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = String(value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, String(value));
  }
  for (const child of children) {
    if (child === undefined || child === null) continue;
    node.append(child);
  }
  return node;
}

export function byId(id) {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing element #${id}`);
  return node;
}

// Shows `text` in a message element (class "error" or "success"), or hides it
// when text is empty.
export function say(node, text, kind = 'error') {
  node.textContent = text || '';
  node.hidden = !text;
  node.classList.toggle('error', kind === 'error');
  node.classList.toggle('success', kind === 'success');
  node.classList.toggle('info', kind === 'info');
}

// Disables a form's controls while a request runs; returns the undo.
export function busy(form) {
  const controls = [...form.querySelectorAll('button, input, select, textarea')]
    .filter((c) => !c.disabled);
  for (const c of controls) c.disabled = true;
  form.setAttribute('aria-busy', 'true');
  return () => {
    for (const c of controls) c.disabled = false;
    form.removeAttribute('aria-busy');
  };
}

// Replaces a table body's rows with `rows`, or one full-width row saying
// `emptyText` when there are none.
export function fillTable(tbody, rows, emptyText) {
  const columns = tbody.closest('table')?.querySelectorAll('thead th').length || 1;
  if (rows.length === 0) {
    tbody.replaceChildren(
      el('tr', { class: 'empty', 'data-testid': 'empty-row' },
        el('td', { colspan: columns, text: emptyText })));
  } else {
    tbody.replaceChildren(...rows);
  }
}

const ZERO_INSTANT = '0001-01-01T00:00:00Z';

// An instant of the API (RFC 3339) as a Date, or null for the zero instant,
// null, or something unreadable.
export function parseInstant(text) {
  if (typeof text !== 'string' || text === '' || text === ZERO_INSTANT) return null;
  const date = new Date(text);
  if (Number.isNaN(date.getTime()) || date.getUTCFullYear() <= 1) return null;
  return date;
}

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });

// A <time> element showing the instant in local time, or `none` when unset.
export function timeCell(text, none = 'never') {
  const date = parseInstant(text);
  if (!date) return el('span', { class: 'muted', text: none });
  return el('time', { datetime: date.toISOString(), title: String(text) }, dateFormat.format(date));
}

export function ago(date, now = new Date()) {
  const seconds = Math.max(0, Math.round((now.getTime() - date.getTime()) / 1000));
  if (seconds < 60) return `${seconds} s ago`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return `${hours} h ago`;
  return `${Math.floor(hours / 24)} days ago`;
}

// A <time> element showing how long ago the instant was, the exact time as
// its tooltip.
export function agoCell(text) {
  const date = parseInstant(text);
  if (!date) return el('span', { class: 'muted', text: 'never' });
  return el('time', { datetime: date.toISOString(), title: dateFormat.format(date) }, ago(date));
}

export function formatNumber(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value.toLocaleString() : '–';
}

// Asks a yes/no question in a modal dialog; resolves to true when confirmed.
// Escape or "Cancel" resolve to false. The dialog starts on "Cancel", so a
// stray Enter does not delete anything. With `typeToConfirm`, the confirming
// button stays disabled until that exact text is typed into the dialog.
export function confirmDialog(question, confirmLabel = 'Delete', typeToConfirm = null) {
  return new Promise((resolve) => {
    const cancel = el('button', { type: 'button', 'data-testid': 'confirm-cancel', id: 'confirm-cancel' }, 'Cancel');
    const ok = el('button', { type: 'button', class: 'danger', 'data-testid': 'confirm-ok', id: 'confirm-ok' },
      confirmLabel);
    const text = el('p', { id: 'confirm-text', 'data-testid': 'confirm-text' }, question);
    let typed = null;
    if (typeToConfirm !== null) {
      ok.disabled = true;
      const input = el('input', {
        type: 'text', id: 'confirm-typed', 'data-testid': 'confirm-typed', autocomplete: 'off', spellcheck: 'false',
      });
      input.addEventListener('input', () => { ok.disabled = input.value !== typeToConfirm; });
      typed = el('div', { class: 'stack' },
        el('label', { for: 'confirm-typed' }, `Type “${typeToConfirm}” to confirm`), input);
    }
    const dialog = el('dialog', {
      class: 'confirm', 'data-testid': 'confirm-dialog', id: 'confirm-dialog',
      'aria-labelledby': 'confirm-text',
    }, text, typed, el('div', { class: 'actions' }, cancel, ok));
    let answered = false;
    const finish = (answer) => {
      if (answered) return;
      answered = true;
      if (dialog.open) dialog.close();
      dialog.remove();
      resolve(answer);
    };
    cancel.addEventListener('click', () => finish(false));
    ok.addEventListener('click', () => finish(true));
    dialog.addEventListener('cancel', (event) => { event.preventDefault(); finish(false); });
    dialog.addEventListener('close', () => finish(false));
    document.body.append(dialog);
    dialog.showModal();
    cancel.focus();
  });
}

// Marks the navigation link of the current page.
export function markCurrentNav() {
  for (const link of document.querySelectorAll('.mainnav a')) {
    if (link.getAttribute('href') === window.location.pathname) {
      link.setAttribute('aria-current', 'page');
    }
  }
}

// Runs `task` now and then every `ms` while the page is visible; never two at
// once. Returns a function that runs it at once (for "Refresh" buttons).
export function every(ms, task) {
  let running = false;
  let timer = null;
  const run = async () => {
    if (running) return;
    running = true;
    clearTimeout(timer);
    try {
      await task();
    } finally {
      running = false;
      if (!document.hidden) timer = setTimeout(run, ms);
    }
  };
  document.addEventListener('visibilitychange', () => {
    clearTimeout(timer);
    if (!document.hidden) run();
  });
  run();
  return run;
}
