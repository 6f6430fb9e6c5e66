#!/usr/bin/env node
// The whole run of `quorvel-server --trigger NAME` as a desktop shortcut runs it: process
// start, connect to the running service's socket, the hotkey queued, the answer, exit.
//
//   node bench/trigger_bench.mjs [runs]      (default 200; build/bin/quorvel-server must exist)
//
// Target: median <= 50 ms. "help" is the name pressed: its task only prints.

import { spawn } from 'node:child_process';
import { binaryPath, startFakeApi, apiEnv, startService } from '../tests/lib/service.mjs';

const runs = Number(process.argv[2] ?? 200);

function runOnce(env, cmd = binaryPath(), args = ['--trigger', 'help']) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(cmd, args, { env, stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', (code) => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (code !== 0) reject(new Error(`exit ${code}`));
      else resolve(ms);
    });
  });
}

const api = await startFakeApi({ cleanup: false });
const svc = await startService({ env: apiEnv(api), cleanup: false });
await svc.waitForStdout('🛑 Для выхода нажмите Ctrl+C', 20000);
const env = { PATH: process.env.PATH, XDG_RUNTIME_DIR: svc.dir };
try {
  for (let i = 0; i < 10; i++) await runOnce(env); // page cache and the service's first accept
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await runOnce(env));
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  // The same spawn of a program that does nothing shows what the machine itself costs now.
  const base = [];
  for (let i = 0; i < Math.min(runs, 50); i++) base.push(await runOnce(env, '/bin/true', []));
  base.sort((a, b) => a - b);
  console.log(`baseline /bin/true: median ${base[Math.floor(base.length / 2)].toFixed(1)} ms`);
  console.log(`trigger command, ${runs} runs: median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, ` +
    `p99 ${at(0.99).toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms (target: median <= 50 ms)`);
} finally {
  await svc.stop();
  await api.stop();
}
