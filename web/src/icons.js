// Inline SVG icons. Emoji would depend on the system having a colour-emoji font, which
// minimal Linux desktops often lack; these draw the same everywhere and follow the text
// colour.
import {
  createElement,
  ArrowDown,
  AudioLines,
  BookOpen,
  Brain,
  Camera,
  Check,
  CircleQuestionMark,
  CircleStop,
  Clock,
  Copy,
  Database,
  GitPullRequest,
  Globe,
  Headphones,
  Info,
  Keyboard,
  ListChecks,
  MessageSquare,
  Mic,
  MicVocal,
  Network,
  Plus,
  RotateCcw,
  SendHorizontal,
  Settings,
  Square,
  SquarePlus,
  TriangleAlert,
  UserRound,
  Volume2,
  X,
  Zap,
} from 'lucide';

const ICONS = {
  'arrow-down': ArrowDown,
  'audio-lines': AudioLines,
  'book-open': BookOpen,
  brain: Brain,
  camera: Camera,
  check: Check,
  'circle-question': CircleQuestionMark,
  'circle-stop': CircleStop,
  clock: Clock,
  copy: Copy,
  database: Database,
  'git-pull-request': GitPullRequest,
  globe: Globe,
  headphones: Headphones,
  info: Info,
  keyboard: Keyboard,
  'list-checks': ListChecks,
  message: MessageSquare,
  mic: Mic,
  'mic-vocal': MicVocal,
  network: Network,
  plus: Plus,
  restart: RotateCcw,
  send: SendHorizontal,
  settings: Settings,
  square: Square,
  'square-plus': SquarePlus,
  alert: TriangleAlert,
  speaker: Volume2,
  user: UserRound,
  x: X,
  zap: Zap,
};

export function icon(name, extraClass = '') {
  const node = ICONS[name] || ICONS.info;
  return createElement(node, { class: `icon${extraClass ? ` ${extraClass}` : ''}`, 'aria-hidden': 'true', focusable: 'false' });
}

/** Replaces every <i data-icon="name"> placeholder of the static markup with its SVG. */
export function hydrateIcons(root = document) {
  for (const el of root.querySelectorAll('i[data-icon]')) el.replaceWith(icon(el.dataset.icon, el.className));
}
