// The Debian package as a user gets it: built by scripts/package.sh, checked by lintian,
// installed with dpkg, started from PATH, asked a question through its own window, reached
// by the trigger command, and removed without a trace. Installing needs root; the package
// holds the release build, so the pass against a sanitizer build skips it.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeApi, apiEnv, binaryPath, repoRoot } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { startShell, makeHome, waitGone } from '../lib/shell.mjs';
import { Page } from '../lib/wspage.mjs';

const APP_DIR = '/usr/lib/quorvel';

function sh(cmd, args, opts = {}) {
  return spawnSync(cmd, args, { encoding: 'utf8', timeout: 300000, ...opts });
}

function installed() {
  return /install ok installed/.test(sh('dpkg-query', ['-W', '-f=${Status}', 'quorvelbot']).stdout ?? '');
}

function skipReason() {
  if (process.getuid?.() !== 0) return 'installing a package needs root';
  if (binaryPath() !== join(repoRoot, 'build', 'bin', 'quorvel-server')) {
    return 'the package holds the release build; it is tested in the release pass only';
  }
  if (installed()) return 'quorvelbot is installed on this machine already; the test would replace and remove it';
  const other = sh('sh', ['-c', 'command -v quorvelbot quorvel-server']).stdout.trim();
  if (other) return `another installation is on PATH (${other.split('\n').join(', ')}) and would be started instead`;
  return false;
}

// dpkg and apt take one lock for the whole machine; another installation may hold it a while.
function dpkg(args) {
  const deadline = Date.now() + 300000;
  for (;;) {
    const r = sh('dpkg', args, { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
    if (r.status === 0 || !/lock/i.test(r.stderr) || Date.now() > deadline) return r;
    spawnSync('sleep', ['2']);
  }
}

test('the package installs, runs from PATH, answers, passes lintian and is removed without a trace', { skip: skipReason() }, async () => {
  const built = sh(join(repoRoot, 'scripts', 'package.sh'), ['--no-build']);
  assert.equal(built.status, 0, built.stderr);
  const deb = built.stdout.trim().split('\n').pop();
  assert.match(deb, /\/build\/quorvelbot_\d+\.\d+\.\d+_amd64\.deb$/);

  const info = sh('dpkg-deb', ['--field', deb]).stdout;
  assert.match(info, /^Depends: .*libwebkit2gtk-4\.1-0.*$/m, 'Depends comes from the binaries');
  assert.match(info, /^Depends: .*libportaudio2.*$/m);
  assert.match(info, /^Recommends: xclip, wl-clipboard, libasound2-plugins, xdg-desktop-portal$/m);

  const lint = sh('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', deb]);
  assert.equal(lint.status, 0, `lintian:\n${lint.stdout}${lint.stderr}`);
  assert.doesNotMatch(lint.stdout, /^E: /m);

  after(() => installed() && dpkg(['-r', 'quorvelbot']));
  let inst = dpkg(['-i', deb]);
  if (inst.status !== 0) {
    // What the package needs and the machine lacks comes from the distribution.
    inst = sh('apt-get', ['-f', 'install', '-y', '-q', '-o', 'DPkg::Lock::Timeout=300'],
      { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
  }
  assert.ok(installed(), `${inst.stdout}${inst.stderr}`);
  const files = sh('dpkg', ['-L', 'quorvelbot']).stdout.split('\n').filter(Boolean);

  // Both programs on PATH, and nothing of the build tree needed beside them.
  for (const name of ['quorvelbot', 'quorvel-server']) {
    assert.equal(sh('sh', ['-c', `command -v ${name}`]).stdout.trim(), `/usr/bin/${name}`);
  }
  assert.deepEqual(sh('ls', ['-A', APP_DIR]).stdout.split('\n').filter(Boolean).sort(), ['quorvel-server', 'quorvelbot']);
  assert.ok(existsSync('/usr/share/quorvel/modern_ui.html'));
  assert.match(readFileSync('/usr/share/applications/quorvelbot.desktop', 'utf8'), /^Exec=\/usr\/lib\/quorvel\/quorvelbot$/m);

  const x = await startXvfb({ wm: true });
  const api = await startFakeApi();
  const home = makeHome();
  // The user's settings file: the app and its service both take the help key from it.
  mkdirSync(join(home.env.XDG_CONFIG_HOME, 'quorvel'), { recursive: true, mode: 0o700 });
  writeFileSync(join(home.env.XDG_CONFIG_HOME, 'quorvel', 'settings.env'), 'HOTKEY_HELP=f8\n', { mode: 0o600 });
  const shell = await startShell({ rig: x, app: { dir: APP_DIR, shell: 'quorvelbot' }, home, env: apiEnv(api) });
  await shell.waitForStdout(`📁 Resources path: ${APP_DIR}\n`, 20000);
  await shell.waitForStdout('✅ Page loaded successfully', 60000);
  await shell.waitForStdout(/WebSocket: New client connected/, 20000);
  assert.match(shell.stdout, /\n   100 -> help\n/);
  assert.match(shell.stdout, /Ctrl\+Alt\+Super\+Shift\+F8 - Показать эту справку/);

  // A question typed into the app's own page (which takes the focus when it loads) is
  // answered; a second page watches the answer arrive.
  const watcher = await Page.open(shell.port);
  watcher.svc = shell;
  after(() => watcher.close());
  const question = 'What does the package test ask';
  const win = await shell.windowId();
  for (const keys of [['type', '--delay', '20', question], ['key', 'Return']]) {
    const r = x.run('xdotool', ['windowactivate', '--sync', win, ...keys]);
    assert.equal(r.status, 0, r.stderr);
  }
  await watcher.waitFor((m) => m.type === 'stream_complete', { timeoutMs: 30000, what: 'the answer' });
  const asked = (await api.requests()).filter((r) => r.path.endsWith('/chat/completions'));
  assert.ok(asked.some((r) => JSON.stringify(r.body).includes(question)), 'the typed question reached the API');

  // The trigger command on PATH reaches the running service through the user's socket.
  const trig = sh('quorvel-server', ['--trigger', 'status'], { env: { PATH: process.env.PATH, ...home.env } });
  assert.equal(trig.status, 0, trig.stderr);
  await shell.waitForStdout(/СТАТУС СИСТЕМЫ[\s\S]*История сообщений: 1\n/, 15000);

  const pid = await shell.childPid();
  shell.kill('SIGTERM');
  assert.deepEqual(await shell.waitForExit(15000), { code: 0, signal: null });
  assert.ok(await waitGone(pid), 'the service ended with the app');

  const removed = dpkg(['-r', 'quorvelbot']);
  assert.equal(removed.status, 0, removed.stderr);
  const left = files.filter((f) => {
    try {
      const st = lstatSync(f);
      // Directories such as /usr/bin belong to the system as well; ours must be gone.
      return !st.isDirectory() || f.includes('quorvel');
    } catch {
      return false;
    }
  });
  assert.deepEqual(left, [], 'left behind in system folders');
  // The user's own files stay in their home.
  assert.ok(existsSync(home.prefsPath));
});
