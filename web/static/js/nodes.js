// Nodes page: the cluster node records with their status and heartbeat;
// a record can be deleted after confirmation.
import { api, seg } from './api.js';
import { agoCell, byId, confirmDialog, el, fillTable, markCurrentNav, say, timeCell } from './ui.js';

markCurrentNav();

const error = byId('nodes-error');
const tbody = byId('nodes-table').tBodies[0];

function nodeRow(node) {
  const id = String(node.id ?? '');
  const status = String(node.status ?? '');
  const remove = el('button', {
    type: 'button', class: 'danger small', 'data-testid': 'node-delete', 'aria-label': `Delete node ${id}`,
  }, 'Delete');
  remove.addEventListener('click', () => deleteNode(id, remove));
  return el('tr', { 'data-testid': 'node-row', dataset: { id } },
    el('td', { class: 'mono name', 'data-label': 'ID', 'data-testid': 'node-id' }, id),
    el('td', { class: 'mono', 'data-label': 'Address' }, String(node.address ?? '')),
    el('td', { 'data-label': 'Host' }, String(node.host ?? '')),
    el('td', { class: 'num', 'data-label': 'Port' }, String(node.port ?? '')),
    el('td', { 'data-label': 'Status' }, el('span', { class: `badge ${status}`, 'data-testid': 'node-status' }, status)),
    el('td', { 'data-label': 'Last heartbeat' }, agoCell(node.last_heartbeat)),
    el('td', { 'data-label': 'Joined' }, timeCell(node.joined_at)),
    el('td', { class: 'actions' }, remove));
}

async function loadNodes() {
  try {
    const nodes = (await api.get('/api/v1/nodes')) ?? [];
    fillTable(tbody, nodes.map(nodeRow), 'No node records.');
    say(error, '');
  } catch (err) {
    say(error, `Could not load the nodes: ${err.message}`);
  }
}

async function deleteNode(id, button) {
  if (!(await confirmDialog(`Delete the record of node “${id}”?`))) {
    button.focus();
    return;
  }
  try {
    await api.del(`/api/v1/nodes/${seg(id)}`);
    await loadNodes();
  } catch (err) {
    say(error, `Could not delete “${id}”: ${err.message}`);
  }
}

byId('nodes-refresh').addEventListener('click', loadNodes);
loadNodes();
