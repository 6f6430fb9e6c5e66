// Screenshot questions on Wayland desktops, through the real service binary: the picture comes
// from the desktop's screenshot portal (sway headless with xdg-desktop-portal-wlr, a native and
// an X11 window of known colours), never a black or refused XWayland root; and the portal's
// other answers (refused, failed, a dialog left open, a forged answer, no portal at all) each
// give their error while the service goes on. Those answers come from a stand-in portal on a
// private bus (tests/fixtures/wayland/fake_portal.c): a real desktop gives them only through a
// person at its dialog.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import jpeg from 'jpeg-js';
import { startService, startFakeApi, apiEnv, binaryPath, sleep } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { Page } from '../lib/wspage.mjs';
import { startWayland, startSessionBus, startFakePortal, fixturePath, coverage, runnable } from '../lib/waylandrig.mjs';

const SERVER_UP = /🌐 WebSocket сервер запущен/;
const READY = '💡 Готов к следующему вопросу! Задайте новый запрос или используйте горячие клавиши.';
const COPIED = '✅ Скриншот скопирован в буфер обмена!';
const FAILED = '❌ Ошибка захвата скриншота: ';
const NATIVE = 'c81e0a';
const X11 = '1e8c3c';

const chats = async (api) => (await api.requests()).filter((r) => r.path.endsWith('/chat/completions'));

async function serve({ env, user = {} }) {
  const api = await startFakeApi();
  const svc = await startService({ env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', DEBUG_MODE: 'true', ...env }), ...user, ...(user.uid !== undefined ? { bin: runnable(binaryPath()) } : {}) });
  await svc.waitForStderr(SERVER_UP, 20000);
  const page = await Page.open(svc.port);
  page.svc = svc;
  return { api, svc, page };
}

// The picture the model was sent in the last chat request, decoded.
async function sentPicture(api) {
  const reqs = await chats(api);
  const parts = reqs.at(-1).body.messages.at(-1).content;
  const m = /^data:image\/jpeg;base64,(.+)$/.exec(parts[1].image_url.url);
  const img = jpeg.decode(Buffer.from(m[1], 'base64'), { useTArray: true });
  return { width: img.width, height: img.height, pixel: (x, y) => [...img.data.subarray(4 * (y * img.width + x), 4 * (y * img.width + x) + 3)] };
}

// After a failed capture the service still takes commands, and nothing went to the model.
async function stillServing({ svc, page, api }, what) {
  page.press('status');
  await svc.waitForStdout('💡', 10000);
  assert.ok(svc.running, what);
  assert.equal(page.ofType('stream_start').length, 0, `${what}: no answer started`);
  assert.equal((await chats(api)).length, 0, `${what}: nothing sent to the model`);
  assert.ok(!svc.stdout.includes(COPIED), `${what}: the clipboard is left alone`);
}

async function waylandClipboardPNG(wl) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const clip = wl.run('wl-paste', ['--type', 'image/png'], { encoding: 'buffer', maxBuffer: 64 << 20 });
    if (clip.status === 0 && clip.stdout.length > 8) return PNG.sync.read(clip.stdout);
    if (Date.now() > deadline) throw new Error(`no PNG on the Wayland clipboard: ${clip.stderr}`);
    await sleep(50);
  }
}

function pngFile(dir, name, w, h, rgb) {
  const png = new PNG({ width: w, height: h });
  for (let i = 0; i < w * h; i++) png.data.set([...rgb, 255], 4 * i);
  const path = join(dir, name);
  writeFileSync(path, PNG.sync.write(png));
  return path;
}

describe('a Wayland desktop (sway with the wlr portal)', () => {
  test('the portal\'s picture, with the native and the X11 window, reaches the model and the clipboard', async () => {
    const wl = await startWayland();
    wl.nativeWindow(NATIVE);
    await wl.x11Window(X11);
    await wl.waitForColours([NATIVE, X11]);
    // XWayland beside Wayland (the usual desktop), and a Wayland session without X.
    for (const [name, env] of [['XWayland', wl.env], ['Wayland only', { ...wl.env, DISPLAY: undefined }]]) {
      const { svc, page, api } = await serve({ env, user: wl.user });
      page.press('sql');
      await page.waitFor((m) => m.type === 'stream_complete');
      await svc.waitForStdout(READY, 20000);
      assert.match(svc.stdout, /🔍 DEBUG: Снимок экрана через портал рабочего стола \((RandR monitor XWAYLAND\d|XDG_SESSION_TYPE=wayland|WAYLAND_DISPLAY=wayland-1)\)/, name);
      assert.match(svc.stdout, /📸 Захвачен скриншот: 1280x800\n/, name);
      const pic = await sentPicture(api);
      assert.deepEqual([pic.width, pic.height], [1280, 800], name);
      const cov = coverage(pic, [NATIVE, X11]);
      assert.ok(cov[NATIVE] > 0.3 && cov[X11] > 0.3, `${name}: both windows in the picture ${JSON.stringify(cov)}`);
      assert.equal(page.ofType('stream_start')[0].metadata.question, '[screenshot: screen]');
      assert.ok(!existsSync('/tmp/out.png'), `${name}: the portal's file is removed`);
      // The PNG went to the Wayland clipboard (wl-copy, which takes it in the background).
      const png = await waylandClipboardPNG(wl);
      assert.deepEqual([png.width, png.height], [1280, 800], name);
      assert.ok(!svc.stdout.includes('🔐'), `${name}: a portal that answers at once asks the user nothing`);
      await svc.stop();
    }
  });

  test('a portal that keeps us waiting: the user is told what to click, then the request is withdrawn', async () => {
    // The real portal, whose backend never finishes: the wait GNOME's dialog makes.
    const wl = await startWayland({ stuckGrim: true });
    const ctx = await serve({ env: { ...wl.env, QUORVEL_PORTAL_HINT_MS: '500', QUORVEL_PORTAL_WAIT_MS: '4000' }, user: wl.user });
    ctx.page.press('sql');
    await ctx.page.waitFor((m) => m.type === 'notice' && m.content);
    await ctx.svc.waitForStdout(/❌ Ошибка захвата скриншота: .*no answer from the screenshot portal within 4 s .*the request was withdrawn\n/, 20000);
    await ctx.page.waitFor((m) => m.type === 'notice' && !m.content);
    await stillServing(ctx, 'a portal that keeps us waiting');
  });

  test('the X root of XWayland is black or refused: each an error that names Wayland, nothing sent', async () => {
    const wl = await startWayland();
    wl.nativeWindow(NATIVE);
    await wl.waitForColours([NATIVE]);
    wl.allowRootOnX();
    const cases = [
      // As the desktop's user MIT-SHM works, and XWayland fills it with black.
      { name: 'MIT-SHM as the desktop\'s user', user: wl.user, want: /❌ Ошибка захвата скриншота: the picture of X display ":\d+" is all black \(every pixel 0,0,0\), so it is not used: it is XWayland \(RandR monitor XWAYLAND\d\), whose root window has no pixels; a Wayland desktop is captured through its screenshot portal\n/ },
      // As root our shared memory is not XWayland's to attach, so the plain request is tried.
      { name: 'GetImage as root', user: {}, want: /❌ Ошибка захвата скриншота: cannot read the root window of X display ":\d+" \(X error 8, BadMatch\): it is XWayland \(RandR monitor XWAYLAND\d\), whose root window has no pixels/ },
    ];
    for (const c of cases) {
      // Only DISPLAY: the session is known by XWayland's own monitor name.
      const ctx = await serve({ env: { DISPLAY: wl.env.DISPLAY, QUORVEL_CAPTURE: 'x11' }, user: c.user });
      ctx.page.press('algo');
      await ctx.svc.waitForStdout(c.want, 20000).catch((e) => assert.fail(`${c.name}: ${e.message}`));
      await stillServing(ctx, c.name);
      await ctx.svc.stop();
    }
  });
});

describe('the portal\'s other answers (a stand-in portal on a private bus)', () => {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-portal-'));
  chmodSync(dir, 0o755);  // the portal runs as the rig's user
  const good = pngFile(dir, 'good.png', 320, 200, [40, 90, 200]);
  const black = pngFile(dir, 'black.png', 320, 200, [0, 0, 0]);
  const victim = pngFile(dir, 'victim.png', 320, 200, [250, 250, 0]);
  const tmpPictures = () => readdirSync(tmpdir()).filter((f) => f.startsWith('quorvel-fake-portal-'));

  test('refused, denied or failed, black, no portal and no bus each give their error and the service goes on', async () => {
    const cases = [
      { name: 'cancelled or failed', portal: ['respond', '1'], want: /the screenshot portal gave no picture \(it answered 1\): the screenshot was cancelled, or the desktop could not take the picture or save it/ },
      // No permission store on this bus: a remembered "Deny" cannot be told from a failure.
      { name: 'denied or failed', portal: ['respond', '2'], want: /the screenshot portal gave no picture \(it answered 2\): the desktop could not take the picture or save it, or screenshots were denied in its dialog/ },
      { name: 'all black', portal: ['file', black], want: /the picture from the screenshot portal \(\/[^)]*quorvel-fake-portal-\d+-1\.png\) is all black \(every pixel 0,0,0\), so it is not used/ },
      { name: 'no portal', portal: null, want: /cannot capture the Wayland desktop \(WAYLAND_DISPLAY=wayland-9\) through its screenshot portal: the desktop has no screenshot portal/ },
      { name: 'no bus', bus: false, want: /through its screenshot portal: no D-Bus session bus/ },
    ];
    for (const c of cases) {
      const bus = c.bus === false ? null : await startSessionBus({ cleanup: false });
      try {
        if (c.portal) await startFakePortal(bus, c.portal);
        const env = { WAYLAND_DISPLAY: 'wayland-9', ...(bus ? { DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS } : {}) };
        const ctx = await serve({ env });
        ctx.page.press('quiz');
        await ctx.svc.waitForStdout(new RegExp(FAILED + '.*' + c.want.source), 20000).catch((e) => assert.fail(`${c.name}: ${e.message}`));
        await stillServing(ctx, c.name);
        await ctx.svc.stop();
      } finally {
        await bus?.stop();
      }
    }
    assert.deepEqual(tmpPictures(), [], 'every picture the portal named was removed, the black one too');
  });

  test('a dialog left open: the user is told what to click, then the request is withdrawn', async () => {
    const bus = await startSessionBus();
    const portal = await startFakePortal(bus, ['silent']);
    const ctx = await serve({ env: { WAYLAND_DISPLAY: 'wayland-9', DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS, QUORVEL_PORTAL_HINT_MS: '300', QUORVEL_PORTAL_WAIT_MS: '2500' } });
    ctx.page.press('design');
    const notice = await ctx.page.waitFor((m) => m.type === 'notice' && m.content);
    assert.deepEqual(notice.metadata, { id: 'screenshot_permission', kind: 'info', ms: 2500 });
    assert.match(notice.content, /^🔐 Нажмите «Allow» \(«Разрешить»\) в окне рабочего стола «Allow Applications to Take Screenshots\?».* Ждём ответа до 2\.5 с\.$/);
    assert.match(ctx.svc.stdout, /🔐 Нажмите «Allow» \(«Разрешить»\)/);
    await ctx.svc.waitForStdout(/❌ Ошибка захвата скриншота: .*no answer from the screenshot portal within 2\.5 s \(a dialog of the desktop left unanswered\?\); the request was withdrawn/, 20000);
    // The portal was told to take its dialog away, and the page its notice.
    const call = /CALL (\S+)\n/.exec(portal.stdout)[1];
    await portal.waitForStdout(`CLOSED ${call}\n`, 10000);
    await ctx.page.waitFor((m) => m.type === 'notice' && !m.content && m.metadata?.id === 'screenshot_permission' && m.metadata.ms === 0);
    await stillServing(ctx, 'dialog left open');
  });

  test('a click after the hint: the picture goes on as usual; an answer forged by another program is not believed', async () => {
    const bus = await startSessionBus();
    await startFakePortal(bus, ['--forge', victim, 'file', good, '1200']);
    const { svc, page, api } = await serve({ env: { WAYLAND_DISPLAY: 'wayland-9', DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS, QUORVEL_PORTAL_HINT_MS: '200' } });
    page.press('review');
    await page.waitFor((m) => m.type === 'notice' && m.content);
    await page.waitFor((m) => m.type === 'stream_complete');
    await svc.waitForStdout(READY, 20000);
    const clear = page.messages.findIndex((m) => m.type === 'notice' && !m.content);
    assert.ok(clear >= 0 && clear < page.messages.findIndex((m) => m.type === 'stream_start'), 'the notice is taken back before the answer starts');
    const pic = await sentPicture(api);
    assert.deepEqual([pic.width, pic.height], [320, 200]);
    assert.ok(coverage(pic, ['285ac8'])['285ac8'] > 0.9, 'the portal\'s own picture, not the forged one');
    assert.ok(existsSync(victim), 'the file a forged answer named is left alone');
    assert.deepEqual(tmpPictures(), []);
  });

  test('on plain X11 an all-black screen is an error too', async () => {
    const x = await startXvfb({ screens: [[640, 480]] });
    const win = x.spawn(fixturePath('quorvel-solid-window'), ['000000', '640x480+0+0'], { stdio: ['ignore', 'pipe', 'ignore'] });
    await new Promise((res) => win.stdout.once('data', res));
    const ctx = await serve({ env: x.env });
    ctx.page.press('screenshot_active');
    await ctx.svc.waitForStdout(/❌ Ошибка захвата скриншота: the picture of X display ":\d+" is all black \(every pixel 0,0,0\), so it is not used: an X server inside a Wayland session \(XWayland\) answers this way, since its root window has no pixels, or the screen is blanked\n/, 20000);
    await stillServing(ctx, 'black X11 screen');
    rmSync(dir, { recursive: true, force: true });
  });
});
