// Config page: the signed-in account, password change and logout; for
// administrators also the list of accounts with role changes, creation and
// deletion, and the settings the server runs with.
import { api, goToLogin, seg } from './api.js';
import { agoCell, busy, byId, confirmDialog, el, fillTable, markCurrentNav, say, timeCell } from './ui.js';

markCurrentNav();

const pageError = byId('config-error');
let me = null; // {username, role} of the signed-in account

async function loadAccount() {
  try {
    // With authentication switched off the server has no account for the
    // caller and answers 401; that is not a reason to leave the page.
    me = await api.get('/api/v1/auth/user', { handle401: true });
    byId('account-username').textContent = String(me?.username ?? '');
    byId('account-role').textContent = String(me?.role ?? '');
    const hiddenName = byId('password-form').querySelector('input[name="username"]');
    if (hiddenName) hiddenName.value = String(me?.username ?? '');
  } catch (err) {
    me = null;
    byId('account-username').textContent = '–';
    byId('account-role').textContent = '–';
    say(pageError, err.status === 401
      ? 'No signed-in account: authentication is switched off on this server.'
      : `Could not load the account: ${err.message}`);
  }
  const admin = me?.role === 'admin';
  byId('users-section').hidden = !admin;
  byId('settings-section').hidden = !admin;
  if (admin) await Promise.all([loadUsers(), loadSettings()]);
}

// Logout.
byId('logout-button').addEventListener('click', async (event) => {
  event.currentTarget.disabled = true;
  try {
    await api.post('/api/v1/auth/logout', undefined, { handle401: true });
  } catch {
    // The cookie may be gone already; the login page is the place to be.
  }
  goToLogin();
});

// Change password.
const passwordForm = byId('password-form');
const passwordResult = byId('password-result');
passwordForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(passwordResult, '');
  const oldPassword = byId('password-old');
  const newPassword = byId('password-new');
  const confirm = byId('password-confirm');
  for (const [input, what] of [[oldPassword, 'your current password'], [newPassword, 'a new password'], [confirm, 'the new password again']]) {
    if (input.value === '') {
      say(passwordResult, `Enter ${what}.`);
      input.focus();
      return;
    }
  }
  if (newPassword.value !== confirm.value) {
    say(passwordResult, 'The two new passwords differ.');
    confirm.focus();
    return;
  }
  const done = busy(passwordForm);
  try {
    await api.post('/api/v1/auth/change-password',
      { old_password: oldPassword.value, new_password: newPassword.value }, { handle401: true });
    say(passwordResult, 'Password changed.', 'success');
    passwordForm.reset();
    byId('password-form').querySelector('input[name="username"]').value = String(me?.username ?? '');
  } catch (err) {
    say(passwordResult, err.message);
  } finally {
    done();
  }
});

// User management (administrators).
const usersError = byId('users-error');
const usersBody = byId('users-table').tBodies[0];

function userRow(user) {
  const name = String(user.username ?? '');
  const role = String(user.role ?? '');
  const self = me && name === me.username;

  const roleInput = el('input', {
    type: 'text', name: 'role', value: role, list: 'role-names', required: true,
    autocomplete: 'off', spellcheck: 'false', 'data-testid': 'user-role-input',
    'aria-label': `Role of ${name}`,
  });
  const roleForm = el('form', { class: 'row-form', 'data-testid': 'user-role-form', novalidate: true },
    roleInput,
    el('button', { type: 'submit', class: 'small', 'data-testid': 'user-role-submit' }, 'Change role'));
  roleForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    say(usersError, '');
    if (roleInput.value === '') {
      say(usersError, `Enter a role for “${name}”.`);
      roleInput.focus();
      return;
    }
    const done = busy(roleForm);
    try {
      await api.put(`/api/v1/users/${seg(name)}/role`, { role: roleInput.value }, { handle401: true });
      await loadUsers();
    } catch (err) {
      done();
      say(usersError, `Could not change the role of “${name}”: ${err.message}`);
    }
  });

  // The server refuses to delete the signed-in account, so its button is
  // shown disabled rather than failing after the confirmation.
  const remove = el('button', {
    type: 'button', class: 'danger small', 'data-testid': 'user-delete', 'aria-label': `Delete user ${name}`,
    disabled: Boolean(self), title: self ? 'You cannot delete your own account.' : undefined,
  }, 'Delete');
  remove.addEventListener('click', async () => {
    if (!(await confirmDialog(`Delete the account “${name}”?`))) {
      remove.focus();
      return;
    }
    say(usersError, '');
    try {
      await api.del(`/api/v1/users/${seg(name)}`, { handle401: true });
      await loadUsers();
    } catch (err) {
      say(usersError, `Could not delete “${name}”: ${err.message}`);
    }
  });

  return el('tr', { 'data-testid': 'user-row', dataset: { username: name } },
    el('td', { class: 'name', 'data-label': 'Name', 'data-testid': 'user-name' }, name, self ? el('span', { class: 'muted' }, ' (you)') : null),
    el('td', { 'data-label': 'Role', 'data-testid': 'user-role' }, roleForm),
    el('td', { 'data-label': 'Last login', 'data-testid': 'user-last-login' }, user.last_login === null ? el('span', { class: 'muted' }, 'never') : agoCell(user.last_login)),
    el('td', { 'data-label': 'Created' }, timeCell(user.created_at)),
    el('td', { class: 'actions' }, remove));
}

async function loadUsers() {
  try {
    const users = (await api.get('/api/v1/users', { handle401: true })) ?? [];
    fillTable(usersBody, users.map(userRow), 'No accounts.');
    say(usersError, '');
  } catch (err) {
    say(usersError, `Could not load the accounts: ${err.message}`);
  }
}

const createForm = byId('user-create-form');
const createResult = byId('user-create-result');
createForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(createResult, '');
  const username = byId('user-create-username');
  const password = byId('user-create-password');
  const role = byId('user-create-role');
  for (const [input, what] of [[username, 'a user name'], [password, 'a password'], [role, 'a role']]) {
    if (input.value === '') {
      say(createResult, `Enter ${what}.`);
      input.focus();
      return;
    }
  }
  const done = busy(createForm);
  try {
    const user = await api.post('/api/v1/users',
      { username: username.value, password: password.value, role: role.value }, { handle401: true });
    const created = `Account “${user?.username ?? username.value}” created with role “${user?.role ?? role.value}”.`;
    username.value = '';
    password.value = '';
    await loadUsers();
    say(createResult, created, 'success');
  } catch (err) {
    say(createResult, err.message);
  } finally {
    done();
  }
});

// Running settings (administrators).
function settingRow(s) {
  const name = `${s.section}.${s.key}`;
  return el('tr', { 'data-testid': 'setting-row', dataset: { setting: name } },
    el('td', { class: 'mono name', 'data-label': 'Setting' }, name),
    el('td', { class: 'mono', 'data-label': 'Value', 'data-testid': 'setting-value' },
      s.value === '' ? el('span', { class: 'muted' }, '(empty)') : String(s.value)),
    el('td', { 'data-label': 'Acts on', 'data-testid': 'setting-acts' },
      s.acts_on === null ? el('span', { class: 'muted' }, 'nothing') : String(s.acts_on)));
}

async function loadSettings() {
  const error = byId('settings-error');
  try {
    const shown = (await api.get('/api/v1/config', { handle401: true })) ?? {};
    byId('settings-source').textContent = String(shown.source ?? '');
    fillTable(byId('settings-table').tBodies[0], (shown.settings ?? []).map(settingRow), 'No settings.');
    say(error, '');
  } catch (err) {
    say(error, `Could not load the running settings: ${err.message}`);
  }
}

loadAccount();
