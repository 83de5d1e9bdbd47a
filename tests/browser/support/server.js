// Runs the real parvox binary in a temporary directory of its own, with a
// config.ini written here and a `web` link to the repository's web/ directory,
// listening on a free loopback port. The process's output goes to files in
// that directory so a failing test can show it.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, openSync, closeSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

// The binary under test: PARVOX_BINARY, else the one the test build makes.
export function binaryPath() {
  return resolve(process.env.PARVOX_BINARY ?? join(repoRoot, 'build/test/parvox'));
}

// Where screenshots go: PARVOX_BROWSER_OUTPUT, else browser-output/ beside the
// binary (inside the build directory, which git ignores).
export function outputDir() {
  return resolve(process.env.PARVOX_BROWSER_OUTPUT ?? join(dirname(binaryPath()), 'browser-output'));
}

// A loopback port nothing listens on at the moment of asking.
export function freePort() {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class ParvoxServer {
  // adminPassword and jwtSecret are written into config.ini; the store is in
  // memory, so every run starts empty.
  constructor({ adminPassword, jwtSecret }) {
    this.adminPassword = adminPassword;
    this.jwtSecret = jwtSecret;
    this.child = null;
    this.exit = null; // {code, signal} once the process has ended
  }

  get baseUrl() {
    return `http://127.0.0.1:${this.port}`;
  }

  output() {
    const read = (name) => {
      try {
        return readFileSync(join(this.dir, name), 'utf8');
      } catch {
        return '';
      }
    };
    return read('stdout.log') + read('stderr.log');
  }

  // Starts the process and waits for its ready banner.
  async start(limitMs = 30000) {
    const binary = binaryPath();
    if (!existsSync(binary)) {
      throw new Error(`no server binary at ${binary}: build it, or set PARVOX_BINARY`);
    }
    this.port = await freePort();
    this.dir = mkdtempSync(join(tmpdir(), 'parvox-browser-'));
    writeFileSync(join(this.dir, 'config.ini'), [
      '[server]',
      'host = 127.0.0.1',
      `port = ${this.port}`,
      '[storage]',
      'type = memory',
      '[security]',
      `jwt_secret = ${this.jwtSecret}`,
      '[auth]',
      'admin_username = admin',
      `admin_password = ${this.adminPassword}`,
      '',
    ].join('\n'));
    symlinkSync(join(repoRoot, 'web'), join(this.dir, 'web'), 'dir');

    const out = openSync(join(this.dir, 'stdout.log'), 'w');
    const err = openSync(join(this.dir, 'stderr.log'), 'w');
    this.child = spawn(binary, [], { cwd: this.dir, stdio: ['ignore', out, err] });
    closeSync(out);
    closeSync(err);
    this.exited = new Promise((done) => {
      this.child.once('exit', (code, signal) => {
        this.exit = { code, signal };
        done(this.exit);
      });
    });

    const deadline = Date.now() + limitMs;
    while (Date.now() < deadline) {
      if (this.output().includes('Parvox Started Successfully')) return;
      if (this.exit) break;
      await sleep(50);
    }
    const why = this.exit ? `exited (${JSON.stringify(this.exit)})` : `not ready after ${limitMs} ms`;
    await this.kill();
    throw new Error(`parvox ${why}; its output:\n${this.output()}`);
  }

  // Asks the process to stop (SIGTERM) and resolves to its exit, or null when
  // it does not end in time (it is then killed).
  async stop(limitMs = 40000) {
    if (!this.child) return null;
    if (this.exit) return this.exit;
    this.child.kill('SIGTERM');
    const ended = await Promise.race([this.exited, sleep(limitMs).then(() => null)]);
    if (!ended) await this.kill();
    return ended;
  }

  async kill() {
    if (this.child && !this.exit) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }

  // Removes the temporary directory (after kill or stop).
  cleanup() {
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}
