// Keys as a user meets them: one action per press of a held chord, their own keys from .env,
// the report of chords another program holds, the trigger command for desktops that own the
// keys, and honest lines where the X server is XWayland. Real service binary, private X
// server, keys through xdotool (XTEST).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { startService, startFakeApi, apiEnv, binaryPath, sleep } from '../lib/service.mjs';
import { startXvfb, waitExit } from '../lib/xrig.mjs';
import { ALL, escapeRe, queued, until, startListening, pageHotkeys } from '../lib/keys.mjs';

const stamped = (line) => new RegExp(`^\\[\\d\\d:\\d\\d:\\d\\d\\] ${escapeRe(line)}$`, 'm');

function xdo(x, ...args) {
  const r = x.run('xdotool', args);
  assert.equal(r.status, 0, `xdotool ${args.join(' ')}: ${r.stderr}`);
}

test('a chord held for two seconds acts once; the next press acts again', async () => {
  const x = await startXvfb();
  const svc = await startListening(x);
  // Xvfb's keyboard repeats a held key (660 ms delay, 25 a second); the listener sees them.
  xdo(x, 'keydown', `${ALL}+i`);
  await sleep(2000); // the hold itself is what is tested
  xdo(x, 'keyup', `${ALL}+i`);
  xdo(x, 'key', `${ALL}+h`); // handled after every event of the hold
  await until('help queued', () => queued(svc, 'help') === 1);
  assert.equal(queued(svc, 'status'), 1, 'the held chord acted more than once');
  xdo(x, 'key', `${ALL}+i`);
  await until('a second status', () => queued(svc, 'status') === 2);
});

test('own keys from .env: a bad setting is named and skipped, the others work; the lists show the keys in force', async () => {
  const x = await startXvfb();
  const svc = await startListening(x, {
    HOTKEY_MODIFIERS: 'ctrl+alt+shift',
    HOTKEY_VOICE: 'f99',
    HOTKEY_STATUS: 'f8',
    HOTKEY_HELP: 's',
    HOTKEY_CLEAR: 'shift+w',
  });
  for (const line of [
    '⚠️  HOTKEY_VOICE=f99: неизвестная клавиша «f99»; клавиша действия voice пропущена',
    '⚠️  HOTKEY_HELP=s: это сочетание уже у действия screenshot_active; клавиша действия help пропущена',
    '⚠️  HOTKEY_CLEAR=shift+w: нет модификатора (нужен хотя бы один из ctrl, alt, super); клавиша действия clear пропущена',
    '📋 Горячие клавиши (Ctrl + Alt + Shift + буква):',
    '   (не назначена) - голосовой ввод',
    '   F8 - статус',
    '   X - остановить генерацию',
  ]) {
    assert.match(svc.stdout, stamped(line));
  }
  xdo(x, 'key', 'ctrl+alt+shift+F8');
  xdo(x, 'key', `${ALL}+F8`); // Super too: not the chord
  xdo(x, 'key', 'ctrl+alt+shift+i'); // the old key of status
  xdo(x, 'key', 'ctrl+alt+shift+q');
  await until('sql queued', () => queued(svc, 'sql') === 1);
  assert.equal(queued(svc, 'status'), 1);

  const meta = await pageHotkeys(svc.port);
  assert.equal(meta.modifiers, 'Ctrl+Alt+Shift');
  const keyOf = (name) => meta.keys.find((k) => k.name === name);
  assert.deepEqual([keyOf('status').key, keyOf('status').chord], ['F8', 'Ctrl+Alt+Shift+F8']);
  assert.equal(keyOf('voice').chord, '');
  assert.equal(keyOf('stop').chord, 'Ctrl+Alt+Shift+X');
  assert.equal(meta.problems.length, 3);
});

test('the start-up report names a chord that another program on the X server holds', async () => {
  const x = await startXvfb();
  const grab = await x.grabChord('s');
  const svc = await startListening(x);
  await svc.waitForStdout(stamped('   ⛔ Ctrl+Alt+Super+Shift+S (screenshot_active) уже занята другой программой: нажатие дойдёт и до неё'), 10000);
  assert.match(svc.stdout, /   ✅ свободны \(13\): voice, screenshot_browser, sql,/);
  const meta = await pageHotkeys(svc.port);
  const states = Object.fromEntries(meta.keys.map((k) => [k.name, k.state]));
  assert.equal(states.screenshot_active, 'taken');
  assert.equal(states.sql, 'free');
  // The probe let go of every grab it made: the helper's chord is still the helper's, and
  // every other chord is still free for a second probe.
  grab.kill();
  await waitExit(grab, 5000);
  assert.notEqual(grab.exitCode ?? grab.signalCode, null, 'the grab helper did not exit');
  // The server drops the helper's grab when it sees the connection close: a round trip of
  // our own after the exit makes sure it has.
  x.run('xdotool', ['getmouselocation']);
  const again = await startListening(x);
  await again.waitForStdout(/✅ свободны \(14\)/, 10000);
});

test('quorvel-server --trigger presses a hotkey of the running service, and only there', async (t) => {
  const api = await startFakeApi();
  const svc = await startService({ env: apiEnv(api, { DEBUG_MODE: 'true' }) });
  await svc.waitForStdout('🛑 Для выхода нажмите Ctrl+C', 20000);
  const trigger = (name, runtime = svc.dir) =>
    spawnSync(binaryPath(), ['--trigger', name], { env: { PATH: process.env.PATH, XDG_RUNTIME_DIR: runtime }, encoding: 'utf8', timeout: 10000 });

  await t.test('each name is taken', async () => {
    for (const name of ['voice', 'screenshot_active', 'screenshot_browser', 'sql', 'algo', 'design', 'voice_design',
      'review', 'quiz', 'stop', 'clear', 'help', 'status', 'answer']) {
      const r = trigger(name);
      assert.equal(r.status, 0, `${name}: ${r.stderr}`);
      await svc.waitForStdout(`✅ Задача ${name} добавлена в очередь командой --trigger`, 5000);
    }
  });
  await t.test('an unknown name is refused', () => {
    for (const name of ['VOICE', 'screenshot', '']) {
      const r = trigger(name);
      assert.equal(r.status, 2, name);
      assert.match(r.stderr, /unknown hotkey name/);
    }
  });
  await t.test('no service', () => {
    const r = trigger('help', mkdtempSync(join(tmpdir(), 'quorvel-none-')));
    assert.equal(r.status, 3);
    assert.match(r.stderr, /the service is not running/);
  });
  await t.test('a page from another origin cannot press keys', async () => {
    const ws = new WebSocket(`ws://localhost:${svc.port}/ws`, { origin: 'http://evil.example' });
    const status = await new Promise((res) => {
      ws.on('unexpected-response', (_req, resp) => res(resp.statusCode));
      ws.on('open', () => res('open'));
      ws.on('error', () => {});
    });
    assert.equal(status, 403);
  });
});

test('under XWayland the service says plainly that keys reach it only while an X11 window has the focus', async () => {
  const x = await startXvfb();
  const svc = await startListening(x, { XDG_SESSION_TYPE: 'wayland' });
  assert.match(svc.stdout, stamped('⚠️  Сеанс XWayland (XDG_SESSION_TYPE=wayland): глобальные горячие клавиши доходят сюда, только пока фокус у окна X11.'));
  assert.match(svc.stdout, /«quorvel-server --trigger ИМЯ»/);
  assert.doesNotMatch(svc.stdout, /Зарегистрировано|registered/);
  const meta = await pageHotkeys(svc.port);
  assert.equal(meta.session, 'xwayland');
});
