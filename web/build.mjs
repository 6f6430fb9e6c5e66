#!/usr/bin/env node
// Builds the web page into one self-contained HTML file.
//
//   node web/build.mjs --out build/bin/modern_ui.html
//
// The service answers every GET except /ws with this one file, so there is nowhere to load
// a second script or stylesheet from: the bundle and the styles are inlined, and the page
// loads nothing from the network.
import { createHash } from 'node:crypto';
import { mkdir, readFile, rename, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ensureDependencies } from './scripts/ensure-deps.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = (...p) => path.join(here, 'src', ...p);

function parseArgs(argv) {
  const args = { out: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out') args.out = argv[++i];
    else if (argv[i].startsWith('--out=')) args.out = argv[i].slice('--out='.length);
    else throw new Error(`unknown argument: ${argv[i]}`);
  }
  if (!args.out) throw new Error('usage: node build.mjs --out <file>');
  return args;
}

// Inside <script>, the HTML parser ends the element at the first "</script" whatever the
// JavaScript around it means, and "<!--" switches it into an escaped mode in which a later
// "<script" can hide the real end tag. esbuild already escapes "</script"; the bundled
// libraries still carry "<!--" in strings and regexes, where "\x3C" means the same "<"
// (also in unicode-mode regexes, unlike "\<" or "\!").
function makeInlineSafe(js) {
  if (/\\(<!--|<\/script)/i.test(js)) throw new Error('bundle has an escaped "<" before a tag-like sequence; cannot inline safely');
  return js.replace(/<!--/g, '\\x3C!--').replace(/<\/(script)/gi, '\\x3C/$1');
}

async function main() {
  const { out } = parseArgs(process.argv.slice(2));
  await ensureDependencies();
  const esbuild = await import('esbuild');

  const bundle = await esbuild.build({
    entryPoints: [src('main.js')],
    bundle: true,
    write: false,
    format: 'iife',
    minify: true,
    target: ['chrome100', 'safari15'],
    legalComments: 'eof',
    charset: 'utf8',
    logLevel: 'warning',
  });
  const js = makeInlineSafe(bundle.outputFiles[0].text);
  if (/<\/script|<!--/i.test(js)) throw new Error('bundle still contains a tag-like sequence');

  const hljsStyles = path.join(here, 'node_modules', 'highlight.js', 'styles');
  const css = [
    await readFile(src('style.css'), 'utf8'),
    await readFile(src('history.css'), 'utf8'),
    await readFile(src('transcript.css'), 'utf8'),
    await readFile(src('settings.css'), 'utf8'),
    await readFile(src('profile.css'), 'utf8'),
    '@media (prefers-color-scheme: light) {',
    await readFile(path.join(hljsStyles, 'github.css'), 'utf8'),
    '}',
    '@media (prefers-color-scheme: dark) {',
    await readFile(path.join(hljsStyles, 'github-dark.css'), 'utf8'),
    '}',
  ].join('\n');
  const minCss = (await esbuild.transform(css, { loader: 'css', minify: true, legalComments: 'none' })).code;
  if (/<\/style/i.test(minCss)) throw new Error('styles contain a closing style tag');

  // The policy allows exactly this inline script, so markup that ever slipped past the
  // sanitiser still could not run code of its own.
  const scriptHash = createHash('sha256').update(js, 'utf8').digest('base64');

  const template = await readFile(src('index.html'), 'utf8');
  const markers = ['/*@inline-css*/', '/*@inline-js*/', '@script-hash@'];
  for (const m of markers) {
    if (template.split(m).length !== 2) throw new Error(`template must contain ${m} exactly once`);
  }
  // Function replacements: the bundle is full of "$&"-like sequences that a replacement
  // string would interpret.
  const html = template
    .replace('@script-hash@', () => `sha256-${scriptHash}`)
    .replace('/*@inline-css*/', () => minCss)
    .replace('/*@inline-js*/', () => js);

  const target = path.resolve(out);
  await mkdir(path.dirname(target), { recursive: true });
  // Written aside and renamed, so a running service never serves half a page.
  const temp = `${target}.${process.pid}.tmp`;
  await writeFile(temp, html, 'utf8');
  await rename(temp, target);
  console.log(`modern_ui: wrote ${target} (${Math.round(html.length / 1024)} KiB)`);
}

main().catch((err) => {
  console.error(`modern_ui build failed: ${err.message}`);
  process.exit(1);
});
