// The screenshot portal's capture time on a private sway desktop (tests/lib/waylandrig.mjs):
// BM_Capture of screenshot_bench run as the desktop's user in its session, so every capture is
// a call to xdg-desktop-portal, grim writing the PNG, and our read, decode and removal of it.
// The desktop shows ../shared/bench/desktop-3840x2160.png (or QUORVEL_BENCH_IMAGE), scaled to
// the output, so the PNG is as hard to write and read as a real desktop's.
//
//   node bench/portal_capture.mjs [--size 3840x2160]        (21 repetitions, the median counts)
import { copyFileSync, chmodSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { repoRoot } from '../tests/lib/service.mjs';
import { runnable, startWayland } from '../tests/lib/waylandrig.mjs';

const { values } = parseArgs({ options: { size: { type: 'string', default: '3840x2160' } } });
const size = values.size.split('x').map(Number);
const source = process.env.QUORVEL_BENCH_IMAGE ?? join(repoRoot, '..', 'shared', 'bench', 'desktop-3840x2160.png');
const bench = join(repoRoot, 'build', 'bin', 'screenshot_bench');
for (const f of [source, bench]) if (!existsSync(f)) throw new Error(`missing ${f}`);

// The wallpaper where the desktop's user can read it.
const dir = mkdtempSync(join(tmpdir(), 'quorvel-portal-bench-'));
chmodSync(dir, 0o755);
const wallpaper = join(dir, 'desktop.png');
copyFileSync(source, wallpaper);
chmodSync(wallpaper, 0o644);

const wl = await startWayland({ size, wallpaper, cleanup: false });
try {
  await wl.waitForColours([], 20000);
  const r = wl.run(runnable(bench), ['--benchmark_filter=BM_Capture'], { timeout: 600000 });
  process.stdout.write(`portal capture on sway ${values.size} (xdg-desktop-portal 1.16 + wlr 0.7, grim):\n`);
  process.stdout.write(r.stdout.split('\n').filter((l) => /BM_Capture|Benchmark|^-+$/.test(l)).join('\n') + '\n');
  if (r.status !== 0) process.stderr.write(r.stderr);
} finally {
  await wl.stop();
  rmSync(dir, { recursive: true, force: true });
}
