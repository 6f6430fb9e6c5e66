import { h, $ } from './dom.js';

// Echo cancellation as the page shows it: a line in the audio panel with whether it runs, the
// measured speaker-to-microphone delay and how much echo it removes ("echo_status" after each
// two-device recording), and a mark on a microphone transcript that the service dropped as the
// speakers heard again ("microphone_echo" in "separate_transcription").

export class EchoStatus {
  constructor() {
    this.el = null;
  }

  line() {
    if (!this.el) {
      this.el = h('p', { class: 'echo-status', id: 'echo-status' });
      const after = $('blackhole') || $('audio-note');
      if (after && after.parentNode) after.parentNode.insertBefore(this.el, after.nextSibling);
    }
    return this.el;
  }

  onStatus(msg) {
    const m = msg.metadata || {};
    const el = this.line();
    el.dataset.enabled = m.enabled ? 'true' : 'false';
    el.textContent = msg.content || (m.enabled ? 'Эхоподавление: включено' : 'Эхоподавление: выключено');
    el.title = m.enabled
      ? 'Голос собеседника из динамиков вычитается из микрофона (ECHO_CANCEL=off выключает)'
      : 'Включите эхоподавление (ECHO_CANCEL=auto) или наденьте наушники';
  }

  /** Shows the dropped microphone text in the group's microphone column, marked as echo. */
  markDuo(groupEl, text) {
    const col = groupEl.querySelector('.duo-col[data-source="microphone"] .duo-transcript');
    if (!col) return;
    col.classList.remove('muted');
    col.classList.add('echo');
    col.dataset.echo = 'true';
    col.replaceChildren(
      h('span', { class: 'echo-badge', title: 'Микрофон услышал динамики: это не ваши слова, ответа не будет' }, 'эхо динамиков'),
      ' ',
      h('s', {}, text),
    );
  }
}
