// The desktop shell's keys and start: the key the page shows is the key that works (stop on
// X), a held chord acts once, the user's own keys from .env, honest lines under XWayland, and
// the page loaded once a slow service answers. quorvelbot under Xvfb with openbox.

import { before, after, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeApi, apiEnv, binaryPath, sleep } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { makeAppDir, startShell } from '../lib/shell.mjs';
import { pageHotkeys } from '../lib/keys.mjs';

const LOADED = '✅ Page loaded successfully';
const PAGE_MS = 60000; // WebKit's processes start slowly on a loaded 2-core machine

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

const count = (text, needle) => text.split(needle).length - 1;

async function waitFor(cond, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function xdo(...args) {
  const r = x.run('xdotool', args);
  assert.equal(r.status, 0, r.stderr);
}


test('in the app: stop works on the key the page shows, a held chord acts once, own keys from .env', async () => {
  const app = makeAppDir({ dotenv: 'HOTKEY_HELP=f8\nHOTKEY_VOICE=f99\n' });
  const shell = await startShell({ rig: x, app, env: apiEnv(api) });
  await shell.waitForStdout(LOADED, PAGE_MS);
  await waitFor(() => /WebSocket: New client connected/.test(shell.stdout), 'the page to connect', 20000);
  assert.match(shell.stdout, /⚠️ HOTKEY_VOICE=f99: unknown key "f99"; no key for voice/);
  assert.match(shell.stdout, /   7 -> stop\n/);
  assert.match(shell.stdout, /   100 -> help\n/);

  // What the page shows comes from the service, which read the same settings.
  const shown = Object.fromEntries((await pageHotkeys(shell.port)).keys.map((k) => [k.name, k.chord]));
  assert.equal(shown.stop, 'Ctrl+Alt+Super+Shift+X');
  assert.equal(shown.help, 'Ctrl+Alt+Super+Shift+F8');
  assert.equal(shown.voice, '');

  xdo('key', '--clearmodifiers', 'shift+ctrl+alt+super+x');
  await shell.waitForStdout('🔥 Hotkey detected: stop (keyCode: 7)', 15000);
  await shell.waitForStdout(/🤖 Server: [^\n]*Hotkey triggered from web interface: stop/, 15000);

  xdo('keydown', 'shift+ctrl+alt+super+F8');
  await sleep(2000); // the hold itself is what is tested
  xdo('keyup', 'shift+ctrl+alt+super+F8');
  xdo('key', '--clearmodifiers', 'shift+ctrl+alt+super+i'); // handled after the hold
  await shell.waitForStdout(/🤖 Server: [^\n]*Hotkey triggered from web interface: status/, 15000);
  assert.equal(count(shell.stdout, '🔥 Hotkey detected: help'), 1);
  assert.equal(count(shell.stdout, '📤 Triggering hotkey via WebSocket: help'), 1);
});

test('under XWayland the app says once that keys reach it only while an X11 window has the focus', async () => {
  const app = makeAppDir({ server: '#!/bin/sh\nexec sleep 600\n' });
  const shell = await startShell({ rig: x, app, env: { XDG_SESSION_TYPE: 'wayland' } });
  await shell.waitForStdout('📋 Hotkey mappings:', 20000);
  assert.match(shell.stdout, /⚠️ XWayland session \(XDG_SESSION_TYPE=wayland\): global hotkeys reach this app only while an X11 window has the focus/);
  assert.match(shell.stdout, /quorvel-server --trigger NAME/);
  assert.doesNotMatch(shell.stdout, /Accessibility permissions granted|registered successfully|hotkeys registered/);
  await shell.waitForStdout('📊 Notice: ⚠️ XWayland: hotkeys only while an X11 window has the focus; bind keys to quorvel-server --trigger', 10000);
  await shell.waitForStdout(/📊 Status \[orange\]: ⚠️ Server running but not responding/, 15000);
  assert.equal(count(shell.stdout, '📊 Notice:'), 1);
});

test('a service slow to listen: the failed first load is followed by the page once it answers', async () => {
  // The service starts only once the first load has failed, whatever the machine's load does
  // to how soon WebKit asks for the page.
  const gateDir = mkdtempSync(join(tmpdir(), 'quorvel-gate-'));
  after(() => rmSync(gateDir, { recursive: true, force: true }));
  const gate = join(gateDir, 'go');
  const app = makeAppDir({
    server: `#!/bin/sh\nwhile [ ! -e '${gate}' ]; do sleep 0.1; done\nexec '${binaryPath()}'\n`,
  });
  const shell = await startShell({ rig: x, app, env: apiEnv(api) });
  await shell.waitForStdout('❌ Provisional navigation failed', PAGE_MS);
  writeFileSync(gate, '');
  await shell.waitForStdout('🔄 Server is reachable now - loading the page again', 30000);
  await shell.waitForStdout(LOADED, PAGE_MS);
  await waitFor(() => /WebSocket: New client connected/.test(shell.stdout), 'the page to connect', 20000);
  assert.equal(count(shell.stdout, '🔄 Server is reachable now'), 1);
});
