// Hiding and showing browser windows from the page, through the real binary on a private X
// server with a real EWMH window manager (openbox). The "applications" are small X clients
// with chosen WM_CLASS values.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import WebSocket from 'ws';
import { startService, startFakeApi, apiEnv, sleep } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';

const SERVER_UP = /🌐 WebSocket сервер запущен на http:\/\/localhost:(\d+)\n/;

async function until(what, fn, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

function count(text, needle) {
  return text.split(needle).length - 1;
}

async function startWithPage(env) {
  const api = await startFakeApi();
  const svc = await startService({ env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', ...env }) });
  await svc.waitForStderr(SERVER_UP, 15000);
  const ws = new WebSocket(`ws://127.0.0.1:${svc.port}/ws`);
  const replies = [];
  ws.on('message', (d) => replies.push(JSON.parse(String(d))));
  await once(ws, 'open');
  const page = {
    svc,
    replies,
    // Sends a command and waits until the service logged its outcome (success or error).
    async command(type) {
      const done = () => count(svc.stderr, 'window shown successfully') + count(svc.stderr, 'window hidden successfully') +
        count(svc.stderr, 'Error hiding browser window') + count(svc.stderr, 'Error showing browser window');
      const before = done();
      ws.send(JSON.stringify({ type }));
      await until(`${type} handled`, () => done() > before);
    },
  };
  return page;
}

function wmState(x, id) {
  const r = x.run('xprop', ['-id', id, 'WM_STATE']);
  return /window state: (\w+)/.exec(r.stdout)?.[1] ?? `unknown (${r.stdout}${r.stderr})`;
}

function activeWindow(x) {
  const m = /window id # (0x[0-9a-f]+)/.exec(x.run('xprop', ['-root', '_NET_ACTIVE_WINDOW']).stdout);
  return m ? Number(m[1]) : 0;
}

async function activate(x, win) {
  assert.equal(x.run('wmctrl', ['-i', '-a', win.id]).status, 0);
  await until(`${win.id} active`, () => activeWindow(x) === Number(win.id));
}

test('hide iconifies every window of the browser in front, and only with a browser in front', async () => {
  const x = await startXvfb({ wm: true });
  const chrome1 = await x.window('google-chrome', 'Google-chrome');
  const chrome2 = await x.window('google-chrome', 'Google-chrome');
  const editor = await x.window('gedit', 'Gedit');
  const page = await startWithPage(x.env);

  // An editor in front: nothing changes, and it is no error.
  await activate(x, editor);
  await page.command('hide_window');
  assert.match(page.svc.stderr, /Browser window hidden successfully/);
  for (const w of [chrome1, chrome2, editor]) assert.equal(wmState(x, w.id), 'Normal');

  // A browser in front: all of its windows go, the editor stays.
  await activate(x, chrome1);
  await page.command('hide_window');
  await until('both browser windows iconified', () => wmState(x, chrome1.id) === 'Iconic' && wmState(x, chrome2.id) === 'Iconic');
  assert.equal(wmState(x, editor.id), 'Normal');
  assert.deepEqual(page.replies, []);
});

test('show brings every browser back and leaves the later one in the list in front', async () => {
  const x = await startXvfb({ wm: true });
  // Opened in the opposite of the show order, so the result does not follow creation.
  const firefox = await x.window('Navigator', 'firefox');
  const chromium = await x.window('chromium', 'Chromium');
  const terminal = await x.window('xterm', 'XTerm');
  for (const w of [firefox, chromium]) assert.equal(x.run('xdotool', ['windowminimize', '--sync', w.id]).status, 0);
  await activate(x, terminal);
  const page = await startWithPage(x.env);

  await page.command('show_window');
  await until('both browsers shown with Firefox in front', () =>
    wmState(x, firefox.id) === 'Normal' && wmState(x, chromium.id) === 'Normal' && activeWindow(x) === Number(firefox.id));
  assert.equal(wmState(x, terminal.id), 'Normal');
  assert.deepEqual(page.replies, []);

  // No browser at all: nothing to do, no error.
  firefox.child.kill('SIGKILL');
  chromium.child.kill('SIGKILL');
  await until('the browsers gone', () => !/0x/.test(x.run('xdotool', ['search', '--class', 'firefox|Chromium']).stdout));
  await page.command('show_window');
  assert.deepEqual(page.replies, []);
});

test('without a display or a window manager the page gets the error reply', async (t) => {
  await t.test('no display', async () => {
    const page = await startWithPage({});
    await page.command('hide_window');
    await until('the reply', () => page.replies.length === 1);
    assert.equal(page.replies[0].type, 'error');
    assert.equal(page.replies[0].content, 'Failed to hide window: нет X-дисплея (DISPLAY не задан)');
  });
  await t.test('no EWMH window manager', async () => {
    const x = await startXvfb();
    const page = await startWithPage(x.env);
    await page.command('show_window');
    await until('the reply', () => page.replies.length === 1);
    assert.equal(page.replies[0].content, 'Failed to show window: нет оконного менеджера с поддержкой EWMH');
  });
});
