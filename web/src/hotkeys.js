// The keys in force, as the service reports them ("hotkeys", the answer to get_hotkeys): the
// command panel names the chord that works in this host, marks a chord that another program
// holds or a setting that was skipped, and says how keys reach the service where the desktop
// keeps global keys to itself (XWayland, Wayland). An older service does not answer; the
// panel then keeps its built-in keys with this platform's name for the fourth modifier.

import { h } from './dom.js';

const SUPER = /Mac|iPhone|iPad/.test(navigator.platform || '') ? 'Cmd' : 'Super';

export function defaultModifiers() {
  return `Ctrl+Alt+${SUPER}+Shift`;
}

/** Fills the panel's head, the buttons' keys and the report from the service's answer. */
export function applyHotkeys(meta, { head, grid, report }) {
  if (!meta || typeof meta !== 'object' || !Array.isArray(meta.keys)) return;
  if (typeof meta.modifiers === 'string') head.textContent = `${meta.modifiers} + клавиша`;
  for (const k of meta.keys) {
    const button = grid.querySelector(`[data-hotkey="${CSS.escape(String(k.name))}"]`);
    const kbd = button?.querySelector('kbd');
    if (!kbd) continue;
    const own = k.chord && meta.modifiers && !k.chord.startsWith(`${meta.modifiers}+`);
    kbd.textContent = k.chord ? (own ? k.chord : k.key) : '—';
    button.title = `${k.chord || 'без клавиши'} (${k.name})`;
    button.dataset.keyState = k.state || 'none';
  }
  const lines = [];
  for (const line of meta.session_notice ?? []) lines.push(h('p', { class: 'hk-note warn' }, String(line).trim()));
  for (const line of meta.problems ?? []) lines.push(h('p', { class: 'hk-note warn' }, String(line).trim()));
  const taken = meta.keys.filter((k) => k.state === 'taken');
  for (const k of taken) {
    lines.push(h('p', { class: 'hk-note warn' }, `⛔ ${k.chord} (${k.name}) уже занята другой программой: нажатие дойдёт и до неё`));
  }
  const free = meta.keys.filter((k) => k.state === 'free').length;
  if (free) lines.push(h('p', { class: 'hk-note' }, `✅ Свободны на этом X-сервере: ${free} из ${meta.keys.filter((k) => k.chord).length}`));
  if (meta.trigger) lines.push(h('p', { class: 'hk-note muted' }, `Клавиши рабочего стола: ${meta.trigger}`));
  report.replaceChildren(...lines);
  report.hidden = lines.length === 0;
}
