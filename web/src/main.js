import { h, $ } from './dom.js';
import { startConnection } from './connection.js';
import { installCopyHandler } from './render.js';
import { AnswerCard, DuoGroup } from './cards.js';
import { TabStrip } from './tabs.js';
import { AudioPanel } from './audio.js';
import { HistoryPanel } from './history.js';
import { SettingsPanel } from './settings.js';
import { installProfilePanel } from './profile.js';
import { LivePanel } from './live.js';
import { EchoStatus } from './echo.js';
import { TranscriptPane } from './transcript.js';
import { HOTKEYS, questionType, formatElapsed, withoutLeadingEmoji } from './labels.js';
import { icon, hydrateIcons } from './icons.js';
import { applyHotkeys, defaultModifiers } from './hotkeys.js';

hydrateIcons();

const MAX_NOTICES = 2;

// ---------------------------------------------------------------------------------------
// Tabs. The page's tabs have ids of their own (see tabs.js); the first one is made current
// in the service when the socket opens.

const tabs = new TabStrip({ onSwitch: (id) => send({ type: 'switch_tab', tabId: id }) });
tabs.open({ select: true, announce: false });

// ---------------------------------------------------------------------------------------
// Streams. Stream messages carry no id. A source label tells the two answers of a
// two-source voice question apart; everything else belongs to the one "main" stream, and
// the service may run several main answers at once (a console question or another page's
// question while one streams), their pieces interleaved on the wire.
//
// So the page never sends a question of its own while a main answer is in flight: it holds
// it as queued and sends it when that answer ends. Answers started elsewhere can still
// overlap; then no piece is shown (none can be attributed), and each closing message,
// which carries a whole answer, goes to the one card it can belong to: its text must be
// that card's text so far followed by pieces received since, in order. When more than one
// card fits, the answer is shown on its own, naming the questions it may belong to.

const streams = { microphone: null, system_audio: null };
let running = []; // main answers in flight, in start order: { card, known, from }
let overlapLog = []; // main pieces received while an answer was frozen
let unknownEnds = []; // ends ('stopped', 'error', 'unresolved') that no card could be given
let overlapSeen = false; // answers ran at once since the last main answer that started alone
let outbox = []; // page questions held back: { tab, content, card }
let awaiting = null; // the page question sent, until its stream_start: { tab, content, card }
let lastDuo = null;
let stopAskedForSources = false;

function streamKey(meta) {
  const source = meta && meta.source;
  return source === 'microphone' || source === 'system_audio' ? source : 'main';
}

/** True when `text` is `known` followed by some of `pieces`, in their order. */
function composedOf(text, known, pieces) {
  if (!text.startsWith(known)) return false;
  const reach = new Set([known.length]);
  for (const piece of pieces) {
    const next = [];
    for (const at of reach) if (text.startsWith(piece, at)) next.push(at + piece.length);
    for (const at of next) reach.add(at);
    if (reach.has(text.length)) return true;
  }
  return reach.has(text.length);
}

function newMainCard(meta, question) {
  const tab = tabs.currentTab();
  const card = new AnswerCard(tab, { questionType: meta.question_type, hotkey: meta.hotkey, question });
  tab.add(card.el);
  tab.setTitleFrom(meta.question_type === 'text' || meta.question_type === 'voice' ? question : questionType(meta.question_type).label);
  return card;
}

function onMainStart(meta) {
  const question = meta.question || '';
  let card = null;
  if (awaiting && meta.question_type === 'text' && question.trim() === awaiting.content) {
    card = awaiting.card;
    card.begin({ questionType: meta.question_type, hotkey: meta.hotkey });
    awaiting = null;
  }
  if (!card) card = newMainCard(meta, question);
  const entry = { card, known: '', from: overlapLog.length };
  if (running.length > 0) {
    overlapSeen = true;
    for (const other of running) {
      if (other.card.frozen) continue;
      other.known = other.card.text;
      other.from = overlapLog.length;
      other.card.freeze();
    }
    card.freeze();
  } else {
    overlapSeen = !!(streams.microphone || streams.system_audio);
  }
  running.push(entry);
}

/** The running main answer a stream message belongs to when the page missed its start. */
function ensureRunning(meta) {
  if (running.length === 0) running.push({ card: newMainCard(meta, ''), known: '', from: overlapLog.length });
}

function onMainChunk(meta, piece) {
  ensureRunning(meta);
  if (running.length === 1 && !running[0].card.frozen) running[0].card.append(piece);
  else if (piece) overlapLog.push(piece);
}

function onMainComplete(meta, content) {
  ensureRunning(meta);
  const text = content ?? '';
  const fits = running.length === 1 ? running : running.filter((r) => composedOf(text, r.known, overlapLog.slice(r.from)));
  if (fits.length === 1) {
    endMain(fits[0], (card) => card.complete(text));
    return;
  }
  // The text is one of these answers, but which cannot be told: shown apart, never mixed in.
  const tab = running[0].card.tab;
  const questions = running.map((r) => r.card.questionEl.textContent || questionType(r.card.el.dataset.questionType).label);
  // The metadata's question type is the service's latest, not necessarily this answer's.
  const card = new AnswerCard(tab, {
    note: `Ответ на один из вопросов, заданных одновременно: ${questions.map((q) => `«${q.replace(/\s+/g, ' ').trim().slice(0, 60)}»`).join(', ')}`,
  });
  tab.add(card.el);
  card.complete(text);
  endUnknown('unresolved');
}

/** A main answer that cannot be told apart from others ended. */
function endUnknown(kind) {
  unknownEnds.push(kind);
  settle();
}

function endMain(entry, finish) {
  running = running.filter((r) => r !== entry);
  finish(entry.card);
  settle();
}

function settle() {
  // As many answers ended unattributed as are still open: those are the ones that ended.
  if (unknownEnds.length > 0 && running.length <= unknownEnds.length) {
    const state = unknownEnds.every((k) => k === 'stopped') ? 'stopped' : unknownEnds.every((k) => k === 'error') ? 'error' : 'unresolved';
    for (const r of running) r.card.finish(state);
    running = [];
  }
  if (running.length === 0) {
    overlapLog = [];
    unknownEnds = [];
  }
  pumpOutbox();
}

/** Sends the next held-back question once no main answer is in flight. */
function pumpOutbox() {
  if (awaiting || running.length > 0 || outbox.length === 0 || !conn.isOpen()) return;
  const next = outbox.shift();
  if (!send({ type: 'text_input', tabId: next.tab.id, content: next.content })) {
    outbox.unshift(next);
    return;
  }
  next.card.sent();
  awaiting = next;
  updateBusy();
}

function onStreamStart(msg) {
  const meta = msg.metadata || {};
  const key = streamKey(meta);
  if (key === 'main') {
    onMainStart(meta);
    return;
  }
  const question = meta.question || '';
  const info = { questionType: meta.question_type, hotkey: meta.hotkey, source: meta.source };
  overlapSeen = true; // the two sides of a recording are answered, and recorded, at once
  const previous = streams[key];
  if (previous && !previous.isFinished()) previous.finish('superseded');
  let duo = lastDuo && lastDuo.canTake(key) ? lastDuo : null;
  if (!duo) {
    // A source answer without its transcription message (e.g. the page joined late).
    const tab = tabs.currentTab();
    duo = new DuoGroup(tab, key === 'microphone' ? question : '', key === 'system_audio' ? question : '');
    tab.add(duo.el);
    lastDuo = duo;
  }
  const card = new AnswerCard(duo.tab, { ...info, question, showQuestion: false });
  duo.place(key, card);
  duo.tab.afterRender(true);
  streams[key] = card;
}

/** The card for a source stream message; a stream the page did not see start gets a card now. */
function sourceCard(key, meta) {
  const card = streams[key];
  if (card && !card.isFinished()) return card;
  onStreamStart({ metadata: { ...meta, question: '' } });
  return streams[key];
}

function onStreamChunk(msg) {
  const meta = msg.metadata || {};
  const key = streamKey(meta);
  if (key === 'main') onMainChunk(meta, msg.content || '');
  else sourceCard(key, meta).append(msg.content || '');
}

function onStreamComplete(msg) {
  const meta = msg.metadata || {};
  const key = streamKey(meta);
  if (key === 'main') {
    onMainComplete(meta, msg.content);
    return;
  }
  const card = sourceCard(key, meta);
  if (stopAskedForSources) {
    // A stopped source answer ends with its partial text like a finished one; the stop
    // command that preceded it is the only sign.
    stopAskedForSources = false;
    card.text = msg.content ?? card.text;
    card.stop();
  } else {
    card.complete(msg.content ?? '');
  }
  streams[key] = null;
}

function onGenerationStopped() {
  if (running.length === 1) {
    endMain(running[0], (card) => card.stop());
    return;
  }
  if (running.length > 1) {
    // The stop ended whichever answer took it first.
    notify('Генерация остановлена', 'info');
    endUnknown('stopped');
    return;
  }
  if (streams.microphone || streams.system_audio) {
    stopAskedForSources = true;
    return;
  }
  notify('Генерация остановлена', 'info');
}

function onError(msg) {
  const text = msg.content || 'Неизвестная ошибка';
  if (audio.claimError(text)) return;
  const tagged = /\((microphone|system_audio)\)/.exec(text);
  if (msg.metadata?.before_answer) {
    // A question that failed before its answer began: no card is its, the running ones go on.
  } else if (tagged) {
    const card = streams[tagged[1]];
    if (card && !card.isFinished()) {
      card.fail(text);
      streams[tagged[1]] = null;
    }
  } else if (running.length === 1) {
    endMain(running[0], (card) => card.fail(text));
  } else if (running.length > 1) {
    endUnknown('error');
  }
  notify(text, 'error');
}

function onSeparateTranscription(msg) {
  const meta = msg.metadata || {};
  const tab = tabs.currentTab();
  lastDuo = new DuoGroup(tab, meta.microphone_text || '', meta.system_audio_text || '');
  if (meta.microphone_echo) echo.markDuo(lastDuo.el, meta.microphone_echo);
  tab.add(lastDuo.el);
  tab.setTitleFrom(meta.system_audio_text || meta.microphone_text || '');
}

function onContextUpdate(msg) {
  const tab = tabs.get(msg.tab_id);
  if (!tab) return;
  const meta = msg.metadata || {};
  const dialogs = Number(meta.dialog_count) || 0;
  // Every id of this page is its own and a history only grows, so a count that did not
  // grow means the service started over without the page seeing it go away (a restart
  // faster than the first reconnect attempt). Overlapping answers may report out of
  // order, so they prove nothing.
  if (tab.context && dialogs <= tab.context.dialogs && !overlapSeen) serviceRestarted({ before: tab });
  tab.setContext(dialogs, Number(meta.char_count) || 0);
  tabs.refreshContext();
}

/**
 * The service started over: it has no history for any tab, so what the page shows above
 * this point is no longer what the model is sent. `before`: a tab whose latest answer was
 * already given without it, so its mark goes above that answer.
 */
function serviceRestarted({ before = null } = {}) {
  for (const tab of tabs.all()) {
    tab.context = null;
    const held = outbox.find((q) => q.tab === tab);
    tab.markRestart({ aboveLast: tab === before, above: held ? held.card.el : null });
  }
  tabs.refreshContext();
}

/** The socket went away: nothing in flight will be finished by this connection. */
function abandonInFlight() {
  for (const key of Object.keys(streams)) {
    if (streams[key] && !streams[key].isFinished()) streams[key].finish('lost');
    streams[key] = null;
  }
  for (const r of running) r.card.finish('lost');
  running = [];
  overlapLog = [];
  unknownEnds = [];
  if (awaiting) awaiting.card.finish('lost');
  awaiting = null;
  stopAskedForSources = false;
  setRecording(false);
  audio.reset();
  updateBusy();
}

// ---------------------------------------------------------------------------------------
// Notices

// Notices sit in their own strip between the conversation and the input, so they take
// room from the conversation instead of covering it. Each is one line (a click shows the
// whole text), at most two are shown, a repeat only counts up, and they go by themselves.
const NOTICE_MS = { info: 4000, error: 12000 };

function notify(text, kind = 'error', { id = '', ms = 0 } = {}) {
  const box = $('notices');
  const shown = withoutLeadingEmoji(text);
  const newest = box.firstElementChild;
  if (newest && newest.dataset.kind === kind && newest.dataset.text === shown) {
    newest.count = (newest.count || 1) + 1;
    newest.querySelector('.notice-count').textContent = `×${newest.count}`;
    newest.classList.remove('fading');
    newest.arm();
    return;
  }
  const close = h('button', { type: 'button', class: 'notice-close', title: 'Закрыть', 'aria-label': 'Закрыть' }, icon('x'));
  const body = h('span', { class: 'notice-text', title: shown }, shown);
  const notice = h(
    'div',
    { class: `notice ${kind}`, role: kind === 'error' ? 'alert' : 'status', dataset: { kind, text: shown, id } },
    icon(kind === 'error' ? 'alert' : 'info', 'notice-icon'),
    body,
    h('span', { class: 'notice-count' }),
    close,
  );
  let timer = null;
  const remove = () => {
    clearTimeout(timer);
    if (!notice.isConnected) return;
    withFollow(() => notice.remove());
  };
  notice.arm = () => {
    clearTimeout(timer);
    // An unfolded notice is being read; it stays until it is folded or closed.
    if (!notice.classList.contains('unfolded')) timer = setTimeout(() => fade(notice, remove), ms || (NOTICE_MS[kind] ?? NOTICE_MS.error));
  };
  body.addEventListener('click', () => {
    notice.classList.toggle('unfolded');
    notice.classList.remove('fading');
    notice.arm();
  });
  close.addEventListener('click', remove);
  withFollow(() => {
    box.prepend(notice);
    while (box.children.length > MAX_NOTICES) box.lastElementChild.remove();
  });
  notice.arm();
}

/**
 * A notice the service keeps up to date itself (such as "the desktop is asking for permission"):
 * shown for metadata.ms, replaced by the next one with its id, taken back by one without text.
 */
function onNotice(msg) {
  const meta = msg.metadata || {};
  const id = typeof meta.id === 'string' ? meta.id : '';
  if (id) {
    const old = [...$('notices').children].filter((n) => n.dataset.id === id);
    if (old.length) withFollow(() => old.forEach((n) => n.remove()));
  }
  if (!msg.content) return;
  notify(msg.content, meta.kind === 'error' ? 'error' : 'info', { id, ms: Number(meta.ms) || 0 });
}

function fade(notice, remove) {
  notice.classList.add('fading');
  setTimeout(() => {
    if (notice.classList.contains('fading')) remove();
  }, 400);
}

/** Changes the notice strip without losing the end of a conversation the view follows. */
function withFollow(change) {
  const tab = tabs.currentTab();
  const follow = tab && tab.isFollowing();
  change();
  if (follow) tab.scrollToEnd();
}

// ---------------------------------------------------------------------------------------
// Recording indicator

let recordingTimer = null;
const live = new LivePanel({ notify: (text, kind) => notify(text, kind) });

function setRecording(on) {
  if (on) live.start();
  else live.stop();
  const rec = $('rec');
  clearInterval(recordingTimer);
  recordingTimer = null;
  document.body.classList.toggle('recording', on);
  rec.hidden = !on;
  if (!on) return;
  const since = Date.now();
  const tick = () => ($('rec-time').textContent = formatElapsed(Date.now() - since));
  tick();
  recordingTimer = setInterval(tick, 500);
}

// ---------------------------------------------------------------------------------------
// Connection

let connStatusTimer = null;
function showConnection({ state, retryAt }) {
  const pill = $('conn');
  const text = pill.querySelector('.conn-text');
  pill.dataset.state = state;
  document.body.dataset.conn = state;
  clearInterval(connStatusTimer);
  if (state === 'open') {
    text.textContent = 'Онлайн';
    pill.title = 'Соединение с сервером установлено';
  } else if (state === 'connecting') {
    text.textContent = 'Подключение…';
    pill.title = 'Подключаемся к серверу';
  } else {
    const tick = () => {
      const s = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
      text.textContent = `Нет связи · ${s} с`;
    };
    tick();
    connStatusTimer = setInterval(tick, 250);
    pill.title = 'Сервер недоступен. Нажмите, чтобы переподключиться сейчас';
  }
}

// Declared before the connection starts: its callbacks use it.
const audio = new AudioPanel({ send });
const echo = new EchoStatus();
const historyPanel = new HistoryPanel({ send, currentTab: () => tabs.current, notify });
const settingsPanel = new SettingsPanel({ send, notify });
const profileSection = installProfilePanel({ send, notify });

const conn = startConnection({
  onStatus: showConnection,
  onOpen({ afterOutage }) {
    // The HTTP server stops only with the process, so a service that could not be reached
    // at all in between has started over.
    if (afterOutage) serviceRestarted();
    // A new page, or a restarted service, has some other tab current; tell it which tab
    // this page shows.
    send({ type: 'switch_tab', tabId: tabs.current });
    send({ type: 'get_hotkeys' });
    audio.refresh();
    historyPanel.onConnected();
    settingsPanel.onConnected();
    profileSection.onConnected();
    pumpOutbox();
  },
  onClose: abandonInFlight,
  onMessage: dispatch,
});
$('conn').addEventListener('click', () => conn.retryNow());

function send(obj) {
  return conn.send(obj);
}

function sendHotkey(name) {
  if (!send({ type: 'trigger_hotkey', hotkey: name })) notify('Нет соединения с сервером — команда не отправлена', 'error');
}

const transcript = new TranscriptPane({ tabs, sendHotkey, send, notify });

const handlers = {
  ...transcript.handlers(),
  stream_start: onStreamStart,
  stream_chunk: onStreamChunk,
  stream_complete: onStreamComplete,
  generation_stopped: onGenerationStopped,
  error: onError,
  notice: onNotice,
  separate_transcription: onSeparateTranscription,
  context_update: onContextUpdate,
  new_tab: () => tabs.open({ select: true, announce: true }),
  recording_start: () => setRecording(true),
  recording_stop: () => setRecording(false),
  audio_level: (msg) => live.onLevel(msg),
  live_transcript: (msg) => live.onTranscript(msg),
  audio_silence: (msg) => live.onSilence(msg),
  audio_devices: (msg) => audio.onDevices(msg.metadata),
  audio_device_set: (msg) => audio.onDeviceSet('input', msg.content),
  microphone_device_set: (msg) => audio.onDeviceSet('microphone', msg.content),
  system_audio_device_set: (msg) => audio.onDeviceSet('system_audio', msg.content),
  blackhole_status: (msg) => audio.onBlackHole(msg.metadata),
  echo_status: (msg) => echo.onStatus(msg),
  hotkeys: (msg) => applyHotkeys(msg.metadata, { head: $('hotkey-mods'), grid: $('hotkey-grid'), report: $('hotkey-report') }),
};

function dispatch(msg) {
  if (typeof msg.type === 'string' && msg.type.startsWith('history_')) {
    historyPanel.handle(msg);
    return;
  }
  if (typeof msg.type === 'string' && msg.type.startsWith('settings')) {
    settingsPanel.handle(msg);
    return;
  }
  if (typeof msg.type === 'string' && /^(profile|prompt)_/.test(msg.type)) {
    profileSection.handle(msg);
    return;
  }
  // Types this page does not know (a newer service) are ignored.
  const handler = Object.hasOwn(handlers, msg.type) ? handlers[msg.type] : null;
  if (!handler) return;
  // A stopped recording's transcript stays in sight until its answer (or error) begins.
  if (msg.type === 'stream_start' || msg.type === 'separate_transcription' || msg.type === 'error') live.clear();
  try {
    handler(msg);
  } catch (err) {
    console.error(`Failed to handle ${msg.type}: ${err && err.stack ? err.stack : err}`);
  }
  updateBusy();
}

/** The stop button stands out while an answer is on its way. */
function updateBusy() {
  const busy = !!awaiting || running.length > 0 || Object.values(streams).some((c) => c && !c.isFinished());
  document.body.classList.toggle('busy', busy);
}

// ---------------------------------------------------------------------------------------
// Input

const input = $('input');

function autosize() {
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, Math.round(window.innerHeight * 0.35))}px`;
}

function submit() {
  const content = input.value.trim();
  if (!content) return;
  const tab = tabs.currentTab();
  if (!conn.isOpen()) {
    notify('Нет соединения с сервером — вопрос не отправлен', 'error');
    return;
  }
  const card = new AnswerCard(tab, { question: content, questionType: 'text', state: 'queued', onCancel: cancelQueued });
  tab.add(card.el);
  tab.setTitleFrom(content);
  outbox.push({ tab, content, card });
  pumpOutbox();
  input.value = '';
  autosize();
  updateBusy();
}

function cancelQueued(card) {
  outbox = outbox.filter((q) => q.card !== card);
  card.finish('cancelled');
}

input.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
    e.preventDefault();
    submit();
  }
});
input.addEventListener('input', autosize);
$('send').addEventListener('click', () => {
  submit();
  input.focus();
});
$('stop').addEventListener('click', () => sendHotkey('stop'));
$('new-tab').addEventListener('click', () => {
  tabs.open({ select: true, announce: true });
  input.focus();
});
for (const button of document.querySelectorAll('[data-hotkey]')) {
  button.addEventListener('click', () => sendHotkey(button.dataset.hotkey));
}

// ---------------------------------------------------------------------------------------
// Popovers: the command menu and the audio panel

const grid = $('hotkey-grid');
for (const hk of HOTKEYS) {
  const button = h(
    'button',
    { type: 'button', class: 'hotkey', dataset: { hotkey: hk.name }, title: `${hk.label} (${hk.name})` },
    icon(hk.icon, 'hk-icon'),
    h('span', { class: 'hk-label' }, hk.label),
    h('kbd', {}, hk.key),
  );
  button.addEventListener('click', () => {
    sendHotkey(hk.name);
    closePopovers();
  });
  grid.append(button);
}

$('hotkey-mods').textContent = `${defaultModifiers()} + клавиша`;
$('menu-panel').append(
  h('button', { type: 'button', class: 'link-btn menu-settings', id: 'menu-settings', onclick: () => { closePopovers(); window.openSettings(); } }, icon('settings'), ' Настройки…'),
);

const popovers = [
  { toggle: $('menu-toggle'), panel: $('menu-panel') },
  { toggle: $('audio-toggle'), panel: $('audio-panel'), onOpen: () => audio.refresh() },
];
function closePopovers(except) {
  for (const p of popovers) {
    if (p === except) continue;
    p.panel.hidden = true;
    p.toggle.setAttribute('aria-expanded', 'false');
  }
}
for (const p of popovers) {
  p.toggle.addEventListener('click', (e) => {
    e.stopPropagation();
    const opening = p.panel.hidden;
    closePopovers(p);
    p.panel.hidden = !opening;
    p.toggle.setAttribute('aria-expanded', String(opening));
    if (opening && p.onOpen) p.onOpen();
  });
  p.panel.addEventListener('click', (e) => e.stopPropagation());
}
document.addEventListener('click', () => closePopovers());
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') closePopovers();
});

installCopyHandler($('panes'));
input.focus();
