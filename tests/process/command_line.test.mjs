// The two programs' command lines: --help and --version answer and exit without starting
// anything, and a mistake is named and ends with status 2.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after } from 'node:test';
import { binaryPath } from '../lib/service.mjs';
import { shellBinaryPath } from '../lib/shell.mjs';

// No display, no key, an empty home: what would start the service or the app fails at once
// and visibly, so an option that started them could not pass for one that did not.
function run(bin, args) {
  const home = mkdtempSync(join(tmpdir(), 'quorvel-cli-'));
  after(() => rmSync(home, { recursive: true, force: true }));
  const env = { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, 'c'), XDG_RUNTIME_DIR: home };
  for (const k of ['TSAN_OPTIONS', 'ASAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  return spawnSync(bin, args, { cwd: home, env, encoding: 'utf8', timeout: 20000 });
}

const programs = [
  ['quorvel-server', binaryPath()],
  ['quorvelbot', shellBinaryPath()],
];

for (const [name, bin] of programs) {
  test(`${name}: --help and --version answer and exit 0, a mistake exits 2 and names it`, () => {
    for (const args of [['--help'], ['-h'], ['--version', '--help']]) {
      const r = run(bin, args);
      assert.equal(r.status, 0, `${args}: ${r.stderr}`);
      assert.equal(r.stderr, '');
      assert.ok(r.stdout.startsWith(`Usage: ${name} `), r.stdout);
      for (const part of ['--help', '--version', 'settings.env', 'Exit status:', '  2  bad command line']) {
        assert.ok(r.stdout.includes(part), `${name} --help lacks ${part}`);
      }
    }
    for (const args of [['--version'], ['-V']]) {
      const r = run(bin, args);
      assert.equal(r.status, 0, r.stderr);
      assert.match(r.stdout, new RegExp(`^${name} \\d+\\.\\d+\\.\\d+ \\(commit ([0-9a-f]{7,}(-modified)?|unknown)\\)\\n$`));
    }
    for (const [args, named] of [
      [['--frobnicate'], "unknown option '--frobnicate'"],
      [['--help=1'], "option '--help' takes no value"],
      [['stray'], "unexpected argument 'stray'"],
    ]) {
      const r = run(bin, args);
      assert.equal(r.status, 2, `${args}: ${r.stdout}${r.stderr}`);
      assert.equal(r.stdout, '');
      assert.equal(r.stderr, `${name}: ${named}\nTry '${name} --help' for more information.\n`);
    }
  });
}

test('quorvel-server lists --trigger with every hotkey name, and refuses it without a name', () => {
  const help = run(binaryPath(), ['--help']).stdout;
  assert.match(help, /--trigger NAME/);
  for (const hotkey of ['voice', 'screenshot_active', 'stop', 'clear', 'status']) assert.match(help, new RegExp(`\\b${hotkey}\\b`));
  assert.match(help, /3 no service runs/);
  const r = run(binaryPath(), ['--trigger']);
  assert.equal(r.status, 2);
  assert.match(r.stderr, /option '--trigger' needs a value/);
});
