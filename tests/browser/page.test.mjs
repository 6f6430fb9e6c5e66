// The web page in a real browser against the real service, with the fake model API.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { freePort, startFakeApi } from '../lib/service.mjs';
import {
  ask,
  buildPage,
  launchBrowser,
  openPage,
  screenshot,
  startServiceWithPage,
  visibleCards,
  waitConnected,
} from './harness.mjs';

let page;
let api;
let browser;

before(async () => {
  page = buildPage();
  api = await startFakeApi({ args: ['--slow-ms', '150'], cleanup: false });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await api?.stop();
});

async function freshPage(svc) {
  const tab = await openPage(browser, svc.url);
  return tab;
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms)));
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/** The id the service knows a tab by; the page shows the tab's small number. */
function serviceId(p, number) {
  return p.getAttribute(`.tab[data-tab-id="${number}"]`, 'data-service-id');
}

async function waitLastCard(p, state, timeout = 15000) {
  await p.waitForFunction(
    (want) => {
      const cards = document.querySelectorAll('.pane:not([hidden]) .card');
      return cards.length > 0 && cards[cards.length - 1].dataset.state === want;
    },
    state,
    { timeout },
  );
}

describe('answers', () => {
  test('a typed question streams live and renders Markdown with highlighted code', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await freshPage(svc);
    t.after(() => p.close());

    // Enter on an empty box sends nothing.
    await p.locator('#input').fill('   ');
    await p.locator('#input').press('Enter');
    await p.waitForTimeout(300);
    assert.equal((await visibleCards(p)).length, 0);
    assert.doesNotMatch(svc.stderr, /Text input received/);

    // Chunks show up while the answer is still streaming.
    await ask(p, 'Медленно [[scenario:slow:8]]');
    await p.waitForFunction(() => {
      const card = document.querySelector('.pane:not([hidden]) .card');
      return card && card.dataset.state === 'streaming' && /s1/.test(card.querySelector('.answer').textContent);
    });
    const partial = (await visibleCards(p))[0];
    assert.doesNotMatch(partial.answer, /s7/, 'the whole answer arrived before anything was shown');
    await waitLastCard(p, 'done');
    assert.match((await visibleCards(p))[0].answer, /s0 s1 s2 s3 s4 s5 s6 s7/);
    await svc.waitForStderr(/Text input received from web interface \(tab \d+\): Медленно/);

    // Shift+Enter is a new line inside the question, Enter sends it.
    const input = p.locator('#input');
    await input.fill('Что такое **жирный** и `код`?');
    await input.press('Shift+Enter');
    await input.pressSequentially('Вторая строка');
    await input.press('Enter');
    await waitLastCard(p, 'done');
    const cards = await visibleCards(p);
    assert.equal(cards.length, 2);
    assert.equal(cards[1].question, 'Что такое **жирный** и `код`?\nВторая строка');
    assert.equal(await input.inputValue(), '');

    const rendered = await p.$eval('.pane:not([hidden]) .card:last-child .answer', (el) => ({
      strong: el.querySelector('strong')?.textContent,
      inlineCode: el.querySelector('p code')?.textContent,
      codeClass: el.querySelector('pre code')?.className,
      keywords: [...el.querySelectorAll('pre code .hljs-keyword')].map((k) => k.textContent),
      copyButtons: el.querySelectorAll('.codeblock .copy-btn').length,
    }));
    assert.equal(rendered.strong, 'жирный');
    assert.equal(rendered.inlineCode, 'код');
    assert.match(rendered.codeClass, /hljs/);
    assert.match(rendered.codeClass, /language-python/);
    assert.ok(rendered.keywords.includes('def') && rendered.keywords.includes('return'), `keywords: ${rendered.keywords}`);
    assert.equal(rendered.copyButtons, 1);

    await p.click('.pane:not([hidden]) .card:last-child .codeblock .copy-btn');
    const copied = await p.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, 'def answer():\n    return 42');

    // The answer recorded in tab 1 is reported as that tab's context.
    await p.waitForFunction(() => /Вкладка 1 · 2 диалога/.test(document.getElementById('context-info').textContent));
    assert.deepEqual(browser.errors, []);
  });

  test('stop marks the streaming answer as stopped, and the next question still runs', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await freshPage(svc);
    t.after(() => p.close());

    await ask(p, 'Длинный ответ [[scenario:slow:60]]');
    await p.waitForFunction(() => /s0/.test(document.querySelector('.pane:not([hidden]) .card .answer')?.textContent || ''));
    await p.click('#stop');
    await waitLastCard(p, 'stopped', 5000);
    const [stopped] = await visibleCards(p);
    assert.match(stopped.status, /остановлен/i);
    assert.doesNotMatch(stopped.answer, /s59/);
    await svc.waitForStderr('Hotkey triggered from web interface: stop');

    await ask(p, 'Ещё вопрос');
    await waitLastCard(p, 'done');
    const cards = await visibleCards(p);
    assert.equal(cards.length, 2);
    assert.equal(cards[0].state, 'stopped', 'the stopped card must stay stopped');
    assert.match(cards[1].answer, /Ответ на: Ещё вопрос/);
  });

  test('the view follows a stream until the user scrolls up', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await freshPage(svc);
    t.after(() => p.close());
    await p.setViewportSize({ width: 400, height: 350 });

    // Something to scroll back to: a long answer (the fake echoes the request).
    await ask(p, `${'Длинный вопрос. '.repeat(40)}[[scenario:echo-request]]`);
    await waitLastCard(p, 'done');
    const distanceToEnd = () => p.$eval('.pane:not([hidden])', (el) => el.scrollHeight - el.scrollTop - el.clientHeight);

    await ask(p, 'Поток [[scenario:slow:40]]');
    await p.waitForFunction(() => /s2 /.test([...document.querySelectorAll('.pane:not([hidden]) .card')].at(-1).textContent));
    assert.ok((await distanceToEnd()) < 4, 'the view should follow the stream');

    await p.mouse.move(200, 150);
    await p.mouse.wheel(0, -400);
    await p.waitForTimeout(100);
    const scrolledTo = await p.$eval('.pane:not([hidden])', (el) => el.scrollTop);
    await p.waitForFunction(() => /s12 /.test([...document.querySelectorAll('.pane:not([hidden]) .card')].at(-1).textContent));
    assert.equal(await p.$eval('.pane:not([hidden])', (el) => el.scrollTop), scrolledTo, 'new chunks pulled the view down');
    assert.ok(await p.isVisible('#to-bottom'));

    await p.click('#to-bottom');
    await p.waitForFunction(() => /s20 /.test([...document.querySelectorAll('.pane:not([hidden]) .card')].at(-1).textContent));
    assert.ok((await distanceToEnd()) < 4, 'after "to the end" the view follows again');
    await p.click('#stop');
  });

  test('an answer carrying script, event handlers and javascript: links runs nothing', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await freshPage(svc);
    t.after(() => p.close());

    await ask(p, 'Покажи пример [[scenario:script]]');
    await waitLastCard(p, 'done');
    // The normal scenario answers "Ответ на: <question>", so the question is the payload.
    const payload = [
      '<img src=x onerror="window.__xss=2">',
      '<svg onload="window.__xss=3"></svg>',
      '[ссылка](javascript:window.__xss=4)',
      '<a href="javascript:window.__xss=5" onclick="window.__xss=6" onmouseover="window.__xss=7">клик</a>',
      '<iframe srcdoc="<script>parent.__xss=8</script>"></iframe>',
      '<details open ontoggle="window.__xss=9">x</details>',
      '<style>body{display:none}</style>',
    ].join(' ');
    await ask(p, payload);
    await waitLastCard(p, 'done');

    for (const link of await p.$$('.pane:not([hidden]) .answer a')) {
      await link.hover();
      await link.click({ modifiers: [] }).catch(() => {});
    }
    await p.waitForTimeout(300);

    const report = await p.evaluate(() => {
      const answers = [...document.querySelectorAll('.answer')];
      const all = answers.flatMap((a) => [...a.querySelectorAll('*')]);
      return {
        xss: window.__xss,
        dangerousTags: all.filter((el) => ['SCRIPT', 'IFRAME', 'IMG', 'STYLE', 'OBJECT', 'EMBED'].includes(el.tagName)).map((el) => el.tagName),
        handlers: all.flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${el.tagName}.${a.name}`)),
        jsLinks: all.filter((el) => /^\s*javascript:/i.test(el.getAttribute('href') || '')).length,
        bodyVisible: getComputedStyle(document.body).display !== 'none',
        firstText: answers[0].textContent,
        questionText: document.querySelectorAll('.question')[1].textContent,
      };
    });
    assert.equal(report.xss, undefined);
    assert.deepEqual(report.dangerousTags, []);
    assert.deepEqual(report.handlers, []);
    assert.equal(report.jsLinks, 0);
    assert.ok(report.bodyVisible, 'a <style> in an answer restyled the page');
    assert.match(report.firstText, /Вот пример:/);
    // The question is shown as the text that was typed, markup and all.
    assert.equal(report.questionText, payload);
    assert.equal(p.url(), svc.url, 'a link in an answer navigated the page');
  });
});

describe('tabs', () => {
  test('each tab keeps its own history, in the page and in the service', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await freshPage(svc);
    t.after(() => p.close());

    await ask(p, 'Первый вопрос во вкладке один');
    await waitLastCard(p, 'done');

    await p.click('#new-tab');
    assert.equal(await p.getAttribute('.tab.active', 'data-tab-id'), '2');
    await svc.waitForStderr(`Tab switch received from web interface: switching to tab ${await serviceId(p, 2)}\n`);
    assert.equal((await visibleCards(p)).length, 0, 'a new tab starts empty');

    // The fake answers with the messages it was sent: tab 2's request has no tab 1 history.
    await ask(p, 'Вопрос во вкладке два [[scenario:echo-request]]');
    await waitLastCard(p, 'done');
    let cards = await visibleCards(p);
    assert.equal(cards.length, 1);
    assert.match(cards[0].answer, /Вопрос во вкладке два/);
    assert.doesNotMatch(cards[0].answer, /Первый вопрос/);

    await p.click('.tab[data-tab-id="1"]');
    await svc.waitForStderr(`Tab switch received from web interface: switching to tab ${await serviceId(p, 1)}\n`);
    cards = await visibleCards(p);
    assert.deepEqual(cards.map((c) => c.question), ['Первый вопрос во вкладке один']);
    assert.match(await p.textContent('#context-info'), /Вкладка 1 · 1 диалог,/);

    await ask(p, 'Снова вкладка один [[scenario:echo-request]]');
    await waitLastCard(p, 'done');
    cards = await visibleCards(p);
    assert.equal(cards.length, 2);
    assert.match(cards[1].answer, /Первый вопрос во вкладке один/);
    assert.doesNotMatch(cards[1].answer, /Вопрос во вкладке два/);

    // The "clear" command comes back as new_tab: a third tab, never a reused id.
    await p.click('#menu-toggle');
    await p.click('#menu-panel [data-hotkey="clear"]');
    await p.waitForSelector('.tab.active[data-tab-id="3"]');
    await svc.waitForStderr(`Tab switch received from web interface: switching to tab ${await serviceId(p, 3)}\n`);
    assert.equal((await visibleCards(p)).length, 0);
    assert.deepEqual(await p.$$eval('.tab', (tabs) => tabs.map((el) => el.dataset.tabId)), ['1', '2', '3']);
  });

  test('a reloaded page starts with empty contexts: its tabs never reuse an id that has history', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await freshPage(svc);
    t.after(() => p.close());

    await ask(p, 'Секрет первой вкладки');
    await waitLastCard(p, 'done');
    await p.click('#new-tab');
    await ask(p, 'Секрет второй вкладки');
    await waitLastCard(p, 'done');
    const before = [await serviceId(p, 1), await serviceId(p, 2)];

    // The shell's Reload does the same.
    await p.reload();
    await waitConnected(p);
    const asked = (text) => ask(p, `${text} [[scenario:echo-request]]`);
    const sentHistory = async () => (await visibleCards(p)).at(-1).answer;

    await asked('Что было раньше?');
    await waitLastCard(p, 'done');
    assert.doesNotMatch(await sentHistory(), /Секрет/, 'tab 1 of the new load was sent an old conversation');
    await p.click('#new-tab');
    await asked('А здесь?');
    await waitLastCard(p, 'done');
    assert.doesNotMatch(await sentHistory(), /Секрет/, 'tab 2 of the new load was sent an old conversation');
    await p.click('#menu-toggle');
    await p.click('#menu-panel [data-hotkey="clear"]');
    await p.waitForSelector('.tab.active[data-tab-id="3"]');
    await asked('И здесь?');
    await waitLastCard(p, 'done');
    assert.doesNotMatch(await sentHistory(), /Секрет/);

    // Small numbers for the user, fresh ids for the service.
    assert.deepEqual(await p.$$eval('.tab', (tabs) => tabs.map((el) => el.dataset.tabId)), ['1', '2', '3']);
    const after = await p.$$eval('.tab', (tabs) => tabs.map((el) => el.dataset.serviceId));
    for (const id of after) assert.ok(!before.includes(id), `id ${id} reused after reload`);
    assert.match(await p.textContent('#context-info'), /^Вкладка 3 · 1 диалог,/);
  });

  test('an answer stays in the tab it was asked from when the user switches away', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await freshPage(svc);
    t.after(() => p.close());

    await ask(p, 'Долгий [[scenario:slow:12]]');
    await p.waitForFunction(() => /s0/.test(document.querySelector('.pane:not([hidden]) .card .answer')?.textContent || ''));
    await p.click('#new-tab');
    await p.waitForTimeout(2200);
    assert.equal((await visibleCards(p)).length, 0, 'the answer followed the user into the new tab');
    await p.click('.tab[data-tab-id="1"]');
    await waitLastCard(p, 'done');
    assert.match((await visibleCards(p))[0].answer, /s11/);
  });
});

describe('connection', () => {
  test('the page reconnects after the service restarts and replaces window.ws', async (t) => {
    const port = await freePort();
    let svc = await startServiceWithPage({ api, page, port, cleanup: false });
    const p = await freshPage(svc);
    t.after(async () => {
      await p.close();
      await svc.stop();
    });

    await p.click('#new-tab');
    const tab2 = await serviceId(p, 2);
    await svc.waitForStderr(`switching to tab ${tab2}\n`);
    await p.evaluate(() => {
      window.__firstSocket = window.ws;
    });

    await svc.stop();
    await p.waitForFunction(() => document.getElementById('conn').dataset.state === 'closed', null, { timeout: 10000 });

    svc = await startServiceWithPage({ api, page, port, cleanup: false });
    await waitConnected(p, 20000);
    assert.ok(await p.evaluate(() => window.ws !== window.__firstSocket), 'window.ws must be the new socket');
    // The restarted service starts at tab 1; the page tells it which tab it shows.
    await svc.waitForStderr(`Tab switch received from web interface: switching to tab ${tab2}\n`);

    // The shell sends its hotkeys by writing to window.ws.
    await p.evaluate(() => window.ws.send(JSON.stringify({ type: 'trigger_hotkey', hotkey: 'help' })));
    await svc.waitForStderr('Hotkey triggered from web interface: help');

    await ask(p, 'После перезапуска');
    await waitLastCard(p, 'done');
    assert.match((await visibleCards(p)).at(-1).answer, /Ответ на: После перезапуска/);
  });

  test('every command button sends its hotkey, and the audio panel reports what the service says', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await freshPage(svc);
    t.after(() => p.close());

    const names = ['voice', 'screenshot_active', 'screenshot_browser', 'sql', 'algo', 'design', 'voice_design', 'review', 'quiz', 'stop', 'clear', 'help', 'status', 'listen'];
    assert.deepEqual(await p.$$eval('#menu-panel [data-hotkey]', (els) => els.map((el) => el.dataset.hotkey)), names);
    for (const name of ['help', 'status', 'review']) {
      await p.click('#menu-toggle');
      await p.click(`#menu-panel [data-hotkey="${name}"]`);
      await svc.waitForStderr(`Hotkey triggered from web interface: ${name}`);
    }

    await p.click('#audio-toggle');
    await svc.waitForStderr('Getting audio devices list');
    await svc.waitForStderr('Checking if BlackHole is available');
    // Either the device lists or a plain "not available" must replace the waiting text.
    await p.waitForFunction(() => {
      const note = document.getElementById('audio-note');
      return !/Запрашиваем/.test(note.textContent) && !document.getElementById('bh-status').textContent.includes('проверяем');
    });
    const panel = await p.evaluate(() => ({
      note: document.getElementById('audio-note').textContent,
      kind: document.getElementById('audio-note').dataset.kind,
      micOptions: document.querySelectorAll('#mic-select option:not([disabled])').length,
      // The review button's screenshot question may fail (no screen here) and, as every failed
      // question does, say so in a notice; only a notice of the audio reply counts.
      notices: [...document.querySelectorAll('.notice')].filter((n) => !/скриншот|Изображение/i.test(n.textContent)).length,
    }));
    if (panel.kind === 'unavailable') assert.match(panel.note, /Аудио недоступно/);
    else assert.ok(panel.micOptions >= 0);
    assert.equal(panel.notices, 0, 'an audio reply must not pop up as an error notice');
  });
});

describe('service restarts and notices', () => {
  /**
   * Stops the service and starts a new one on the same port; `seenDown`: only after the page
   * has found it unreachable at least once.
   */
  async function restart(p, svc, port, { seenDown = true } = {}) {
    let sawFailure;
    const failed = new Promise((resolve) => (sawFailure = resolve));
    const watch = (ws) => {
      ws.on('socketerror', sawFailure);
      ws.on('close', sawFailure);
    };
    await svc.stop();
    // Sockets the page opens from now on cannot reach the service.
    p.on('websocket', watch);
    if (seenDown) await withTimeout(failed, 10000, 'the page never tried to reconnect');
    p.off('websocket', watch);
    const next = await startServiceWithPage({ api, page, port, cleanup: false });
    await waitConnected(p, 20000);
    return next;
  }

  test('a restart of the service is marked in the conversation; a mere reconnect is not', async (t) => {
    const port = await freePort();
    let svc = await startServiceWithPage({ api, page, port, cleanup: false });
    const p = await freshPage(svc);
    t.after(async () => {
      await p.close();
      await svc.stop();
    });

    await ask(p, 'До перезапуска');
    await waitLastCard(p, 'done');
    await p.click('#new-tab'); // an empty tab gets no mark: there is nothing above it
    await p.click('.tab[data-tab-id="1"]');
    await p.waitForFunction(() => /1 диалог/.test(document.getElementById('context-info').textContent));
    // One answer cut off by the restart, one question still held back behind it.
    await ask(p, 'Долгий [[scenario:slow:40]]');
    await p.waitForFunction(() => /s1 /.test(document.querySelector('.pane:not([hidden]) .card:last-child .answer').textContent));
    await ask(p, 'Отложенный [[scenario:echo-request]]');
    await waitLastCard(p, 'queued');

    svc = await restart(p, svc, port);
    await p.waitForSelector('.pane:not([hidden]) .restart-mark');
    assert.match(await p.textContent('.pane:not([hidden]) .restart-mark'), /перезапущен.*больше не в контексте/);
    assert.equal(await p.$$eval('.restart-mark', (els) => els.length), 1);
    // The held-back question goes out once the service is back, and is answered below the mark.
    await waitLastCard(p, 'done');
    const structure = () => p.$$eval('.pane:not([hidden]) > *', (els) => els.map((el) => (el.classList.contains('card') ? `card:${el.dataset.state}` : el.className)));
    assert.deepEqual(await structure(), ['card:done', 'card:lost', 'restart-mark', 'card:done']);
    assert.doesNotMatch((await visibleCards(p)).at(-1).answer, /До перезапуска/);
    await p.waitForFunction(() => /Вкладка 1 · 1 диалог,/.test(document.getElementById('context-info').textContent));

    // A restart quicker than the page's first reconnect attempt shows, at the latest, with
    // the next answer: the service reports a context that did not grow.
    svc = await restart(p, svc, port, { seenDown: false });
    await ask(p, 'Быстрый перезапуск [[scenario:echo-request]]');
    await waitLastCard(p, 'done');
    assert.deepEqual(await structure(), ['card:done', 'card:lost', 'restart-mark', 'card:done', 'restart-mark', 'card:done']);
    assert.doesNotMatch((await visibleCards(p)).at(-1).answer, /Отложенный/);
    await p.waitForFunction(() => /1 диалог,/.test(document.getElementById('context-info').textContent));

    // The page's own socket closing is no restart: the service kept everything.
    await p.evaluate(() => window.ws.close());
    await p.waitForFunction(() => document.getElementById('conn').dataset.state !== 'open');
    await waitConnected(p);
    await ask(p, 'Ещё один');
    await waitLastCard(p, 'done');
    await p.waitForFunction(() => /2 диалога/.test(document.getElementById('context-info').textContent));
    assert.equal(await p.$$eval('.restart-mark', (els) => els.length), 2);
    assert.deepEqual(browser.errors, []);
  });

  for (const scheme of ['light', 'dark']) {
    test(`notices never cover the conversation and go by themselves (${scheme})`, async (t) => {
      const port = await freePort();
      let svc = await startServiceWithPage({ api, page, port, cleanup: false });
      const shots = await launchBrowser({ colorScheme: scheme });
      const p = await openPage(shots, svc.url);
      t.after(async () => {
        await shots.close();
        await svc.stop();
      });

      await ask(p, 'Покажи код');
      await waitLastCard(p, 'done');
      svc = await restart(p, svc, port);
      await p.waitForSelector('.restart-mark');
      await p.setViewportSize({ width: 400, height: 350 });
      await screenshot(p, `restart-${scheme}-400x350`);
      await ask(p, 'Ключ [[scenario:status:401]]');
      await waitLastCard(p, 'error');
      await ask(p, 'Баланс [[scenario:status:429:quota]]');
      await waitLastCard(p, 'error');
      await p.waitForFunction(() => document.querySelectorAll('.notice').length === 2);
      assert.equal(await p.evaluate(() => document.body.classList.contains('busy')), false, 'nothing is in flight any more');

      for (const [width, height] of [[900, 750], [400, 350]]) {
        await p.setViewportSize({ width, height });
        await p.waitForTimeout(150);
        const geo = await p.evaluate(() => {
          const box = (el) => el.getBoundingClientRect();
          const pane = box(document.querySelector('.pane:not([hidden])'));
          const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
          const inView = (r) => r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
          const notices = [...document.querySelectorAll('.notice')].map(box).filter((n) => n.width > 0);
          return {
            covering: notices.filter((n) => overlaps(n, pane)).length,
            tallest: Math.max(...notices.map((n) => n.height)),
            noticesInView: notices.length > 0 && notices.every(inView),
            input: inView(box(document.getElementById('input'))),
            send: inView(box(document.getElementById('send'))),
            paneShare: pane.height / innerHeight,
            overflowX: document.documentElement.scrollWidth > innerWidth,
          };
        });
        const label = `${width}x${height}`;
        assert.equal(geo.covering, 0, `${label}: a notice covers the conversation`);
        assert.ok(geo.tallest <= 32, `${label}: a notice takes ${geo.tallest}px`);
        assert.ok(geo.noticesInView && geo.input && geo.send && !geo.overflowX, `${label}: ${JSON.stringify(geo)}`);
        assert.ok(geo.paneShare >= 0.4, `${label}: the conversation has only ${Math.round(geo.paneShare * 100)}% of the height`);
        await screenshot(p, `notices-${scheme}-${label}`);
      }

      // A click shows the whole text; the notices then go without being closed.
      await p.click('.notice:first-child .notice-text');
      assert.ok(await p.$eval('.notice:first-child', (el) => el.classList.contains('unfolded')));
      await screenshot(p, `notice-unfolded-${scheme}-400x350`);
      await p.click('.notice:first-child .notice-text');
      await p.waitForFunction(() => document.querySelectorAll('.notice').length === 0, null, { timeout: 30000 });
      assert.deepEqual(shots.errors, []);
    });
  }
});

describe('layout', () => {
  for (const scheme of ['light', 'dark']) {
    test(`fits the shell's window sizes (${scheme})`, async (t) => {
      const svc = await startServiceWithPage({ api, page });
      const shots = await launchBrowser({ colorScheme: scheme });
      t.after(() => shots.close());
      const p = await openPage(shots, svc.url);
      await ask(p, 'Покажи код и **список**');
      await waitLastCard(p, 'done');
      await p.click('#new-tab');
      await p.click('.tab[data-tab-id="1"]');

      for (const [width, height] of [[900, 750], [400, 350]]) {
        await p.setViewportSize({ width, height });
        await p.waitForTimeout(150);
        const fit = await p.evaluate(() => {
          const inView = (id) => {
            const r = document.getElementById(id).getBoundingClientRect();
            return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
          };
          return {
            overflowX: document.documentElement.scrollWidth > innerWidth,
            input: inView('input'),
            send: inView('send'),
            stop: inView('stop'),
            newTab: inView('new-tab'),
            menu: inView('menu-toggle'),
            audio: inView('audio-toggle'),
            paneHeight: document.querySelector('.pane:not([hidden])').getBoundingClientRect().height,
          };
        });
        assert.deepEqual(
          { ...fit, paneHeight: fit.paneHeight >= height * 0.5 },
          { overflowX: false, input: true, send: true, stop: true, newTab: true, menu: true, audio: true, paneHeight: true },
          `${width}x${height}`,
        );
        await screenshot(p, `page-${scheme}-${width}x${height}`);
        await p.click('#menu-toggle');
        await screenshot(p, `menu-${scheme}-${width}x${height}`);
        await p.keyboard.press('Escape');
      }
      assert.deepEqual(shots.errors, []);
    });
  }
});
