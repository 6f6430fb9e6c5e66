// The HTTP and WebSocket gateway of the real service binary: routes, headers, who may
// connect, the page commands and the broadcasts, over real sockets on the loopback.

import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import WebSocket from 'ws';
import { startService, startFakeApi, apiEnv, sleep } from '../lib/service.mjs';

const PAGE = '<!doctype html><title>gateway test page</title><p>Привет</p>\n';
const ZERO_TIME = '0001-01-01T00:00:00Z';
const SERVER_UP = /🌐 WebSocket сервер запущен на http:\/\/localhost:(\d+)\n/;

// The service with its fake API, once its gateway listens.
async function startGateway({ env = {}, cleanup = true, page = true, apiArgs = [] } = {}) {
  const api = await startFakeApi({ cleanup, args: apiArgs });
  const svc = await startService({
    env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', ...env }),
    cwdFiles: page ? { 'modern_ui.html': PAGE } : {},
    page: false,
    cleanup,
  });
  const m = await svc.waitForStderr(SERVER_UP, 15000);
  assert.equal(Number(m[1]), svc.port);
  return { api, svc, port: svc.port };
}

// A plain HTTP request to 127.0.0.1 with whatever Host header the test wants.
function request(port, { method = 'GET', path = '/', headers = {} } = {}) {
  return new Promise((res, rej) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (r) => {
      let body = '';
      r.setEncoding('utf8');
      r.on('data', (c) => (body += c));
      r.on('end', () => res({ status: r.statusCode, headers: r.headers, body }));
    });
    req.on('error', rej);
    req.end();
  });
}

// One page's socket with every message it received, parsed, in order.
class Page {
  static async open(port, { host = 'localhost', origin, headers } = {}) {
    const page = new Page(new WebSocket(`ws://${host}:${port}/ws`, { origin, headers }));
    await once(page.ws, 'open');
    return page;
  }

  constructor(ws) {
    this.ws = ws;
    this.messages = [];
    this.closed = new Promise((res) => ws.on('close', (code) => res(code)));
    ws.on('message', (data, isBinary) => {
      assert.equal(isBinary, false, 'the service writes text messages');
      this.messages.push(JSON.parse(String(data)));
    });
    ws.on('error', () => {});
  }

  send(obj) {
    this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  }

  // Resolves with the first message (from `from` on) that satisfies pred.
  async waitFor(pred, { from = 0, timeoutMs = 10000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const i = this.messages.findIndex((m, k) => k >= from && pred(m));
      if (i >= 0) return this.messages[i];
      if (Date.now() > deadline) {
        throw new Error(`no matching message; got ${JSON.stringify(this.messages.slice(-5))}`);
      }
      await sleep(5);
    }
  }

  ofType(type) {
    return this.messages.filter((m) => m.type === type);
  }

  close() {
    this.ws.terminate();
  }
}

// A request the gateway refuses before the upgrade: resolves with the HTTP status.
function refusedUpgrade(url, options) {
  return new Promise((res, rej) => {
    const ws = new WebSocket(url, options);
    ws.on('unexpected-response', (_req, r) => {
      res(r.statusCode);
      ws.terminate();
    });
    ws.on('open', () => {
      ws.terminate();
      rej(new Error('upgrade was accepted'));
    });
    ws.on('error', () => {});
  });
}

function count(text, needle) {
  return text.split(needle).length - 1;
}

// Local addresses with a listening socket on the port, from the kernel's own tables.
function listeningAddresses(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const out = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.trim().split('\n').slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      const [addr, p] = local.split(':');
      if (p === hexPort && state === '0A') out.push(addr);  // 0A: LISTEN
    }
  }
  return out.sort();
}

describe('one service, many checks', () => {
  let gw;
  before(async () => {
    gw = await startGateway({ cleanup: false });
  });
  after(async () => {
    await gw?.svc.stop();
    await gw?.api.stop();
  });

  test('every GET path but /ws gets the page with the no-cache headers', async () => {
    for (const path of ['/', '/modern', '/no/such/file.png', '/?q=1', '/ws/']) {
      const r = await request(gw.port, { path, headers: { Host: `localhost:${gw.port}` } });
      assert.equal(r.status, 200, path);
      assert.equal(r.body, PAGE, path);
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(r.headers['cache-control'], 'no-cache, no-store, must-revalidate');
      assert.equal(r.headers.pragma, 'no-cache');
      assert.equal(r.headers.expires, '0');
    }
  });

  test('the page is refused to any method but GET', async () => {
    for (const method of ['POST', 'PUT', 'DELETE']) {
      for (const path of ['/', '/modern']) {
        const r = await request(gw.port, { method, path, headers: { Host: 'localhost' } });
        assert.equal(r.status, 405, `${method} ${path}`);
        assert.equal(r.body, 'Method not allowed');
      }
    }
  });

  test('it listens on the loopback only', () => {
    const addrs = listeningAddresses(gw.port);
    const v4 = '0100007F';  // 127.0.0.1
    const v6 = '00000000000000000000000001000000';  // ::1
    assert.ok(addrs.includes(v4), `listening on ${addrs}`);
    for (const a of addrs) assert.ok(a === v4 || a === v6, `unexpected listening address ${a}`);
  });

  test('a Host that does not name the loopback is refused on every route', async () => {
    for (const host of ['evil.example', `evil.example:${gw.port}`, `localhost.evil.example:${gw.port}`,
      `127.0.0.1.nip.io:${gw.port}`]) {
      for (const path of ['/', '/modern', '/ws']) {
        const r = await request(gw.port, { path, headers: { Host: host } });
        assert.equal(r.status, 403, `${host} ${path}`);
      }
      const status = await refusedUpgrade(`ws://127.0.0.1:${gw.port}/ws`, { headers: { Host: host } });
      assert.equal(status, 403, `upgrade with Host ${host}`);
    }
    for (const host of [`localhost:${gw.port}`, `LOCALHOST:${gw.port}`, `127.0.0.1:${gw.port}`,
      `[::1]:${gw.port}`, 'localhost']) {
      const r = await request(gw.port, { headers: { Host: host } });
      assert.equal(r.status, 200, host);
    }
  });

  test('an upgrade from another origin is refused with 403 and logged', async () => {
    const url = `ws://localhost:${gw.port}/ws`;
    for (const origin of ['http://evil.example', `http://127.0.0.1:${gw.port}`, `http://localhost:${gw.port + 1}`,
      'null']) {
      assert.equal(await refusedUpgrade(url, { origin }), 403, origin);
    }
    await gw.svc.waitForStderr(/WebSocket upgrade error: .*origin/, 5000);
    // The page's own origin, in any letter case, and no origin at all are welcome.
    for (const origin of [`http://localhost:${gw.port}`, `http://LocalHost:${gw.port}`, undefined]) {
      const page = await Page.open(gw.port, { origin });
      page.close();
    }
  });

  test('a GET on /ws that is no upgrade is refused and logged', async () => {
    const r = await request(gw.port, { path: '/ws', headers: { Host: 'localhost' } });
    assert.equal(r.status, 400);
    await gw.svc.waitForStderr(/WebSocket upgrade error: .*'upgrade' token not found/, 5000);
  });

  test('bad messages are logged and the connection stays open; a string tabId drops the message', async () => {
    const page = await Page.open(gw.port);
    const before = (await gw.api.requests()).length;
    page.send('not json at all');
    page.send('[1, 2, 3]');
    page.send({ type: 'text_input', tabId: '3', content: 'должно пропасть' });
    page.send({ type: 'switch_tab', tabId: '7' });
    page.send({ type: 'no_such_command' });
    page.send({ type: 'check_blackhole' });
    const reply = await page.waitFor((m) => m.type === 'blackhole_status');
    // On a machine without a "blackhole" input the answer is "not available", with the zero time.
    assert.deepEqual(reply, { type: 'blackhole_status', timestamp: ZERO_TIME, metadata: { available: false } });
    assert.equal(page.messages.length, 1, 'nothing but the reply came back');
    assert.equal(count(gw.svc.stderr, 'Error parsing client message: '), 4);
    await sleep(200);
    assert.equal((await gw.api.requests()).length, before, 'the dropped question never reached the model');
    assert.ok(!gw.svc.stderr.includes('Tab switch received from web interface: switching to tab 7'));
    page.close();
  });

  test('audio commands reach the audio subsystem and failures come back as error replies', async () => {
    const page = await Page.open(gw.port);
    page.send({ type: 'get_audio_devices' });
    // The device lists, or, on a machine without any sound, why there are none.
    const reply = await page.waitFor((m) => m.type === 'audio_devices' || m.type === 'error');
    if (reply.type === 'error') assert.match(reply.content, /^Failed to get audio devices: /);
    else assert.ok(Array.isArray(reply.metadata.microphone_devices));
    assert.equal(reply.timestamp, ZERO_TIME);
    page.send({ type: 'set_microphone_device', deviceIndex: 999 });
    const second = await page.waitFor((m) => m.type === 'error', { from: 1 });
    assert.equal(second.content, 'Failed to set microphone device: неверный индекс устройства: 999');
    page.close();
  });

  // The service here has no display; the X11 cases are in window.test.mjs.
  test('window commands without a display answer with the error', async () => {
    const page = await Page.open(gw.port);
    page.send({ type: 'hide_window' });
    page.send({ type: 'show_window' });
    await page.waitFor((m) => m.type === 'error', { from: 1 });
    assert.deepEqual(page.messages.map((m) => m.content), [
      'Failed to hide window: нет X-дисплея (DISPLAY не задан)',
      'Failed to show window: нет X-дисплея (DISPLAY не задан)',
    ]);
    page.close();
  });

  test('an answer reaches every page, every piece in order', async () => {
    const pages = await Promise.all([1, 2, 3].map(() => Page.open(gw.port)));
    // Fewer pieces than a page's queue holds: the fake API sends them in one burst, and on a
    // busy machine the hub may queue all of them before the network thread runs once, which
    // would rightly drop a page. This test is about order and reach, not that race.
    const n = 200;
    pages[0].send({ type: 'text_input', tabId: 5, content: `[[scenario:chunks:${n}]] вопрос` });
    for (const page of pages) {
      const done = await page.waitFor((m) => m.type === 'stream_complete');
      const types = page.messages.map((m) => m.type);
      const start = types.indexOf('stream_start');
      assert.ok(start >= 0, 'stream_start first');
      const chunks = page.messages.filter((m) => m.type === 'stream_chunk').map((m) => m.content);
      assert.deepEqual(chunks, Array.from({ length: n }, (_, i) => `c${i} `));
      assert.equal(done.content, chunks.join(''));
      assert.ok(types.lastIndexOf('stream_chunk') < types.indexOf('stream_complete'));
      const update = await page.waitFor((m) => m.type === 'context_update');
      assert.equal(update.tab_id, 5);
      assert.match(update.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/);
      assert.notEqual(update.timestamp, ZERO_TIME);
    }
    // The typed question made its tab current.
    assert.match(gw.svc.stderr, /Text input received from web interface \(tab 5\): \[\[scenario/);
    for (const page of pages) page.close();
  });

  test('a page that closes with 1000 is logged, one that goes away is not', async () => {
    const away = await Page.open(gw.port);
    away.ws.close(1001);
    await away.closed;
    const normal = await Page.open(gw.port);
    normal.ws.close(1000, 'bye');
    await normal.closed;
    await gw.svc.waitForStderr('WebSocket error: websocket: close 1000 (normal): bye', 5000);
    assert.ok(!gw.svc.stderr.includes('close 1001'));
  });
});

test('without the page file every GET is 404', async () => {
  const { port } = await startGateway({ page: false });
  const r = await request(port, { headers: { Host: `localhost:${port}` } });
  assert.equal(r.status, 404);
  assert.equal(r.body, 'Modern UI not found');
  assert.equal(r.headers['cache-control'], 'no-cache, no-store, must-revalidate');
});

test('"clear" twice within 500 ms opens one new tab; again after 600 ms opens another', async () => {
  const { port } = await startGateway();
  const pages = [await Page.open(port), await Page.open(port)];
  const t0 = Date.now();
  pages[0].send({ type: 'trigger_hotkey', hotkey: 'clear' });
  await sleep(300 - (Date.now() - t0));
  pages[1].send({ type: 'trigger_hotkey', hotkey: 'clear' });
  await pages[0].waitFor((m) => m.type === 'new_tab');
  await sleep(600 - (Date.now() - t0));
  pages[0].send({ type: 'trigger_hotkey', hotkey: 'clear' });
  for (const page of pages) {
    await page.waitFor((m) => m.type === 'new_tab', { from: 1 });
  }
  await sleep(300);
  for (const page of pages) assert.equal(page.ofType('new_tab').length, 2);
});

test('a page that stops reading is dropped while the others get every message', async () => {
  // A stream paced at about one piece per millisecond, as a model streams, so the reading
  // page keeps up; the stalled page's socket buffers fill, then its queue of 256.
  // The dropped page's goodbye cannot get through its full socket; do not wait 10 s for it.
  const { svc, port } = await startGateway({
    env: { QUORVEL_WS_WRITE_WAIT_MS: '500' },
    apiArgs: ['--slow-ms', '1'],
  });
  const reading = await Page.open(port);
  const stalled = await Page.open(port);
  stalled.ws._socket.pause();  // the page stops reading
  reading.send({ type: 'text_input', tabId: 1, content: '[[scenario:slow:1000000]] много' });
  await svc.waitForStderr('WebSocket: Client disconnected. Total clients: 1', 60000);
  reading.send({ type: 'trigger_hotkey', hotkey: 'stop' });
  await reading.waitFor((m) => m.type === 'generation_stopped', { timeoutMs: 10000 });

  const chunks = reading.ofType('stream_chunk');
  assert.ok(chunks.length > 256, `only ${chunks.length} pieces before the drop`);
  chunks.forEach((c, i) => {
    if (c.content !== `s${i} `) assert.fail(`piece ${i} is ${JSON.stringify(c.content)}`);
  });
  // Once it reads again, the stalled page finds its connection closed by the service, after
  // fewer messages than the reading page had.
  stalled.ws._socket.resume();
  await stalled.closed;
  assert.ok(stalled.ofType('stream_chunk').length < chunks.length);
  // The reading page is still served.
  reading.send({ type: 'check_blackhole' });
  await reading.waitFor((m) => m.type === 'blackhole_status');
});

test('a page that does not answer pings is closed after the pong wait', async () => {
  const { svc, port } = await startGateway({
    env: { QUORVEL_WS_PING_MS: '100', QUORVEL_WS_PONG_WAIT_MS: '400' },
  });
  const alive = await Page.open(port);
  // ws answers pings by itself; this one is told not to.
  const silent = new Page(new WebSocket(`ws://localhost:${port}/ws`, { autoPong: false }));
  await once(silent.ws, 'open');
  const pings = [];
  silent.ws.on('ping', () => pings.push(Date.now()));
  const timer = setInterval(() => silent.send({ type: 'still_here' }), 50);  // messages do not count
  const code = await silent.closed;
  clearInterval(timer);
  assert.ok(pings.length >= 2, `pinged ${pings.length} times`);
  assert.ok([1005, 1006].includes(code), `close code ${code}`);
  // The silent page leaves the count even when the deadline hit while one of its messages
  // was still being handled.
  await svc.waitForStderr(/Client disconnected. Total clients: 1\n/, 5000);
  alive.send({ type: 'check_blackhole' });
  await alive.waitFor((m) => m.type === 'blackhole_status');
});

test('a port that is taken ends the server with an error and the service goes on', async () => {
  const { port, api } = await startGateway();
  const svc2 = await startService({
    env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', WEBSOCKET_PORT: String(port) }),
    page: false,
  });
  await svc2.waitForStdout(/⚠️ Ошибка запуска WebSocket сервера: listen tcp 127\.0\.0\.1:\d+: .*in use/, 15000);
  assert.ok(!svc2.stderr.includes('WebSocket сервер запущен'));
  await sleep(200);
  assert.ok(svc2.running);
});
