// The profile section in a real browser against the real service: a profile made in the page,
// its CV pasted and its job description loaded from a PDF, the size with the warning past the
// limit, the language and an own prompt beside the built-in one; the next question carries all
// of it; a file that is not a PDF and one that is too large are refused in words.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeApi } from '../lib/service.mjs';
import { minimalPdf } from '../lib/pdf.mjs';
import { ask, buildPage, launchBrowser, openPage, screenshot, startServiceWithPage } from './harness.mjs';

let html;
let api;
let browser;
let config;

before(async () => {
  html = buildPage();
  api = await startFakeApi({ cleanup: false });
  browser = await launchBrowser();
  config = mkdtempSync(join(tmpdir(), 'quorvel-profile-page-'));
});

after(async () => {
  await browser?.close();
  await api?.stop();
  rmSync(config, { recursive: true, force: true });
});

const text = (p, sel) => p.locator(sel).textContent();

describe('profile section', () => {
  test('a profile, the language and an own prompt made in the page reach the next question', async () => {
    const svc = await startServiceWithPage({ api, page: html, env: { XDG_CONFIG_HOME: config } });
    const p = await openPage(browser, svc.url);
    const errors = browser.errors.length;
    await p.click('#settings-toggle');
    await p.waitForSelector('#settings-profile #profile-none');

    await p.fill('#profile-new-name', 'Acme');
    await p.click('#profile-create');
    await p.waitForSelector('#profile-editing:not([hidden])');
    assert.equal(await p.inputValue('#profile-select'), 'Acme');

    const cv = `# Иван Петров\n${'Java, Spring, Kafka. '.repeat(60)}`;
    await p.fill('#profile-cv', cv);
    assert.match(await text(p, '#profile-cv-size'), /^1\s?274 симв\. · ~\d+ ток\.$/);
    await p.click('#profile-cv-save');
    await p.waitForSelector('#profile-cv-source >> text=(cv.md)');
    await p.setInputFiles('#profile-job-file', { name: 'vacancy.pdf', mimeType: 'application/pdf', buffer: minimalPdf('Backend engineer at Acme') });
    await p.waitForSelector('#profile-job-source >> text=(job.pdf)');
    assert.match(await p.inputValue('#profile-job'), /Backend engineer at Acme/);

    // Past the limit the size is a warning; the profile still goes whole.
    await p.fill('#profile-max-chars', '1000');
    await p.dispatchEvent('#profile-max-chars', 'change');
    await p.waitForSelector('#profile-total.warn');
    assert.match(await text(p, '#profile-total'), /больше предела 1\s?000/);

    await p.check('#profile-skip input[data-type="sql"]');
    await p.waitForFunction(() => document.getElementById('profile-status').textContent.includes('Acme'));
    // The language is the settings panel's own field.
    await p.selectOption('#setting-ANSWER_LANGUAGE', 'English');
    await p.click('#settings-save');
    await p.waitForSelector('#settings-status >> text=Сохранено');

    await p.selectOption('#prompt-type', 'general');
    await p.waitForFunction(() => document.getElementById('prompt-builtin').value.length > 1000);
    await p.fill('#prompt-text', 'You are my interview coach.');
    await p.click('#prompt-save');
    await p.waitForSelector('#prompt-state >> text=Используется ваш промпт.');
    await screenshot(p, 'profile-section');

    // Refused in words, nothing sent or written.
    await p.setInputFiles('#profile-notes-file', { name: 'notes.pdf', mimeType: 'application/pdf', buffer: Buffer.from('not a pdf') });
    await p.waitForSelector('#profile-error >> text=не является PDF');
    await p.setInputFiles('#profile-notes-file', { name: 'huge.txt', mimeType: 'text/plain', buffer: Buffer.alloc(10 << 20, 'a') });
    await p.waitForSelector('#profile-error >> text=слишком велик (10.0 МБ');
    assert.ok(!existsSync(join(config, 'quorvel/profiles/Acme/notes.pdf')));
    assert.ok(!existsSync(join(config, 'quorvel/profiles/Acme/notes.txt')));

    await p.click('#settings-close');
    const before = (await api.requests()).length;
    await ask(p, 'Как дела?');
    await p.waitForSelector('.pane:not([hidden]) .card[data-state="done"]');
    const chat = (await api.requests()).slice(before).find((r) => r.path.endsWith('/chat/completions'));
    const system = chat.body.messages[0].content;
    assert.ok(system.startsWith('You are my interview coach.\n\nAnswer in English, whatever language'), system.slice(0, 200));
    assert.ok(system.includes('<user_profile name="Acme">'));
    assert.ok(system.includes('Java, Spring, Kafka.'));
    assert.ok(system.includes('Backend engineer at Acme'));

    // Reset: the built-in prompt is back in the editor.
    await p.click('#settings-toggle');
    await p.click('#prompt-reset');
    await p.waitForSelector('#prompt-state >> text=Используется встроенный промпт.');
    assert.equal(await p.inputValue('#prompt-text'), await p.inputValue('#prompt-builtin'));
    assert.deepEqual(browser.errors.slice(errors), []);
    await p.close();
    await svc.stop();
  });
});
