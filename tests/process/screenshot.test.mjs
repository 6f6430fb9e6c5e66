// Screenshot questions through the real service binary: capture of a private Xvfb desktop with
// known content, the scaled PNG on the X clipboard (xclip), the JPEG sent to the fake API with the
// question type's prompt and the tab's history, and the ways a question ends without an answer.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { PNG } from 'pngjs';
import jpeg from 'jpeg-js';
import { startService, startFakeApi, apiEnv, sleep } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { Page } from '../lib/wspage.mjs';

const SERVER_UP = /🌐 WebSocket сервер запущен/;
const READY = '💡 Готов к следующему вопросу! Задайте новый запрос или используйте горячие клавиши.';
const COPIED = '✅ Скриншот скопирован в буфер обмена!';

// The tile painted on the root window: 8 × 4, two colours whose channels all differ, so a
// swapped channel or a shifted column shows.
const TILE = ['11001010', '01110001', '10011100', '00101011'];
const FG = [200, 30, 10];
const BG = [20, 60, 140];
const hex = (c) => `#${c.map((v) => v.toString(16).padStart(2, '0')).join('')}`;
const tileAt = (x, y) => (TILE[y % TILE.length][x % TILE[0].length] === '1' ? FG : BG);


// Xvfb (unless display is null), the fake API and the service with its gateway, and one page.
async function rig({ screens = [[1280, 800]], monitors, depth = 24, display, env = {}, apiArgs = [], debug = true } = {}) {
  const x = display === null ? null : await startXvfb({ screens, monitors, depth });
  // An all-black screen is refused, and a bare Xvfb root is black: some content first, which
  // the tests that look at pixels paint over.
  if (x && depth >= 24) x.paintRoot({ solid: '#506070' });
  const api = await startFakeApi({ args: apiArgs });
  const xEnv = display === null ? {} : x.env;
  const svc = await startService({
    env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', ...(debug ? { DEBUG_MODE: 'true' } : {}), ...xEnv, ...env }),
  });
  await svc.waitForStderr(SERVER_UP, 20000);
  const page = await Page.open(svc.port);
  return { x, api, svc, page };
}

const chats = async (api) => (await api.requests()).filter((r) => r.path.endsWith('/chat/completions'));

// The clipboard's PNG, once it holds one of the wanted size (xclip takes the data in the
// background after the service has moved on).
async function clipboardPNG(x, width, height) {
  const deadline = Date.now() + 20000;
  let last = '';
  for (;;) {
    const r = x.run('xclip', ['-o', '-selection', 'clipboard', '-t', 'image/png'], { encoding: 'buffer', maxBuffer: 64 << 20 });
    if (r.status === 0 && r.stdout.length > 8) {
      const png = PNG.sync.read(r.stdout);
      if (png.width === width && png.height === height) return png;
      last = `${png.width}x${png.height}`;
    } else {
      last = String(r.stderr);
    }
    if (Date.now() > deadline) throw new Error(`no ${width}x${height} PNG on the clipboard (last: ${last})`);
    await sleep(50);
  }
}

const pixel = (png, x, y) => [...png.data.subarray(4 * (y * png.width + x), 4 * (y * png.width + x) + 4)];

// The processes whose parent is pid (zombies included).
function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push({ pid: Number(name), state: fields[0], comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {}
  }
  return out;
}

describe('capture', () => {
  // Each desktop is tiled with the known pattern; the clipboard PNG is the captured image
  // (scaled 2:1 where the desktop is wider than 1920), so its pixels are known exactly.
  const cases = [
    { name: 'one 1280x800 screen, not scaled', screens: [[1280, 800]], size: [1280, 800], step: 1 },
    { name: 'one 3840x2160 screen, halved', screens: [[3840, 2160]], size: [1920, 1080], step: 2 },
    { name: 'two monitors side by side (1024x768 + 800x600)', monitors: [[1024, 768], [800, 600]], size: [1824, 768], step: 1 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { x, svc, page, api } = await rig({ screens: c.screens, monitors: c.monitors });
      x.paintRoot({ rows: TILE, fg: hex(FG), bg: hex(BG) });
      page.press('screenshot_active');
      await svc.waitForStdout(COPIED, 20000);
      const [w, h] = c.size;
      const monitors = c.monitors ?? c.screens;
      assert.match(svc.stdout, new RegExp(`📸 Захвачен скриншот: ${monitors.reduce((a, s) => a + s[0], 0)}x${Math.max(...monitors.map((s) => s[1]))}\n`));
      const png = await clipboardPNG(x, w, h);
      // Every pixel of the first screen's area (the second screen's area where it is covered).
      const mismatches = [];
      for (let y = 0; y < h; y++) {
        for (let xx = 0; xx < w; xx++) {
          if (c.monitors && xx >= c.monitors[0][0] && y >= c.monitors[1][1]) continue;
          const want = [...tileAt(xx * c.step, y * c.step), 255];
          const got = pixel(png, xx, y);
          if (got.some((v, i) => v !== want[i])) mismatches.push({ x: xx, y, got, want });
        }
      }
      assert.deepEqual(mismatches.slice(0, 5), [], `${mismatches.length} pixels differ`);
      await svc.waitForStdout(READY, 20000);
      assert.equal((await chats(api)).length, 1);
    });
  }

  test('no display, a Wayland session without X, a dead display and 16- and 8-bit displays each give their error', async () => {
    const cases = [
      { name: 'no DISPLAY', opts: { display: null }, want: /❌ Ошибка захвата скриншота: cannot capture the screen: DISPLAY is not set/ },
      {
        name: 'Wayland only',
        opts: { display: null, env: { WAYLAND_DISPLAY: 'wayland-7' } },
        want: /❌ Ошибка захвата скриншота: cannot capture the Wayland desktop \(WAYLAND_DISPLAY=wayland-7\) through its screenshot portal: no D-Bus session bus/,
      },
      { name: 'X server gone since the last capture', opts: {}, kill: true, want: /❌ Ошибка захвата скриншота: cannot open X display ":\d+"/ },
      { name: '16-bit display', opts: { depth: 16 }, want: /❌ Ошибка захвата скриншота: cannot capture X display ":\d+": unsupported pixel format: depth 16/ },
      { name: '8-bit display', opts: { depth: 8 }, want: /❌ Ошибка захвата скриншота: cannot capture X display ":\d+": unsupported pixel format: depth 8/ },
    ];
    for (const c of cases) {
      const { x, svc, page, api } = await rig(c.opts);
      let before = 0;
      if (c.kill) {
        // The connection kept from a good capture finds its server gone.
        page.press('screenshot_active');
        await page.waitFor((m) => m.type === 'stream_complete');
        before = 1;
        await x.killServer();
      }
      page.press('sql');
      await svc.waitForStdout(c.want, 20000).catch((e) => {
        throw new Error(`${c.name}: ${e.message}`);
      });
      // Still serving: the next command runs.
      page.press('status');
      await svc.waitForStdout('💡', 10000);
      assert.ok(svc.running, c.name);
      assert.equal(page.ofType('stream_start').length, before, c.name);
      assert.equal((await chats(api)).length, before, c.name);
      await svc.stop();
    }
  });
});

describe('question', () => {
  test('a hotkey sends the JPEG with the type\'s prompt and the tab history, and stores "[screenshot: screen]"', async () => {
    const { x, svc, page, api } = await rig({ screens: [[3840, 2160]] });
    x.paintRoot({ solid: '#336699' });

    // One text exchange first, so the history is replayed.
    page.send({ type: 'text_input', content: 'Первый вопрос', tabId: 1 });
    await page.waitFor((m) => m.type === 'context_update');

    page.press('sql');
    const start = await page.waitFor((m) => m.type === 'stream_start' && m.metadata?.question_type === 'sql');
    assert.equal(start.metadata.question, '[screenshot: screen]');
    const done = await page.waitFor((m) => m.type === 'stream_complete' && m.metadata?.question_type === 'sql');
    assert.match(done.content, /Ответ на: Проанализируй этот скриншот \(screen\):/);
    await svc.waitForStdout(READY, 20000);
    for (const line of ['📐 Масштабируем: 3840x2160 → \n', '1920x1080\n', 'примерно 2838 токенов', '🔍 DEBUG: Base64 JPEG строка создана, длина: ']) {
      assert.ok(svc.stdout.includes(line), `missing ${line}`);
    }

    const reqs = await chats(api);
    assert.equal(reqs.length, 2);
    const msgs = reqs[1].body.messages;
    assert.deepEqual(msgs.map((m) => m.role), ['system', 'user', 'assistant', 'user']);
    const general = reqs[0].body.messages[0].content;  // the text question's
    assert.notEqual(msgs[0].content, general);
    assert.match(msgs[0].content, /SQL/, 'the SQL prompt as the system message');
    assert.equal(msgs[1].content, 'Первый вопрос');
    const parts = msgs[3].content;
    assert.deepEqual(parts[0], { type: 'text', text: 'Проанализируй этот скриншот (screen):' });
    assert.deepEqual(Object.keys(parts[1].image_url), ['url']);
    const m = /^data:image\/jpeg;base64,([A-Za-z0-9+/]+={0,2})$/.exec(parts[1].image_url.url);
    assert.ok(m, 'a standard Base64 JPEG data URL on one line');
    const img = jpeg.decode(Buffer.from(m[1], 'base64'), { useTArray: true });
    assert.equal(img.width, 1920);
    assert.equal(img.height, 1080);
    const [r, g, b] = img.data.subarray(4 * (540 * 1920 + 960));
    for (const [got, want] of [[r, 0x33], [g, 0x66], [b, 0x99]]) assert.ok(Math.abs(got - want) <= 4, `${[r, g, b]}`);

    // The next question of another type replays the screenshot exchange as its text.
    page.press('review');
    await page.waitFor((m2) => m2.type === 'stream_complete' && m2.metadata?.question_type === 'review');
    const third = (await chats(api))[2].body.messages;
    assert.deepEqual(third.map((mm) => mm.role), ['system', 'user', 'assistant', 'user', 'assistant', 'user']);
    assert.equal(third[3].content, '[screenshot: screen]');
    assert.equal(third[4].content, done.content);
    assert.ok(![general, msgs[0].content].includes(third[0].content), 'the review prompt this time');
    assert.match(third[0].content, /ревью|review/i);
    // The dialog is stored, and its count sent, after the answer's last piece.
    await page.waitFor((mm) => mm.type === 'context_update' && mm.metadata?.dialog_count === 3);
  });

  test('the seven screenshot hotkeys carry their question types and prompts', async () => {
    const { svc, page, api } = await rig({ debug: false });
    const rows = [
      ['screenshot_active', 'screenshot'], ['screenshot_browser', 'browser'], ['sql', 'sql'],
      ['algo', 'algo'], ['design', 'design'], ['review', 'review'], ['quiz', 'quiz'],
    ];
    for (const [name] of rows) {
      const from = page.messages.length;
      page.press(name);
      await page.waitFor((m) => m.type === 'stream_complete', { from });
    }
    page.send({ type: 'text_input', content: 'текст', tabId: 1 });
    await page.waitFor((m) => m.type === 'stream_complete' && m.metadata?.question_type === 'text');
    assert.deepEqual(page.ofType('stream_start').map((m) => m.metadata.question_type), [...rows.map(([, type]) => type), 'text']);
    assert.deepEqual(page.ofType('stream_complete').map((m) => m.metadata.question_type), [...rows.map(([, type]) => type), 'text']);
    const system = (await chats(api)).map((r) => r.body.messages[0].content);
    const general = system.at(-1);
    assert.equal(system[0], general, 'screenshot_active asks with the general prompt');
    assert.equal(system[1], general, 'screenshot_browser asks with the general prompt');
    assert.equal(new Set(system.slice(2, 7)).size, 5, 'five prompts of their own');
    assert.ok(!system.slice(2, 7).includes(general));
  });

  test('too small a screen, a failed request and a stop store nothing', async (t) => {
    await t.test('a 40x600 screen is refused before anything is sent', async () => {
      const { svc, page, api } = await rig({ screens: [[40, 600]] });
      page.press('algo');
      await svc.waitForStdout('⚠️ Изображение слишком маленькое: 40x600 пикселей (минимум 50x50)', 20000);
      page.press('status');
      await svc.waitForStdout('💡', 10000);
      assert.equal((await chats(api)).length, 0);
      assert.equal(page.ofType('stream_start').length, 0);
      assert.ok(!svc.stdout.includes(COPIED), 'the clipboard is left alone');
    });

    await t.test('a failed request', async () => {
      const { svc, page, api } = await rig({ apiArgs: ['--scenario', 'status:500'] });
      page.press('quiz');
      await svc.waitForStdout('❌ Ошибка отправки запроса: ', 20000);
      await page.waitFor((m) => m.type === 'error');
      page.send({ type: 'text_input', content: '[[scenario:normal]] потом', tabId: 1 });
      await page.waitFor((m) => m.type === 'stream_complete');
      const reqs = await chats(api);
      assert.equal(reqs.length, 2);
      assert.equal(reqs[1].body.messages.length, 2, 'no history from the failed screenshot question');
      assert.equal(page.ofType('context_update').at(-1).metadata.dialog_count, 1);
    });

    await t.test('a stop during the answer', async () => {
      const { svc, page, api } = await rig({ apiArgs: ['--scenario', 'slow:100', '--slow-ms', '50'] });
      page.press('design');
      await page.waitFor((m) => m.type === 'stream_chunk');
      page.press('stop');
      await page.waitFor((m) => m.type === 'generation_stopped');
      page.send({ type: 'text_input', content: '[[scenario:normal]] потом', tabId: 1 });
      await page.waitFor((m) => m.type === 'stream_complete');
      const reqs = await chats(api);
      assert.equal(reqs.length, 2);
      assert.equal(reqs[1].body.messages.length, 2, 'the stopped answer is not in the history');
      assert.equal(page.ofType('stream_complete').length, 1);
      assert.ok(!svc.stdout.includes('❌ Ошибка обработки ответа'), 'a stop is not an error');
    });
  });
});

describe('clipboard', () => {
  test('each screenshot replaces the last on the clipboard, leaves no zombie, and debug lines stay off', async () => {
    const { x, svc, page, api } = await rig({ debug: false });
    for (const [i, colour] of ['#ff0000', '#00ff80'].entries()) {
      x.paintRoot({ solid: colour });
      page.press('screenshot_browser');
      await page.waitFor((m) => m.type === 'stream_complete', { from: page.messages.length });
      await svc.waitForStdout(new RegExp(`(${COPIED}[^]*){${i + 1}}`), 20000);
      const want = [Number.parseInt(colour.slice(1, 3), 16), Number.parseInt(colour.slice(3, 5), 16), Number.parseInt(colour.slice(5, 7), 16), 255];
      const deadline = Date.now() + 20000;
      for (;;) {
        const png = await clipboardPNG(x, 1280, 800);
        if (pixel(png, 640, 400).every((v, k) => v === want[k])) break;
        if (Date.now() > deadline) throw new Error(`clipboard still holds ${pixel(png, 640, 400)}`);
        await sleep(50);
      }
    }
    assert.equal(page.ofType('stream_start')[0].metadata.question_type, 'browser');
    // The browser question carries the general prompt, the same as a text question's.
    page.send({ type: 'text_input', content: 'текст', tabId: 1 });
    await page.waitFor((m) => m.type === 'stream_complete' && m.metadata?.question_type === 'text');
    const reqs = await chats(api);
    assert.equal(reqs[0].body.messages[0].content, reqs.at(-1).body.messages[0].content);
    assert.ok(svc.stdout.includes(READY));
    assert.ok(!svc.stdout.includes('DEBUG'), 'no debug line with DEBUG_MODE off');
    assert.ok(!svc.stdout.includes('📐'), 'no debug line with DEBUG_MODE off');
    // The clipboard tools' foreground processes have all been reaped.
    const deadline = Date.now() + 10000;
    while (childrenOf(svc.pid).length > 0) {
      if (Date.now() > deadline) assert.deepEqual(childrenOf(svc.pid), []);
      await sleep(50);
    }
  });

  test('without xclip the question goes on with a warning', async () => {
    const { svc, page, api } = await rig({ env: { PATH: '/nonexistent' } });
    page.press('screenshot_active');
    await svc.waitForStdout('⚠️ Не удалось инициализировать буфер обмена: xclip not found in PATH', 20000);
    await page.waitFor((m) => m.type === 'stream_complete');
    assert.equal((await chats(api)).length, 1);
    assert.ok(!svc.stdout.includes(COPIED));
  });
});
