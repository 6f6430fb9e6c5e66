// The history panel in a real browser against the real service: after a restart the saved
// session is listed, found with its words marked, opened read-only with its Markdown rendered,
// continued into the current tab (the next request carries it), exported as Markdown and JSON
// downloads, and deleted after a confirmation.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeApi } from '../lib/service.mjs';
import { ask, buildPage, launchBrowser, openPage, screenshot, startServiceWithPage } from './harness.mjs';

let html;
let api;
let browser;
let dir;

before(async () => {
  html = buildPage();
  api = await startFakeApi({ cleanup: false });
  browser = await launchBrowser();
  dir = mkdtempSync(join(tmpdir(), 'quorvel-history-page-'));
});

after(async () => {
  await browser?.close();
  await api?.stop();
  rmSync(dir, { recursive: true, force: true });
});

async function waitAnswered(p, count) {
  await p.waitForFunction(
    (n) => [...document.querySelectorAll('.pane:not([hidden]) .card')].filter((c) => c.dataset.state === 'done').length >= n,
    count,
    { timeout: 20000 },
  );
}

async function download(p, click) {
  const [dl] = await Promise.all([p.waitForEvent('download', { timeout: 10000 }), click()]);
  const path = join(dir, dl.suggestedFilename());
  await dl.saveAs(path);
  return { name: dl.suggestedFilename(), text: readFileSync(path, 'utf8') };
}

describe('history panel', () => {
  test('a saved session after a restart: list, search, open, continue, export, delete', async () => {
    const file = join(dir, 'history.db');
    const first = await startServiceWithPage({ api, page: html, env: { HISTORY_FILE: file } });
    let p = await openPage(browser, first.url);
    await ask(p, 'How do hash maps resolve collisions?');
    await waitAnswered(p, 1);
    await ask(p, 'And what about open addressing?');
    await waitAnswered(p, 2);
    // Saved as they end: the panel lists the session while the service runs.
    await p.click('#history-toggle');
    await p.waitForSelector('#history-sessions .history-item');
    await p.close();
    await first.stop();

    const second = await startServiceWithPage({ api, page: html, env: { HISTORY_FILE: file } });
    p = await openPage(browser, second.url);
    const errors = browser.errors.length;
    await p.click('#history-toggle');
    const item = p.locator('#history-sessions .history-item').first();
    await item.waitFor();
    assert.match(await item.textContent(), /How do hash maps resolve collisions\?.*2 диалога/);

    await p.fill('#history-search', 'addressing');
    const result = p.locator('#history-results .history-item').first();
    await result.waitFor();
    assert.deepEqual(await p.$$eval('#history-results mark', (ms) => ms.map((m) => m.textContent.toLowerCase())), ['addressing', 'addressing']);
    await result.click();
    await p.waitForSelector('#history-session .history-dialog');
    assert.equal(await p.locator('#history-session .history-dialog').count(), 2);
    // Rendered as the live tabs render answers: the fake's fenced block becomes highlighted code.
    assert.ok(await p.locator('#history-session .answer pre code.hljs').count() >= 2);
    await screenshot(p, 'history-session');

    // Continue: the next question of the current tab carries the saved dialogs.
    await p.click('#history-continue');
    await p.waitForSelector('.notice.info >> text=Сессия продолжена');
    const before = (await api.requests()).length;
    await p.click('#history-close');
    await ask(p, '[[scenario:echo-request]] and chaining?');
    await waitAnswered(p, 1);
    const chat = (await api.requests()).slice(before).find((r) => r.path.endsWith('/chat/completions'));
    const users = chat.body.messages.filter((m) => m.role === 'user').map((m) => m.content);
    assert.deepEqual(users, ['How do hash maps resolve collisions?', 'And what about open addressing?', '[[scenario:echo-request]] and chaining?']);

    // Export the session as both files.
    await p.click('#history-toggle');
    await p.fill('#history-search', '');
    await p.locator('#history-sessions .history-item').first().click();
    await p.waitForSelector('#history-session');
    const md = await download(p, () => p.click('#history-export-md'));
    assert.match(md.name, /^quorvel-session-\d+\.md$/);
    assert.match(md.text, /^# Сессия /);
    assert.match(md.text, /> And what about open addressing\?/);
    assert.match(md.text, /```/);
    const js = await download(p, () => p.click('#history-export-json'));
    const doc = JSON.parse(js.text);
    assert.deepEqual(doc.dialogs.map((d) => d.question), ['How do hash maps resolve collisions?', 'And what about open addressing?', '[[scenario:echo-request]] and chaining?']);
    assert.equal(doc.dialogs[0].model, 'test-model');

    // The search results export.
    await p.click('#history-back');
    await p.fill('#history-search', 'collisions');
    await p.waitForSelector('#history-results');
    const downloads = [];
    const take = (dl) => downloads.push(dl);
    p.on('download', take);
    await p.click('#history-export-results');
    const deadline = Date.now() + 10000;
    while (downloads.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    p.off('download', take);
    assert.deepEqual(downloads.map((d) => d.suggestedFilename()).sort(), ['quorvel-search.json', 'quorvel-search.md']);
    const resultsJson = JSON.parse(readFileSync(await downloads.find((d) => d.suggestedFilename().endsWith('.json')).path(), 'utf8'));
    assert.equal(resultsJson.query, 'collisions');
    // The first question, and the echoed request of the continued one, which quotes it.
    assert.equal(resultsJson.dialogs.length, 2);

    // Hostile text in the box: a plain "nothing found".
    for (const text of ['"(NEAR* -', '*', 'AND OR', '"'.repeat(3000)]) {
      await p.fill('#history-search', text);
      await p.waitForSelector('#history-nothing');
    }

    // Delete: refused once, then confirmed.
    await p.fill('#history-search', '');
    await p.locator('#history-sessions .history-item').first().click();
    await p.waitForSelector('#history-session');
    p.once('dialog', (d) => d.dismiss());
    await p.click('#history-delete');
    assert.equal(await p.locator('#history-session').count(), 1);
    p.once('dialog', (d) => d.accept());
    await p.click('#history-delete');
    await p.waitForSelector('.notice.info >> text=Сессия удалена');
    await p.waitForSelector('#history-body >> text=Сохранённых сессий пока нет.');
    assert.deepEqual(browser.errors.slice(errors), []);
    await p.close();
    await second.stop();
  });

  test('a damaged file is reported in the page', async () => {
    const file = join(dir, 'damaged.db');
    (await import('node:fs')).writeFileSync(file, Buffer.alloc(40000, 7));
    const svc = await startServiceWithPage({ api, page: html, env: { HISTORY_FILE: file } });
    const p = await openPage(browser, svc.url);
    await p.waitForSelector('.notice.error >> text=Файл истории был повреждён');
    await p.click('#history-toggle');
    assert.match(await p.textContent('#history-banner'), /damaged\.db\.damaged-/);
    await p.close();
    await svc.stop();
  });
});
