// Echo of the speakers in the microphone, through the real service binary: the PulseAudio rig
// routes the speakers into the microphone as a laptop without headphones does (a loopback a few
// decibels down and some milliseconds late, plus a weaker room reflection), the interviewer's
// sentences play on the speakers and the user's into the microphone, one of them over the
// interviewer. The fake API knows every sentence by its sound (tests/fixtures/voices.mjs), so
// each upload's transcript names the sentences that can be heard in it.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, startFakeApi, apiEnv, sleep } from '../lib/service.mjs';
import { startPulseRig } from '../lib/pulserig.mjs';
import { Page } from '../lib/wspage.mjs';

const SERVER_UP = /🌐 WebSocket сервер запущен на http:\/\/localhost:(\d+)\n/;

const INTERVIEWER = [
  'Tell me about a time you had to debug a production outage under pressure.',
  'How would you design a rate limiter for a public web service?',
];
const USER = [
  'I would start with a token bucket for every user.',
  'Let me think about where the counters live first.',
];

// The rig, the sentences as WAV files known to the fake API, and the service.
async function setup({ blackhole = true, env = {} } = {}) {
  const rig = await startPulseRig({ blackhole });
  const wav = {};
  for (const text of [...INTERVIEWER, ...USER]) wav[text] = await rig.speech(text);
  const api = await startFakeApi();
  const res = await fetch(`${api.origin}/__voices`, {
    method: 'POST',
    body: JSON.stringify(Object.entries(wav).map(([text, path]) => ({ text, wav: path }))),
  });
  assert.equal(res.status, 200);
  const svc = await startService({
    env: apiEnv(api, {
      DISABLE_NATIVE_HOTKEYS: 'true', TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1',
      // One upload per source at the stop, so each transcript covers the whole recording.
      VOICE_LIVE_TRANSCRIPTION: 'false',
      TMPDIR: mkdtempSync(join(tmpdir(), 'quorvel-echo-tmp-')), ...rig.env, ...env,
    }),
    page: false,
    cwdFiles: { 'modern_ui.html': '<!doctype html><title>t</title>' },
  });
  await svc.waitForStderr(SERVER_UP, 30000);
  const page = await Page.open(svc.port);
  page.svc = svc;
  return { rig, wav, api, svc, page };
}

// Starts a recording and resolves once the sound server has the service's streams (beside the
// loopbacks', which record too).
async function startRecording({ rig, page, svc }, streams) {
  const before = await rig.recorders();
  const from = page.messages.length;
  page.press('voice');
  await page.waitType('recording_start', { from });
  const deadline = Date.now() + 15000;
  while ((await rig.recorders()) !== before + streams) {
    if (Date.now() > deadline) throw new Error(`no ${streams} recorders\n${svc.stdout.slice(-1500)}`);
    await sleep(10);
  }
  return from;
}

// Stops it and returns the transcription message and the uploads' levels of each sentence.
async function stopRecording({ page, api }, from, type = 'separate_transcription') {
  page.press('voice');
  const msg = await page.waitType(type, { from, timeoutMs: 60000 });
  const uploads = (await api.requests()).filter((r) => r.path.endsWith('/audio/transcriptions'));
  return { msg, levels: uploads.map((u) => u.voices) };
}

const has = (text, sentence) => text.includes(sentence);

test('both sources: the microphone keeps all of the user and none of the interviewer, also when both talk at once', async (t) => {
  const ctx = await setup();
  const { rig, wav, page } = ctx;
  await rig.leak({ delayMs: 40, db: -6, room: { delayMs: 55, db: -20 } });
  const from = await startRecording(ctx, 2);
  await rig.play('speakers', wav[INTERVIEWER[0]]);
  await rig.play('micfeed', wav[USER[0]]);
  // The user starts a moment after the interviewer and talks over the rest of the question.
  const over = rig.play('speakers', wav[INTERVIEWER[1]]);
  await sleep(1200);
  await Promise.all([over, rig.play('micfeed', wav[USER[1]])]);
  await sleep(300);
  const { msg, levels } = await stopRecording(ctx, from);
  t.diagnostic(`levels heard (dB): ${JSON.stringify(levels)}`);
  const mic = msg.metadata.microphone_text;
  const sys = msg.metadata.system_audio_text;
  for (const s of INTERVIEWER) assert.ok(!has(mic, s), `the interviewer in the microphone: ${mic}`);
  for (const s of USER) assert.ok(has(mic, s), `the user missing from the microphone: ${mic}`);
  for (const s of INTERVIEWER) assert.ok(has(sys, s), `the interviewer missing from system audio: ${sys}`);
  assert.equal(msg.metadata.microphone_echo, undefined);

  const status = await page.waitType('echo_status', { from });
  t.diagnostic(`echo status: ${status.content} ${JSON.stringify(status.metadata)}`);
  assert.equal(status.metadata.enabled, true);
  // Measured: a delay and a removal figure (their values depend on the rig's streams).
  assert.equal(typeof status.metadata.delay_ms, 'number', JSON.stringify(status.metadata));
  assert.equal(typeof status.metadata.removed_db, 'number', JSON.stringify(status.metadata));
  // The console's status shows the same.
  page.press('status');
  await ctx.svc.waitForStdout(/🔇 Эхоподавление: включено, задержка \d+ мс, убрано эха [\d.]+ дБ/, 10000);
});

test('ECHO_CANCEL=off: the interviewer is heard twice, the echo guard drops the microphone copy, and one notice suggests cancellation', async (t) => {
  const ctx = await setup({ env: { ECHO_CANCEL: 'off' } });
  const { rig, wav, page, svc } = ctx;
  await rig.leak({ delayMs: 40, db: -3 });
  const from = await startRecording(ctx, 2);
  await rig.play('speakers', wav[INTERVIEWER[1]]);
  await sleep(300);
  const { msg, levels } = await stopRecording(ctx, from);
  t.diagnostic(`levels heard (dB): ${JSON.stringify(levels)}`);
  // The duplicate is there: the microphone's upload holds the interviewer's sentence.
  assert.ok(levels.some((l) => l.find((v) => v.text === INTERVIEWER[1]).db > -10), JSON.stringify(levels));
  assert.equal(msg.metadata.microphone_text, '');
  assert.equal(msg.metadata.microphone_echo, INTERVIEWER[1]);
  assert.equal(msg.metadata.system_audio_text, INTERVIEWER[1]);
  await page.waitType('stream_complete', { from, timeoutMs: 30000 });
  await sleep(300);
  const starts = page.messages.slice(from).filter((m) => m.type === 'stream_start');
  assert.deepEqual(starts.map((m) => m.metadata.source), ['system_audio'], 'the echo was answered');
  assert.match(svc.stdout, /🔁 Микрофон повторяет системный звук/);
  const status = await page.waitType('echo_status', { from });
  assert.equal(status.metadata.enabled, false);
  const notice = await page.waitFor((m) => m.type === 'notice' && m.metadata?.id === 'echo', { from });
  assert.match(notice.content, /наушники/);
});

test('a delay that changes mid-recording is followed', async (t) => {
  const ctx = await setup();
  const { rig, wav, page } = ctx;
  const first = await rig.leak({ delayMs: 30, db: -6 });
  const from = await startRecording(ctx, 2);
  await rig.play('speakers', wav[INTERVIEWER[0]]);
  await first.remove();
  await rig.leak({ delayMs: 140, db: -6 });
  await sleep(200);
  await rig.play('speakers', wav[INTERVIEWER[1]]);
  await sleep(300);
  const { msg, levels } = await stopRecording(ctx, from);
  t.diagnostic(`levels heard (dB): ${JSON.stringify(levels)}`);
  const status = await page.waitType('echo_status', { from });
  t.diagnostic(`echo status: ${JSON.stringify(status.metadata)}`);
  for (const s of INTERVIEWER) assert.ok(!has(msg.metadata.microphone_text, s), msg.metadata.microphone_text);
  // The delay measured at the end is the second path's.
  assert.ok(status.metadata.delay_ms > 100, JSON.stringify(status.metadata));
});

test('one source recorded: nothing changes', async (t) => {
  const ctx = await setup({ blackhole: false });
  const { rig, wav, page } = ctx;
  const from = await startRecording(ctx, 1);
  await rig.play('micfeed', wav[USER[0]]);
  await sleep(300);
  page.press('voice');
  const start = await page.waitType('stream_start', { from, timeoutMs: 60000 });
  assert.equal(start.metadata.question, USER[0]);
  await page.waitType('stream_complete', { from, timeoutMs: 30000 });
  assert.equal(page.ofType('echo_status').length, 0);
  assert.ok(!page.messages.some((m) => m.type === 'separate_transcription'));
});

// The speakers leak into the microphone as on a laptop; listening is on once both of its
// streams are connected to the sound server.
async function listenOnLeakingSpeakers({ rig, page, svc }) {
  await rig.leak({ delayMs: 40, db: -3 });
  const before = await rig.recorders();
  page.press('listen');
  await page.waitFor((m) => m.type === 'listening' && m.metadata.listening === true);
  const deadline = Date.now() + 15000;
  while ((await rig.recorders()) !== before + 2) {
    if (Date.now() > deadline) throw new Error(`the streams did not open\n${svc.stdout.slice(-1500)}`);
    await sleep(10);
  }
}

test('listening without cancellation: the interviewer heard in the microphone is marked echo, never the user\'s', async () => {
  const ctx = await setup({ env: { ECHO_CANCEL: 'off', AUTO_ANSWER: 'false' } });
  const { rig, wav, page, svc } = ctx;
  await listenOnLeakingSpeakers(ctx);
  const lineIs = (source, state, text) => (m) => m.type === 'transcript_line' && m.metadata.source === source &&
    m.metadata.state === state && (!text || m.metadata.text === text);
  await rig.play('speakers', wav[INTERVIEWER[1]]);
  await page.waitFor(lineIs('system_audio', 'done', INTERVIEWER[1]), { timeoutMs: 30000 });
  const echo = await page.waitFor(lineIs('microphone', 'echo'), { timeoutMs: 30000 });
  assert.equal(echo.metadata.text, INTERVIEWER[1]);
  await rig.play('micfeed', wav[USER[0]]);
  const own = await page.waitFor(lineIs('microphone', 'done'), { timeoutMs: 30000 });
  assert.equal(own.metadata.text, USER[0]);
  // The echo line never became the user's, neither in the pane nor in the figures.
  const echoStates = page.ofType('transcript_line').filter((m) => m.metadata.id === echo.metadata.id).map((m) => m.metadata.state);
  assert.ok(!echoStates.includes('done'), echoStates.join());
  const status = page.ofType('conversation_status').at(-1).metadata;
  assert.equal(status.utterances, 2);
  assert.match(svc.stdout, /🔁 Микрофон повторяет интервьюера/);
  assert.doesNotMatch(svc.stdout, new RegExp(`🙋 Вы: ${INTERVIEWER[1].replace('?', '\\?')}`));

  // History keeps the interviewer's line and the user's, not the echo as the user's.
  const search = async (q) => {
    const at = page.messages.length;
    page.send({ type: 'history_search', content: q });
    return (await page.waitFor((m) => m.type === 'history_results', { from: at })).metadata.results || [];
  };
  for (let t0 = Date.now(); (await search('token bucket')).length === 0; await sleep(50)) {
    if (Date.now() - t0 > 15000) throw new Error('the user\'s line was not saved');
  }
  const found = await search('rate limiter');
  assert.equal(found.length, 1, JSON.stringify(found));
});

test('listening with cancellation: the interviewer never reaches the microphone\'s lines, the user does', async (t) => {
  const ctx = await setup({ env: { AUTO_ANSWER: 'false' } });
  const { rig, wav, page, svc, api } = ctx;
  await listenOnLeakingSpeakers(ctx);
  const lineIs = (source, state) => (m) => m.type === 'transcript_line' && m.metadata.source === source &&
    m.metadata.state === state;
  const micLines = (from, to) => page.messages.slice(from, to)
    .filter((m) => m.type === 'transcript_line' && m.metadata.source === 'microphone');
  // The call's first words teach the canceller the room (the delay is measured over a couple
  // of seconds, the filter adapts): a trace of them may open a microphone line, but no word of
  // the interviewer is heard in it.
  await rig.play('speakers', wav[INTERVIEWER[0]]);
  await page.waitFor(lineIs('system_audio', 'done'), { timeoutMs: 30000 });
  const warm = page.messages.length;
  const learning = new Set(micLines(0, warm).map((m) => m.metadata.id));
  // From then on the canceller takes the interviewer out before the cutter: no microphone line
  // is uploaded or marked echo, while the user's sentence comes whole. (On a loaded machine a
  // trace of the speakers may still open a line, which ends as noise before any upload.)
  await rig.play('speakers', wav[INTERVIEWER[1]]);
  const heard = await page.waitFor(lineIs('system_audio', 'done'), { from: warm, timeoutMs: 30000 });
  assert.equal(heard.metadata.text, INTERVIEWER[1]);
  await rig.play('micfeed', wav[USER[0]]);
  const own = await page.waitFor(lineIs('microphone', 'done'), { from: warm, timeoutMs: 30000 });
  assert.equal(own.metadata.text, USER[0]);
  const uploads = (await api.requests()).filter((r) => r.path.endsWith('/audio/transcriptions'));
  t.diagnostic(`levels heard (dB): ${JSON.stringify(uploads.map((u) => u.voices))}`);
  const heardInMic = micLines(0).filter((m) => learning.has(m.metadata.id) && m.metadata.text);
  assert.deepEqual(heardInMic.map((m) => m.metadata.text), []);
  const others = micLines(warm).filter((m) => !learning.has(m.metadata.id) && m.metadata.id !== own.metadata.id);
  assert.deepEqual(others.filter((m) => !['speaking', 'empty'].includes(m.metadata.state)).map((m) => m.metadata.state), [],
    JSON.stringify(page.messages.slice(warm).filter((m) => m.type === 'transcript_line')
      .map((m) => [m.metadata.id, m.metadata.source, m.metadata.started, m.metadata.state])));
  assert.doesNotMatch(svc.stdout, /🔁 Микрофон повторяет интервьюера/);

  // Listening stops: the status shows the canceller's figures.
  const from = page.messages.length;
  page.press('listen');
  const status = await page.waitType('echo_status', { from, timeoutMs: 15000 });
  t.diagnostic(`echo status: ${status.content} ${JSON.stringify(status.metadata)}`);
  assert.equal(status.metadata.enabled, true);
  assert.equal(typeof status.metadata.delay_ms, 'number', JSON.stringify(status.metadata));
});
