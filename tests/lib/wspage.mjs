// A page's WebSocket for process tests: keeps every message the service sends, in order, and
// waits for the ones a test expects. Set page.svc to have the service's output in a failure.

import { once } from 'node:events';
import WebSocket from 'ws';
import { sleep } from './service.mjs';

export class Page {
  static async open(port) {
    const page = new Page(new WebSocket(`ws://localhost:${port}/ws`));
    await once(page.ws, 'open');
    return page;
  }

  constructor(ws) {
    this.ws = ws;
    this.messages = [];
    ws.on('message', (data) => this.messages.push(JSON.parse(String(data))));
    ws.on('error', () => {});
  }

  send(obj) {
    this.ws.send(JSON.stringify(obj));
  }

  press(hotkey) {
    this.send({ type: 'trigger_hotkey', hotkey });
  }

  async waitFor(pred, { from = 0, timeoutMs = 20000, what = 'a matching message' } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const i = this.messages.findIndex((m, k) => k >= from && pred(m));
      if (i >= 0) return this.messages[i];
      if (Date.now() > deadline) {
        throw new Error(`no ${what}; last messages: ${JSON.stringify(this.messages.slice(-6))}` +
          `\n--- service output ---\n${this.svc?.stdout.slice(-3000)}\n${this.svc?.stderr.slice(-1500)}`);
      }
      await sleep(10);
    }
  }

  waitType(type, opts = {}) {
    return this.waitFor((m) => m.type === type, { what: type, ...opts });
  }

  ofType(type) {
    return this.messages.filter((m) => m.type === type);
  }

  close() {
    this.ws.terminate();
  }
}
