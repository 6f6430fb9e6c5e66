// Runs the real desktop shell (build/bin/quorvelbot) on a test X server. The shell finds its
// service beside its own executable, so every run gets an app directory of its own holding a
// copy of the shell, the service (the real one, a stand-in script, or none), the page and an
// optional .env, plus private XDG folders for its preferences and WebKit's data.
//
//   const x = await startXvfb({ wm: true });
//   const app = makeAppDir({ dotenv: 'A=1\n' });
//   const shell = await startShell({ rig: x, app, env: apiEnv(api) });
//   await shell.waitForStdout('✅ Page loaded successfully', 30000);

import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after } from 'node:test';
import { Proc, binaryPath, repoRoot, freePort, sleep } from './service.mjs';

export function shellBinaryPath() {
  return process.env.QUORVEL_SHELL_BIN ? resolve(process.env.QUORVEL_SHELL_BIN) : join(repoRoot, 'build', 'bin', 'quorvelbot');
}

function pagePath() {
  for (const dir of [dirname(binaryPath()), join(repoRoot, 'build', 'bin')]) {
    const page = join(dir, 'modern_ui.html');
    if (existsSync(page)) return page;
  }
  return null;
}

// server: 'real' (a link to the built service), 'missing', or the text of a stand-in script.
// page: 'real', null, or the text of a page to serve instead.
export function makeAppDir({ server = 'real', page = 'real', dotenv, cleanup = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-app-'));
  copyFileSync(shellBinaryPath(), join(dir, 'quorvelbot'));
  chmodSync(join(dir, 'quorvelbot'), 0o755);
  if (server === 'real') symlinkSync(binaryPath(), join(dir, 'quorvel-server'));
  else if (server !== 'missing') writeFileSync(join(dir, 'quorvel-server'), server, { mode: 0o644 });
  if (page === 'real') {
    const p = pagePath();
    if (p) copyFileSync(p, join(dir, 'modern_ui.html'));
  } else if (page !== null) {
    writeFileSync(join(dir, 'modern_ui.html'), page);
  }
  if (dotenv !== undefined) writeFileSync(join(dir, '.env'), dotenv);
  const app = { dir, shell: join(dir, 'quorvelbot'), remove: () => removeTree(dir) };
  if (cleanup) after(() => app.remove());
  return app;
}

// WebKit's helper processes end a moment after the shell and may still write their caches
// meanwhile, so removal is retried for a while.
async function removeTree(dir, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      rmSync(dir, { recursive: true, force: true });
      return;
    } catch (err) {
      if (Date.now() > deadline || !['ENOTEMPTY', 'EBUSY'].includes(err.code)) throw err;
      await sleep(200);
    }
  }
}

// A private home with the XDG folders; reuse one across runs to test what survives a restart.
export function makeHome({ cleanup = true } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'quorvel-home-'));
  for (const sub of ['config', 'data', 'cache', 'runtime']) mkdirSync(join(home, sub), { mode: 0o700 });
  const h = {
    dir: home,
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_RUNTIME_DIR: join(home, 'runtime'),
    },
    prefsPath: join(home, 'config', 'quorvel', 'quorvelbot.ini'),
    prefs() {
      return existsSync(h.prefsPath) ? readFileSync(h.prefsPath, 'utf8') : null;
    },
    remove: () => removeTree(home),
  };
  if (cleanup) after(() => h.remove());
  return h;
}

// Starts the shell. WEBSOCKET_PORT is a free port unless env sets it (shell.port is the one
// in use). The shell prints its status changes (--print-status) unless args say otherwise.
export async function startShell({ rig, app, home = makeHome(), env = {}, args = ['--print-status'], cleanup = true } = {}) {
  const childEnv = {};
  for (const key of ['PATH', 'TZ', 'LANG', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[key] !== undefined) childEnv[key] = process.env[key];
  }
  Object.assign(childEnv, rig.env, home.env, {
    // No session bus in the rig: without these GTK and GIO would try to start one per run.
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/quorvel-test-bus',
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
  });
  let port = Number(env.WEBSOCKET_PORT ?? 0) || null;
  if (!('WEBSOCKET_PORT' in env)) {
    port = await freePort();
    childEnv.WEBSOCKET_PORT = String(port);
  }
  Object.assign(childEnv, env);
  for (const [k, v] of Object.entries(childEnv)) {
    if (v === undefined || v === null) delete childEnv[k];
    else childEnv[k] = String(v);
  }
  const started = Date.now();
  const child = spawn(app.shell, args, { cwd: home.dir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const shell = new Proc(child, 'quorvelbot');
  shell.port = port;
  shell.app = app;
  shell.home = home;
  shell.started = started;
  shell.rig = rig;
  // The service's pid as the shell reported it.
  shell.childPid = async (timeoutMs = 15000) => Number((await shell.waitForStdout(/✅ Process ID: (\d+)/, timeoutMs))[1]);
  // The shell's main window id, once mapped.
  shell.windowId = async (timeoutMs = 15000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const r = rig.run('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(child.pid), '--name', 'Quorvel']);
      const ids = r.status === 0 ? r.stdout.trim().split('\n').filter(Boolean) : [];
      if (ids.length) return ids[0];
      if (Date.now() > deadline || !shell.running) throw new Error(`no shell window appeared${shell.stdout}`);
      await sleep(100);
    }
  };
  shell.stop = async () => {
    await shell.stopChild();
  };
  if (cleanup) after(() => shell.stop());
  return shell;
}

// True while pid names a live process (a zombie counts as gone).
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

export async function waitGone(pid, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (alive(pid)) {
    if (Date.now() > deadline) return false;
    await sleep(50);
  }
  return true;
}

// The environment a live process was started with.
export function environOf(pid) {
  const env = {};
  for (const entry of readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0')) {
    const eq = entry.indexOf('=');
    if (eq > 0) env[entry.slice(0, eq)] = entry.slice(eq + 1);
  }
  return env;
}
