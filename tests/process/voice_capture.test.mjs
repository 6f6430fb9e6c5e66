// The capture itself, through the real service binary and a private PulseAudio server: a
// recording holds what the devices delivered between the two presses (also the first one after
// start, and with a player that hands the sound server large blocks), a device that fails
// mid-recording ends the recording visibly and its audio is answered, quick toggles never
// overlap two recordings' streams, and two sources' uploads are in flight together.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, startFakeApi, apiEnv, sleep, killAtExit, sanitizerBuild } from '../lib/service.mjs';
import { startPulseRig } from '../lib/pulserig.mjs';
import { Page } from '../lib/wspage.mjs';

const SERVER_UP = /🌐 WebSocket сервер запущен на http:\/\/localhost:(\d+)\n/;

async function startVoiceService({ rig, env = {}, apiArgs = [] }) {
  const scratch = mkdtempSync(join(tmpdir(), 'quorvel-capture-tmp-'));
  const api = await startFakeApi({ args: apiArgs });
  const svc = await startService({
    env: apiEnv(api, {
      DISABLE_NATIVE_HOTKEYS: 'true', TRANSCRIPTION_PROVIDER: 'openai',
      OPENAI_WHISPER_MODEL: 'whisper-1', TMPDIR: scratch, ...rig.env, ...env,
    }),
    page: false,
    cwdFiles: { 'modern_ui.html': '<!doctype html><title>t</title>' },
  });
  await svc.waitForStderr(SERVER_UP, 30000);
  const page = await Page.open(svc.port);
  page.svc = svc;
  const uploads = async () => (await api.requests()).filter((r) => r.path.endsWith('/audio/transcriptions'));
  return { api, svc, page, uploads };
}

// A 440 Hz tone at half scale, as a 48 kHz mono WAV file.
function toneFile(dir, seconds) {
  const rate = 48000;
  const n = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + 2 * n);
  buf.write('RIFF', 0, 'latin1');
  buf.writeUInt32LE(36 + 2 * n, 4);
  buf.write('WAVEfmt ', 8, 'latin1');
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(2 * rate, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36, 'latin1');
  buf.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(16383 * Math.sin(2 * Math.PI * 440 * i / rate)), 44 + 2 * i);
  const path = join(dir, `tone-${seconds}.wav`);
  writeFileSync(path, buf);
  return path;
}

// Plays a file into a sink in the background; resolves once the sound server has the stream.
async function startPlayer(rig, sink, file, args = []) {
  const before = (await rig.pactl('list', 'short', 'sink-inputs')).trim().split('\n').filter(Boolean).length;
  const p = spawn('paplay', ['-s', rig.server, `--device=${sink}`, ...args, file],
    { env: { ...process.env, ...rig.env }, stdio: 'ignore' });
  killAtExit(p);
  const deadline = Date.now() + 10000;
  while ((await rig.pactl('list', 'short', 'sink-inputs')).trim().split('\n').filter(Boolean).length <= before) {
    if (Date.now() > deadline) throw new Error('the player did not connect');
    await sleep(20);
  }
  return p;
}

// Waits until the sound server has exactly `n` recording streams: the service's streams have
// closed (0) or opened (1 or 2).
async function waitRecorders(rig, n, what, svc) {
  const deadline = Date.now() + 15000;
  while ((await rig.recorders()) !== n) {
    if (Date.now() > deadline) throw new Error(`${what}: the sound server never had ${n} recorders\n${svc.stdout.slice(-1500)}`);
    await sleep(10);
  }
}

const stamp = (m) => Date.parse(m.timestamp);

describe('the ends of a recording', () => {
  // paplay's default asks for 2 s of buffer, the way music and video players play; the other
  // player asks for 20 ms, as a call application does.
  for (const [player, args] of [['a player with a large buffer', []], ['a low-latency player', ['--latency-msec=20']]]) {
    test(`${player}: each recording holds the audio between the presses, the first one too`, async (t) => {
      const rig = await startPulseRig({ blackhole: false });
      const tone = toneFile(rig.dir, 60);
      const ctx = await startVoiceService({ rig });
      const { page, svc } = ctx;
      const p = await startPlayer(rig, 'micfeed', tone, args);
      // The tone reaches the monitor before the first press.
      await sleep(700);
      for (let round = 0; round < 3; round++) {
        await waitRecorders(rig, 0, 'before the press', svc);
        const from = page.messages.length;
        page.press('voice');
        const start = await page.waitType('recording_start', { from });
        await sleep(1500 + 200 * round);
        page.press('voice');
        const stop = await page.waitType('recording_stop', { from });
        await page.waitType('stream_complete', { from, timeoutMs: 30000 });
        const upload = (await ctx.uploads())[round];
        const heldMs = upload.wav.samples / 16;
        const pressedMs = stamp(stop) - stamp(start);
        t.diagnostic(`round ${round}: ${heldMs.toFixed(1)} ms of audio for ${pressedMs} ms between the presses; ` +
          `quiet ${upload.wav.leadingQuietMs.toFixed(1)} ms at the start, ${upload.wav.trailingQuietMs.toFixed(1)} ms at the end`);
        // Never more than the presses span, and nothing missing at the stop.
        assert.ok(heldMs <= pressedMs + 50, `round ${round}: ${heldMs} ms of audio for ${pressedMs} ms`);
        // At the start, the time the device takes to open is all that may be missing: well
        // under 50 ms on a machine with time to spare, far more on one with many times more
        // work than cores (where the page's message itself can wait that long).
        const slack = !sanitizerBuild && loadavg()[0] < cpus().length ? 50 : 400;
        assert.ok(pressedMs - heldMs <= slack, `round ${round}: ${heldMs} ms of audio for ${pressedMs} ms, load ${loadavg()[0]}`);
        assert.ok(upload.wav.leadingQuietMs <= 50 && upload.wav.trailingQuietMs <= 50,
          `round ${round}: tone missing at an end: ${JSON.stringify(upload.wav)}`);
      }
      p.kill('SIGKILL');
    });
  }
});

describe('a device that fails mid-recording', () => {
  const cases = [
    // A device that stays open but delivers nothing any more (a hung driver, a suspended source).
    ['the source stops delivering', async (rig) => rig.pactl('suspend-sink', 'micfeed', '1')],
    ['the sound server ends', async (rig) => rig.kill()],
  ];
  for (const [what, fail] of cases) {
    test(`${what}: the recording ends, the page is told which device, and what was recorded is answered`, async (t) => {
      const rig = await startPulseRig({ blackhole: false });
      const tone = toneFile(rig.dir, 30);
      const ctx = await startVoiceService({ rig });
      const { page, svc } = ctx;
      await startPlayer(rig, 'micfeed', tone, ['--latency-msec=20']);
      await sleep(500);
      const from = page.messages.length;
      page.press('voice');
      const start = await page.waitType('recording_start', { from });
      await waitRecorders(rig, 1, 'the recording', svc);
      await sleep(1200);
      const failedAt = Date.now();
      await fail(rig);
      const stop = await page.waitType('recording_stop', { from });
      t.diagnostic(`recording_stop ${Date.now() - failedAt} ms after the failure`);
      const err = await page.waitFor((m) => m.type === 'error', { from });
      assert.match(err.content, /«default»/);
      await svc.waitForStdout(/❌ Ошибка чтения аудио: /);
      // Answered as if stop had been pressed: one upload of what was recorded, and its answer.
      await page.waitType('stream_complete', { from, timeoutMs: 30000 });
      const [upload] = await ctx.uploads();
      const heldMs = upload.wav.samples / 16;
      t.diagnostic(`${heldMs} ms of audio, ${stamp(stop) - stamp(start)} ms recorded`);
      assert.ok(heldMs >= 1000, `${heldMs} ms of audio`);
      assert.ok(upload.wav.rms > 0.1, 'the tone was recorded');
      // Not left "recording": the next press starts a new recording (which may fail at once).
      const from2 = page.messages.length;
      page.press('voice');
      await page.waitType('recording_start', { from: from2 });
      assert.doesNotMatch(svc.stdout, /Запись уже активна/);
      assert.ok(svc.running);
    });
  }
});

test('a storm of 100 voice toggles: every recording is answered or reported empty, and the service keeps running', async (t) => {
  const rig = await startPulseRig({ blackhole: true });
  const ctx = await startVoiceService({ rig, apiArgs: ['--scenario', 'chunks:3'] });
  const { page, svc } = ctx;
  const from = page.messages.length;
  for (let i = 0; i < 100; i++) {
    page.press('voice');
    await sleep(10 + Math.random() * 50);
  }
  const count = (type) => page.messages.slice(from).filter((m) => m.type === type).length;
  await page.waitFor(() => count('recording_start') === 50 && count('recording_stop') === 50,
    { timeoutMs: 30000, what: '50 starts and 50 stops' });
  // Each stop ends in one of the two: no audio to answer, or a two-source answer, whose
  // separate_transcription always comes.
  const empty = () => (svc.stdout.match(/⚠️ Нет аудио данных для обработки/g) || []).length;
  await page.waitFor(() => empty() + count('separate_transcription') === 50,
    { timeoutMs: 120000, what: 'every recording answered or reported empty' });
  t.diagnostic(`${empty()} recordings were empty, ${count('separate_transcription')} answered`);
  await waitRecorders(rig, 0, 'after the storm', svc);
  assert.ok(svc.running);
  assert.doesNotMatch(svc.stderr, /ThreadSanitizer|AddressSanitizer|runtime error/);

  // And a recording after it works as ever.
  const from2 = page.messages.length;
  page.press('voice');
  await page.waitType('recording_start', { from: from2 });
  await waitRecorders(rig, 2, 'the recording after the storm', svc);
  await sleep(500);
  page.press('voice');
  await page.waitType('separate_transcription', { from: from2, timeoutMs: 30000 });
  assert.ok(svc.running);
});

test('a recording started right after a stop gets the devices quickly', async (t) => {
  const rig = await startPulseRig({ blackhole: true });
  const tone = toneFile(rig.dir, 30);
  const ctx = await startVoiceService({ rig });
  const { page, svc } = ctx;
  await startPlayer(rig, 'micfeed', tone, ['--latency-msec=20']);
  await startPlayer(rig, 'speakers', tone, ['--latency-msec=20']);
  await sleep(500);
  const from = page.messages.length;
  page.press('voice');
  await page.waitType('recording_start', { from });
  await waitRecorders(rig, 2, 'the first recording', svc);
  await sleep(1000);
  page.press('voice');
  const stop1 = await page.waitType('recording_stop', { from });
  page.press('voice');
  const start2 = await page.waitType('recording_start', { from: page.messages.indexOf(stop1) });
  await sleep(1000);
  page.press('voice');
  const stop2 = await page.waitType('recording_stop', { from: page.messages.indexOf(start2) });
  await page.waitFor(() => page.messages.slice(from).filter((m) => m.type === 'separate_transcription').length === 2,
    { timeoutMs: 30000, what: 'both recordings answered' });
  const uploads = await ctx.uploads();
  assert.equal(uploads.length, 4);
  const pressedMs = stamp(stop2) - stamp(start2);
  const held = uploads.slice(2).map((u) => u.wav.samples / 16);
  t.diagnostic(`second recording: ${held.join(' and ')} ms of audio for ${pressedMs} ms between its presses, ` +
    `started ${stamp(start2) - stamp(stop1)} ms after the stop`);
  // The first one's streams are closed and the second one's opened in well under a period.
  for (const h of held) assert.ok(pressedMs - h <= 100, `${h} ms of audio for ${pressedMs} ms`);
});
