// The header of every console page: "Log out" ends the session (the cookie
// is cleared by the server) and goes to the login page.
import { api, goToLogin } from './api.js';

document.getElementById('nav-logout')?.addEventListener('click', async (event) => {
  event.currentTarget.disabled = true;
  try {
    await api.post('/api/v1/auth/logout', undefined, { handle401: true });
  } catch {
    // The cookie may be gone already; the login page is the place to be.
  }
  goToLogin();
});
