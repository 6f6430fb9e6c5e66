// The desktop app's own window stays out of the service's screenshots while "Hide in
// Screenshots" is on, and shows once it is off: the real app and its real service on Xvfb with
// openbox, over a backdrop of two known colours, without a compositing manager and under
// xcompmgr and picom. The picture checked is the JPEG that reaches the test API.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import jpeg from 'jpeg-js';
import { startFakeApi, apiEnv, sleep, binaryPath, repoRoot } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { makeAppDir, makeHome, startShell, environOf } from '../lib/shell.mjs';
import { Page } from '../lib/wspage.mjs';

const LEFT = [230, 120, 20];
const RIGHT = [20, 160, 90];
const hex = (c) => `#${c.map((v) => v.toString(16).padStart(2, '0')).join('')}`;

function testBinary(name) {
  for (const dir of [dirname(binaryPath()), join(repoRoot, 'build', 'bin')]) {
    if (existsSync(join(dir, name))) return join(dir, name);
  }
  throw new Error(`${name} not built`);
}

async function waitFor(cond, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function clientBox(x, id) {
  const geo = x.run('xdotool', ['getwindowgeometry', id]).stdout;
  const [, cx, cy] = /Position: (-?\d+),(-?\d+)/.exec(geo).map(Number);
  const [, cw, ch] = /Geometry: (\d+)x(\d+)/.exec(geo).map(Number);
  return { x: cx, y: cy, w: cw, h: ch };
}

// The picture of the latest screenshot question, as the model would get it.
async function lastPicture(api, count) {
  const reqs = await waitFor(async () => {
    const chats = (await api.requests()).filter((r) => r.path.endsWith('/chat/completions'));
    return chats.length >= count ? chats : null;
  }, 'the chat request', 30000);
  const url = reqs[count - 1].body.messages.at(-1).content[1].image_url.url;
  return jpeg.decode(Buffer.from(url.split(',')[1], 'base64'), { useTArray: true });
}

// The share of sample points inside the app's client area whose colour is the backdrop's there
// (JPEG is lossy: within 12 per channel; points near the colours' border are skipped).
function backdropShare(img, box) {
  let hits = 0;
  let n = 0;
  for (let py = box.y + 10; py < box.y + box.h - 10; py += 23) {
    for (let px = box.x + 10; px < box.x + box.w - 10; px += 23) {
      if (Math.abs(px - 640) < 12) continue;
      const want = px < 640 ? LEFT : RIGHT;
      const got = img.data.subarray(4 * (py * img.width + px), 4 * (py * img.width + px) + 3);
      n++;
      if ([0, 1, 2].every((i) => Math.abs(got[i] - want[i]) <= 12)) hits++;
    }
  }
  return hits / n;
}

// How each compositing manager is started, and how to tell that it has taken the screen.
const COMPOSITORS = {
  none: null,
  xcompmgr: ['xcompmgr', []],
  picom: ['picom', ['--backend', 'xrender', '--config', '/dev/null']],
};

for (const [name, compositor] of Object.entries(COMPOSITORS)) {
  test(`the app's window is left out while Hide in Screenshots is on (${name === 'none' ? 'no compositing manager' : name})`, async () => {
    const x = await startXvfb({ wm: true });
    const backdrop = x.spawn(testBinary('quorvel-test-backdrop'), ['1280x800+0+0', hex(LEFT), hex(RIGHT)], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((res) => backdrop.stdout.once('data', res));
    if (compositor) {
      x.spawn(compositor[0], compositor[1]);
      await waitFor(() => cmRunning(x, name), `${name} to start`);
    }
    const api = await startFakeApi();
    const app = makeAppDir();
    const shell = await startShell({ rig: x, app, home: makeHome(), env: apiEnv(api) });
    const win = await shell.windowId();
    const pid = await shell.childPid();
    assert.equal(Number(environOf(pid).QUORVEL_APP_WINDOW), Number(win), 'the app names its window to the service');
    await shell.waitForStdout('✅ Page loaded successfully', 60000);
    const page = await Page.open(shell.port);

    const box = clientBox(x, win);
    page.press('screenshot_active');
    let img = await lastPicture(api, 1);
    assert.equal(img.width, 1280);
    assert.ok(backdropShare(img, box) > 0.98, `the backdrop where the app is: ${backdropShare(img, box)}`);

    // Ctrl+H turns hiding off: the next picture shows the app.
    assert.equal(x.run('xdotool', ['windowactivate', '--sync', win, 'key', '--clearmodifiers', 'ctrl+h']).status, 0);
    await waitFor(() => /hideInScreenshots=false/.test(shell.home.prefs() ?? ''), 'hideInScreenshots stored');
    await waitFor(() => /= 0/.test(x.run('xprop', ['-id', win, '_QUORVEL_HIDE_IN_SCREENSHOTS']).stdout), 'the flag on the window');
    page.press('screenshot_active');
    img = await lastPicture(api, 2);
    assert.ok(backdropShare(img, box) < 0.5, `the app where it is: ${backdropShare(img, box)}`);
    page.close?.();
    await shell.stop();
    await api.stop?.();
  });
}

// Both compositing managers make a small window of their name to own the screen's
// compositing-manager selection, once they have redirected the windows.
function cmRunning(x, name) {
  return new RegExp(`"${name}"`).test(x.run('xwininfo', ['-root', '-children']).stdout);
}
