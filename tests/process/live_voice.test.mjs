// A voice question transcribed while it is recorded, through the real service binary, a
// private PulseAudio server and the fake API: pieces cut at the speaker's pauses and uploaded in
// the background, the transcript growing in the page, only the rest left for the stop, a failed
// piece going up again with the next, the one-upload flow when live transcription is off, and
// the level and silence messages of each source.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, startFakeApi, apiEnv, sleep } from '../lib/service.mjs';
import { startPulseRig } from '../lib/pulserig.mjs';
import { speechWithPauses } from '../lib/speech.mjs';
import { Page } from '../lib/wspage.mjs';

const SERVER_UP = /🌐 WebSocket сервер запущен на http:\/\/localhost:(\d+)\n/;

// Every transcript names the audio it came from, so a test can tell which upload's text went
// where: "p<samples>".
const TRANSCRIPT = 'p{samples}';

const SENTENCES = [
  'What is the difference between a process and a thread?',
  'How do they share memory on Linux systems?',
  'And which one would you use for a web server?',
  'Please give a short example.',
];

async function startVoiceService({ rig, env = {}, apiArgs = [] } = {}) {
  const api = await startFakeApi({ args: ['--transcript', TRANSCRIPT, ...apiArgs] });
  const svc = await startService({
    env: apiEnv(api, {
      DISABLE_NATIVE_HOTKEYS: 'true',
      TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1',
      ...rig.env,
      ...env,
    }),
    page: false,
    cwdFiles: { 'modern_ui.html': '<!doctype html><title>t</title>' },
  });
  await svc.waitForStderr(SERVER_UP, 30000);
  const page = await Page.open(svc.port);
  page.svc = svc;
  const script = async (entries) => {
    const r = await fetch(`${api.origin}/__transcripts`, { method: 'POST', body: JSON.stringify(entries) });
    assert.equal(r.status, 200);
  };
  const uploads = async () => (await api.requests()).filter((r) => r.path.endsWith('/audio/transcriptions'));
  return { api, svc, page, script, uploads };
}

// Presses voice, plays `wav` into the sinks, presses voice again 0.4 s after the speech ended.
// Resolves with the recording's length as the service stamped it.
async function record({ page, svc }, rig, wav, { sinks = ['micfeed'], streams = 1 } = {}) {
  const from = page.messages.length;
  const deadline = Date.now() + 15000;
  // The previous recording's streams are gone before the new ones are counted.
  while ((await rig.recorders()) > 0) {
    if (Date.now() > deadline) throw new Error('an earlier recording is still connected');
    await sleep(20);
  }
  page.press('voice');
  const started = await page.waitType('recording_start', { from });
  while ((await rig.recorders()) < streams) {
    if (Date.now() > deadline) throw new Error(`the recording did not start\n${svc.stdout.slice(-1500)}`);
    await sleep(20);
  }
  await Promise.all(sinks.map((s) => rig.play(s, wav)));
  await sleep(400);
  page.press('voice');
  const stopped = await page.waitType('recording_stop', { from });
  return (Date.parse(stopped.timestamp) - Date.parse(started.timestamp)) / 1000;
}

async function explained(ctx, from, checks) {
  try {
    await checks();
  } catch (err) {
    const types = ctx.page.messages.slice(from).map((m) => m.type + (m.metadata?.source ? `(${m.metadata.source})` : ''));
    err.message += `\npage got: ${types.join(' ')}\nservice console:\n${ctx.svc.stdout.slice(-2500)}`;
    throw err;
  }
}

const token = (u) => `p${u.wav.samples}`;

describe('live transcript', () => {
  test('a long question goes up piece by piece at its pauses; a failed piece goes again with the next', async () => {
    const rig = await startPulseRig({ blackhole: false });
    const ctx = await startVoiceService({ rig });
    const { page } = ctx;
    const speech = await speechWithPauses(rig.dir, SENTENCES, { pauseSeconds: 1.0 });
    // The second upload fails once.
    await ctx.script([TRANSCRIPT, { status: 503 }]);
    const from = page.messages.length;
    await explained(ctx, from, async () => {
      const seconds = await record(ctx, rig, speech.path);
      const start = await page.waitType('stream_start', { from, timeoutMs: 30000 });
      await page.waitType('context_update', { from, timeoutMs: 30000 });

      const uploads = await ctx.uploads();
      // Three pauses: three pieces while recording (the second failing), the rest at the stop.
      assert.ok(uploads.length >= 4, `${uploads.length} uploads`);
      const answered = uploads.filter((_, i) => i !== 1);
      // The question is the answered pieces' texts in order, each exactly once.
      assert.equal(start.metadata.question, answered.map(token).join(' '));
      // Nothing left out: the answered pieces hold the whole recording (whole 100 ms chunks),
      // and the failed piece rode with the one after it.
      const total = answered.reduce((n, u) => n + u.wav.samples, 0);
      // A quiet end after the last cut is not uploaded; it is shorter than the pause that ends
      // a piece, so at most that much of the file's own trailing quiet may be missing.
      assert.ok(total / 16000 >= speech.seconds - 0.6 && total / 16000 <= seconds + 0.1,
        `${total / 16000} s uploaded of ${seconds} s, ${speech.seconds} s spoken`);
      assert.ok(uploads[2].wav.samples > uploads[1].wav.samples);
      // Every cut lies in quiet: a piece ends, and the next begins, in the speaker's pause.
      for (const [i, u] of answered.entries()) {
        assert.ok(u.wav.rms > 0.01, `piece ${i} holds speech`);
        if (i < answered.length - 1) assert.ok(u.wav.trailingQuietMs >= 150, `piece ${i} ends in quiet (${u.wav.trailingQuietMs} ms)`);
        if (i > 0) assert.ok(u.wav.leadingQuietMs >= 150, `piece ${i} begins in quiet (${u.wav.leadingQuietMs} ms)`);
      }
      // Each upload carries the text before it as its prompt.
      assert.equal(uploads[0].body.fields.prompt, undefined);
      assert.equal(uploads[1].body.fields.prompt, token(uploads[0]));
      assert.equal(uploads[2].body.fields.prompt, token(uploads[0]));
      assert.equal(uploads[3].body.fields.prompt, `${token(uploads[0])} ${token(uploads[2])}`);

      // The page saw the transcript grow while the recording ran.
      const msgs = page.messages.slice(from);
      const stopAt = msgs.findIndex((m) => m.type === 'recording_stop');
      const live = msgs.slice(0, stopAt).filter((m) => m.type === 'live_transcript');
      assert.ok(live.length >= 2, `${live.length} live transcripts before the stop`);
      for (const m of live) {
        assert.deepEqual(m.metadata, { source: 'microphone', device: 'default' });
        assert.ok(start.metadata.question.startsWith(m.content), `${m.content} is a beginning of the question`);
      }
      assert.equal(live[0].content, token(uploads[0]));
      assert.equal(live[1].content, `${token(uploads[0])} ${token(uploads[2])}`);
      // Only the rest went up after the stop, if it held speech: a last sentence cut at the
      // pause after it leaves nothing but quiet, which is not uploaded.
      const stopMs = Date.parse(msgs[stopAt].timestamp);
      assert.ok(uploads.filter((u) => u.began >= stopMs).length <= 1);

      // Levels came a few times a second, loud while the speech played; no silence notice.
      const levels = msgs.slice(0, stopAt).filter((m) => m.type === 'audio_level');
      assert.ok(levels.length >= seconds * 3, `${levels.length} levels in ${seconds} s`);
      for (const m of levels) {
        assert.equal(m.metadata.source, 'microphone');
        assert.equal(m.metadata.device, 'default');
        assert.ok(m.metadata.peak_db >= m.metadata.rms_db);
      }
      assert.ok(levels.some((m) => m.metadata.rms_db > -30), 'speech shows on the meter');
      assert.equal(msgs.filter((m) => m.type === 'audio_silence').length, 0);
      assert.equal(msgs.slice(stopAt).filter((m) => m.type === 'audio_level').length, 0, 'no levels after the stop');
    });
  });

  test('VOICE_LIVE_TRANSCRIPTION=false: one upload of the whole recording at the stop', async () => {
    const rig = await startPulseRig({ blackhole: false });
    const ctx = await startVoiceService({ rig, env: { VOICE_LIVE_TRANSCRIPTION: 'false' } });
    const { page } = ctx;
    const speech = await speechWithPauses(rig.dir, SENTENCES.slice(0, 2), { pauseSeconds: 1.0 });
    const from = page.messages.length;
    await explained(ctx, from, async () => {
      const seconds = await record(ctx, rig, speech.path);
      const start = await page.waitType('stream_start', { from, timeoutMs: 30000 });
      const uploads = await ctx.uploads();
      assert.equal(uploads.length, 1);
      assert.equal(uploads[0].body.fields.prompt, undefined);
      assert.ok(uploads[0].wav.samples / 16000 >= speech.seconds && uploads[0].wav.samples / 16000 <= seconds + 0.1);
      assert.equal(start.metadata.question, token(uploads[0]));
      const msgs = page.messages.slice(from);
      assert.equal(msgs.filter((m) => m.type === 'live_transcript').length, 0);
      assert.ok(msgs.filter((m) => m.type === 'audio_level').length >= seconds * 3);
    });
  });

  test('two sources: each transcribed live; a silent one gets one notice naming its device', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const ctx = await startVoiceService({ rig });
    const { page, svc } = ctx;
    const speech = await speechWithPauses(rig.dir, SENTENCES.slice(0, 3), { pauseSeconds: 1.0 });
    const from = page.messages.length;
    await explained(ctx, from, async () => {
      // The other side speaks; the microphone stays silent.
      const seconds = await record(ctx, rig, speech.path, { sinks: ['speakers'], streams: 2 });
      const sep = await page.waitType('separate_transcription', { from, timeoutMs: 30000 });
      const uploads = await ctx.uploads();
      // Every upload's text is in exactly one of the two transcripts, once.
      const micTokens = sep.metadata.microphone_text.split(' ');
      const sysTokens = sep.metadata.system_audio_text.split(' ');
      assert.deepEqual([...micTokens, ...sysTokens].sort(), uploads.map(token).sort());
      assert.ok(sysTokens.length >= 3, `${sysTokens.length} pieces of the other side`);
      // Each transcript covers its whole source (both sources recorded the same time), except
      // a quiet end after the last cut, which is not uploaded.
      const sum = (tokens) => tokens.reduce((n, t) => n + Number(t.slice(1)), 0);
      assert.ok(sum(sysTokens) <= sum(micTokens) + 1600, `${sum(micTokens)} and ${sum(sysTokens)} samples`);
      // ...and holds the whole question that was played, but for the end of the quiet that
      // espeak leaves after its last word (the last cut lies in it).
      assert.ok(sum(sysTokens) / 16000 >= speech.seconds - 0.4 && sum(sysTokens) / 16000 <= seconds + 0.1,
        `${sum(sysTokens) / 16000} s of ${seconds} s, ${speech.seconds} s spoken`);
      // The silent side was not cut: no pause after speech in it.
      assert.equal(micTokens.length, 1);

      const msgs = page.messages.slice(from);
      const stopAt = msgs.findIndex((m) => m.type === 'recording_stop');
      const live = msgs.slice(0, stopAt).filter((m) => m.type === 'live_transcript');
      assert.ok(live.some((m) => m.metadata.source === 'system_audio'));
      // One notice, for the microphone, naming its device.
      const notices = msgs.filter((m) => m.type === 'audio_silence');
      assert.equal(notices.length, 1);
      assert.deepEqual(notices[0].metadata, { source: 'microphone', device: 'default' });
      assert.match(notices[0].content, /«default»/);
      assert.match(svc.stdout, /🔇 С устройства «default» нет звука уже 3 секунды/);
      const levels = msgs.slice(0, stopAt).filter((m) => m.type === 'audio_level');
      for (const source of ['microphone', 'system_audio']) {
        assert.ok(levels.filter((m) => m.metadata.source === source).length >= seconds * 3, source);
      }
      assert.ok(levels.filter((m) => m.metadata.source === 'microphone').every((m) => m.metadata.peak_db <= -60));
      assert.equal(levels.find((m) => m.metadata.source === 'system_audio').metadata.device, 'blackhole');
    });
  });
});
