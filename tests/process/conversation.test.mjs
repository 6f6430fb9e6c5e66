// Conversation mode through the real service binary, a private PulseAudio server with espeak-ng
// speech for both sides and the fake API: the two-sided transcript line by line, answers that
// come on their own for questions only, a question that goes on answered once as a whole,
// "answer now" with the text in and while the interviewer still speaks, a failed utterance,
// devices that go and come back, and listening switched on and off quickly.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { startService, startFakeApi, apiEnv, sleep } from '../lib/service.mjs';
import { startPulseRig } from '../lib/pulserig.mjs';
import { speechWithPauses } from '../lib/speech.mjs';
import { Page } from '../lib/wspage.mjs';

const SERVER_UP = /🌐 WebSocket сервер запущен на http:\/\/localhost:(\d+)\n/;

async function startListeningService(rig, { env = {}, apiArgs = [] } = {}) {
  const api = await startFakeApi({ args: ['--transcribe-delay-ms', '200', ...apiArgs] });
  const svc = await startService({
    env: apiEnv(api, {
      DISABLE_NATIVE_HOTKEYS: 'true',
      TRANSCRIPTION_PROVIDER: 'openai', OPENAI_WHISPER_MODEL: 'whisper-1',
      ...rig.env,
      ...env,
    }),
    page: false,
    cwdFiles: { 'modern_ui.html': '<!doctype html><title>t</title>' },
  });
  await svc.waitForStderr(SERVER_UP, 30000);
  const page = await Page.open(svc.port);
  page.svc = svc;
  const script = async (entries) => {
    const r = await fetch(`${api.origin}/__transcripts`, { method: 'POST', body: JSON.stringify(entries) });
    assert.equal(r.status, 200);
  };
  const requests = async (kind) => (await api.requests()).filter((r) => r.path.endsWith(kind));
  return { api, svc, page, script, requests };
}

async function until(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// The latest state of every transcript line, by id, from `from` on.
function lines(page, from = 0) {
  const byId = new Map();
  for (const m of page.messages.slice(from)) if (m.type === 'transcript_line') byId.set(m.metadata.id, m.metadata);
  return [...byId.values()];
}

const answersOf = (page, from, phase) =>
  page.messages.slice(from).filter((m) => m.type === 'conversation_answer' && (!phase || m.metadata.phase === phase));

// Waits for the line that `sink` speaks next to be finished (done, failed or dropped).
async function spoken(ctx, rig, sink, wav, { from = ctx.page.messages.length, state = 'done' } = {}) {
  const source = sink === 'speakers' ? 'system_audio' : 'microphone';
  await rig.play(sink, wav);
  const msg = await ctx.page.waitFor((m) => m.type === 'transcript_line' && m.metadata.source === source &&
    m.metadata.state === state, { from, timeoutMs: 20000, what: `a ${state} ${source} line` });
  return msg.metadata;
}

describe('conversation mode', () => {
  test('listens to both sides, answers the interviewer\'s questions once, and answers on request', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const ctx = await startListeningService(rig);
    const { page } = ctx;
    const say = async (text) => rig.speech(text);
    const [question, reply, okay, half1, statement, longOne] = await Promise.all([
      say('What is a hash map?'), say('It stores pairs of keys and values.'), say('Okay.'),
      speechWithPauses(rig.dir, ['Explain how binary search works.', 'And what is its complexity?'], { pauseSeconds: 0.9 }),
      say('We use Postgres here.'), say('Tell me how you would shard a very large table across many machines.'),
    ]);

    page.press('listen');
    const on = await page.waitType('listening');
    assert.equal(on.metadata.listening, true);
    assert.deepEqual(Object.keys(on.metadata.devices).sort(), ['microphone', 'system_audio']);
    assert.match(ctx.svc.stdout, /🎧 Слушаю разговор/);
    await until('both streams open', async () => (await rig.recorders()) === 2);

    // A question: one line, labelled and with its text, then one answer on its own.
    await ctx.script(['Что такое хеш-таблица?', 'Она хранит пары ключ-значение.', 'Ага.']);
    let from = page.messages.length;
    const q = await spoken(ctx, rig, 'speakers', question);
    assert.equal(q.label, 'Интервьюер');
    assert.equal(q.text, 'Что такое хеш-таблица?');
    const done = await page.waitFor((m) => m.type === 'conversation_answer' && m.metadata.phase === 'complete', { from });
    assert.equal(done.metadata.question, 'Что такое хеш-таблица?');
    assert.equal(done.metadata.auto, true);
    // The request carries the labelled transcript and the question.
    const [chat] = await ctx.requests('/chat/completions');
    const user = chat.body.messages.at(-1).content;
    assert.match(user, /Интервьюер: Что такое хеш-таблица\?/);
    assert.match(user, /Вопрос интервьюера: Что такое хеш-таблица\?$/);

    // The candidate's own reply and the interviewer's "ok" are shown and never answered.
    const r = await spoken(ctx, rig, 'micfeed', reply);
    assert.equal(r.label, 'Вы');
    assert.equal(r.text, 'Она хранит пары ключ-значение.');
    const o = await spoken(ctx, rig, 'speakers', okay);
    await page.waitFor((m) => m.type === 'transcript_line' && m.metadata.id === o.id && m.metadata.decision, { from });
    assert.equal(lines(page, from).find((l) => l.id === o.id).decision, 'skipped');
    assert.equal(lines(page, from).find((l) => l.id === r.id).decision, undefined);

    // Lines come in the order spoken, each once, with the speech start's time.
    const all = lines(page, from).filter((l) => l.state === 'done');
    assert.deepEqual(all.map((l) => [l.label, l.text]), [
      ['Интервьюер', 'Что такое хеш-таблица?'], ['Вы', 'Она хранит пары ключ-значение.'], ['Интервьюер', 'Ага.']]);
    for (let i = 1; i < all.length; i++) assert.ok(Date.parse(all[i].started) > Date.parse(all[i - 1].started));
    assert.equal(answersOf(page, from, 'start').length, 1);

    // A question that goes on after a short pause: one answer to the whole.
    await ctx.script(['Объясните, как работает бинарный поиск.', 'И какова его сложность?']);
    from = page.messages.length;
    await rig.play('speakers', half1.path);
    const merged = await page.waitFor((m) => m.type === 'conversation_answer' && m.metadata.phase === 'complete' &&
      /сложность/.test(m.metadata.question), { from });
    assert.equal(merged.metadata.question, 'Объясните, как работает бинарный поиск. И какова его сложность?');
    await sleep(300);
    const completed = answersOf(page, from, 'complete');
    assert.equal(completed.length, 1, 'one answer shown');
    // A first half's answer, if one started, was taken back.
    const started = answersOf(page, from, 'start').map((m) => m.metadata.answer_id);
    const cancelled = answersOf(page, from, 'cancelled').map((m) => m.metadata.answer_id);
    assert.deepEqual(started.filter((id) => !cancelled.includes(id)), [merged.metadata.answer_id]);

    // Answer now with the text already in: a statement is not answered on its own, but on request.
    await ctx.script(['Мы используем PostgreSQL.']);
    from = page.messages.length;
    const s = await spoken(ctx, rig, 'speakers', statement);
    await page.waitFor((m) => m.type === 'transcript_line' && m.metadata.id === s.id && m.metadata.decision === 'skipped', { from });
    page.press('answer');
    const now = await page.waitFor((m) => m.type === 'conversation_answer' && m.metadata.phase === 'complete', { from });
    assert.equal(now.metadata.question, 'Мы используем PostgreSQL.');
    assert.equal(now.metadata.auto, false);

    // Answer now while the interviewer is still speaking: it waits for the whole utterance.
    await ctx.script(['Расскажите, как бы вы шардировали большую таблицу']);
    from = page.messages.length;
    const playing = rig.play('speakers', longOne);
    await page.waitFor((m) => m.type === 'transcript_line' && m.metadata.state === 'speaking', { from });
    page.press('voice');  // the voice key answers while listening
    const waited = await page.waitFor((m) => m.type === 'conversation_answer' && m.metadata.phase === 'complete', { from });
    await playing;
    assert.equal(waited.metadata.question, 'Расскажите, как бы вы шардировали большую таблицу');
    assert.equal(answersOf(page, from, 'start').length, 1, 'the automatic rule did not answer it again');
    assert.equal(page.messages.slice(from).filter((m) => m.type === 'recording_start').length, 0);

    // A failed upload: retried, then shown failed with its error.
    await ctx.script([{ status: 500 }, { status: 500 }, { status: 500 }]);
    from = page.messages.length;
    const failed = await spoken(ctx, rig, 'micfeed', reply, { state: 'failed' });
    assert.ok(failed.error, 'the error is shown');
    const uploadsBefore = (await ctx.requests('/audio/transcriptions')).length;
    assert.ok(uploadsBefore >= 3);

    const status = page.messages.filter((m) => m.type === 'conversation_status').at(-1).metadata;
    assert.equal(status.listening, true);
    assert.equal(status.answers, 4);
    assert.ok(status.skipped >= 2);
    assert.ok(status.utterances >= 7);
    assert.ok(status.seconds_uploaded > 5);

    // The transcript is kept with the tab's saved session: searchable and exported.
    const command = async (msg, reply) => {
      const at = page.messages.length;
      page.send(msg);
      return page.waitFor((m) => m.type === reply || m.type === 'error', { from: at, what: reply });
    };
    const found = await until('the transcript saved', async () => {
      const r = await command({ type: 'history_search', content: 'PostgreSQL' }, 'history_results');
      return r.metadata?.results?.length >= 2 ? r : null;
    });
    const session = found.metadata.results[0].session_id;
    const exp = await command({ type: 'history_export', sessionId: session }, 'history_export');
    assert.match(exp.metadata.markdown, /Интервьюер: Что такое хеш-таблица\?/);
    assert.match(exp.metadata.markdown, /Вы: Она хранит пары ключ-значение\./);

    page.press('listen');
    const off = await page.waitFor((m) => m.type === 'listening' && m.metadata.listening === false);
    assert.ok(off);
    await until('the streams closed', async () => (await rig.recorders()) === 0);
  });

  test('a question that ends before its answer says so apart from any answer, also when its rest is lost', async () => {
    const rig = await startPulseRig({ blackhole: true });
    // Slow enough transcription that the first half of a question is decided while its rest
    // is being spoken.
    const ctx = await startListeningService(rig, { apiArgs: ['--transcribe-delay-ms', '1000'] });
    const { page, svc } = ctx;
    const [index, halves] = await Promise.all([
      rig.speech('What is an index?'),
      speechWithPauses(rig.dir, ['Explain how binary search works.', 'And what is its complexity?'], { pauseSeconds: 0.9 }),
    ]);
    const failure = (from, re) => page.waitFor((m) => m.type === 'error' && re.test(m.content), { from, what: `an error ${re}` });
    page.press('listen');
    await page.waitFor((m) => m.type === 'listening' && m.metadata.listening === true);
    await until('both streams open', async () => (await rig.recorders()) === 2);

    // Answer now with nothing asked.
    let from = page.messages.length;
    page.press('answer');
    let err = await failure(from, /отвечать не на что/);
    assert.deepEqual(err.metadata, { before_answer: true });

    // The rest of a question fails to be transcribed: the question is answered as it stood,
    // not held for a rest that never comes.
    await ctx.script(['Объясните, как работает бинарный поиск.', { status: 500 }, { status: 500 }, { status: 500 }]);
    from = page.messages.length;
    await rig.play('speakers', halves.path);
    const answered = await page.waitFor((m) => m.type === 'conversation_answer' && m.metadata.phase === 'complete', { from, timeoutMs: 30000 });
    assert.equal(answered.metadata.question, 'Объясните, как работает бинарный поиск.');
    assert.ok(lines(page, from).some((l) => l.state === 'failed'), 'the rest is shown failed');

    // An automatic answer whose request fails before its first piece (last: the directive stays
    // in the transcript every later request carries).
    await ctx.script(['Что такое индекс? [[scenario:status:500]]']);
    from = page.messages.length;
    await rig.play('speakers', index);
    err = await failure(from, /❌/);
    assert.deepEqual(err.metadata, { before_answer: true });
    const failed = await page.waitFor((m) => m.type === 'conversation_answer' && m.metadata.phase === 'error', { from });
    assert.equal(failed.content, err.content);
    assert.match(svc.stdout, /❌.*\(вопрос интервьюера\)/);
  });

  test('the judge overrules the rules within its deadline, and past it the rules decide', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const ctx = await startListeningService(rig, {
      env: { AUTO_ANSWER_JUDGE_MODEL: 'judge-mini' }, apiArgs: ['--judge-model', 'judge-mini'] });
    const { page, api } = ctx;
    const [shard, question] = await Promise.all([
      rig.speech('Tell me how you would shard a very large table.'), rig.speech('What is a hash map?')]);
    const judged = await fetch(`${api.origin}/__judge`, { method: 'POST', body: JSON.stringify([{ question: false }, { delayMs: 4000 }]) });
    assert.equal(judged.status, 200);
    page.press('listen');
    await page.waitFor((m) => m.type === 'listening' && m.metadata.listening === true);
    await until('both streams open', async () => (await rig.recorders()) === 2);
    const decided = (id, from) => page.waitFor((m) => m.type === 'transcript_line' && m.metadata.id === id &&
      m.metadata.decision && m.metadata.decision !== 'waiting', { from }).then((m) => m.metadata);

    // The rules would answer a request; the judge says it asks the candidate nothing.
    await ctx.script(['Расскажите, как бы вы шардировали большую таблицу', 'Что такое хеш-таблица?']);
    const from = page.messages.length;
    const first = await spoken(ctx, rig, 'speakers', shard);
    assert.deepEqual(await decided(first.id, from).then((l) => [l.decision, l.reason]), ['skipped', 'судья: не вопрос кандидату']);

    // A judge slower than its deadline: the rules answer, and the reason says why they did.
    const second = await spoken(ctx, rig, 'speakers', question);
    const d = await decided(second.id, from);
    assert.equal(d.decision, 'answered');
    assert.match(d.reason, /^вопрос: знак вопроса \(судья не ответил вовремя\)$/);
    const done = await page.waitFor((m) => m.type === 'conversation_answer' && m.metadata.phase === 'complete', { from });
    // The question is the interviewer's lines since the last answer, the skipped one among them.
    assert.match(done.metadata.question, /Что такое хеш-таблица\?$/);
    assert.equal(answersOf(page, from, 'start').length, 1);
    const asked = (await ctx.requests('/chat/completions')).filter((r) => r.body.model === 'judge-mini');
    assert.equal(asked.length, 2);
    assert.ok(asked.every((r) => r.body.stream === false));
    assert.match(asked[0].body.messages.at(-1).content, /Расскажите, как бы вы шардировали/);
  });

  test('a lost device is noticed and taken up again, also after the sound server restarts', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const ctx = await startListeningService(rig);
    const { page } = ctx;
    const index = await rig.speech('What is an index?');
    page.press('listen');
    await page.waitType('listening');
    await until('both streams open', async () => (await rig.recorders()) === 2);
    const notices = (from, re) => page.messages.slice(from).filter((m) => m.type === 'conversation_notice' && re.test(m.content));

    // The system audio's device stops delivering (suspended) and comes back: a notice, the
    // microphone goes on, and the device is opened again.
    let from = page.messages.length;
    await rig.pactl('suspend-sink', 'speakers', '1');
    const lost = await page.waitFor((m) => m.type === 'conversation_notice' && /пропало/.test(m.content), { from, timeoutMs: 15000 });
    assert.equal(lost.metadata.source, 'system_audio');
    await rig.pactl('suspend-sink', 'speakers', '0');
    await page.waitFor((m) => m.type === 'conversation_notice' && /снова работает/.test(m.content) &&
      m.metadata.source === lost.metadata.source, { from, timeoutMs: 15000 });
    assert.equal(notices(from, /пропало/).length, 1, 'the other source went on');
    await until('both streams open again', async () => (await rig.recorders()) === 2);

    // The sound server is killed and comes back: both sources are taken up again.
    from = page.messages.length;
    await rig.restart('SIGKILL');
    await until('both sources back', async () => notices(from, /снова работает/).length === 2, 30000);
    await ctx.script(['Что такое индекс?']);
    const line = await spoken(ctx, rig, 'speakers', index);
    assert.equal(line.text, 'Что такое индекс?');
    assert.equal(page.messages.filter((m) => m.type === 'listening').at(-1).metadata.listening, true);
  });

  test('quick toggles leave no stream or thread behind', async () => {
    const rig = await startPulseRig({ blackhole: true });
    const ctx = await startListeningService(rig);
    const { page, svc } = ctx;
    const threads = () => readdirSync(`/proc/${svc.child.pid}/task`).length;
    // One round first: the first use of the sound library starts a thread that it keeps.
    page.press('listen');
    page.press('listen');
    await until('a first round', async () => page.ofType('listening').length === 2);
    await until('no stream open', async () => (await rig.recorders()) === 0);
    await sleep(500);
    const before = threads();
    for (let i = 0; i < 100; i++) page.press('listen');
    await until('100 toggles handled', async () => page.ofType('listening').length === 102, 60000);
    assert.equal(page.ofType('listening').at(-1).metadata.listening, false);
    await until('no stream open', async () => (await rig.recorders()) === 0);
    await until(`threads back to ${before}`, async () => threads() <= before, 10000);
  });
});

describe('push-to-talk when the sound server goes away', () => {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    test(`a recording ends with an error when the server is ended (${signal})`, async () => {
      const rig = await startPulseRig({ blackhole: false });
      const ctx = await startListeningService(rig);
      const { page } = ctx;
      const from = page.messages.length;
      page.press('voice');
      await page.waitType('recording_start', { from });
      await until('the recording connected', async () => (await rig.recorders()) === 1);
      const restarted = rig.restart(signal);
      const err = await page.waitFor((m) => m.type === 'error', { from, timeoutMs: 15000 });
      await page.waitType('recording_stop', { from, timeoutMs: 1000 });
      assert.match(err.content, /перестало отдавать звук/);
      await restarted;
      // The next recording works on the new server.
      const next = page.messages.length;
      page.press('voice');
      await page.waitType('recording_start', { from: next });
      await until('the new recording connected', async () => (await rig.recorders()) === 1);
      page.press('voice');
      await page.waitType('recording_stop', { from: next });
    });
  }
});
