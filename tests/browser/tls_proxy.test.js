// The console behind a proxy that terminates TLS: nginx with a self-signed
// certificate made here, forwarding plain HTTP to the real server. Chromium
// signs in and produces through https, so its requests carry an https
// origin while the server sees plain HTTP. Left out when nginx or openssl
// is missing.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, screenshot, tid, waitForText, watch } from './support/browser.js';
import { ParvoxServer, freePort, outputDir } from './support/server.js';

const ADMIN_PASSWORD = 'browser-tls-admin-pass';
const NGINX = process.env.PARVOX_NGINX ?? '/usr/sbin/nginx';

function available(command, args) {
  try {
    execFileSync(command, args, { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}
const missing = !available(NGINX, ['-v']) || !available('openssl', ['version']);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function accepts(port) {
  return new Promise((done) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      done(true);
    });
    socket.once('error', () => done(false));
  });
}

// nginx in a directory of its own, in the foreground, terminating TLS on
// `port` and passing the requests on to `upstream` with the Host the browser sent.
class TlsProxy {
  async start(upstream) {
    this.dir = mkdtempSync(join(tmpdir(), 'parvox-tls-'));
    this.port = await freePort();
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
      '-subj', '/CN=127.0.0.1', '-keyout', join(this.dir, 'key.pem'), '-out', join(this.dir, 'cert.pem')],
    { stdio: 'ignore' });
    for (const d of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) mkdirSync(join(this.dir, d));
    const d = this.dir;
    writeFileSync(join(d, 'nginx.conf'), `
worker_processes 1;
pid ${d}/nginx.pid;
error_log ${d}/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${d}/body;
  proxy_temp_path ${d}/proxy;
  fastcgi_temp_path ${d}/fastcgi;
  uwsgi_temp_path ${d}/uwsgi;
  scgi_temp_path ${d}/scgi;
  server {
    listen 127.0.0.1:${this.port} ssl;
    ssl_certificate ${d}/cert.pem;
    ssl_certificate_key ${d}/key.pem;
    location / {
      proxy_pass http://127.0.0.1:${upstream};
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For $remote_addr;
    }
  }
}
`);
    this.child = spawn(NGINX, ['-e', join(d, 'error.log'), '-p', d, '-c', join(d, 'nginx.conf'), '-g', 'daemon off;'],
      { stdio: 'ignore' });
    this.exited = new Promise((done) => this.child.once('exit', done));
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      if (await accepts(this.port)) return;
      await sleep(50);
    }
    throw new Error(`nginx did not start: ${this.log()}`);
  }

  log() {
    try {
      return readFileSync(join(this.dir, 'error.log'), 'utf8');
    } catch {
      return '';
    }
  }

  async stop() {
    if (this.child && this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await Promise.race([this.exited, sleep(5000)]);
    }
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}

let server;
let proxy;
let browser;

before(async () => {
  if (missing) return;
  server = new ParvoxServer({
    adminPassword: ADMIN_PASSWORD,
    jwtSecret: 'browser-tls-signing-key-0123456789abcdefghij',
  });
  await server.start();
  proxy = new TlsProxy();
  await proxy.start(server.port);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  await server?.kill();
  server?.cleanup();
});

test('through a proxy that terminates TLS the console signs in and produces', { skip: missing && 'needs nginx and openssl' }, async (t) => {
  const context = await browser.newContext({
    baseURL: `https://127.0.0.1:${proxy.port}`,
    ignoreHTTPSErrors: true,
    viewport: { width: 1280, height: 800 },
  });
  t.after(() => context.close());
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  const seen = watch(page);
  const refused = [];
  page.on('response', (r) => {
    if (r.status() === 403) refused.push(r.url());
  });

  await page.goto('/login');
  await page.fill(tid('login-username'), 'admin');
  await page.fill(tid('login-password'), ADMIN_PASSWORD);
  await page.click(tid('login-submit'));
  await page.waitForURL('**/dashboard');
  assert.equal(new URL(page.url()).protocol, 'https:');

  // A write admitted by the cookie, from the https origin.
  await page.click(tid('nav-queues'));
  await page.waitForURL('**/queues');
  await page.fill(tid('produce-queue'), 'through-tls');
  await page.fill(tid('produce-message'), 'hello over https');
  await page.click(tid('produce-submit'));
  await waitForText(page, tid('produce-result'), (s) => s.startsWith('Produced msg-'));
  await screenshot(page, outputDir(), 'tls-proxy-produced');

  assert.deepEqual(refused, [], 'no request is refused as cross-origin');
  assert.deepEqual(seen.dialogs, []);
  assert.deepEqual(seen.errors, []);
  assert.match(server.output(), /path=\/api\/v1\/produce status=200/);
});
