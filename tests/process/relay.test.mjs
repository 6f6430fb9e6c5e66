// The relay of a streamed answer to the pages under a burst: the fake API sends the whole
// answer at once (as a caching proxy, a gateway that buffers or a fast local model would), the
// real service passes it on. Pages that read get all of it; a page that stopped reading is
// dropped without holding up the others for long.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import WebSocket from 'ws';
import { startService, startFakeApi, apiEnv, sleep } from '../lib/service.mjs';

const SERVER_UP = /🌐 WebSocket сервер запущен на http:\/\/localhost:(\d+)\n/;

async function startGateway(env = {}) {
  const api = await startFakeApi();
  const svc = await startService({
    env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', ...env }),
    cwdFiles: { 'modern_ui.html': '<!doctype html><title>relay test page</title>\n' },
    page: false,
  });
  await svc.waitForStderr(SERVER_UP, 15000);
  return svc;
}

// A page that keeps the stream's pieces, when each arrived, and how its answer ended.
class Page {
  static async open(port) {
    const page = new Page(new WebSocket(`ws://localhost:${port}/ws`));
    await once(page.ws, 'open');
    return page;
  }

  constructor(ws) {
    this.ws = ws;
    this.pieces = [];
    this.longestGapMs = 0;
    this.last = null;
    this.complete = null;
    this.other = [];
    this.closed = new Promise((res) => ws.on('close', (code) => res(code)));
    this.completed = new Promise((res) => (this.onComplete = res));
    ws.on('message', (data) => {
      const msg = JSON.parse(String(data));
      if (msg.type === 'stream_chunk') {
        const now = performance.now();
        if (this.last !== null) this.longestGapMs = Math.max(this.longestGapMs, now - this.last);
        this.last = now;
        this.pieces.push(msg.content);
      } else if (msg.type === 'stream_complete') {
        this.complete = msg;
        this.onComplete(msg);
      } else {
        this.other.push(msg);
      }
    });
    ws.on('error', () => {});
  }

  // Every piece "c0 ", "c1 ", ... in order, and the answer complete with their concatenation.
  assertWhole(n) {
    assert.equal(this.pieces.length, n, `${this.pieces.length} of ${n} pieces`);
    this.pieces.forEach((p, i) => {
      if (p !== `c${i} `) assert.fail(`piece ${i} is ${JSON.stringify(p)}`);
    });
    assert.ok(this.complete, 'stream_complete arrived');
    assert.equal(this.complete.content, this.pieces.join(''));
  }
}

test('an unpaced burst reaches every reading page whole and in order', async () => {
  const svc = await startGateway();
  const pages = await Promise.all([1, 2, 3, 4].map(() => Page.open(svc.port)));
  await svc.waitForStderr('Total clients: 4', 5000);
  const n = 20000;  // far more than any queue in the service holds
  pages[0].ws.send(JSON.stringify({ type: 'text_input', tabId: 1, content: `[[scenario:chunks:${n}]] всё сразу` }));
  await Promise.all(pages.map((p) => p.completed));
  for (const page of pages) page.assertWhole(n);
  assert.doesNotMatch(svc.stderr, /Client disconnected/);
});

test('a page that never reads is dropped while the others get the whole burst', async () => {
  // The default write deadline (10 s) stays: the others must not have to wait for it.
  const svc = await startGateway();
  const reading = [await Page.open(svc.port), await Page.open(svc.port)];
  const stalled = await Page.open(svc.port);
  await svc.waitForStderr('Total clients: 3', 5000);
  stalled.ws._socket.pause();  // the page stops reading
  // Enough to fill the stalled page's socket buffers (the kernel lets them grow to several
  // megabytes on the loopback) and its queue several times over.
  const n = 200000;
  reading[0].ws.send(JSON.stringify({ type: 'text_input', tabId: 1, content: `[[scenario:chunks:${n}]] много` }));
  await Promise.all(reading.map((p) => p.completed));
  for (const page of reading) {
    page.assertWhole(n);
    // Held up about a second while the stalled page was given its chance, not for the write
    // deadline; the bound leaves room for a loaded machine.
    assert.ok(page.longestGapMs < 5000, `the stream stood still for ${page.longestGapMs} ms`);
  }
  // Reading again, the stalled page finds what was queued before the drop and the goodbye.
  stalled.ws._socket.resume();
  await stalled.closed;
  assert.ok(stalled.pieces.length < n, `the stalled page got all ${n} pieces`);
  assert.equal(stalled.complete, null);
  await svc.waitForStderr('WebSocket: Client disconnected. Total clients: 2', 10000);
  // The reading pages are still served.
  reading[1].ws.send(JSON.stringify({ type: 'check_blackhole' }));
  for (let i = 0; i < 500 && !reading[1].other.some((m) => m.type === 'blackhole_status'); i++) {
    await sleep(10);
  }
  assert.ok(reading[1].other.some((m) => m.type === 'blackhole_status'));
});
