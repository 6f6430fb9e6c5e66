// Conversation tabs. The service keeps one history per tab id for as long as it runs and
// takes the current tab from the page, so an id must never be reused, not even by a later
// load of the page: a reused id would silently continue an old conversation. Each tab
// therefore has two numbers: the small one the user sees (1, 2, 3 … per load) and the id
// the service knows it by, which is this load's base plus that number.
import { h, $ } from './dom.js';
import { plural, formatCount } from './labels.js';
import { icon } from './icons.js';

// Within this many pixels of the end the view counts as "at the bottom" and follows.
const FOLLOW_SLACK_PX = 32;

// A load's ids are base + 1, base + 2, …; bases are a millisecond clock times this stride,
// so two loads collide only if one opened this many tabs and the other loaded within a
// millisecond of it. The result stays far below 2^53, where JSON integers stop being exact
// in the page.
const IDS_PER_LOAD = 1000;
const NEXT_BASE_KEY = 'quorvel.nextTabBase';

const RESTART_TEXT = 'Сервис перезапущен — ответы выше больше не в контексте';

/**
 * The first id of this load. The clock makes it unique across browsers and loads; the value
 * remembered by the previous load guards against a clock that went backwards.
 */
function loadIdBase(now = Date.now(), storage = safeStorage()) {
  let base = Math.floor(now) * IDS_PER_LOAD;
  const remembered = Number(storage?.getItem(NEXT_BASE_KEY));
  if (Number.isSafeInteger(remembered) && remembered > base) base = remembered;
  return base;
}

function safeStorage() {
  try {
    return window.localStorage;
  } catch {
    return null; // storage disabled: the clock alone has to do
  }
}

function rememberUsed(lastId) {
  try {
    const storage = window.localStorage;
    const next = (Math.floor(lastId / IDS_PER_LOAD) + 1) * IDS_PER_LOAD;
    if (!(Number(storage.getItem(NEXT_BASE_KEY)) >= next)) storage.setItem(NEXT_BASE_KEY, String(next));
  } catch {
    /* nothing to remember with */
  }
}

export class Tab {
  /** id: the service's id of the conversation; number: what the user sees. */
  constructor(id, number, strip) {
    this.id = id;
    this.number = number;
    this.strip = strip;
    this.title = '';
    this.context = null;
    this.following = true;
    this.lastAutoScroll = -1;
    this.cardCount = 0;

    this.empty = h(
      'div',
      { class: 'empty' },
      h('div', { class: 'empty-logo' }, 'Q'),
      h('p', {}, 'Задайте вопрос текстом внизу или горячей клавишей.'),
      h('p', { class: 'muted empty-tips' }, icon('mic'), 'голос', icon('camera'), 'скриншот', icon('zap'), 'все команды'),
    );
    this.pane = h('section', { class: 'pane', role: 'tabpanel', hidden: true, dataset: { tabId: number, serviceId: id } }, this.empty);
    this.pane.addEventListener('scroll', () => this.onScroll(), { passive: true });
    // Scrolling up by hand must win over a chunk that lands in the same frame.
    this.pane.addEventListener('wheel', (e) => {
      if (e.deltaY < 0 && this.pane.scrollHeight > this.pane.clientHeight) this.following = false;
      strip.onFollowChange(this);
    }, { passive: true });

    this.label = h('span', { class: 'tab-label' }, String(number));
    this.closeBtn = h('span', { class: 'tab-close', role: 'button', title: 'Закрыть вкладку', 'aria-label': 'Закрыть вкладку' }, icon('x'));
    this.button = h('div', { class: 'tab', role: 'tab', tabindex: 0, 'aria-selected': 'false', dataset: { tabId: number, serviceId: id }, title: `Вкладка ${number}` }, this.label, this.closeBtn);
    this.button.addEventListener('click', (e) => {
      if (this.closeBtn.contains(e.target)) strip.close(this.id);
      else strip.select(this.id, { fromUser: true });
    });
    this.button.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        strip.select(this.id, { fromUser: true });
      }
    });
  }

  /** Appends a card or group element to the conversation. */
  add(el) {
    this.empty.remove();
    this.cardCount += 1;
    this.pane.append(el);
    this.following = true;
    this.scrollToEnd();
  }

  setTitleFrom(text) {
    if (this.title || !text) return;
    this.title = text.replace(/\s+/g, ' ').trim().slice(0, 40);
    this.label.textContent = `${this.number} · ${this.title}`;
    this.button.title = `Вкладка ${this.number}: ${this.title}`;
  }

  isFollowing() {
    return this.following;
  }

  atEnd() {
    const p = this.pane;
    return p.scrollHeight - p.scrollTop - p.clientHeight <= FOLLOW_SLACK_PX;
  }

  onScroll() {
    // Our own scrolls land exactly where we put them; anything else is the user.
    if (Math.abs(this.pane.scrollTop - this.lastAutoScroll) < 2 && this.following) return;
    this.following = this.atEnd();
    this.strip.onFollowChange(this);
  }

  scrollToEnd() {
    if (this.pane.hidden) return;
    this.pane.scrollTop = this.pane.scrollHeight;
    this.lastAutoScroll = this.pane.scrollTop;
  }

  /** Called after a card's content changed size. */
  afterRender(wasFollowing) {
    if (wasFollowing && this.following) this.scrollToEnd();
    this.strip.onFollowChange(this);
  }

  /**
   * Marks where the service's memory of this conversation starts over. aboveLast: the
   * latest card was already answered without the earlier ones, so the mark goes above it;
   * above: a card not yet answered (a question still held back), the mark goes above it.
   */
  markRestart({ aboveLast = false, above = null } = {}) {
    const last = this.pane.lastElementChild;
    if (!last || last === this.empty) return; // nothing above the mark
    if (above && above.parentNode === this.pane) {
      if (above === this.pane.firstElementChild || above.previousElementSibling.classList.contains('restart-mark')) return;
      above.before(h('div', { class: 'restart-mark', role: 'note' }, h('span', {}, icon('restart'), RESTART_TEXT)));
      return;
    }
    const mark = h(
      'div',
      { class: 'restart-mark', role: 'note' },
      h('span', {}, icon('restart'), RESTART_TEXT),
    );
    if (aboveLast) {
      if (last.previousElementSibling?.classList.contains('restart-mark')) return;
      last.before(mark);
    } else {
      if (last.classList.contains('restart-mark')) return;
      this.pane.append(mark);
    }
    if (this.following) this.scrollToEnd();
  }

  setContext(dialogs, chars) {
    this.context = { dialogs, chars };
  }

  contextText() {
    if (!this.context || (!this.context.dialogs && !this.context.chars)) return `Вкладка ${this.number} · контекст пуст`;
    const { dialogs, chars } = this.context;
    return `Вкладка ${this.number} · ${formatCount(dialogs)} ${plural(dialogs, 'диалог', 'диалога', 'диалогов')}, ${formatCount(chars)} ${plural(chars, 'символ', 'символа', 'символов')}`;
  }
}

export class TabStrip {
  /** onSwitch(id) is called whenever the current tab changes (opened, clicked, closed). */
  constructor({ onSwitch }) {
    this.tabs = new Map(); // by service id
    this.base = loadIdBase();
    this.nextNumber = 1;
    this.current = null;
    this.onSwitch = onSwitch;
    this.nav = $('tabs');
    this.panes = $('panes');
    this.toBottom = $('to-bottom');
    this.contextInfo = $('context-info');
    this.toBottom.addEventListener('click', () => {
      const tab = this.currentTab();
      tab.following = true;
      tab.scrollToEnd();
      this.onFollowChange(tab);
    });
    window.addEventListener('resize', () => {
      const tab = this.currentTab();
      if (tab && tab.following) tab.scrollToEnd();
    });
  }

  /** Opens a tab under a fresh id; `select` makes it current (and tells the service). */
  open({ select = true, announce = true } = {}) {
    const number = this.nextNumber++;
    const id = this.base + number;
    rememberUsed(id);
    const tab = new Tab(id, number, this);
    this.tabs.set(id, tab);
    this.nav.append(tab.button);
    this.panes.append(tab.pane);
    this.updateClosable();
    if (select) this.select(id, { fromUser: announce });
    return tab;
  }

  select(id, { fromUser = false } = {}) {
    const tab = this.tabs.get(id);
    if (!tab) return;
    const prev = this.currentTab();
    if (prev !== tab) {
      if (prev) {
        prev.savedScroll = prev.pane.scrollTop;
        prev.pane.hidden = true;
        prev.button.classList.remove('active');
        prev.button.setAttribute('aria-selected', 'false');
      }
      this.current = id;
      tab.pane.hidden = false;
      tab.button.classList.add('active');
      tab.button.setAttribute('aria-selected', 'true');
      if (tab.following || tab.savedScroll === undefined) tab.scrollToEnd();
      else tab.pane.scrollTop = tab.savedScroll;
      tab.button.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }
    this.refreshContext();
    this.onFollowChange(tab);
    if (fromUser) this.onSwitch(id);
  }

  close(id) {
    if (this.tabs.size <= 1) return;
    const tab = this.tabs.get(id);
    if (!tab) return;
    const order = [...this.tabs.keys()];
    const at = order.indexOf(id);
    tab.button.remove();
    tab.pane.remove();
    this.tabs.delete(id);
    this.updateClosable();
    if (this.current === id) {
      const next = order[at + 1] ?? order[at - 1];
      this.current = null;
      this.select(next, { fromUser: true });
    }
  }

  updateClosable() {
    this.nav.classList.toggle('single', this.tabs.size <= 1);
  }

  currentTab() {
    return this.tabs.get(this.current);
  }

  get(id) {
    return this.tabs.get(id);
  }

  all() {
    return [...this.tabs.values()];
  }

  refreshContext() {
    const tab = this.currentTab();
    if (tab) this.contextInfo.textContent = tab.contextText();
  }

  onFollowChange(tab) {
    if (tab !== this.currentTab()) return;
    this.toBottom.hidden = tab.following || tab.atEnd();
  }
}
