// A private X server for the tests: Xvfb on a display number it picks itself
// (-displayfd), so suites running side by side never share a screen, plus an
// optional EWMH window manager (openbox). Nothing here touches the machine's
// own desktop: children get DISPLAY only through rig.env.
//
//   const x = await startXvfb({ screens: [[3840, 2160]], wm: true });
//   startService({ env: { ...x.env, ... } });
//   x.run('xdotool', ['key', 'ctrl+alt+super+shift+s']);
//   x.paintRoot({ rows: ['1100', '0110'], fg: '#c81e0a', bg: '#143c8c' });
//
// The rig stops when the current test ends unless { cleanup: false } is given,
// in which case the caller registers after(() => x.stop()).

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after } from 'node:test';
import { binaryPath, killAtExit, repoRoot } from './service.mjs';

// The small X client built with the tests (tests/fixtures/x11/test_window.c): beside the
// binary under test, or in the default build.
// A test fixture built beside the service binary (or in the default build).
function fixturePath(name) {
  for (const dir of [dirname(binaryPath()), join(repoRoot, 'build', 'bin')]) {
    const path = join(dir, name);
    if (existsSync(path)) return path;
  }
  throw new Error(`${name} not built (cmake --build build --target ${name})`);
}

function testWindowPath() {
  return fixturePath('quorvel-test-window');
}

function track(child) {
  killAtExit(child);
  child.unref();
  return child;
}

// Resolves when the child has exited, or after ms. The timer also keeps the test's event loop
// alive meanwhile: the rig's children are unref'd, so their exit alone would not.
export function waitExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((res) => {
    const t = setTimeout(res, ms);
    child.once('exit', () => {
      clearTimeout(t);
      res();
    });
  });
}

// An X bitmap file of rows of '0'/'1' (each row its width in bits, least significant bit first).
function xbm(rows) {
  const width = rows[0].length;
  const bytes = [];
  for (const row of rows) {
    for (let i = 0; i < width; i += 8) {
      let b = 0;
      for (let k = 0; k < 8 && i + k < width; k++) if (row[i + k] === '1') b |= 1 << k;
      bytes.push(`0x${b.toString(16).padStart(2, '0')}`);
    }
  }
  return `#define tile_width ${width}\n#define tile_height ${rows.length}\n` +
    // The values start on the line after the brace: Xlib's reader skips the rest of that line.
    `static unsigned char tile_bits[] = {\n  ${bytes.join(', ')} };\n`;
}

// screens: list of [width, height] (depth 24 unless given); several screens are
// joined into one root window with Xinerama when xinerama is true, or kept as
// separate X screens otherwise (Xvfb stacks Xinerama heads at 0,0, so they overlap).
// monitors: list of [width, height] placed side by side, top-aligned, as RandR
// monitors of one root window spanning them all: the usual multi-monitor desktop.
export async function startXvfb({ screens = [[1280, 800]], monitors, depth = 24, xinerama = false, wm = false, cleanup = true } = {}) {
  if (monitors) screens = [[monitors.reduce((a, [w]) => a + w, 0), Math.max(...monitors.map(([, h]) => h))]];
  const args = ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-ac'];
  screens.forEach(([w, h], i) => args.push('-screen', String(i), `${w}x${h}x${depth}`));
  if (xinerama) args.push('+xinerama');
  const home = mkdtempSync(join(tmpdir(), 'quorvel-x-'));
  const xvfb = track(spawn('Xvfb', args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
  let stderr = '';
  xvfb.stderr.setEncoding('utf8');
  xvfb.stderr.on('data', (d) => (stderr += d));
  xvfb.stderr.unref?.();

  const display = await new Promise((res, rej) => {
    let text = '';
    const timer = setTimeout(() => rej(new Error(`Xvfb did not report a display within 10 s\n${stderr}`)), 10000);
    xvfb.stdio[3].setEncoding('utf8');
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      const m = /^(\d+)\n/.exec(text);
      if (m) {
        clearTimeout(timer);
        res(`:${m[1]}`);
      }
    });
    xvfb.on('exit', (code) => {
      clearTimeout(timer);
      rej(new Error(`Xvfb exited (${code}) before reporting a display\n${stderr}`));
    });
  });
  xvfb.stdio[3].unref?.();

  const env = { DISPLAY: display };
  let tiles = 0;
  const rig = {
    display,
    env,
    home,
    xvfb,
    wm: null,
    // Runs an X client synchronously against this display; returns spawnSync's result.
    run(cmd, cmdArgs = [], opts = {}) {
      return spawnSync(cmd, cmdArgs, { encoding: 'utf8', timeout: 10000, ...opts, env: { ...process.env, ...env, ...(opts.env ?? {}) } });
    },
    // Starts a long-running X client against this display; it is stopped with the rig.
    spawn(cmd, cmdArgs = [], opts = {}) {
      const child = track(spawn(cmd, cmdArgs, { stdio: 'ignore', ...opts, env: { ...process.env, ...env, ...(opts.env ?? {}) } }));
      rig.children.push(child);
      return child;
    },
    children: [],
    async stop() {
      for (const child of [...rig.children].reverse()) child.kill('SIGKILL');
      xvfb.kill('SIGTERM');
      await waitExit(xvfb, 3000);
      xvfb.kill('SIGKILL');
      rmSync(home, { recursive: true, force: true });
    },
    // Holds a passive grab of Ctrl+Alt+Super+Shift+`keysym` on the root, as a desktop's
    // shortcut daemon would; resolves with the helper once the server has accepted the grab.
    // It is stopped with the rig, or earlier with kill().
    async grabChord(keysym) {
      const child = rig.spawn(fixturePath('quorvel-grab-key'), [keysym], { stdio: ['ignore', 'pipe', 'inherit'] });
      await new Promise((res, rej) => {
        child.stdout.once('data', res);
        child.once('exit', (code) => rej(new Error(`quorvel-grab-key ${keysym} exited (${code}) before its grab`)));
      });
      return child;
    },
    // Opens a top-level window with the given WM_CLASS (instance, class), standing in for an
    // application; resolves once it is mapped, with { id: '0x…', child }.
    async window(instance, cls, title = cls) {
      const child = rig.spawn(testWindowPath(), [instance, cls, title], { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.setEncoding('utf8');
      child.stderr.setEncoding('utf8');
      child.stderr.on('data', (d) => (err += d));
      const id = await new Promise((res, rej) => {
        const timer = setTimeout(() => rej(new Error(`window ${cls} was not mapped within 20 s ${err}`)), 20000);
        child.stdout.on('data', (d) => {
          out += d;
          const m = /^(0x[0-9a-f]+)\n/.exec(out);
          if (m) {
            clearTimeout(timer);
            res(m[1]);
          }
        });
        child.on('exit', (code) => {
          clearTimeout(timer);
          rej(new Error(`window ${cls} exited (${code}) ${err}`));
        });
      });
      child.stdout.unref?.();
      child.stderr.unref?.();
      return { id, child };
    },
    // Paints the root window, so a capture has known content: a solid colour ({ solid: '#rrggbb' })
    // or a pattern tiled from the top-left corner ({ rows: ['0110', ...], fg, bg }: '1' is fg).
    // Returns once the server has drawn it.
    paintRoot({ solid, rows, fg = '#ffffff', bg = '#000000' }) {
      let args;
      if (solid !== undefined) {
        args = ['-solid', solid];
      } else {
        const file = join(home, `tile-${++tiles}.xbm`);
        writeFileSync(file, xbm(rows));
        args = ['-bitmap', file, '-fg', fg, '-bg', bg];
      }
      const r = rig.run('xsetroot', args);
      if (r.status !== 0) throw new Error(`xsetroot ${args.join(' ')} failed on ${display}: ${r.stderr}`);
    },
    // Stops the X server alone (clients see it vanish), for "the display went away" cases.
    async killServer() {
      xvfb.kill('SIGKILL');
      await waitExit(xvfb, 3000);
    },
  };
  if (cleanup) after(() => rig.stop());

  if (monitors) {
    let left = 0;
    for (const [i, [w, h]] of monitors.entries()) {
      // Physical sizes at 96 dpi; RandR wants them but nothing here reads them.
      const geometry = `${w}/${Math.round(w / 3.78)}x${h}/${Math.round(h / 3.78)}+${left}+0`;
      const r = rig.run('xrandr', ['--setmonitor', `rig-${i}`, geometry, 'none']);
      if (r.status !== 0) throw new Error(`xrandr --setmonitor failed on ${display}: ${r.stderr}`);
      left += w;
    }
    rig.run('xrandr', ['--delmonitor', 'screen']);
  }

  if (wm) {
    rig.wm = rig.spawn('openbox', ['--sm-disable'], { env: { HOME: home } });
    // openbox claims the screen (_NET_SUPPORTING_WM_CHECK) before it has loaded its theme and
    // started managing windows; the desktop properties come after that, so a window mapped from
    // then on is managed at once.
    const deadline = Date.now() + 20000;
    for (;;) {
      const r = rig.run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK', '_NET_CURRENT_DESKTOP']);
      if (r.status === 0 && /window id/.test(r.stdout) && /_NET_CURRENT_DESKTOP\(CARDINAL\) = \d/.test(r.stdout)) break;
      if (Date.now() > deadline) throw new Error(`openbox did not start on ${display}`);
      await new Promise((r2) => setTimeout(r2, 50));
    }
  }
  return rig;
}
