// The saved history through the real service binary: every kind of dialog saved with its
// fields as it ends, the page's history commands after a restart (list, search, open,
// continue, export, delete), and the ways the file can go wrong: saving turned off, kill -9
// in the middle of an answer, a damaged file, a read-only or full disk, hostile search text.

import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, startFakeApi, apiEnv, sleep } from '../lib/service.mjs';
import { startXvfb } from '../lib/xrig.mjs';
import { startPulseRig } from '../lib/pulserig.mjs';
import { Page } from '../lib/wspage.mjs';

const SERVER_UP = /🌐 WebSocket сервер запущен/;

function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-history-'));
  after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function serve({ api, file, env = {} }) {
  const svc = await startService({
    env: apiEnv(api, { DISABLE_NATIVE_HOTKEYS: 'true', ...(file ? { HISTORY_FILE: file } : {}), ...env }),
  });
  await svc.waitForStderr(SERVER_UP, 20000);
  const page = await Page.open(svc.port);
  page.svc = svc;
  return { svc, page };
}

/** Sends a command and returns its reply (or the "error" reply). */
async function command(page, msg, replyType) {
  const from = page.messages.length;
  page.send(msg);
  return page.waitFor((m) => m.type === replyType || m.type === 'error', { from, what: `${replyType} for ${msg.type}` });
}

/** Asks a typed question in a tab and waits until it has been recorded. */
async function askText(page, tabId, content) {
  const from = page.messages.length;
  page.send({ type: 'text_input', tabId, content });
  const done = await page.waitFor((m) => m.type === 'stream_complete', { from, what: `answer to ${content}` });
  await page.waitFor((m) => m.type === 'context_update' && m.tab_id === tabId, { from });
  return done.content;
}

/** The sessions list once the writer has caught up with `dialogs` saved dialogs. */
async function sessionsWhenSaved(page, dialogs) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const r = await command(page, { type: 'history_list' }, 'history_sessions');
    const total = r.metadata.sessions.reduce((a, s) => a + s.dialog_count, 0);
    if (total >= dialogs) return r.metadata;
    if (Date.now() > deadline) throw new Error(`only ${total} of ${dialogs} dialogs saved: ${JSON.stringify(r)}`);
    await sleep(30);
  }
}

function sql(file, query) {
  const out = execFileSync('sqlite3', ['-json', file, query], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

describe('saved history', () => {
  test('each kind of dialog is saved with its fields, in one session per tab', async () => {
    const dir = scratch();
    const file = join(dir, 'h', 'history.db');
    const x = await startXvfb({ screens: [[800, 600]] });
    x.paintRoot({ rows: ['1100', '0110'], fg: '#c81e0a', bg: '#143c8c' });
    const api = await startFakeApi();
    const { svc, page } = await serve({ api, file, env: { ...x.env, OPENAI_MODEL: 'model-under-test' } });

    const t0 = Date.now();
    await askText(page, 7, 'Что такое индекс в SQL?');
    await askText(page, 7, 'А составной индекс?');
    // A console question goes to the current tab (7, set by the page's question).
    let from = page.messages.length;
    svc.writeLine('console question about queues');
    await page.waitFor((m) => m.type === 'context_update', { from });
    // A screenshot question with the SQL prompt, in another tab.
    page.send({ type: 'switch_tab', tabId: 8 });
    from = page.messages.length;
    page.press('sql');
    await page.waitFor((m) => m.type === 'context_update' && m.tab_id === 8, { from, timeoutMs: 30000 });

    const meta = await sessionsWhenSaved(page, 4);
    assert.equal(meta.enabled, true);
    assert.equal(meta.saving, true);
    assert.equal(meta.sessions.length, 2);
    assert.equal(meta.sessions[0].tab_id, 8, 'newest first');
    assert.equal(meta.sessions[1].first_question, 'Что такое индекс в SQL?');
    assert.equal(meta.sessions[1].dialog_count, 3);

    assert.equal(statSync(file).mode & 0o777, 0o600);
    const rows = sql(file, 'SELECT tab_id, question_type, source, question, answer, model, asked_ms, answered_ms, length(thumbnail) AS thumb FROM dialogs ORDER BY id');
    assert.deepEqual(rows.map((r) => [r.tab_id, r.question_type, r.question]), [
      [7, 'text', 'Что такое индекс в SQL?'],
      [7, 'text', 'А составной индекс?'],
      [7, 'text', 'console question about queues'],
      [8, 'sql', '[screenshot: screen]'],
    ]);
    for (const r of rows) {
      assert.equal(r.model, 'model-under-test');
      assert.ok(r.asked_ms >= t0 - 1000 && r.asked_ms <= r.answered_ms && r.answered_ms <= Date.now(), JSON.stringify(r));
      assert.match(r.answer, /Ответ на:/);
    }
    assert.equal(rows[0].thumb, null);
    assert.ok(rows[3].thumb > 200 && rows[3].thumb < 80 * 1024, `thumbnail of ${rows[3].thumb} bytes`);
    const opened = await command(page, { type: 'history_open', sessionId: meta.sessions[0].id }, 'history_session');
    assert.match(opened.metadata.dialogs[0].thumbnail, /^data:image\/jpeg;base64,\/9j\//);
  });

  test('a two-source voice question saves each side with its source label', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const dir = scratch();
    const file = join(dir, 'history.db');
    const api = await startFakeApi({ args: ['--upload-dir', dir] });
    const { svc, page } = await serve({
      api, file,
      env: { ...rig.env, TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1', TMPDIR: dir },
    });
    await fetch(`${api.origin}/__transcripts`, { method: 'POST', body: JSON.stringify([
      { text: 'Вопрос с микрофона', audio: 'quiet' }, { text: 'Вопрос собеседника', audio: 'loud' }]) });
    const wav = await rig.speech('What is a hash map');
    const from = page.messages.length;
    const recorders = await rig.recorders();
    page.press('voice');
    await page.waitType('recording_start', { from });
    const streams = svc.stdout.includes('системное аудио: blackhole') ? 2 : 1;
    assert.equal(streams, 2, svc.stdout.slice(-2000));
    const deadline = Date.now() + 15000;
    while ((await rig.recorders()) < recorders + streams) {
      if (Date.now() > deadline) throw new Error(`the recording did not start\n${svc.stdout.slice(-1500)}`);
      await sleep(20);
    }
    await rig.play('speakers', wav).catch(() => {});
    page.press('voice');
    await page.waitFor(() => page.messages.slice(from).filter((m) => m.type === 'context_update').length === 2,
      { timeoutMs: 30000, what: 'two context updates' });
    const meta = await sessionsWhenSaved(page, 2);
    assert.equal(meta.sessions.length, 1);
    const rows = sql(file, 'SELECT question_type, source, question FROM dialogs ORDER BY source');
    assert.deepEqual(rows, [
      { question_type: 'voice', source: 'microphone', question: 'Вопрос с микрофона' },
      { question_type: 'voice', source: 'system_audio', question: 'Вопрос собеседника' },
    ]);
  });

  test('after a restart a session is listed, found, opened, continued, exported and deleted', async () => {
    const dir = scratch();
    const file = join(dir, 'history.db');
    const api = await startFakeApi();
    {
      const { svc, page } = await serve({ api, file });
      await askText(page, 11, 'How do hash maps resolve collisions?');
      await askText(page, 11, 'And what about open addressing?');
      await askText(page, 12, 'Unrelated question about tries');
      await sessionsWhenSaved(page, 3);
      page.close();
      svc.kill('SIGTERM');
      await svc.waitForExit();
    }
    const { page } = await serve({ api, file });
    const list = await command(page, { type: 'history_list' }, 'history_sessions');
    const session = list.metadata.sessions.find((s) => s.first_question.startsWith('How do hash maps'));
    assert.ok(session, JSON.stringify(list.metadata));
    assert.equal(session.dialog_count, 2);

    const found = await command(page, { type: 'history_search', content: 'addressing' }, 'history_results');
    assert.equal(found.metadata.results.length, 1);
    assert.equal(found.metadata.results[0].session_id, session.id);
    assert.match(found.metadata.results[0].question_marked, /\u0002addressing\u0003/);

    const opened = await command(page, { type: 'history_open', sessionId: session.id }, 'history_session');
    assert.deepEqual(opened.metadata.dialogs.map((d) => d.question), ['How do hash maps resolve collisions?', 'And what about open addressing?']);

    const cont = await command(page, { type: 'history_continue', sessionId: session.id, tabId: 40 }, 'history_continued');
    assert.equal(cont.type, 'history_continued', JSON.stringify(cont));
    assert.equal(cont.metadata.dialog_count, 2);
    const echoed = JSON.parse(await askText(page, 40, '[[scenario:echo-request]] and chaining?'));
    assert.deepEqual(echoed.filter((m) => m.role === 'user').map((m) => m.content), [
      'How do hash maps resolve collisions?', 'And what about open addressing?', '[[scenario:echo-request]] and chaining?',
    ]);
    assert.match(echoed.find((m) => m.role === 'assistant').content, /Ответ на: How do hash maps/);
    // The continued tab adds to the session it continues.
    const again = await command(page, { type: 'history_open', sessionId: session.id }, 'history_session');
    await sessionsWhenSaved(page, 4);
    const grown = await command(page, { type: 'history_open', sessionId: session.id }, 'history_session');
    assert.equal(grown.metadata.dialogs.length, 3, JSON.stringify(again.metadata.dialogs.map((d) => d.question)));

    const exp = await command(page, { type: 'history_export', sessionId: session.id }, 'history_export');
    assert.match(exp.metadata.markdown, /^# Сессия /);
    assert.match(exp.metadata.markdown, /> How do hash maps resolve collisions\?/);
    const json = JSON.parse(exp.metadata.json);
    assert.equal(json.session.id, session.id);
    assert.equal(json.dialogs.length, 3);
    assert.equal(json.dialogs[0].model, 'test-model');
    const results = await command(page, { type: 'history_export', content: 'tries' }, 'history_export');
    assert.equal(JSON.parse(results.metadata.json).dialogs.length, 1);

    const del = await command(page, { type: 'history_delete', sessionId: session.id }, 'history_deleted');
    assert.equal(del.metadata.session_id, session.id);
    const gone = await command(page, { type: 'history_search', content: 'addressing' }, 'history_results');
    assert.equal(gone.metadata.results.length, 0);
    const missing = await command(page, { type: 'history_open', sessionId: session.id }, 'history_session');
    assert.equal(missing.type, 'error');
    assert.match(missing.content, /^История: сессия \d+ не найдена$/);
    await command(page, { type: 'history_delete_all' }, 'history_deleted');
    const empty = await command(page, { type: 'history_list' }, 'history_sessions');
    assert.deepEqual(empty.metadata.sessions, []);
    assert.equal(sql(file, "SELECT count(*) AS n FROM dialogs WHERE answer LIKE '%tries%'")[0].n, 0);
  });

  test('hostile search text gives results or nothing found, never an error', async () => {
    const api = await startFakeApi();
    const { page } = await serve({ api, file: join(scratch(), 'history.db') });
    await askText(page, 3, 'NEAR "quoted" (bracket) C++ -minus');
    await sessionsWhenSaved(page, 1);
    const cases = [
      ['NEAR', 1], ['"quoted', 1], ['quoted"', 1], ['(bracket', 1], ['bracket)', 1], ['C++', 1], ['-minus', 1],
      ['*', 0], ['"', 0], ['-', 0], ['NEAR(a b)', 0], ['AND OR NOT', 0], ["'; DROP TABLE dialogs; --", 0],
      ['quoted:*', 1], ['x'.repeat(200000), 0], ['{dialogs_fts}', 0], ['брак', 0],
    ];
    for (const [text, n] of cases) {
      const r = await command(page, { type: 'history_search', content: text }, 'history_results');
      assert.equal(r.type, 'history_results', `${text.slice(0, 40)}: ${JSON.stringify(r).slice(0, 300)}`);
      assert.equal(r.metadata.results.length, n, text.slice(0, 40));
    }
    const still = await command(page, { type: 'history_search', content: 'bracket' }, 'history_results');
    assert.equal(still.metadata.results.length, 1);
  });

  test('SAVE_HISTORY=false writes no file and answers the panel plainly', async () => {
    const api = await startFakeApi();
    const { svc, page } = await serve({ api, env: { SAVE_HISTORY: 'false' } });
    await askText(page, 1, 'not to be kept');
    const list = await command(page, { type: 'history_list' }, 'history_sessions');
    assert.equal(list.metadata.enabled, false);
    const search = await command(page, { type: 'history_search', content: 'kept' }, 'history_results');
    assert.equal(search.type, 'error');
    assert.match(search.content, /SAVE_HISTORY=false/);
    assert.equal(existsSync(join(svc.dir, 'data')), false, 'nothing under XDG_DATA_HOME');
    assert.deepEqual(readdirSync(svc.dir).filter((f) => /history|\.db/.test(f)), []);
  });

  test('the default file is $XDG_DATA_HOME/quorvel/history.db', async () => {
    const api = await startFakeApi();
    const { svc, page } = await serve({ api });
    await askText(page, 1, 'where does it go');
    await sessionsWhenSaved(page, 1);
    const file = join(svc.dir, 'data', 'quorvel', 'history.db');
    assert.equal(sql(file, 'SELECT question FROM dialogs')[0].question, 'where does it go');
    assert.equal(statSync(file).mode & 0o777, 0o600);
  });

  test('kill -9 in the middle of an answer keeps every dialog that had ended', async () => {
    const dir = scratch();
    const file = join(dir, 'history.db');
    const api = await startFakeApi({ args: ['--slow-ms', '300'] });
    const first = await serve({ api, file });
    await askText(first.page, 5, 'first finished question');
    await askText(first.page, 5, 'second finished question');
    const from = first.page.messages.length;
    first.page.send({ type: 'text_input', tabId: 5, content: '[[scenario:slow:20]] cut short' });
    await first.page.waitFor((m) => m.type === 'stream_chunk', { from });
    first.svc.kill('SIGKILL');
    await first.svc.waitForExit();

    const second = await serve({ api, file });
    const meta = await sessionsWhenSaved(second.page, 2);
    assert.equal(meta.notice, '');
    const s = await command(second.page, { type: 'history_open', sessionId: meta.sessions[0].id }, 'history_session');
    assert.deepEqual(s.metadata.dialogs.map((d) => d.question), ['first finished question', 'second finished question']);
    assert.equal(sql(file, 'PRAGMA integrity_check')[0].integrity_check, 'ok');
  });

  test('a damaged file is set aside, reported once, and a fresh one used', async () => {
    const dir = scratch();
    const file = join(dir, 'history.db');
    const junk = randomBytes(50000);
    writeFileSync(file, junk);
    const api = await startFakeApi();
    const { svc, page } = await serve({ api, file });
    await svc.waitForStdout(/Файл истории был повреждён/);
    assert.equal(svc.stdout.match(/Файл истории был повреждён/g).length, 1);
    const aside = readdirSync(dir).filter((f) => f.startsWith('history.db.damaged-') && !/-(wal|shm)$/.test(f));
    assert.equal(aside.length, 1);
    assert.deepEqual(readFileSync(join(dir, aside[0])), junk, 'the damaged file is kept as it was');

    await askText(page, 2, 'saved in the fresh file');
    const meta = await sessionsWhenSaved(page, 1);
    assert.match(meta.notice, /Файл истории был повреждён .* сохранён как .*history\.db\.damaged-/);
    assert.equal(sql(file, 'SELECT question FROM dialogs')[0].question, 'saved in the fresh file');
  });

  describe('a disk that will not take the history', () => {
    // A small tmpfs of our own stands for the disk; without the right to mount one (not root)
    // these cases cannot be made.
    function mountTmpfs(options) {
      const dir = mkdtempSync(join(tmpdir(), 'quorvel-history-disk-'));
      const r = spawnSync('mount', ['-t', 'tmpfs', '-o', options, 'tmpfs', dir]);
      after(() => {
        if (r.status === 0) spawnSync('umount', ['-l', dir]);
        rmSync(dir, { recursive: true, force: true });
      });
      return r.status === 0 ? dir : null;
    }

    test('a read-only directory: one notice, answering goes on', async (t) => {
      const dir = mountTmpfs('ro,size=1m');
      if (!dir) return t.skip('cannot mount a tmpfs here');
      const api = await startFakeApi();
      const { svc, page } = await serve({ api, file: join(dir, 'history.db') });
      await svc.waitForStdout(/История не сохраняется: /);
      await askText(page, 1, 'still answered');
      await askText(page, 1, 'and again');
      assert.equal(svc.stdout.match(/История не сохраняется/g).length, 1);
      const list = await command(page, { type: 'history_list' }, 'history_sessions');
      assert.equal(list.metadata.saving, false);
      assert.match(list.metadata.notice, /История не сохраняется/);
    });

    test('a full disk: saving stops with one notice, answering goes on', async (t) => {
      const dir = mountTmpfs('size=512k');
      if (!dir) return t.skip('cannot mount a tmpfs here');
      const api = await startFakeApi();
      const file = join(dir, 'history.db');
      const { svc, page } = await serve({ api, file });
      await askText(page, 1, 'saved before the disk filled');
      await sessionsWhenSaved(page, 1);
      // Fill what is left of the disk.
      spawnSync('dd', ['if=/dev/zero', `of=${join(dir, 'filler')}`, 'bs=4k']);
      const from = page.messages.length;
      const long = 'long question '.repeat(2000);
      await askText(page, 1, long);
      const notice = await page.waitFor((m) => m.type === 'history_notice', { from });
      assert.match(notice.content, /История больше не сохраняется/);
      await askText(page, 1, 'answered after the disk filled');
      await askText(page, 1, long);
      assert.equal(svc.stdout.match(/История больше не сохраняется/g).length, 1);
      assert.equal(page.ofType('history_notice').length, 1);
      rmSync(join(dir, 'filler'));
      assert.deepEqual(sql(file, 'SELECT question FROM dialogs').map((r) => r.question), ['saved before the disk filled']);
    });
  });

  test('history commands are bounded and checked like the others', async () => {
    const api = await startFakeApi();
    const { page } = await serve({ api, file: join(scratch(), 'history.db') });
    const unknown = await command(page, { type: 'history_drop_tables' }, 'never');
    assert.match(unknown.content, /неизвестная команда history_drop_tables/);
    const badId = await command(page, { type: 'history_open', sessionId: -1 }, 'history_session');
    assert.equal(badId.type, 'error');
    // A session id of the wrong JSON type makes the whole message invalid, as for tabId.
    const before = page.messages.length;
    page.send({ type: 'history_delete_all', sessionId: 'all' });
    const list = await command(page, { type: 'history_list' }, 'history_sessions');
    assert.equal(list.type, 'history_sessions');
    assert.equal(page.messages.slice(before).filter((m) => m.type === 'history_deleted').length, 0);
  });
});
