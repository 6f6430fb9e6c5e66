// A recording's live strip in a real browser: the transcript growing under the recording
// indicator while the question is still being spoken, a level meter per source, and the notice
// for a source that stays silent, from the real service recording a private PulseAudio server.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startFakeApi } from '../lib/service.mjs';
import { startPulseRig } from '../lib/pulserig.mjs';
import { speechWithPauses } from '../lib/speech.mjs';
import { buildPage, launchBrowser, openPage, screenshot, startServiceWithPage } from './harness.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

test('the live transcript and the meters show while recording; a silent source gets one notice', async () => {
  const rig = await startPulseRig({ blackhole: true });
  const api = await startFakeApi({ args: ['--transcript', 'p{samples}'] });
  const svc = await startServiceWithPage({
    api,
    page: buildPage(),
    env: { ...rig.env, TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1' },
  });
  const p = await openPage(browser, svc.url);
  const speech = await speechWithPauses(rig.dir, [
    'What is the difference between a process and a thread?',
    'How do they share memory on Linux systems?',
    'Please give a short example.',
  ]);

  await p.click('.quick[data-hotkey="voice"]');
  await p.waitForSelector('#rec:not([hidden])');
  while ((await rig.recorders()) < 2) await new Promise((r) => setTimeout(r, 20));
  // Only the microphone hears the question; the system audio ("blackhole") stays silent.
  const playing = rig.play('micfeed', speech.path);

  // The first piece's text appears in the microphone's row while the speech goes on.
  await p.waitForFunction(() => /^p\d+/.test(document.querySelector('#live .live-row[data-source="microphone"] .live-text')?.textContent || ''), null, { timeout: 20000 });
  const during = await p.evaluate(() => ({
    recording: !document.getElementById('rec').hidden,
    rows: [...document.querySelectorAll('#live .live-row')].map((r) => ({
      source: r.dataset.source,
      device: r.querySelector('.live-device').textContent,
      meter: parseFloat(r.querySelector('.meter-bar').style.width) || 0,
    })),
  }));
  assert.equal(during.recording, true, 'the text arrives while recording');
  assert.deepEqual(during.rows.map((r) => [r.source, r.device]), [['microphone', 'default'], ['system_audio', 'blackhole']]);
  // The silent source's notice names its device, once.
  await p.waitForFunction(() => [...document.querySelectorAll('#notices .notice')].some((n) => /«blackhole»/.test(n.textContent)), null, { timeout: 20000 });
  assert.equal(await p.$$eval('#notices .notice', (ns) => ns.filter((n) => /«blackhole»/.test(n.textContent)).length), 1);
  await p.waitForFunction(() => parseFloat(document.querySelector('#live .live-row[data-source="microphone"] .meter-bar').style.width) > 20, null, { timeout: 10000 });
  assert.equal(await p.evaluate(() => parseFloat(document.querySelector('#live .live-row[data-source="system_audio"] .meter-bar').style.width) || 0), 0);
  await screenshot(p, 'live-transcript');

  await playing;
  await p.click('.quick[data-hotkey="voice"]');
  // The question's own card shows the whole transcript, and the strip makes way for it.
  await p.waitForFunction(() => document.getElementById('live').hidden && document.querySelector('.duo'), null, { timeout: 30000 });
  const mic = await p.$eval('.duo-col[data-source="microphone"] .duo-transcript', (el) => el.textContent);
  assert.match(mic, /^p\d+ p\d+ p\d+$/, 'three pieces: two pauses and the rest');
  await p.close();
});
