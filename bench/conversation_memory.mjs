#!/usr/bin/env node
// Memory of the service over a long conversation, through the real binary: conversation mode
// listening on both sources of a private PulseAudio server while a generated call plays for
// N minutes in real time (the interviewer on the speakers, the user on the microphone, now and
// then both at once), transcribed by the fake API (300 ms + 40 ms per second of audio; every
// upload is transcribed as the espeak sentences heard in it, so questions are real questions
// and get automatic answers). The sentences are made once before the run, so espeak costs
// nothing during it.
//
// The service's RSS (VmRSS of /proc/<pid>/status) is sampled every 30 s. Growth is RSS at the
// end minus RSS after the warm-up (the first 5 minutes, or a fifth of a shorter run), told apart
// into anonymous memory (the heap: what a leak grows) and file-backed pages (libraries' code
// as it is first run, which the kernel may drop again).
//
//   node bench/conversation_memory.mjs [--minutes 60] [--out FILE] [--env KEY=VALUE]...   (build first)
//
// --env sets the service's environment, e.g. SAVE_HISTORY=false or AUTO_ANSWER=false to tell
// the history database's or the answers' share.
//
// Goal: growth <= 5 MB over 60 minutes.
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, writeFileSync, appendFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { startService, startFakeApi, apiEnv, sleep } from '../tests/lib/service.mjs';
import { startPulseRig } from '../tests/lib/pulserig.mjs';

const require = createRequire(new URL('../tests/package.json', import.meta.url));
const WebSocket = require('ws');

const INTERVIEWER = [
  'Tell me about the last system you designed from scratch.',
  'How did you decide where to draw the service boundaries?',
  'Okay, I see.',
  'What would you change if the traffic grew ten times?',
  'Why did you pick a relational database there?',
  'Right.',
  'How do you make sure a deploy can be rolled back safely?',
  'Describe a bug that took you more than a day to find.',
  'Interesting, go on.',
  'Which metrics would you watch in the first week after launch?',
];
const USER = [
  'It was an ingestion pipeline for sensor data, about forty services in total.',
  'Mostly by team ownership and by how often the data changes.',
  'I would shard the write path first and add a queue in front of it.',
  'We needed transactions across three tables, so that was the simple choice.',
  'Every migration is backward compatible, and we keep the old binary warm.',
  'A race in the connection pool that only showed up under load.',
];

function vmRss(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] || 0);
  return { rss: kb('VmRSS'), anon: kb('RssAnon'), file: kb('RssFile'), hwm: kb('VmHWM'), threads: kb('Threads') };
}

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : dflt;
};

if (import.meta.url === `file://${process.argv[1]}`) {
  setInterval(() => {}, 1 << 30);
  const minutes = Number(arg('--minutes', '60'));
  const out = arg('--out', null);
  const log = (line) => {
    console.log(line);
    if (out) appendFileSync(out, `${line}\n`);
  };
  if (out) writeFileSync(out, '');
  const warmupS = Math.min(300, (minutes * 60) / 5);

  const rig = await startPulseRig({ blackhole: true, cleanup: false });
  const wav = {};
  for (const text of [...INTERVIEWER, ...USER]) wav[text] = await rig.speech(text);
  const api = await startFakeApi({ cleanup: false,
    args: ['--transcribe-delay-ms', '300', '--transcribe-ms-per-second', '40'] });
  const res = await fetch(`${api.origin}/__voices`, {
    method: 'POST', body: JSON.stringify(Object.entries(wav).map(([text, path]) => ({ text, wav: path }))) });
  if (res.status !== 200) throw new Error(`voices: ${res.status}`);
  const svc = await startService({
    env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1',
      TMPDIR: mkdtempSync(join(tmpdir(), 'quorvel-mem-bench-')), ...rig.env,
      ...Object.fromEntries(process.argv.flatMap((a, i) => (process.argv[i - 1] === '--env' ? [a.split(/=(.*)/s).slice(0, 2)] : [])))
    }),
    page: false, cleanup: false, cwdFiles: { 'modern_ui.html': '<!doctype html>' },
  });
  await svc.waitForStderr(/WebSocket сервер запущен/, 30000);
  const ws = new WebSocket(`ws://localhost:${svc.port}/ws`);
  await once(ws, 'open');
  const counts = {};
  let listening = false;
  ws.on('message', (d) => {
    const m = JSON.parse(String(d));
    if (m.type === 'listening') listening = Boolean(m.metadata?.listening);
    if (m.type === 'transcript_line' && m.metadata?.state === 'done') counts.lines = (counts.lines || 0) + 1;
    if (m.type === 'conversation_answer' && m.metadata?.phase === 'complete') counts.answers = (counts.answers || 0) + 1;
  });
  const press = (hotkey) => ws.send(JSON.stringify({ type: 'trigger_hotkey', hotkey }));
  press('listen');
  for (const deadline = Date.now() + 30000; !listening || (await rig.recorders()) < 2;) {
    if (Date.now() > deadline) throw new Error(`listening did not start:\n${svc.stderr.slice(-2000)}`);
    await sleep(50);
  }

  const t0 = Date.now();
  const elapsed = () => (Date.now() - t0) / 1000;
  const samples = [];
  const sample = () => {
    const s = { t: elapsed(), ...vmRss(svc.pid), load: loadavg()[0] };
    samples.push(s);
    log(`${s.t.toFixed(0).padStart(5)} s  RSS ${(s.rss / 1024).toFixed(2)} MB (anon ${(s.anon / 1024).toFixed(2)}, ` +
      `file ${(s.file / 1024).toFixed(2)})  peak ${(s.hwm / 1024).toFixed(2)} MB  ` +
      `threads ${s.threads}  lines ${counts.lines || 0}  answers ${counts.answers || 0}  load ${s.load.toFixed(2)}`);
  };
  sample();
  const sampler = setInterval(sample, 30000);

  // The call: a sentence of the interviewer, a pause, the user's reply; every fourth turn the
  // user starts while the interviewer still speaks; every seventh the user asks for an answer now.
  let turn = 0;
  while (elapsed() < minutes * 60) {
    const q = INTERVIEWER[turn % INTERVIEWER.length];
    const a = USER[turn % USER.length];
    if (turn % 4 === 3) {
      const interviewer = rig.play('speakers', wav[q]);
      await sleep(800);
      await Promise.all([interviewer, rig.play('micfeed', wav[a])]);
    } else {
      await rig.play('speakers', wav[q]);
      await sleep(1500);
      await rig.play('micfeed', wav[a]);
    }
    if (turn % 7 === 6) press('answer');
    await sleep(2500);
    turn++;
  }
  clearInterval(sampler);
  await sleep(5000);  // the last transcriptions and answers
  sample();
  const atWarm = samples.find((s) => s.t >= warmupS) || samples[0];
  const end = samples.at(-1);
  const chats = (await api.requests()).filter((r) => r.path.endsWith('/chat/completions')).length;
  const uploads = (await api.requests()).filter((r) => r.path.endsWith('/audio/transcriptions')).length;
  log(`\nminutes ${minutes}, turns ${turn}, uploads ${uploads}, chat requests ${chats}, ` +
    `transcript lines ${counts.lines || 0}, answers ${counts.answers || 0}`);
  log(`RSS after warm-up (${atWarm.t.toFixed(0)} s) ${(atWarm.rss / 1024).toFixed(2)} MB, at the end ` +
    `${(end.rss / 1024).toFixed(2)} MB: growth ${((end.rss - atWarm.rss) / 1024).toFixed(2)} MB (goal <= 5 MB); ` +
    `of it anonymous ${((end.anon - atWarm.anon) / 1024).toFixed(2)} MB, file-backed ${((end.file - atWarm.file) / 1024).toFixed(2)} MB; ` +
    `peak ${(end.hwm / 1024).toFixed(2)} MB`);
  log(`load average ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  ws.terminate();
  await svc.stop();
  await api.stop();
  await rig.stop();
  process.exit(0);
}
