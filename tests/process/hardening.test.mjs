// Faults a new user meets on a real set-up, each against the real binary: a port out of range,
// a broken .env, a base URL written with a trailing slash or behind a redirect, no page to show
// an answer, control characters in questions, and HTTP requests that are not what they should
// be.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { connect, createServer } from 'node:net';
import WebSocket from 'ws';
import { startService, startFakeApi, apiEnv, sleep } from '../lib/service.mjs';

const TS = String.raw`\[\d\d:\d\d:\d\d\] `;
const READY = new RegExp(`${TS}🛑 Для выхода нажмите Ctrl\\+C\\n${TS}={60}\\n`);
const SERVER_UP = /🌐 WebSocket сервер запущен на http:\/\/localhost:(\d+)\n/;
const NEXT = '💡 Готов к следующему вопросу!';

async function startReady({ env = {}, api, ...rest } = {}) {
  api = api ?? (await startFakeApi());
  const svc = await startService({ env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', ...env }), ...rest });
  await svc.waitForStdout(READY, 15000);
  return { api, svc };
}

function count(text, needle) {
  return text.split(needle).length - 1;
}

test('a port out of range is the gateway start error, never another port', async (t) => {
  for (const port of ['4294985365', '65536', '-1']) {
    await t.test(port, async () => {
      const { svc } = await startReady({ env: { WEBSOCKET_PORT: port } });
      await svc.waitForStdout(`⚠️ Ошибка запуска WebSocket сервера: listen tcp :${port}: invalid port`);
      assert.doesNotMatch(svc.stderr, /WebSocket сервер запущен/);
    });
  }
});

test('a broken .env is reported as found and rejected, and contributes nothing', async () => {
  const svc = await startService({
    dotenv: 'OPENAI_API_KEY=sk-from-the-file\nOPENAI_MODEL=m\nWEBSOCKET PORT=1\n',
  });
  await svc.waitForStdout(/ГОТОВ ПОМОГАТЬ/, 15000);
  assert.match(
    svc.stderr,
    /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d ⚠️ Предупреждение: \.env файл найден, но отклонён: \.env: line 3: .+; используются системные переменные окружения$/m,
  );
  assert.doesNotMatch(svc.stderr, /не найден/);
  assert.doesNotMatch(svc.stdout + svc.stderr, /sk-from-the-file/);
  // The key in the broken file is not used: the user is told what is needed.
  assert.match(svc.stdout, /🔑 Нужен API ключ/);
});

test('the base URL: a trailing slash, a redirect, and errors that name the URL', async (t) => {
  const api = await startFakeApi();
  await t.test('trailing slash', async () => {
    const { svc } = await startReady({ api, env: { OPENAI_BASE_URL: `${api.baseUrl}/` } });
    svc.writeLine('вопрос');
    await svc.waitForStdout(NEXT, 15000);
    const paths = (await api.requests()).map((r) => r.path);
    assert.deepEqual(paths.slice(-2), ['/v1/models', '/v1/chat/completions']);
  });
  await t.test('moved endpoint', async () => {
    const { svc } = await startReady({ api, env: { OPENAI_BASE_URL: `${api.origin}/redirect/308/2/v1` } });
    svc.writeLine('[[scenario:chunks:2]] через редирект');
    await svc.waitForStdout(NEXT, 15000);
    assert.doesNotMatch(svc.stdout, /❌/);
  });
  await t.test('wrong path', async () => {
    const svc = await startService({ env: apiEnv(`${api.origin}/nothing-here/`) });
    await svc.waitForStdout(/ГОТОВ ПОМОГАТЬ/, 15000);
    assert.ok(
      svc.stdout.includes(`❌ ОШИБКА: Не удалось подключиться к альтернативный API: Get "${api.origin}/nothing-here/models": error, status code: 404`),
      svc.stdout,
    );
    assert.doesNotMatch(svc.stdout, /test-key/);
  });
});

test('an answer no page can show is streamed to the console', async (t) => {
  const ANSWER = 'c0 c1 c2 ';
  const ask = async (svc) => {
    const before = svc.stdout.length;
    svc.writeLine('[[scenario:chunks:3]] вопрос');
    const deadline = Date.now() + 15000;
    while (!svc.stdout.slice(before).includes(NEXT)) {
      assert.ok(Date.now() < deadline, `no answer\n${svc.stdout}`);
      await sleep(20);
    }
    return svc.stdout.slice(before);
  };
  await t.test('web UI switched off', async () => {
    const { svc } = await startReady({ env: { WEBSOCKET_ENABLED: 'false' } });
    const out = await ask(svc);
    assert.match(out, new RegExp(`\\n${ANSWER}\\n${TS}✅ Ответ получен\\n`), out);
    assert.doesNotMatch(out, /смотрите в браузере/);
  });
  await t.test('port taken', async () => {
    const blocker = createServer().listen(0, '127.0.0.1');
    await once(blocker, 'listening');
    t.after(() => blocker.close());
    const { svc } = await startReady({ env: { WEBSOCKET_PORT: String(blocker.address().port) } });
    await svc.waitForStdout('⚠️ Ошибка запуска WebSocket сервера');
    const out = await ask(svc);
    assert.match(out, new RegExp(`\\n${ANSWER}\\n${TS}✅ Ответ получен\\n`), out);
  });
  await t.test('server up, no page open', async () => {
    const { svc } = await startReady();
    await svc.waitForStderr(SERVER_UP);
    const out = (await ask(svc)) + (await ask(svc));
    const hint = `📱 Ни одна страница не открыта: откройте http://localhost:${svc.port} в браузере, чтобы видеть ответы`;
    assert.equal(count(out, hint), 1, out);
    assert.equal(count(out, '✅ Ответ получен (смотрите в браузере)'), 2, out);
    assert.ok(!out.includes(ANSWER), out);
  });
});

test('control characters in questions reach neither the terminal nor the log raw', async () => {
  const { svc } = await startReady();
  await svc.waitForStderr(SERVER_UP);
  svc.writeLine('консоль \x1b]0;owned\x07 \x1b[2J конец');
  await svc.waitForStdout('консоль ␛]0;owned␇ ␛[2J конец', 15000);
  const ws = new WebSocket(`ws://localhost:${svc.port}/ws`);
  await once(ws, 'open');
  ws.send(JSON.stringify({ type: 'text_input', tabId: 1, content: 'страница \u0000 NUL \u009b31m C1 \x7f' }));
  await svc.waitForStdout('страница ␀ NUL \ufffd31m C1 ␡', 15000);
  ws.close();
  // Only our own banner colours are escape sequences.
  const escapes = svc.stdout.match(/\x1b\[[0-9;]*m/g) ?? [];
  assert.ok(escapes.every((e) => ['\x1b[1;43m', '\x1b[30m', '\x1b[1m', '\x1b[0m'].includes(e)), escapes.join(','));
  const withoutOurColours = svc.stdout.replace(/\x1b\[(1;43|30|1|0)m/g, '');
  assert.ok(!/[\x00-\x08\x0b-\x1f\x7f]/.test(withoutOurColours + svc.stderr));
});

// Sends `data` on a raw connection and collects everything until the server closes it.
function raw(port, data, { timeoutMs = 15000, trickle } = {}) {
  return new Promise((res, rej) => {
    const sock = connect(port, '127.0.0.1');
    const chunks = [];
    const start = Date.now();
    let timer;
    const tick = trickle ? setInterval(() => sock.writable && sock.write(trickle), 500) : null;
    sock.on('connect', () => data && sock.write(data));
    sock.on('data', (c) => chunks.push(c));
    sock.on('error', () => {});
    sock.on('close', () => {
      clearTimeout(timer);
      clearInterval(tick);
      res({ text: Buffer.concat(chunks).toString('latin1'), ms: Date.now() - start });
    });
    timer = setTimeout(() => {
      clearInterval(tick);
      sock.destroy();
      rej(new Error(`connection still open after ${timeoutMs} ms; got ${Buffer.concat(chunks).toString('latin1').slice(0, 200)}`));
    }, timeoutMs);
  });
}

test('HTTP requests that are not what they should be', async (t) => {
  const { svc } = await startReady({
    env: { QUORVEL_HTTP_HEADER_WAIT_MS: '1000', QUORVEL_HTTP_IDLE_WAIT_MS: '1500' },
  });
  const [, port] = await svc.waitForStderr(SERVER_UP);
  const host = 'Host: localhost\r\n';
  const big = 'a'.repeat(1 << 20);

  await t.test('HEAD gets the header of its answer and no body', async () => {
    // A body after the HEAD answer would be read as the start of the second answer.
    const { text } = await raw(port, `HEAD / HTTP/1.1\r\n${host}\r\nGET /x HTTP/1.1\r\n${host}Connection: close\r\n\r\n`);
    const end = text.indexOf('\r\n\r\n');
    const [head, rest] = [text.slice(0, end), text.slice(end + 4)];
    assert.match(head, /^HTTP\/1\.1 405 Method Not Allowed\r\n/);
    assert.match(head, /\r\nContent-Length: \d+/i);
    assert.match(head, /\r\nAllow: GET/i);
    assert.match(rest, /^HTTP\/1\.1 200 OK\r\n/);
  });

  const cases = [
    ['garbage request line', 'GARBAGE\r\n\r\n', 400],
    ['HTTP/2 preface', 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n', 400],
    ['1 MB URL', `GET /${big} HTTP/1.1\r\n${host}\r\n`, 414],
    ['1 MB header', `GET / HTTP/1.1\r\n${host}X-Big: ${big}\r\n\r\n`, 431],
    ['negative Content-Length', `POST / HTTP/1.1\r\n${host}Content-Length: -1\r\n\r\n`, 400],
    ['Content-Length with chunked', `POST / HTTP/1.1\r\n${host}Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n`, 400],
  ];
  for (const [name, data, status] of cases) {
    await t.test(`${name}: ${status}, then closed`, async () => {
      const { text } = await raw(port, data);
      assert.match(text, new RegExp(`^HTTP/1\\.1 ${status} `), text.slice(0, 200));
      assert.match(text, /\r\nConnection: close\r\n/i);
    });
  }

  await t.test('a client trickling its headers is closed at the header deadline', async () => {
    const { text, ms } = await raw(port, 'GET / HTTP/1.1\r\n', { trickle: 'X-Slow: 1\r\n' });
    assert.equal(text, '');
    assert.ok(ms >= 900, `closed after ${ms} ms`);
  });
  await t.test('an idle connection is closed at the idle deadline', async () => {
    const { text, ms } = await raw(port, '');
    assert.equal(text, '');
    assert.ok(ms >= 1400, `closed after ${ms} ms`);
  });
  await t.test('a prompt client is served, and the kept-alive connection ends at the idle deadline', async () => {
    const { text } = await raw(port, `GET / HTTP/1.1\r\n${host}\r\n`);
    assert.match(text, /^HTTP\/1\.1 200 OK\r\n/);
  });
});
