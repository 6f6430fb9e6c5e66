// A private GNOME desktop for the tests, as Debian 12's GNOME runs it: gnome-shell 43 (mutter)
// headless on a virtual monitor, with its own system and session buses, pipewire,
// xdg-desktop-portal with GNOME's backend and the permission store, all as the rig's user (see
// waylandrig.mjs). The shell asks before a program may take screenshots ("Allow Applications to
// Take Screenshots?"); the answer can be preset in the permission store, or given at the dialog
// with keys through mutter's RemoteDesktop D-Bus API, as a person would.
//
//   const gn = await startGnome();            // throws RigUnavailable where it cannot run
//   await gn.setScreenshots('yes');           // or 'no', or null: ask again
//   await gn.nativeWindow('c81e0a');
//   await gn.waitForDialog(); await gn.press(KEY.Tab, KEY.Return);   // "Allow"
//
// Without XWayland (--no-x11): mutter insists on a /tmp/.X11-unix that every user may write,
// which a test machine need not have, and the X side is covered by the sway desktop.

import { copyFileSync, existsSync, mkdirSync, chownSync } from 'node:fs';
import { join } from 'node:path';
import { after } from 'node:test';
import { addBus, fixturePath, makeRig, privateDir, rigUser, until } from './waylandrig.mjs';

export const KEY = { Tab: 0xff09, Return: 0xff0d, Escape: 0xff1b };

// A desktop that cannot start on this machine: the tests that need it are skipped with `message`.
export class RigUnavailable extends Error {}

const PORTALS = '/usr/share/xdg-desktop-portal/portals';

// Why a GNOME desktop cannot run here, or null.
export function gnomeMissing() {
  for (const path of ['/usr/bin/gnome-shell', '/usr/libexec/xdg-desktop-portal-gnome', '/usr/libexec/xdg-desktop-portal', '/usr/libexec/xdg-permission-store', `${PORTALS}/gnome-shell.portal`]) {
    if (!existsSync(path)) return `${path} is missing (scripts/setup.sh --test installs GNOME's packages)`;
  }
  return null;
}

// The portal sees only the given backends, as on a machine with only that desktop installed
// (xdg-desktop-portal would otherwise try every backend it finds for the interfaces GNOME's lacks).
export function portalDir(runDir, files) {
  const dir = join(runDir, 'portals');
  mkdirSync(dir);
  for (const f of files) copyFileSync(join(PORTALS, f), join(dir, f));
  return dir;
}

// A native Wayland window of one colour on `rig`'s desktop; resolves once it is drawn.
export async function nativeWindow(rig, rrggbb) {
  const win = rig.spawn(fixturePath('quorvel-wayland-window'), [rrggbb]);
  await win.waitForStdout('DRAWN\n', 20000);
  return win;
}

export async function startGnome({ size = [1280, 800], cleanup = true } = {}) {
  const missing = gnomeMissing();
  if (missing) throw new RigUnavailable(missing);
  const user = rigUser();
  const runDir = privateDir(user, 'quorvel-gnome-');
  const home = join(runDir, 'home');
  mkdirSync(home);
  if (process.getuid() === 0) chownSync(home, user.uid, user.gid);
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    LANG: 'C.UTF-8',
    XDG_RUNTIME_DIR: runDir,
    XDG_CURRENT_DESKTOP: 'GNOME',
    XDG_SESSION_TYPE: 'wayland',
    XDG_DESKTOP_PORTAL_DIR: portalDir(runDir, ['gnome.portal', 'gnome-shell.portal']),
  };
  const rig = makeRig(user, runDir, env);
  if (cleanup) after(() => rig.stop());
  try {
    // gnome-shell will not start without a system bus (logind, accounts, power: it gets on
    // without them, but not without the bus).
    await addBus(rig, false, 'system');
    await addBus(rig, true);
    const pw = rig.spawn('pipewire');
    await until('pipewire did not start', 20000, () => existsSync(join(runDir, 'pipewire-0')), () => pw.stderr.slice(-2000));
    const shell = rig.spawn('gnome-shell', ['--wayland', '--headless', '--no-x11', `--virtual-monitor=${size[0]}x${size[1]}`]);
    rig.shell = shell;
    await shell.waitForStderr(/GNOME Shell started at/, 60000);
    env.WAYLAND_DISPLAY = 'wayland-0';
    const backend = rig.spawn('/usr/libexec/xdg-desktop-portal-gnome');
    await until('xdg-desktop-portal-gnome did not take its name', 20000, () => rig.hasName('org.freedesktop.impl.portal.desktop.gnome'), () => backend.stderr.slice(-2000));
    rig.portal = rig.spawn('/usr/libexec/xdg-desktop-portal');
    await until('xdg-desktop-portal did not take its name', 20000, () => rig.hasName('org.freedesktop.portal.Desktop'), () => rig.portal.stderr.slice(-2000));
  } catch (e) {
    await rig.stop();
    throw new RigUnavailable(`the GNOME desktop did not start: ${e.message}`);
  }

  const store = (method, ...args) =>
    rig.run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.impl.portal.PermissionStore', '--object-path', '/org/freedesktop/impl/portal/PermissionStore', '--method', `org.freedesktop.impl.portal.PermissionStore.${method}`, ...args]);
  // What the portal remembers for screenshots by programs outside a sandbox (app id ""):
  // 'yes', 'no', or null for nothing (the portal then asks).
  rig.setScreenshots = (answer) => {
    const r = answer ? store('SetPermission', 'screenshot', 'true', 'screenshot', '', `['${answer}']`) : store('DeletePermission', 'screenshot', 'screenshot', '');
    // Deleting what is not there is fine: the store then has nothing, as wanted.
    if (r.status !== 0 && !(answer === null && /NotFound/.test(r.stderr))) throw new Error(`permission store: ${r.stderr}`);
  };
  rig.screenshots = () => {
    const r = store('Lookup', 'screenshot', 'screenshot');
    return /'': \['(\w+)'\]/.exec(r.stdout)?.[1] ?? null;
  };
  rig.nativeWindow = (rrggbb) => nativeWindow(rig, rrggbb);
  // Resolves once the shell shows the portal's permission dialog.
  rig.waitForDialog = (ms = 20000) =>
    until('no permission dialog on the screen', ms, () => {
      const r = rig.run('gdbus', ['introspect', '--session', '--dest', 'org.gnome.Shell.Portal', '--object-path', '/org/freedesktop/portal/desktop/request', '--recurse']);
      return r.status === 0 && r.stdout.includes('org.freedesktop.impl.portal.Request');
    });
  // Presses and releases each key in turn (X keysyms), through one RemoteDesktop session.
  let keys = null;
  rig.press = async (...keysyms) => {
    if (!keys) {
      keys = rig.spawn(fixturePath('quorvel-mutter-keys'), [], { stdio: ['pipe', 'pipe', 'pipe'] });
      await keys.waitForStdout(/READY\n/, 10000);
    }
    for (const k of keysyms) {
      const before = (keys.stdout.match(/^(OK|ERROR)/gm) ?? []).length;
      keys.writeLine(k.toString(16));
      await until(`key ${k.toString(16)} was not pressed`, 10000, () => (keys.stdout.match(/^(OK|ERROR)/gm) ?? []).length > before);
      if (/ERROR.*\n$/.test(keys.stdout)) throw new Error(`key ${k.toString(16)}: ${keys.stdout}`);
    }
  };
  return rig;
}
