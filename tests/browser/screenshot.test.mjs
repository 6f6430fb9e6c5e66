// The page's screenshot buttons reach the screenshot pipeline: the service captures a private
// Xvfb desktop and the answer streams into the page as a card of its question type.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startFakeApi } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { buildPage, launchBrowser, openPage, startServiceWithPage, visibleCards } from './harness.mjs';

let page;
let api;
let browser;

before(async () => {
  page = buildPage();
  api = await startFakeApi({ cleanup: false });
  browser = await launchBrowser({ width: 1200 });
});

after(async () => {
  await browser?.close();
  await api?.stop();
});

test('the quick button and the menu buttons ask screenshot questions', async (t) => {
  const x = await startXvfb({ screens: [[1280, 800]] });
  x.paintRoot({ solid: '#2050a0' });
  const svc = await startServiceWithPage({ api, page, env: x.env });
  const p = await openPage(browser, svc.url);
  t.after(() => p.close());

  const doneCards = async (n) => {
    await p.waitForFunction(
      (want) => [...document.querySelectorAll('.pane:not([hidden]) .card')].filter((c) => c.dataset.state === 'done').length >= want,
      n,
      { timeout: 20000 },
    );
    return visibleCards(p);
  };

  await p.click('button.quick[data-hotkey="screenshot_active"]');
  let cards = await doneCards(1);
  assert.match(cards[0].answer, /Проанализируй этот скриншот \(screen\)/);

  for (const [i, name] of ['sql', 'screenshot_browser'].entries()) {
    await p.click('#menu-toggle');
    await p.click(`#menu-panel [data-hotkey="${name}"]`);
    cards = await doneCards(i + 2);
  }
  assert.equal(cards.length, 3);
  const asked = (await api.requests()).filter((r) => r.path.endsWith('/chat/completions'));
  assert.equal(asked.length, 3);
  for (const r of asked) assert.match(r.body.messages.at(-1).content[1].image_url.url, /^data:image\/jpeg;base64,/);
  await svc.waitForStdout('✅ Скриншот скопирован в буфер обмена!');
});
