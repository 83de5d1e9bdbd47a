// Dashboard: statistics cards, a live chart of the total number of messages
// and the producers and consumers seen in the last minutes, refreshed every
// few seconds from the overview endpoint; beside them, the last hour of
// messages produced, delivered, redelivered, acknowledged and exhausted per
// second and the messages by state over every queue, from the history the
// server keeps (the same on every node sharing a store): drawn whole at
// once, then followed with the samples newer than the last one drawn.
import { api } from './api.js';
import { TimeChart } from './chart.js';
import { HISTORY_SERIES, RateChart, formatRate } from './rates.js';
import { agoCell, byId, el, every, fillTable, formatNumber, markCurrentNav, say } from './ui.js';

const REFRESH_MS = 5000;
const HISTORY_MS = 5000;

markCurrentNav();
const error = byId('dashboard-error');
const updated = byId('dashboard-updated');
const chart = new TimeChart(byId('messages-chart'), { label: 'Total messages' });

const cards = {
  queues: byId('stat-queues-value'),
  messages: byId('stat-messages-value'),
  producers: byId('stat-producers-value'),
  consumers: byId('stat-consumers-value'),
  nodes: byId('stat-nodes-value'),
};

function clientRows(list, testid) {
  return (Array.isArray(list) ? list : []).map((c) =>
    el('tr', { 'data-testid': testid },
      el('td', { class: 'mono name', 'data-label': 'ID' }, String(c.ID ?? '')),
      el('td', { 'data-label': 'Queue' }, String(c.Queue ?? '')),
      el('td', { class: 'mono', 'data-label': 'Address' }, String(c.Address ?? '')),
      el('td', { 'data-label': 'Last active' }, agoCell(c.LastActiveAt))));
}

async function refresh() {
  try {
    const overview = (await api.get('/api/v1/stats/overview')) ?? {};
    const stats = overview.stats ?? {};
    cards.queues.textContent = formatNumber(stats.queue_count);
    cards.messages.textContent = formatNumber(stats.total_messages);
    cards.producers.textContent = formatNumber(stats.producer_count);
    cards.consumers.textContent = formatNumber(stats.consumer_count);
    cards.nodes.textContent = formatNumber(stats.node_count);
    chart.add(Number(stats.total_messages));

    fillTable(byId('producers-table').tBodies[0], clientRows(overview.producers, 'producer-row'),
      'No producer has been active in the last five minutes.');
    fillTable(byId('consumers-table').tBodies[0], clientRows(overview.consumers, 'consumer-row'),
      'No consumer has been active in the last five minutes.');

    say(error, '');
    updated.textContent = `Updated ${new Date().toLocaleTimeString()}, every ${REFRESH_MS / 1000} s`;
  } catch (err) {
    say(error, `Could not load the statistics: ${err.message}`);
  }
}

const rates = new RateChart(byId('rate-chart'), { windowMs: 60 * 60 * 1000, series: HISTORY_SERIES });
const rateError = byId('rate-error');
const stateCards = {
  pending: byId('stat-pending-value'),
  in_flight: byId('stat-in-flight-value'),
  exhausted: byId('stat-exhausted-value'),
};
// The time (ms since 1970) of the newest sample drawn; null before the first answer.
let newestMs = null;

async function refreshHistory() {
  try {
    const path = newestMs === null ? '/api/v1/stats/history' : `/api/v1/stats/history?since=${newestMs}`;
    const history = (await api.get(path)) ?? {};
    const samples = Array.isArray(history.samples) ? history.samples : [];
    const points = samples.map((s) => ({ t: Number(s.unix_ms), ...(s.rates ?? {}) }));
    const newest = newestMs === null ? rates.setPoints(points) : rates.addPoints(points);
    if (newest) {
      newestMs = newest.t;
      for (const { key } of HISTORY_SERIES) byId(`rate-${key}`).textContent = formatRate(newest[key]);
    }
    const states = samples.length > 0 ? samples[samples.length - 1].states : null;
    if (states) {
      for (const [key, card] of Object.entries(stateCards)) card.textContent = formatNumber(states[key]);
    }
    say(rateError, '');
  } catch (err) {
    say(rateError, `Could not load the message rates: ${err.message}`);
  }
}

// Polls while the tab is visible; a hidden tab pauses until it is shown again.
every(REFRESH_MS, refresh);
every(HISTORY_MS, refreshHistory);
