// The conversation pane in a real browser: listening switched on from the page, the two sides'
// lines labelled with their times, the decision on each interviewer line, the answer that came
// on its own, and listening switched off again, from the real service hearing a private
// PulseAudio server.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startFakeApi } from '../lib/service.mjs';
import { startPulseRig } from '../lib/pulserig.mjs';
import { buildPage, launchBrowser, openPage, screenshot, startServiceWithPage } from './harness.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

test('the pane shows both sides labelled, the decisions, and the answer given on its own', async () => {
  const rig = await startPulseRig({ blackhole: true });
  const api = await startFakeApi({ args: ['--transcripts', JSON.stringify(['Что такое хеш-таблица?', 'Пары ключ-значение.', 'Ага.'])] });
  const svc = await startServiceWithPage({
    api,
    page: buildPage(),
    env: { ...rig.env, TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1' },
  });
  const p = await openPage(browser, svc.url);
  const [question, reply, okay] = await Promise.all([
    rig.speech('What is a hash map?'), rig.speech('Pairs of keys and values.'), rig.speech('Okay.')]);

  await p.click('#listen');
  await p.waitForSelector('body.listening #answer-now:not([hidden])');
  await p.waitForFunction(() => /Слушаю/.test(document.querySelector('.transcript-status')?.textContent || ''));
  while ((await rig.recorders()) < 2) await new Promise((r) => setTimeout(r, 20));

  const lineCount = (n) => p.waitForFunction((k) => document.querySelectorAll('.transcript .line[data-state="done"]').length >= k, n, { timeout: 20000 });
  await rig.play('speakers', question);
  await lineCount(1);
  await p.waitForFunction(() => document.querySelector('.card.conversation-answer')?.dataset.state === 'done', null, { timeout: 20000 });
  await rig.play('micfeed', reply);
  await lineCount(2);
  await rig.play('speakers', okay);
  await lineCount(3);
  await p.waitForFunction(() => document.querySelectorAll('.transcript .line-decision:not([hidden])').length >= 2, null, { timeout: 20000 });

  const shown = await p.$$eval('.transcript .line', (ls) => ls.map((l) => ({
    who: l.querySelector('.line-who').textContent,
    time: l.querySelector('.line-time').textContent,
    text: l.querySelector('.line-text').textContent,
    decision: l.querySelector('.line-decision')?.hidden ? '' : l.querySelector('.line-decision')?.dataset.decision || '',
    answerThis: !!l.querySelector('.answer-this'),
  })));
  assert.deepEqual(shown.map((l) => [l.who, l.text, l.decision, l.answerThis]), [
    ['Интервьюер', 'Что такое хеш-таблица?', 'answered', true],
    ['Вы', 'Пары ключ-значение.', '', false],
    ['Интервьюер', 'Ага.', 'skipped', true],
  ]);
  for (const l of shown) assert.match(l.time, /^\d\d:\d\d:\d\d$/);
  const cards = await p.$$eval('.card.conversation-answer', (cs) => cs.map((c) => c.querySelector('.question').textContent));
  assert.deepEqual(cards, ['Что такое хеш-таблица?']);
  await screenshot(p, 'conversation-pane');

  // A microphone line that turned out to be the speakers heard again is marked so, its words
  // struck out, not shown as the user's.
  await p.evaluate(() => window.ws.dispatchEvent(new MessageEvent('message', { data: JSON.stringify({
    type: 'transcript_line',
    metadata: { id: 1e6, source: 'microphone', label: 'Вы', started: new Date().toISOString(), state: 'echo', text: 'Что такое хеш-таблица?' },
  }) })));
  const echo = await p.$eval('.transcript .line[data-id="1000000"]', (l) => ({
    state: l.dataset.state, mark: l.querySelector('.line-state').textContent,
    struck: getComputedStyle(l.querySelector('.line-text')).textDecorationLine,
  }));
  assert.deepEqual(echo, { state: 'echo', mark: 'эхо: повтор интервьюера', struck: 'line-through' });

  await p.click('#listen');
  await p.waitForFunction(() => !document.body.classList.contains('listening'));
  await p.close();
});
