#!/usr/bin/env node
// Conversation mode as a user feels it, through the real service, a private PulseAudio server
// with espeak-ng speech and the fake API (transcription 300 ms + 40 ms per second of audio):
//   - the last sample of a 6 s interviewer question played -> the chat request at the API
//     (automatic answer; pause detection + the last utterance's transcription + ours);
//   - "answer now" pressed with the text already in -> the chat request;
//   - push-to-talk stop -> first answer chunk for a 20 s question of short sentences, live
//     transcript beside one upload at the stop, in the same run;
//   - CPU while listening on both sources, beside two `parec` recorders of the same devices.
//
//   node bench/conversation_bench.mjs [--rounds N] [--ptt-rounds N] [--only auto,now,ptt,cpu]
//   (build first: build/bin/quorvel-server)
//
// Goals: question end -> request p50/p90 <= 1.3 s; answer now -> request <= 50 ms; stop -> first
// chunk <= 600 ms and <= 0.35 x the one-upload flow; listening CPU <= 2 x the parec floor.
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { startService, startFakeApi, apiEnv, sleep } from '../tests/lib/service.mjs';
import { startPulseRig } from '../tests/lib/pulserig.mjs';
import { speechWithPauses } from '../tests/lib/speech.mjs';

const require = createRequire(new URL('../tests/package.json', import.meta.url));
const WebSocket = require('ws');

// CLOCK_MONOTONIC in ns, the clock the fake API stamps its requests with.
const monoNs = () => process.hrtime.bigint();

function cpuRan(pid) {
  let ns = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {}
  }
  return ns / 1e9;
}

async function setup({ blackhole = true, env = {}, transcript = 'Как устроен вопрос номер {samples}?' } = {}) {
  const rig = await startPulseRig({ blackhole, cleanup: false });
  const api = await startFakeApi({ cleanup: false,
    args: ['--transcribe-delay-ms', '300', '--transcribe-ms-per-second', '40', '--transcript', transcript] });
  const svc = await startService({
    env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1',
      SAVE_HISTORY: 'false', TMPDIR: mkdtempSync(join(tmpdir(), 'quorvel-conv-bench-')), ...rig.env, ...env }),
    page: false, cleanup: false, cwdFiles: { 'modern_ui.html': '<!doctype html>' },
  });
  await svc.waitForStderr(/WebSocket сервер запущен/, 30000);
  const ws = new WebSocket(`ws://localhost:${svc.port}/ws`);
  await once(ws, 'open');
  const messages = [];
  ws.on('message', (d) => messages.push({ ns: monoNs(), ...JSON.parse(String(d)) }));
  const waitFor = async (pred, from, ms = 60000) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const m = messages.slice(from).find(pred);
      if (m) return m;
      if (Date.now() > deadline) throw new Error('bench: timed out');
      await sleep(2);
    }
  };
  const press = (hotkey) => ws.send(JSON.stringify({ type: 'trigger_hotkey', hotkey }));
  const chats = async () => (await api.requests()).filter((r) => r.path.endsWith('/chat/completions'));
  const stop = async () => {
    ws.terminate();
    await svc.stop();
    await api.stop();
    await rig.stop();
  };
  return { rig, api, svc, messages, waitFor, press, chats, stop };
}

async function listen(ctx) {
  const from = ctx.messages.length;
  ctx.press('listen');
  await ctx.waitFor((m) => m.type === 'listening' && m.metadata.listening, from);
  while ((await ctx.rig.recorders()) < 2) await sleep(20);
}

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const fmt = (x) => x.toFixed(1);
const row = (label, xs, unit = 'ms') =>
  console.log(`| ${label} | ${fmt(pct(xs, 0.5))} ${unit} | ${fmt(pct(xs, 0.9))} ${unit} | ${xs.length} |`);

// What the fake API hears in each round's question. They must differ from one another: an
// interviewer who repeats the question just answered is, by the rules, not asked again (an
// earlier version of this bench reused one text and hung on such a round).
const QUESTIONS = [
  'Как вы делили работу в последнем проекте?', 'Почему выбрали именно эту базу данных?',
  'Расскажите о самой сложной ошибке в продакшене.', 'Как устроено кэширование у вас в сервисе?',
  'Что бы вы поменяли в архитектуре сейчас?', 'Сколько запросов в секунду держала система?',
  'Как вы тестируете миграции схемы?', 'Объясните, как работает сборщик мусора в Java.',
  'Где хранятся сессии пользователей?', 'Какие метрики вы смотрите после релиза?',
  'Кто принимал решения о выборе технологий?', 'Опишите процесс код-ревью в команде.',
  'Зачем нужен брокер сообщений между сервисами?', 'Как откатить неудачный деплой?',
  'Чем отличается процесс от потока?', 'Когда стоит денормализовать таблицы?',
  'Напишите функцию разворота связного списка.', 'Как защититься от повторной обработки событий?',
  'Какой у вас был самый большой инцидент?', 'Что такое идемпотентность и где она важна?',
];

async function questionEndToRequest(rounds) {
  const ctx = await setup();
  try {
    // About six seconds of speech: two sentences with a short pause, one utterance.
    const speech = await speechWithPauses(ctx.rig.dir, ['Tell me about your last project and the team.',
      'How did you split the work between the people?'], { pauseSeconds: 0.4 });
    await listen(ctx);
    const xs = [];
    for (let i = 0; i < rounds; i++) {
      const before = (await ctx.chats()).length;
      const from = ctx.messages.length;
      await fetch(`${ctx.api.origin}/__transcripts`, { method: 'POST',
        body: JSON.stringify([{ text: QUESTIONS[i % QUESTIONS.length], audio: 'loud' }]) });
      await ctx.rig.play('speakers', speech.path);
      const ended = monoNs();
      let chat;
      const deadline = Date.now() + 30000;
      for (;;) {
        const all = await ctx.chats();
        if (all.length > before) {
          chat = all.at(-1);
          break;
        }
        if (Date.now() > deadline) throw new Error(`no chat request for round ${i}:\n${ctx.svc.stdout.slice(-1500)}`);
        await sleep(20);
      }
      xs.push(Number(BigInt(chat.receivedNs) - ended) / 1e6);
      await ctx.waitFor((m) => m.type === 'conversation_answer' && m.metadata.phase !== 'start' && m.metadata.phase !== 'chunk', from);
      await sleep(800);
    }
    console.log(`  (the question is ${fmt(speech.seconds)} s of speech)`);
    return xs;
  } finally {
    await ctx.stop();
  }
}

async function answerNowToRequest(rounds) {
  const ctx = await setup({ env: { AUTO_ANSWER: 'false' }, transcript: 'Мы используем базу номер {samples}.' });
  try {
    const wav = await ctx.rig.speech('We use a database here.');
    await listen(ctx);
    const xs = [];
    for (let i = 0; i < rounds; i++) {
      let from = ctx.messages.length;
      await ctx.rig.play('speakers', wav);
      await ctx.waitFor((m) => m.type === 'transcript_line' && m.metadata.state === 'done', from);
      const before = (await ctx.chats()).length;
      from = ctx.messages.length;
      const pressed = monoNs();
      ctx.press('answer');
      await ctx.waitFor((m) => m.type === 'conversation_answer' && m.metadata.phase === 'complete', from);
      const chat = (await ctx.chats())[before];
      xs.push(Number(BigInt(chat.receivedNs) - pressed) / 1e6);
    }
    return xs;
  } finally {
    await ctx.stop();
  }
}

async function pushToTalk(rounds) {
  const sentences = ['Tell me about caching.', 'Where would you put it?', 'What gets stale?', 'How do you expire keys?',
    'What about writes?', 'And two regions?', 'Who owns the cache?', 'How do you test it?'];
  const out = {};
  for (const live of [true, false]) {
    const ctx = await setup({ blackhole: false, env: { VOICE_LIVE_TRANSCRIPTION: String(live) }, transcript: 'p{samples}' });
    try {
      const speech = await speechWithPauses(ctx.rig.dir, sentences, { pauseSeconds: 0.9 });
      const xs = [];
      for (let i = 0; i < rounds; i++) {
        let from = ctx.messages.length;
        while ((await ctx.rig.recorders()) > 0) await sleep(20);
        ctx.press('voice');
        await ctx.waitFor((m) => m.type === 'recording_start', from);
        while ((await ctx.rig.recorders()) < 1) await sleep(20);
        await ctx.rig.play('micfeed', speech.path);
        await sleep(300);
        from = ctx.messages.length;
        const pressed = monoNs();
        ctx.press('voice');
        const chunk = await ctx.waitFor((m) => m.type === 'stream_chunk', from);
        xs.push(Number(chunk.ns - pressed) / 1e6);
        await ctx.waitFor((m) => m.type === 'stream_complete', from);
      }
      out[live ? 'live' : 'one'] = { xs, seconds: speech.seconds };
    } finally {
      await ctx.stop();
    }
  }
  return out;
}

async function listeningCpu() {
  const ctx = await setup();
  try {
    await listen(ctx);
    const floors = ['micfeed', 'speakers'].map((s) => spawn('parec', ['-s', ctx.rig.server, `--device=${s}.monitor`, '--raw',
      '--format=float32le', '--rate=16000', '--channels=1', '--latency-msec=100'], { env: { ...process.env, ...ctx.rig.env }, stdio: 'ignore' }));
    await sleep(1000);
    const wav = await ctx.rig.speech('Tell me how a hash map resolves collisions, and what it costs.');
    const svc0 = cpuRan(ctx.svc.pid);
    const floor0 = floors.map((p) => cpuRan(p.pid));
    const t0 = Date.now();
    for (let i = 0; i < 3; i++) {
      await ctx.rig.play('speakers', wav);
      await ctx.rig.play('micfeed', wav);
      await sleep(1500);
    }
    const wall = (Date.now() - t0) / 1000;
    const svc = (100 * (cpuRan(ctx.svc.pid) - svc0)) / wall;
    const floor = (100 * floors.reduce((n, p, i) => n + cpuRan(p.pid) - floor0[i], 0)) / wall;
    for (const p of floors) p.kill('SIGKILL');
    return { svc, floor, wall };
  } finally {
    await ctx.stop();
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  setInterval(() => {}, 1 << 30);
  const num = (name) => (process.argv.includes(name) ? Number(process.argv[process.argv.indexOf(name) + 1]) : 0);
  const rounds = num('--rounds') || 20;
  // --only auto,now,ptt,cpu: some of the measures; --ptt-rounds N: push-to-talk rounds per
  // flow (a round is a 20-s question, so the default is a quarter of --rounds).
  const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1].split(',') : null;
  const want = (m) => !only || only.includes(m);
  console.log('| measure | p50 | p90 | n |\n|---|---|---|---|');
  if (want('auto')) row('question end -> chat request (automatic)', await questionEndToRequest(rounds));
  if (want('now')) row('answer now, text in -> chat request', await answerNowToRequest(rounds));
  if (want('ptt')) {
    const ptt = await pushToTalk(num('--ptt-rounds') || Math.max(3, Math.round(rounds / 4)));
    row(`push-to-talk stop -> first chunk, live (${fmt(ptt.live.seconds)} s question)`, ptt.live.xs);
    row('push-to-talk stop -> first chunk, one upload', ptt.one.xs);
    console.log(`ratio (p50): ${(pct(ptt.live.xs, 0.5) / pct(ptt.one.xs, 0.5)).toFixed(2)}`);
  }
  if (want('cpu')) {
    const cpu = await listeningCpu();
    console.log(`listening CPU over ${fmt(cpu.wall)} s: service ${cpu.svc.toFixed(2)} %, two parec ${cpu.floor.toFixed(2)} % ` +
      `(ratio ${(cpu.svc / Math.max(cpu.floor, 1e-6)).toFixed(2)})`);
  }
  console.log(`load average ${loadavg().map(fmt).join(' ')}`);
  process.exit(0);
}
