// What the queues page and a queue's own page share: a queue's settings in
// words and in the settings form, and the tools that change a queue (purge,
// redrive its exhausted messages, delete), each asked for in a dialog first.
import { api, seg } from './api.js';
import { byId, confirmDialog, formatNumber, say } from './ui.js';

// Milliseconds as the API reads a duration ("30s", "5m"), or an empty text
// for none.
export function duration(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '';
  for (const [unit, size] of [['h', 3600000], ['m', 60000], ['s', 1000]]) {
    if (n % size === 0) return `${n / size}${unit}`;
  }
  return `${n}ms`;
}

// A queue's settings in a few words ("hold 30s · limit 5 · to dead"), or
// an empty text for a queue without any.
export function settingsSummary(settings) {
  if (!settings) return '';
  const parts = [];
  if (duration(settings.hold_ms)) parts.push(`hold ${duration(settings.hold_ms)}`);
  if (Number(settings.max_deliveries) !== 3) parts.push(`limit ${formatNumber(settings.max_deliveries)}`);
  if (settings.dead_letter) parts.push(`to ${settings.dead_letter}`);
  if (duration(settings.delay_ms)) parts.push(`delay ${duration(settings.delay_ms)}`);
  return parts.join(' · ');
}

// The settings a form's four fields (ids `${prefix}-hold`, -max,
// -dead-letter, -delay) give, as the API reads them; empty fields are left
// out (no setting).
export function settingsFrom(prefix) {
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

// Fills those four fields with a queue's settings (empty where it has none).
export function fillSettingsFields(prefix, settings) {
  const s = settings ?? {};
  byId(`${prefix}-hold`).value = duration(s.hold_ms);
  byId(`${prefix}-max`).value = s.max_deliveries && Number(s.max_deliveries) !== 3 ? String(s.max_deliveries) : '';
  byId(`${prefix}-dead-letter`).value = String(s.dead_letter ?? '');
  byId(`${prefix}-delay`).value = duration(s.delay_ms);
}

// Saves the settings of the form's fields for queue `name`; resolves to the
// text to show.
export async function saveSettings(prefix, name) {
  const queue = await api.put(`/api/v1/queues/${seg(name)}/settings`, settingsFrom(prefix));
  const summary = settingsSummary(queue?.settings);
  return `Settings of “${name}” saved${summary ? `: ${summary}` : ' (none)'}.`;
}

export function messages(n) {
  return `${formatNumber(n)} message${n === 1 ? '' : 's'}`;
}

// The tools. Each asks first, and puts the focus back on `button` when the
// answer is no. Once done it awaits `done()` (the page's refresh), then
// tells the outcome in `status`, or a failure in `error`. Resolves to
// whether the change was made.
async function tool({ question, label, typed = null, button, status, error, done, call, told, failed }) {
  const sure = await confirmDialog(question, label, typed);
  if (!sure) {
    button?.focus();
    return false;
  }
  say(status, '');
  try {
    const answer = await call();
    await done?.();
    say(status, told(answer), 'success');
    return true;
  } catch (err) {
    say(error, `${failed}: ${err.message}`);
    return false;
  }
}

export function purgeQueue(name, count, page) {
  return tool({
    ...page,
    question: `Remove ${count === 1 ? 'the 1 message' : `all ${formatNumber(count)} messages`} of the queue “${name}”? The queue itself stays.`,
    label: 'Purge',
    call: () => api.del(`/api/v1/queues/${seg(name)}/messages`),
    told: (answer) => `Queue “${name}” purged: ${messages(Number(answer?.removed ?? 0))} removed.`,
    failed: `Could not purge “${name}”`,
  });
}

export function redriveQueue(name, exhausted, page) {
  return tool({
    ...page,
    question: `Give the ${messages(exhausted)} of “${name}” that used up their deliveries a fresh set of deliveries?`,
    label: 'Redrive',
    call: () => api.post(`/api/v1/queues/${seg(name)}/redrive`),
    told: (answer) => `Redrove ${messages(Number(answer?.redriven ?? 0))} of “${name}”.`,
    failed: `Could not redrive “${name}”`,
  });
}

export function deleteQueue(name, page) {
  return tool({
    ...page,
    question: `Delete the queue “${name}” and all its messages?`,
    label: 'Delete',
    typed: name,
    call: () => api.del(`/api/v1/queues/${seg(name)}`),
    told: () => `Queue “${name}” deleted.`,
    failed: `Could not delete “${name}”`,
  });
}
