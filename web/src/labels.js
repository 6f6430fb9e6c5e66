// Wire names the service uses, with the texts the page shows for them.

export const HOTKEYS = [
  { name: 'voice', icon: 'mic', label: 'Голос: старт/стоп', key: 'Space' },
  { name: 'screenshot_active', icon: 'camera', label: 'Скриншот экрана', key: 'S' },
  { name: 'screenshot_browser', icon: 'globe', label: 'Скриншот браузера', key: 'B' },
  { name: 'sql', icon: 'database', label: 'SQL-задача', key: 'Q' },
  { name: 'algo', icon: 'brain', label: 'Алгоритмы', key: 'M' },
  { name: 'design', icon: 'network', label: 'System design', key: 'D' },
  { name: 'voice_design', icon: 'mic-vocal', label: 'Голос: дизайн', key: 'F' },
  { name: 'review', icon: 'git-pull-request', label: 'Код-ревью', key: 'R' },
  { name: 'quiz', icon: 'list-checks', label: 'Квиз', key: 'U' },
  { name: 'stop', icon: 'circle-stop', label: 'Остановить', key: 'X' },
  { name: 'clear', icon: 'square-plus', label: 'Новый контекст', key: 'W' },
  { name: 'help', icon: 'book-open', label: 'Справка', key: 'H' },
  { name: 'status', icon: 'info', label: 'Статус', key: 'I' },
  { name: 'listen', icon: 'headphones', label: 'Режим разговора', key: 'L' },
];

const QUESTION_TYPES = {
  text: { icon: 'message', label: 'Текст' },
  voice: { icon: 'mic', label: 'Голос' },
  screenshot: { icon: 'camera', label: 'Скриншот' },
  browser: { icon: 'globe', label: 'Браузер' },
  sql: { icon: 'database', label: 'SQL' },
  algo: { icon: 'brain', label: 'Алгоритмы' },
  design: { icon: 'network', label: 'System design' },
  review: { icon: 'git-pull-request', label: 'Код-ревью' },
  quiz: { icon: 'list-checks', label: 'Квиз' },
};

/** { icon, label } for a question type; unknown types show their wire name. */
export function questionType(type) {
  return QUESTION_TYPES[type] || { icon: 'message', label: type || 'Ответ' };
}

export const SOURCES = {
  microphone: { icon: 'mic', label: 'Микрофон' },
  system_audio: { icon: 'speaker', label: 'Системный звук' },
};

/** "1 диалог", "3 диалога", "5 диалогов". */
export function plural(n, one, few, many) {
  const mod10 = n % 10;
  const mod100 = n % 100;
  if (mod10 === 1 && mod100 !== 11) return one;
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return few;
  return many;
}

export function formatCount(n) {
  return Number(n).toLocaleString('ru-RU');
}

export function formatClock(date) {
  return date.toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const m = Math.floor(total / 60);
  const s = total % 60;
  return `${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`;
}

/**
 * The service opens many of its texts with an emoji ("❌ Неверный API ключ…"). Where the page
 * shows its own icon beside such a text, the emoji is dropped so the two do not double up.
 */
export function withoutLeadingEmoji(text) {
  return String(text || '').replace(/^(?:\p{Extended_Pictographic}\uFE0F?\s*)+/u, '');
}
