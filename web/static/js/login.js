// Login page: posts the credentials; the server sets the "token" cookie on
// success, after which every page and API call is admitted.
import { api } from './api.js';
import { busy, byId, say } from './ui.js';

const form = byId('login-form');
const username = byId('login-username');
const password = byId('login-password');
const error = byId('login-error');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(error, '');
  if (username.value === '' || password.value === '') {
    say(error, 'Enter your user name and password.');
    (username.value === '' ? username : password).focus();
    return;
  }
  const done = busy(form);
  try {
    await api.post('/api/v1/auth/login',
      { username: username.value, password: password.value },
      { handle401: true });
    window.location.assign('/dashboard');
  } catch (err) {
    done();
    say(error, err.message);
    password.select();
    password.focus();
  }
});
