// While a Wayland desktop asks the user whether we may take screenshots, the page says what to
// click, and takes that back once the desktop has answered. The desktop is a stand-in portal on a
// private bus that answers a moment later, as a person at the dialog would.
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { PNG } from 'pngjs';
import { startFakeApi } from '../lib/service.mjs';
import { startFakePortal, startSessionBus } from '../lib/waylandrig.mjs';
import { buildPage, launchBrowser, openPage, screenshot, startServiceWithPage, visibleCards } from './harness.mjs';

let page;
let api;
let browser;
let dir;

before(async () => {
  page = buildPage();
  api = await startFakeApi({ cleanup: false });
  browser = await launchBrowser({ width: 900 });
  dir = mkdtempSync(join(tmpdir(), 'quorvel-portal-page-'));
  chmodSync(dir, 0o755); // the portal runs as the rig's user
});

after(async () => {
  await browser?.close();
  await api?.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('the permission notice shows while the desktop asks and goes when it has answered', async (t) => {
  const png = new PNG({ width: 200, height: 120 });
  for (let i = 0; i < 200 * 120; i++) png.data.set([30, 120, 60, 255], 4 * i);
  const file = join(dir, 'screen.png');
  writeFileSync(file, PNG.sync.write(png));
  const bus = await startSessionBus();
  await startFakePortal(bus, ['file', file, '2500']);
  const svc = await startServiceWithPage({
    api,
    page,
    env: { WAYLAND_DISPLAY: 'wayland-9', DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS, QUORVEL_PORTAL_HINT_MS: '200' },
  });
  const p = await openPage(browser, svc.url);
  t.after(() => p.close());

  await p.click('button.quick[data-hotkey="screenshot_active"]');
  const notice = p.locator('.notice[data-id="screenshot_permission"]');
  await notice.waitFor({ state: 'visible', timeout: 10000 });
  assert.match(await notice.textContent(), /Нажмите «Allow» \(«Разрешить»\) в окне рабочего стола «Allow Applications to Take Screenshots\?».* Ждём ответа до 60 с\./);
  assert.equal(await notice.getAttribute('role'), 'status', 'a request, not an error');
  await screenshot(p, 'screenshot-permission-notice');

  await p.waitForFunction(() => [...document.querySelectorAll('.pane:not([hidden]) .card')].some((c) => c.dataset.state === 'done'), null, { timeout: 20000 });
  assert.equal(await notice.count(), 0, 'the notice is taken back once the desktop has answered');
  assert.match((await visibleCards(p))[0].answer, /Проанализируй этот скриншот \(screen\)/);
});
