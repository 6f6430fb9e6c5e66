// Spoken questions with real pauses for audio tests: espeak-ng says each sentence, and the
// sentences are joined with silence between them into one WAV file, as a person pausing
// between sentences would sound.

import { execFile } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// The PCM data and format of a WAV file as espeak-ng writes it (16-bit mono).
function readWav(path) {
  const buf = readFileSync(path);
  const rate = buf.readUInt32LE(24);
  let at = 12;
  while (at + 8 <= buf.length) {
    const id = buf.toString('latin1', at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    if (id === 'data') return { rate, pcm: buf.subarray(at + 8, Math.min(buf.length, at + 8 + size)) };
    at += 8 + size + (size % 2);
  }
  throw new Error(`${path}: no data chunk`);
}

function wavFile(rate, pcm) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + pcm.length, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(pcm.length, 40);
  return Buffer.concat([header, pcm]);
}

/**
 * Writes `sentences` spoken one after the other with `pauseSeconds` of silence between them
 * into dir; resolves with { path, seconds, sentences: [{ from, to }] } (seconds from the start).
 */
export async function speechWithPauses(dir, sentences, { pauseSeconds = 1.0, speed = 150 } = {}) {
  const parts = [];
  let rate = 0;
  for (const [i, text] of sentences.entries()) {
    const path = join(dir, `sentence-${process.pid}-${Date.now()}-${i}.wav`);
    await run('espeak-ng', ['-v', 'en', '-s', String(speed), '-w', path, text]);
    const wav = readWav(path);
    rate = wav.rate;
    parts.push(wav.pcm);
  }
  const pause = Buffer.alloc(2 * Math.round(rate * pauseSeconds));
  const pcm = [];
  const spans = [];
  let samples = 0;
  for (const [i, p] of parts.entries()) {
    if (i > 0) {
      pcm.push(pause);
      samples += pause.length / 2;
    }
    spans.push({ from: samples / rate, to: (samples + p.length / 2) / rate });
    pcm.push(p);
    samples += p.length / 2;
  }
  const path = join(dir, `speech-${process.pid}-${Date.now()}.wav`);
  writeFileSync(path, wavFile(rate, Buffer.concat(pcm)));
  return { path, seconds: samples / rate, sentences: spans };
}
