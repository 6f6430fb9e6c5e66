// The page's command panel shows the keys in force: the user's own keys, the skipped setting,
// and a chord that another program on the X server holds.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startFakeApi } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { buildPage, launchBrowser, openPage, screenshot, startServiceWithPage } from './harness.mjs';

let page;
let api;
let browser;

before(async () => {
  page = buildPage();
  api = await startFakeApi({ cleanup: false });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await api?.stop();
});

test('the command panel names the keys in force and what stands in their way', async () => {
  const x = await startXvfb();
  await x.grabChord('s');
  const svc = await startServiceWithPage({
    api,
    page,
    env: { ...x.env, HOTKEY_HELP: 'f8', HOTKEY_VOICE: 'f99', HOTKEY_STOP: 'super+x' },
  });
  const tab = await openPage(browser, svc.url);
  await tab.click('#menu-toggle');
  await tab.waitForFunction(() => !document.getElementById('hotkey-report').hidden);
  const keys = await tab.$$eval('#hotkey-grid [data-hotkey]', (els) =>
    Object.fromEntries(els.map((e) => [e.dataset.hotkey, [e.querySelector('kbd').textContent, e.dataset.keyState]])));
  assert.equal(await tab.textContent('#hotkey-mods'), 'Ctrl+Alt+Super+Shift + клавиша');
  assert.deepEqual(keys.help, ['F8', 'free']);
  assert.deepEqual(keys.voice, ['—', 'none']);
  assert.deepEqual(keys.stop, ['Super+X', 'free']);
  assert.deepEqual(keys.sql, ['Q', 'free']);
  assert.deepEqual(keys.screenshot_active, ['S', 'taken']);
  const report = await tab.textContent('#hotkey-report');
  assert.match(report, /HOTKEY_VOICE=f99: неизвестная клавиша «f99»/);
  assert.match(report, /⛔ Ctrl\+Alt\+Super\+Shift\+S \(screenshot_active\) уже занята другой программой/);
  assert.match(report, /quorvel-server --trigger ИМЯ/);
  await screenshot(tab, 'hotkeys-panel');
  await tab.close();
});
