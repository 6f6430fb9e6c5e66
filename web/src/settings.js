// The settings panel: the API (key, URL, models, proxy), answers, conversation, screenshots
// and history, each value with where it came from, and "Test connection". Everything goes over
// the page's socket ("settings_get", "settings_save", "settings_check"); the service never
// sends the key itself, at most its last four characters. The profile's own section
// (profile.js) renders into #settings-profile.
import { h, $ } from './dom.js';
import { icon } from './icons.js';

const SOURCE_LABELS = {
  environment: 'из переменной окружения',
  settings: 'из settings.env',
  dotenv: 'из .env',
  default: 'по умолчанию',
};

const LANGUAGES = ['auto', 'English', 'русский', 'Deutsch', 'Français', 'Español', 'Italiano', 'Português', 'Polski', 'Українська', '中文', '日本語'];

// A yes/no setting whose default another part of the service decides: "" keeps that default.
function yesNo(defaultLabel) {
  return [['', `По умолчанию${defaultLabel ? ` (${defaultLabel})` : ''}`], ['true', 'Да'], ['false', 'Нет']];
}

const FIELDS = [
  { group: 'API' },
  { key: 'OPENAI_API_KEY', label: 'API ключ', kind: 'key' },
  { key: 'OPENAI_BASE_URL', label: 'Базовый URL', kind: 'text', placeholder: 'https://api.openai.com/v1' },
  { key: 'OPENAI_MODEL', label: 'Модель чата', kind: 'model', placeholder: 'например gpt-4o-mini' },
  { key: 'OPENAI_WHISPER_MODEL', label: 'Модель транскрибации', kind: 'model', placeholder: 'например whisper-1' },
  { check: true },
  { group: 'Прокси' },
  { key: 'SOCKS5_PROXY_ENABLED', label: 'SOCKS5 прокси', kind: 'choice', options: yesNo('нет') },
  { key: 'SOCKS5_PROXY_URL', label: 'URL прокси', kind: 'text', placeholder: 'socks5://user:pass@127.0.0.1:1080' },
  { group: 'Ответы' },
  { key: 'ANSWER_LANGUAGE', label: 'Язык ответа', kind: 'language' },
  { group: 'Разговор' },
  { key: 'LISTEN_ON_START', label: 'Слушать при запуске', kind: 'choice', options: yesNo() },
  { key: 'AUTO_ANSWER', label: 'Отвечать автоматически', kind: 'choice', options: yesNo() },
  { key: 'ECHO_CANCEL', label: 'Подавление эха', kind: 'choice', options: yesNo() },
  { group: 'Скриншот и история' },
  { key: 'SCREENSHOT_AREA', label: 'Область скриншота', kind: 'choice', options: [['', 'По умолчанию (весь рабочий стол)'], ['desktop', 'Весь рабочий стол'], ['monitor', 'Монитор с курсором'], ['window', 'Активное окно']] },
  { key: 'SAVE_HISTORY', label: 'Сохранять историю', kind: 'choice', options: yesNo('да') },
];

export class SettingsPanel {
  /** send(obj) → bool; notify(text, kind) shows a page notice. */
  constructor({ send, notify }) {
    this.send = send;
    this.notify = notify;
    this.meta = null; // the service's last "settings" snapshot
    this.inputs = new Map(); // key → element
    this.notes = new Map(); // key → the line under the field
    this.dismissedProblem = '';
    this.modelsAsked = false;
    this.checks = []; // the checks in flight, oldest first: true for a quiet one

    this.toggle = h('button', {
      type: 'button', class: 'icon-btn', id: 'settings-toggle', title: 'Настройки…',
      'aria-label': 'Настройки', 'aria-expanded': 'false',
    }, icon('settings'));
    const anchor = $('menu-toggle');
    anchor.parentNode.insertBefore(this.toggle, anchor.nextSibling);

    this.banner = h('p', { class: 'settings-banner', id: 'settings-banner', role: 'alert', hidden: true });
    this.issues = h('ul', { class: 'settings-issues', id: 'settings-issues', hidden: true });
    this.models = h('datalist', { id: 'settings-models' });
    this.checkButton = h('button', { type: 'button', class: 'link-btn', id: 'settings-test' }, 'Проверить соединение');
    this.checkResult = h('p', { class: 'settings-check', id: 'settings-check', role: 'status', hidden: true });
    this.status = h('span', { class: 'settings-status muted', id: 'settings-status', role: 'status' });
    this.path = h('p', { class: 'settings-path muted', id: 'settings-path' });
    this.saveButton = h('button', { type: 'button', class: 'primary-btn', id: 'settings-save' }, 'Сохранить');
    this.profile = h('div', { class: 'settings-profile', id: 'settings-profile' });

    const body = h('div', { class: 'settings-body', id: 'settings-body' }, this.banner, this.issues);
    for (const f of FIELDS) {
      if (f.group) body.append(h('h3', { class: 'settings-group' }, f.group));
      else if (f.check) body.append(h('div', { class: 'settings-check-row' }, this.checkButton), this.checkResult);
      else body.append(this.field(f));
    }
    body.append(this.models, this.profile, this.path);

    this.panel = h('section', { class: 'settings-panel', id: 'settings-panel', hidden: true, 'aria-label': 'Настройки' },
      h('div', { class: 'popover-head' },
        h('strong', {}, 'Настройки'),
        h('button', { type: 'button', class: 'icon-btn', id: 'settings-close', title: 'Закрыть', 'aria-label': 'Закрыть', onclick: () => this.close() }, icon('x'))),
      body,
      h('div', { class: 'settings-foot' }, this.status, this.saveButton));
    $('app').append(this.panel);

    this.toggle.addEventListener('click', () => (this.panel.hidden ? this.open() : this.close()));
    this.saveButton.addEventListener('click', () => this.save());
    this.checkButton.addEventListener('click', () => this.check());
    this.panel.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') this.close();
    });
    window.openSettings = (reason) => this.open(typeof reason === 'string' ? reason : '');
  }

  field(f) {
    let input;
    const id = `setting-${f.key}`;
    if (f.kind === 'choice') {
      input = h('select', { id }, f.options.map(([value, label]) => h('option', { value }, label)));
    } else if (f.kind === 'language') {
      input = h('select', { id }, h('option', { value: '' }, 'По умолчанию (как в вопросе)'),
        LANGUAGES.map((l) => h('option', { value: l }, l === 'auto' ? 'Как в вопросе (auto)' : l)));
    } else {
      input = h('input', {
        id, type: f.kind === 'key' ? 'password' : 'text', autocomplete: 'off', spellcheck: 'false',
        placeholder: f.placeholder || '', list: f.kind === 'model' && f.key === 'OPENAI_MODEL' ? 'settings-models' : null,
      });
    }
    input.dataset.key = f.key;
    input.addEventListener('input', () => this.markDirty());
    input.addEventListener('change', () => this.markDirty());
    this.inputs.set(f.key, input);
    const note = h('span', { class: 'settings-note', id: `${id}-note` });
    this.notes.set(f.key, note);
    return h('label', { class: 'field settings-field', dataset: { key: f.key } }, h('span', {}, f.label), input, note);
  }

  /** Asked on every (re)connection: a first run without a key opens the panel by itself. */
  onConnected() {
    this.send({ type: 'settings_get' });
  }

  open(reason = '') {
    this.panel.hidden = false;
    this.toggle.setAttribute('aria-expanded', 'true');
    if (reason) this.showBanner(reason);
    this.send({ type: 'settings_get' });
  }

  close() {
    this.panel.hidden = true;
    this.toggle.setAttribute('aria-expanded', 'false');
    if (this.banner.textContent) this.dismissedProblem = this.banner.textContent;
  }

  showBanner(text) {
    this.banner.textContent = text || '';
    this.banner.hidden = !text;
  }

  markDirty() {
    this.dirty = true;
    this.status.textContent = 'Есть несохранённые изменения';
  }

  /** Handles every "settings*" message. */
  handle(msg) {
    const meta = msg.metadata || {};
    switch (msg.type) {
      case 'settings':
        this.render(meta, { keepEdits: this.dirty });
        if (meta.problem && meta.problem !== this.dismissedProblem && this.panel.hidden) this.open(meta.problem);
        return true;
      case 'settings_saved':
        this.dirty = false;
        this.render(meta, { keepEdits: false });
        this.status.textContent = 'Сохранено — применится к следующему вопросу';
        for (const key of meta.overridden_now || []) {
          this.notify(`${key} задан переменной окружения: сохранённое значение не действует, пока она задана`, 'error');
        }
        return true;
      case 'settings_error':
        this.status.textContent = '';
        this.showError(msg.content || 'Не сохранено');
        return true;
      case 'settings_check':
        this.showCheck(meta);
        return true;
      case 'settings_needed':
        this.open(msg.content || '');
        return true;
      default:
        return false;
    }
  }

  showError(text) {
    this.status.textContent = `Не сохранено: ${text}`;
    this.status.classList.add('error');
  }

  render(meta, { keepEdits }) {
    this.meta = meta;
    this.status.classList.remove('error');
    this.showBanner(meta.problem || '');
    const issues = meta.issues || [];
    this.issues.replaceChildren(...issues.map((t) => h('li', {}, `settings.env: ${t}`)));
    this.issues.hidden = issues.length === 0;
    this.path.textContent = meta.path ? `Файл настроек: ${meta.path}` : '';
    const fields = meta.fields || {};
    for (const [key, input] of this.inputs) {
      const f = fields[key] || {};
      const note = this.notes.get(key);
      const from = SOURCE_LABELS[f.source] || '';
      if (key === 'OPENAI_API_KEY') {
        input.placeholder = f.set ? `задан (${f.value}), ${from}` : 'не задан — вставьте ключ';
        if (!keepEdits) input.value = '';
      } else if (!keepEdits) {
        const value = f.value ?? '';
        if (input.tagName === 'SELECT' && value && ![...input.options].some((o) => o.value === value)) {
          input.append(h('option', { value }, value));
        }
        input.value = value;
        if (input.tagName === 'SELECT' && input.value !== value) input.value = '';
      }
      input.dataset.initial = key === 'OPENAI_API_KEY' ? '' : (f.value ?? '');
      input.dataset.source = f.source || 'default';
      const lines = [from];
      if (f.source === 'environment') {
        lines.push(f.overridden
          ? `переменная окружения перекрывает сохранённое значение «${f.saved}»`
          : 'что сохранено здесь, не подействует, пока переменная задана');
      }
      if (f.restart) lines.push('применится после перезапуска');
      note.textContent = lines.filter(Boolean).join(' · ');
      note.classList.toggle('warn', f.source === 'environment');
    }
    if (!keepEdits) {
      this.dirty = false;
      this.status.textContent = '';
    }
    if (!this.modelsAsked && fields.OPENAI_API_KEY?.set && !meta.problem) {
      this.modelsAsked = true;
      this.check({ quiet: true });
    }
  }

  /** The form's values that differ from what the service showed. */
  changes() {
    const values = {};
    for (const [key, input] of this.inputs) {
      const value = input.value;
      if (key === 'OPENAI_API_KEY') {
        if (value.trim()) values[key] = value.trim();
        continue;
      }
      if (value === input.dataset.initial) continue;
      // Cleared: back to .env or the default, unless the file never had it.
      values[key] = value === '' ? null : value;
    }
    return values;
  }

  save() {
    const values = this.changes();
    if (Object.keys(values).length === 0) {
      this.status.textContent = 'Нет изменений';
      return;
    }
    this.status.classList.remove('error');
    this.status.textContent = 'Сохраняем…';
    if (!this.send({ type: 'settings_save', values })) this.showError('нет соединения с сервером');
  }

  check({ quiet = false } = {}) {
    const values = {};
    for (const [key, input] of this.inputs) if (input.value !== '' || key !== 'OPENAI_API_KEY') values[key] = input.value;
    if (!this.send({ type: 'settings_check', values })) return;
    this.checks.push(quiet);
    if (!quiet) {
      this.checkResult.hidden = false;
      this.checkResult.dataset.kind = 'pending';
      this.checkResult.textContent = 'Проверяем…';
    }
  }

  showCheck(meta) {
    if (Array.isArray(meta.models) && meta.listed) {
      this.models.replaceChildren(...meta.models.map((m) => h('option', { value: m })));
    }
    // Replies come in the order of the checks; only the last one's result is shown, and a
    // check the panel made by itself only when something is wrong.
    const quiet = this.checks.shift();
    if (this.checks.length > 0 || (quiet && meta.kind === 'ok')) return;
    this.checkResult.hidden = false;
    this.checkResult.dataset.kind = meta.kind || 'other';
    this.checkResult.textContent = `${meta.kind === 'ok' ? '✅' : '⚠️'} ${meta.message || ''}`;
  }
}
