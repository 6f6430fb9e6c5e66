// The desktop shell, driven for real: quorvelbot under Xvfb with openbox, its real service
// child talking to the fake API, and WebKitGTK showing the page.

import { before, after, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { spawnSync } from 'node:child_process';
import { startFakeApi, apiEnv, sleep, repoRoot } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { alive, environOf, makeAppDir, makeHome, startShell, waitGone } from '../lib/shell.mjs';

const LOADED = '✅ Page loaded successfully';
// WebKit's web and network processes start slowly on a loaded 2-core machine.
const PAGE_MS = 60000;

let x;
let api;

before(async () => {
  x = await startXvfb({ wm: true, cleanup: false });
  api = await startFakeApi({ cleanup: false });
});
after(async () => {
  await api?.stop();
  await x?.stop();
});

function statusLine(color, text) {
  return `📊 Status [${color}]: ${text}`;
}

// Saves a picture of the whole test screen when QUORVEL_SHOTS names a folder, for a person
// to look at; the tests never judge pixels.
function screenshot(name) {
  const dir = process.env.QUORVEL_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  x.run('import', ['-window', 'root', '-display', x.display, join(dir, `${name}.png`)]);
}

async function waitFor(cond, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function windowByName(name) {
  const r = x.run('xdotool', ['search', '--onlyvisible', '--name', name]);
  return r.status === 0 ? r.stdout.trim().split('\n').filter(Boolean)[0] : undefined;
}

function keyTo(win, keys) {
  const r = x.run('xdotool', ['windowactivate', '--sync', win, 'key', '--clearmodifiers', ...keys]);
  assert.equal(r.status, 0, r.stderr);
}

function netWmState(win) {
  return x.run('xprop', ['-id', win, '_NET_WM_STATE']).stdout;
}

function windowSize(win) {
  const out = x.run('xdotool', ['getwindowgeometry', win]).stdout;
  const m = /Geometry: (\d+)x(\d+)/.exec(out);
  return m ? [Number(m[1]), Number(m[2])] : null;
}

async function quitWithCtrlQ(shell) {
  keyTo(await shell.windowId(), ['ctrl+q']);
  assert.deepEqual(await shell.waitForExit(15000), { code: 0, signal: null }, shell.stderr);
}

test('the page loads inside the shell and the service child gets the fixed environment', async () => {
  const app = makeAppDir({ dotenv: 'WEBSOCKET_PORT=1\nQV_FROM_DOTENV = spaced value\n# QV_COMMENTED=1\nQV_QUOTED="kept"\r\n' });
  const shell = await startShell({ rig: x, app, env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'false' }) });
  const pid = await shell.childPid();

  const env = environOf(pid);
  assert.equal(env.WEBSOCKET_PORT, String(shell.port));
  assert.equal(env.WEBSOCKET_ENABLED, 'true');
  assert.equal(env.DISABLE_NATIVE_HOTKEYS, 'true');
  assert.equal(env['QV_FROM_DOTENV '], ' spaced value');
  assert.equal(env.QV_QUOTED, '"kept"');
  assert.equal(env.QV_COMMENTED, undefined);
  assert.equal(env.OPENAI_BASE_URL, api.baseUrl); // the shell's own environment is inherited

  await shell.waitForStdout(LOADED, PAGE_MS);
  await shell.waitForStdout(statusLine('green', `✅ Connected to server on port ${shell.port}`), 15000);
  // The service's own lines reach the shell's output with the relay's prefix.
  assert.match(shell.stdout, /🤖 Server: /);
  assert.match(shell.stdout, new RegExp(`🌐 Loading: http://localhost:${shell.port}/`));
  assert.match(shell.stdout, /✅ \.env file found/);
  const order = ['🔐 First launch', '🚀 startBackendServer', '⌨️ Setting up global hotkeys', '🌐 Loading:'];
  const positions = order.map((t) => shell.stdout.indexOf(t));
  assert.deepEqual([...positions].sort((a, b) => a - b), positions, 'launch steps in order');

  await quitWithCtrlQ(shell);
  assert.ok(await waitGone(pid), 'the service ended with the shell');
  assert.match(shell.home.prefs(), /windowFrame=\{\{-?\d+, -?\d+\}, \{\d+, \d+\}\}/);
  assert.match(shell.home.prefs(), /hasRequestedPermissions=true/);
});

test('WEBSOCKET_PORT 9000 in the shell environment reaches the child and the page address', async (t) => {
  const probe = await fetch('http://127.0.0.1:9000/').then(() => true, () => false);
  if (probe) return t.skip('port 9000 is taken on this machine');
  const app = makeAppDir();
  const shell = await startShell({ rig: x, app, env: apiEnv(api, { WEBSOCKET_PORT: '9000' }) });
  const pid = await shell.childPid();
  assert.equal(environOf(pid).WEBSOCKET_PORT, '9000');
  await shell.waitForStdout('🌐 Loading: http://localhost:9000/', 15000);
  await shell.waitForStdout(statusLine('green', '✅ Connected to server on port 9000'), PAGE_MS);
  // Closing the window quits the app, and the service with it.
  assert.equal(x.run('wmctrl', ['-i', '-c', await shell.windowId()]).status, 0);
  assert.deepEqual(await shell.waitForExit(15000), { code: 0, signal: null });
  assert.ok(await waitGone(pid));
});

test('a missing service binary gives the red status and the error dialog, and nothing starts', async () => {
  const app = makeAppDir({ server: 'missing' });
  const shell = await startShell({ rig: x, app });
  await shell.waitForStdout(statusLine('red', `❌ Server binary not found at: ${join(app.dir, 'quorvel-server')}`), 20000);
  const dialog = await waitFor(() => windowByName('^Server binary not found$'), 'the error dialog', 20000);
  screenshot('missing-binary');
  await sleep(2500); // one poll interval: nothing more may happen
  assert.doesNotMatch(shell.stdout, /🌐 Loading:|Process ID|Connected to server/);
  assert.ok(dialog);
  // A quit request while the dialog waits for its answer still ends the app.
  shell.kill('SIGTERM');
  assert.deepEqual(await shell.waitForExit(15000), { code: 0, signal: null });
});

test('a service file that cannot be run gives the red launch error and its dialog', async () => {
  const app = makeAppDir({ server: 'not a program\n' });
  const shell = await startShell({ rig: x, app });
  await shell.waitForStdout('❌ Failed to start server: Exec format error', 20000);
  await shell.waitForStdout(statusLine('red', '❌ Failed to start server: Exec format error'), 20000);
  const dialog = await waitFor(() => windowByName('^Server Start Failed$'), 'the launch error dialog', 20000);
  keyTo(dialog, ['Return']);
  assert.doesNotMatch(shell.stdout, /Process ID|🌐 Loading:/);
  shell.kill('SIGTERM');
  assert.deepEqual(await shell.waitForExit(15000), { code: 0, signal: null });
});

test('a child that exits 1 shows the red exit text, then the orange poll text', async () => {
  // The stand-in writes two lines in one write before failing; the shell marks it executable.
  const app = makeAppDir({ server: '#!/bin/sh\nprintf "first line\\nsecond line\\n"\nexit 1\n' });
  const shell = await startShell({ rig: x, app });
  await shell.waitForStdout('🤖 Server: first line\nsecond line\n', 15000);
  await shell.waitForStdout('🛑 Server process terminated with exit code: 1', 15000);
  const red = statusLine('red', '❌ Server exited with code 1');
  const orange = statusLine('orange', '⚠️ Server running but not responding...');
  await shell.waitForStdout(red, 15000);
  await shell.waitForStdout(new RegExp(`${escapeRe(red)}[^]*${escapeRe(orange)}`), 15000);
  screenshot('child-exit-1');
  // 3 s after the launch the page request finds nobody listening: the red connect text, then
  // the poll's orange again, and the page is never requested a second time.
  await shell.waitForStdout(/❌ Provisional navigation failed: .+\n/, 20000);
  const failed = /📊 Status \[red\]: ❌ Failed to connect: .+\n/;
  await shell.waitForStdout(failed, 10000);
  await shell.waitForStdout(new RegExp(`${failed.source}[^]*${escapeRe(orange)}`), 10000);
  assert.equal(shell.stdout.split('🌐 Loading:').length, 2);
  shell.kill('SIGTERM');
  await shell.waitForExit(15000);
});

test('the service never outlives the shell, also when the shell is killed', async () => {
  const app = makeAppDir();
  const shell = await startShell({ rig: x, app, env: apiEnv(api) });
  const pid = await shell.childPid();
  await shell.waitForStdout('🤖 Server: ', 20000);
  assert.ok(alive(pid));
  shell.kill('SIGKILL');
  await shell.waitForExit(10000);
  assert.ok(await waitGone(pid, 15000), 'service still running after kill -9 of the shell');
});

test('Always on Top and Hide in Screenshots survive a restart, with the window size', async () => {
  const home = makeHome();
  const app = makeAppDir({ server: '#!/bin/sh\nexec sleep 600\n' });
  let shell = await startShell({ rig: x, app, home });
  let win = await shell.windowId();
  await shell.waitForStdout(/🖼️ Screenshot hiding: enabled \(left out of the service.s screenshots\)/, 10000);
  assert.doesNotMatch(netWmState(win), /_NET_WM_STATE_ABOVE/);
  keyTo(win, ['ctrl+t']);
  await waitFor(() => /_NET_WM_STATE_ABOVE/.test(netWmState(win)), 'keep-above after Ctrl+T');
  keyTo(win, ['ctrl+h']);
  await waitFor(() => /hideInScreenshots=false/.test(home.prefs() ?? ''), 'hideInScreenshots stored');
  assert.match(home.prefs(), /alwaysOnTop=true/);
  x.run('xdotool', ['windowsize', '--sync', win, '640', '480']);
  await waitFor(() => windowSize(win)?.[0] === 640, 'the resize');
  const childPid = await shell.childPid();
  await quitWithCtrlQ(shell);
  assert.ok(await waitGone(childPid));

  shell = await startShell({ rig: x, app, home });
  win = await shell.windowId();
  await waitFor(() => /_NET_WM_STATE_ABOVE/.test(netWmState(win)), 'keep-above from the start');
  assert.deepEqual(windowSize(win), [640, 480]);
  await shell.waitForStdout('🖼️ Screenshot hiding: disabled', 10000);
  await shell.waitForStdout('✅ Permissions already requested in previous launch', 10000);

  // The smallest window still shows the strip and the page area (look at the picture).
  x.run('xdotool', ['windowsize', '--sync', win, '300', '200']);
  await waitFor(() => windowSize(win)?.[0] === 400, 'the minimum width', 5000).catch(() => {});
  assert.deepEqual(windowSize(win), [400, 350]);
  screenshot('minimum-size');
  keyTo(win, ['ctrl+t']);
  await waitFor(() => !/_NET_WM_STATE_ABOVE/.test(netWmState(win)), 'keep-above off again');
  await quitWithCtrlQ(shell);
  assert.match(home.prefs(), /alwaysOnTop=false/);
});

test('a hotkey pressed anywhere reaches the service as trigger_hotkey through the page', async () => {
  const app = makeAppDir();
  const shell = await startShell({ rig: x, app, env: apiEnv(api) });
  await shell.waitForStdout('✅ Global event monitor registered successfully', 20000);
  await shell.waitForStdout(LOADED, PAGE_MS);
  await shell.waitForStdout(/WebSocket: New client connected/, 20000);
  const win = await shell.windowId();

  // In the shell's own window.
  keyTo(win, ['shift+ctrl+alt+super+h']);
  await shell.waitForStdout('🏠 Local event (inside app): keyCode=4', 15000);
  await shell.waitForStdout('🔥 Hotkey detected: help (keyCode: 4)', 15000);
  await shell.waitForStdout('📤 Triggering hotkey via WebSocket: help', 15000);
  await shell.waitForStdout('🔵 JS Log: ✅ Hotkey sent: help', 15000);
  await shell.waitForStdout('✅ Hotkey help sent successfully', 15000);
  await shell.waitForStdout(/🤖 Server: [^\n]*Hotkey triggered from web interface: help/, 15000);

  // "Settings…" (Ctrl+,) opens the page's settings panel, which asks the service for them.
  const asked = () => shell.stdout.split('Settings command from web interface: settings_get').length - 1;
  await waitFor(() => asked() >= 1, 'the page to ask for its settings on connecting', 15000);
  const askedBefore = asked();
  keyTo(win, ['ctrl+comma']);
  await waitFor(() => asked() > askedBefore, 'the settings panel to open from the menu', 15000);

  // Ctrl+R reloads the page; the page connects again and hotkeys keep working.
  keyTo(win, ['ctrl+r']);
  await waitFor(() => shell.stdout.split(LOADED).length === 3, 'the reload', PAGE_MS);
  await waitFor(() => shell.stdout.split(/WebSocket: New client connected/).length === 3, 'the page to connect again', 20000);

  // Another application gets the focus: the same hook still sees the keys. GTK learns of the
  // focus change on its own connection, so probe with an unknown chord until the shell
  // reports keys as coming from outside.
  const other = x.spawn('xmessage', ['-title', 'other-app', 'another application']);
  const otherWin = await waitFor(() => windowByName('^other-app$'), 'the other application');
  assert.equal(x.run('xdotool', ['windowactivate', '--sync', otherWin]).status, 0);
  await waitFor(() => {
    x.run('xdotool', ['key', '--clearmodifiers', 'shift+ctrl+alt+super+g']);
    return /🌍 Global event \(outside app\): keyCode=5\n/.test(shell.stdout);
  }, 'keys seen as outside the app', 15000);
  const before = shell.stdout.length;
  const r = x.run('xdotool', ['key', '--clearmodifiers', 'shift+ctrl+alt+super+i', 'ctrl+alt+super+s', 'shift+ctrl+alt+super+g']);
  assert.equal(r.status, 0, r.stderr);
  await shell.waitForStdout(/🤖 Server: [^\n]*Hotkey triggered from web interface: status/, 15000);
  await waitFor(() => shell.stdout.slice(before).includes('⚠️ Unknown keyCode: 5 with all modifiers\n   Available keyCodes: [1, 2, 3, 4, 7, 11, 12, 13, 15, 32, 34, 37, 46, 49]'), 'the unknown key lines', 15000);
  const later = shell.stdout.slice(before);
  assert.match(later, /🌍 Global event \(outside app\): keyCode=34/);
  assert.match(later, /🔔 Key event detected: keyCode=1, modifiers=1835008, characters=s\n   Modifiers: Shift=false, Ctrl=true, Option=true, Cmd=true\n   ⚠️ Missing: Shift\n   ❌ Not all modifiers pressed - ignoring/);
  // Each press reached the service once: the shell's, not the service's own listener.
  assert.equal(shell.stdout.split('Hotkey triggered from web interface: status').length, 2);
  assert.doesNotMatch(shell.stdout, /from web interface: screenshot_active/);

  // A Cyrillic layout active: the H position types "р", and is still the help hotkey.
  assert.equal(x.run('setxkbmap', ['-layout', 'us,ru']).status, 0);
  try {
    x.run('xdotool', ['key', 'ISO_Next_Group']);
    x.run('xdotool', ['key', '--clearmodifiers', 'shift+ctrl+alt+super+Cyrillic_er']);
    await waitFor(() => shell.stdout.split('Hotkey triggered from web interface: help').length === 3, 'help from the Russian layout', 15000);
  } finally {
    x.run('setxkbmap', ['-layout', 'us']);
  }

  other.kill('SIGKILL');
  x.run('xdotool', ['windowactivate', '--sync', win]);
  await sleep(1000);
  screenshot('page-after-hotkeys');
  if (process.env.QUORVEL_SHOTS) {
    x.run('xdotool', ['windowsize', '--sync', win, '400', '350']);
    await sleep(2000);
    screenshot('page-at-400x350');
  }
  await quitWithCtrlQ(shell).catch(async () => {
    shell.kill('SIGTERM');
    await shell.waitForExit(15000);
  });
});

test('the installed app finds its service through the bin/ link and has a menu entry', async () => {
  const prefix = mkdtempSync(join(tmpdir(), 'quorvel-prefix-'));
  after(() => rmSync(prefix, { recursive: true, force: true }));
  const r = spawnSync('cmake', ['--install', join(repoRoot, 'build'), '--prefix', prefix], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const entry = readFileSync(join(prefix, 'share', 'applications', 'quorvelbot.desktop'), 'utf8');
  const exec = /^Exec=(.*)$/m.exec(entry)[1];
  assert.equal(exec, join(prefix, 'lib', 'quorvel', 'quorvelbot'));
  assert.match(entry, /^Icon=quorvelbot$/m);
  assert.ok(existsSync(join(prefix, 'share', 'icons', 'hicolor', 'scalable', 'apps', 'quorvelbot.svg')));

  const app = { dir: join(prefix, 'lib', 'quorvel'), shell: join(prefix, 'bin', 'quorvelbot') };
  const shell = await startShell({ rig: x, app, env: apiEnv(api) });
  await shell.waitForStdout(`📁 Resources path: ${app.dir}\n`, 20000);
  await shell.waitForStdout(statusLine('green', `✅ Connected to server on port ${shell.port}`), PAGE_MS);
  await quitWithCtrlQ(shell);
});

const FIXTURE_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>bridge fixture</title></head>
<body style="background:#dde8ff;font:16px sans-serif">
<h1>Bridge fixture</h1>
<a id="web" href="http://example.com/opened-by-test?a=1&b='x'" target="_blank">web link</a>
<a id="custom" href="x-quorvel-test:run" target="_blank">custom scheme link</a>
<script>
console.log(42, {a: 1});
console.info('info is not forwarded');
console.warn('careful');
console.error('broken');
window.webkit.messageHandlers.consoleLog.postMessage({type: 'other', message: 'plain'});
window.webkit.messageHandlers.consoleLog.postMessage({type: 'log'});
window.webkit.messageHandlers.consoleLog.postMessage('not a dictionary');
window.webkit.messageHandlers.consoleLog.postMessage({type: 'log', message: 7});
window.addEventListener('load', () => setTimeout(() => {
  document.getElementById('web').click();
  document.getElementById('custom').click();
  console.log('confirm=' + confirm('Proceed?'));
  console.log('confirm=' + confirm('Really?'));
  console.log('prompt=' + prompt('Name?', 'preset'));
  console.log('prompt=' + prompt('Other?'));
  alert('done');
  console.log('alert closed');
}, 300));
</script>
<iframe srcdoc="<script>console.log('from the inner frame')</script>"></iframe>
</body></html>`;

test('console forwarding, new windows and the native script dialogs', async () => {
  const home = makeHome();
  // A stand-in default browser that records the URL it was handed.
  const opened = join(home.dir, 'opened.txt');
  const browser = join(home.dir, 'fakebrowser');
  writeFileSync(browser, `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`, { mode: 0o755 });
  mkdirSync(join(home.env.XDG_DATA_HOME, 'applications'), { recursive: true });
  writeFileSync(join(home.env.XDG_DATA_HOME, 'applications', 'fakebrowser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;\n`);
  writeFileSync(join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/http=fakebrowser.desktop\n');

  const app = makeAppDir({ page: FIXTURE_PAGE });
  const shell = await startShell({ rig: x, app, home, env: apiEnv(api) });
  await shell.waitForStdout(LOADED, PAGE_MS);
  for (const line of ['🔵 JS Log: 42 [object Object]', '🟡 JS Warning: careful', '🔴 JS Error: broken', 'JS: plain',
    '🔵 JS Log: from the inner frame']) {
    await shell.waitForStdout(`\n${line}\n`, 15000);
  }
  // Nothing is fetched: the URL only travels, as one argument, to the stand-in browser.
  const url = 'http://example.com/opened-by-test?a=1&b=%27x%27';
  await shell.waitForStdout(`🌐 Opening URL in browser: ${url}`, 15000);
  await shell.waitForStdout('🌐 Opening URL in browser: x-quorvel-test:run\n⚠️ Not opened', 15000);
  await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8') === url, 'the default browser to get the URL');

  // Each dialog is a new window titled "Quorvel"; the next one may open at once.
  let previous;
  const nextDialog = () =>
    waitFor(() => {
      const id = windowByName('^Quorvel$');
      return id !== previous ? id : undefined;
    }, 'a script dialog', 20000);
  const answer = async (keys, logLine, before) => {
    const dlg = await nextDialog();
    previous = dlg;
    if (before) before(dlg);
    screenshot(`dialog-${logLine.replace(/\W+/g, '_')}`);
    keyTo(dlg, keys);
    await shell.waitForStdout(`🔵 JS Log: ${logLine}\n`, 15000);
  };
  await answer(['Return'], 'confirm=true');
  await answer(['Escape'], 'confirm=false');
  await answer(['Return'], 'prompt=preset');
  await answer(['Escape'], 'prompt=null', (dlg) => x.run('xdotool', ['windowactivate', '--sync', dlg, 'type', 'typed']));
  await answer(['Return'], 'alert closed');

  assert.doesNotMatch(shell.stdout, /info is not forwarded|not a dictionary/);
  assert.doesNotMatch(shell.stdout, /JS Log: 7|JS Log: undefined/);
  assert.equal(shell.stdout.split('\nJS: plain\n').length, 2);
  await quitWithCtrlQ(shell);
});

function escapeRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
