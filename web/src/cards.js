// An answer card: the question, then the answer as it streams, then how it ended.
import { h } from './dom.js';
import { renderMarkdown, copyText } from './render.js';
import { questionType, formatClock, SOURCES, withoutLeadingEmoji } from './labels.js';
import { icon } from './icons.js';

const STATUS = {
  queued: { text: 'в очереди: уйдёт после текущего ответа', icon: 'clock' },
  pending: { text: 'ожидание ответа…' },
  streaming: { text: 'отвечает…' },
  done: { text: '' },
  stopped: { text: 'Генерация остановлена', icon: 'circle-stop' },
  error: { text: 'Ошибка', icon: 'alert' },
  lost: { text: 'Соединение прервано — ответ не дошёл до конца', icon: 'alert' },
  superseded: { text: 'Прервано новым ответом', icon: 'alert' },
  unresolved: { text: 'Шёл одновременно с другим ответом; какой из ответов ниже — этот, не определить', icon: 'alert' },
  cancelled: { text: 'Не отправлено', icon: 'x' },
};

// While two answers stream at once their pieces cannot be told apart, so neither card
// shows them; each answer's closing message carries its whole text.
const FROZEN_TEXT = 'идёт одновременно с другим ответом — текст появится целиком, когда ответ завершится';

const UNFINISHED = ['queued', 'pending', 'streaming'];

export class AnswerCard {
  /**
   * tab: the owning tab (gives .afterRender()); opts: question, questionType, hotkey, source,
   * state ('queued': a page question held back; 'pending': sent, waiting for its
   * stream_start; default 'streaming'), showQuestion, note (a line above the answer), onCancel.
   */
  constructor(tab, opts = {}) {
    this.tab = tab;
    this.text = '';
    this.state = opts.state || 'streaming';
    this.frozen = false;
    this.renderQueued = false;

    this.typeBadge = h('span', { class: 'badge type' });
    this.hotkeyBadge = h('span', { class: 'badge hotkey', hidden: true });
    this.sourceBadge = h('span', { class: 'badge source', hidden: true });
    this.timeEl = h('time', { class: 'card-time' }, formatClock(new Date()));
    this.statusEl = h('span', { class: 'card-status' });
    this.copyBtn = h('button', { type: 'button', class: 'copy-btn copy-answer', hidden: true, title: 'Скопировать ответ как Markdown' }, icon('copy'), 'Копировать');
    this.copyBtn.addEventListener('click', () => this.copyAnswer());
    this.cancelBtn = h('button', { type: 'button', class: 'copy-btn cancel-btn', hidden: true, title: 'Не отправлять этот вопрос' }, icon('x'), 'Отменить');
    this.cancelBtn.addEventListener('click', () => opts.onCancel?.(this));
    this.questionEl = h('div', { class: 'question', hidden: true });
    this.noteEl = opts.note ? h('div', { class: 'card-note' }, icon('alert'), opts.note) : null;
    this.answerEl = h('div', { class: 'answer markdown' });
    this.el = h(
      'article',
      { class: 'card' },
      h('header', { class: 'card-head' }, this.typeBadge, this.sourceBadge, this.hotkeyBadge, h('span', { class: 'spacer' }), this.statusEl, this.timeEl, this.copyBtn, this.cancelBtn),
      this.questionEl,
      this.noteEl,
      this.answerEl,
    );
    this.setMeta(opts);
    this.showQuestion = opts.showQuestion !== false;
    this.setQuestion(opts.question);
    this.updateStatus();
  }

  setMeta({ questionType: type, hotkey, source } = {}) {
    if (type !== undefined || !this.typeBadge.firstChild) {
      const qt = questionType(type);
      this.typeBadge.replaceChildren(icon(qt.icon), qt.label);
      this.el.dataset.questionType = type || '';
    }
    if (hotkey) {
      this.hotkeyBadge.replaceChildren(icon('keyboard'), hotkey);
      this.hotkeyBadge.title = 'Горячая клавиша';
      this.hotkeyBadge.hidden = false;
    }
    if (source && SOURCES[source]) {
      this.source = source;
      this.sourceBadge.replaceChildren(icon(SOURCES[source].icon), SOURCES[source].label);
      this.sourceBadge.hidden = false;
      this.el.dataset.source = source;
    }
  }

  setQuestion(question) {
    if (!this.showQuestion || !question) {
      this.questionEl.hidden = true;
      return;
    }
    this.questionEl.textContent = question;
    this.questionEl.hidden = false;
    // Long transcripts are folded; a click unfolds them.
    requestAnimationFrame(() => {
      if (this.questionEl.scrollHeight > this.questionEl.clientHeight + 4) this.questionEl.classList.add('foldable');
    });
    this.questionEl.onclick = () => this.questionEl.classList.toggle('unfolded');
  }

  /** A queued page question has been sent. */
  sent() {
    this.state = 'pending';
    this.updateStatus();
  }

  /** A pending page question has been picked up by the service. */
  begin(meta) {
    this.setMeta(meta);
    this.state = 'streaming';
    this.updateStatus();
  }

  /** Another answer streams at the same time: stop showing pieces, wait for the whole text. */
  freeze() {
    if (this.frozen) return;
    this.frozen = true;
    this.el.classList.add('frozen');
    this.updateStatus();
  }

  append(piece) {
    if (!piece || this.frozen) return;
    this.text += piece;
    if (this.state === 'pending') this.state = 'streaming';
    this.scheduleRender();
  }

  complete(content) {
    // The closing message carries the whole answer; it wins over what the chunks built.
    this.text = typeof content === 'string' ? content : this.text;
    this.finish('done');
  }

  stop() {
    this.finish('stopped');
  }

  fail(message) {
    this.errorText = message;
    this.finish('error');
  }

  finish(state) {
    if (this.isFinished()) return;
    this.state = state;
    this.renderNow(true);
    this.updateStatus();
  }

  isFinished() {
    return !UNFINISHED.includes(this.state);
  }

  scheduleRender() {
    if (this.renderQueued) return;
    this.renderQueued = true;
    requestAnimationFrame(() => {
      if (!this.renderQueued) return;
      this.renderNow(false);
    });
  }

  renderNow(final) {
    this.renderQueued = false;
    const keepFollow = this.tab.isFollowing();
    if (this.text) {
      this.answerEl.replaceChildren(renderMarkdown(this.text, { final }));
    } else if (final && this.state === 'done') {
      this.answerEl.replaceChildren(h('p', { class: 'muted' }, '(пустой ответ)'));
    } else {
      this.answerEl.replaceChildren();
    }
    this.el.classList.toggle('has-text', !!this.text);
    this.tab.afterRender(keepFollow);
  }

  updateStatus() {
    this.el.dataset.state = this.state;
    let status = STATUS[this.state] || { text: '' };
    if (this.frozen && !this.isFinished()) status = { text: FROZEN_TEXT };
    const text = this.state === 'error' && this.errorText ? withoutLeadingEmoji(this.errorText) : status.text;
    this.statusEl.replaceChildren(...(status.icon ? [icon(status.icon)] : []), text);
    this.statusEl.title = text;
    this.copyBtn.hidden = !(this.isFinished() && this.text);
    this.cancelBtn.hidden = this.state !== 'queued';
  }

  async copyAnswer() {
    const ok = await copyText(this.text);
    this.copyBtn.replaceChildren(icon(ok ? 'check' : 'alert'), ok ? 'Скопировано' : 'Не удалось');
    this.copyBtn.classList.toggle('copied', ok);
    setTimeout(() => {
      this.copyBtn.replaceChildren(icon('copy'), 'Копировать');
      this.copyBtn.classList.remove('copied');
    }, 1500);
  }
}

/**
 * Two answers to one two-source recording: the microphone side and the system-audio side,
 * each under its own transcript, side by side.
 */
export class DuoGroup {
  constructor(tab, microphoneText, systemAudioText) {
    this.tab = tab;
    this.slots = {};
    const column = (source, text) => {
      const empty = !text;
      const slot = h('div', { class: 'duo-slot' });
      const col = h(
        'div',
        { class: 'duo-col', dataset: { source } },
        h('div', { class: 'duo-label' }, icon(SOURCES[source].icon), SOURCES[source].label),
        h('div', { class: `duo-transcript${empty ? ' muted' : ''}` }, empty ? 'ничего не распознано' : text),
        slot,
      );
      // A side with nothing recognised gets no answer, so it is not waited for.
      this.slots[source] = { slot, card: null, expected: !empty };
      return col;
    };
    const both = !microphoneText && !systemAudioText;
    this.el = h(
      'section',
      { class: 'duo' },
      h('header', { class: 'duo-head' }, icon('audio-lines'), 'Раздельная транскрипция', both ? h('span', { class: 'muted' }, ' — речь не распознана ни с одного источника') : null),
      h('div', { class: 'duo-grid' }, column('microphone', microphoneText), column('system_audio', systemAudioText)),
    );
  }

  /** True when this group has no answer yet from `source`. */
  canTake(source) {
    const s = this.slots[source];
    return !!s && !s.card;
  }

  place(source, card) {
    const s = this.slots[source];
    s.card = card;
    s.slot.replaceChildren(card.el);
  }
}
