// The audio panel: device pickers and the BlackHole check. Replies to these commands come
// back on the shared socket with no request id, so the panel remembers what it asked and
// claims an "error" only while one of its own requests is outstanding.
import { h, $ } from './dom.js';
import { icon } from './icons.js';

const AUDIO_ERROR = /audio|microphone|device|аудио|микрофон|устройств/i;

export class AudioPanel {
  constructor({ send }) {
    this.send = send;
    this.waitingList = false;
    this.waitingSets = 0;
    this.mic = $('mic-select');
    this.sys = $('sys-select');
    this.note = $('audio-note');
    this.panel = $('audio-panel');
    this.bh = $('blackhole');
    this.bhStatus = $('bh-status');
    this.bhHint = $('bh-hint');
    this.mic.addEventListener('change', () => this.choose('set_microphone_device', this.mic));
    this.sys.addEventListener('change', () => this.choose('set_system_audio_device', this.sys));
    $('audio-refresh').addEventListener('click', () => this.refresh());
  }

  refresh() {
    this.waitingList = this.send({ type: 'get_audio_devices' });
    this.send({ type: 'check_blackhole' });
    if (this.waitingList) this.setNote('Запрашиваем список устройств…');
    else this.setNote('Нет соединения с сервером.', 'warn');
  }

  choose(type, select) {
    const index = Number.parseInt(select.value, 10);
    if (!Number.isInteger(index)) return;
    if (this.send({ type, deviceIndex: index })) {
      this.waitingSets += 1;
      this.setNote('Переключаем устройство…');
    } else {
      this.setNote('Нет соединения с сервером.', 'warn');
    }
  }

  setNote(text, kind = '') {
    this.note.textContent = text;
    this.note.dataset.kind = kind;
    this.panel.dataset.audio = kind === 'unavailable' ? 'unavailable' : 'ok';
  }

  onDevices(meta) {
    this.waitingList = false;
    const m = meta || {};
    fill(this.mic, m.microphone_devices, m.current_microphone_index);
    fill(this.sys, m.system_audio_devices, m.current_system_audio_index);
    const none = !(m.microphone_devices || []).length && !(m.system_audio_devices || []).length;
    this.setNote(none ? 'Устройства ввода не найдены.' : '', none ? 'warn' : '');
  }

  onDeviceSet(kind, name) {
    if (this.waitingSets > 0) this.waitingSets -= 1;
    const what = { microphone: 'Микрофон', system_audio: 'Системный звук', input: 'Устройство ввода' }[kind];
    this.setNote(name ? `${what}: ${name}` : `${what} выбран.`, 'ok');
    // Another page may have made the choice; ask again so both pickers show the truth.
    if (!this.waitingList) this.refresh();
  }

  onBlackHole(meta) {
    const available = !!(meta && meta.available === true);
    this.bh.dataset.state = available ? 'ok' : 'missing';
    this.bhStatus.replaceChildren(icon(available ? 'check' : 'alert'), available ? 'BlackHole найден — звук собеседника можно записывать' : 'BlackHole не найден');
    this.bhHint.hidden = available;
  }

  /** Takes an "error" that answers one of the panel's requests; returns true if it did. */
  claimError(text) {
    if (!(this.waitingList || this.waitingSets > 0) || !AUDIO_ERROR.test(text || '')) return false;
    if (this.waitingList) {
      this.waitingList = false;
      for (const select of [this.mic, this.sys]) {
        select.replaceChildren(h('option', {}, 'недоступно'));
        select.disabled = true;
      }
      this.setNote(`Аудио недоступно: сервер не может работать со звуком (${text}). Голосовые вопросы не будут работать; текст и скриншоты — будут.`, 'unavailable');
    } else {
      this.waitingSets -= 1;
      this.setNote(`Не удалось выбрать устройство: ${text}`, 'warn');
    }
    return true;
  }

  /** The socket closed: whatever was asked will not be answered. */
  reset() {
    this.waitingList = false;
    this.waitingSets = 0;
  }
}

function fill(select, devices, currentIndex) {
  const list = Array.isArray(devices) ? devices : [];
  const options = list.map((d) =>
    h('option', { value: d.index, selected: d.index === currentIndex }, `${d.name}${d.isDefault ? ' (по умолчанию)' : ''}`),
  );
  if (!list.some((d) => d.index === currentIndex)) {
    options.unshift(h('option', { value: '', disabled: true, selected: true }, list.length ? '— не выбрано —' : 'нет устройств'));
  }
  select.replaceChildren(...options);
  select.disabled = list.length === 0;
}
