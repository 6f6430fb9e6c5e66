// A private Wayland desktop for the tests: sway headless with XWayland, its own D-Bus session
// bus, pipewire and the screenshot portal (xdg-desktop-portal with the wlr backend, which takes
// the picture with grim and asks nobody), as on a Debian 12 sway desktop. Nothing here touches
// the machine's own desktop or bus: children get the session only through rig.env.
//
//   const wl = await startWayland();
//   await wl.nativeWindow('c81e0a'); await wl.x11Window('1e8c3c');
//   await wl.waitForColours(['c81e0a', '1e8c3c']);
//   startService({ env: { ...wl.env, ... }, ...wl.user });   // the portal serves only its own user
//
// sway refuses to run as root and the portal refuses a root caller, so when the tests run as
// root the whole desktop and the service under test run as the unprivileged user quorvel-rig
// (made by scripts/setup.sh --test); as anyone else, as that user.
//
// The wlr backend always writes its picture to /tmp/out.png, so two such desktops at once would
// take each other's pictures: a lock file keeps them one at a time across test processes.
//
// startSessionBus() alone gives a bare private bus (no activatable services), for a stand-in
// portal (startFakePortal) or for none at all.

import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, closeSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, unlinkSync, writeFileSync, writeSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { tmpdir } from 'node:os';
import { after } from 'node:test';
import { binaryPath, repoRoot, sleep, Proc } from './service.mjs';

export const RIG_USER = 'quorvel-rig';
const WLR_PICTURE = '/tmp/out.png';
const LOCK = '/tmp/quorvel-wayland-rig.lock';

// { uid, gid } to run the desktop and the service as: quorvel-rig under root, else ourselves.
export function rigUser() {
  if (process.getuid() !== 0) return { uid: process.getuid(), gid: process.getgid() };
  const r = spawnSync('id', ['-u', RIG_USER], { encoding: 'utf8' });
  const g = spawnSync('id', ['-g', RIG_USER], { encoding: 'utf8' });
  if (r.status !== 0 || g.status !== 0) throw new Error(`user ${RIG_USER} is missing: run scripts/setup.sh --test`);
  return { uid: Number(r.stdout), gid: Number(g.stdout) };
}

// A test program built beside the binary under test, or in the default build.
export function fixturePath(name) {
  for (const dir of [dirname(binaryPath()), join(repoRoot, 'build', 'bin')]) {
    const path = join(dir, name);
    if (existsSync(path)) return runnable(path);
  }
  throw new Error(`${name} not built (cmake --build build --target ${name})`);
}

// `path`, or a copy of it that the rig's user can run: a build inside a home directory that user
// cannot enter (/root/...) is copied once per test process to a directory it can.
let copies = null;
export function runnable(path) {
  if (process.getuid() !== 0) return path;
  const user = rigUser();
  if (spawnSync('test', ['-x', path], { uid: user.uid, gid: user.gid }).status === 0) return path;
  if (!copies) {
    copies = mkdtempSync(join(tmpdir(), 'quorvel-rig-bin-'));
    chmodSync(copies, 0o755);
    const dir = copies;
    process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  }
  const copy = join(copies, basename(path));
  if (!existsSync(copy)) {
    copyFileSync(path, copy);
    chmodSync(copy, 0o755);
  }
  return copy;
}

function waitExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((res) => {
    const t = setTimeout(res, ms);
    child.once('exit', () => {
      clearTimeout(t);
      res();
    });
  });
}

export async function until(what, ms, check, describe = () => '') {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what} within ${ms} ms${describe()}`);
    await sleep(50);
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// One desktop with the wlr portal at a time on this machine (see /tmp/out.png above).
async function takeLock() {
  await until('the Wayland rig lock was not freed', 120000, () => {
    try {
      const fd = openSync(LOCK, 'wx');
      writeSync(fd, String(process.pid));
      closeSync(fd);
      return true;
    } catch {
      const owner = Number(readFileSync(LOCK, 'utf8') || 0);
      if (owner && !alive(owner)) rmSync(LOCK, { force: true });
      return false;
    }
  });
}

function releaseLock() {
  try {
    if (Number(readFileSync(LOCK, 'utf8')) === process.pid) unlinkSync(LOCK);
  } catch {}
}

// A directory only the rig's user can enter, as XDG_RUNTIME_DIR is.
export function privateDir(user, prefix) {
  const dir = mkdtempSync(join('/tmp', prefix));
  if (process.getuid() === 0) chownSync(dir, user.uid, user.gid);
  return dir;
}

export function makeRig(user, runDir, env) {
  const rig = {
    user,
    runDir,
    env,
    children: [],
    // Starts a long-running program as the rig's user in its session; stopped with the rig.
    spawn(cmd, args = [], opts = {}) {
      const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts, uid: user.uid, gid: user.gid, env: { ...rig.env, ...(opts.env ?? {}) } });
      const proc = new Proc(child, cmd);
      rig.children.push(proc);
      return proc;
    },
    // Runs a program as the rig's user in its session, to its end; spawnSync's result.
    run(cmd, args = [], opts = {}) {
      return spawnSync(cmd, args, { encoding: 'utf8', timeout: 10000, ...opts, uid: user.uid, gid: user.gid, env: { ...rig.env, ...(opts.env ?? {}) } });
    },
    // Whether a name is owned on the rig's bus.
    hasName(name) {
      const r = rig.run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', name]);
      return r.status === 0 && /true/.test(r.stdout);
    },
    async stop() {
      for (const p of [...rig.children].reverse()) p.kill('SIGTERM');
      await Promise.all(rig.children.map((p) => waitExit(p.child, 3000)));
      for (const p of rig.children) p.kill('SIGKILL');
      // The portal may have started the document portal on the rig's bus, which mounts a FUSE
      // file system at $XDG_RUNTIME_DIR/doc and is none of our children: unmount it (lazily,
      // it may still be busy) so the directory can go.
      const doc = join(runDir, 'doc');
      if (existsSync(doc)) {
        spawnSync('fusermount3', ['-u', '-z', doc]);
        spawnSync('fusermount', ['-u', '-z', doc]);
        spawnSync('umount', ['-l', doc]);
      }
      try {
        rmSync(runDir, { recursive: true, force: true });
      } catch (e) {
        // A mount that would not go leaves a directory in /tmp, never a broken next test.
        console.error(`the Wayland rig's directory ${runDir} stays: ${e.message}`);
      }
    },
  };
  return rig;
}

function busConfig(runDir, activation, type = 'session') {
  return `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>${type}</type>
  <listen>unix:path=${runDir}/${type === 'session' ? 'bus' : 'system_bus'}</listen>
  <auth>EXTERNAL</auth>
  ${activation ? '<standard_session_servicedirs/>' : ''}
  <policy context="default">
    <!-- The rig's user, and root for tests that run a program as root on purpose. -->
    <allow user="root"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;
}

// Starts the rig's session bus; its address goes into rig.env. With activation, the bus starts
// the machine's session services on demand (the real portal needs its permission store).
// type 'system': a private stand-in for the machine's system bus (DBUS_SYSTEM_BUS_ADDRESS),
// which a full desktop shell insists on reaching; nothing answers on it.
export async function addBus(rig, activation, type = 'session') {
  const conf = join(rig.runDir, `${type}-bus.conf`);
  writeFileSync(conf, busConfig(rig.runDir, activation, type));
  const bus = rig.spawn('dbus-daemon', ['--nofork', '--print-address=1', `--config-file=${conf}`]);
  const m = await bus.waitForStdout(/^(unix:\S+)\n/, 10000);
  rig.env[type === 'session' ? 'DBUS_SESSION_BUS_ADDRESS' : 'DBUS_SYSTEM_BUS_ADDRESS'] = m[1];
  return bus;
}

// A private session bus and nothing on it. { cleanup: false } leaves stopping to the caller.
export async function startSessionBus({ cleanup = true } = {}) {
  const user = rigUser();
  const runDir = privateDir(user, 'quorvel-bus-');
  const rig = makeRig(user, runDir, { PATH: process.env.PATH, HOME: runDir, XDG_RUNTIME_DIR: runDir });
  if (cleanup) after(() => rig.stop());
  await addBus(rig, false);
  return rig;
}

// A stand-in portal on `bus` (see tests/fixtures/wayland/fake_portal.c for its arguments);
// resolves once it owns the portal's name.
export async function startFakePortal(bus, args) {
  const proc = bus.spawn(fixturePath('quorvel-fake-portal'), args);
  await proc.waitForStdout('READY\n', 10000);
  return proc;
}

// sway on a headless output of `size`, XWayland on demand, the bus, pipewire and the portal.
// wallpaper: a picture file to fill the output with instead of the plain background colour.
// stuckGrim: the portal's grim never finishes, so the real portal keeps the caller waiting, as
// GNOME's does while its permission dialog is open.
export async function startWayland({ size = [1280, 800], background = '203040', wallpaper, stuckGrim = false, cleanup = true } = {}) {
  const user = rigUser();
  await takeLock();
  // A picture left by an earlier desktop (perhaps another user's) would stop grim from writing.
  rmSync(WLR_PICTURE, { force: true });
  const runDir = privateDir(user, 'quorvel-wl-');
  const home = join(runDir, 'home');
  mkdirSync(home);
  if (process.getuid() === 0) chownSync(home, user.uid, user.gid);
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: runDir,
    XDG_CURRENT_DESKTOP: 'sway',
    XDG_SESSION_TYPE: 'wayland',
    WLR_BACKENDS: 'headless',
    WLR_LIBINPUT_NO_DEVICES: '1',
    WLR_RENDERER: 'pixman',
  };
  const rig = makeRig(user, runDir, env);
  const stop = rig.stop;
  rig.stop = async () => {
    try {
      await stop();
      rmSync(WLR_PICTURE, { force: true });
    } finally {
      releaseLock();
    }
  };
  if (cleanup) after(() => rig.stop());
  try {
    const conf = join(runDir, 'sway.conf');
    writeFileSync(conf, [
      'xwayland enable',
      `output HEADLESS-1 resolution ${size[0]}x${size[1]} bg ${wallpaper ? `${wallpaper} fill` : `#${background} solid_color`}`,
      'default_border none',
      'default_floating_border none',
      // sway hands its children the X display it made for XWayland; that is how we learn it.
      `exec echo "$DISPLAY" > ${runDir}/x-display`,
      '',
    ].join('\n'));
    const sway = rig.spawn('sway', ['-c', conf]);
    rig.sway = sway;
    await until('sway did not start', 20000, () => existsSync(join(runDir, 'wayland-1')) && existsSync(join(runDir, 'x-display')) && readFileSync(join(runDir, 'x-display'), 'utf8').trim(), () => sway.stderr.slice(-2000));
    env.WAYLAND_DISPLAY = 'wayland-1';
    env.DISPLAY = readFileSync(join(runDir, 'x-display'), 'utf8').trim();

    await addBus(rig, true);
    // The wlr backend ends at once without pipewire.
    const pw = rig.spawn('pipewire');
    await until('pipewire did not start', 20000, () => existsSync(join(runDir, 'pipewire-0')), () => pw.stderr.slice(-2000));
    let portalEnv = {};
    if (stuckGrim) {
      const bin = join(runDir, 'stuck-bin');
      mkdirSync(bin);
      writeFileSync(join(bin, 'grim'), '#!/bin/sh\nexec sleep 30\n', { mode: 0o755 });
      if (process.getuid() === 0) chownSync(bin, user.uid, user.gid);
      portalEnv = { PATH: `${bin}:${process.env.PATH}` };
    }
    const xdpw = rig.spawn('/usr/libexec/xdg-desktop-portal-wlr', [], { env: portalEnv });
    await until('xdg-desktop-portal-wlr did not take its name', 20000, () => rig.hasName('org.freedesktop.impl.portal.desktop.wlr'), () => xdpw.stderr.slice(-2000));
    const xdp = rig.spawn('/usr/libexec/xdg-desktop-portal');
    await until('xdg-desktop-portal did not take its name', 20000, () => rig.hasName('org.freedesktop.portal.Desktop'), () => xdp.stderr.slice(-2000));
  } catch (e) {
    if (!cleanup) await rig.stop();
    throw e;
  }

  // A native Wayland window of one colour (foot with nothing in it and no cursor).
  // A terminal that ends before its window is drawn (a busy machine, a compositor not yet
  // ready for it) is started again while waitForColours waits, and what it said is in the error.
  const natives = [];
  const foot = (rrggbb) =>
    // In the rig's own directory: foot gives up (exit 230) in a working directory its user
    // cannot enter, as a checkout in a private temporary directory is.
    rig.spawn('foot', ['-o', `colors.background=${rrggbb}`, '-o', 'main.pad=0x0', 'sh', '-c', 'printf "\\033[?25l"; exec sleep 100000'], { cwd: runDir });
  rig.nativeWindow = (rrggbb) => {
    const w = { rrggbb, proc: foot(rrggbb), ended: [] };
    natives.push(w);
    return w.proc;
  };
  const restartEnded = () => {
    for (const w of natives) {
      if (!w.proc.exitInfo || w.ended.length >= 3) continue;
      w.ended.push(`foot ${w.rrggbb} ended (${JSON.stringify(w.proc.exitInfo)}): ${w.proc.stderr.slice(-500)}`);
      w.proc = foot(w.rrggbb);
    }
  };
  // An X11 window of one colour, through XWayland; resolves once it is drawn.
  rig.x11Window = async (rrggbb) => {
    const p = rig.spawn(fixturePath('quorvel-solid-window'), [rrggbb]);
    await p.waitForStdout(/^0x[0-9a-f]+\n/, 20000);
    return p;
  };
  // The screen as grim sees it: { width, height, pixel(x, y) -> [r, g, b] }.
  rig.grab = () => {
    const r = spawnSync('grim', ['-t', 'ppm', '-'], { env: rig.env, maxBuffer: 256 << 20, timeout: 10000 });
    if (r.status !== 0) throw new Error(`grim failed: ${r.stderr}`);
    return parsePPM(r.stdout);
  };
  // Resolves once every colour covers at least a tenth of the screen (windows are tiled side
  // by side, so each has far more); the picture the portal will take is then settled.
  rig.waitForColours = async (colours, ms = 20000) => {
    let last = {};
    await until(`colours ${colours.join(', ')} were not all on the screen`, ms, () => {
      restartEnded();
      const shot = rig.grab();
      last = coverage(shot, colours);
      return colours.every((c) => last[c] >= 0.1);
    }, () => ` (coverage ${JSON.stringify(last)}; ${natives.map((w) => [...w.ended, `foot ${w.rrggbb}: ${w.proc.exitInfo ? JSON.stringify(w.proc.exitInfo) : 'running'}, ${w.proc.stderr.slice(-500)}`].join('; ')).join('; ')})`);
  };
  // Lets root's programs use XWayland too (its access control admits only the desktop's user).
  rig.allowRootOnX = () => {
    const r = rig.run('xhost', ['+si:localuser:root']);
    if (r.status !== 0) throw new Error(`xhost failed: ${r.stderr}`);
  };
  return rig;
}

function parsePPM(buf) {
  // P6\n<w> <h>\n<max>\n<bytes>
  let pos = 0;
  const fields = [];
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(buf[pos]))) pos++;
    let start = pos;
    while (!/\s/.test(String.fromCharCode(buf[pos]))) pos++;
    fields.push(buf.subarray(start, pos).toString());
  }
  pos++;
  const [, w, h] = fields.map((f, i) => (i ? Number(f) : f));
  const data = buf.subarray(pos);
  return { width: w, height: h, pixel: (x, y) => [...data.subarray(3 * (y * w + x), 3 * (y * w + x) + 3)] };
}

export const rgbOf = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));

// The share of sampled pixels within 8 of each colour, on a grid of every 8th pixel.
export function coverage(img, colours) {
  const want = colours.map(rgbOf);
  const counts = colours.map(() => 0);
  let n = 0;
  for (let y = 0; y < img.height; y += 8) {
    for (let x = 0; x < img.width; x += 8) {
      n++;
      const p = img.pixel(x, y);
      want.forEach((c, i) => {
        if (c.every((v, k) => Math.abs(v - p[k]) <= 8)) counts[i]++;
      });
    }
  }
  return Object.fromEntries(colours.map((c, i) => [c, counts[i] / n]));
}
