// Shared helper for the process and browser tests: runs the real quorvel-server
// binary in a scratch directory and the fake OpenAI-compatible API beside it.
//
// Every child started here is stopped when the test that started it ends
// (node:test's after() attaches to the running test). A suite that shares one
// service across several tests starts it with { cleanup: false } in a before()
// hook and registers after(() => svc.stop()) itself. Whatever slips through is
// killed when the test file's process exits, and children never hold that
// process open.

import { spawn } from 'node:child_process';
import { chownSync, existsSync, mkdtempSync, mkdirSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const fakeApiScript = join(repoRoot, 'tests', 'fixtures', 'fake-openai.mjs');

const live = new Set();
process.on('exit', () => {
  for (const child of live) {
    try {
      child.kill('SIGKILL');
    } catch {}
  }
});

// A child of a test (a service, a rig's server or tool) must not outlive the test process:
// one still running when it exits is killed.
export function killAtExit(child) {
  live.add(child);
  child.on('exit', () => live.delete(child));
  return child;
}

// The run's service is a sanitizer build (scripts/test.sh sets their options only for that
// pass). It runs several times slower, so timing bounds that hold for users' builds (how much
// audio the device's open after a press costs) are not held against it.
export const sanitizerBuild = Boolean(process.env.TSAN_OPTIONS || process.env.ASAN_OPTIONS);

export function binaryPath() {
  return process.env.QUORVEL_BIN ? resolve(process.env.QUORVEL_BIN) : join(repoRoot, 'build', 'bin', 'quorvel-server');
}

// The page lies beside the binary in a build; fall back to the default build's copy.
function findPage() {
  for (const dir of [dirname(binaryPath()), join(repoRoot, 'build', 'bin')]) {
    const page = join(dir, 'modern_ui.html');
    if (existsSync(page)) return page;
  }
  return null;
}

// A port that was free a moment ago. Nothing else on this machine binds
// ephemeral ports on purpose, so the window between close and reuse is harmless.
export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function describeOutput(proc) {
  return `\n--- stdout ---\n${proc.stdout}\n--- stderr ---\n${proc.stderr}`;
}

function matches(text, pattern) {
  if (typeof pattern === 'string') return text.includes(pattern) ? pattern : null;
  pattern.lastIndex = 0;
  return pattern.exec(text);
}

// Wraps a spawned child: collects its output as text and lets tests wait for it.
export class Proc {
  constructor(child, label) {
    this.child = child;
    this.label = label;
    this.stdout = '';
    this.stderr = '';
    this.exitInfo = null;
    this.waiters = new Set();
    killAtExit(child);
    child.unref();
    for (const name of ['stdout', 'stderr']) {
      const stream = child[name];
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        this[name] += chunk;
        this.poke();
      });
      // A pipe that is still open must not keep the test file running.
      stream.unref?.();
    }
    if (child.stdin) {
      child.stdin.on('error', () => {}); // writes after the child died are expected in some tests
      child.stdin.unref?.();
    }
    this.exitPromise = new Promise((res) => {
      const finish = (info) => {
        if (this.exitInfo) return;
        this.exitInfo = info;
        res(info);
      };
      child.on('exit', (code, signal) => finish({ code, signal }));
      // A child that could not be started emits only 'error'.
      child.on('error', (err) => {
        this.stderr += `\n[${label}: ${err.message}]\n`;
        if (child.pid === undefined) finish({ code: null, signal: null, error: err.message });
      });
    });
    this.closed = new Promise((res) => {
      child.on('close', res);
      child.on('error', () => child.pid === undefined && res());
    });
  }

  // Promise of {code, signal}. While someone waits on it the test file stays
  // alive (the child itself is unref'd), so `await svc.exited` after a signal
  // cannot be cut short by an empty event loop.
  get exited() {
    if (this.exitInfo) return Promise.resolve(this.exitInfo);
    const keepAlive = setInterval(() => {}, 1 << 30);
    return this.exitPromise.finally(() => clearInterval(keepAlive));
  }

  get pid() {
    return this.child.pid;
  }

  get running() {
    return this.exitInfo === null;
  }

  poke() {
    for (const w of [...this.waiters]) w();
  }

  // Resolves with the match (a string or a RegExp match array) once the stream's
  // whole text so far matches; rejects on timeout or when the process ended
  // and its output was read to the end without a match.
  waitFor(streamName, pattern, timeoutMs = 10000) {
    return new Promise((res, rej) => {
      let timer;
      let closedSeen = false;
      this.closed.then(() => {
        closedSeen = true;
        check();
      });
      const done = (fn, value) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        fn(value);
      };
      const check = () => {
        const m = matches(this[streamName], pattern);
        if (m) return done(res, m);
        if (closedSeen) {
          const how = this.exitInfo ? JSON.stringify(this.exitInfo) : 'closed';
          done(rej, new Error(`${this.label} ended (${how}) before ${streamName} matched ${pattern}${describeOutput(this)}`));
        }
      };
      timer = setTimeout(
        () => done(rej, new Error(`timed out after ${timeoutMs} ms waiting for ${streamName} to match ${pattern}${describeOutput(this)}`)),
        timeoutMs,
      );
      this.waiters.add(check);
      check();
    });
  }

  waitForStdout(pattern, timeoutMs) {
    return this.waitFor('stdout', pattern, timeoutMs);
  }

  waitForStderr(pattern, timeoutMs) {
    return this.waitFor('stderr', pattern, timeoutMs);
  }

  // Resolves with {code, signal}; rejects when the process is still running after timeoutMs.
  waitForExit(timeoutMs = 10000) {
    let timer;
    const timeout = new Promise((_, rej) => {
      timer = setTimeout(() => rej(new Error(`${this.label} still running after ${timeoutMs} ms${describeOutput(this)}`)), timeoutMs);
    });
    return Promise.race([this.exited, timeout]).finally(() => clearTimeout(timer));
  }

  kill(signal = 'SIGTERM') {
    if (this.running) this.child.kill(signal);
  }

  writeLine(text) {
    this.child.stdin.write(text + '\n');
  }

  write(data) {
    this.child.stdin.write(data);
  }

  closeStdin() {
    this.child.stdin.end();
  }

  async stopChild() {
    if (this.running) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}

function registerCleanup(enabled, fn) {
  if (enabled) after(fn);
}

// Starts tests/fixtures/fake-openai.mjs on a free port (args: its further
// options, such as ['--slow-ms', '50']). Returns
// { port, origin, baseUrl, requests(), stop(), proc }; baseUrl is what
// OPENAI_BASE_URL should hold, requests() the recorded requests (GET /__requests).
export async function startFakeApi({ args = [], cleanup = true } = {}) {
  // stdin is a pipe on purpose: the fake ends by itself when this process dies.
  const child = spawn(process.execPath, [fakeApiScript, '--port', '0', ...args], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const proc = new Proc(child, 'fake API');
  const api = {
    proc,
    async stop() {
      await proc.stopChild();
    },
  };
  registerCleanup(cleanup, () => api.stop());
  const m = await proc.waitForStdout(/LISTENING (\d+)/, 30000); // node starts slowly on a loaded machine
  api.port = Number(m[1]);
  api.origin = `http://127.0.0.1:${api.port}`;
  api.baseUrl = `${api.origin}/v1`;
  api.requests = async () => {
    const res = await fetch(`${api.origin}/__requests`);
    if (!res.ok) throw new Error(`GET /__requests: ${res.status}`);
    return res.json();
  };
  return api;
}

// The environment that points the service at a fake API (or any base URL).
export function apiEnv(apiOrBaseUrl, extra = {}) {
  const baseUrl = typeof apiOrBaseUrl === 'string' ? apiOrBaseUrl : apiOrBaseUrl.baseUrl;
  return { OPENAI_API_KEY: 'test-key', OPENAI_BASE_URL: baseUrl, OPENAI_MODEL: 'test-model', ...extra };
}

function dotenvSets(text, key) {
  return new RegExp(`^\\s*(export\\s+)?${key}\\s*[=:]`, 'm').test(text ?? '');
}

// Starts the service binary.
//   env       extra environment (the child gets only PATH, HOME, TZ, LANG and the sanitizer
//             options besides these)
//   dotenv    text of a .env file in the working directory (none when undefined)
//   cwdFiles  { relativePath: contents } written into the working directory
//   stdin     'pipe' (default) or 'null' for the null device
//   page      copy modern_ui.html into the working directory when available (default true)
//   cleanup   stop the service when the current test ends (default true)
//   uid, gid  run it as this user (the test runs as root), with its working directory theirs
//   bin       the binary to run, when not binaryPath() (a copy that user can reach)
// WEBSOCKET_PORT is set to a free port unless env or dotenv sets it; the chosen
// port is svc.port (null when the caller chose).
export async function startService({ env = {}, dotenv, cwdFiles = {}, stdin = 'pipe', page = true, cleanup = true, uid, gid, bin = binaryPath() } = {}) {
  if (!existsSync(bin)) throw new Error(`service binary not found at ${bin} (build it or set QUORVEL_BIN)`);

  const dir = mkdtempSync(join(tmpdir(), 'quorvel-test-'));
  if (dotenv !== undefined) writeFileSync(join(dir, '.env'), dotenv);
  for (const [rel, content] of Object.entries(cwdFiles)) {
    const path = join(dir, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, content);
  }
  const pageFile = page ? findPage() : null;
  if (pageFile && !(('modern_ui.html' in cwdFiles))) copyFileSync(pageFile, join(dir, 'modern_ui.html'));

  const childEnv = {};
  // Sanitizer settings reach a sanitizer build of the service (scripts/test.sh sends its
  // reports to files that way).
  for (const key of ['PATH', 'HOME', 'TZ', 'LANG', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[key] !== undefined) childEnv[key] = process.env[key];
  }
  // A runtime directory of its own, so each service's trigger socket is its own.
  childEnv.XDG_RUNTIME_DIR = dir;
  // The saved history goes into the test's own directory, never into the real home.
  childEnv.XDG_DATA_HOME = join(dir, 'data');
  // The settings file too (a test that restarts a service passes a folder of its own).
  childEnv.XDG_CONFIG_HOME = join(dir, 'config');
  let port = null;
  if (!('WEBSOCKET_PORT' in env) && !dotenvSets(dotenv, 'WEBSOCKET_PORT')) {
    port = await freePort();
    childEnv.WEBSOCKET_PORT = String(port);
  }
  Object.assign(childEnv, env);
  for (const [k, v] of Object.entries(childEnv)) {
    if (v === undefined || v === null) delete childEnv[k];
    else childEnv[k] = String(v);
  }

  if (uid !== undefined && process.getuid() === 0) chownSync(dir, uid, gid);
  const child = spawn(bin, [], {
    cwd: dir,
    env: childEnv,
    ...(uid !== undefined && process.getuid() === 0 ? { uid, gid } : {}),
    stdio: [stdin === 'null' ? 'ignore' : 'pipe', 'pipe', 'pipe'],
  });
  const svc = new Proc(child, 'quorvel-server');
  svc.dir = dir;
  svc.port = port;
  svc.env = childEnv;
  svc.stop = async () => {
    await svc.stopChild();
    rmSync(dir, { recursive: true, force: true });
  };
  registerCleanup(cleanup, () => svc.stop());
  return svc;
}

// Lines of console output in order, without their line ends.
export function lines(text) {
  return text.split('\n').filter((l, i, all) => i < all.length - 1 || l !== '');
}
