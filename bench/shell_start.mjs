#!/usr/bin/env node
// Start-up time, idle CPU and memory of the desktop shell, measured on a private Xvfb with
// openbox, the real service child and the fake API.
//
//   node bench/shell_start.mjs [runs]      (default 3 runs; build/bin/quorvelbot must exist)
//
// "Start to page" is the shell's launch up to the page's load-finished event without the
// fixed 3 s wait before the page is requested. Idle CPU is sampled over 10 s after the page
// has loaded, for the shell's own process and, beside it, for WebKit's helpers and the service.

import { readFileSync, readdirSync } from 'node:fs';
import { startFakeApi, apiEnv, sleep } from '../tests/lib/service.mjs';
import { startXvfb } from '../tests/lib/xrig.mjs';
import { makeAppDir, makeHome, startShell } from '../tests/lib/shell.mjs';

const FIXED_WAIT_MS = 3000;
const runs = Number(process.argv[2] ?? 3);
const ticksPerSecond = 100; // USER_HZ on Linux

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) };
  } catch {
    return null;
  }
}

function rssKiB(pid) {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
}

function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// The shell and every process below it, by name.
function tree(root) {
  const kids = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const s = stat(entry);
    if (!s) continue;
    if (!kids.has(s.ppid)) kids.set(s.ppid, []);
    kids.get(s.ppid).push(Number(entry));
  }
  const out = [];
  const walk = (pid) => {
    out.push(pid);
    for (const k of kids.get(pid) ?? []) walk(k);
  };
  walk(root);
  return out;
}

const x = await startXvfb({ wm: true, cleanup: false });
const api = await startFakeApi({ cleanup: false });
const starts = [];
const launches = []; // launch sequence up to the page request, less the fixed wait
const loads = []; // page request to load finished
const visibles = []; // start to the page's first paint on screen, less the fixed wait
let idle = null;
try {
  for (let i = 0; i < runs; i++) {
    // SHELL_BENCH_STATIC_PAGE=1 serves a still page, to tell the shell's own idle cost from the page's.
    const app = makeAppDir({ cleanup: false, page: process.env.SHELL_BENCH_STATIC_PAGE ? '<!doctype html><title>still</title><p>still' : 'real' });
    const home = makeHome({ cleanup: false });
    const shell = await startShell({ rig: x, app, home, env: apiEnv(api, JSON.parse(process.env.SHELL_BENCH_ENV ?? '{}')), args: [], cleanup: false });
    await shell.waitForStdout('🌐 Loading:', 60000);
    const requested = Date.now();
    await shell.waitForStdout('✅ Page loaded successfully', 60000);
    const loaded = Date.now();
    const win = await shell.windowId();
    // Visible: the page's white header row has replaced the toolkit's grey in the window.
    let shown = null;
    for (const deadline = Date.now() + 30000; Date.now() < deadline; ) {
      const r = x.run('sh', ['-c', `import -window ${win} png:- | convert - -format '%[hex:p{600,70}]' info:`]);
      if (/^F{6}/i.test(r.stdout.trim())) {
        shown = Date.now();
        break;
      }
      await sleep(50);
    }
    visibles.push(shown === null ? 'never' : shown - shell.started - FIXED_WAIT_MS);
    starts.push(loaded - shell.started - FIXED_WAIT_MS);
    launches.push(requested - shell.started - FIXED_WAIT_MS);
    loads.push(loaded - requested);
    if (i === runs - 1) {
      await sleep(5000); // let the page settle and the first polls pass
      const pids = tree(shell.pid);
      const before = new Map(pids.map((p) => [p, stat(p)?.ticks ?? 0]));
      const t0 = Date.now();
      await sleep(10000);
      const seconds = (Date.now() - t0) / 1000;
      idle = pids.map((p) => ({
        pid: p,
        name: p === shell.pid ? 'quorvelbot (shell)' : comm(p),
        cpuPercent: (100 * ((stat(p)?.ticks ?? 0) - before.get(p))) / ticksPerSecond / seconds,
        rssMiB: rssKiB(p) / 1024,
      }));
    }
    shell.kill('SIGTERM');
    await shell.waitForExit(15000);
    await app.remove();
    await home.remove();
  }
} finally {
  await api.stop();
  await x.stop();
}

starts.sort((a, b) => a - b);
console.log(`shell start to page loaded, without the fixed ${FIXED_WAIT_MS} ms wait (ms): ` +
  `${starts.join(', ')}; median ${starts[Math.floor(starts.length / 2)]}`);
console.log(`shell start to page painted on screen, without the fixed wait (ms): ${visibles.join(', ')}`);
console.log(`  of which launch (ms): ${launches.join(', ')}; page load (ms): ${loads.join(', ')}`);
console.log(`load average during the run: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
console.log('idle after load, over 10 s:');
for (const p of idle) {
  console.log(`  ${p.name.padEnd(24)} pid ${String(p.pid).padEnd(8)} CPU ${p.cpuPercent.toFixed(2)} %   RSS ${p.rssMiB.toFixed(1)} MiB`);
}
