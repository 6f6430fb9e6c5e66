// The saved-history panel: past sessions newest first, full-text search with the matching
// words marked, a read-only view of one session (answers rendered as in the live tabs), and
// from there continue / export / delete. Everything it shows comes from the service's
// "history_*" replies; texts from the database are never parsed as HTML except answers,
// which go through the same sanitising renderer as live answers.
import { h, $ } from './dom.js';
import { icon } from './icons.js';
import { renderMarkdown } from './render.js';

const MARK_OPEN = '\u0002';
const MARK_CLOSE = '\u0003';

const TYPE_LABELS = {
  text: 'Текст', voice: 'Голос', screenshot: 'Скриншот', browser: 'Браузер', sql: 'SQL',
  algo: 'Алгоритмы', design: 'System Design', review: 'Code Review', quiz: 'Квиз',
};
const SOURCE_LABELS = { microphone: 'микрофон', system_audio: 'системный звук' };

function when(ms, withDate = true) {
  const d = new Date(ms);
  const time = d.toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  return withDate ? `${d.toLocaleDateString('ru-RU')} ${time}` : time;
}

function plural(n, one, few, many) {
  const m10 = n % 10, m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return one;
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return few;
  return many;
}

/** Text with the service's match markers turned into <mark> elements; nothing else is markup. */
function marked(text) {
  const out = [];
  let rest = text || '';
  while (rest.length) {
    const open = rest.indexOf(MARK_OPEN);
    if (open < 0) { out.push(rest); break; }
    if (open > 0) out.push(rest.slice(0, open));
    const close = rest.indexOf(MARK_CLOSE, open + 1);
    const word = close < 0 ? rest.slice(open + 1) : rest.slice(open + 1, close);
    out.push(h('mark', {}, word));
    rest = close < 0 ? '' : rest.slice(close + 1);
  }
  return out;
}

function download(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = h('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export class HistoryPanel {
  /** send(obj) → bool; currentTab() → tab id; notify(text, kind) shows a page notice. */
  constructor({ send, currentTab, notify }) {
    this.send = send;
    this.currentTab = currentTab;
    this.notify = notify;
    this.query = '';
    this.session = null; // the session shown, with its dialogs
    this.noticesShown = new Set();
    this.searchTimer = null;
    // Replies come in the order of the commands, so only the reply to the last search sent
    // is shown.
    this.searchesInFlight = 0;
    this.pendingExport = null; // 'markdown' | 'json' | 'both'

    this.toggle = h('button', {
      type: 'button', class: 'icon-btn', id: 'history-toggle', title: 'История сессий',
      'aria-label': 'История сессий', 'aria-expanded': 'false',
    }, icon('clock'));
    const anchor = $('audio-toggle');
    anchor.parentNode.insertBefore(this.toggle, anchor);

    this.search = h('input', {
      type: 'search', id: 'history-search', placeholder: 'Поиск по вопросам и ответам…',
      'aria-label': 'Поиск по истории', maxlength: '1000', autocomplete: 'off',
    });
    this.banner = h('p', { class: 'history-banner', id: 'history-banner', hidden: true });
    this.body = h('div', { class: 'history-body', id: 'history-body' });
    this.exportResults = h('button', { type: 'button', class: 'link-btn', id: 'history-export-results', hidden: true }, 'Экспорт результатов');
    this.deleteAll = h('button', { type: 'button', class: 'link-btn danger', id: 'history-delete-all' }, 'Удалить всё');
    this.panel = h('section', { class: 'history-panel', id: 'history-panel', hidden: true, 'aria-label': 'История' },
      h('div', { class: 'popover-head' },
        h('strong', {}, 'История'),
        h('span', { class: 'history-actions' }, this.exportResults, this.deleteAll,
          h('button', { type: 'button', class: 'icon-btn', id: 'history-close', title: 'Закрыть', 'aria-label': 'Закрыть', onclick: () => this.close() }, icon('x')))),
      this.search,
      this.banner,
      this.body);
    $('app').append(this.panel);

    this.toggle.addEventListener('click', () => (this.panel.hidden ? this.open() : this.close()));
    this.search.addEventListener('input', () => {
      clearTimeout(this.searchTimer);
      this.searchTimer = setTimeout(() => this.runSearch(), 200);
    });
    this.search.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { clearTimeout(this.searchTimer); this.runSearch(); }
      if (e.key === 'Escape') this.close();
    });
    this.exportResults.addEventListener('click', () => this.exportQuery());
    this.deleteAll.addEventListener('click', () => {
      if (window.confirm('Удалить всю сохранённую историю? Это нельзя отменить.')) this.send({ type: 'history_delete_all' });
    });
  }

  /** Asked on every (re)connection, so a problem with the history reaches the page once. */
  onConnected() {
    this.send({ type: 'history_list' });
  }

  open() {
    this.panel.hidden = false;
    this.toggle.setAttribute('aria-expanded', 'true');
    this.runSearch();
    this.search.focus();
  }

  close() {
    this.panel.hidden = true;
    this.toggle.setAttribute('aria-expanded', 'false');
  }

  runSearch() {
    this.session = null;
    this.query = this.search.value;
    if (!this.query.trim()) {
      this.send({ type: 'history_list' });
      return;
    }
    if (this.send({ type: 'history_search', content: this.query })) this.searchesInFlight++;
  }

  exportQuery() {
    if (this.query.trim()) this.send({ type: 'history_export', content: this.query });
  }

  /** Handles every "history_*" message; false for other types. */
  handle(msg) {
    const meta = msg.metadata || {};
    switch (msg.type) {
      case 'history_sessions': return this.showSessions(meta), true;
      case 'history_results': return this.showResults(meta), true;
      case 'history_session': return this.showSession(meta), true;
      case 'history_export': return this.saveExport(meta), true;
      case 'history_continued': {
        const n = meta.dialog_count || 0;
        this.notify(`Сессия продолжена: ${n} ${plural(n, 'диалог', 'диалога', 'диалогов')} в контексте текущей вкладки`, 'info');
        return true;
      }
      case 'history_deleted':
        this.notify(meta.all ? 'История удалена' : 'Сессия удалена', 'info');
        if (!this.panel.hidden) this.runSearch();
        return true;
      case 'history_notice':
        this.showProblem(msg.content || '');
        return true;
      default:
        return false;
    }
  }

  showProblem(text) {
    if (!text) return;
    this.banner.textContent = text;
    this.banner.hidden = false;
    if (this.noticesShown.has(text)) return;
    this.noticesShown.add(text);
    this.notify(text, 'error');
  }

  showSessions(meta) {
    if (meta.notice) this.showProblem(meta.notice);
    if (!this.panel.hidden && this.query.trim() === '' && !this.session) {
      this.exportResults.hidden = true;
      const list = h('ul', { class: 'history-list', id: 'history-sessions' });
      if (!meta.enabled) {
        this.body.replaceChildren(h('p', { class: 'muted history-empty' }, 'Сохранение истории выключено (SAVE_HISTORY=false).'));
        return;
      }
      for (const s of meta.sessions || []) {
        const n = s.dialog_count;
        list.append(h('li', {},
          h('button', { type: 'button', class: 'history-item', dataset: { session: String(s.id) }, onclick: () => this.openSession(s.id) },
            h('span', { class: 'history-when' }, when(s.started_ms)),
            h('span', { class: 'history-first' }, s.first_question),
            h('span', { class: 'history-count' }, `${n} ${plural(n, 'диалог', 'диалога', 'диалогов')}`))));
      }
      this.body.replaceChildren(list.children.length ? list : h('p', { class: 'muted history-empty' }, 'Сохранённых сессий пока нет.'));
    }
  }

  showResults(meta) {
    this.searchesInFlight = Math.max(0, this.searchesInFlight - 1);
    if (this.panel.hidden || this.searchesInFlight > 0 || this.session || !this.query.trim()) return;
    const results = meta.results || [];
    this.exportResults.hidden = results.length === 0;
    if (!results.length) {
      this.body.replaceChildren(h('p', { class: 'muted history-empty', id: 'history-nothing' }, 'Ничего не найдено'));
      return;
    }
    const list = h('ul', { class: 'history-list', id: 'history-results' });
    for (const r of results) {
      list.append(h('li', {},
        h('button', { type: 'button', class: 'history-item result', dataset: { session: String(r.session_id) }, onclick: () => this.openSession(r.session_id) },
          h('span', { class: 'history-when' }, when(r.asked_ms)),
          h('span', { class: 'history-first' }, ...marked(r.question_marked)),
          h('span', { class: 'history-snippet' }, ...marked(r.answer_marked)))));
    }
    if (meta.more) list.append(h('li', { class: 'muted history-more' }, 'Показаны первые совпадения — уточните запрос.'));
    this.body.replaceChildren(list);
  }

  openSession(id) {
    this.send({ type: 'history_open', sessionId: id });
  }

  showSession(meta) {
    const s = meta.session;
    this.session = meta;
    this.exportResults.hidden = true;
    const back = h('button', { type: 'button', class: 'link-btn', id: 'history-back' }, '← Назад');
    back.addEventListener('click', () => { this.session = null; this.runSearch(); });
    const act = (id, label, fn, cls = 'link-btn') => h('button', { type: 'button', class: cls, id, onclick: fn }, label);
    const toolbar = h('div', { class: 'history-toolbar' },
      back,
      act('history-continue', 'Продолжить', () => this.send({ type: 'history_continue', sessionId: s.id, tabId: this.currentTab() })),
      act('history-export-md', 'Markdown', () => { this.pendingExport = 'markdown'; this.send({ type: 'history_export', sessionId: s.id }); }),
      act('history-export-json', 'JSON', () => { this.pendingExport = 'json'; this.send({ type: 'history_export', sessionId: s.id }); }),
      act('history-delete', 'Удалить', () => {
        if (window.confirm('Удалить эту сессию из истории?')) { this.session = null; this.send({ type: 'history_delete', sessionId: s.id }); }
      }, 'link-btn danger'));
    const view = h('div', { class: 'history-session', id: 'history-session', dataset: { session: String(s.id) } },
      h('div', { class: 'history-title' }, `Сессия ${when(s.started_ms)}`));
    for (const d of meta.dialogs || []) {
      const label = (TYPE_LABELS[d.question_type] || d.question_type || 'Вопрос') + (d.source ? ` · ${SOURCE_LABELS[d.source] || d.source}` : '');
      const answer = h('div', { class: 'answer markdown' });
      answer.append(renderMarkdown(d.answer, { final: true }));
      view.append(h('article', { class: 'history-dialog', dataset: { dialog: String(d.id), type: d.question_type || '' } },
        h('div', { class: 'history-meta' }, `${label} · ${when(d.asked_ms)} → ${when(d.answered_ms, false)}${d.model ? ` · ${d.model}` : ''}`),
        d.thumbnail ? h('img', { class: 'history-thumb', src: d.thumbnail, alt: 'Скриншот вопроса' }) : null,
        h('div', { class: 'history-question' }, d.question),
        answer));
    }
    this.body.replaceChildren(toolbar, view);
  }

  saveExport(meta) {
    const which = meta.name === 'quorvel-search' ? 'both' : this.pendingExport || 'both';
    this.pendingExport = null;
    if (which === 'markdown' || which === 'both') download(`${meta.name}.md`, meta.markdown, 'text/markdown;charset=utf-8');
    if (which === 'json' || which === 'both') download(`${meta.name}.json`, meta.json, 'application/json;charset=utf-8');
  }
}
