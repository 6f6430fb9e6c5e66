import { h, $ } from './dom.js';
import { icon } from './icons.js';
import { SOURCES } from './labels.js';

// While a recording runs: one row per source under the recording indicator, with a small level
// meter and the transcript so far. The service sends "audio_level" a few times a second,
// "live_transcript" as a source's text grows and "audio_silence" once when a source stays
// silent; a service without live transcription simply sends none of them.

// The meter spans -60 dBFS (silence) to 0 dBFS.
const FLOOR_DB = -60;

export class LivePanel {
  constructor({ notify }) {
    this.notify = notify;
    this.el = $('live');
    this.rows = new Map();
  }

  row(source, device) {
    let row = this.rows.get(source);
    if (!row) {
      const known = SOURCES[source] || { icon: 'mic', label: source };
      const bar = h('span', { class: 'meter-bar' });
      const text = h('span', { class: 'live-text' });
      const name = h('span', { class: 'live-device' });
      const el = h(
        'div',
        { class: 'live-row', dataset: { source } },
        h('span', { class: 'live-label', title: known.label }, icon(known.icon), name),
        h('span', { class: 'meter', role: 'meter', 'aria-label': `Уровень: ${known.label}`, 'aria-valuemin': FLOOR_DB, 'aria-valuemax': 0 }, bar),
        text,
      );
      row = { el, bar, text, name, meter: el.querySelector('.meter') };
      this.rows.set(source, row);
      // The microphone first, whatever arrived first.
      const order = ['microphone', 'system_audio'];
      const after = [...this.rows.keys()].filter((k) => order.indexOf(k) > order.indexOf(source)).map((k) => this.rows.get(k).el);
      const next = after.find((el) => el.parentNode === this.el);
      this.el.insertBefore(el, next || null);
    }
    if (device && row.name.textContent !== device) {
      row.name.textContent = device;
      row.el.title = device;
    }
    this.el.hidden = false;
    return row;
  }

  start() {
    this.el.replaceChildren();
    this.rows.clear();
    this.el.hidden = true;
    this.el.classList.remove('stopped');
  }

  stop() {
    // The transcript stays in sight until the answer arrives; the meters stop.
    this.el.classList.add('stopped');
    for (const row of this.rows.values()) this.setLevel(row, FLOOR_DB);
  }

  /** The answer (or its error) has arrived: the live strip has done its work. */
  clear() {
    if (!this.el.classList.contains('stopped')) return;
    this.start();
  }

  setLevel(row, db) {
    const v = Math.max(FLOOR_DB, Math.min(0, Number.isFinite(db) ? db : FLOOR_DB));
    row.bar.style.width = `${Math.round(((v - FLOOR_DB) / -FLOOR_DB) * 100)}%`;
    row.meter.setAttribute('aria-valuenow', String(v));
    row.el.classList.toggle('silent', v <= FLOOR_DB);
  }

  onLevel(msg) {
    const meta = msg.metadata || {};
    if (!meta.source || this.el.classList.contains('stopped')) return;
    this.setLevel(this.row(meta.source, meta.device), Number(meta.rms_db));
  }

  onTranscript(msg) {
    const meta = msg.metadata || {};
    if (!meta.source) return;
    const row = this.row(meta.source, meta.device);
    row.text.textContent = msg.content || '';
    row.text.scrollLeft = row.text.scrollWidth;
  }

  onSilence(msg) {
    const meta = msg.metadata || {};
    if (meta.source) this.row(meta.source, meta.device).el.classList.add('muted');
    this.notify(msg.content || `Нет звука с устройства «${meta.device || ''}»`, 'error');
  }
}
