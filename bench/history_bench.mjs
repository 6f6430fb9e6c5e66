#!/usr/bin/env node
// The saved history, measured through the real service binary and a page's socket:
//   1. last stream_chunk -> stream_complete at the page, with saving on and off;
//   2. history_search -> history_results at the page over 10,000 generated dialogs (p50/p99);
//   3. start-up (spawn -> server listening) with an empty and with the 10,000-dialog database;
//   4. the size of that database (text only).
//
//   node bench/history_bench.mjs [--dialogs 10000] [--answers 200] [--searches 500]
//
// Not a test: it prints figures. QUORVEL_BIN picks another binary.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, startFakeApi, apiEnv } from '../tests/lib/service.mjs';
import { Page } from '../tests/lib/wspage.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []));
const DIALOGS = Number(args.dialogs ?? 10000);
const ANSWERS = Number(args.answers ?? 200);
const SEARCHES = Number(args.searches ?? 500);
const SERVER_UP = /🌐 WebSocket сервер запущен/;

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (ms) => `${ms.toFixed(2)} ms`;
const dir = mkdtempSync(join(tmpdir(), 'quorvel-history-bench-'));

async function serve(api, env) {
  const t0 = process.hrtime.bigint();
  const svc = await startService({ env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', ...env }), cleanup: false });
  await svc.waitForStderr(SERVER_UP, 30000);
  const up = Number(process.hrtime.bigint() - t0) / 1e6;
  const page = await Page.open(svc.port);
  page.svc = svc;
  return { svc, page, up };
}

async function lastChunkToComplete(api, env) {
  const { svc, page } = await serve(api, env);
  const gaps = [];
  const stamps = [];
  page.ws.on('message', (data) => {
    const m = JSON.parse(String(data));
    if (m.type === 'stream_chunk' || m.type === 'stream_complete') stamps.push([m.type, process.hrtime.bigint()]);
  });
  for (let i = 0; i < ANSWERS; i++) {
    stamps.length = 0;
    const from = page.messages.length;
    page.send({ type: 'text_input', tabId: 1, content: `[[scenario:chunks:20]] question ${i}` });
    await page.waitFor((m) => m.type === 'context_update', { from });
    const done = stamps.findIndex(([t]) => t === 'stream_complete');
    gaps.push(Number(stamps[done][1] - stamps[done - 1][1]) / 1e6);
  }
  page.close();
  await svc.stop();
  return gaps;
}

const WORDS = ('индекс хеш таблица дерево граф очередь стек куча сортировка слияние поиск бинарный ' +
  'transaction isolation replication sharding kafka redis postgres btree latency throughput cache ' +
  'consistency partition leader follower quorum raft paxos snapshot compaction bloom filter trie ' +
  'рекурсия динамическое программирование жадный алгоритм память поток блокировка мьютекс').split(' ');
function sentence(rng, n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(WORDS[Math.floor(rng() * WORDS.length)]);
  return out.join(' ');
}
function makeRng(seed) {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
}

function fill(file) {
  const rng = makeRng(42);
  const q = (s) => `'${s.replace(/'/g, "''")}'`;
  const lines = ['BEGIN;'];
  const perSession = 20;
  const now = Date.now() - DIALOGS * 60000;
  for (let i = 0; i < DIALOGS; i++) {
    const at = now + i * 60000;
    const question = sentence(rng, 12) + '?';
    if (i % perSession === 0) {
      lines.push(`INSERT INTO sessions(id, tab_id, started_ms, updated_ms, first_question, dialog_count) VALUES (${i / perSession + 1}, ${i / perSession + 1}, ${at}, ${at}, ${q(question)}, ${perSession});`);
    }
    // About 2 KB of Markdown per answer, like a typical interview answer with a code block.
    const answer = `## ${sentence(rng, 4)}\n\n${sentence(rng, 120)}\n\n\`\`\`python\ndef f(x):\n    return ${sentence(rng, 6).replace(/ /g, '_')}\n\`\`\`\n\n${sentence(rng, 120)}`;
    lines.push(`INSERT INTO dialogs(session_id, tab_id, question_type, source, hotkey, question, answer, model, asked_ms, answered_ms) VALUES (${Math.floor(i / perSession) + 1}, ${Math.floor(i / perSession) + 1}, 'text', '', '', ${q(question)}, ${q(answer)}, 'bench-model', ${at}, ${at + 5000});`);
  }
  lines.push('COMMIT;', 'PRAGMA wal_checkpoint(TRUNCATE);');
  const script = join(dir, 'fill.sql');
  writeFileSync(script, lines.join('\n'));
  execFileSync('sqlite3', [file, `.read ${script}`]);
}

async function main() {
  // The service's pipes and the page's socket do not hold the event loop open on their own.
  const keepAlive = setInterval(() => {}, 1 << 30);
  const api = await startFakeApi({ args: ['--slow-ms', '0'], cleanup: false });
  console.log(`history bench: ${DIALOGS} dialogs, ${ANSWERS} answers, ${SEARCHES} searches`);

  // 1. saving on / off, interleaved in halves so drift of a shared machine hits both.
  const on = [], off = [];
  for (let round = 0; round < (ANSWERS > 0 ? 2 : 0); round++) {
    off.push(...(await lastChunkToComplete(api, { SAVE_HISTORY: 'false' })));
    on.push(...(await lastChunkToComplete(api, { HISTORY_FILE: join(dir, `answers-${round}.db`) })));
  }
  if (ANSWERS > 0) console.log(`last chunk -> stream_complete, saving off: p50 ${fmt(pct(off, 50))}  p99 ${fmt(pct(off, 99))}`);
  if (ANSWERS > 0) console.log(`last chunk -> stream_complete, saving on:  p50 ${fmt(pct(on, 50))}  p99 ${fmt(pct(on, 99))}`);

  // 2–4. a generated history.
  const big = join(dir, 'big.db');
  const empty = join(dir, 'empty.db');
  for (const f of [big, empty]) {
    const { svc } = await serve(api, { HISTORY_FILE: f });
    await svc.stop();
  }
  fill(big);
  const size = statSync(big).size;
  console.log(`database of ${DIALOGS} dialogs: ${(size / 1024 / 1024).toFixed(1)} MB`);

  const ups = { empty: [], big: [] };
  for (let i = 0; i < Number(args.starts ?? 10); i++) {
    for (const [name, f] of [['empty', empty], ['big', big]]) {
      const { svc, page, up } = await serve(api, { HISTORY_FILE: f });
      ups[name].push(up);
      page.close();
      await svc.stop();
    }
  }
  console.log(`start-up, empty database: median ${fmt(pct(ups.empty, 50))}; ${DIALOGS} dialogs: median ${fmt(pct(ups.big, 50))} (difference ${fmt(pct(ups.big, 50) - pct(ups.empty, 50))})`);

  const { svc, page } = await serve(api, { HISTORY_FILE: big });
  const rng = makeRng(7);
  const times = [];
  let hits = 0;
  for (let i = 0; i < SEARCHES; i++) {
    const query = i % 3 === 0 ? sentence(rng, 2) : WORDS[Math.floor(rng() * WORDS.length)].slice(0, 5);
    // Timed on the socket's own event: the page helper's polling would add its period.
    const reply = new Promise((res) => {
      const on = (data) => {
        const m = JSON.parse(String(data));
        if (m.type !== 'history_results' && m.type !== 'error') return;
        page.ws.off('message', on);
        res([m, process.hrtime.bigint()]);
      };
      page.ws.on('message', on);
    });
    const t0 = process.hrtime.bigint();
    page.send({ type: 'history_search', content: query });
    const [r, t1] = await reply;
    times.push(Number(t1 - t0) / 1e6);
    if (r.type !== 'history_results') throw new Error(JSON.stringify(r));
    hits += r.metadata.results.length;
  }
  console.log(`history_search -> history_results over ${DIALOGS} dialogs: p50 ${fmt(pct(times, 50))}  p99 ${fmt(pct(times, 99))}  (avg ${(hits / SEARCHES).toFixed(0)} results)`);
  page.close();
  await svc.stop();
  await api.stop();
  rmSync(dir, { recursive: true, force: true });
  clearInterval(keepAlive);
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
