// Answer text comes from a remote model and may echo anything the user pasted or the
// screen showed, so it is treated as hostile: Markdown is rendered to HTML, and that HTML
// goes through DOMPurify on every render before it touches the document.
import { Marked } from 'marked';
import { markedHighlight } from 'marked-highlight';
import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/common';
import { icon } from './icons.js';

// Guessing the language of an unlabelled block runs every grammar over it; doing that on
// every animation frame of a long streamed block is noticeable, so a streaming render
// leaves unlabelled blocks plain and the final render guesses once.
let guessLanguages = true;

const marked = new Marked(
  markedHighlight({
    emptyLangClass: 'hljs',
    langPrefix: 'hljs language-',
    highlight(code, lang) {
      const name = (lang || '').trim().toLowerCase();
      if (name && hljs.getLanguage(name)) {
        return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
      }
      if (!name && guessLanguages && code.length < 20000) {
        return hljs.highlightAuto(code).value;
      }
      return escapeHtml(code);
    },
  }),
  { gfm: true, breaks: false },
);

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

const purifyConfig = {
  // Forms and inline styles in an answer could dress up as the page's own controls.
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'option', 'iframe', 'frame', 'object', 'embed', 'link', 'meta', 'base'],
  FORBID_ATTR: ['style', 'id', 'name', 'srcset', 'action', 'formaction'],
  ALLOW_DATA_ATTR: false,
  RETURN_DOM_FRAGMENT: true,
};

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

// An image in an answer would be fetched from wherever it points, which leaks that the
// answer was read (and from where); show it as a link the user may choose to open.
function defuseImages(fragment) {
  for (const img of fragment.querySelectorAll('img')) {
    const src = img.getAttribute('src') || '';
    const label = img.getAttribute('alt') || src || 'изображение';
    const replacement = document.createElement(src ? 'a' : 'span');
    replacement.textContent = `🖼 ${label}`;
    if (src) {
      replacement.href = src;
      replacement.target = '_blank';
      replacement.rel = 'noopener noreferrer';
    }
    img.replaceWith(replacement);
  }
}

/** Returns a sanitised DOM fragment for `markdown`. */
export function renderMarkdown(markdown, { final = true } = {}) {
  guessLanguages = final;
  let html;
  try {
    html = marked.parse(markdown || '');
  } catch (err) {
    html = `<pre>${escapeHtml(markdown || '')}</pre>`;
  }
  const fragment = DOMPurify.sanitize(html, purifyConfig);
  defuseImages(fragment);
  decorateCodeBlocks(fragment);
  return fragment;
}

/** Puts sanitised plain text (no Markdown) into a fragment, for questions and transcripts. */
export function plainText(text) {
  const fragment = document.createDocumentFragment();
  fragment.append(document.createTextNode(text || ''));
  return fragment;
}

function decorateCodeBlocks(fragment) {
  for (const pre of fragment.querySelectorAll('pre')) {
    const code = pre.querySelector('code');
    const lang = code ? languageOf(code) : '';
    const wrap = document.createElement('div');
    wrap.className = 'codeblock';
    const head = document.createElement('div');
    head.className = 'codeblock-head';
    const label = document.createElement('span');
    label.className = 'codeblock-lang';
    label.textContent = lang || 'код';
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.className = 'copy-btn';
    copy.append(icon('copy'), 'Копировать');
    copy.title = 'Скопировать код';
    head.append(label, copy);
    pre.replaceWith(wrap);
    wrap.append(head, pre);
  }
}

function languageOf(code) {
  for (const cls of code.classList) {
    if (cls.startsWith('language-')) return cls.slice('language-'.length);
  }
  return '';
}

export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (err) {
      // fall through to the selection-based copy (e.g. the web view denied the permission)
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch (err) {
    ok = false;
  }
  area.remove();
  return ok;
}

/** One delegated handler serves the copy buttons of every render, present and future. */
export function installCopyHandler(root) {
  root.addEventListener('click', async (event) => {
    const button = event.target.closest('.copy-btn');
    if (!button || !root.contains(button)) return;
    const code = button.closest('.codeblock')?.querySelector('pre');
    if (!code) return;
    const ok = await copyText(code.innerText.replace(/\n$/, ''));
    button.replaceChildren(icon(ok ? 'check' : 'alert'), ok ? 'Скопировано' : 'Не удалось');
    button.classList.toggle('copied', ok);
    setTimeout(() => {
      button.replaceChildren(icon('copy'), 'Копировать');
      button.classList.remove('copied');
    }, 1500);
  });
}
