// Screenshot questions on the two desktops most people run, through the real service binary and
// the desktops' own portals: GNOME (gnome-shell 43 headless, its permission dialog answered with
// keys as a person would) and KDE Plasma (KWin headless, whose portal saves the picture in the
// Pictures folder first). Each desktop's tests are skipped, with the reason, where it cannot run.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import jpeg from 'jpeg-js';
import { startService, startFakeApi, apiEnv, binaryPath } from '../lib/service.mjs';
import { Page } from '../lib/wspage.mjs';
import { coverage, runnable } from '../lib/waylandrig.mjs';
import { KEY, RigUnavailable, startGnome } from '../lib/gnomerig.mjs';
import { startKde } from '../lib/kderig.mjs';
import { existsSync, readdirSync, rmSync } from 'node:fs';

const SERVER_UP = /🌐 WebSocket сервер запущен/;
const READY = '💡 Готов к следующему вопросу! Задайте новый запрос или используйте горячие клавиши.';
const FAILED = '❌ Ошибка захвата скриншота: ';
const RED = 'c81e0a';

const chats = async (api) => (await api.requests()).filter((r) => r.path.endsWith('/chat/completions'));

async function serve(rig, env = {}) {
  const api = await startFakeApi();
  const svc = await startService({ env: apiEnv(api, { ...rig.env, DISABLE_NATIVE_HOTKEYS: 'true', ...env }), ...rig.user, bin: runnable(binaryPath()) });
  await svc.waitForStderr(SERVER_UP, 20000);
  const page = await Page.open(svc.port);
  page.svc = svc;
  return { api, svc, page };
}

// The picture the model was sent in the last chat request, decoded.
async function sentPicture(api) {
  const parts = (await chats(api)).at(-1).body.messages.at(-1).content;
  const m = /^data:image\/jpeg;base64,(.+)$/.exec(parts[1].image_url.url);
  const img = jpeg.decode(Buffer.from(m[1], 'base64'), { useTArray: true });
  return { width: img.width, height: img.height, pixel: (x, y) => [...img.data.subarray(4 * (y * img.width + x), 4 * (y * img.width + x) + 3)] };
}

// Resolves with the text of the service's `n`th capture error once it is there.
async function nthFailure(svc, n, ms = 20000) {
  const failures = () => svc.stdout.split('\n').filter((l) => l.includes(FAILED));
  await svc.waitForStdout(new RegExp(`(?:${FAILED}.*\\n[^]*){${n}}`), ms);
  return failures()[n - 1].slice(failures()[n - 1].indexOf(FAILED) + FAILED.length);
}

// These tests are about what the desktops do, not about our threads (the stand-in portal tests
// run the same code under ThreadSanitizer): against a sanitizer build they are skipped, which
// keeps the whole test run within its time.
const sanitizerBuild = /\/build-(tsan|asan)\//.test(binaryPath());

// A screenshot question to its answer's end; the time from the press to the answer's start (the
// picture taken and prepared) goes into the test's report.
async function timedPicture(t, page) {
  const pressed = Date.now();
  page.press('sql');
  await page.waitType('stream_start');
  t.diagnostic(`press to stream_start: ${Date.now() - pressed} ms`);
  await page.waitType('stream_complete');
}

// A desktop for the whole describe block, or the reason it cannot run here.
function desktop(start) {
  const d = { rig: null, unavailable: sanitizerBuild ? 'run once, against the release binary' : null };
  before(async () => {
    if (d.unavailable) return;
    try {
      d.rig = await start({ cleanup: false });
    } catch (e) {
      if (!(e instanceof RigUnavailable)) throw e;
      d.unavailable = e.message;
    }
  });
  after(() => d.rig?.stop());
  return d;
}

describe('GNOME: gnome-shell with its portal and permission dialog', () => {
  const gnome = desktop(startGnome);

  test('allowed: the real screen with a known window; Allow and Deny at the dialog; a remembered Deny answers at once', async (t) => {
    if (gnome.unavailable) return t.skip(gnome.unavailable);
    const gn = gnome.rig;
    gn.setScreenshots('yes');
    await gn.nativeWindow(RED);
    const { svc, page, api } = await serve(gn, { QUORVEL_PORTAL_HINT_MS: '300' });
    after(() => svc.stop());

    await timedPicture(t, page);
    const pic = await sentPicture(api);
    assert.deepEqual([pic.width, pic.height], [1280, 800]);
    assert.ok(coverage(pic, [RED])[RED] > 0.1, `the window is in the picture: ${JSON.stringify(coverage(pic, [RED]))}`);
    assert.ok(!svc.stdout.includes('🔐'), 'where the store says yes, the user is asked nothing, however long the picture takes');

    // Deny at the dialog: the portal remembers it and says 2 at once from then on.
    gn.setScreenshots(null);
    page.press('algo');
    await gn.waitForDialog();
    await gn.press(KEY.Escape);
    const denied = /answered 2\): screenshots were denied .*remembers that; to be asked again, run: gdbus call .*DeletePermission screenshot screenshot ''$/;
    assert.match(await nthFailure(svc, 1), denied);
    assert.equal(gn.screenshots(), 'no');
    const notices = page.ofType('notice').length;
    page.press('quiz');
    assert.match(await nthFailure(svc, 2), denied);
    assert.equal(page.ofType('notice').length, notices, 'a remembered Deny shows no dialog and no notice');

    // Allow at the dialog (Tab to its second button, "Allow"): the picture comes, and stays allowed.
    gn.setScreenshots(null);
    page.press('review');
    await gn.waitForDialog();
    await gn.press(KEY.Tab, KEY.Return);
    await page.waitFor(() => page.ofType('stream_complete').length === 2);
    assert.equal(gn.screenshots(), 'yes');
    assert.equal((await chats(api)).length, 2);
  });

  test('a dialog left open: when the portal stops waiting (25 s), the service says so at once; closed, the dialog comes back', async (t) => {
    if (gnome.unavailable) return t.skip(gnome.unavailable);
    const gn = gnome.rig;
    gn.setScreenshots(null);
    const { svc, page } = await serve(gn, { QUORVEL_PORTAL_HINT_MS: '300' });
    after(() => svc.stop());

    const pressed = Date.now();
    page.press('sql');
    const notice = await page.waitFor((m) => m.type === 'notice' && m.content);
    assert.match(notice.content, /Ждём ответа до 25 с\.$/, 'the portal\'s limit, not our own 60 s');
    assert.equal(notice.metadata.ms, 25000);
    assert.match(await nthFailure(svc, 1, 60000), /timed out: the screenshot portal stops waiting for a click after 25 s .*close it, and the next screenshot question shows it again$/);
    const waited = Date.now() - pressed;
    assert.ok(waited > 25000 && waited < 35000, `the error came when the portal gave up (${waited} ms), not at 60 s`);
    assert.match(gn.portal.stderr, /Failed to show access dialog: Timeout was reached/, 'the portal did give up');
    await page.waitFor((m) => m.type === 'notice' && !m.content);

    // The click on the dialog the portal gave up on is lost, as the error says; then it asks again.
    await gn.press(KEY.Escape);
    assert.equal(gn.screenshots(), null, 'nothing stored');
    page.press('quiz');
    await gn.waitForDialog();
    await gn.press(KEY.Escape);
    assert.match(await nthFailure(svc, 2), /answered 2\): screenshots were denied/);
  });
});

describe('KDE Plasma: KWin with its portal', () => {
  const plasma = desktop(startKde);

  test('the real screen with a known window, the Pictures folder left as it was; without that folder, answer 1 says so', async (t) => {
    if (plasma.unavailable) return t.skip(plasma.unavailable);
    const kde = plasma.rig;
    await kde.nativeWindow(RED);
    const { svc, page, api } = await serve(kde, { QUORVEL_PORTAL_HINT_MS: '3000' });
    after(() => svc.stop());

    await timedPicture(t, page);
    const pic = await sentPicture(api);
    assert.deepEqual([pic.width, pic.height], [1280, 800]);
    assert.ok(coverage(pic, [RED])[RED] > 0.1, `the window is in the picture: ${JSON.stringify(coverage(pic, [RED]))}`);
    assert.deepEqual(readdirSync(kde.pictures), [], 'the picture the portal saved there is removed');

    rmSync(kde.pictures, { recursive: true });
    page.press('algo');
    assert.match(await nthFailure(svc, 1), new RegExp(`answered 1\\): the screenshot was cancelled, or the desktop could not take the picture or save it .*; the Pictures folder ${kde.pictures} does not exist: create it \\(mkdir -p "${kde.pictures}"\\)`));
    assert.ok(!existsSync(kde.pictures));
  });
});
