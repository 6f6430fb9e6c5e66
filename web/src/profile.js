// The profile section: the answer's language, the user's profiles (CV, job description, notes
// pasted or loaded from a .md, .txt or .pdf file) with their size and the warning past the
// limit, the question types asked without the profile, and the six prompts with the built-in
// one beside the user's own. Everything shown comes from the service's "profile_*" and
// "prompt_*" replies; nothing here is ever parsed as HTML.
//
// The section renders into any container (`mount`): the settings panel hosts it, and until
// there is one, a panel of its own opened from the top bar.
import { h, $ } from './dom.js';
import { icon } from './icons.js';

const PARTS = [
  { part: 'cv', label: 'Резюме (CV)', placeholder: 'Опыт, проекты, стек…' },
  { part: 'job', label: 'Описание вакансии', placeholder: 'Требования и задачи из вакансии…' },
  { part: 'notes', label: 'Заметки', placeholder: 'Истории, проекты, что подчеркнуть…' },
];
const PROMPT_TYPES = [
  { type: 'general', label: 'Общий (текст, голос, скриншоты)' },
  { type: 'sql', label: 'SQL' },
  { type: 'algo', label: 'Алгоритмы' },
  { type: 'design', label: 'System Design' },
  { type: 'review', label: 'Code Review' },
  { type: 'quiz', label: 'Квиз' },
];
const LANGUAGES = [
  ['auto', 'Как в вопросе'],
  ['русский', 'Русский'],
  ['English', 'English'],
  ['Deutsch', 'Deutsch'],
  ['Français', 'Français'],
  ['Español', 'Español'],
];
// The service's own limit of a file for one part.
const MAX_FILE_BYTES = 4 << 20;

/** The service's estimate, so the count follows typing before anything is saved. */
export function estimateTokens(text) {
  let ascii = 0;
  let other = 0;
  for (const ch of text) {
    if (ch.codePointAt(0) < 0x80) ascii++;
    else other++;
  }
  return Math.ceil(ascii / 4) + Math.floor((other * 2 + 4) / 5);
}

const number = (n) => Number(n || 0).toLocaleString('ru-RU');
const charCount = (text) => [...text].length;

function toBase64(buffer) {
  const bytes = new Uint8Array(buffer);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export class ProfileSection {
  /** send(obj) → bool; notify(text, kind) shows a page notice. */
  constructor({ send, notify }) {
    // The command's own fields travel in "values", as the settings commands' do.
    this.send = ({ type, content, ...values }) => send({ type, ...(content === undefined ? {} : { content }), values });
    this.notify = notify;
    this.state = null;
    this.data = null; // the active profile's texts
    this.promptType = 'general';
    // Changes sent and not yet answered: until the last is, a state the service sent before it
    // must not put the controls back.
    this.settingsInFlight = 0;

    this.language = h('select', { id: 'profile-language', 'aria-label': 'Язык ответа' },
      ...LANGUAGES.map(([value, label]) => h('option', { value }, label)),
      h('option', { value: '*' }, 'Другой…'));
    this.languageOther = h('input', { type: 'text', id: 'profile-language-other', maxlength: '40', placeholder: 'Italiano', hidden: true });
    this.language.addEventListener('change', () => {
      this.languageOther.hidden = this.language.value !== '*';
      if (this.language.value === '*') this.languageOther.focus();
      else this.setting('ANSWER_LANGUAGE', this.language.value);
    });
    this.languageOther.addEventListener('change', () => this.setting('ANSWER_LANGUAGE', this.languageOther.value.trim()));

    this.select = h('select', { id: 'profile-select', 'aria-label': 'Активный профиль' });
    this.select.addEventListener('change', () => this.send({ type: 'profile_select', name: this.select.value }));
    this.newName = h('input', { type: 'text', id: 'profile-new-name', maxlength: '64', placeholder: 'Новый профиль (например, компания)' });
    const create = h('button', { type: 'button', class: 'link-btn', id: 'profile-create' }, 'Создать');
    create.addEventListener('click', () => this.create());
    this.newName.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') this.create();
    });
    this.remove = h('button', { type: 'button', class: 'link-btn danger', id: 'profile-delete' }, 'Удалить профиль');
    this.remove.addEventListener('click', () => {
      const name = this.state && this.state.active;
      if (name && window.confirm(`Удалить профиль «${name}» со всеми его файлами?`)) this.send({ type: 'profile_delete', name });
    });

    this.parts = {};
    const partsBox = h('div', { class: 'profile-parts', id: 'profile-parts' });
    for (const p of PARTS) partsBox.append(this.partEditor(p));
    this.total = h('p', { class: 'profile-total', id: 'profile-total' });
    this.maxChars = h('input', { type: 'number', id: 'profile-max-chars', min: '1000', max: '10000000', step: '1000' });
    this.maxChars.addEventListener('change', () => this.setting('PROFILE_MAX_CHARS', this.maxChars.value));
    this.skip = {};
    const skipBox = h('div', { class: 'profile-skip', id: 'profile-skip' });
    for (const t of PROMPT_TYPES) {
      const box = h('input', { type: 'checkbox', dataset: { type: t.type } });
      box.addEventListener('change', () => this.setting('PROFILE_SKIP', PROMPT_TYPES.filter((x) => this.skip[x.type].checked).map((x) => x.type).join(',')));
      this.skip[t.type] = box;
      skipBox.append(h('label', { class: 'check' }, box, ` ${t.label}`));
    }
    this.editing = h('div', { class: 'profile-editing', id: 'profile-editing', hidden: true },
      partsBox, this.total,
      h('label', { class: 'field' }, h('span', {}, 'Предупреждать, если профиль больше (символов)'), this.maxChars),
      h('div', { class: 'field' }, h('span', {}, 'Не отправлять профиль с вопросами:'), skipBox),
      this.remove);
    this.none = h('p', { class: 'muted', id: 'profile-none' }, 'Профиль не выбран: вопросы задаются без него.');

    this.promptSelect = h('select', { id: 'prompt-type', 'aria-label': 'Тип вопроса' }, ...PROMPT_TYPES.map((t) => h('option', { value: t.type }, t.label)));
    this.promptSelect.addEventListener('change', () => {
      this.promptType = this.promptSelect.value;
      this.send({ type: 'prompt_read', promptType: this.promptType });
    });
    this.promptText = h('textarea', { id: 'prompt-text', rows: '8', spellcheck: 'false', 'aria-label': 'Свой промпт' });
    this.promptBuiltin = h('textarea', { id: 'prompt-builtin', rows: '8', readonly: true, 'aria-label': 'Встроенный промпт' });
    this.promptState = h('p', { class: 'muted', id: 'prompt-state' });
    const savePrompt = h('button', { type: 'button', class: 'link-btn', id: 'prompt-save' }, 'Сохранить промпт');
    savePrompt.addEventListener('click', () => this.send({ type: 'prompt_save', promptType: this.promptType, content: this.promptText.value }));
    const resetPrompt = h('button', { type: 'button', class: 'link-btn danger', id: 'prompt-reset' }, 'Сбросить');
    resetPrompt.addEventListener('click', () => this.send({ type: 'prompt_reset', promptType: this.promptType }));

    this.error = h('p', { class: 'profile-error', id: 'profile-error', role: 'alert', hidden: true });
    this.status = h('p', { class: 'muted', id: 'profile-status' });

    this.languageTitle = h('h3', {}, 'Язык ответа');
    this.languageRow = h('div', { class: 'profile-row' }, this.language, this.languageOther);
    this.el = h('div', { class: 'profile-section', id: 'profile-section' },
      this.languageTitle,
      this.languageRow,
      h('h3', {}, 'Профиль'),
      this.status,
      h('div', { class: 'profile-row' }, this.select, this.newName, create),
      this.error,
      this.none,
      this.editing,
      h('h3', {}, 'Промпты'),
      h('div', { class: 'profile-row' }, this.promptSelect),
      h('div', { class: 'prompt-pair' },
        h('label', { class: 'field' }, h('span', {}, 'Ваш промпт'), this.promptText),
        h('label', { class: 'field' }, h('span', {}, 'Встроенный'), this.promptBuiltin)),
      this.promptState,
      h('div', { class: 'profile-row' }, savePrompt, resetPrompt));
  }

  partEditor({ part, label, placeholder }) {
    const text = h('textarea', { rows: '5', placeholder, id: `profile-${part}`, 'aria-label': label });
    const file = h('input', { type: 'file', accept: '.md,.markdown,.txt,.text,.pdf', hidden: true, id: `profile-${part}-file` });
    const load = h('button', { type: 'button', class: 'link-btn' }, 'Загрузить файл…');
    const save = h('button', { type: 'button', class: 'link-btn', id: `profile-${part}-save` }, 'Сохранить');
    const size = h('span', { class: 'muted profile-size', id: `profile-${part}-size` });
    const source = h('span', { class: 'muted profile-file', id: `profile-${part}-source` });
    const problem = h('span', { class: 'profile-part-error', id: `profile-${part}-error` });
    load.addEventListener('click', () => file.click());
    file.addEventListener('change', () => {
      if (file.files[0]) this.loadFile(part, file.files[0]);
      file.value = '';
    });
    save.addEventListener('click', () => this.send({ type: 'profile_save', name: this.state.active, part, content: text.value }));
    text.addEventListener('input', () => {
      size.textContent = `${number(charCount(text.value))} симв. · ~${number(estimateTokens(text.value))} ток.`;
      text.dataset.dirty = '1';
    });
    this.parts[part] = { text, size, source, problem };
    return h('div', { class: 'profile-part', dataset: { part } },
      h('div', { class: 'profile-part-head' }, h('strong', {}, label), source, size),
      text, file,
      h('div', { class: 'profile-row' }, save, load, problem));
  }

  /** Puts the section into its host (the settings panel). */
  mount(container) {
    container.append(this.el);
  }

  onConnected() {
    this.send({ type: 'profile_state' });
    this.send({ type: 'prompt_read', promptType: this.promptType });
  }

  setting(key, value) {
    if (this.send({ type: 'profile_setting', key, value: String(value) })) this.settingsInFlight++;
  }

  create() {
    const name = this.newName.value.trim();
    if (!name) return;
    this.pendingSelect = name;
    this.send({ type: 'profile_create', name });
  }

  loadFile(part, file) {
    if (file.size > MAX_FILE_BYTES) {
      this.showError(`«${file.name}»: файл слишком велик (${(file.size / 1048576).toFixed(1)} МБ, можно не больше 4 МБ)`);
      return;
    }
    const reader = new FileReader();
    reader.onload = () => this.send({ type: 'profile_load_file', name: this.state.active, part, fileName: file.name, data: toBase64(reader.result) });
    reader.onerror = () => this.showError(`«${file.name}»: не удалось прочитать файл`);
    reader.readAsArrayBuffer(file);
  }

  showError(text) {
    this.error.textContent = text;
    this.error.hidden = !text;
  }

  /** Handles the section's replies; false for other types. */
  handle(msg) {
    const meta = msg.metadata || {};
    switch (msg.type) {
      case 'profile_state': return this.showState(meta), true;
      case 'profile_data': return this.showData(meta), true;
      case 'prompt_data': return this.showPrompt(meta), true;
      case 'profile_error':
        if (meta.command === 'profile_setting') this.settingsInFlight = Math.max(0, this.settingsInFlight - 1);
        this.showError(msg.content || 'Ошибка');
        return true;
      default:
        return false;
    }
  }

  showState(meta) {
    this.showError('');
    // A profile just created becomes the active one.
    if (this.pendingSelect && (meta.profiles || []).includes(this.pendingSelect) && meta.active !== this.pendingSelect) {
      const name = this.pendingSelect;
      this.pendingSelect = null;
      this.newName.value = '';
      this.send({ type: 'profile_select', name });
    }
    if (meta.setting) this.settingsInFlight = Math.max(0, this.settingsInFlight - 1);
    this.state = meta;
    this.status.textContent = meta.status || '';
    this.select.replaceChildren(h('option', { value: '' }, '— без профиля —'), ...(meta.profiles || []).map((n) => h('option', { value: n }, n)));
    this.select.value = meta.active || '';
    if (this.settingsInFlight === 0) {
      const known = LANGUAGES.some(([v]) => v === meta.answer_language);
      this.language.value = known ? meta.answer_language : '*';
      this.languageOther.hidden = known;
      if (!known) this.languageOther.value = meta.answer_language || '';
      this.maxChars.value = String(meta.max_chars || 48000);
      for (const t of PROMPT_TYPES) this.skip[t.type].checked = (meta.skip || []).includes(t.type);
    }
    const active = !!meta.active;
    this.editing.hidden = !active;
    this.none.hidden = active;
    if (active && (!this.data || this.data.name !== meta.active)) this.send({ type: 'profile_read', name: meta.active });
    if (!active) this.data = null;
    if (this.data) this.showTotal(this.data);
  }

  showData(meta) {
    this.showError('');
    if (!this.state || meta.name !== this.state.active) return;
    this.data = meta;
    for (const p of meta.parts || []) {
      const ed = this.parts[p.part];
      if (!ed) continue;
      ed.text.value = p.text || '';
      delete ed.text.dataset.dirty;
      ed.size.textContent = `${number(p.chars)} симв. · ~${number(p.tokens)} ток.`;
      ed.source.textContent = p.file ? `(${p.file})` : '';
      ed.problem.textContent = p.error ? `${p.file}: ${p.error}` : '';
    }
    this.showTotal(meta);
    this.send({ type: 'profile_state' });
  }

  showTotal(meta) {
    const max = (this.state && this.state.max_chars) || meta.max_chars;
    const over = meta.chars > max;
    this.total.textContent = `Всего: ${number(meta.chars)} символов, примерно ${number(meta.tokens)} токенов` +
      (over ? ` — больше предела ${number(max)}: профиль отправляется целиком, но занимает много контекста` : '');
    this.total.classList.toggle('warn', over);
  }

  showPrompt(meta) {
    this.showError('');
    if (meta.type !== this.promptType) return;
    this.promptText.value = meta.text || '';
    this.promptBuiltin.value = meta.builtin || '';
    this.promptState.textContent = meta.notice ? meta.notice : meta.own ? 'Используется ваш промпт.' : 'Используется встроенный промпт.';
    this.promptState.classList.toggle('warn', !!meta.notice);
  }
}

/**
 * Renders the section into the settings panel's #settings-profile when the page has that panel
 * (which then also holds the language), else into a panel of its own behind a button in the top
 * bar. `window.openProfile()` opens whichever holds it.
 */
export function installProfilePanel({ send, notify }) {
  const section = new ProfileSection({ send, notify });
  const host = $('settings-profile');
  if (host) {
    section.languageRow.hidden = true;
    section.languageTitle.hidden = true;
    section.mount(host);
    // Fresh state each time the panel opens: a file may have been put there by hand meanwhile.
    const panel = host.closest('section') || host.parentElement;
    new MutationObserver(() => {
      if (!panel.hidden) section.onConnected();
    }).observe(panel, { attributes: true, attributeFilter: ['hidden'] });
    window.openProfile = () => window.openSettings && window.openSettings();
    return section;
  }
  const toggle = h('button', {
    type: 'button', class: 'icon-btn', id: 'profile-toggle', title: 'Профиль, язык и промпты',
    'aria-label': 'Профиль, язык и промпты', 'aria-expanded': 'false',
  }, icon('user'));
  const anchor = $('audio-toggle');
  anchor.parentNode.insertBefore(toggle, anchor);
  const panel = h('section', { class: 'history-panel profile-panel', id: 'profile-panel', hidden: true, 'aria-label': 'Профиль' },
    h('div', { class: 'popover-head' },
      h('strong', {}, 'Профиль, язык и промпты'),
      h('button', { type: 'button', class: 'icon-btn', title: 'Закрыть', 'aria-label': 'Закрыть', onclick: () => close() }, icon('x'))),
    h('div', { class: 'history-body' }));
  section.mount(panel.lastElementChild);
  $('app').append(panel);
  const open = () => {
    panel.hidden = false;
    toggle.setAttribute('aria-expanded', 'true');
    section.onConnected();
  };
  const close = () => {
    panel.hidden = true;
    toggle.setAttribute('aria-expanded', 'false');
  };
  toggle.addEventListener('click', () => (panel.hidden ? open() : close()));
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') close();
  });
  window.openProfile = open;
  return section;
}
