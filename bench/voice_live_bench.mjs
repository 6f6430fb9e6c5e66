#!/usr/bin/env node
// What a user feels after a spoken question: from the stop press (the page's trigger_hotkey
// leaving this process) to the first answer chunk at the page, for a 30 s question spoken with
// pauses between sentences (espeak-ng), against a transcription service that needs 300 ms plus
// 40 ms per second of audio. One source and two sources (the same speech into both), with the
// live transcript on and with VOICE_LIVE_TRANSCRIPTION=false, in the same run. Beside it, the
// CPU the service spends while recording, next to what the sound server's own recorder
// (`parec`, one per source, same rate and format) spends on the same streams at the same time.
//
//   node bench/voice_live_bench.mjs [--rounds N]      (build first: build/bin/quorvel-server)
//
// Goals: stop -> first chunk at most 700 ms live, and at most 0.4 x the single-upload flow;
// recording CPU at most 1.5 x parec's with live transcription on.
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

const nowMs = () => performance.timeOrigin + performance.now();

// Time on a CPU of every live thread of a process, in seconds.
function cpuRan(pid) {
  let ns = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {}  // the thread ended meanwhile
  }
  return ns / 1e9;
}

// About 30 s of speech with pauses of 0.8 s between the sentences.
const SENTENCES = [
  'I would like to ask you about the design of a rate limiter for a public web service.',
  'Imagine that every client has a key and may send at most one hundred requests a minute.',
  'How would you store the counters, and where would they live?',
  'What happens when the service runs on several machines behind a load balancer?',
  'Would you choose a fixed window, a sliding window or a token bucket, and why?',
  'And how would you test it before it goes to production?',
];

async function setup({ blackhole, live }) {
  const rig = await startPulseRig({ blackhole, cleanup: false });
  const api = await startFakeApi({ cleanup: false,
    args: ['--transcribe-delay-ms', '300', '--transcribe-ms-per-second', '40', '--transcript', 'p{samples}'] });
  const svc = await startService({
    env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1',
      VOICE_LIVE_TRANSCRIPTION: live ? 'true' : 'false',
      TMPDIR: mkdtempSync(join(tmpdir(), 'quorvel-voice-bench-')), ...rig.env }),
    page: false, cleanup: false, cwdFiles: { 'modern_ui.html': '<!doctype html>' },
  });
  await svc.waitForStderr(/WebSocket сервер запущен/, 30000);
  const ws = new WebSocket(`ws://localhost:${svc.port}/ws`);
  await once(ws, 'open');
  const messages = [];
  ws.on('message', (d) => messages.push({ at: nowMs(), ...JSON.parse(String(d)) }));
  const waitFor = async (pred, from) => {
    for (;;) {
      const m = messages.slice(from).find(pred);
      if (m) return m;
      await sleep(2);
    }
  };
  const press = () => ws.send(JSON.stringify({ type: 'trigger_hotkey', hotkey: 'voice' }));
  const stop = async () => {
    ws.terminate();
    await svc.stop();
    await api.stop();
    await rig.stop();
  };
  return { rig, api, svc, messages, waitFor, press, stop };
}

// The sound server's own recorder on a source, as the floor of what recording can cost.
function parec(rig, device) {
  const p = spawn('parec', ['-s', rig.server, `--device=${device}`, '--raw', '--format=float32le', '--rate=16000',
    '--channels=1', '--latency-msec=100'], { env: { ...process.env, ...rig.env }, stdio: ['ignore', 'ignore', 'ignore'] });
  return p;
}

async function roundOnce(ctx, wav, sinks) {
  let from = ctx.messages.length;
  const recorders = sinks.length;
  while ((await ctx.rig.recorders()) > 0) await sleep(20);
  ctx.press();
  await ctx.waitFor((m) => m.type === 'recording_start', from);
  while ((await ctx.rig.recorders()) < recorders) await sleep(20);
  const floors = sinks.map((s) => parec(ctx.rig, `${s}.monitor`));
  await sleep(300);
  const svc0 = cpuRan(ctx.svc.pid);
  const floor0 = floors.map((p) => cpuRan(p.pid));
  const t0 = nowMs();
  await Promise.all(sinks.map((s) => ctx.rig.play(s, wav)));
  await sleep(400);
  const wall = (nowMs() - t0) / 1000;
  const svcCpu = cpuRan(ctx.svc.pid) - svc0;
  const floorCpu = floors.reduce((n, p, i) => n + cpuRan(p.pid) - floor0[i], 0);
  for (const p of floors) p.kill('SIGKILL');
  from = ctx.messages.length;
  const pressed = nowMs();
  ctx.press();
  const chunk = await ctx.waitFor((m) => m.type === 'stream_chunk', from);
  const doneCount = sinks.length;
  for (;;) {
    if (ctx.messages.slice(from).filter((m) => m.type === 'stream_complete').length >= doneCount) break;
    await sleep(10);
  }
  await sleep(300);
  return { felt: chunk.at - pressed, svcPercent: (100 * svcCpu) / wall, floorPercent: (100 * floorCpu) / wall };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(1);

export async function benchLive(rounds = 3) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-voice-speech-'));
  const speech = await speechWithPauses(dir, SENTENCES, { pauseSeconds: 0.8 });
  console.log(`\n== stop press -> first answer chunk, ${fmt(speech.seconds)} s question, transcription 300 ms + 40 ms/s ` +
    `(${rounds} rounds each)`);
  const rows = [];
  for (const [label, blackhole, sinks] of [['one source', false, ['micfeed']], ['two sources', true, ['micfeed', 'speakers']]]) {
    for (const live of [true, false]) {
      const ctx = await setup({ blackhole, live });
      const results = [];
      try {
        for (let i = 0; i < rounds; i++) results.push(await roundOnce(ctx, speech.path, sinks));
      } finally {
        await ctx.stop();
      }
      const felt = median(results.map((r) => r.felt));
      rows.push({ label, live, felt });
      console.log(`${label}, ${live ? 'live transcript' : 'one upload at the stop'}: median ${fmt(felt)} ms ` +
        `(${results.map((r) => fmt(r.felt)).join(', ')}); recording CPU: service ${results.map((r) => r.svcPercent.toFixed(2)).join(' / ')} %, ` +
        `parec ${results.map((r) => r.floorPercent.toFixed(2)).join(' / ')} % of one core ` +
        `(ratio ${fmt(median(results.map((r) => r.svcPercent / Math.max(r.floorPercent, 1e-6))))})`);
    }
  }
  for (const label of ['one source', 'two sources']) {
    const liveMs = rows.find((r) => r.label === label && r.live).felt;
    const oneMs = rows.find((r) => r.label === label && !r.live).felt;
    console.log(`${label}: live ${fmt(liveMs)} ms = ${(liveMs / oneMs).toFixed(2)} x the single upload (${fmt(oneMs)} ms)`);
  }
  console.log(`load average ${loadavg().map(fmt).join(' ')}`);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  // The helpers leave their children unreferenced (tests keep the loop alive); so does this.
  setInterval(() => {}, 1 << 30);
  await benchLive(Number(process.argv[process.argv.indexOf('--rounds') + 1]) || 3);
  process.exit(0);
}
