// What the key tests share: the service's listener line, its queue lines, waiting on a
// condition, and the page's view of the keys.

import WebSocket from 'ws';
import { startService, startFakeApi, apiEnv, sleep } from './service.mjs';

export const LISTENING = '🎯 Ожидание событий клавиатуры...';
// Every modifier at once: the default chords' prefix.
export const ALL = 'ctrl+alt+super+shift';

export function escapeRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export function countMatches(text, re) {
  return (text.match(new RegExp(re.source, 'gm')) ?? []).length;
}

export const queuedRe = (name) =>
  new RegExp(`^\\[\\d\\d:\\d\\d:\\d\\d\\] ✅ Задача ${escapeRe(name)} добавлена в очередь$`);
// How many times the service queued the task named so.
export const queued = (svc, name) => countMatches(svc.stdout, queuedRe(name));

export async function until(what, fn, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// A service with debug lines on, its listener on the rig's display, waiting for keys.
export async function startListening(x, env = {}) {
  const api = await startFakeApi();
  const svc = await startService({ env: apiEnv(api, { ...x.env, DEBUG_MODE: 'true', ...env }) });
  await svc.waitForStdout(LISTENING, 20000);
  return svc;
}

// The service's answer to the page's question about its keys (the `hotkeys` metadata).
export async function pageHotkeys(port) {
  const ws = new WebSocket(`ws://localhost:${port}/ws`);
  await new Promise((res, rej) => {
    ws.once('open', res);
    ws.once('error', rej);
  });
  const reply = new Promise((res) =>
    ws.on('message', (d) => {
      const m = JSON.parse(String(d));
      if (m.type === 'hotkeys') res(m.metadata);
    }),
  );
  ws.send(JSON.stringify({ type: 'get_hotkeys' }));
  const meta = await reply;
  ws.close();
  return meta;
}
