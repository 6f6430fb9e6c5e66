import { h, $ } from './dom.js';
import { startConnection } from './connection.js';
import { installCopyHandler } from './render.js';
import { AnswerCard, DuoGroup } from './cards.js';
import { TabStrip } from './tabs.js';
import { AudioPanel } from './audio.js';
import { HOTKEYS, questionType, formatElapsed, withoutLeadingEmoji } from './labels.js';
import { icon, hydrateIcons } from './icons.js';

hydrateIcons();

const MAX_NOTICES = 4;

// ---------------------------------------------------------------------------------------
// Tabs. The service starts with tab 1 current, so the page opens tab 1 without telling it.

const tabs = new TabStrip({ onSwitch: (id) => send({ type: 'switch_tab', tabId: id }) });
tabs.open({ select: true, announce: false });

// ---------------------------------------------------------------------------------------
// Streams. Stream messages carry no tab id: an answer belongs to the tab its page question
// was sent from (matched by its text), else to the tab current when it starts. A source
// label tells the two answers of a two-source voice question apart; everything else is
// the one "main" stream.

const streams = { main: null, microphone: null, system_audio: null };
let pendingQuestions = []; // { tab, content, card } in sending order
let lastDuo = null;
let stopAskedForSources = false;

function streamKey(meta) {
  const source = meta && meta.source;
  return source === 'microphone' || source === 'system_audio' ? source : 'main';
}

function onStreamStart(msg) {
  const meta = msg.metadata || {};
  const key = streamKey(meta);
  const question = meta.question || '';
  const info = { questionType: meta.question_type, hotkey: meta.hotkey, source: meta.source };

  const previous = streams[key];
  if (previous && !previous.isFinished()) previous.finish('superseded');

  let card = null;
  if (key === 'main' && meta.question_type === 'text') {
    const at = pendingQuestions.findIndex((p) => p.content === question.trim());
    if (at >= 0) {
      card = pendingQuestions[at].card;
      pendingQuestions.splice(at, 1);
      card.begin(info);
    }
  }
  if (!card && key !== 'main') {
    let duo = lastDuo && lastDuo.canTake(key) ? lastDuo : null;
    if (!duo) {
      // A source answer without its transcription message (e.g. the page joined late).
      const tab = tabs.currentTab();
      duo = new DuoGroup(tab, key === 'microphone' ? question : '', key === 'system_audio' ? question : '');
      tab.add(duo.el);
      lastDuo = duo;
    }
    card = new AnswerCard(duo.tab, { ...info, question, showQuestion: false });
    duo.place(key, card);
    duo.tab.afterRender(true);
  }
  if (!card) {
    const tab = tabs.currentTab();
    card = new AnswerCard(tab, { ...info, question });
    tab.add(card.el);
    tab.setTitleFrom(meta.question_type === 'text' || meta.question_type === 'voice' ? question : questionType(meta.question_type).label);
  }
  streams[key] = card;
}

/** The card for a stream message; a stream the page did not see start gets a card now. */
function cardFor(key, meta) {
  let card = streams[key];
  if (card && !card.isFinished()) return card;
  onStreamStart({ metadata: { ...meta, question: '' } });
  return streams[key];
}

function onStreamChunk(msg) {
  const meta = msg.metadata || {};
  cardFor(streamKey(meta), meta).append(msg.content || '');
}

function onStreamComplete(msg) {
  const meta = msg.metadata || {};
  const key = streamKey(meta);
  const card = cardFor(key, meta);
  if (key !== 'main' && stopAskedForSources) {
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
  const main = streams.main;
  if (main && !main.isFinished()) {
    main.stop();
    streams.main = null;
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
  const key = tagged ? tagged[1] : 'main';
  const card = streams[key];
  if (card && !card.isFinished()) {
    card.fail(text);
    streams[key] = null;
  }
  notify(text, 'error');
}

function onSeparateTranscription(msg) {
  const meta = msg.metadata || {};
  const tab = tabs.currentTab();
  lastDuo = new DuoGroup(tab, meta.microphone_text || '', meta.system_audio_text || '');
  tab.add(lastDuo.el);
  tab.setTitleFrom(meta.system_audio_text || meta.microphone_text || '');
}

function onContextUpdate(msg) {
  const tab = tabs.get(msg.tab_id);
  if (!tab) return;
  const meta = msg.metadata || {};
  tab.setContext(Number(meta.dialog_count) || 0, Number(meta.char_count) || 0);
  tabs.refreshContext();
}

/** The socket went away: nothing in flight will be finished by this connection. */
function abandonInFlight() {
  for (const key of Object.keys(streams)) {
    if (streams[key] && !streams[key].isFinished()) streams[key].finish('lost');
    streams[key] = null;
  }
  for (const p of pendingQuestions) p.card.finish('lost');
  pendingQuestions = [];
  stopAskedForSources = false;
  setRecording(false);
  audio.reset();
  updateBusy();
}

// ---------------------------------------------------------------------------------------
// Notices

function notify(text, kind = 'error') {
  const box = $('notices');
  const close = h('button', { type: 'button', class: 'notice-close', title: 'Закрыть', 'aria-label': 'Закрыть' }, icon('x'));
  const notice = h(
    'div',
    { class: `notice ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    icon(kind === 'error' ? 'alert' : 'info', 'notice-icon'),
    h('span', { class: 'notice-text' }, withoutLeadingEmoji(text)),
    close,
  );
  close.addEventListener('click', () => notice.remove());
  box.prepend(notice);
  while (box.children.length > MAX_NOTICES) box.lastElementChild.remove();
  if (kind === 'info') setTimeout(() => notice.remove(), 4000);
}

// ---------------------------------------------------------------------------------------
// Recording indicator

let recordingTimer = null;
function setRecording(on) {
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

const conn = startConnection({
  onStatus: showConnection,
  onOpen() {
    // A restarted service starts over at tab 1; tell it which tab this page shows.
    send({ type: 'switch_tab', tabId: tabs.current });
    audio.refresh();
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

const handlers = {
  stream_start: onStreamStart,
  stream_chunk: onStreamChunk,
  stream_complete: onStreamComplete,
  generation_stopped: onGenerationStopped,
  error: onError,
  separate_transcription: onSeparateTranscription,
  context_update: onContextUpdate,
  new_tab: () => tabs.open({ select: true, announce: true }),
  recording_start: () => setRecording(true),
  recording_stop: () => setRecording(false),
  audio_devices: (msg) => audio.onDevices(msg.metadata),
  audio_device_set: (msg) => audio.onDeviceSet('input', msg.content),
  microphone_device_set: (msg) => audio.onDeviceSet('microphone', msg.content),
  system_audio_device_set: (msg) => audio.onDeviceSet('system_audio', msg.content),
  blackhole_status: (msg) => audio.onBlackHole(msg.metadata),
};

function dispatch(msg) {
  // Types this page does not know (a newer service) are ignored.
  const handler = Object.hasOwn(handlers, msg.type) ? handlers[msg.type] : null;
  if (!handler) return;
  try {
    handler(msg);
  } catch (err) {
    console.error(`Failed to handle ${msg.type}: ${err && err.stack ? err.stack : err}`);
  }
  updateBusy();
}

/** The stop button stands out while an answer is on its way. */
function updateBusy() {
  const busy = pendingQuestions.length > 0 || Object.values(streams).some((c) => c && !c.isFinished());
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
  if (!send({ type: 'text_input', tabId: tab.id, content })) {
    notify('Нет соединения с сервером — вопрос не отправлен', 'error');
    return;
  }
  const card = new AnswerCard(tab, { question: content, questionType: 'text', pending: true });
  tab.add(card.el);
  tab.setTitleFrom(content);
  pendingQuestions.push({ tab, content, card });
  input.value = '';
  autosize();
  updateBusy();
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
