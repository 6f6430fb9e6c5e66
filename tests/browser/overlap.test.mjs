// Several answers in flight at once: the service may stream two main answers together and
// their messages carry no id, so the page has to keep each text under its own question.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startFakeApi } from '../lib/service.mjs';
import { ask, buildPage, launchBrowser, openPage, screenshot, startServiceWithPage, visibleCards } from './harness.mjs';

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

const slowText = (n) => Array.from({ length: n }, (_, i) => `s${i} `).join('').trim();
const normalText = (q) => `Ответ на: ${q}`;

/** Waits until `count` cards show and none is still waiting or streaming. */
function waitAllCards(p, count, timeout = 20000) {
  return p.waitForFunction(
    (count) => {
      const cards = [...document.querySelectorAll('.pane:not([hidden]) .card')];
      return cards.length >= count && cards.every((c) => !['queued', 'pending', 'streaming'].includes(c.dataset.state));
    },
    count,
    { timeout },
  );
}

function waitAnswerText(p, index, pattern) {
  return p.waitForFunction(
    ({ index, source }) => new RegExp(source).test(document.querySelectorAll('.pane:not([hidden]) .card')[index]?.querySelector('.answer').textContent || ''),
    { index, source: pattern.source },
  );
}

describe('overlapping answers', () => {
  test("the page's own next question waits for the running answer, and a queued one can be withdrawn", async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await openPage(browser, svc.url);
    t.after(() => p.close());

    await p.setViewportSize({ width: 400, height: 350 });
    await ask(p, 'Первый [[scenario:slow:40]]');
    await waitAnswerText(p, 0, /s1 /);
    await ask(p, 'Второй');
    await ask(p, 'Третий');
    let cards = await visibleCards(p);
    assert.deepEqual(cards.map((c) => c.state), ['streaming', 'queued', 'queued']);
    assert.match(cards[1].status, /в очереди/);
    await screenshot(p, 'overlap-queued-400x350');
    assert.doesNotMatch(svc.stderr, /Text input received.*Второй/, 'a second question was sent while the first streamed');

    await p.click('.pane:not([hidden]) .card:nth-child(3) .cancel-btn');
    await waitAllCards(p, 3);
    cards = await visibleCards(p);
    assert.deepEqual(cards.map((c) => c.state), ['done', 'done', 'cancelled']);
    assert.equal(cards[0].answer.trim(), slowText(40));
    assert.match(cards[1].answer, new RegExp(`^${normalText('Второй')}`));
    assert.doesNotMatch(cards[1].answer, /s\d/);
    await svc.waitForStderr(/Text input received from web interface \(tab \d+\): Второй/);
    assert.doesNotMatch(svc.stderr, /Третий/, 'a withdrawn question was sent');
    assert.deepEqual(browser.errors, []);
  });

  test('a console question during a page answer gets its own card, and neither text is mixed', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await openPage(browser, svc.url);
    t.after(() => p.close());

    await ask(p, 'Страница [[scenario:slow:12]]');
    await waitAnswerText(p, 0, /s2 /);
    svc.writeLine('Консоль');
    await waitAllCards(p, 2);
    const cards = await visibleCards(p);
    assert.deepEqual(
      cards.map((c) => [c.question, c.state]),
      [['Страница [[scenario:slow:12]]', 'done'], ['Консоль', 'done']],
    );
    assert.equal(cards[0].answer.trim(), slowText(12));
    assert.match(cards[1].answer, new RegExp(`^${normalText('Консоль')}`));
    assert.doesNotMatch(cards[1].answer, /s\d/);
  });

  // The exact interleavings below are hard to produce with real timing, so they are handed
  // to the page's socket as if the service had sent them.
  function inject(p, messages) {
    return p.evaluate((list) => {
      for (const m of list) window.ws.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(m) }));
    }, messages);
  }
  const start = (question) => ({ type: 'stream_start', metadata: { question_type: 'text', question } });
  const chunk = (content) => ({ type: 'stream_chunk', content, metadata: { question_type: 'text' } });
  const complete = (content) => ({ type: 'stream_complete', content, metadata: { question_type: 'text' } });

  test('answers that cannot be told apart are shown apart, naming the questions, never mixed', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await openPage(browser, svc.url);
    t.after(() => p.close());

    // Two answers with the same pieces: nothing on the wire says whose a text is.
    await inject(p, [start('Раз'), start('Два'), chunk('Да. '), chunk('Да. '), chunk('Нет.'), complete('Да. Нет.'), complete('Да. ')]);
    const cards = await visibleCards(p);
    const notes = await p.$$eval('.pane:not([hidden]) .card .card-note', (els) => els.map((el) => el.textContent));
    assert.deepEqual(
      cards.map((c) => [c.question, c.state, c.answer.trim()]),
      [
        ['Раз', 'unresolved', ''],
        ['Два', 'unresolved', ''],
        ['', 'done', 'Да. Нет.'],
        ['', 'done', 'Да.'],
      ],
    );
    assert.deepEqual(notes, Array(2).fill('Ответ на один из вопросов, заданных одновременно: «Раз», «Два»'));
    await screenshot(p, 'overlap-unresolved');
    assert.deepEqual(browser.errors, []);
  });

  test('a question that failed before its answer leaves the streaming answer alone and is told', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await openPage(browser, svc.url);
    t.after(() => p.close());

    const failed = '❌ Ошибка захвата скриншота: no X display';
    await inject(p, [start('Один'), chunk('a1 '), { type: 'error', content: failed, metadata: { before_answer: true } }, chunk('a2'), complete('a1 a2')]);
    assert.deepEqual((await visibleCards(p)).map((c) => [c.question, c.state, c.answer.trim()]), [['Один', 'done', 'a1 a2']]);
    await p.waitForFunction((text) => [...document.querySelectorAll('.notice')].some((n) => n.textContent.includes(text)), 'no X display');
  });

  test('a stop during an overlap ends the answer that never completes', async (t) => {
    const svc = await startServiceWithPage({ api, page });
    const p = await openPage(browser, svc.url);
    t.after(() => p.close());

    // "Один" streams alone, "Два" joins; the stop takes one of them, and only "Один" completes.
    await inject(p, [start('Один'), chunk('a1 '), start('Два'), chunk('b1 '), chunk('a2 ')]);
    await p.setViewportSize({ width: 400, height: 350 });
    assert.deepEqual(
      (await visibleCards(p)).map((c) => [c.state, c.answer.trim(), /одновременно/.test(c.status)]),
      [
        ['streaming', 'a1', true],
        ['streaming', '', true],
      ],
    );
    await screenshot(p, 'overlap-frozen-400x350');
    await inject(p, [{ type: 'generation_stopped' }, complete('a1 a2 ')]);
    const cards = await visibleCards(p);
    assert.deepEqual(
      cards.map((c) => [c.question, c.state, c.answer.trim()]),
      [
        ['Один', 'done', 'a1 a2'],
        ['Два', 'stopped', ''],
      ],
    );
    // Nothing is in flight any more, so the page's own next question goes out at once.
    await ask(p, 'Дальше');
    await p.waitForFunction(() => document.querySelector('.pane:not([hidden]) .card:last-child')?.dataset.state === 'done');
    assert.match((await visibleCards(p)).at(-1).answer, new RegExp(`^${normalText('Дальше')}`));
  });
});
