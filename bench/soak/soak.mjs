#!/usr/bin/env node
// Soak: the real service under a long, busy life, watched for creeping memory and threads.
//
//   node bench/soak/soak.mjs [--minutes 10] [--pages 50] [--chunks 30] [--chunk-ms 20]
//                            [--bin build/bin/quorvel-server]
//
// One service against the fake API answers questions back to back (the next question is sent
// when the previous answer completes), each as --chunks pieces --chunk-ms apart. --pages pages
// stay connected: most for the whole run, a few that keep leaving and new ones joining (a new
// page every second or so), and one that stops reading at the start. Every 10 s the service's
// RSS and thread count are sampled from /proc. At the end it prints the samples and checks:
//   - RSS and threads flat after warm-up: every sample after the first quarter of the run
//     within 5 % of the median of those samples (RSS after subtracting what the kept
//     conversation histories must hold, which the service keeps for its whole life by design);
//   - every page that kept reading got every answer it saw begin complete and in order, and a
//     page that joined mid-answer got an unbroken tail of it;
//   - the stalled page was dropped by the service;
//   - no error line in the service's diagnostic log.
// Exit status 0 when all hold. A benchmark, not a test: it runs for minutes and is not in CI.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { startService, startFakeApi, apiEnv, sleep } from '../../tests/lib/service.mjs';

const require = createRequire(new URL('../../tests/package.json', import.meta.url));
const WebSocket = require('ws');

const opts = { minutes: 10, pages: 50, chunks: 30, chunkMs: 20, bin: '' };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '').replace(/-([a-z])/g, (_, c) => c.toUpperCase());
  if (!(key in opts) || process.argv[i + 1] === undefined) {
    console.error(`unknown or incomplete option ${process.argv[i]}`);
    process.exit(2);
  }
  opts[key] = typeof opts[key] === 'number' ? Number(process.argv[i + 1]) : process.argv[i + 1];
}
if (opts.bin) process.env.QUORVEL_BIN = opts.bin;

const durationMs = opts.minutes * 60_000;
const SAMPLE_MS = 10_000;
const CHURNERS = Math.max(1, Math.round(opts.pages / 10));  // pages that come and go
const STEADY = opts.pages - CHURNERS - 1;                    // minus the stalled one

const api = await startFakeApi({ args: ['--slow-ms', String(opts.chunkMs)], cleanup: false });
const svc = await startService({
  env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true' }),
  stdin: 'pipe',
  cleanup: false,
});
await svc.waitForStderr(/WebSocket сервер запущен/, 30000);
const url = `ws://localhost:${svc.port}/ws`;
const pid = svc.child.pid;

// ---- pages ----
const failures = [];
let pageSeq = 0;

// A reading page checks each answer as it arrives: the pieces of one answer are "s0 ", "s1 "
// ... in order, and "stream_complete" carries exactly what it got (or, for an answer it joined
// midway, ends with it).
class Page {
  constructor({ steady, checks = true }) {
    this.id = ++pageSeq;
    this.steady = steady;
    this.checks = checks;
    this.answers = 0;
    this.chunks = 0;
    this.current = null;  // { next, text, joined }
    this.ws = new WebSocket(url);
    this.opened = new Promise((res, rej) => {
      this.ws.once('open', res);
      this.ws.once('error', rej);
    });
    this.closed = new Promise((res) => this.ws.once('close', res));
    this.ws.on('error', () => {});
    this.ws.on('message', (data) => this.onMessage(JSON.parse(String(data))));
  }

  fail(what) {
    if (this.checks) failures.push(`page ${this.id}${this.steady ? '' : ' (churning)'}: ${what}`);
  }

  onMessage(m) {
    if (m.type === 'stream_start') {
      if (this.current) this.fail('stream_start while an answer was still open');
      this.current = { next: 0, text: '', joined: false };
    } else if (m.type === 'stream_chunk') {
      this.chunks++;
      const n = Number(/^s(\d+) $/.exec(m.content)?.[1]);
      if (Number.isNaN(n)) return this.fail(`unexpected chunk ${JSON.stringify(m.content)}`);
      if (!this.current) this.current = { next: n, text: '', joined: true };  // joined midway
      if (n !== this.current.next) this.fail(`chunk s${n} where s${this.current.next} was due`);
      this.current.next = n + 1;
      this.current.text += m.content;
    } else if (m.type === 'stream_complete') {
      const cur = this.current ?? { next: 0, text: '', joined: true };
      const whole = cur.joined ? m.content.endsWith(cur.text) : m.content === cur.text;
      if (!whole || (!cur.joined && cur.next !== opts.chunks)) {
        this.fail(`answer incomplete: got ${cur.next} pieces, complete holds ${m.content.length} chars`);
      }
      if (!cur.joined) this.answers++;
      this.current = null;
    } else if (m.type === 'error') {
      this.fail(`error message: ${m.content}`);
    }
  }

  // As a browser does when a page is closed or navigated away.
  close() {
    this.ws.close(1001);
    return this.closed;
  }
}

// The page that stops reading: it completes the handshake, then its socket is paused, so the
// service's writes fill the socket buffers and then the page's queue.
const stalled = new Page({ steady: false, checks: false });
await stalled.opened;
stalled.ws._socket.pause();
// A paused socket hears nothing, so the service's close is seen in the kernel's view of the
// connection: once the service has closed its end, ours waits in CLOSE_WAIT (or is gone).
const stalledPort = stalled.ws._socket.localPort;
let stalledClosedAt = null;
function stalledState() {
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(file, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 3 && parseInt(f[1].split(':').pop(), 16) === stalledPort &&
          parseInt(f[2].split(':').pop(), 16) === svc.port) return parseInt(f[3], 16);
    }
  }
  return null;
}
const TCP_ESTABLISHED = 1;
const stalledWatch = setInterval(() => {
  if (stalledClosedAt === null && stalledState() !== TCP_ESTABLISHED) stalledClosedAt = Date.now();
}, 1000);

const steady = [];
for (let i = 0; i < STEADY; i++) steady.push(new Page({ steady: true }));
await Promise.all(steady.map((p) => p.opened));

// The asker sends the questions, one at a time, each on a tab of its own so that no request
// replays an ever longer history; its own page reads like any other.
const asker = steady[0];
let asked = 0;
let completed = 0;
let running = true;
const ask = () => {
  if (!running) return;
  asked++;
  asker.ws.send(JSON.stringify({ type: 'text_input', tabId: 1000 + asked,
    content: `Вопрос ${asked} [[scenario:slow:${opts.chunks}]]` }));
};
asker.ws.on('message', (data) => {
  const m = JSON.parse(String(data));
  if (m.type === 'stream_complete' || m.type === 'error') {
    completed++;
    ask();
  }
});

// Churning pages: each lives 2 to 12 s, then leaves and a new one joins in its place.
let churned = 0;
const churners = new Set();
const churn = async () => {
  while (running) {
    const page = new Page({ steady: false });
    churners.add(page);
    try {
      await page.opened;
    } catch (err) {
      page.fail(`could not connect: ${err.message}`);
    }
    await sleep(2000 + Math.random() * 10000);
    await page.close();
    churners.delete(page);
    churned++;
  }
};

// ---- sampling ----
function sample() {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]);
  const threads = Number(/Threads:\s+(\d+)/.exec(status)[1]);
  return { t: Math.round((Date.now() - start) / 1000), rssKB: rss, threads, answers: completed,
    pages: 1 + steady.length + churners.size };
}

const start = Date.now();
const churnLoops = Array.from({ length: CHURNERS }, () => churn());
ask();
const samples = [sample()];
console.log('   t/s   RSS/kB  threads  answers  pages');
const show = (s) => console.log(`${String(s.t).padStart(6)} ${String(s.rssKB).padStart(8)} ` +
  `${String(s.threads).padStart(8)} ${String(s.answers).padStart(8)} ${String(s.pages).padStart(6)}`);
show(samples[0]);
while (Date.now() - start < durationMs) {
  await sleep(Math.min(SAMPLE_MS, durationMs - (Date.now() - start)));
  const s = sample();
  samples.push(s);
  show(s);
}
running = false;
// Let the answer in flight finish so every page's last answer can be checked.
const doneAt = completed;
for (let i = 0; i < 100 && completed === doneAt && asked > completed; i++) await sleep(100);
await Promise.all(churnLoops);

clearInterval(stalledWatch);
const stalledDropped = stalledClosedAt !== null;
stalled.ws._socket.resume();

for (const p of steady) {
  if (p.ws.readyState !== WebSocket.OPEN) p.fail('connection lost during the run');
  else if (p.current && !p.current.joined && completed === asked) p.fail('answer left open at the end');
}
await Promise.all(steady.map((p) => p.close()));
await sleep(500);
const log = svc.stderr;
svc.child.kill('SIGTERM');
await svc.exited;
await api.stop();

// ---- verdict ----
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const after = samples.filter((s) => s.t >= durationMs / 4000);
// Histories are kept for the service's life: each answered question holds its text, its
// answer and their bookkeeping. Measured growth per answer is reported beside the raw RSS.
const perAnswer = after.length > 1
  ? ((after.at(-1).rssKB - after[0].rssKB) * 1024) / Math.max(1, after.at(-1).answers - after[0].answers)
  : 0;
const historyBytes = (opts.chunks * 4 + 40) * 2;  // answer + question, generously
const rssNet = after.map((s) => s.rssKB - ((s.answers - after[0].answers) * historyBytes) / 1024);
const rssMed = median(rssNet);
const thrMed = median(after.map((s) => s.threads));
const rssFlat = rssNet.every((r) => Math.abs(r - rssMed) <= rssMed * 0.05);
const thrFlat = after.every((s) => Math.abs(s.threads - thrMed) <= Math.max(1, thrMed * 0.05));
const errorLines = log.split('\n').filter((l) => /error|panic|паника|ошибка|❌/i.test(l));
const verdicts = [
  [`RSS flat after warm-up (median ${rssMed.toFixed(0)} kB net of histories, range ` +
    `${Math.min(...rssNet).toFixed(0)}-${Math.max(...rssNet).toFixed(0)} kB; ` +
    `raw ${Math.min(...after.map((s) => s.rssKB))}-${Math.max(...after.map((s) => s.rssKB))} kB; ` +
    `${perAnswer.toFixed(0)} B per answer)`, rssFlat],
  [`threads flat after warm-up (median ${thrMed}, range ${Math.min(...after.map((s) => s.threads))}-` +
    `${Math.max(...after.map((s) => s.threads))})`, thrFlat],
  [`every reading page got every chunk in order (${steady.length} steady pages, ${churned} churned ` +
    `pages, ${completed} answers, ${steady.reduce((n, p) => n + p.chunks, 0)} chunks to steady pages)`,
    failures.length === 0],
  [`the stalled page was dropped${stalledClosedAt ? ` ${((stalledClosedAt - start) / 1000).toFixed(0)} s into the run` : ''}`,
    stalledDropped],
  [`no error line in the diagnostic log (${log.split('\n').length} lines)`, errorLines.length === 0],
];
console.log('');
for (const [what, ok] of verdicts) console.log(`${ok ? 'PASS' : 'FAIL'}  ${what}`);
for (const f of failures.slice(0, 20)) console.log(`  ${f}`);
if (failures.length > 20) console.log(`  ... and ${failures.length - 20} more`);
for (const l of errorLines.slice(0, 20)) console.log(`  log: ${l}`);
process.exit(verdicts.every(([, ok]) => ok) ? 0 : 1);
