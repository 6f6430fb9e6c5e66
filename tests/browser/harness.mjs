// What the browser tests share: the page built from web/ as it is now, Debian's chromium
// driven by playwright-core, and a service (the real binary) pointed at the fake API.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { apiEnv, repoRoot, startService } from '../lib/service.mjs';

export const artifactsDir = join(repoRoot, 'tests', 'artifacts', 'browser');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * The page under test: QUORVEL_PAGE when set, otherwise built now from web/ so the tests
 * never run against a stale copy.
 */
export function buildPage() {
  if (process.env.QUORVEL_PAGE) return readFileSync(process.env.QUORVEL_PAGE, 'utf8');
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-page-'));
  const out = join(dir, 'modern_ui.html');
  try {
    execFileSync(process.execPath, [join(repoRoot, 'web', 'build.mjs'), '--out', out], { stdio: ['ignore', 'ignore', 'inherit'] });
    return readFileSync(out, 'utf8');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export async function launchBrowser({ width = 900, height = 750, colorScheme = 'light' } = {}) {
  const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
  if (!existsSync(executablePath)) throw new Error(`chromium not found at ${executablePath} (apt-get install chromium)`);
  const userDataDir = mkdtempSync(join(tmpdir(), 'quorvel-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width, height },
    colorScheme,
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const errors = [];
  // Markup with inline handlers is parsed (and then stripped) while sanitising; Chromium
  // reports the policy blocking those handlers even in the inert parsing document. That
  // is the policy doing its job, so it is kept apart from real errors.
  const cspReports = [];
  const watch = (page) => {
    page.on('pageerror', (err) => errors.push(`pageerror: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      if (/Content Security Policy/.test(text)) cspReports.push(text);
      // A closed service shows up as failed socket connects while the page retries.
      else if (!/WebSocket|ERR_CONNECTION_REFUSED/.test(text)) errors.push(`console: ${text}`);
    });
  };
  context.on('page', watch);
  for (const page of context.pages()) watch(page);
  return {
    context,
    errors,
    cspReports,
    async newPage() {
      const [existing] = context.pages();
      return existing && existing.url() === 'about:blank' ? existing : context.newPage();
    },
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

/** Waits until `url` answers an HTTP GET. */
export async function waitForHttp(url, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const res = await fetch(url);
      if (res.ok) return;
      last = new Error(`status ${res.status}`);
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${url} did not answer in ${timeoutMs} ms: ${last && last.message}`);
}

/** Starts the service with the page in its directory and waits until it serves it. */
export async function startServiceWithPage({ api, page, port, cleanup = true, env = {} }) {
  const svc = await startService({
    env: { ...apiEnv(api), WEBSOCKET_ENABLED: 'true', DISABLE_NATIVE_HOTKEYS: 'true', ...(port ? { WEBSOCKET_PORT: String(port) } : {}), ...env },
    cwdFiles: { 'modern_ui.html': page },
    page: false,
    cleanup,
  });
  if (port) svc.port = port;
  try {
    await waitForHttp(`http://127.0.0.1:${svc.port}/`);
  } catch (err) {
    throw new Error(`${err.message}\n--- stdout ---\n${svc.stdout}\n--- stderr ---\n${svc.stderr}`);
  }
  svc.url = `http://127.0.0.1:${svc.port}/`;
  return svc;
}

/** Opens the page and waits until its socket is open. */
export async function openPage(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await waitConnected(page);
  return page;
}

export async function waitConnected(page, timeoutMs = 15000) {
  await page.waitForFunction(
    () => window.ws && window.ws.readyState === WebSocket.OPEN && document.getElementById('conn').dataset.state === 'open',
    null,
    { timeout: timeoutMs },
  );
}

/** Types a question into the input box and sends it with Enter. */
export async function ask(page, text) {
  const input = page.locator('#input');
  await input.fill(text);
  await input.press('Enter');
}

/** The state and text of the cards of the visible tab, in order. */
export function visibleCards(page) {
  return page.$$eval('.pane:not([hidden]) .card', (cards) =>
    cards.map((c) => ({
      state: c.dataset.state,
      question: c.querySelector('.question')?.textContent ?? '',
      answer: c.querySelector('.answer')?.textContent ?? '',
      status: c.querySelector('.card-status')?.textContent ?? '',
    })),
  );
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const path = join(artifactsDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}
