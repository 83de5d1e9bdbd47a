// The one way the console talks to the server: JSON over fetch with the
// "token" cookie, unwrapping the {data, message, success} envelope.
//
// An expired or missing token is answered by the server's token gate with a
// redirect to /login (not a JSON error); fetch is told not to follow it, so the
// page sees it and sends the browser to the login page itself. A 401 is
// treated the same way unless the caller asks to handle it.

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

let leaving = false;

export function goToLogin() {
  if (leaving) return;
  leaving = true;
  window.location.assign('/login');
}

// Path segments built from user data (queue names, user names, node ids).
export function seg(value) {
  return encodeURIComponent(String(value));
}

// Sends one request; resolves to the envelope's `data` (undefined when the
// answer has none), rejects with an ApiError carrying the server's `message`.
// options.handle401: let the caller see a 401 instead of leaving for /login.
export async function request(method, path, body, options = {}) {
  const init = {
    method,
    credentials: 'same-origin',
    redirect: 'manual',
    cache: 'no-store',
    headers: { Accept: 'application/json' },
  };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }

  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    throw new ApiError(`Cannot reach the server (${err.message})`, 0);
  }

  // A redirect answer (type "opaqueredirect" under redirect: 'manual') only
  // comes from the token gate: the session is gone.
  if (response.type === 'opaqueredirect' || (response.status >= 300 && response.status < 400)) {
    goToLogin();
    throw new ApiError('Your session has ended; please sign in again.', 302);
  }

  let envelope = null;
  const text = await response.text();
  if (text !== '') {
    try {
      envelope = JSON.parse(text);
    } catch {
      envelope = null;
    }
  }

  if (response.status === 401 && !options.handle401) {
    goToLogin();
  }
  const failed = !response.ok || envelope === null || typeof envelope !== 'object' ||
    envelope.success === false;
  if (failed) {
    const message = envelope && typeof envelope.message === 'string' && envelope.message !== ''
      ? envelope.message
      : `The server answered ${response.status} ${response.statusText}`.trim();
    throw new ApiError(message, response.status);
  }
  return envelope.data;
}

export const api = {
  get: (path, options) => request('GET', path, undefined, options),
  post: (path, body, options) => request('POST', path, body ?? {}, options),
  put: (path, body, options) => request('PUT', path, body ?? {}, options),
  del: (path, options) => request('DELETE', path, undefined, options),
};
