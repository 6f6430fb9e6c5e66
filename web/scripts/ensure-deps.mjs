#!/usr/bin/env node
// Installs the page's npm dependencies (npm ci) when web/node_modules is missing or older
// than package-lock.json. Several build directories may build the page at once, and npm ci
// starts by deleting node_modules, so the install runs under a lock directory.
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const marker = path.join(webDir, 'node_modules', '.package-lock.json');
const lockFile = path.join(webDir, 'package-lock.json');
const lockDir = path.join(webDir, '.npm-ci.lock');
const STALE_LOCK_MS = 10 * 60 * 1000;

function mtime(file) {
  try {
    return statSync(file).mtimeMs;
  } catch {
    return null;
  }
}

function upToDate() {
  const installed = mtime(marker);
  return installed !== null && installed >= (mtime(lockFile) ?? 0);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function acquire() {
  for (;;) {
    try {
      mkdirSync(lockDir);
      return;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      const since = mtime(lockDir);
      if (since !== null && Date.now() - since > STALE_LOCK_MS) rmSync(lockDir, { recursive: true, force: true });
      await sleep(500);
    }
  }
}

export async function ensureDependencies() {
  if (upToDate()) return;
  await acquire();
  try {
    if (upToDate()) return; // another build installed them while we waited
    console.log('modern_ui: installing npm dependencies (npm ci) in web/');
    const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
    const run = spawnSync(npm, ['ci', '--no-audit', '--no-fund'], { cwd: webDir, stdio: 'inherit' });
    if (run.error) throw new Error(`cannot run npm: ${run.error.message}`);
    if (run.status !== 0) throw new Error(`npm ci failed with status ${run.status}`);
  } finally {
    rmSync(lockDir, { recursive: true, force: true });
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  ensureDependencies().catch((err) => {
    console.error(`modern_ui: ${err.message}`);
    process.exit(1);
  });
}
