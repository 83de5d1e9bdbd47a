// Messages page: pick a queue and browse its messages with their status,
// deliveries and times (see message_browser.js).
import { api } from './api.js';
import { messageBrowser } from './message_browser.js';
import { byId, el, markCurrentNav, say } from './ui.js';

markCurrentNav();

const select = byId('messages-queue');
const error = byId('messages-error');
const browser = messageBrowser({ queue: () => select.value });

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
  await browser.load();
}

select.addEventListener('change', () => {
  const url = new URL(window.location.href);
  if (select.value) url.searchParams.set('queue', select.value);
  else url.searchParams.delete('queue');
  window.history.replaceState(null, '', url);
  browser.restart();
});

loadQueues();
