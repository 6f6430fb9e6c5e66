// Start-up, shutdown and console input of the real service binary.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { startService, startFakeApi, apiEnv, freePort, sleep } from '../lib/service.mjs';

const TS = String.raw`\[\d\d:\d\d:\d\d\] `;
const stamped = (text) => new RegExp(`^${TS}${escapeRe(text)}$`, 'm');
const READY = new RegExp(`${TS}🛑 Для выхода нажмите Ctrl\\+C\\n${TS}={60}\\n`);
const FAREWELL = '👋 Завершение работы QuorvelBot системы...';
const SIGNAL_LINE = new RegExp(`${TS}\\n🛑 Получен сигнал завершения\\.\\.\\.\\n`);
const GENERAL_DONE = '💡 Готов к следующему вопросу! Задайте новый запрос или используйте горячие клавиши.';
const KEY_LIST = [
  '📋 Горячие клавиши (Ctrl + Alt + Super + Shift + буква):',
  '   Space - голосовой ввод',
  '   S - скриншот активного окна',
  '   B - скриншот браузера',
  '   Q - SQL анализ',
  '   M - алгоритмы',
  '   D - системный дизайн',
  '   F - голосовой дизайн',
  '   R - code review',
  '   U - quiz',
  '   X - остановить генерацию',
  '   W - очистить контекст',
  '   H - помощь',
  '   I - статус',
];

function escapeRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function count(text, needle) {
  return text.split(needle).length - 1;
}

function textBanner(question) {
  return `\x1b[1;43m\x1b[30m\x1b[1m📝 НОВЫЙ ТЕКСТОВЫЙ ВОПРОС: ${question}\x1b[0m`;
}

// Chat requests the fake API has seen, oldest first, with their JSON bodies.
async function chatRequests(api) {
  const all = await api.requests();
  return all
    .filter((r) => r.method === 'POST' && (r.path ?? r.url ?? '').endsWith('/chat/completions'))
    .map((r) => ({ ...r, body: typeof r.body === 'string' ? JSON.parse(r.body) : r.body }));
}

async function waitForChatRequests(api, n, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const reqs = await chatRequests(api);
    if (reqs.length >= n) return reqs;
    if (Date.now() > deadline) throw new Error(`expected ${n} chat requests, saw ${reqs.length}`);
    await sleep(50);
  }
}

function lastUserText(body) {
  const msgs = body.messages;
  assert.equal(msgs.at(-1).role, 'user');
  return msgs.at(-1).content;
}

// A service talking to its own fake API, up to the end of its ready banner.
async function startReady({ env = {}, ...rest } = {}) {
  const api = await startFakeApi();
  const svc = await startService({ env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', ...env }), ...rest });
  await svc.waitForStdout(READY, 15000);
  return { api, svc };
}

async function expectCleanSignalExit(svc, signal = 'SIGTERM') {
  svc.kill(signal);
  assert.deepEqual(await svc.waitForExit(10000), { code: 0, signal: null });
  assert.match(svc.stdout, SIGNAL_LINE);
  assert.equal(count(svc.stdout, '🛑 Получен сигнал завершения...'), 1);
  assert.equal(count(svc.stdout, FAREWELL), 1);
  assert.match(svc.stdout, stamped(FAREWELL));
  assert.ok(svc.stdout.indexOf('🛑 Получен сигнал завершения') < svc.stdout.indexOf(FAREWELL));
}

function canConnect(port) {
  return new Promise((res) => {
    const sock = connect(port, '127.0.0.1');
    sock.on('connect', () => {
      sock.destroy();
      res(true);
    });
    sock.on('error', () => res(false));
  });
}

const NEED_KEY = '🔑 Нужен API ключ: откройте «Настройки…» в окне QuorvelBot и вставьте ключ OpenAI-совместимого API — он применится к следующему вопросу.';

test('start-up without an API key goes on and says once what is needed', async (t) => {
  const cases = [
    { name: 'nothing configured', dotenv: undefined, env: {}, envWarning: true },
    { name: 'placeholder key in .env', dotenv: 'OPENAI_API_KEY=your-api-key\n', env: {}, envWarning: false },
    { name: 'empty key in the environment wins over .env', dotenv: 'OPENAI_API_KEY=real\n', env: { OPENAI_API_KEY: '' }, envWarning: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const svc = await startService({ env: { DISABLE_NATIVE_HOTKEYS: 'true', ...c.env }, dotenv: c.dotenv });
      await svc.waitForStdout(READY, 15000);
      const warning = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d ⚠️ Предупреждение: \.env файл не найден, используются системные переменные окружения$/m;
      if (c.envWarning) {
        assert.match(svc.stderr, warning);
        assert.doesNotMatch(svc.stdout, /Предупреждение: \.env/);
      } else {
        assert.doesNotMatch(svc.stderr, /\.env файл не найден/);
      }
      const start = svc.stdout.search(stamped('🚀 Запуск QuorvelBot системы...'));
      const need = svc.stdout.search(stamped(NEED_KEY));
      const ready = svc.stdout.search(/ГОТОВ ПОМОГАТЬ/);
      assert.ok(start >= 0 && need > start && ready > need, svc.stdout);
      assert.equal(count(svc.stdout, NEED_KEY), 1);
      assert.doesNotMatch(svc.stdout, /Критическая ошибка|Ошибка инициализации/);
      await expectCleanSignalExit(svc);
    });
  }
});

test('an unreachable endpoint is reported at start, and start-up goes on', async () => {
  const port = await freePort(); // closed again, so connections are refused
  const baseUrl = `http://127.0.0.1:${port}/v1`;
  const svc = await startService({ env: apiEnv(baseUrl, { DISABLE_NATIVE_HOTKEYS: 'true' }) });
  await svc.waitForStdout(READY, 15000);
  assert.match(svc.stdout, stamped(`🔗 Используется альтернативный API endpoint: ${baseUrl}`));
  assert.match(
    svc.stdout,
    new RegExp(`^${TS}⚠️ Ошибка инициализации AI клиента: ❌ ОШИБКА: Не удалось подключиться к альтернативный API: \\S.*\\n${TS}⚙️ Исправить ключ, URL или прокси можно в окне QuorvelBot: «Настройки…»$`, 'm'),
  );
  assert.doesNotMatch(svc.stdout, /test-key/, 'the API key must never be printed');
  await expectCleanSignalExit(svc);
});

test('start-up order and the ready banner', async () => {
  const { svc } = await startReady();
  const out = svc.stdout;
  const order = [
    stamped('🚀 Запуск QuorvelBot системы...'),
    stamped('✅ альтернативный API успешно инициализирован'),
    stamped('✅ Обработчик задач запущен'),
    new RegExp(`^${TS}ℹ️  Нативные горячие клавиши отключены`, 'm'),
    new RegExp(`${TS}\\n={60}\\n${TS}🎯 QuorvelBot ГОТОВ ПОМОГАТЬ ТЕБЕ ПОБЕЖДАТЬ!!\\n${TS}\\n╔═{64}╗\\n`),
    new RegExp(`╚═{64}╝\\n\\n${TS}\\n={60}\\n${TS}🛑 Для выхода нажмите Ctrl\\+C\\n${TS}={60}\\n`),
  ];
  let at = -1;
  for (const re of order) {
    const pos = out.search(re);
    assert.ok(pos > at, `${re} out of order or missing:\n${out}`);
    at = pos;
  }
  await expectCleanSignalExit(svc);
});

test('console time stamps are the local wall-clock time', async () => {
  // A POSIX zone string needs no tz database: local time is UTC+09:30.
  const { svc } = await startReady({ env: { TZ: 'QVT-9:30' } });
  const m = svc.stdout.match(new RegExp(`^\\[(\\d\\d):(\\d\\d):(\\d\\d)\\] 🚀 Запуск QuorvelBot системы\\.\\.\\.$`, 'm'));
  assert.ok(m, svc.stdout);
  const printed = Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]);
  const now = new Date();
  const expected = (now.getUTCHours() * 3600 + now.getUTCMinutes() * 60 + now.getUTCSeconds() + 9.5 * 3600) % 86400;
  const diff = Math.min(Math.abs(printed - expected), 86400 - Math.abs(printed - expected));
  assert.ok(diff <= 30, `stamp ${m[0]} is ${diff} s away from local time`);
});

test('termination signals clean up once and exit 0', async (t) => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    await t.test(signal, async () => {
      const { svc } = await startReady();
      await expectCleanSignalExit(svc, signal);
    });
  }
  await t.test('a signal during start-up ends the service the same way', async () => {
    const api = await startFakeApi({ args: ['--models-delay', '5000'] });
    const svc = await startService({ env: apiEnv(api) });
    await svc.waitForStdout('🚀 Запуск QuorvelBot системы...', 10000);
    await sleep(200); // the model-list request is now waiting on the fake
    await expectCleanSignalExit(svc);
    assert.doesNotMatch(svc.stdout, /ГОТОВ ПОМОГАТЬ|Критическая ошибка/);
  });
  await t.test('a second signal during clean-up is ignored', async () => {
    const { svc } = await startReady();
    svc.kill('SIGTERM');
    svc.kill('SIGINT');
    svc.kill('SIGTERM');
    assert.deepEqual(await svc.waitForExit(10000), { code: 0, signal: null });
    assert.equal(count(svc.stdout, '🛑 Получен сигнал завершения...'), 1);
    assert.equal(count(svc.stdout, FAREWELL), 1);
  });
});

test('DISABLE_NATIVE_HOTKEYS turns the listener off only for exactly "true"', async (t) => {
  await t.test('"true": notice and key list, no listener', async () => {
    const { svc } = await startReady({ env: { DISABLE_NATIVE_HOTKEYS: 'true' } });
    const m = svc.stdout.match(new RegExp(`^${TS}(ℹ️  Нативные горячие клавиши отключены.*)$`, 'm'));
    assert.ok(m, svc.stdout);
    assert.match(m[1], /\(.+\)/, 'the notice says in parentheses who manages the hotkeys');
    const after = svc.stdout.slice(m.index).split('\n').slice(1, 1 + KEY_LIST.length);
    assert.deepEqual(
      after.map((l) => l.replace(new RegExp(`^${TS}`), '')),
      KEY_LIST,
    );
    assert.doesNotMatch(svc.stdout, /ВАЖНО ДЛЯ macOS|Запуск глобального слушателя/);
  });
  for (const value of ['TRUE', '1', ' true', 'True']) {
    await t.test(JSON.stringify(value), async () => {
      const { svc } = await startReady({ env: { DISABLE_NATIVE_HOTKEYS: value } });
      // Only the exact text turns the native hotkeys off; the catalogue is built either way.
      assert.doesNotMatch(svc.stdout, /Нативные горячие клавиши отключены/);
      assert.match(svc.stdout, stamped('📊 Зарегистрировано 14 горячих клавиш'));
    });
  }
});

test('WEBSOCKET_ENABLED decides whether the server runs', async (t) => {
  const notice = stamped('ℹ️ WebSocket сервер отключен (WEBSOCKET_ENABLED=false)');
  for (const value of ['false', '0', 'f']) {
    await t.test(`${value}: notice, nothing listening`, async () => {
      const { svc } = await startReady({ env: { WEBSOCKET_ENABLED: value } });
      assert.match(svc.stdout, notice);
      assert.equal(await canConnect(svc.port), false);
    });
  }
  for (const value of ['no', undefined]) {
    await t.test(`${value ?? 'unset'}: server on its port`, async () => {
      const { svc } = await startReady({ env: { WEBSOCKET_ENABLED: value } });
      assert.doesNotMatch(svc.stdout, /WebSocket сервер отключен/);
      const deadline = Date.now() + 5000;
      while (!(await canConnect(svc.port))) {
        assert.ok(Date.now() < deadline, `nothing listening on ${svc.port}\n${svc.stdout}\n${svc.stderr}`);
        await sleep(50);
      }
    });
  }
});

test('a console question is answered end to end and replayed by the next one', async () => {
  const { api, svc } = await startReady();
  const q1 = 'Что такое TCP?';
  svc.writeLine(q1);
  // The invitation is the last line of an answered question.
  await svc.waitForStdout(stamped(GENERAL_DONE), 10000);
  const out1 = svc.stdout;
  const banner = out1.search(new RegExp(`^${TS}${escapeRe(textBanner(q1))}$`, 'm'));
  const received = out1.search(stamped('✅ Ответ получен (смотрите в браузере)'));
  assert.ok(banner >= 0 && received > banner, out1);

  const [first] = await waitForChatRequests(api, 1);
  assert.deepEqual(Object.keys(first.body).sort(), ['messages', 'model', 'stream']);
  assert.equal(first.headers.authorization, 'Bearer test-key');
  assert.equal(first.headers.accept, 'text/event-stream');
  assert.equal(first.body.model, 'test-model');
  assert.equal(first.body.stream, true);
  assert.deepEqual(first.body.messages.map((m) => m.role), ['system', 'user']);
  assert.ok(first.body.messages[0].content.length > 0);
  assert.equal(lastUserText(first.body), q1);

  const q2 = 'А UDP?';
  svc.writeLine(q2);
  await svc.waitForStdout(/Контекст: 2 диалогов/, 10000);
  const reqs = await waitForChatRequests(api, 2);
  const msgs = reqs[1].body.messages;
  assert.deepEqual(msgs.map((m) => m.role), ['system', 'user', 'assistant', 'user']);
  assert.equal(msgs[1].content, q1);
  assert.equal(msgs[3].content, q2);
  const a1 = msgs[2].content;
  assert.ok(a1.length > 0);

  // Sizes are UTF-8 bytes of question and answer.
  const size1 = Buffer.byteLength(q1) + Buffer.byteLength(a1);
  assert.match(out1, stamped(`🟢 Генерация ответа закончена | Контекст: 1 диалогов (${size1} символов)`));
  assert.match(out1, stamped(GENERAL_DONE));
  const m2 = svc.stdout.match(/🟢 Генерация ответа закончена \| Контекст: 2 диалогов \((\d+) символов\)/);
  assert.ok(Number(m2[1]) > size1 + Buffer.byteLength(q2));
  await expectCleanSignalExit(svc);
});

test('MAX_TOKENS is sent only when it is not 0', async (t) => {
  for (const [value, expected] of [['0', undefined], ['256', 256]]) {
    await t.test(`MAX_TOKENS=${value}`, async () => {
      const { api, svc } = await startReady({ env: { MAX_TOKENS: value } });
      svc.writeLine('ping');
      const [req] = await waitForChatRequests(api, 1);
      const keys = ['messages', 'model', 'stream', ...(expected === undefined ? [] : ['max_tokens'])].sort();
      assert.deepEqual(Object.keys(req.body).sort(), keys);
      assert.equal(req.body.max_tokens, expected);
    });
  }
});

test('console lines are trimmed and blank lines queue nothing', async () => {
  const { api, svc } = await startReady();
  svc.write('   \t  \n\n \t hi \r\n\u3000second\u00a0\n');
  await waitForChatRequests(api, 2);
  await svc.waitForStdout(/Контекст: 2 диалогов/, 10000);
  await sleep(300); // a wrongly queued blank line would show up as a third request by now
  const reqs = await chatRequests(api);
  assert.deepEqual(reqs.map((r) => lastUserText(r.body)).sort(), ['hi', 'second']);
  assert.match(svc.stdout, new RegExp(escapeRe(textBanner('hi'))));
  assert.equal(count(svc.stdout, 'НОВЫЙ ТЕКСТОВЫЙ ВОПРОС'), 2);
});

test('stdin at its end from the start: the reader ends silently, the service runs on', async () => {
  const { svc } = await startReady({ stdin: 'null' });
  await sleep(500);
  assert.equal(svc.running, true);
  assert.doesNotMatch(svc.stdout, /Ошибка чтения консольного ввода/);
  await expectCleanSignalExit(svc);
});

test('closing stdin after a last line without its line end still queues that line', async () => {
  const { api, svc } = await startReady();
  svc.write('last words');
  svc.closeStdin();
  const [req] = await waitForChatRequests(api, 1);
  assert.equal(lastUserText(req.body), 'last words');
  await svc.waitForStdout('Генерация ответа закончена', 10000);
  assert.doesNotMatch(svc.stdout, /Ошибка чтения консольного ввода/);
  await expectCleanSignalExit(svc);
});

test('an over-long console line ends console input but not the service', async () => {
  const { api, svc } = await startReady();
  const limit = 65536;
  const longest = 'a'.repeat(limit - 1); // with its "\n" exactly at the limit
  svc.write(`first question\n${longest}\n${'b'.repeat(limit)}\nafter the error\n`);
  await svc.waitForStdout(new RegExp(`^${TS}❌ Ошибка чтения консольного ввода: .+$`, 'm'), 10000);

  // Questions queued before the error still run; nothing after it is read.
  const reqs = await waitForChatRequests(api, 2, 15000);
  await svc.waitForStdout(/Контекст: 2 диалогов/, 15000);
  await sleep(300);
  const asked = (await chatRequests(api)).map((r) => lastUserText(r.body));
  assert.deepEqual(asked.sort(), ['first question', longest].sort());
  assert.equal(reqs.length, 2);
  assert.equal(count(svc.stdout, 'Ошибка чтения консольного ввода'), 1);
  assert.equal(svc.running, true);
  await expectCleanSignalExit(svc);
});
