#!/usr/bin/env node
// The same broadcast fan-out as the gateway's hub, done with the Node `ws` library, so
// websocket_bench can put the two side by side on this machine.
//
//   node bench/ws_fanout_node.mjs        prints "LISTENING <port>" once ready
//
// Pages connect to /ws. A client on /control sends a number k; the server then broadcasts
// the next k messages to every page, each serialised once, shaped like the gateway's
// "stream_chunk" and carrying "<seq> <monotonic ns> <padding>" as its content. The ns
// clock is CLOCK_MONOTONIC, the same clock the benchmark reads on receipt.
import { createRequire } from 'node:module';
import http from 'node:http';

const require = createRequire(new URL('../tests/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const padding = process.env.FANOUT_PADDING ?? 'x'.repeat(64);
const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const pages = new WebSocketServer({ noServer: true });
const control = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const target = req.url === '/control' ? control : req.url === '/ws' ? pages : null;
  if (!target) return socket.destroy();
  target.handleUpgrade(req, socket, head, (ws) => target.emit('connection', ws, req));
});

let seq = 0;
control.on('connection', (ws) => {
  ws.on('message', (data) => {
    const k = Number(String(data));
    for (let i = 0; i < k; i++) {
      const text = JSON.stringify({
        type: 'stream_chunk',
        content: `${seq++} ${process.hrtime.bigint()} ${padding}`,
        timestamp: new Date().toISOString(),
        metadata: { question_type: 'text' },
      });
      for (const page of pages.clients) page.send(text);
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
// End with the benchmark that started us.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
