#!/usr/bin/env node
// Echo cancellation on the PulseAudio rig (the speakers routed into the microphone by a
// loopback), at leaks of 0, -6 and -12 dB and delays of 10, 40 and 150 ms:
//
//   node bench/echo_bench.mjs [--bin build/bin/echo_bench] [--leaks 0,-6,-12] [--delays 10,40,150]
//                             [--resampling] [--keep] [--replay DIRS] [--tunings "A;B"] [--no-service]
//
// The room adds a second path 30 ms after the first and 10 dB under it.
//
// For each point of the grid the speakers' and the microphone's sound are recorded from the
// rig (the interviewer alone, then the user talking over the interviewer) and run through the
// service's canceller (echo_bench.cpp), and the same scene is recorded by the service binary
// itself, whose microphone transcript the fake API makes from the sentences it can hear.
// Reported per point:
//   ERLE      the interviewer's energy in the microphone before vs after, over the last 3 s of
//             the first question (steady state)                              goal >= 25 dB
//   settle    from the interviewer's first sound until a 200-ms window reaches 20 dB
//                                                                            goal <= 1 s
//   DT corr   the output's correlation with the user's clean voice while both talk
//                                                                            goal >= 0.9
//   dups      interviewer sentences in the service's microphone transcript  goal 0
//   CPU       canceller time per second of audio, % of one core           goal <= 2 %

import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPulseRig } from '../tests/lib/pulserig.mjs';
import { startService, startFakeApi, apiEnv, sleep } from '../tests/lib/service.mjs';
import { Page } from '../tests/lib/wspage.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const opt = (name, def) => (args.includes(name) ? args[args.indexOf(name) + 1] : def);
const bin = opt('--bin', join(root, 'build', 'bin', 'echo_bench'));
if (!existsSync(bin)) throw new Error(`${bin} not found: cmake --build --preset default --target echo_bench`);
const RATE = 16000;
// --resampling: the rig's loopback adjusts its rate (its delay wanders, as between two sound
// cards); by default it is steady, as a room is.
const steady = !args.includes('--resampling');
const room = (delayMs, db) => ({ delayMs, db, steady, room: { delayMs: delayMs + 30, db: db - 10 } });

const FAR1 = 'Tell me about a time you had to debug a production outage under pressure, and what you learned from it.';
const FAR2 = 'How would you design a rate limiter for a public web service with millions of users?';
const NEAR = 'I would start with a token bucket per user, stored in a fast shared cache.';

function rec(rig, device, path) {
  const p = spawn('sh', ['-c', `exec parec -s '${rig.server}' --device=${device} --raw --format=float32le --rate=${RATE} --channels=1 --latency-msec=20 > '${path}'`],
    { env: { ...process.env, ...rig.env }, stdio: 'ignore' });
  return p;
}

const f32 = (path) => {
  const b = readFileSync(path);
  return new Float32Array(b.buffer, b.byteOffset, Math.floor(b.length / 4));
};
const wav16 = (path) => {
  const out = execFileSync('sox', [path, '-t', 'raw', '-r', String(RATE), '-e', 'float', '-b', '32', '-c', '1', '-'], { maxBuffer: 1 << 28 });
  return new Float32Array(out.buffer, out.byteOffset, out.length / 4);
};
const energy = (x, a, b) => {
  let e = 1e-12;
  for (let i = Math.max(0, a); i < Math.min(b, x.length); i++) e += x[i] * x[i];
  return e;
};

// Where the interviewer first sounds in the reference recording.
function onset(ref) {
  for (let i = 0; i + 160 < ref.length; i += 160) if (energy(ref, i, i + 160) / 160 > 1e-5) return i;
  return 0;
}

// The best-fitting lag of `clean` inside `x` (envelopes first, then samples), and the correlation there.
function correlationAt(x, clean, from, to) {
  let best = -1, bestLag = 0;
  const step = 8;
  for (let lag = 0; lag + clean.length < x.length; lag += step) {
    let xy = 0, xx = 1e-12, yy = 1e-12;
    for (let i = from; i < to; i += 4) {
      xy += x[lag + i] * clean[i];
      xx += x[lag + i] * x[lag + i];
      yy += clean[i] * clean[i];
    }
    const c = xy / Math.sqrt(xx * yy);
    if (c > best) [best, bestLag] = [c, lag];
  }
  for (let lag = Math.max(0, bestLag - step); lag <= bestLag + step; lag++) {
    let xy = 0, xx = 1e-12, yy = 1e-12;
    for (let i = from; i < to; i++) {
      xy += x[lag + i] * clean[i];
      xx += x[lag + i] * x[lag + i];
      yy += clean[i] * clean[i];
    }
    const c = xy / Math.sqrt(xx * yy);
    if (c > best) [best, bestLag] = [c, lag];
  }
  return { corr: best, lag: bestLag };
}

// The scene recorded from the rig: the speakers' and the microphone's sound, into a directory.
async function record(rig, wav, leakDb, delayMs) {
  const dir = mkdtempSync(join(tmpdir(), 'echo-bench-'));
  const leak = await rig.leak(room(delayMs, leakDb));
  const r = rec(rig, 'speakers.monitor', join(dir, 'ref.f32')), m = rec(rig, 'micfeed.monitor', join(dir, 'mic.f32'));
  await sleep(500);
  await rig.play('speakers', wav.far1);
  await sleep(300);
  const far2 = rig.play('speakers', wav.far2);
  await sleep(1500);
  await Promise.all([far2, rig.play('micfeed', wav.near)]);
  await sleep(500);
  r.kill();
  m.kill();
  await leak.remove();
  await sleep(200);
  writeFileSync(join(dir, 'scene.json'), JSON.stringify({ leakDb, delayMs, steady, load: loadavg()[0] }));
  return dir;
}

// The canceller (set up by `tuning`, echo_bench's options) on one recorded scene.
function evaluate(dir, clean, delayMs, tuning) {
  const micPath = join(dir, 'mic.f32'), refPath = join(dir, 'ref.f32'), outPath = join(dir, 'out.f32');
  const result = JSON.parse(execFileSync(bin, [micPath, refPath, outPath, ...tuning]).toString());
  const mic = f32(micPath), ref = f32(refPath), out = f32(outPath);
  // The first question in the microphone: from the reference's onset plus the measured delay.
  const start = onset(ref) + Math.round((result.delay_ms > 0 ? result.delay_ms : delayMs) * RATE / 1000);
  const end = start + clean.far1.length;
  const erle = 10 * Math.log10(energy(mic, end - 3 * RATE, end) / energy(out, end - 3 * RATE, end));
  let settle = null;
  const w = RATE / 5;
  for (let x = start; x + w < end; x += 160) {
    const e = energy(mic, x, x + w);
    if (e / w < 1e-5) continue;
    if (10 * Math.log10(e / energy(out, x, x + w)) >= 20) {
      settle = (x + w - start) / RATE;
      break;
    }
  }
  // The user's clean voice, found in the output; the correlation over the part of it spoken
  // over the interviewer.
  const near = clean.near;
  const overlap = Math.min(near.length, clean.far2.length - 1.5 * RATE);
  const { corr } = correlationAt(out, near, 0, overlap);
  return { erle, settle, corr, cpu: result.cpu_percent, measuredDelay: result.delay_ms, removed: result.removed_db };
}

async function duplicates(rig, wav, leakDb, delayMs) {
  const api = await startFakeApi({ cleanup: false });
  await fetch(`${api.origin}/__voices`, { method: 'POST', body: JSON.stringify([
    { text: 'FAR1', wav: wav.far1 }, { text: 'FAR2', wav: wav.far2 }, { text: 'NEAR', wav: wav.near }]) });
  const svc = await startService({ cleanup: false, page: false,
    cwdFiles: { 'modern_ui.html': '<!doctype html><title>t</title>' },
    env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1',
      VOICE_LIVE_TRANSCRIPTION: 'false', TMPDIR: mkdtempSync(join(tmpdir(), 'echo-bench-svc-')), ...rig.env }) });
  await svc.waitForStderr(/WebSocket сервер запущен/, 30000);
  const page = await Page.open(svc.port);
  const leak = await rig.leak(room(delayMs, leakDb));
  // The loopbacks record too: wait for the service's two streams beside theirs.
  const before = await rig.recorders();
  page.press('voice');
  await page.waitType('recording_start');
  while ((await rig.recorders()) < before + 2) await sleep(10);
  await rig.play('speakers', wav.far1);
  const far2 = rig.play('speakers', wav.far2);
  await sleep(1500);
  await Promise.all([far2, rig.play('micfeed', wav.near)]);
  await sleep(300);
  page.press('voice');
  const msg = await page.waitType('separate_transcription', { timeoutMs: 60000 });
  await leak.remove();
  page.close();
  await svc.stop();
  await api.stop();
  const mic = msg.metadata.microphone_text || '';
  return { dups: ['FAR1', 'FAR2'].filter((s) => mic.includes(s)).length, userKept: mic.includes('NEAR') };
}

// --tunings "A;B": echo_bench options per column set, each evaluated on the same recordings
// ("" is the service's own set-up); --no-service skips the runs through the binary.
const tunings = opt('--tunings', '').split(';').map((t) => t.trim().split(/\s+/).filter(Boolean));
const withService = !args.includes('--no-service');
const rig = await startPulseRig({ blackhole: true, cleanup: false });
try {
  const wav = { far1: await rig.speech(FAR1), far2: await rig.speech(FAR2), near: await rig.speech(NEAR) };
  const clean = { far1: wav16(wav.far1), far2: wav16(wav.far2), near: wav16(wav.near) };
  const scenes = [];
  const list = (name, def) => opt(name, def).split(',').map(Number);
  // --replay DIR,DIR: recordings kept by an earlier run (--keep), evaluated again.
  for (const dir of opt('--replay', '').split(',').filter(Boolean)) {
    scenes.push({ ...JSON.parse(readFileSync(join(dir, 'scene.json'), 'utf8')), dir, d: null });
  }
  if (!scenes.length) for (const leakDb of list('--leaks', '0,-6,-12')) {
    for (const delayMs of list('--delays', '10,40,150')) {
      const dir = await record(rig, wav, leakDb, delayMs);
      const d = withService ? await duplicates(rig, wav, leakDb, delayMs) : null;
      scenes.push({ leakDb, delayMs, dir, d, load: loadavg()[0] });
      console.error(`  recorded ${leakDb} dB / ${delayMs} ms (load ${loadavg()[0].toFixed(1)})`);
    }
  }
  for (const tuning of tunings) {
    console.log(`\necho_bench ${tuning.join(' ') || '(the service\'s set-up)'}\n`);
    console.log('| leak dB | delay ms | measured ms | ERLE dB | settle s | DT corr | dups | user kept | CPU % | load |');
    console.log('|---|---|---|---|---|---|---|---|---|---|');
    for (const { leakDb, delayMs, dir, d, load } of scenes) {
      const m = evaluate(dir, clean, delayMs, tuning);
      console.log(`| ${[leakDb, delayMs, m.measuredDelay.toFixed(0), m.erle.toFixed(1), m.settle === null ? 'never' : m.settle.toFixed(2),
        m.corr.toFixed(3), d ? d.dups : '-', d ? (d.userKept ? 'yes' : 'NO') : '-', m.cpu.toFixed(2), load.toFixed(1)].join(' | ')} |`);
    }
  }
  if (!args.includes('--keep') && !opt('--replay', '')) for (const { dir } of scenes) rmSync(dir, { recursive: true, force: true });
  else console.log(`\nrecordings: ${scenes.map((x) => x.dir).join(',')}`);
} finally {
  await rig.stop();
}
process.exit(0);
