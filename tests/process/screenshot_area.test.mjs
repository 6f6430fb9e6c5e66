// Which part of the desktop a screenshot question sends (SCREENSHOT_AREA), through the real
// service on a two-monitor Xvfb desktop with openbox, and the app's own window left out of the
// picture. The app is stood in for by a plain window whose id the service gets the way the
// desktop app passes it (QUORVEL_APP_WINDOW in the child's environment); the desktop app itself
// is driven in screenshot_own_window.test.mjs.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { PNG } from 'pngjs';
import { startService, startFakeApi, apiEnv, sleep, binaryPath, repoRoot } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { Page } from '../lib/wspage.mjs';

const SERVER_UP = /🌐 WebSocket сервер запущен/;
const COPIED = '✅ Скриншот скопирован в буфер обмена!';
const LEFT = [230, 120, 20];
const RIGHT = [20, 160, 90];
const MONITORS = [[1024, 768], [800, 600]];

async function waitFor(cond, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The desktop: two monitors, a backdrop of two known colours under everything, and two managed
// windows, "editor" on the second monitor and "app" (standing in for ours) on the first.
async function desktop() {
  const x = await startXvfb({ monitors: MONITORS, wm: true });
  const backdrop = x.spawn(testBinary('quorvel-test-backdrop'), ['1824x768+0+0', hex(LEFT), hex(RIGHT)], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((res) => backdrop.stdout.once('data', res));
  const editor = await x.window('editor', 'Editor');
  const app = await x.window('app', 'App');
  const place = (id, px, py, w, h) => {
    for (const args of [['windowsize', '--sync', id, String(w), String(h)], ['windowmove', '--sync', id, String(px), String(py)]]) {
      assert.equal(x.run('xdotool', args).status, 0);
    }
  };
  place(editor.id, 1200, 100, 300, 200);
  place(app.id, 100, 100, 500, 400);
  return { x, editor: editor.id, app: app.id };
}

function testBinary(name) {
  for (const dir of [dirname(binaryPath()), join(repoRoot, 'build', 'bin')]) {
    if (existsSync(join(dir, name))) return join(dir, name);
  }
  throw new Error(`${name} not built`);
}
const hex = (c) => `#${c.map((v) => v.toString(16).padStart(2, '0')).join('')}`;

function activate(x, id) {
  assert.equal(x.run('xdotool', ['windowactivate', '--sync', id]).status, 0);
}

// The frame's rectangle on the root (openbox puts a title bar and border around the client).
function frameBox(x, id) {
  const geo = x.run('xdotool', ['getwindowgeometry', id]).stdout;
  const [, cx, cy] = /Position: (-?\d+),(-?\d+)/.exec(geo).map(Number);
  const [, cw, ch] = /Geometry: (\d+)x(\d+)/.exec(geo).map(Number);
  const ext = /= (\d+), (\d+), (\d+), (\d+)/.exec(x.run('xprop', ['-id', id, '_NET_FRAME_EXTENTS']).stdout);
  const [l, r, t, b] = ext ? ext.slice(1).map(Number) : [0, 0, 0, 0];
  return { x: cx - l, y: cy - t, w: cw + l + r, h: ch + t + b, client: { x: cx, y: cy, w: cw, h: ch } };
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

async function clipboardPNG(x, width, height) {
  return waitFor(() => {
    const r = x.run('xclip', ['-o', '-selection', 'clipboard', '-t', 'image/png'], { encoding: 'buffer', maxBuffer: 64 << 20 });
    // xclip hands its text to any target asked for, so the placeholder comes back too.
    if (r.status !== 0 || !r.stdout.subarray(0, 8).equals(PNG_SIGNATURE)) return null;
    const png = PNG.sync.read(r.stdout);
    return png.width === width && png.height === height ? png : null;
  }, `a ${width}x${height} PNG on the clipboard`, 20000);
}
// Puts a text on the clipboard in place of the last picture: the service's copy goes on in the
// background after it reports it, so a picture of the same size could be the last one's.
function clearClipboard(x) {
  assert.equal(x.run('xclip', ['-selection', 'clipboard', '-i'], { input: 'not a picture', stdio: ['pipe', 'ignore', 'ignore'] }).status, 0);
}
const pixel = (png, px, py) => [...png.data.subarray(4 * (py * png.width + px), 4 * (py * png.width + px) + 3)];

async function ask(x, env) {
  const api = await startFakeApi();
  const svc = await startService({ env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', DEBUG_MODE: 'true', ...x.env, ...env }) });
  await svc.waitForStderr(SERVER_UP, 20000);
  const page = await Page.open(svc.port);
  page.press('screenshot_active');
  return { svc, api, page };
}

test('SCREENSHOT_AREA picks the desktop, the active window\'s monitor or the window alone', async () => {
  const { x, editor } = await desktop();
  activate(x, editor);
  const ed = frameBox(x, editor);
  const cases = [
    { area: undefined, size: [1824, 768] },
    { area: 'desktop', size: [1824, 768] },
    { area: 'monitor', size: [800, 600], origin: [1024, 0] },
    { area: 'window', size: [ed.w, ed.h], origin: [ed.x, ed.y] },
  ];
  for (const c of cases) {
    const { svc } = await ask(x, c.area === undefined ? {} : { SCREENSHOT_AREA: c.area });
    await svc.waitForStdout(COPIED, 20000);
    assert.match(svc.stdout, new RegExp(`📸 Захвачен скриншот: ${c.size[0]}x${c.size[1]}\n`), `${c.area}`);
    if (c.origin) {
      // The editor's client area is white wherever the picture is taken from.
      const png = await clipboardPNG(x, ...c.size);
      const [ox, oy] = c.origin;
      assert.deepEqual(pixel(png, ed.client.x - ox + 150, ed.client.y - oy + 100), [255, 255, 255], `${c.area}`);
      // Beside the editor on its monitor: the backdrop's right half.
      if (c.area === 'monitor') assert.deepEqual(pixel(png, 10, 500), RIGHT);
    }
    await svc.stop();
  }

  const { svc } = await ask(x, { SCREENSHOT_AREA: 'screen' });
  await svc.waitForStdout(/❌ Ошибка захвата скриншота: SCREENSHOT_AREA "screen" is not one of desktop, monitor, window\n/, 20000);
  assert.doesNotMatch(svc.stdout, /Скриншот скопирован/);
});

test('the app\'s own window is left out, and with it active the area follows the window before it', async () => {
  const { x, editor, app } = await desktop();
  activate(x, editor);
  activate(x, app);
  const own = frameBox(x, app);

  // Whole desktop: where the app stands, the backdrop shows (its left half, at 100..600).
  let { svc } = await ask(x, { QUORVEL_APP_WINDOW: String(Number(app)) });
  await svc.waitForStdout(COPIED, 20000);
  let png = await clipboardPNG(x, 1824, 768);
  const bad = [];
  for (let py = own.y; py < own.y + own.h; py += 7) {
    for (let px = own.x; px < own.x + own.w; px += 7) {
      const want = px < 912 ? LEFT : RIGHT;
      const got = pixel(png, px, py);
      if (got.some((v, i) => v !== want[i])) bad.push({ px, py, got });
    }
  }
  assert.deepEqual(bad.slice(0, 5), [], `${bad.length} pixels of the app's place are not the backdrop`);
  await svc.stop();

  // Its hiding flag off (the property the desktop app keeps on its window): captured like any.
  assert.equal(x.run('xprop', ['-id', app, '-f', '_QUORVEL_HIDE_IN_SCREENSHOTS', '32c', '-set', '_QUORVEL_HIDE_IN_SCREENSHOTS', '0']).status, 0);
  clearClipboard(x);
  ({ svc } = await ask(x, { QUORVEL_APP_WINDOW: app }));
  await svc.waitForStdout(COPIED, 20000);
  png = await clipboardPNG(x, 1824, 768);
  assert.deepEqual(pixel(png, own.client.x + 200, own.client.y + 150), [255, 255, 255], 'the app\'s white client area');
  await svc.stop();

  // The app active: SCREENSHOT_AREA=window is the editor, the window active before it.
  const ed = frameBox(x, editor);
  ({ svc } = await ask(x, { QUORVEL_APP_WINDOW: app, SCREENSHOT_AREA: 'window' }));
  await svc.waitForStdout(COPIED, 20000);
  assert.match(svc.stdout, new RegExp(`📸 Захвачен скриншот: ${ed.w}x${ed.h}\n`));
  await svc.stop();
});
