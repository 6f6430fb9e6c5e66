// A private KDE Plasma desktop for the tests, as Debian 12's Plasma runs it: KWin headless on a
// virtual output, its own session bus, pipewire, xdg-desktop-portal with KDE's backend, all as
// the rig's user (see waylandrig.mjs). KDE's portal takes the picture through KWin without
// asking, and saves it in the user's Pictures folder first; without that folder it answers 1.
//
//   const kde = await startKde();             // throws RigUnavailable where it cannot run
//   await kde.nativeWindow('c81e0a');
//   rmSync(kde.pictures, { recursive: true }) // a user without ~/Pictures
//
// Two things a real session does for KWin are done here: kbuildsycoca5 runs first (KWin lets
// only programs it finds in that cache, such as the portal, take screenshots), and kwin_wayland
// runs as a copy without its file capability (CAP_SYS_RESOURCE), which a container without that
// capability cannot execute. No XWayland: the X side is covered by the sway desktop.

import { chownSync, copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after } from 'node:test';
import { addBus, makeRig, privateDir, rigUser, until } from './waylandrig.mjs';
import { RigUnavailable, nativeWindow, portalDir } from './gnomerig.mjs';

const BACKEND = '/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde';

// Why a KDE Plasma desktop cannot run here, or null.
export function kdeMissing() {
  for (const path of ['/usr/bin/kwin_wayland', '/usr/bin/kbuildsycoca5', BACKEND, '/usr/libexec/xdg-desktop-portal']) {
    if (!existsSync(path)) return `${path} is missing (scripts/setup.sh --test installs KDE Plasma's packages)`;
  }
  return null;
}

export async function startKde({ size = [1280, 800], cleanup = true } = {}) {
  const missing = kdeMissing();
  if (missing) throw new RigUnavailable(missing);
  const user = rigUser();
  const runDir = privateDir(user, 'quorvel-kde-');
  const home = join(runDir, 'home');
  const pictures = join(home, 'Pictures');
  const bin = join(runDir, 'bin');
  for (const dir of [home, pictures, bin]) {
    mkdirSync(dir);
    if (process.getuid() === 0) chownSync(dir, user.uid, user.gid);
  }
  // A copy keeps the name: KWin's own platform plugin loads only into a program of that name.
  const kwin = join(bin, 'kwin_wayland');
  copyFileSync('/usr/bin/kwin_wayland', kwin);
  if (process.getuid() === 0) chownSync(kwin, user.uid, user.gid);
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    LANG: 'C.UTF-8',
    XDG_RUNTIME_DIR: runDir,
    XDG_CURRENT_DESKTOP: 'KDE',
    KDE_FULL_SESSION: 'true',
    XDG_SESSION_TYPE: 'wayland',
    XDG_DESKTOP_PORTAL_DIR: portalDir(runDir, ['kde.portal']),
  };
  const rig = makeRig(user, runDir, env);
  rig.pictures = pictures;
  if (cleanup) after(() => rig.stop());
  try {
    await addBus(rig, true);
    const cache = rig.run('kbuildsycoca5', ['--noincremental'], { timeout: 60000 });
    if (cache.status !== 0) throw new Error(`kbuildsycoca5 failed: ${cache.stderr}`);
    const pw = rig.spawn('pipewire');
    await until('pipewire did not start', 20000, () => existsSync(join(runDir, 'pipewire-0')), () => pw.stderr.slice(-2000));
    rig.kwin = rig.spawn(kwin, ['--virtual', '--width', String(size[0]), '--height', String(size[1]), '--socket', 'wayland-0']);
    await until('KWin did not start', 60000, () => existsSync(join(runDir, 'wayland-0')) && rig.hasName('org.kde.KWin.ScreenShot2'), () => rig.kwin.stderr.slice(-2000));
    env.WAYLAND_DISPLAY = 'wayland-0';
    const backend = rig.spawn(BACKEND, [], { env: { QT_QPA_PLATFORM: 'wayland' } });
    await until('xdg-desktop-portal-kde did not take its name', 20000, () => rig.hasName('org.freedesktop.impl.portal.desktop.kde'), () => backend.stderr.slice(-2000));
    rig.backend = backend;
    rig.portal = rig.spawn('/usr/libexec/xdg-desktop-portal');
    await until('xdg-desktop-portal did not take its name', 20000, () => rig.hasName('org.freedesktop.portal.Desktop'), () => rig.portal.stderr.slice(-2000));
  } catch (e) {
    await rig.stop();
    throw new RigUnavailable(`the KDE Plasma desktop did not start: ${e.message}`);
  }

  rig.nativeWindow = (rrggbb) => nativeWindow(rig, rrggbb);
  return rig;
}
