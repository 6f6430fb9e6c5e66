// A private PulseAudio server for audio tests: two null sinks, "speakers" (what a call would
// play) and "micfeed" (stands in for a microphone), whose monitor sources the service records
// through ALSA's pulse plugin. The server listens on its own socket in a scratch directory, and
// the service gets a private HOME whose .asoundrc defines the ALSA devices, so nothing of the
// machine's own sound setup is used or touched.
//
//   const rig = await startPulseRig({ blackhole: true });
//   const svc = await startService({ env: { ...rig.env, ... } });
//   await rig.say('speakers', 'What is a hash map?');   // speech into a sink, resolves when played
//   const wav = await rig.speech('...'); await rig.play('micfeed', wav);   // the same in two steps
//   const leak = await rig.leak({ delayMs: 40, db: -6 });  // the speakers heard by the microphone
//   await rig.stop();
//
// With { blackhole: true } the ALSA device "blackhole" records the speakers' monitor (what
// scripts/add-blackhole-device.sh sets up for a user); the default input device is the
// micfeed monitor. Extra ALSA text can be appended with { asoundrc }.

import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after } from 'node:test';
import { promisify } from 'node:util';
import { killAtExit } from './service.mjs';

const run = promisify(execFile);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startPulseRig({ blackhole = true, asoundrc = '', cleanup = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-pulse-'));
  const runtime = join(dir, 'run');
  const home = join(dir, 'home');
  const state = join(dir, 'state');
  for (const d of [runtime, home, state, join(home, '.config', 'pulse')]) {
    mkdirSync(d, { recursive: true, mode: 0o700 });
  }
  const socket = join(runtime, 'native');
  const script = join(dir, 'rig.pa');
  writeFileSync(script, [
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    'load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers',
    'load-module module-null-sink sink_name=micfeed sink_properties=device.description=Microphone_feed',
    'set-default-sink speakers',
    'set-default-source micfeed.monitor',
    '',
  ].join('\n'));
  // Clients must never start a server of their own when ours is gone.
  writeFileSync(join(home, '.config', 'pulse', 'client.conf'), 'autospawn = no\n');
  let alsa = '';
  if (blackhole) alsa += 'pcm.blackhole {\n  type pulse\n  device "speakers.monitor"\n}\n';
  writeFileSync(join(home, '.asoundrc'), alsa + asoundrc);

  const baseEnv = { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: join(home, '.config') };
  const server = `unix:${socket}`;
  let child = null;
  let log = '';
  let exited = false;
  // Also used by restart(): the same server again, on the same socket.
  const launch = () => {
    exited = false;
    child = spawn('pulseaudio', ['-n', '-F', script, '--daemonize=no', '--exit-idle-time=-1',
      '--use-pid-file=no', '--disable-shm=yes', '--log-target=stderr', '--system=no',
      '--realtime=no', '--high-priority=no'], {
      env: { ...baseEnv, PULSE_RUNTIME_PATH: runtime, PULSE_STATE_PATH: state },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    killAtExit(child);
    child.unref();
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (c) => (log += c));
    child.stderr.unref?.();
    child.on('exit', () => {
      exited = true;
    });
  };
  launch();

  const env = { ...baseEnv, PULSE_SERVER: server };
  // A real output plays all the time, if only silence, so its monitor delivers sound as it
  // comes. An idle null sink instead renders in blocks of its maximum latency (2 s), and a
  // recording from its monitor would get its first samples only after that long. Each sink
  // therefore gets a stream of silence for the life of the rig, at 50 ms latency, about what
  // a call application asks for: the sink then renders (and its monitor delivers) in 50 ms
  // steps, which also sets how often a recorder of the monitor wakes up.
  const keepAwake = [];
  const startKeepAwake = () => {
    for (const sink of ['speakers', 'micfeed']) {
      const p = spawn('pacat', ['-s', server, '-p', '--raw', '--latency-msec=50', `--device=${sink}`,
        '/dev/zero'], { env, stdio: 'ignore' });
      killAtExit(p);
      p.unref();
      keepAwake.push(p);
    }
  };
  const rig = {
    dir,
    home,
    server,
    env: { HOME: home, PULSE_SERVER: server, XDG_RUNTIME_DIR: runtime,
      XDG_CONFIG_HOME: join(home, '.config') },
    get log() {
      return log;
    },
    async pactl(...args) {
      const { stdout } = await run('pactl', ['-s', server, ...args], { env });
      return stdout;
    },
    // How many recording streams are connected to the server right now.
    async recorders() {
      const out = await rig.pactl('list', 'short', 'source-outputs');
      return out.trim().split('\n').filter(Boolean).length;
    },
    // Speech as a WAV file made by espeak-ng; its path. Made ahead of time, so that playing
    // starts at once even on a busy machine.
    async speech(text) {
      const wav = join(dir, `say-${Date.now()}-${Math.random().toString(36).slice(2)}.wav`);
      await run('espeak-ng', ['-v', 'en', '-s', '150', '-w', wav, text]);
      return wav;
    },
    // Plays a WAV file into the sink; resolves once it has been played.
    async play(sink, wav) {
      await run('paplay', ['-s', server, `--device=${sink}`, wav], { env });
    },
    // Speaks `text` into the sink and resolves once it has been played.
    async say(sink, text) {
      const wav = await rig.speech(text);
      await rig.play(sink, wav);
      rmSync(wav, { force: true });
    },
    // Routes the speakers into the microphone as a laptop without headphones does: a loopback
    // from the speakers' monitor into micfeed, `delayMs` late and `db` down (0 to -12). With
    // `room`, a second path, later and weaker, as a room's reflection adds ({ delayMs, db }).
    // Resolves with { remove() } once the sound server plays the path(s).
    // `steady`: the loopback never adjusts its rate, as a room's path never does (by default it
    // resamples to hold its latency, and its delay wanders by up to ~0.4 ms per second, as between
    // a microphone and speakers on two sound cards).
    async leak({ delayMs = 40, db = -6, room = null, steady = false } = {}) {
      const paths = [await loopback(rig, delayMs, db, steady)];
      if (room) paths.push(await loopback(rig, room.delayMs, room.db, steady));
      return {
        async remove() {
          for (const id of paths) await rig.pactl('unload-module', String(id));
        },
      };
    },
    // Ends the sound server, as a crash would; stop() still cleans up.
    async kill() {
      if (exited) return;
      const keepAlive = setInterval(() => {}, 1 << 30);
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGKILL');
      await gone;
      clearInterval(keepAlive);
    },
    // Ends the sound server (SIGTERM, as a restart does, or SIGKILL) and starts it again on
    // the same socket with the same sinks; resolves once both monitors deliver again.
    async restart(signal = 'SIGTERM') {
      for (const p of keepAwake.splice(0)) p.kill('SIGKILL');
      if (!exited) {
        const keepAlive = setInterval(() => {}, 1 << 30);
        const gone = new Promise((r) => child.once('exit', r));
        child.kill(signal);
        await gone;
        clearInterval(keepAlive);
      }
      rmSync(socket, { force: true });
      launch();
      await ready(Date.now() + 20000);
    },
    async stop() {
      for (const p of keepAwake) p.kill('SIGKILL');
      if (!exited) {
        child.kill('SIGKILL');
        // The child is unreferenced: keep the loop alive while waiting for it.
        const keepAlive = setInterval(() => {}, 1 << 30);
        await new Promise((r) => (exited ? r() : child.once('exit', r)));
        clearInterval(keepAlive);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  if (cleanup) after(() => rig.stop());

  const ready = async (deadline) => {
    for (;;) {
      if (exited) throw new Error(`pulseaudio ended at start:\n${log}`);
      if (existsSync(socket)) {
        try {
          await rig.pactl('info');
          break;
        } catch {}
      }
      if (Date.now() > deadline) {
        await rig.stop();
        throw new Error(`pulseaudio did not come up within 20 s:\n${log}`);
      }
      await sleep(50);
    }
    startKeepAwake();
    // Both silence streams are connected once every sink has an input.
    for (;;) {
      const inputs = await rig.pactl('list', 'short', 'sink-inputs');
      if (inputs.trim().split('\n').filter(Boolean).length >= 2) break;
      if (Date.now() > deadline) throw new Error('pacat did not connect to the rig');
      await sleep(50);
    }
    // Connected is not yet rendering: on a busy machine a sink's first block has come seconds
    // later, and a recording started meanwhile got nothing. Wait until both monitors deliver.
    for (const sink of ['speakers', 'micfeed']) {
      if (!(await monitorDelivers(server, env, sink, Math.max(deadline - Date.now(), 10000)))) {
        await rig.stop();
        throw new Error(`the monitor of ${sink} delivered no sound:\n${log}`);
      }
    }
  };
  await ready(Date.now() + 20000);
  return rig;
}

// One loopback from the speakers' monitor into micfeed; its module id. The loopback's volume
// scales amplitude by (percent/100)^3, so `db` of attenuation is 100·10^(db/60) percent.
async function loopback(rig, delayMs, db, steady = false) {
  const id = (await rig.pactl('load-module', 'module-loopback', 'source=speakers.monitor',
    'sink=micfeed', `latency_msec=${delayMs}`, 'source_dont_move=true', 'sink_dont_move=true',
    'remix=no', ...(steady ? ['adjust_time=0'] : []))).trim();
  const deadline = Date.now() + 10000;
  for (;;) {
    const list = await rig.pactl('list', 'sink-inputs');
    const input = list.split(/\n(?=Sink Input #)/).find((b) => new RegExp(`Owner Module: ${id}\\b`).test(b));
    const num = input && /^Sink Input #(\d+)/m.exec(input);
    if (num) {
      const percent = Math.round(100 * 10 ** (db / 60) * 100) / 100;
      await rig.pactl('set-sink-input-volume', num[1], `${percent}%`);
      return id;
    }
    if (Date.now() > deadline) throw new Error(`the loopback (module ${id}) never played`);
    await sleep(20);
  }
}

// Reads a moment of sound from the sink's monitor: true once 0.1 s of it has arrived.
function monitorDelivers(server, env, sink, timeoutMs) {
  return new Promise((res) => {
    const p = spawn('parec', ['-s', server, `--device=${sink}.monitor`, '--raw', '--format=s16le',
      '--rate=16000', '--channels=1', '--latency-msec=50'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    killAtExit(p);
    let bytes = 0;
    const done = (ok) => {
      clearTimeout(timer);
      p.kill('SIGKILL');
      res(ok);
    };
    const timer = setTimeout(() => done(false), timeoutMs);
    p.stdout.on('data', (d) => {
      bytes += d.length;
      if (bytes >= 3200) done(true);
    });
    p.on('exit', () => done(bytes >= 3200));
  });
}
