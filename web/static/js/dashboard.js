// Dashboard: statistics cards, a live chart of the total number of messages
// and the producers and consumers seen in the last minutes, refreshed every
// few seconds from the overview endpoint; beside them, a live chart of the
// messages produced, delivered and acknowledged per second, from the running
// totals the server counts.
import { api } from './api.js';
import { TimeChart } from './chart.js';
import { RateChart, SERIES, formatRate } from './rates.js';
import { agoCell, byId, el, every, fillTable, formatNumber, markCurrentNav, say } from './ui.js';

const REFRESH_MS = 5000;
const RATE_MS = 2000;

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
      el('td', { class: 'mono' }, String(c.ID ?? '')),
      el('td', {}, String(c.Queue ?? '')),
      el('td', { class: 'mono' }, String(c.Address ?? '')),
      el('td', {}, agoCell(c.LastActiveAt))));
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

const rates = new RateChart(byId('rate-chart'));
const rateError = byId('rate-error');

async function refreshRates() {
  try {
    const now = rates.add(await api.get('/api/v1/stats/totals'));
    if (now) {
      for (const { key } of SERIES) byId(`rate-${key}`).textContent = formatRate(now[key]);
    }
    say(rateError, '');
  } catch (err) {
    say(rateError, `Could not load the message rates: ${err.message}`);
  }
}

// Polls while the tab is visible; a hidden tab pauses until it is shown again.
every(REFRESH_MS, refresh);
every(RATE_MS, refreshRates);
