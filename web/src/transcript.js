import { h, $ } from './dom.js';
import { icon } from './icons.js';
import { AnswerCard } from './cards.js';
import { formatClock } from './labels.js';

// Conversation mode: the live two-sided transcript of the tab that is listening, the listening
// status, and the answers to the interviewer's questions. The service sends
//   "listening"            on or off, with the devices
//   "conversation_status"  seconds uploaded, utterances, answers given and skipped
//   "transcript_line"      a line as soon as speech starts, again with its text (or failure)
//                          and with the decision taken on it
//   "conversation_notice"  a device lost or back, nothing to answer
//   "conversation_answer"  an answer's start, pieces, end; "cancelled" when a question that
//                          went on is answered again as a whole
// Every message names the tab the transcript belongs to.

const STATES = {
  speaking: 'говорит…',
  transcribing: 'распознаётся…',
  failed: 'не распознано',
  // The microphone heard the speakers: not the user's words.
  echo: 'эхо: повтор интервьюера',
};

const DECISIONS = {
  answered: { icon: 'check', text: 'ответ' },
  skipped: { icon: 'x', text: 'без ответа' },
  waiting: { icon: 'clock', text: 'ждём' },
};

export class TranscriptPane {
  /** tabs: the TabStrip; sendHotkey(name); send(obj); notify(text, kind). */
  constructor({ tabs, sendHotkey, send, notify }) {
    this.tabs = tabs;
    this.send = send;
    this.notify = notify;
    this.views = new Map(); // tab id -> { el, list, status, lines: Map }
    this.answers = new Map(); // answer id -> AnswerCard
    this.listening = false;
    this.listeningTab = null;

    // The mode's two buttons sit beside the voice button.
    this.listenBtn = h('button', { type: 'button', class: 'icon-btn quick listen-btn', id: 'listen', title: 'Режим разговора: слушать и отвечать (вкл/выкл)', 'aria-label': 'Режим разговора', 'aria-pressed': 'false' }, icon('headphones'));
    this.answerBtn = h('button', { type: 'button', class: 'icon-btn quick answer-btn', id: 'answer-now', hidden: true, title: 'Ответить на вопрос интервьюера сейчас', 'aria-label': 'Ответить сейчас' }, icon('message'));
    this.listenBtn.addEventListener('click', () => sendHotkey('listen'));
    this.answerBtn.addEventListener('click', () => sendHotkey('answer'));
    const voice = document.querySelector('.composer-row [data-hotkey="voice"]');
    voice.after(this.listenBtn, this.answerBtn);

    this.host = h('section', { class: 'transcript-host', id: 'transcript', 'aria-label': 'Расшифровка разговора' });
    $('live').after(this.host);
    $('tabs').addEventListener('click', () => setTimeout(() => this.sync(), 0));
  }

  view(tabId) {
    let v = this.views.get(tabId);
    if (v) return v;
    const status = h('span', { class: 'transcript-status' });
    const list = h('ol', { class: 'transcript-list', 'aria-live': 'polite' });
    const el = h(
      'div',
      { class: 'transcript', dataset: { tabId } },
      h('header', { class: 'transcript-head' }, icon('audio-lines'), h('strong', {}, 'Разговор'), status),
      list,
    );
    v = { el, list, status, lines: new Map(), following: true };
    list.addEventListener('scroll', () => {
      v.following = list.scrollHeight - list.scrollTop - list.clientHeight <= 8;
    }, { passive: true });
    this.views.set(tabId, v);
    this.host.append(el);
    this.sync();
    return v;
  }

  /** Shows the transcript of the tab in view, if it has one. */
  sync() {
    const current = this.tabs.current;
    for (const [id, v] of this.views) v.el.hidden = id !== current;
    this.host.hidden = !this.views.has(current);
  }

  tabOf(msg) {
    return Number(msg.tab_id) || this.tabs.current;
  }

  onListening(msg) {
    const meta = msg.metadata || {};
    this.listening = !!meta.listening;
    this.listeningTab = this.tabOf(msg);
    document.body.classList.toggle('listening', this.listening);
    this.listenBtn.setAttribute('aria-pressed', String(this.listening));
    this.listenBtn.classList.toggle('on', this.listening);
    this.answerBtn.hidden = !this.listening;
    const v = this.view(this.listeningTab);
    v.el.classList.toggle('on', this.listening);
    if (msg.content) this.notify(msg.content, 'info');
  }

  onStatus(msg) {
    const m = msg.metadata || {};
    const v = this.view(this.tabOf(msg));
    const figures = `отправлено ${Number(m.seconds_uploaded || 0).toFixed(1)} с звука · реплик ${m.utterances || 0} · ответов ${m.answers || 0} · пропущено ${m.skipped || 0}`;
    v.status.textContent = `${m.listening ? 'Слушаю' : 'Не слушаю'} · ${figures}`;
    v.status.dataset.listening = m.listening ? 'true' : 'false';
  }

  onLine(msg) {
    const m = msg.metadata || {};
    const v = this.view(this.tabOf(msg));
    const follow = v.following;
    let line = v.lines.get(m.id);
    if (m.state === 'empty') {
      // Noise that turned out to hold no words.
      if (line) line.el.remove();
      v.lines.delete(m.id);
      return;
    }
    if (!line) {
      const interviewer = m.source === 'system_audio';
      const text = h('span', { class: 'line-text' });
      const state = h('span', { class: 'line-state' });
      const decision = h('span', { class: 'line-decision', hidden: true });
      const answer = interviewer ? h('button', { type: 'button', class: 'link-btn answer-this', title: 'Ответить на эту реплику' }, 'ответить на это') : null;
      if (answer) answer.addEventListener('click', () => {
        if (!this.send({ type: 'answer_line', content: String(m.id) })) this.notify('Нет соединения с сервером', 'error');
      });
      const started = m.started ? new Date(m.started) : new Date();
      const el = h(
        'li',
        { class: 'line', dataset: { source: m.source, id: m.id } },
        h('span', { class: 'line-who' }, m.label || (interviewer ? 'Интервьюер' : 'Вы')),
        h('time', { class: 'line-time', datetime: started.toISOString() }, formatClock(started)),
        text,
        state,
        decision,
        answer,
      );
      line = { el, text, state, decision };
      v.lines.set(m.id, line);
      v.list.append(el);
    }
    line.el.dataset.state = m.state;
    line.text.textContent = m.text || '';
    line.state.textContent = m.state === 'failed' ? `${STATES.failed}: ${m.error || ''}` : STATES[m.state] || '';
    if (m.decision && DECISIONS[m.decision]) {
      const d = DECISIONS[m.decision];
      line.decision.replaceChildren(icon(d.icon), `${d.text}: ${m.reason || ''}`);
      line.decision.dataset.decision = m.decision;
      line.decision.hidden = false;
    }
    if (follow) v.list.scrollTop = v.list.scrollHeight;
  }

  onNotice(msg) {
    if (msg.content) this.notify(msg.content, /пропало|❌/.test(msg.content) ? 'error' : 'info');
  }

  onAnswer(msg) {
    const m = msg.metadata || {};
    const id = m.answer_id;
    let card = this.answers.get(id);
    if (m.phase === 'cancelled') {
      // The question went on: its whole is answered instead, in this card's place.
      if (card) card.el.remove();
      this.answers.delete(id);
      return;
    }
    if (!card) {
      const tab = this.tabs.get(this.tabOf(msg)) || this.tabs.currentTab();
      card = new AnswerCard(tab, { question: m.question || '', questionType: 'voice', source: 'system_audio', note: m.auto ? 'Ответ на вопрос интервьюера, без нажатия' : null });
      card.el.classList.add('conversation-answer');
      card.el.dataset.answerId = id;
      tab.add(card.el);
      tab.setTitleFrom(m.question || '');
      this.answers.set(id, card);
    }
    if (m.phase === 'chunk') card.append(msg.content || '');
    else if (m.phase === 'complete') card.complete(msg.content || '');
    else if (m.phase === 'error') card.fail(msg.content || 'Ошибка');
    else if (m.phase === 'stopped') card.stop();
    if (m.phase !== 'start' && m.phase !== 'chunk') this.answers.delete(id);
  }

  handlers() {
    return {
      listening: (msg) => this.onListening(msg),
      conversation_status: (msg) => this.onStatus(msg),
      transcript_line: (msg) => this.onLine(msg),
      conversation_notice: (msg) => this.onNotice(msg),
      conversation_answer: (msg) => this.onAnswer(msg),
    };
  }
}
