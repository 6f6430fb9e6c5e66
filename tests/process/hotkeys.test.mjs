// The service's own system-wide hotkeys, through the real binary on a private X server with
// keys sent by xdotool (XTEST), which the listener sees like a real keyboard.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startService, startFakeApi, apiEnv, sleep } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { ALL, countMatches, escapeRe, queued, until, startListening } from '../lib/keys.mjs';

const CATALOGUE = [
  ['voice', 'space'], ['screenshot_active', 's'], ['screenshot_browser', 'b'], ['sql', 'q'],
  ['algo', 'm'], ['design', 'd'], ['voice_design', 'f'], ['review', 'r'], ['quiz', 'u'],
  ['stop', 'x'], ['clear', 'w'], ['help', 'h'], ['status', 'i'],
];

function keys(x, ...combos) {
  const r = x.run('xdotool', ['key', ...combos]);
  assert.equal(r.status, 0, `xdotool key ${combos.join(' ')}: ${r.stderr}`);
}

// Another application with the keyboard focus: xev prints every key event it receives.
async function focusedXev(x) {
  const child = x.spawn('xev', ['-event', 'keyboard', '-name', 'quorvel-xev'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const app = { out: '' };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => (app.out += d));
  child.stdout.unref?.();
  let win = '';
  await until('the xev window', () => {
    const r = x.run('xdotool', ['search', '--name', 'quorvel-xev']);
    win = r.stdout.trim().split('\n')[0];
    return r.status === 0 && win !== '';
  });
  assert.equal(x.run('xdotool', ['windowfocus', '--sync', win]).status, 0);
  return app;
}

test('every catalogue combination queues its task; a missing modifier queues nothing; the focused application still gets the keys', async () => {
  const x = await startXvfb({ wm: true });
  // The count of key presses below is exact only without the server's own repeats, which a
  // loaded machine can set off by holding a key between xdotool's press and release.
  assert.equal(x.run('xset', ['r', 'off']).status, 0);
  const svc = await startListening(x);
  const app = await focusedXev(x);

  let sent = 0;
  for (const [name, key] of CATALOGUE) {
    keys(x, `${ALL}+${key}`);
    sent += 5;
    await until(`${name} queued`, () => queued(svc, name) === 1);
  }
  assert.match(
    svc.stdout,
    /🔔 Callback вызван для клавиши: sql \(комбинация: \[q shift ctrl alt cmd\], event: \{Kind:down Key:q Keycode:\d+ Repeat:false Mods:\[shift ctrl alt cmd\]\}\)/,
  );
  assert.match(svc.stdout, /🔥 Горячая клавиша sql нажата!/);

  // Each modifier left out once; then a full combination, which the listener handles after
  // the others, so by its line every earlier press has been judged.
  for (const missing of ['ctrl', 'alt', 'super', 'shift']) {
    keys(x, `${['ctrl', 'alt', 'super', 'shift'].filter((m) => m !== missing).join('+')}+q`);
    sent += 4;
  }
  keys(x, `${ALL}+h`);
  sent += 5;
  await until('the second help', () => queued(svc, 'help') === 2);
  assert.equal(queued(svc, 'sql'), 1, 'a combination with a modifier missing queued a task');

  // Nothing was grabbed: every key press also reached the focused window.
  await until('xev to see every key press', () => countMatches(app.out, /^KeyPress event/) === sent);
  assert.ok(svc.running);
});

test('the combinations keep working in a Cyrillic layout', async () => {
  const x = await startXvfb({ wm: true });
  assert.equal(x.run('setxkbmap', ['-layout', 'us,ru']).status, 0);
  const svc = await startListening(x);
  const app = await focusedXev(x);
  keys(x, 'ISO_Next_Group'); // to the Russian group, as a user's layout switch does
  // The S and Q keys type "ы" and "й" now.
  keys(x, `${ALL}+Cyrillic_yeru`, `${ALL}+Cyrillic_shorti`);
  await until('screenshot_active and sql queued', () => queued(svc, 'screenshot_active') === 1 && queued(svc, 'sql') === 1);
  await until('xev to type in Russian', () => /Cyrillic_yeru/.test(app.out));
  assert.match(svc.stdout, /event: \{Kind:down Key:s /);
});

test('the global cooldown holds a second hotkey back until it has passed; stop skips it', async () => {
  const x = await startXvfb();
  const svc = await startListening(x, { GLOBAL_COOLDOWN_MS: '1000' });
  assert.match(svc.stdout, /⚙️  Настройки кулдаунов: GlobalCooldown=1s, HotkeyCooldown=0s, PhantomProtection=0s/);
  keys(x, `${ALL}+q`, `${ALL}+m`, `${ALL}+x`);
  await until('stop queued', () => queued(svc, 'stop') === 1);
  const accepted = Date.now();
  assert.equal(queued(svc, 'sql'), 1);
  assert.equal(queued(svc, 'algo'), 0);
  assert.match(svc.stdout, /⏳ GlobalCooldown: \S+ < 1s для: algo/);
  assert.match(svc.stdout, /⏸️ Горячая клавиша algo заблокирована кулдауном/);

  await sleep(Math.max(0, accepted + 1100 - Date.now())); // the cooldown itself is what is waited for
  keys(x, `${ALL}+m`);
  await until('algo queued after the cooldown', () => queued(svc, 'algo') === 1);
});

test('when the X server goes away the listener says so and the service goes on', async () => {
  const x = await startXvfb();
  const svc = await startListening(x);
  await x.killServer();
  await svc.waitForStdout('⚠️ keyboard.Hook.Process завершился!', 15000);
  await svc.waitForStdout('⚠️  Глобальные горячие клавиши больше не работают: соединение с X-сервером потеряно', 5000);
  const res = await fetch(`http://127.0.0.1:${svc.port}/`);
  assert.equal(res.status, 200);
  assert.ok(svc.running);
});

test('start-up says why there are no native hotkeys', async (t) => {
  const cases = [
    {
      name: 'no display',
      env: {},
      lines: [
        '⚠️  Нет X-дисплея (DISPLAY не задан): глобальные горячие клавиши недоступны.',
        '⚠️  Глобальный слушатель клавиатуры не запущен: нет X-дисплея (DISPLAY не задан)',
      ],
    },
    {
      name: 'Wayland only',
      env: { WAYLAND_DISPLAY: 'wayland-0' },
      lines: [
        '⚠️  Сеанс Wayland без X11: глобальные горячие клавиши здесь невозможны.',
        '⚠️  Глобальный слушатель клавиатуры не запущен: сеанс Wayland без X-сервера (DISPLAY не задан): глобальный слушатель клавиатуры здесь невозможен',
      ],
    },
    {
      name: 'a display nobody serves',
      env: { DISPLAY: ':65000' },
      lines: ['⚠️  Глобальный слушатель клавиатуры не запущен: не удалось подключиться к X-дисплею :65000'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const api = await startFakeApi();
      const svc = await startService({ env: apiEnv(api, c.env) });
      for (const line of c.lines) await svc.waitForStdout(new RegExp(`^\\[\\d\\d:\\d\\d:\\d\\d\\] ${escapeRe(line)}$`, 'm'), 15000);
      await svc.waitForStdout('🛑 Для выхода нажмите Ctrl+C', 15000);
      assert.ok(svc.running);
    });
  }
});

test('with DISABLE_NATIVE_HOTKEYS=true no listener starts even with a display', async () => {
  const x = await startXvfb();
  const api = await startFakeApi();
  const svc = await startService({ env: apiEnv(api, { ...x.env, DEBUG_MODE: 'true', DISABLE_NATIVE_HOTKEYS: 'true' }) });
  await svc.waitForStdout('🛑 Для выхода нажмите Ctrl+C', 15000);
  await svc.waitForStdout('ℹ️  Нативные горячие клавиши отключены', 1000);
  keys(x, `${ALL}+h`);
  // A console line is handled after start-up is over; by its answer a listener would have run.
  svc.writeLine('ping');
  await svc.waitForStdout('💡 Готов к следующему вопросу!', 15000);
  assert.doesNotMatch(svc.stdout, /Запуск глобального слушателя|Callback вызван/);
});
