// The settings panel end to end: a first run without a key, "Test connection" with each of its
// errors, saving (the key only ever masked in the page), the next question using the new key,
// URL and model, the file's modes, a restart keeping it all, an environment override, and
// bad input that writes nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildPage, launchBrowser, startServiceWithPage, waitConnected } from './harness.mjs';
import { freePort, startFakeApi } from '../lib/service.mjs';

const KEY_A = 'sk-first-key-AAAA-0123456789-wxyz';
const KEY_B = 'sk-second-key-BBBB-9876543210-q7r8';
const NEED_KEY = '🔑 Нужен API ключ: откройте «Настройки…» в окне QuorvelBot и вставьте ключ OpenAI-совместимого API — он применится к следующему вопросу.';

let pageHtml;
let browser;
let apiA;
let apiB;
let xdg;

before(async () => {
  pageHtml = buildPage();
  browser = await launchBrowser();
  // Two endpoints, each taking only its own key: a request shows which key and URL it used.
  apiA = await startFakeApi({ args: ['--api-key', KEY_A], cleanup: false });
  apiB = await startFakeApi({ args: ['--api-key', KEY_B], cleanup: false });
  xdg = mkdtempSync(join(tmpdir(), 'quorvel-settings-'));
});

after(async () => {
  await browser?.close();
  await apiA?.stop();
  await apiB?.stop();
  if (xdg) rmSync(xdg, { recursive: true, force: true });
});

const settingsFile = () => join(xdg, 'quorvel', 'settings.env');

/** The service with no key of the test harness's own: only what `env` and the file give it. */
function start(env = {}) {
  return startServiceWithPage({
    api: apiA,
    page: pageHtml,
    env: { OPENAI_API_KEY: undefined, OPENAI_BASE_URL: undefined, OPENAI_MODEL: undefined, XDG_CONFIG_HOME: xdg, ...env },
  });
}

/** Opens the page, keeping every frame the service sends it. */
async function open(svc) {
  const page = await browser.context.newPage();
  const frames = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => frames.push(String(f.payload))));
  await page.goto(svc.url);
  await waitConnected(page);
  return { page, frames };
}

async function testConnection(page) {
  await page.click('#settings-test');
  await page.waitForSelector('#settings-check:not([data-kind="pending"])');
  return page.$eval('#settings-check', (el) => ({ kind: el.dataset.kind, text: el.textContent }));
}

async function saveAndWait(page) {
  await page.click('#settings-save');
  await page.waitForFunction(() => /^(Сохранено|Не сохранено)/.test(document.getElementById('settings-status').textContent));
  return page.$eval('#settings-status', (el) => el.textContent);
}

async function chatRequests(api) {
  return (await api.requests()).filter((r) => r.path.endsWith('/chat/completions'));
}

test('first run without a key, then the panel: test, save, and the next question uses it', async () => {
  const svc = await start();
  // The service runs and says at start what is needed.
  await svc.waitForStdout(NEED_KEY);
  await svc.waitForStdout('ГОТОВ ПОМОГАТЬ', 15000);
  assert.doesNotMatch(svc.stdout, /Критическая ошибка/);

  const { page, frames } = await open(svc);
  // The page opens its settings with the same sentence.
  await page.waitForSelector('#settings-panel:not([hidden])');
  assert.equal(await page.textContent('#settings-banner'), NEED_KEY);

  // A question without a key gets the sentence, and no request is made.
  svc.writeLine('вопрос без ключа');
  await svc.waitForStdout(new RegExp(`\\] ${NEED_KEY}[\\s\\S]*\\] ${NEED_KEY}`));
  assert.equal((await chatRequests(apiA)).length, 0);

  // "Test connection", each failure in words.
  await page.fill('#setting-OPENAI_BASE_URL', apiA.baseUrl);
  await page.fill('#setting-OPENAI_MODEL', 'gpt-4o-mini');
  await page.fill('#setting-OPENAI_API_KEY', 'sk-wrong-key-000000000000');
  let check = await testConnection(page);
  assert.equal(check.kind, 'key', check.text);
  assert.match(check.text, /Ключ отклонён/);

  await page.fill('#setting-OPENAI_API_KEY', KEY_A);
  await page.fill('#setting-OPENAI_BASE_URL', `${apiA.origin}/nothing-here`);
  check = await testConnection(page);
  assert.equal(check.kind, 'url', check.text);

  await page.fill('#setting-OPENAI_BASE_URL', `http://127.0.0.1:${await freePort()}/v1`);
  check = await testConnection(page);
  assert.equal(check.kind, 'network', check.text);
  assert.match(check.text, /Нет связи/);

  await page.fill('#setting-OPENAI_BASE_URL', apiA.baseUrl);
  await page.selectOption('#setting-SOCKS5_PROXY_ENABLED', 'true');
  await page.fill('#setting-SOCKS5_PROXY_URL', `socks5://127.0.0.1:${await freePort()}`);
  check = await testConnection(page);
  assert.equal(check.kind, 'proxy', check.text);
  assert.match(check.text, /Прокси/);
  await page.selectOption('#setting-SOCKS5_PROXY_ENABLED', '');
  await page.fill('#setting-SOCKS5_PROXY_URL', '');

  await page.fill('#setting-OPENAI_MODEL', 'no-such-model');
  check = await testConnection(page);
  assert.equal(check.kind, 'model', check.text);
  // The endpoint's model list is offered in the model field.
  const models = await page.$$eval('#settings-models option', (opts) => opts.map((o) => o.value));
  assert.deepEqual(models, ['gpt-4o-mini', 'whisper-1']);

  await page.fill('#setting-OPENAI_MODEL', 'gpt-4o-mini');
  check = await testConnection(page);
  assert.equal(check.kind, 'ok', check.text);

  // Bad input is named and writes nothing.
  await page.fill('#setting-OPENAI_BASE_URL', 'api.example.com/v1');
  assert.match(await saveAndWait(page), /Не сохранено: URL API должен начинаться со схемы/);
  await page.fill('#setting-OPENAI_BASE_URL', 'ftp://api.example.com/v1');
  assert.match(await saveAndWait(page), /схема «ftp» не подходит/);
  await page.evaluate(() => window.ws.send(JSON.stringify({ type: 'settings_save', values: { OPENAI_API_KEY: 'sk-line\nbreak-0000000000' } })));
  await page.waitForFunction(() => /переводы строк/.test(document.getElementById('settings-status').textContent));
  assert.throws(() => statSync(settingsFile()), /ENOENT/);

  await page.fill('#setting-OPENAI_BASE_URL', apiA.baseUrl);
  assert.match(await saveAndWait(page), /^Сохранено/);
  assert.equal(statSync(settingsFile()).mode & 0o777, 0o600);
  assert.equal(statSync(join(xdg, 'quorvel')).mode & 0o777, 0o700);
  assert.match(readFileSync(settingsFile(), 'utf8'), new RegExp(`^OPENAI_API_KEY=${KEY_A}$`, 'm'));
  await page.waitForFunction(() => document.getElementById('settings-banner').hidden);
  // The key is shown masked, its last four characters at most.
  assert.match(await page.getAttribute('#setting-OPENAI_API_KEY', 'placeholder'), /^задан \(••••wxyz\), из settings\.env$/);
  assert.equal(await page.inputValue('#setting-OPENAI_API_KEY'), '');

  // The next question goes out with the saved key, URL and model.
  svc.writeLine('первый вопрос');
  await svc.waitForStdout('✅ Ответ получен', 15000);
  let chats = await chatRequests(apiA);
  assert.equal(chats.length, 1);
  assert.equal(chats.at(-1).headers.authorization, `Bearer ${KEY_A}`);
  assert.equal(chats.at(-1).body.model, 'gpt-4o-mini');

  // Another key, URL and model, without a restart.
  await page.fill('#setting-OPENAI_API_KEY', KEY_B);
  await page.fill('#setting-OPENAI_BASE_URL', apiB.baseUrl);
  await page.fill('#setting-OPENAI_MODEL', 'model-two');
  assert.match(await saveAndWait(page), /^Сохранено/);
  svc.writeLine('второй вопрос');
  await svc.waitForStdout(/✅ Ответ получен[\s\S]*✅ Ответ получен/, 15000);
  chats = await chatRequests(apiB);
  assert.equal(chats.length, 1);
  assert.equal(chats[0].headers.authorization, `Bearer ${KEY_B}`);
  assert.equal(chats[0].body.model, 'model-two');
  assert.equal((await chatRequests(apiA)).length, 1);

  for (const key of [KEY_A, KEY_B, 'sk-wrong-key-000000000000']) {
    assert.ok(!frames.some((f) => f.includes(key)), `the page was sent the key ${key.slice(0, 12)}…`);
    assert.ok(!svc.stdout.includes(key) && !svc.stderr.includes(key), 'a key reached the console or the log');
  }
  await page.close();
  await svc.stop();
});

test('a restart keeps the settings; the environment outranks them and the panel says so', async () => {
  // A hand-edited line with an error: reported with its number, the rest of the file read.
  writeFileSync(settingsFile(), `${readFileSync(settingsFile(), 'utf8')}this is not a setting\n`);
  const svc = await start({ OPENAI_MODEL: 'env-model' });
  await svc.waitForStdout('ГОТОВ ПОМОГАТЬ', 15000);
  assert.doesNotMatch(svc.stdout, /Нужен API ключ/);
  assert.match(svc.stderr, /settings\.env: строка \d+: .*строка не используется/);
  const { page } = await open(svc);
  await page.click('#settings-toggle');
  await page.waitForSelector('#settings-panel:not([hidden])');
  await page.waitForFunction(() => document.getElementById('setting-OPENAI_BASE_URL').value !== '');
  assert.equal(await page.inputValue('#setting-OPENAI_BASE_URL'), apiB.baseUrl);
  assert.equal(await page.inputValue('#setting-OPENAI_MODEL'), 'env-model');
  assert.match(await page.textContent('#setting-OPENAI_MODEL-note'), /из переменной окружения.*перекрывает сохранённое значение «model-two»/);
  assert.match(await page.textContent('#settings-issues'), /строка \d+: .*строка не используется/);

  svc.writeLine('после перезапуска');
  await svc.waitForStdout('✅ Ответ получен', 15000);
  const chats = await chatRequests(apiB);
  assert.equal(chats.at(-1).headers.authorization, `Bearer ${KEY_B}`);
  assert.equal(chats.at(-1).body.model, 'env-model');
  await page.close();
  await svc.stop();
});

test('a rejected key and a proxy that cannot be set up open the panel with the reason', async (t) => {
  const cases = [
    { name: 'rejected key', env: { OPENAI_API_KEY: 'sk-not-this-one-00000000' }, reason: /^❌ Неверный API ключ/ },
    {
      name: 'proxy',
      env: { OPENAI_API_KEY: KEY_A, SOCKS5_PROXY_ENABLED: 'true', SOCKS5_PROXY_URL: 'socks5://bob:hunter2@127.0.0.1:port' },
      reason: /^❌ ОШИБКА: Не удалось настроить SOCKS5 прокси: неверный формат URL прокси/,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const own = mkdtempSync(join(tmpdir(), 'quorvel-settings-'));
      const svc = await start({ OPENAI_BASE_URL: apiA.baseUrl, XDG_CONFIG_HOME: own, ...c.env });
      await svc.waitForStdout('⚙️ Исправить ключ, URL или прокси можно в окне QuorvelBot: «Настройки…»', 15000);
      const { page, frames } = await open(svc);
      await page.waitForSelector('#settings-panel:not([hidden])');
      assert.match(await page.textContent('#settings-banner'), c.reason);
      assert.ok(!frames.some((f) => f.includes('hunter2') || f.includes('sk-not-this-one')), 'a secret reached the page');
      await page.close();
      await svc.stop();
      rmSync(own, { recursive: true, force: true });
    });
  }
});
