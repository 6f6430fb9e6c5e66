#!/usr/bin/env node
// Whole-process figures of voice questions, against the real service binary, a private
// PulseAudio server (tests/lib/pulserig.mjs) and the fake API:
//
//   1. CPU time of the service over a 10 s two-device recording (target: at most 1 % of one
//      core), sampled after the streams are running, two ways: /proc/<pid>/stat, which the
//      kernel keeps by sampling at its tick and so overcharges a process that wakes often for
//      a moment, and the threads' schedstat, the time they really ran, in ns.
//   2. From the stopping press (the page's trigger_hotkey leaving this process) to the
//      transcription upload arriving at the API, for a 10 s recording: single device, and both
//      uploads of a two-device recording (they are made one after the other).
//
//   node bench/voice_bench.mjs [--rounds N]      (build first: build/bin/quorvel-server)
//
// The figures depend on the machine's load; the load average is printed beside them. The CPU
// figure also depends on how often the sound server hands over samples: the rig's outputs play
// silence at 50 ms latency (see tests/lib/pulserig.mjs), so the monitors deliver every 50 ms.
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { startService, startFakeApi, apiEnv, sleep } from '../tests/lib/service.mjs';
import { startPulseRig } from '../tests/lib/pulserig.mjs';
import { benchLive } from './voice_live_bench.mjs';

const require = createRequire(new URL('../tests/package.json', import.meta.url));
const WebSocket = require('ws');

// The helpers leave their children unreferenced (tests keep the loop alive); so does this.
setInterval(() => {}, 1 << 30);

const rounds = Number(process.argv[process.argv.indexOf('--rounds') + 1]) || 3;
const nowMs = () => performance.timeOrigin + performance.now();
const ticksPerSecond = 100;  // USER_HZ on Linux

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;  // utime + stime
}

// Time on a CPU of every live thread: the capture threads live through the whole recording.
function cpuSecondsRan(pid) {
  let ns = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {}  // the thread ended meanwhile
  }
  return ns / 1e9;
}

async function setup({ blackhole }) {
  const rig = await startPulseRig({ blackhole, cleanup: false });
  const api = await startFakeApi({ cleanup: false });
  const svc = await startService({
    env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1',
      TMPDIR: mkdtempSync(join(tmpdir(), 'quorvel-voice-bench-')), ...rig.env }),
    page: false, cleanup: false, cwdFiles: { 'modern_ui.html': '<!doctype html>' },
  });
  await svc.waitForStderr(/WebSocket сервер запущен/, 30000);
  const ws = new WebSocket(`ws://localhost:${svc.port}/ws`);
  await once(ws, 'open');
  const messages = [];
  ws.on('message', (d) => messages.push(JSON.parse(String(d))));
  const waitType = async (type, from) => {
    for (;;) {
      if (messages.slice(from).some((m) => m.type === type)) return;
      await sleep(5);
    }
  };
  const press = () => ws.send(JSON.stringify({ type: 'trigger_hotkey', hotkey: 'voice' }));
  const uploads = async () => (await api.requests()).filter((r) => r.path.endsWith('/audio/transcriptions'));
  const stop = async () => {
    ws.terminate();
    await svc.stop();
    await api.stop();
    await rig.stop();
  };
  return { rig, api, svc, messages, waitType, press, uploads, stop };
}

// One 10 s recording; returns the CPU share over the recording and the upload delays.
async function recordOnce(ctx, expectUploads) {
  const before = (await ctx.uploads()).length;
  let from = ctx.messages.length;
  ctx.press();
  await ctx.waitType('recording_start', from);
  await ctx.svc.waitForStdout(/✅ (Идет запись|Оба аудио потока запущены)/);
  await sleep(500);  // the streams are open and reading
  const cpu0 = cpuSeconds(ctx.svc.pid);
  const ran0 = cpuSecondsRan(ctx.svc.pid);
  const t0 = nowMs();
  await sleep(10_000);
  const cpu1 = cpuSeconds(ctx.svc.pid);
  const ran1 = cpuSecondsRan(ctx.svc.pid);
  const wall = (nowMs() - t0) / 1000;
  from = ctx.messages.length;
  const pressed = nowMs();
  ctx.press();
  let ups;
  for (;;) {
    ups = (await ctx.uploads()).slice(before);
    if (ups.length >= expectUploads) break;
    await sleep(20);
  }
  await ctx.waitType('stream_complete', from);
  await sleep(300);
  return { cpuPercent: (100 * (cpu1 - cpu0)) / wall, ranPercent: (100 * (ran1 - ran0)) / wall, delays: ups.map((u) => u.began - pressed),
    arrived: ups.map((u) => u.arrived - pressed) };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(1);

async function bench(label, blackhole, expectUploads) {
  const ctx = await setup({ blackhole });
  const results = [];
  try {
    for (let i = 0; i < rounds; i++) results.push(await recordOnce(ctx, expectUploads));
  } finally {
    await ctx.stop();
  }
  console.log(`\n== ${label} (${rounds} rounds of 10 s; load average ${loadavg().map(fmt).join(' ')})`);
  console.log(`CPU while recording: ${results.map((r) => r.cpuPercent.toFixed(2)).join(' / ')} % of one core (stat); ` +
    `${results.map((r) => r.ranPercent.toFixed(2)).join(' / ')} % (schedstat, time really run)`);
  for (let k = 0; k < expectUploads; k++) {
    const began = results.map((r) => r.delays[k]);
    const arrived = results.map((r) => r.arrived[k]);
    console.log(`stop press -> upload ${k + 1} begins: median ${fmt(median(began))} ms ` +
      `(${began.map(fmt).join(', ')}); fully arrived: median ${fmt(median(arrived))} ms`);
  }
}

await bench('one device', false, 1);
await bench('two devices', true, 2);
// Stop press -> first answer chunk for a 30 s question, live transcript against one upload.
await benchLive(rounds);
process.exit(0);
