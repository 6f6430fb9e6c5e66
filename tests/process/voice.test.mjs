// Voice questions through the real service binary and a private PulseAudio server: devices as
// the page sees them, recordings from one and two devices, the WAV that reaches the API, the
// one-question and two-answer flows, and the failures.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, writeFileSync, readFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startService, startFakeApi, apiEnv, sleep, repoRoot, sanitizerBuild } from '../lib/service.mjs';
import { startPulseRig } from '../lib/pulserig.mjs';
import { Page } from '../lib/wspage.mjs';

const run = promisify(execFile);
const SERVER_UP = /🌐 WebSocket сервер запущен на http:\/\/localhost:(\d+)\n/;
const HAS_SOUND_HARDWARE = existsSync('/dev/snd');


// The service beside a fake API, recording into a private temporary directory that the fake
// looks into while an upload is in flight.
async function startVoiceService({ rig, env = {}, apiArgs = [] } = {}) {
  const scratch = mkdtempSync(join(tmpdir(), 'quorvel-voice-tmp-'));
  const api = await startFakeApi({ args: ['--upload-dir', scratch, ...apiArgs] });
  const svc = await startService({
    env: apiEnv(api, {
      DISABLE_NATIVE_HOTKEYS: 'true',
      TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1',
      TMPDIR: scratch,
      ...(rig ? rig.env : {}),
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
  const chats = async () => (await api.requests()).filter((r) => r.path.endsWith('/chat/completions'));
  return { api, svc, page, scratch, script, uploads, chats };
}

// Waits until the sound server has exactly `n` recording streams (the rig's own tools record
// nothing between tests).
async function waitRecorders(rig, n, svc) {
  const deadline = Date.now() + 15000;
  while ((await rig.recorders()) !== n) {
    if (Date.now() > deadline) throw new Error(`the sound server never had ${n} recording streams\n${svc.stdout.slice(-1500)}`);
    await sleep(20);
  }
}

// Presses voice, keeps speech going into `sink` for about `seconds`, presses voice again.
// Resolves with the recording's length as the service stamped it.
async function record(ctx, rig, { seconds = 2, sinks = ['micfeed'], text = 'What is a hash map in Java', stopWith = 'voice', startWith = 'voice' } = {}) {
  const { page, svc } = ctx;
  const wav = await rig.speech(text);
  const from = page.messages.length;
  const streams = svc.stdout.includes('системное аудио: blackhole') ? 2 : 1;
  // The previous recording's streams close after its stop, before the next recording opens
  // its own: wait until they are gone, then until the new ones are there.
  await waitRecorders(rig, 0, svc);
  page.press(startWith);
  const started = await page.waitType('recording_start', { from });
  // Timing starts once the service's streams are connected to the sound server.
  await waitRecorders(rig, streams, svc);
  // The recording lasts `seconds`, and longer when the sound server is slow to play the
  // speech: a question cut off by the stop would fail the test for the rig's sake.
  const played = Promise.all(sinks.map((s) => rig.play(s, wav).catch(() => {})));
  await sleep(seconds * 1000);
  if (!(await Promise.race([played.then(() => true), sleep(0).then(() => false)]))) {
    await played;
    await sleep(300);
  }
  page.press(stopWith);
  const stopped = await page.waitType('recording_stop', { from });
  return (Date.parse(stopped.timestamp) - Date.parse(started.timestamp)) / 1000;
}


// Runs a test's checks; a failure carries what the page was sent and the service's console
// tail, so a rare failure in CI can be read from its log alone.
async function explained(ctx, from, checks) {
  try {
    await checks();
  } catch (err) {
    const types = ctx.page.messages.slice(from).map((m) => m.type + (m.metadata?.source ? `(${m.metadata.source})` : ''));
    err.message += `\npage got: ${types.join(' ')}\nservice console:\n${ctx.svc.stdout.slice(-2500)}`;
    throw err;
  }
}

function wavFiles(dir) {
  return readdirSync(dir).filter((f) => /^audio_.*\.wav$/.test(f));
}

function checkWav(upload, { speech }) {
  const { header, samples, rms, bytes } = upload.wav;
  assert.deepEqual(header, {
    riff: 'RIFF', riffSize: 36 + 2 * samples, wave: 'WAVE', fmt: 'fmt ', fmtSize: 16, format: 1,
    channels: 1, sampleRate: 16000, byteRate: 32000, blockAlign: 2, bitsPerSample: 16,
    data: 'data', dataSize: 2 * samples,
  });
  assert.equal(bytes, 44 + 2 * samples);
  assert.match(upload.body.files.file.filename, /^audio_\d+\.wav$/);
  assert.equal(upload.body.fields.model, 'whisper-1');
  if (speech) assert.ok(rms > 0.01, `speech should be audible, rms ${rms}`);
  else assert.ok(rms < 0.001, `silence expected, rms ${rms}`);
  // The file existed, owner-only, while it was being uploaded.
  assert.deepEqual(upload.tempFile, { exists: true, mode: 0o600 });
}

describe('devices', () => {
  test('with a blackhole device both roles are chosen at start and the page can change them', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const { svc, page } = await startVoiceService({ rig });
    assert.match(svc.stdout, /✅ Аудио система инициализирована\n/);
    assert.match(svc.stdout, /✅ Автоматически выбран микрофон: default\n/);
    assert.match(svc.stdout, /✅ Автоматически выбрано системное аудио: blackhole\n/);
    assert.doesNotMatch(svc.stdout, /BlackHole не найден/);
    // The probing chatter of absent cards and JACK stays off the console.
    assert.doesNotMatch(svc.stderr, /ALSA lib|jack server|JackShm/);

    page.send({ type: 'get_audio_devices' });
    const list = await page.waitType('audio_devices');
    const m = list.metadata;
    const names = m.microphone_devices.map((d) => d.name);
    assert.ok(names.includes('default') && names.includes('blackhole') && names.includes('pulse'), names.join());
    assert.deepEqual(m.system_audio_devices, m.microphone_devices);
    m.microphone_devices.forEach((d, i) => {
      assert.equal(d.index, i);
      assert.ok(d.maxInputChannels >= 1);
      assert.equal(d.isDefault, d.name === 'default');
      assert.deepEqual(Object.keys(d), ['index', 'name', 'maxInputChannels', 'isDefault']);
    });
    assert.equal(m.current_microphone_index, names.indexOf('default'));
    assert.equal(m.current_system_audio_index, names.indexOf('blackhole'));

    page.send({ type: 'check_blackhole' });
    assert.deepEqual((await page.waitType('blackhole_status')).metadata, { available: true });

    page.send({ type: 'set_microphone_device', deviceIndex: names.indexOf('pulse') });
    assert.equal((await page.waitType('microphone_device_set')).content, 'pulse');
    await svc.waitForStdout('✅ Выбран микрофон: pulse\n');
    page.send({ type: 'set_system_audio_device', deviceIndex: names.length });
    const err = await page.waitType('error');
    assert.equal(err.content, `Failed to set system audio device: неверный индекс устройства: ${names.length}`);
    page.send({ type: 'get_audio_devices' });
    const again = await page.waitFor((x) => x.type === 'audio_devices', { from: page.messages.indexOf(err) });
    assert.equal(again.metadata.current_microphone_index, names.indexOf('pulse'));
    assert.equal(again.metadata.current_system_audio_index, names.indexOf('blackhole'));
  });

  test('without one, the Linux instructions are printed and only the microphone is chosen', async () => {
    const rig = await startPulseRig({ blackhole: false });
    const { svc, page } = await startVoiceService({ rig });
    const out = svc.stdout;
    assert.match(out, /✅ Автоматически выбран микрофон: default\n/);
    assert.match(out, /⚠️ BlackHole не найден!/);
    assert.match(out, /add-blackhole-device\.sh/);
    assert.ok(out.indexOf('BlackHole не найден') < out.indexOf('💡 Вы можете изменить устройства в веб-интерфейсе'));
    page.send({ type: 'check_blackhole' });
    assert.deepEqual((await page.waitType('blackhole_status')).metadata, { available: false });
    page.send({ type: 'get_audio_devices' });
    const m = (await page.waitType('audio_devices')).metadata;
    assert.equal(m.current_system_audio_index, -1);
    assert.equal(m.microphone_devices[m.current_microphone_index].name, 'default');
  });

  test('the blackhole script adds the device once, keeps the user file, and the service finds it', async () => {
    const rig = await startPulseRig({ blackhole: false, asoundrc: '# my own settings\npcm.mine {\n  type null\n}' });
    const script = join(repoRoot, 'scripts', 'add-blackhole-device.sh');
    const env = { ...process.env, ...rig.env };
    const first = await run(script, [], { env });
    assert.match(first.stdout, /Added the 'blackhole' device/);
    const second = await run(script, [], { env });
    assert.match(second.stdout, /already defines the 'blackhole' device/);
    const text = readFileSync(join(rig.home, '.asoundrc'), 'utf8');
    assert.ok(text.startsWith('# my own settings\npcm.mine {\n  type null\n}\n'), text);
    assert.equal(text.split('pcm.blackhole').length - 1, 1);
    await assert.rejects(run(script, ['--sink', 'x"; evil'], { env }), /invalid sink name/);

    const { svc } = await startVoiceService({ rig });
    assert.match(svc.stdout, /✅ Автоматически выбрано системное аудио: blackhole\n/);
  });

  test('a machine without any sound starts, says why in the page, and a voice press fails clearly',
    { skip: HAS_SOUND_HARDWARE && 'this machine has sound hardware' }, async () => {
      const home = mkdtempSync(join(tmpdir(), 'quorvel-nosound-'));
      mkdirSync(join(home, '.config', 'pulse'), { recursive: true });
      writeFileSync(join(home, '.config', 'pulse', 'client.conf'), 'autospawn = no\n');
      const ctx = await startVoiceService({
        env: { HOME: home, PULSE_SERVER: `unix:${join(home, 'no-such-socket')}`, XDG_CONFIG_HOME: join(home, '.config') },
      });
      const { svc, page } = ctx;
      assert.match(svc.stdout, /⚠️ Предупреждение при автоматическом выборе устройств: ошибка получения устройства по умолчанию: в системе нет ни одного устройства ввода звука/);
      // The banner follows the gateway's start, which is all the page waited for.
      await svc.waitForStdout(/🎯 QuorvelBot ГОТОВ/);
      assert.doesNotMatch(svc.stderr, /ALSA lib|jack server/);
      page.send({ type: 'get_audio_devices' });
      const err = await page.waitType('error');
      assert.match(err.content, /^Failed to get audio devices: ошибка получения устройства по умолчанию: в системе нет ни одного устройства ввода звука/);

      page.press('voice');
      await svc.waitForStdout(/❌ Ошибка получения устройства по умолчанию: в системе нет/);
      // The page was told a recording started; it hears that it ended, and why.
      await page.waitType('recording_stop');
      const failed = await page.waitFor((m) => m.type === 'error' && /Ошибка получения устройства/.test(m.content));
      await svc.waitForStdout(`] ${failed.content}\n`, 10000);  // the console's own words
      // Not stuck in "recording": the next press tries again.
      const from = page.messages.length;
      page.press('voice');
      await page.waitType('recording_start', { from });
      await page.waitType('recording_stop', { from });
      assert.doesNotMatch(svc.stdout, /Запись уже активна/);
      assert.ok(svc.running);
    });
});

describe('recording and answering', () => {
  test('one device: about 2 s of speech becomes one WAV, one question and one history entry', async (t) => {
    const rig = await startPulseRig({ blackhole: false });
    const ctx = await startVoiceService({ rig });
    const { page, svc, scratch } = ctx;
    await ctx.script(['Как работает HashMap в Java?']);
    const from = page.messages.length;
    const seconds = await record(ctx, rig, { seconds: 2.05 });
    await page.waitType('context_update', { from, timeoutMs: 30000 });

    const [upload] = await ctx.uploads();
    checkWav(upload, { speech: true });
    // The audio between the two presses, within 50 ms (tests/process/voice_capture.test.mjs
    // holds the exact checks); the time from the press to the streams' start is all it may
    // lack, and that can be long on a busy machine.
    const heldSeconds = upload.wav.samples / 16000;
    t.diagnostic(`${heldSeconds} s of audio for a recording of ${seconds} s, load average ${loadavg()[0]}`);
    assert.ok(heldSeconds <= seconds + 0.05 && heldSeconds >= seconds / 4, `${heldSeconds} s for ${seconds} s`);
    if (!sanitizerBuild && loadavg()[0] < cpus().length / 2 && seconds - heldSeconds > 0.05) {
      // Only a quiet end after a cut at a pause is left out of the upload: it holds at least the
      // spoken part of the sentence, up to its last audible sample.
      const wav = readFileSync(await rig.speech('What is a hash map in Java'));
      let last = 0;
      for (let i = 44; i + 1 < wav.length; i += 2) if (Math.abs(wav.readInt16LE(i)) > 328) last = i;
      const spokenSeconds = (last - 44) / wav.readUInt32LE(28);
      assert.ok(heldSeconds >= spokenSeconds, `${heldSeconds} s for ${seconds} s (${spokenSeconds} s spoken) on a quiet machine`);
    }
    assert.deepEqual(wavFiles(scratch), [], 'the temporary WAV is removed');
    assert.match(svc.stdout, /🎤 Используем микрофон: default\n/);
    assert.match(svc.stdout, /🔴 Останавливаем запись\.\.\.\n/);

    const types = page.messages.slice(from).map((m) => m.type);
    // The recording's levels (and live transcript) come between its start and stop.
    const during = ['stream_chunk', 'audio_level', 'live_transcript'];
    assert.deepEqual(types.filter((t) => !during.includes(t)),
      ['recording_start', 'recording_stop', 'stream_start', 'stream_complete', 'context_update']);
    const start = page.messages.slice(from).find((m) => m.type === 'stream_start');
    assert.equal(start.metadata.question_type, 'voice');
    assert.equal(start.metadata.question, 'Как работает HashMap в Java?');
    assert.equal(start.metadata.source, undefined);
    assert.deepEqual(page.ofType('context_update').at(-1).metadata, { dialog_count: 1, char_count: page.ofType('context_update').at(-1).metadata.char_count });
    assert.match(svc.stdout, /💡 Готов к следующему вопросу!/);
    // The single-source path sends even a filler transcript.
    await ctx.script(['thank you']);
    const from2 = page.messages.length;
    await record(ctx, rig, { seconds: 1.5 });
    const start2 = await page.waitType('stream_start', { from: from2 });
    assert.equal(start2.metadata.question, 'thank you');
  });

  test('silence is recorded as silence; the stopping press picks the prompt', async () => {
    const rig = await startPulseRig({ blackhole: false });
    const ctx = await startVoiceService({ rig });
    const { page } = ctx;
    await ctx.script(['Спроектируй URL shortener']);
    const from = page.messages.length;
    await record(ctx, rig, { seconds: 1.5, sinks: [], startWith: 'voice', stopWith: 'voice_design' });
    await page.waitType('stream_complete', { from, timeoutMs: 30000 });
    const [upload] = await ctx.uploads();
    checkWav(upload, { speech: false });

    page.send({ type: 'text_input', content: 'текстовый вопрос', tabId: 1 });
    await page.waitFor((m) => m.type === 'stream_complete', { from: page.messages.indexOf(page.ofType('stream_complete').at(-1)) + 1 });
    const [voiceChat, textChat] = await ctx.chats();
    assert.equal(voiceChat.body.messages[0].role, 'system');
    assert.notEqual(voiceChat.body.messages[0].content, textChat.body.messages[0].content,
      'a recording stopped with voice_design is answered with the design prompt');
    // The text question carries the voice exchange as history.
    assert.equal(textChat.body.messages[1].content, 'Спроектируй URL shortener');
  });

  test('two devices: both sides transcribed together and answered side by side', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const ctx = await startVoiceService({ rig, apiArgs: ['--slow-ms', '60', '--transcribe-delay-ms', '300'] });
    const { page, svc, scratch } = ctx;
    await ctx.script([{ text: '[[scenario:slow:8]] Вопрос с микрофона', audio: 'quiet' },
      { text: '[[scenario:slow:8]] Вопрос собеседника', audio: 'loud' }]);
    const from = page.messages.length;
    await explained(ctx, from, async () => {
      await record(ctx, rig, { seconds: 2, sinks: ['speakers'] });
      await page.waitFor(() => page.messages.slice(from).filter((m) => m.type === 'context_update').length === 2,
        { timeoutMs: 30000, what: 'two context updates' });

      assert.match(svc.stdout, /🎤🔊 Запись с двух устройств: микрофон \(default\) \+ системное аудио \(blackhole\)\n/);
      assert.match(svc.stdout, /✅ Оба аудио потока запущены\n/);
      const uploads = await ctx.uploads();
      assert.equal(uploads.length, 2);
      // They arrive in either order; the microphone heard nothing, the speakers the question.
      const [micUpload, sysUpload] = [...uploads].sort((a, b) => a.wav.rms - b.wav.rms);
      checkWav(micUpload, { speech: false });
      checkWav(sysUpload, { speech: true });
      // Both cover the recording, except that the speakers' side was cut live at its pause and
      // the quiet after that cut is not uploaded: it may be shorter, never longer.
      assert.ok(sysUpload.wav.samples <= micUpload.wav.samples + 1600 && sysUpload.wav.samples >= 16000,
        `${micUpload.wav.samples} and ${sysUpload.wav.samples} samples`);
      // Both in flight at once: each began before the other was answered.
      assert.ok(uploads[1].began < uploads[0].answered && uploads[0].began < uploads[1].answered,
        `uploads together: ${JSON.stringify(uploads.map((u) => [u.began, u.answered]))}`);
      assert.deepEqual(wavFiles(scratch), []);

      const msgs = page.messages.slice(from);
      const sep = msgs.findIndex((m) => m.type === 'separate_transcription');
      const firstStart = msgs.findIndex((m) => m.type === 'stream_start');
      assert.ok(sep >= 0 && sep < firstStart, 'separate_transcription comes first');
      assert.deepEqual(msgs[sep].metadata, {
        microphone_text: '[[scenario:slow:8]] Вопрос с микрофона',
        system_audio_text: '[[scenario:slow:8]] Вопрос собеседника',
      });
      const starts = msgs.filter((m) => m.type === 'stream_start');
      assert.deepEqual(starts.map((m) => m.metadata.source).sort(), ['microphone', 'system_audio']);
      for (const s of starts) assert.equal(s.metadata.question_type, 'voice');
      // Interleaved: the second answer started before the first one completed.
      const firstComplete = msgs.findIndex((m) => m.type === 'stream_complete');
      assert.ok(msgs.findLastIndex((m) => m.type === 'stream_start') < firstComplete);
      const completes = msgs.filter((m) => m.type === 'stream_complete');
      assert.equal(completes.length, 2);
      for (const c of completes) {
        const chunks = msgs.filter((m) => m.type === 'stream_chunk' && m.metadata.source === c.metadata.source);
        assert.equal(chunks.map((m) => m.content).join(''), c.content);
        assert.equal(c.content, 's0 s1 s2 s3 s4 s5 s6 s7 ');
      }
      assert.deepEqual(page.ofType('context_update').at(-1).metadata.dialog_count, 2);
      assert.match(svc.stdout, /\[microphone\] \[\[scenario:slow:8\]\] Вопрос с микрофона/);
    });
  });

  test('two devices: a filler from one side is dropped, nothing usable sends nothing', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const ctx = await startVoiceService({ rig, env: { DEBUG_MODE: 'true' } });
    const { page, svc } = ctx;
    // The other side speaks; the microphone hears nothing and comes back as a filler.
    await ctx.script([{ text: '  Thank you  ', audio: 'quiet' }, { text: 'Что такое JVM?', audio: 'loud' }]);
    let from = page.messages.length;
    await record(ctx, rig, { seconds: 1.5, sinks: ['speakers'] });
    await page.waitType('context_update', { from, timeoutMs: 30000 });
    const msgs = page.messages.slice(from);
    assert.deepEqual(msgs.find((m) => m.type === 'separate_transcription').metadata,
      { microphone_text: '', system_audio_text: 'Что такое JVM?' });
    assert.deepEqual(msgs.filter((m) => m.type === 'stream_start').map((m) => m.metadata.source), ['system_audio']);
    assert.match(svc.stdout, /⚠️ Микрофон: распознан только шум или бессмысленный текст/);

    await ctx.script(['ok', '']);
    from = page.messages.length;
    await record(ctx, rig, { seconds: 1.5, sinks: [] });
    const sep = await page.waitType('separate_transcription', { from, timeoutMs: 30000 });
    assert.deepEqual(sep.metadata, { microphone_text: '', system_audio_text: '' });
    await svc.waitForStdout('⚠️ Не удалось распознать речь ни с одного источника');
    assert.equal((await ctx.chats()).length, 1);
  });

  test('one stop ends exactly one of two answers', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const ctx = await startVoiceService({ rig, apiArgs: ['--slow-ms', '150'] });
    const { page, svc } = ctx;
    await ctx.script(['[[scenario:slow:40]] первый', '[[scenario:slow:40]] второй']);
    const from = page.messages.length;
    await record(ctx, rig, { seconds: 1.5, sinks: [] });
    await page.waitFor(() => new Set(page.messages.slice(from)
      .filter((m) => m.type === 'stream_chunk').map((m) => m.metadata.source)).size === 2,
    { what: 'chunks of both answers' });
    page.press('stop');
    const stopped = await page.waitType('stream_complete', { from });
    const full = Array.from({ length: 40 }, (_, i) => `s${i} `).join('');
    assert.notEqual(stopped.content, full, 'the stopped answer is partial');
    await svc.waitForStdout(`⏹️ Генерация остановлена пользователем (${stopped.metadata.source})`);
    const other = await page.waitFor((m) => m.type === 'stream_complete' && m.metadata.source !== stopped.metadata.source,
      { from, timeoutMs: 30000 });
    assert.equal(other.content, full, 'the other answer runs to its end');
    await page.waitType('context_update', { from });
    await sleep(300);
    assert.equal(page.messages.slice(from).filter((m) => m.type === 'context_update').length, 1,
      'only the finished answer is kept');
  });

  test('a failing upload or device is reported and the service carries on', async () => {
    const rig = await startPulseRig({
      blackhole: false,
      asoundrc: 'pcm.brokenmic {\n  type pulse\n  device "no_such_source"\n}\n',
    });
    const ctx = await startVoiceService({ rig });
    const { page, svc, scratch } = ctx;
    await ctx.script([{ status: 500 }]);
    await record(ctx, rig, { seconds: 1.5, sinks: [] });
    await svc.waitForStdout(/❌ Ошибка транскрибации: ошибка OpenAI транскрибации: Post "[^"]*\/audio\/transcriptions": error, status code: 500/, 30000);
    const failed = await page.waitFor((m) => m.type === 'error' && m.content.startsWith('❌ Ошибка транскрибации: '));
    assert.ok(svc.stdout.includes(`] ${failed.content}\n`), 'the page is told what the console says');
    assert.deepEqual(wavFiles(scratch), []);
    assert.equal((await ctx.chats()).length, 0);

    // A device that cannot be opened: the press reports it and leaves no recording behind.
    page.send({ type: 'get_audio_devices' });
    const names = (await page.waitType('audio_devices')).metadata.microphone_devices.map((d) => d.name);
    assert.ok(names.includes('brokenmic'), names.join());
    page.send({ type: 'set_microphone_device', deviceIndex: names.indexOf('brokenmic') });
    await page.waitType('microphone_device_set');
    const from = page.messages.length;
    page.press('voice');
    await svc.waitForStdout(/❌ Ошибка (открытия|запуска) аудио потока: /);
    await page.waitType('recording_stop', { from });
    const err = await page.waitFor((m) => m.type === 'error' && /аудио потока/.test(m.content), { from });
    assert.match(err.content, /^❌ Ошибка (открытия|запуска) аудио потока: /);
    page.press('status');
    await svc.waitForStdout("📊 СТАТУС СИСТЕМЫ");
    assert.ok(svc.running);
  });

  test('a termination signal while two devices record ends the service cleanly', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const { page, svc } = await startVoiceService({ rig });
    page.press('voice');
    await svc.waitForStdout('✅ Оба аудио потока запущены', 15000);
    svc.kill('SIGTERM');
    const { code } = await svc.waitForExit(10000);
    assert.equal(code, 0);
    assert.match(svc.stdout, /👋 Завершение работы QuorvelBot системы\.\.\.\n/);
  });
});
