#!/usr/bin/env node
// Whole-process latency of a screenshot question: the time from trigger_hotkey "sql" reaching
// the service's socket to the chat request reaching the test API server, under a private Xvfb
// at 3840 × 2160 showing ../shared/bench/desktop-3840x2160.png. Both ends are stamped with the
// same monotonic clock (process.hrtime in this process and in the fake API).
//
//   node bench/screenshot_latency.mjs [--runs N]     (build/bin/quorvel-server, build/bin/paint_root)
import { createRequire } from 'node:module';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { startService, startFakeApi, apiEnv, repoRoot, sleep } from '../tests/lib/service.mjs';
import { startXvfb } from '../tests/lib/xrig.mjs';

const WebSocket = createRequire(join(repoRoot, 'tests', 'package.json'))('ws');
const runs = Number(process.argv[process.argv.indexOf('--runs') + 1] || 15) || 15;
const image = join(repoRoot, '..', 'shared', 'bench', 'desktop-3840x2160.png');
const paint = join(repoRoot, 'build', 'bin', 'paint_root');
for (const f of [image, paint]) if (!existsSync(f)) throw new Error(`missing ${f}`);

// CPU time (user + system, ms) a process has used so far: a figure the machine's load hardly moves.
const cpuMs = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) * 10;
};
// Resident memory now and at its peak (MB): what the kept buffers and freed memory cost.
const memoryMb = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(status)?.[1] ?? NaN);
  return `RSS ${(kb('VmRSS') / 1024).toFixed(0)} MB, peak ${(kb('VmHWM') / 1024).toFixed(0)} MB`;
};

const x = await startXvfb({ screens: [[3840, 2160]], cleanup: false });
const api = await startFakeApi({ cleanup: false, args: ['--scenario', 'chunks:3'] });
const svc = await startService({ cleanup: false, env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', ...x.env }) });
try {
  const r = x.run(paint, [image]);
  if (r.status !== 0) throw new Error(`paint_root: ${r.stderr}`);
  await svc.waitForStderr(/WebSocket сервер запущен/, 20000);
  const ws = new WebSocket(`ws://localhost:${svc.port}/ws`);
  await new Promise((res, rej) => { ws.once('open', res); ws.once('error', rej); });
  let completes = 0;
  let completed = () => {};
  ws.on('message', (d) => {
    if (JSON.parse(String(d)).type === 'stream_complete') {
      completes++;
      completed();
    }
  });

  const lat = [];
  let cpu0;
  for (let i = 0; i < runs + 1; i++) {
    if (i === 1) cpu0 = [cpuMs(svc.pid), cpuMs(x.xvfb.pid)];
    const done = new Promise((res) => { completed = () => completes > i && res(); });
    const sent = process.hrtime.bigint();
    ws.send(JSON.stringify({ type: 'trigger_hotkey', hotkey: 'sql' }));
    await done;
    // The requests are read once the answer is over, and then forgotten: each holds its
    // picture, and reading a growing list while the question runs would load the API server
    // (whose clock stamps the request) more with every run.
    const reqs = (await api.requests()).filter((r) => r.path.endsWith('/chat/completions'));
    await fetch(`${api.origin}/__requests`, { method: 'DELETE' });
    if (reqs.length !== 1) throw new Error(`run ${i}: ${reqs.length} chat requests`);
    const ms = Number(BigInt(reqs[0].receivedNs) - sent) / 1e6;
    if (i > 0) lat.push(ms);  // the first run warms the page cache and the allocator
  }
  const cpu = [cpuMs(svc.pid) - cpu0[0], cpuMs(x.xvfb.pid) - cpu0[1]].map((v) => (v / runs).toFixed(0));
  lat.sort((a, b) => a - b);
  const med = lat[Math.floor(lat.length / 2)];
  console.log(`hotkey -> chat request, ${lat.length} runs at 3840x2160: median ${med.toFixed(1)} ms, ` +
    `min ${lat[0].toFixed(1)} ms, max ${lat.at(-1).toFixed(1)} ms; CPU per question: service ${cpu[0]} ms, ` +
    `Xvfb ${cpu[1]} ms; service ${memoryMb(svc.pid)} (load average ${loadavg().map((v) => v.toFixed(2)).join(' ')})`);
  ws.close();
} finally {
  await svc.stop();
  await api.stop();
  await x.stop();
}
